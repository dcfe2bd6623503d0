/*
 * Builds the fixtures the SQLite backend tests share: a database file whose tables are made over a
 * raw SQLite connection, a backend connection configured from name/value entries, and the objects,
 * field lists, clause lists and value sets a request needs. Setters are checked with EXPECT_EQ, so
 * a failed step is reported while the helper still returns what it built. An item passes into its
 * container through expect_added, which gives it up only when the add succeeds. The request
 * helpers build their lists per call and free them on return, and describe turns each result value
 * into a "type:value" string.
 */
#include "sqlite_helpers.h"

#include <gtest/gtest.h>

#include "common/log.h"

namespace db_test {

void SqliteFileTest::TearDown() {
    // Undoes any log setup a test made, such as a log file of its own, so the next test starts
    // from the defaults.
    vlm_log_reset();
}

bool raw_exec(const std::string &path, const std::string &sql) {
    sqlite3 *opened = nullptr;
    const int status =
        sqlite3_open_v2(path.c_str(), &opened, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // SQLite may hand out a handle even when the open fails.
    const vlm::owned<sqlite3, sqlite3_close> db(opened);
    return status == SQLITE_OK &&
           sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

void make_database(const std::string &path) {
    // ASSERT_TRUE returns only from this helper, but the fatal failure still counts against the
    // test that called it. AUTOINCREMENT ids start at 1, so the first rows read back as "i32:1",
    // "i32:2" and so on.
    ASSERT_TRUE(raw_exec(path,
                         "CREATE TABLE test (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT);"
                         "CREATE TABLE test2 (id INTEGER PRIMARY KEY AUTOINCREMENT,"
                         " rev INTEGER NOT NULL DEFAULT 1, name TEXT);"
                         "CREATE TABLE numbers (id INTEGER PRIMARY KEY AUTOINCREMENT,"
                         " i32 INTEGER, u32 INTEGER, i64 INTEGER, u64 INTEGER, e INTEGER,"
                         " any_value);"));
}

// The list holds "backend" first and then the entries in the map's key order. The configuration
// list is only lent to the connection, which is why it is declared first and so outlives the
// connection.
test_connection::test_connection(const std::map<std::string, std::string> &entries)
    : configuration_list_(db_configuration_list_new()), connection_(db_connection_new()) {
    // Each entry is a fresh configuration; if the add fails it stays in `entry` and is freed when
    // the lambda returns.
    auto add = [this](const std::string &name, const std::string &value) {
        db::configuration_ptr entry(db_configuration_new());
        EXPECT_EQ(db_configuration_set_name(entry.get(), name.c_str()), DB_OK);
        EXPECT_EQ(db_configuration_set_value(entry.get(), value.c_str()), DB_OK);
        expect_added(db_configuration_list_add, configuration_list_.get(), std::move(entry));
    };
    add("backend", "sqlite");
    for (const auto &[name, value] : entries) add(name, value);
    EXPECT_EQ(db_connection_set_configuration_list(connection_.get(), configuration_list_.get()),
              DB_OK);
}

int test_connection::setup_and_connect() {
    // A failed setup returns DB_ERROR without trying to connect; otherwise the connect status is
    // passed on unchanged.
    if (db_connection_setup(connection_.get()) != DB_OK) return DB_ERROR;
    return db_connection_connect(connection_.get());
}

const db_backend_handle_t *test_connection::handle() const {
    // Null while the connection has no backend.
    return connection_->backend != nullptr ? connection_->backend->handle : nullptr;
}

db_backend_sqlite_t *test_connection::sqlite() const {
    const db_backend_handle_t *backend_handle = handle();
    // The cast holds because every configuration built here names the "sqlite" backend.
    return backend_handle != nullptr ? static_cast<db_backend_sqlite_t *>(backend_handle->data)
                                     : nullptr;
}

db::object_field_list_ptr field_list(const std::vector<column_spec> &fields) {
    db::object_field_list_ptr list(db_object_field_list_new());
    for (const column_spec &item : fields) {
        db::object_field_ptr field(db_object_field_new());
        EXPECT_EQ(db_object_field_set_name(field.get(), item.name), DB_OK);
        EXPECT_EQ(db_object_field_set_type(field.get(), item.type), DB_OK);
        // enum_set defaults to nullptr in column_spec, so only enum columns get one.
        if (item.enum_set != nullptr) {
            EXPECT_EQ(db_object_field_set_enum_set(field.get(), item.enum_set), DB_OK);
        }
        expect_added(db_object_field_list_add, list.get(), std::move(field));
    }
    return list;
}

db::object_ptr make_object(const db_connection_t *connection, const char *table,
                           const std::vector<column_spec> &fields) {
    db::object_ptr object(db_object_new());
    EXPECT_EQ(db_object_set_connection(object.get(), connection), DB_OK);
    EXPECT_EQ(db_object_set_table(object.get(), table), DB_OK);
    EXPECT_EQ(db_object_set_primary_key_name(object.get(), "id"), DB_OK);
    // The new field list is moved in, and the object owns it only if the setter succeeds.
    expect_added(db_object_set_object_field_list, object.get(), field_list(fields));
    return object;
}

db::object_ptr test_object(const db_connection_t *connection) {
    return make_object(connection, "test", {{"id", DB_TYPE_PRIMARY_KEY}, {"name", DB_TYPE_TEXT}});
}

db::object_ptr test2_object(const db_connection_t *connection) {
    return make_object(
        connection, "test2",
        {{"id", DB_TYPE_PRIMARY_KEY}, {"rev", DB_TYPE_REVISION}, {"name", DB_TYPE_TEXT}});
}

equal_clause equal_text(const char *field, const std::string &text) {
    equal_clause equal{field, text};
    equal.is_text = true;
    return equal;
}

equal_clause equal_number(const char *field, long long number) {
    // text stays empty and is_text false, so clauses binds this value as an INT64.
    equal_clause equal{field};
    equal.number = number;
    return equal;
}

db::clause_list_ptr clauses(const std::vector<equal_clause> &equals) {
    db::clause_list_ptr list(db_clause_list_new());
    for (const equal_clause &equal : equals) {
        db::clause_ptr clause(db_clause_new());
        // The value belongs to the clause and is filled in place below.
        db_value_t *value = db_clause_get_value(clause.get());
        EXPECT_EQ(db_clause_set_field(clause.get(), equal.field), DB_OK);
        EXPECT_EQ(db_clause_set_type(clause.get(), DB_CLAUSE_EQUAL), DB_OK);
        if (equal.is_text) {
            EXPECT_EQ(db_value_from_text(value, equal.text.c_str()), DB_OK);
        } else {
            EXPECT_EQ(db_value_from_int64(value, equal.number), DB_OK);
        }
        expect_added(db_clause_list_add, list.get(), std::move(clause));
    }
    return list;
}

namespace {

db::value_set_ptr name_value(const char *name) {
    db::value_set_ptr values(db_value_set_new(1));
    EXPECT_EQ(db_value_from_text(db_value_set_get(values.get(), 0), name), DB_OK);
    return values;
}

}  // namespace

int create_name(const db_object_t *object, const char *name) {
    const db::object_field_list_ptr fields = field_list({{"name", DB_TYPE_TEXT}});
    const db::value_set_ptr values = name_value(name);
    return db_object_create(object, fields.get(), values.get());
}

int update_name(const db_object_t *object, const char *name,
                const std::vector<equal_clause> &where) {
    const db::object_field_list_ptr fields = field_list({{"name", DB_TYPE_TEXT}});
    const db::value_set_ptr values = name_value(name);
    return db_object_update(object, fields.get(), values.get(), clauses(where).get());
}

int delete_where(const db_object_t *object, const std::vector<equal_clause> &where) {
    return db_object_delete(object, clauses(where).get());
}

size_t count_where(const db_object_t *object, const std::vector<equal_clause> &where) {
    // A sentinel: if the count fails without writing, 12345 comes back and the caller's
    // expectation fails visibly instead of passing on a stray 0.
    size_t count = 12345;
    EXPECT_EQ(db_object_count(object, nullptr, clauses(where).get(), &count), DB_OK);
    return count;
}

std::string describe(const db_value_t *value) {
    switch (db_value_type(value)) {
        case DB_TYPE_INT32:
            return "i32:" + std::to_string(value->int32);
        case DB_TYPE_UINT32:
            return "u32:" + std::to_string(value->uint32);
        case DB_TYPE_INT64:
            return "i64:" + std::to_string(value->int64);
        case DB_TYPE_UINT64:
            return "u64:" + std::to_string(value->uint64);
        case DB_TYPE_TEXT:
            // Assumes a TEXT value has non-null text.
            return std::string("text:") + value->text;
        case DB_TYPE_ENUM:
            return "enum:" + std::to_string(value->enum_value);
        default:
            // Any other type, an unset value included, reads as "empty".
            return "empty";
    }
}

std::vector<row_texts> read_rows(const db_object_t *object, const std::vector<equal_clause> &where,
                                 bool *ok) {
    // With no clauses the read has no WHERE. Otherwise the list lives until return, past the whole
    // walk over the results.
    const db::clause_list_ptr list = where.empty() ? nullptr : clauses(where);
    const db::result_list_ptr results(db_object_read(object, nullptr, list.get()));
    // Reports only whether the read started; a walk that stops early still leaves it true.
    if (ok != nullptr) *ok = results != nullptr;
    std::vector<row_texts> rows;
    // Stops at the first null from db_result_list_next, which comes at the end or at a row that
    // could not be decoded, so rows after such a row are never returned.
    for (const db_result_t *result = db_result_list_next(results.get()); result != nullptr;
         result = db_result_list_next(results.get())) {
        rows.push_back(describe_row(result));
    }
    return rows;
}

row_texts describe_row(const db_result_t *row) {
    row_texts texts;
    const db_value_set_t *values = db_result_value_set(row);
    // One string per value in the row, in the order of the set, e.g. {"i32:1", "text:a"} for a row
    // of test.
    for (size_t i = 0; i < db_value_set_size(values); ++i) {
        texts.push_back(describe(db_value_set_at(values, i)));
    }
    return texts;
}

}  // namespace db_test
