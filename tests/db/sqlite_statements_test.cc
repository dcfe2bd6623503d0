// The SQLite backend's reuse of prepared statements, against real database
// files: what a parked statement could carry over from its last request
// (values, locks, a stale schema, a failed run) and what an open read must
// keep to itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log.h"
#include "sqlite_helpers.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using db_test::equal_text;
using db_test::row_texts;
using db_test::test_connection;

constexpr char kReadTest[] = "SELECT test.id, test.name FROM test";
constexpr char kCountTest[] = "SELECT COUNT(*) FROM test";
constexpr char kCreateTestName[] = "INSERT INTO test ( name ) VALUES ( ? )";

// A raw connection of its own on the file, without any busy wait.
class raw_connection {
  public:
    explicit raw_connection(const std::string &path) {
        sqlite3 *opened = nullptr;
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &opened, SQLITE_OPEN_READWRITE, nullptr),
                  SQLITE_OK);
        db_.reset(opened);
    }
    int exec(const std::string &sql) {
        return sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, nullptr);
    }
    // Every row of `sql`, its columns as text joined by "|", NULL as "NULL".
    std::vector<std::string> rows(const std::string &sql) {
        std::vector<std::string> found;
        sqlite3_stmt *prepared = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &prepared, nullptr), SQLITE_OK);
        const vlm::owned<sqlite3_stmt, sqlite3_finalize> statement(prepared);
        while (sqlite3_step(statement.get()) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(statement.get()); ++i) {
                const auto *text =
                    reinterpret_cast<const char *>(sqlite3_column_text(statement.get(), i));
                row += (i ? "|" : "") + std::string(text != nullptr ? text : "NULL");
            }
            found.push_back(row);
        }
        return found;
    }
    // Whether this connection can take the write lock at once: no other
    // connection holds as much as a read lock.
    bool can_lock_exclusively() {
        const bool locked = exec("BEGIN EXCLUSIVE") == SQLITE_OK;
        if (locked) exec("COMMIT");
        return locked;
    }

  private:
    vlm::owned<sqlite3, sqlite3_close> db_;
};

class DbSqliteStatements : public db_test::SqliteFileTest {
  protected:
    static db_backend_sqlite_statements *statements(const test_connection &connection) {
        return connection.sqlite()->statements;
    }
    void add_names(const db_object_t *test, const std::vector<const char *> &names) {
        for (const char *name : names) ASSERT_EQ(db_test::create_name(test, name), DB_OK);
    }
};

std::string name_of(const db_result_t *row) {
    return row != nullptr ? db_test::describe(db_value_set_at(db_result_value_set(row), 1)) : "end";
}

TEST_F(DbSqliteStatements, ReadsOfOneTextOpenAtOnceKeepTheirOwnRows) {
    auto connection = connect();
    db::object_ptr test = db_test::test_object(connection->get());
    add_names(test.get(), {"a", "b", "c"});

    // The first read stands on its first row while a second one with the
    // same text runs to its end and is freed.
    db::result_list_ptr first(db_object_read(test.get(), nullptr, nullptr));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(name_of(db_result_list_next(first.get())), "text:a");
    EXPECT_EQ(
        db_test::read_rows(test.get(), {}),
        (std::vector<row_texts>{{"i32:1", "text:a"}, {"i32:2", "text:b"}, {"i32:3", "text:c"}}));
    EXPECT_EQ(name_of(db_result_list_next(first.get())), "text:b");

    // Same text, other values: each read keeps its own binding.
    const db::clause_list_ptr where_b = db_test::clauses({equal_text("name", "b")});
    const db::clause_list_ptr where_c = db_test::clauses({equal_text("name", "c")});
    db::result_list_ptr only_b(db_object_read(test.get(), nullptr, where_b.get()));
    db::result_list_ptr only_c(db_object_read(test.get(), nullptr, where_c.get()));
    ASSERT_NE(only_b, nullptr);
    ASSERT_NE(only_c, nullptr);
    EXPECT_EQ(name_of(db_result_list_next(only_c.get())), "text:c");
    EXPECT_EQ(name_of(db_result_list_next(only_b.get())), "text:b");
    EXPECT_EQ(name_of(db_result_list_next(only_b.get())), "end");
    EXPECT_EQ(name_of(db_result_list_next(only_c.get())), "end");
    EXPECT_EQ(name_of(db_result_list_next(first.get())), "text:c");
    EXPECT_EQ(name_of(db_result_list_next(first.get())), "end");

    // One statement per text stays parked, whichever read ended last.
    only_b.reset();
    only_c.reset();
    first.reset();
    EXPECT_EQ(statements(*connection)->taken(), 0u);
    EXPECT_TRUE(statements(*connection)->parks(kReadTest));
    EXPECT_TRUE(
        statements(*connection)->parks("SELECT test.id, test.name FROM test WHERE test.name = ?"));
}

TEST_F(DbSqliteStatements, ReusedStatementsCarryNoOldValues) {
    auto connection = connect();
    raw_connection raw(path_);
    db::object_ptr numbers =
        db_test::make_object(connection->get(), "numbers", {{"id", DB_TYPE_PRIMARY_KEY}});
    const db::object_field_list_ptr fields =
        db_test::field_list({{"i32", DB_TYPE_INT32}, {"u32", DB_TYPE_UINT32}});

    const db::value_set_ptr both(db_value_set_new(2));
    ASSERT_EQ(db_value_from_int32(db_value_set_get(both.get(), 0), 1), DB_OK);
    ASSERT_EQ(db_value_from_uint32(db_value_set_get(both.get(), 1), 2), DB_OK);
    ASSERT_EQ(db_object_create(numbers.get(), fields.get(), both.get()), DB_OK);

    // Fewer values than columns: the rest is NULL, not the last request's.
    const db::value_set_ptr first_only(db_value_set_new(1));
    ASSERT_EQ(db_value_from_int32(db_value_set_get(first_only.get(), 0), 3), DB_OK);
    ASSERT_EQ(db_object_create(numbers.get(), fields.get(), first_only.get()), DB_OK);

    // A request whose binding fails half-way leaves nothing behind either.
    const db::value_set_ptr second_bad(db_value_set_new(2));
    ASSERT_EQ(db_value_from_int32(db_value_set_get(second_bad.get(), 0), 4), DB_OK);
    EXPECT_EQ(db_object_create(numbers.get(), fields.get(), second_bad.get()), DB_ERROR);
    ASSERT_EQ(db_object_create(numbers.get(), fields.get(), first_only.get()), DB_OK);

    EXPECT_EQ(raw.rows("SELECT i32, u32 FROM numbers ORDER BY id"),
              (std::vector<std::string>{"1|2", "3|NULL", "3|NULL"}));
    EXPECT_TRUE(statements(*connection)->parks("INSERT INTO numbers ( i32, u32 ) VALUES ( ?, ? )"));
}

TEST_F(DbSqliteStatements, ParkedStatementsHoldNoLock) {
    auto connection = connect();
    raw_connection raw(path_);
    db::object_ptr test = db_test::test_object(connection->get());
    add_names(test.get(), {"a", "b"});

    // A count stops on its one row, a read on its first: neither statement
    // ran to its end, and each would keep a read lock until reset.
    EXPECT_EQ(db_test::count_where(test.get(), {}), 2u);
    EXPECT_TRUE(statements(*connection)->parks(kCountTest));
    EXPECT_TRUE(raw.can_lock_exclusively());

    db::result_list_ptr results(db_object_read(test.get(), nullptr, nullptr));
    ASSERT_NE(db_result_list_next(results.get()), nullptr);
    EXPECT_FALSE(raw.can_lock_exclusively());  // the open read holds its lock
    results.reset();
    EXPECT_TRUE(statements(*connection)->parks(kReadTest));
    EXPECT_TRUE(raw.can_lock_exclusively());

    // A read that ended at a row it could not decode lets go at once, while
    // the caller still holds the list.
    ASSERT_EQ(raw.exec("INSERT INTO test (name) VALUES (NULL)"), SQLITE_OK);
    ASSERT_EQ(raw.exec("INSERT INTO test (name) VALUES ('after')"), SQLITE_OK);
    results.reset(db_object_read(test.get(), nullptr, nullptr));
    int rows = 0;
    while (db_result_list_next(results.get()) != nullptr) ++rows;
    EXPECT_EQ(rows, 2);
    EXPECT_TRUE(raw.can_lock_exclusively());
    results.reset();

    // Once the row is mended the same statement reads every row.
    ASSERT_EQ(raw.exec("UPDATE test SET name = 'mended' WHERE name IS NULL"), SQLITE_OK);
    EXPECT_EQ(db_test::read_rows(test.get(), {}).size(), 4u);
}

TEST_F(DbSqliteStatements, ReusedAfterAFailedStep) {
    ASSERT_TRUE(db_test::raw_exec(path_, "CREATE UNIQUE INDEX test_names ON test (name)"));
    auto connection = connect();
    db::object_ptr test = db_test::test_object(connection->get());
    raw_connection raw(path_);

    ASSERT_EQ(db_test::create_name(test.get(), "a"), DB_OK);
    EXPECT_EQ(db_test::create_name(test.get(), "a"), DB_ERROR);  // the index refuses it
    EXPECT_TRUE(statements(*connection)->parks(kCreateTestName));
    EXPECT_TRUE(raw.can_lock_exclusively());
    EXPECT_EQ(db_test::create_name(test.get(), "b"), DB_OK);
    EXPECT_EQ(raw.rows("SELECT name FROM test ORDER BY id"), (std::vector<std::string>{"a", "b"}));
}

TEST_F(DbSqliteStatements, ReusedAfterABusyWait) {
    auto connection = connect({{"timeout", "1"}, {"usleep", "20000"}});
    db::object_ptr test = db_test::test_object(connection->get());
    ASSERT_EQ(db_test::create_name(test.get(), "before"), DB_OK);
    ASSERT_EQ(db_test::count_where(test.get(), {}), 1u);

    // Another connection holds the write lock past the timeout: both
    // requests give up, and their statements hold nothing afterwards.
    raw_connection holder(path_);
    ASSERT_EQ(holder.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
    EXPECT_EQ(db_test::create_name(test.get(), "refused"), DB_ERROR);
    size_t count = 0;
    EXPECT_EQ(db_object_count(test.get(), nullptr, nullptr, &count), DB_ERROR);
    ASSERT_EQ(holder.exec("COMMIT"), SQLITE_OK);
    EXPECT_TRUE(statements(*connection)->parks(kCreateTestName));
    EXPECT_TRUE(statements(*connection)->parks(kCountTest));
    EXPECT_TRUE(holder.can_lock_exclusively());

    EXPECT_EQ(db_test::create_name(test.get(), "after"), DB_OK);
    EXPECT_EQ(db_test::count_where(test.get(), {}), 2u);
    EXPECT_EQ(holder.rows("SELECT name FROM test ORDER BY id"),
              (std::vector<std::string>{"before", "after"}));
}

TEST_F(DbSqliteStatements, SchemaChangedUnderAParkedStatement) {
    auto connection = connect();
    db::object_ptr test = db_test::test_object(connection->get());
    db::object_ptr test2 = db_test::test2_object(connection->get());
    add_names(test.get(), {"a"});
    ASSERT_EQ(db_test::create_name(test2.get(), "x"), DB_OK);
    ASSERT_EQ(db_test::read_rows(test.get(), {}).size(), 1u);
    raw_connection other(path_);

    // Another connection adds a table, then a column to the table read:
    // the parked statements run against the new schema.
    ASSERT_EQ(other.exec("CREATE TABLE added (id INTEGER PRIMARY KEY)"), SQLITE_OK);
    EXPECT_EQ(db_test::create_name(test.get(), "b"), DB_OK);
    ASSERT_EQ(other.exec("ALTER TABLE test ADD COLUMN extra TEXT DEFAULT 'new'"), SQLITE_OK);
    EXPECT_EQ(db_test::read_rows(test.get(), {}),
              (std::vector<row_texts>{{"i32:1", "text:a"}, {"i32:2", "text:b"}}));
    EXPECT_EQ(db_test::count_where(test.get(), {}), 2u);

    // It drops a table a parked statement writes: the request fails, and
    // the next one finds the table missing when preparing, as a request
    // that never had a statement would.
    const std::string log = dir_.file("log");
    vlm_log_init("test", 0, log.c_str(), 6);
    ASSERT_EQ(other.exec("DROP TABLE test2"), SQLITE_OK);
    EXPECT_EQ(db_test::create_name(test2.get(), "y"), DB_ERROR);
    EXPECT_FALSE(statements(*connection)->parks("INSERT INTO test2 ( name, rev ) VALUES ( ?, ? )"));
    EXPECT_EQ(db_test::create_name(test2.get(), "z"), DB_ERROR);
    EXPECT_NE(vlm_test::read_file(log).find("DB prepare SQL INSERT INTO test2"), std::string::npos);

    // Put back, the table is written again.
    ASSERT_EQ(other.exec("CREATE TABLE test2 (id INTEGER PRIMARY KEY, rev INTEGER, name TEXT)"),
              SQLITE_OK);
    EXPECT_EQ(db_test::create_name(test2.get(), "w"), DB_OK);
    EXPECT_EQ(other.rows("SELECT name, rev FROM test2"), (std::vector<std::string>{"w|1"}));
}

TEST_F(DbSqliteStatements, DisconnectWithStatementsOutstanding) {
    auto connection = connect();
    const db_backend_handle_t *handle = connection->handle();
    db::object_ptr test = db_test::test_object(connection->get());
    add_names(test.get(), {"a", "b"});
    EXPECT_EQ(db_test::count_where(test.get(), {}), 2u);
    ASSERT_GE(statements(*connection)->parked(), 2u);

    // Parked statements do not keep the connection open; an open read
    // does, and the connection stays usable, its statements too.
    db::result_list_ptr open_read(db_object_read(test.get(), nullptr, nullptr));
    ASSERT_EQ(name_of(db_result_list_next(open_read.get())), "text:a");
    EXPECT_EQ(db_backend_handle_disconnect(handle), DB_ERROR);
    EXPECT_NE(connection->sqlite()->db, nullptr);
    EXPECT_EQ(db_test::create_name(test.get(), "c"), DB_OK);
    EXPECT_EQ(db_test::count_where(test.get(), {}), 3u);
    EXPECT_EQ(name_of(db_result_list_next(open_read.get())), "text:b");
    open_read.reset();
    EXPECT_EQ(db_backend_handle_disconnect(handle), DB_OK);
    EXPECT_EQ(statements(*connection)->parked(), 0u);

    // Connected again, the texts are prepared on the new connection.
    ASSERT_EQ(db_connection_connect(connection->get()), DB_OK);
    EXPECT_EQ(db_test::count_where(test.get(), {}), 3u);
    EXPECT_EQ(db_test::create_name(test.get(), "d"), DB_OK);
    EXPECT_EQ(db_test::read_rows(test.get(), {}).size(), 4u);
}

TEST_F(DbSqliteStatements, FreedConnectionWithParkedStatementsAndOpenReads) {
    // The sanitizer build checks that every statement is finalized and the
    // connection closed once the last read ends, after the connection.
    auto connection = connect();
    db::object_ptr test = db_test::test_object(connection->get());
    add_names(test.get(), {"a", "b"});
    EXPECT_EQ(db_test::count_where(test.get(), {}), 2u);
    db::result_list_ptr first(db_object_read(test.get(), nullptr, nullptr));
    db::result_list_ptr second(db_object_read(test.get(), nullptr, nullptr));  // its own
    ASSERT_NE(db_result_list_next(first.get()), nullptr);
    ASSERT_NE(db_result_list_next(second.get()), nullptr);
    connection.reset();
    first.reset();
    EXPECT_FALSE(raw_connection(path_).can_lock_exclusively());  // the second still reads
    second.reset();
    EXPECT_TRUE(raw_connection(path_).can_lock_exclusively());
}

TEST_F(DbSqliteStatements, TheLeastRecentlyUsedTextGoesFirst) {
    auto connection = connect();
    db::object_ptr test = db_test::test_object(connection->get());
    db_backend_sqlite_statements *kept = statements(*connection);
    // Counts with 1 to n clauses have n different texts.
    auto count_with = [&](size_t clauses) {
        std::vector<db_test::equal_clause> where(clauses, equal_text("name", "x"));
        return db_test::count_where(test.get(), where);
    };
    auto count_text = [](size_t clauses) {
        std::string sql = kCountTest + std::string(" WHERE");
        for (size_t i = 0; i < clauses; ++i)
            sql += (i ? " AND" : "") + std::string(" test.name = ?");
        return sql;
    };
    const size_t capacity = db_backend_sqlite_statements::kCapacity;
    for (size_t clauses = 1; clauses <= capacity; ++clauses) EXPECT_EQ(count_with(clauses), 0u);
    EXPECT_EQ(kept->parked(), capacity);
    EXPECT_EQ(count_with(1), 0u);  // now the most recently used

    EXPECT_EQ(count_with(capacity + 1), 0u);
    EXPECT_EQ(kept->parked(), capacity);
    EXPECT_TRUE(kept->parks(count_text(1).c_str()));
    EXPECT_FALSE(kept->parks(count_text(2).c_str()));
    EXPECT_TRUE(kept->parks(count_text(capacity + 1).c_str()));
}

}  // namespace
