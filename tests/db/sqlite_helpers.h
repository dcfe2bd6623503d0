// Shared by the SQLite backend tests: a database file with the test
// tables, connections made through the configuration, and small request
// helpers over the tables "test" (id, name) and "test2" (id, rev, name).
#ifndef VLM_TESTS_DB_SQLITE_HELPERS_H
#define VLM_TESTS_DB_SQLITE_HELPERS_H

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/db_backend_sqlite_private.h"
#include "db/owners.h"
#include "tests/fixtures/temp_dir.h"

namespace db_test {

// Creates the file with the tables test, test2 and numbers.
void make_database(const std::string &path);
// Runs SQL on a raw connection of its own; false on any failure.
bool raw_exec(const std::string &path, const std::string &sql);

// Hands `item` to `container` with `add` (a list's add, an object's field
// list setter); it stays with the caller, to be freed, unless that succeeds,
// which is expected.
template <typename Container, typename Item, auto free_fn>
void expect_added(int (*add)(Container *, Item *), Container *container,
                  vlm::owned<Item, free_fn> item) {
    const int status = add(container, item.get());
    EXPECT_EQ(status, DB_OK);
    if (status == DB_OK) item.release();
}

// A connection with its configuration list: "backend" = "sqlite" plus the
// given entries.
class test_connection {
  public:
    explicit test_connection(const std::map<std::string, std::string> &entries);

    int setup_and_connect();
    db_connection_t *get() const { return connection_.get(); }
    const db_backend_handle_t *handle() const;
    db_backend_sqlite_t *sqlite() const;

  private:
    // The connection goes first: it borrows the list.
    db::configuration_list_ptr configuration_list_;
    db::connection_ptr connection_;
};

// A test on a fresh database file (make_database) in a folder of its own;
// the log goes back to its defaults afterwards.
class SqliteFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = dir_.file("test.db");
        make_database(path_);
    }
    void TearDown() override;

    // A connection to the file, set up and connected (expected to succeed).
    std::unique_ptr<test_connection> connect(std::map<std::string, std::string> entries = {}) {
        entries.emplace("file", path_);
        auto connection = std::make_unique<test_connection>(entries);
        EXPECT_EQ(connection->setup_and_connect(), DB_OK);
        return connection;
    }

    vlm_test::TempDir dir_;
    std::string path_;
};

struct column_spec {
    const char *name;
    db_type_t type;
    const db_enum_t *enum_set = nullptr;
};
db::object_field_list_ptr field_list(const std::vector<column_spec> &fields);
db::object_ptr make_object(const db_connection_t *connection, const char *table,
                           const std::vector<column_spec> &fields);
db::object_ptr test_object(const db_connection_t *connection);
db::object_ptr test2_object(const db_connection_t *connection);

// A clause list of EQUAL clauses, each on an INT64 or TEXT value.
struct equal_clause {
    const char *field;
    std::string text;
    long long number = 0;
    bool is_text = false;
};
equal_clause equal_text(const char *field, const std::string &text);
equal_clause equal_number(const char *field, long long number);
db::clause_list_ptr clauses(const std::vector<equal_clause> &equals);

// create with the one column "name".
int create_name(const db_object_t *object, const char *name);
// update of "name" with the given clauses.
int update_name(const db_object_t *object, const char *name,
                const std::vector<equal_clause> &where);
int delete_where(const db_object_t *object, const std::vector<equal_clause> &where);
size_t count_where(const db_object_t *object, const std::vector<equal_clause> &where);

// One decoded row: every value as text ("NULL" never appears: such rows
// end the list), numbers in decimal.
using row_texts = std::vector<std::string>;
std::string describe(const db_value_t *value);
row_texts describe_row(const db_result_t *row);
// Walks a read with db_result_list_next only; `ok` is false when the read
// itself failed.
std::vector<row_texts> read_rows(const db_object_t *object, const std::vector<equal_clause> &where,
                                 bool *ok = nullptr);

}  // namespace db_test

#endif
