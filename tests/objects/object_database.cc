/*
 * Builds the two test_database backends the object model tests run on, plus helpers that read ids
 * back and wrap ids for lookups. Each constructor fills a db_configuration list with the backend
 * name, the connection entries and an optional timeout. It then hands that list to a new
 * db_connection, sets it up and connects, so a test starts with a live connection on a fresh
 * store. exec and lock work beside that connection: SQLite opens its own handles on the file, and
 * PostgreSQL goes through the server fixture.
 */
#include "tests/objects/object_database.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <sqlite3.h>

#include "common/owned.h"
#include "tests/fixtures/postgres_server.h"
#include "tests/fixtures/temp_dir.h"

namespace objects_test {

namespace {

class sqlite_database : public test_database {
  public:
    // The schema goes in through a raw handle opened with SQLITE_OPEN_CREATE, which makes the
    // file; only then is the layer's connection configured on that path. Failures are recorded
    // with EXPECT, so the object is still built and the test reports what went wrong.
    explicit sqlite_database(int timeout) : path_(dir_.file("objects.db")) {
        const std::string schema = vlm_test::read_file(VLM_TESTDB_SQL);
        EXPECT_FALSE(schema.empty()) << "cannot read " << VLM_TESTDB_SQL;
        // sqlite3_exec runs every statement in the text, so the whole schema file goes in with one
        // call.
        EXPECT_TRUE(exec_on(SQLITE_OPEN_CREATE, schema));
        configuration_list_ = db_configuration_list_new();
        add("backend", "sqlite");
        add("file", path_.c_str());
        // Only a positive timeout becomes an entry; the default 0 leaves the entry out.
        if (timeout > 0) add("timeout", std::to_string(timeout).c_str());
        connection_ = db_connection_new();
        EXPECT_EQ(db_connection_set_configuration_list(connection_, configuration_list_), DB_OK);
        EXPECT_EQ(db_connection_setup(connection_), DB_OK);
        EXPECT_EQ(db_connection_connect(connection_), DB_OK);
    }
    // The connection is freed before the configuration list it was handed.
    ~sqlite_database() override {
        db_connection_free(connection_);
        db_configuration_list_free(configuration_list_);
    }

    const char *backend() const override { return "sqlite"; }
    db_connection_t *connection() const override { return connection_; }
    bool exec(const std::string &sql) override { return exec_on(0, sql); }
    // SQLite locks the whole file, so the table names are not used. A second handle starts an
    // exclusive transaction. When the last holder goes, the deleter sqlite3_close ends that
    // handle, which rolls back the open transaction and releases the lock.
    std::shared_ptr<void> lock(const std::vector<std::string> &) override {
        sqlite3 *opened = nullptr;
        EXPECT_EQ(sqlite3_open_v2(path_.c_str(), &opened, SQLITE_OPEN_READWRITE, nullptr),
                  SQLITE_OK);
        std::shared_ptr<sqlite3> held(opened, sqlite3_close);
        EXPECT_EQ(sqlite3_exec(opened, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        return held;
    }

  private:
    // Each call opens a fresh handle and closes it even when opening failed, since sqlite3_close
    // accepts that handle. Without extra flags the file must already exist, so exec works only
    // after the constructor has made it.
    bool exec_on(int extra_flags, const std::string &sql) {
        sqlite3 *raw = nullptr;
        const bool ok = sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READWRITE | extra_flags,
                                        nullptr) == SQLITE_OK &&
                        sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_close(raw);
        return ok;
    }

    void add(const char *name, const char *value) {
        db_configuration_t *entry = db_configuration_new();
        EXPECT_EQ(db_configuration_set_name(entry, name), DB_OK);
        EXPECT_EQ(db_configuration_set_value(entry, value), DB_OK);
        EXPECT_EQ(db_configuration_list_add(configuration_list_, entry), DB_OK);
    }

    // dir_ must stay declared before path_: members are initialised in declaration order, and
    // path_ is taken from dir_.
    vlm_test::TempDir dir_;
    std::string path_;
    db_configuration_list_t *configuration_list_ = nullptr;
    db_connection_t *connection_ = nullptr;
};

// A fresh database on the test run's PostgreSQL server, a copy of the one
// scripts/testdb-postgresql.sql made.
class postgresql_database : public test_database {
  public:
    explicit postgresql_database(int timeout) {
        configuration_list_ = db_configuration_list_new();
        add("backend", "postgresql");
        // The server fixture's connection entries follow the backend entry unchanged.
        for (const auto &[name, value] : database_.entries()) add(name.c_str(), value.c_str());
        if (timeout > 0) add("timeout", std::to_string(timeout).c_str());
        connection_ = db_connection_new();
        EXPECT_EQ(db_connection_set_configuration_list(connection_, configuration_list_), DB_OK);
        EXPECT_EQ(db_connection_setup(connection_), DB_OK);
        EXPECT_EQ(db_connection_connect(connection_), DB_OK);
    }
    ~postgresql_database() override {
        db_connection_free(connection_);
        db_configuration_list_free(configuration_list_);
    }

    const char *backend() const override { return "postgresql"; }
    db_connection_t *connection() const override { return connection_; }
    // The fixture returns an error message, and an empty one means success; a failure is also
    // recorded with the SQL that caused it.
    bool exec(const std::string &sql) override {
        const std::string message = database_.exec(sql);
        EXPECT_EQ(message, "") << sql;
        return message.empty();
    }
    std::shared_ptr<void> lock(const std::vector<std::string> &tables) override {
        std::string names;
        for (const std::string &table : tables)
            names += (names.empty() ? "\"" : ", \"") + table + "\"";
        // The lock statement runs on a session separate from the layer's connection; the returned
        // pointer keeps that session alive.
        auto held = std::make_shared<vlm_test::postgres_session>(
            database_.entries(), "LOCK TABLE " + names + " IN ACCESS EXCLUSIVE MODE");
        EXPECT_EQ(held->error(), "");
        return held;
    }

  private:
    void add(const char *name, const char *value) {
        db_configuration_t *entry = db_configuration_new();
        EXPECT_EQ(db_configuration_set_name(entry, name), DB_OK);
        EXPECT_EQ(db_configuration_set_value(entry, value), DB_OK);
        EXPECT_EQ(db_configuration_list_add(configuration_list_, entry), DB_OK);
    }

    vlm_test::postgres_database database_;
    db_configuration_list_t *configuration_list_ = nullptr;
    db_connection_t *connection_ = nullptr;
};

}  // namespace

std::unique_ptr<test_database> make_sqlite_database(int timeout) {
    return std::make_unique<sqlite_database>(timeout);
}

std::unique_ptr<test_database> make_postgresql_database(int timeout) {
    return std::make_unique<postgresql_database>(timeout);
}

// Built once, on the first call. Lambdas without captures convert to the plain function pointer
// make, and each one uses the default timeout 0.
const std::vector<backend_factory> &test_backends() {
    static const std::vector<backend_factory> backends = {
        {"sqlite", [] { return make_sqlite_database(); }},
        {"postgresql", [] { return make_postgresql_database(); }}};
    return backends;
}

// An object that describes only the id column reads every row of the table through the layer. Each
// row's first value is read as INT32 and widened to long long.
std::vector<long long> row_ids(const db_connection_t *connection, const char *table) {
    vlm::owned<db_object_t, db_object_free> object(db_object_new());
    db_object_field_list_t *fields = db_object_field_list_new();
    db_object_field_t *field = db_object_field_new();
    db_object_field_set_name(field, "id");
    db_object_field_set_type(field, DB_TYPE_PRIMARY_KEY);
    db_object_field_list_add(fields, field);
    db_object_set_connection(object.get(), connection);
    db_object_set_table(object.get(), table);
    db_object_set_primary_key_name(object.get(), "id");
    db_object_set_object_field_list(object.get(), fields);
    std::vector<long long> ids;
    vlm::owned<db_result_list_t, db_result_list_free> rows(
        db_object_read(object.get(), nullptr, nullptr));
    while (const db_result_t *row = db_result_list_next(rows.get())) {
        ids.push_back(*db_value_int32(db_value_set_at(db_result_value_set(row), 0)));
    }
    // Sorting makes the result independent of the order in which the backend returns rows.
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The id is narrowed to 32 bits to match the INT32 form ids are read back in, so callers pass ids
// within that range.
id_value::id_value(long long id) : value_(db_value_new()) {
    EXPECT_EQ(db_value_from_int32(value_, static_cast<int32_t>(id)), DB_OK);
}

id_value::~id_value() {
    db_value_free(value_);
}

}  // namespace objects_test
