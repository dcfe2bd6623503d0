// The SQLite backend against real database files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "common/log.h"
#include "sqlite_helpers.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using db_test::equal_number;
using db_test::equal_text;
using db_test::row_texts;
using db_test::test_connection;

bool exists(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

class DbSqlite : public db_test::SqliteFileTest {
  protected:
    // Switches the log to a file with every level on.
    std::string log_to_file() {
        const std::string log = dir_.file("log");
        vlm_log_init("test", 0, log.c_str(), 6);
        return log;
    }
};

TEST_F(DbSqlite, BackendByNameAndSetup) {
    const db::backend_ptr backend(db_backend_by_name("sqlite"));
    ASSERT_NE(backend, nullptr);
    EXPECT_STREQ(backend->name, "sqlite");
    ASSERT_NE(backend->handle, nullptr);
    EXPECT_NE(backend->handle->data, nullptr);
    for (const char *name : {"SQLITE", "test", "", static_cast<const char *>(nullptr)}) {
        EXPECT_EQ(db_backend_by_name(name), nullptr) << (name != nullptr ? name : "(null)");
    }

    // The connection goes first: it borrows the list.
    const db::configuration_list_ptr list(db_configuration_list_new());
    const db::connection_ptr connection(db_connection_new());
    EXPECT_EQ(db_connection_setup(connection.get()), DB_ERROR);  // no configuration
    ASSERT_EQ(db_connection_set_configuration_list(connection.get(), list.get()), DB_OK);
    EXPECT_EQ(db_connection_setup(connection.get()), DB_ERROR);  // no "backend"
    db::configuration_ptr owned_entry(db_configuration_new());
    db_configuration_t *entry = owned_entry.get();
    ASSERT_EQ(db_configuration_set_name(entry, "backend"), DB_OK);
    ASSERT_EQ(db_configuration_set_value(entry, "mysql"), DB_OK);
    ASSERT_EQ(db_configuration_list_add(list.get(), entry), DB_OK);
    owned_entry.release();  // the list owns it now
    EXPECT_EQ(db_connection_setup(connection.get()), DB_ERROR);
    EXPECT_EQ(connection->backend, nullptr);  // can be retried
    ASSERT_EQ(db_configuration_set_value(entry, "sqlite"), DB_OK);
    ASSERT_EQ(db_connection_setup(connection.get()), DB_OK);
    db_backend_t *chosen = connection->backend;
    ASSERT_EQ(db_configuration_set_value(entry, "mysql"), DB_OK);
    EXPECT_EQ(db_connection_setup(connection.get()), DB_OK);  // already set: no lookup
    EXPECT_EQ(connection->backend, chosen);
}

TEST_F(DbSqlite, ConnectNeedsAnExistingFile) {
    const std::string missing = dir_.file("missing.db");
    test_connection to_missing({{"file", missing}});
    EXPECT_EQ(to_missing.setup_and_connect(), DB_ERROR);
    EXPECT_FALSE(exists(missing));
    EXPECT_EQ(to_missing.sqlite()->db, nullptr);

    test_connection without_file({});
    EXPECT_EQ(without_file.setup_and_connect(), DB_ERROR);

    auto connection = connect();
    EXPECT_NE(connection->sqlite()->db, nullptr);
    EXPECT_EQ(db_connection_connect(connection->get()), DB_ERROR);  // already connected
    EXPECT_EQ(db_backend_handle_disconnect(connection->handle()), DB_OK);
    EXPECT_EQ(db_backend_handle_disconnect(connection->handle()), DB_ERROR);
    EXPECT_EQ(db_connection_connect(connection->get()), DB_OK);  // and again
}

TEST_F(DbSqlite, TimeoutAndUsleepSettings) {
    struct test_case {
        const char *timeout;  // nullptr: no entry
        const char *usleep;
        int expected_timeout;
        long expected_usleep;
    };
    const test_case cases[] = {
        {nullptr, nullptr, 30, 200000},
        {"0", "0", 30, 200000},
        {"abc", "abc", 30, 200000},
        {"-5", "-1", 30, 200000},
        {"", "", 30, 200000},
        {"7", "5000", 7, 5000},
        {"1", "1", 1, 1},
        {"12s", "99x", 12, 99},
    };
    for (const test_case &c : cases) {
        SCOPED_TRACE(std::string(c.timeout != nullptr ? c.timeout : "-") + "/" +
                     (c.usleep != nullptr ? c.usleep : "-"));
        std::map<std::string, std::string> entries;
        if (c.timeout != nullptr) entries["timeout"] = c.timeout;
        if (c.usleep != nullptr) entries["usleep"] = c.usleep;
        auto connection = connect(entries);
        EXPECT_EQ(connection->sqlite()->timeout, c.expected_timeout);
        EXPECT_EQ(connection->sqlite()->usleep, c.expected_usleep);
    }
}

TEST_F(DbSqlite, CreateReadUpdateDeleteCount) {
    auto connection = connect();
    db::object_ptr test = db_test::test_object(connection->get());
    for (const char *name : {"one", "two", "three", "two"}) {
        ASSERT_EQ(db_test::create_name(test.get(), name), DB_OK);
    }
    EXPECT_EQ(db_test::read_rows(test.get(), {}), (std::vector<row_texts>{{"i32:1", "text:one"},
                                                                          {"i32:2", "text:two"},
                                                                          {"i32:3", "text:three"},
                                                                          {"i32:4", "text:two"}}));
    EXPECT_EQ(db_test::read_rows(test.get(), {equal_text("name", "two")}),
              (std::vector<row_texts>{{"i32:2", "text:two"}, {"i32:4", "text:two"}}));
    EXPECT_EQ(db_test::count_where(test.get(), {}), 4u);
    EXPECT_EQ(db_test::count_where(test.get(), {equal_text("name", "two")}), 2u);
    EXPECT_EQ(db_test::count_where(test.get(), {equal_text("name", "none")}), 0u);

    // Primary key columns come back marked.
    db::result_list_ptr results(db_object_read(test.get(), nullptr, nullptr));
    const db_result_t *first = db_result_list_begin(results.get());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(db_value_set_at(db_result_value_set(first), 0)->primary_key, 1);
    EXPECT_EQ(db_value_set_at(db_result_value_set(first), 1)->primary_key, 0);
    results.reset();

    ASSERT_EQ(db_test::update_name(test.get(), "TWO", {equal_text("name", "two")}), DB_OK);
    EXPECT_EQ(db_test::count_where(test.get(), {equal_text("name", "TWO")}), 2u);
    // Without revision column a match of no row is no failure.
    EXPECT_EQ(db_test::update_name(test.get(), "x", {equal_number("id", 99)}), DB_OK);
    EXPECT_EQ(db_test::delete_where(test.get(), {equal_number("id", 99)}), DB_OK);

    ASSERT_EQ(db_test::delete_where(test.get(), {equal_number("id", 2)}), DB_OK);
    EXPECT_EQ(db_test::read_rows(test.get(), {}),
              (std::vector<row_texts>{
                  {"i32:1", "text:one"}, {"i32:3", "text:three"}, {"i32:4", "text:TWO"}}));

    // A create with no columns sends the default-values form; a value set
    // always holds at least one value, which has no column to go to, so the
    // request fails rather than drop it.
    const std::string log = log_to_file();
    const db::object_field_list_ptr none(db_object_field_list_new());
    const db::value_set_ptr values(db_value_set_new(1));
    ASSERT_EQ(db_value_from_text(db_value_set_get(values.get(), 0), "lost"), DB_OK);
    EXPECT_EQ(db_object_create(test.get(), none.get(), values.get()), DB_ERROR);
    EXPECT_NE(vlm_test::read_file(log).find("INSERT INTO test DEFAULT VALUES"), std::string::npos);
    EXPECT_EQ(db_test::count_where(test.get(), {}), 3u);
}

TEST_F(DbSqlite, ValuesBindAndReadBackByType) {
    const db_enum_t enum_set[] = {{"a", 1}, {"b", 2}, {nullptr, 0}};
    auto connection = connect();
    const std::vector<db_test::column_spec> columns = {
        {"i32", DB_TYPE_INT32},  {"u32", DB_TYPE_UINT32},       {"i64", DB_TYPE_INT64},
        {"u64", DB_TYPE_UINT64}, {"e", DB_TYPE_ENUM, enum_set}, {"any_value", DB_TYPE_ANY}};
    std::vector<db_test::column_spec> all = {{"id", DB_TYPE_PRIMARY_KEY}};
    all.insert(all.end(), columns.begin(), columns.end());
    db::object_ptr numbers = db_test::make_object(connection->get(), "numbers", all);

    db::object_field_list_ptr fields = db_test::field_list(columns);
    db::value_set_ptr values(db_value_set_new(6));
    ASSERT_EQ(db_value_from_int32(db_value_set_get(values.get(), 0), INT32_MIN), DB_OK);
    ASSERT_EQ(db_value_from_uint32(db_value_set_get(values.get(), 1), UINT32_MAX), DB_OK);
    ASSERT_EQ(db_value_from_int64(db_value_set_get(values.get(), 2), INT64_MIN), DB_OK);
    ASSERT_EQ(db_value_from_uint64(db_value_set_get(values.get(), 3), UINT64_MAX), DB_OK);
    ASSERT_EQ(db_value_from_enum_value(db_value_set_get(values.get(), 4), 2, enum_set), DB_OK);
    ASSERT_EQ(db_value_from_int64(db_value_set_get(values.get(), 5), 77), DB_OK);
    ASSERT_EQ(db_object_create(numbers.get(), fields.get(), values.get()), DB_OK);
    db_value_reset(db_value_set_get(values.get(), 5));
    ASSERT_EQ(db_value_from_text(db_value_set_get(values.get(), 5), "ref"), DB_OK);
    ASSERT_EQ(db_object_create(numbers.get(), fields.get(), values.get()), DB_OK);

    // Unsigned numbers keep their bits; enum columns come back as INT32.
    EXPECT_EQ(db_test::read_rows(numbers.get(), {}),
              (std::vector<row_texts>{
                  {"i32:1", "i32:-2147483648", "u32:4294967295", "i64:-9223372036854775808",
                   "u64:18446744073709551615", "i32:2", "i64:77"},
                  {"i32:2", "i32:-2147483648", "u32:4294967295", "i64:-9223372036854775808",
                   "u64:18446744073709551615", "i32:2", "text:ref"}}));
    // The 32 bits of UINT32_MAX are stored as -1.
    EXPECT_EQ(db_test::count_where(numbers.get(), {equal_number("u32", -1)}), 2u);

    // An empty value cannot be bound: nothing is written.
    db_value_reset(db_value_set_get(values.get(), 5));
    EXPECT_EQ(db_object_create(numbers.get(), fields.get(), values.get()), DB_ERROR);
    EXPECT_EQ(db_test::count_where(numbers.get(), {}), 2u);

    // A set with more values than columns would spill into other
    // parameters: refused. A shorter one leaves the last columns NULL.
    db::value_set_ptr longer(db_value_set_new(2));
    ASSERT_EQ(db_value_from_int32(db_value_set_get(longer.get(), 0), 5), DB_OK);
    ASSERT_EQ(db_value_from_int32(db_value_set_get(longer.get(), 1), 6), DB_OK);
    db::object_field_list_ptr one = db_test::field_list({{"i32", DB_TYPE_INT32}});
    EXPECT_EQ(db_object_create(numbers.get(), one.get(), longer.get()), DB_ERROR);
    EXPECT_EQ(db_object_update(numbers.get(), one.get(), longer.get(), nullptr), DB_ERROR);
    EXPECT_EQ(db_test::count_where(numbers.get(), {equal_number("i32", 6)}), 0u);
    db::value_set_ptr shorter(db_value_set_new(1));
    ASSERT_EQ(db_value_from_int32(db_value_set_get(shorter.get(), 0), 9), DB_OK);
    ASSERT_EQ(db_object_create(numbers.get(), fields.get(), shorter.get()), DB_OK);

    // A row whose ANY column is NULL cannot be read: the list ends there.
    EXPECT_EQ(db_test::read_rows(numbers.get(), {equal_number("i32", 9)}).size(), 0u);
}

TEST_F(DbSqlite, NullTextEndsTheListAsAFailure) {
    ASSERT_TRUE(db_test::raw_exec(path_,
                                  "INSERT INTO test (name) VALUES ('a');"
                                  "INSERT INTO test (name) VALUES (NULL);"
                                  "INSERT INTO test (name) VALUES ('c');"));
    auto connection = connect();
    const db_connection_t *raw = connection->get();
    db::object_ptr test = db_test::test_object(raw);
    db::result_list_ptr results(db_object_read(test.get(), nullptr, nullptr));
    ASSERT_NE(results.get(), nullptr);
    EXPECT_NE(db_result_list_next(results.get()), nullptr);
    EXPECT_EQ(db_result_list_next(results.get()), nullptr);
    // The walk ended at a row that failed, not at the last one: the
    // connection says so, naming the table and the row's id.
    db_error_kind_t kind = DB_ERROR_KIND_NONE;
    const std::string why = db_connection_last_error(raw, &kind);
    EXPECT_EQ(kind, DB_ERROR_KIND_BAD_ROW);
    EXPECT_NE(why.find("\"test\" (id 2)"), std::string::npos) << why;
    // Nothing after the failed row, and the finished statement is not run
    // again from the start.
    EXPECT_EQ(db_result_list_next(results.get()), nullptr);
    EXPECT_EQ(db_result_list_next(results.get()), nullptr);
    results.reset();

    // The same read loaded at once stops at the same place and fails.
    results.reset(db_object_read(test.get(), nullptr, nullptr));
    ASSERT_EQ(db_result_list_load_all(results.get()), DB_ERROR);
    EXPECT_EQ(db_result_list_size(results.get()), 1u);
    db_connection_last_error(raw, &kind);
    EXPECT_EQ(kind, DB_ERROR_KIND_BAD_ROW);
    results.reset();

    // A read that ran out of rows is not run again from the start, and its
    // end is no failure.
    db::clause_list_ptr by_name = db_test::clauses({equal_text("name", "c")});
    results.reset(db_object_read(test.get(), nullptr, by_name.get()));
    EXPECT_NE(db_result_list_next(results.get()), nullptr);
    EXPECT_EQ(db_result_list_next(results.get()), nullptr);
    db_connection_last_error(raw, &kind);
    EXPECT_EQ(kind, DB_ERROR_KIND_NONE);
    EXPECT_EQ(db_result_list_next(results.get()), nullptr);
}

TEST_F(DbSqlite, RowsOutliveTheirReadWhenCopied) {
    auto connection = connect();
    db::object_ptr test = db_test::test_object(connection->get());
    for (const char *name : {"first", "second", "third"}) {
        ASSERT_EQ(db_test::create_name(test.get(), name), DB_OK);
    }
    // Loaded rows, a clone of the list and copies of single rows all stay
    // valid once the read is gone; the sanitizer build checks every free.
    db::result_list_ptr loaded(db_object_read(test.get(), nullptr, nullptr));
    ASSERT_EQ(db_result_list_load_all(loaded.get()), DB_OK);
    db::result_list_ptr clone(db_result_list_clone(loaded.get()));
    ASSERT_NE(clone.get(), nullptr);
    db::result_ptr copy(db_result_new());
    db::result_ptr overwritten(db_result_clone(db_result_list_begin(loaded.get())));
    ASSERT_NE(overwritten.get(), nullptr);

    db::result_list_ptr fetched(db_object_read(test.get(), nullptr, nullptr));
    const db_result_t *row = db_result_list_next(fetched.get());
    ASSERT_NE(row, nullptr);
    ASSERT_EQ(db_result_copy(copy.get(), row), DB_OK);
    // A fetched row whose values are replaced, as a caller owning a row
    // through a cast could do, is still freed as a whole with its list.
    auto *second = const_cast<db_result_t *>(db_result_list_next(fetched.get()));
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(db_result_copy(second, copy.get()), DB_OK);
    EXPECT_EQ(db_test::describe(db_value_set_at(db_result_value_set(second), 1)), "text:first");
    fetched.reset();
    loaded.reset();

    EXPECT_EQ(db_test::describe(db_value_set_at(db_result_value_set(copy.get()), 1)), "text:first");
    EXPECT_EQ(db_test::describe(db_value_set_at(db_result_value_set(overwritten.get()), 1)),
              "text:first");
    std::vector<std::string> names;
    for (const db_result_t *result = db_result_list_next(clone.get()); result != nullptr;
         result = db_result_list_next(clone.get())) {
        names.push_back(db_test::describe(db_value_set_at(db_result_value_set(result), 1)));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"text:first", "text:second", "text:third"}));
}

TEST_F(DbSqlite, DisconnectWaitsForOpenReads) {
    auto connection = connect();
    db::object_ptr test = db_test::test_object(connection->get());
    ASSERT_EQ(db_test::create_name(test.get(), "a"), DB_OK);
    db::result_list_ptr results(db_object_read(test.get(), nullptr, nullptr));
    ASSERT_NE(results.get(), nullptr);
    ASSERT_NE(db_result_list_next(results.get()), nullptr);
    EXPECT_EQ(db_backend_handle_disconnect(connection->handle()), DB_ERROR);
    EXPECT_NE(connection->sqlite()->db, nullptr);  // still connected and usable
    EXPECT_EQ(db_test::count_where(test.get(), {}), 1u);
    results.reset();
    EXPECT_EQ(db_backend_handle_disconnect(connection->handle()), DB_OK);
    EXPECT_EQ(connection->sqlite()->db, nullptr);

    // Requests on a disconnected backend fail.
    EXPECT_EQ(db_test::create_name(test.get(), "b"), DB_ERROR);
    EXPECT_EQ(db_object_read(test.get(), nullptr, nullptr), nullptr);
}

TEST_F(DbSqlite, FreeingAConnectionWithAnOpenReadLeaksNothing) {
    // The sanitizer build checks that the connection is closed once the
    // read's statement is finalized.
    auto connection = connect();
    db::object_ptr test = db_test::test_object(connection->get());
    ASSERT_EQ(db_test::create_name(test.get(), "a"), DB_OK);
    db::result_list_ptr results(db_object_read(test.get(), nullptr, nullptr));
    ASSERT_NE(db_result_list_next(results.get()), nullptr);
    connection.reset();  // before the read, which its owner frees last
}

TEST_F(DbSqlite, Transactions) {
    auto connection = connect();
    const db_backend_handle_t *handle = connection->handle();
    db::object_ptr test = db_test::test_object(connection->get());
    EXPECT_EQ(db_backend_handle_transaction_commit(handle), DB_ERROR);
    EXPECT_EQ(db_backend_handle_transaction_rollback(handle), DB_ERROR);

    ASSERT_EQ(db_backend_handle_transaction_begin(handle), DB_OK);
    EXPECT_EQ(db_backend_handle_transaction_begin(handle), DB_ERROR);
    ASSERT_EQ(db_test::create_name(test.get(), "dropped"), DB_OK);
    ASSERT_EQ(db_backend_handle_transaction_rollback(handle), DB_OK);
    EXPECT_EQ(db_test::count_where(test.get(), {}), 0u);

    ASSERT_EQ(db_connection_transaction_begin(connection->get()), DB_OK);
    ASSERT_EQ(db_test::create_name(test.get(), "kept"), DB_OK);
    ASSERT_EQ(db_connection_transaction_commit(connection->get()), DB_OK);
    EXPECT_EQ(connection->sqlite()->transaction, 0);

    // Disconnecting rolls an open transaction back.
    ASSERT_EQ(db_backend_handle_transaction_begin(handle), DB_OK);
    ASSERT_EQ(db_test::create_name(test.get(), "lost"), DB_OK);
    ASSERT_EQ(db_backend_handle_disconnect(handle), DB_OK);
    EXPECT_EQ(connection->sqlite()->transaction, 0);
    ASSERT_EQ(db_connection_connect(connection->get()), DB_OK);
    EXPECT_EQ(db_test::read_rows(test.get(), {}), (std::vector<row_texts>{{"i32:1", "text:kept"}}));
}

TEST_F(DbSqlite, Revisions) {
    auto connection = connect();
    db::object_ptr test2 = db_test::test2_object(connection->get());
    ASSERT_EQ(db_test::create_name(test2.get(), "first"), DB_OK);
    EXPECT_EQ(db_test::read_rows(test2.get(), {}),
              (std::vector<row_texts>{{"i32:1", "i64:1", "text:first"}}));

    // Two writers both hold revision 1; the second one loses.
    ASSERT_EQ(db_test::update_name(test2.get(), "second",
                                   {equal_number("id", 1), equal_number("rev", 1)}),
              DB_OK);
    EXPECT_EQ(
        db_test::update_name(test2.get(), "third", {equal_number("id", 1), equal_number("rev", 1)}),
        DB_ERROR);
    EXPECT_EQ(db_test::read_rows(test2.get(), {}),
              (std::vector<row_texts>{{"i32:1", "i64:2", "text:second"}}));

    // Without a clause on the revision nothing is sent at all.
    EXPECT_EQ(db_test::update_name(test2.get(), "x", {equal_number("id", 1)}), DB_ERROR);
    EXPECT_EQ(db_test::delete_where(test2.get(), {equal_number("id", 1)}), DB_ERROR);
    EXPECT_EQ(db_test::delete_where(test2.get(), {}), DB_ERROR);
    EXPECT_EQ(db_object_delete(test2.get(), nullptr), DB_ERROR);

    // A revision clause with a text value cannot give the next revision.
    EXPECT_EQ(db_test::update_name(test2.get(), "x", {equal_text("rev", "2")}), DB_ERROR);

    // A stale revision deletes nothing; the current one deletes the row.
    EXPECT_EQ(db_test::delete_where(test2.get(), {equal_number("id", 1), equal_number("rev", 1)}),
              DB_ERROR);
    EXPECT_EQ(db_test::count_where(test2.get(), {}), 1u);
    EXPECT_EQ(db_test::delete_where(test2.get(), {equal_number("id", 1), equal_number("rev", 2)}),
              DB_OK);
    EXPECT_EQ(db_test::count_where(test2.get(), {}), 0u);

    // An object with two revision fields can neither write nor delete.
    db::object_ptr twice = db_test::make_object(
        connection->get(), "test2",
        {{"id", DB_TYPE_PRIMARY_KEY}, {"rev", DB_TYPE_REVISION}, {"name", DB_TYPE_REVISION}});
    EXPECT_EQ(db_test::create_name(twice.get(), "x"), DB_ERROR);
    EXPECT_EQ(db_test::update_name(twice.get(), "x", {equal_number("rev", 1)}), DB_ERROR);
    EXPECT_EQ(db_test::delete_where(twice.get(), {equal_number("rev", 1)}), DB_ERROR);
    EXPECT_EQ(db_test::count_where(test2.get(), {}), 0u);
}

TEST_F(DbSqlite, OverlongOrBadStatementsFail) {
    auto connection = connect();
    const std::string log = log_to_file();

    // Too long: fails before anything reaches SQLite.
    const std::string table(4090, 't');
    db::object_ptr overlong =
        db_test::make_object(connection->get(), table.c_str(), {{"id", DB_TYPE_PRIMARY_KEY}});
    size_t count = 0;
    EXPECT_EQ(db_test::create_name(overlong.get(), "x"), DB_ERROR);
    EXPECT_EQ(db_object_read(overlong.get(), nullptr, nullptr), nullptr);
    EXPECT_EQ(db_object_count(overlong.get(), nullptr, nullptr, &count), DB_ERROR);
    EXPECT_EQ(vlm_test::read_file(log).find(table), std::string::npos);

    // A table the database lacks: prepared, refused and logged.
    db::object_ptr missing =
        db_test::make_object(connection->get(), "missing", {{"id", DB_TYPE_PRIMARY_KEY}});
    EXPECT_EQ(db_object_read(missing.get(), nullptr, nullptr), nullptr);
    EXPECT_EQ(db_object_count(missing.get(), nullptr, nullptr, &count), DB_ERROR);
    const std::string text = vlm_test::read_file(log);
    EXPECT_NE(text.find("SELECT missing.id FROM missing"), std::string::npos);
    EXPECT_NE(text.find("DB prepare SQL SELECT missing.id FROM missing"), std::string::npos);
    EXPECT_NE(text.find("DB prepare Err 1"), std::string::npos);

    // The connection is fine afterwards.
    db::object_ptr test = db_test::test_object(connection->get());
    EXPECT_EQ(db_test::create_name(test.get(), "after"), DB_OK);
}

TEST_F(DbSqlite, OperationsNeedTheEngineAndData) {
    // Operations on NULL data fail without touching anything.
    EXPECT_EQ(db_backend_sqlite_connect(nullptr, nullptr), DB_ERROR);
    EXPECT_EQ(db_backend_sqlite_disconnect(nullptr), DB_ERROR);
    EXPECT_EQ(db_backend_sqlite_read(nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(db_backend_sqlite_initialize(nullptr), DB_ERROR);
    EXPECT_EQ(db_backend_sqlite_shutdown(nullptr), DB_ERROR);
    EXPECT_EQ(db_backend_sqlite_free(nullptr), DB_ERROR);
    EXPECT_EQ(db_backend_sqlite_fetch_row(nullptr, 0), nullptr);
    EXPECT_EQ(db_backend_sqlite_busy_handler(nullptr, 0), 0);
    EXPECT_EQ(db_backend_sqlite_run_step(nullptr, nullptr), 2);

    // With the engine shut down, a connect fails until it is initialized.
    db::backend_handle_ptr handle(db_backend_sqlite_handle_new());
    ASSERT_NE(handle.get(), nullptr);
    ASSERT_EQ(db_backend_handle_shutdown(handle.get()), DB_OK);
    db::configuration_list_ptr list(db_configuration_list_new());
    db::configuration_ptr file(db_configuration_new());
    ASSERT_EQ(db_configuration_set_name(file.get(), "file"), DB_OK);
    ASSERT_EQ(db_configuration_set_value(file.get(), path_.c_str()), DB_OK);
    ASSERT_EQ(db_configuration_list_add(list.get(), file.get()), DB_OK);
    file.release();  // the list owns it now
    EXPECT_EQ(db_backend_handle_connect(handle.get(), list.get()), DB_ERROR);
    ASSERT_EQ(db_backend_handle_initialize(handle.get()), DB_OK);
    EXPECT_EQ(db_backend_handle_connect(handle.get(), list.get()), DB_OK);
}

}  // namespace
