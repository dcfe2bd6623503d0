// The exact SQL text of every statement form of the SQLite backend.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>

#include "db/db_backend_sqlite_sql.h"
#include "db/db_revision_private.h"
#include "sqlite_helpers.h"

namespace {

using db_test::column_spec;
using db_test::field_list;

// An object description without connection: the text builder needs only
// the table and the fields.
db::object_ptr object_description(const char *table, const std::vector<column_spec> &fields) {
    db::object_ptr object(db_object_new());
    db_object_set_table(object.get(), table);
    db_object_set_primary_key_name(object.get(), "id");
    db::object_field_list_ptr list = field_list(fields);
    if (db_object_set_object_field_list(object.get(), list.get()) == DB_OK) list.release();
    return object;
}

struct clause_spec {
    const char *field;
    db_clause_type_t type;
    db_clause_operator_t clause_operator = DB_CLAUSE_OPERATOR_AND;
};

db::clause_list_ptr clause_list(std::initializer_list<clause_spec> clauses) {
    db::clause_list_ptr list(db_clause_list_new());
    for (const clause_spec &item : clauses) {
        db::clause_ptr clause(db_clause_new());
        EXPECT_EQ(db_clause_set_field(clause.get(), item.field), DB_OK);
        EXPECT_EQ(db_clause_set_type(clause.get(), item.type), DB_OK);
        EXPECT_EQ(db_clause_set_operator(clause.get(), item.clause_operator), DB_OK);
        EXPECT_EQ(db_value_from_int32(db_clause_get_value(clause.get()), 1), DB_OK);
        db_test::expect_added(db_clause_list_add, list.get(), std::move(clause));
    }
    return list;
}

const column_spec kTestFields[] = {{"id", DB_TYPE_PRIMARY_KEY}, {"name", DB_TYPE_TEXT}};

TEST(DbSqliteSql, WherePartOfEveryClauseTypeAndOperator) {
    const db::object_ptr test = object_description("test", {kTestFields[0], kTestFields[1]});
    struct test_case {
        std::initializer_list<clause_spec> clauses;
        const char *text;
    };
    const test_case cases[] = {
        {{}, ""},
        {{{"name", DB_CLAUSE_EQUAL}}, " WHERE test.name = ?"},
        {{{"name", DB_CLAUSE_NOT_EQUAL}}, " WHERE test.name != ?"},
        {{{"name", DB_CLAUSE_LESS_THAN}}, " WHERE test.name < ?"},
        {{{"name", DB_CLAUSE_LESS_OR_EQUAL}}, " WHERE test.name <= ?"},
        {{{"name", DB_CLAUSE_GREATER_OR_EQUAL}}, " WHERE test.name >= ?"},
        {{{"name", DB_CLAUSE_GREATER_THAN}}, " WHERE test.name > ?"},
        {{{"name", DB_CLAUSE_IS_NULL}}, " WHERE test.name IS NULL"},
        {{{"name", DB_CLAUSE_IS_NOT_NULL}}, " WHERE test.name IS NOT NULL"},
        // The first clause's operator is never rendered.
        {{{"name", DB_CLAUSE_EQUAL, DB_CLAUSE_OPERATOR_AND},
          {"id", DB_CLAUSE_EQUAL, DB_CLAUSE_OPERATOR_OR}},
         " WHERE test.name = ? OR test.id = ?"},
        {{{"name", DB_CLAUSE_EQUAL, DB_CLAUSE_OPERATOR_OR},
          {"id", DB_CLAUSE_GREATER_THAN, DB_CLAUSE_OPERATOR_AND},
          {"id", DB_CLAUSE_IS_NOT_NULL, DB_CLAUSE_OPERATOR_OR}},
         " WHERE test.name = ? AND test.id > ? OR test.id IS NOT NULL"},
    };
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.text);
        db::clause_list_ptr clauses = clause_list(c.clauses);
        char sql[DB_BACKEND_SQLITE_SQL_SIZE];
        db_backend_sqlite_sql_text text(sql);
        ASSERT_EQ(db_backend_sqlite_render_clauses(text, test.get(), clauses.get()), DB_OK);
        EXPECT_STREQ(sql, c.text);
    }
    char sql[DB_BACKEND_SQLITE_SQL_SIZE];
    db_backend_sqlite_sql_text text(sql);
    EXPECT_EQ(db_backend_sqlite_render_clauses(text, test.get(), nullptr), DB_OK);
    EXPECT_STREQ(sql, "");
}

TEST(DbSqliteSql, UnknownClauseTypeOrOperatorFails) {
    const db::object_ptr test = object_description("test", {kTestFields[0], kTestFields[1]});
    struct test_case {
        const char *name;
        int type;
        int clause_operator;
    };
    const test_case cases[] = {{"type 9", 9, DB_CLAUSE_OPERATOR_AND},
                               {"type 0", DB_CLAUSE_NONE, DB_CLAUSE_OPERATOR_AND},
                               {"operator 3", DB_CLAUSE_EQUAL, 3},
                               {"operator 0", DB_CLAUSE_EQUAL, DB_CLAUSE_OPERATOR_NONE}};
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.name);
        db::clause_list_ptr clauses =
            clause_list({{"id", DB_CLAUSE_EQUAL}, {"name", DB_CLAUSE_EQUAL}});
        // Past the setters' checks, as a caller writing the struct could.
        clauses->end->type = static_cast<db_clause_type_t>(c.type);
        clauses->end->clause_operator = static_cast<db_clause_operator_t>(c.clause_operator);
        char sql[DB_BACKEND_SQLITE_SQL_SIZE];
        EXPECT_EQ(db_backend_sqlite_sql_read(sql, test.get(), nullptr, clauses.get()), DB_ERROR);
        EXPECT_EQ(db_backend_sqlite_sql_delete(sql, test.get(), clauses.get()), DB_ERROR);
    }
}

TEST(DbSqliteSql, StatementForms) {
    const db::object_ptr test = object_description("test", {kTestFields[0], kTestFields[1]});
    const db::object_ptr test2 = object_description(
        "test2", {{"id", DB_TYPE_PRIMARY_KEY}, {"rev", DB_TYPE_REVISION}, {"name", DB_TYPE_TEXT}});
    const db_object_field_t *revision = nullptr;
    ASSERT_EQ(db_revision_field(test2.get(), &revision), DB_OK);
    ASSERT_NE(revision, nullptr);
    EXPECT_STREQ(revision->name, "rev");
    const db_object_field_t *none = revision;
    ASSERT_EQ(db_revision_field(test.get(), &none), DB_OK);
    EXPECT_EQ(none, nullptr);

    db::object_field_list_ptr no_fields = field_list({});
    db::object_field_list_ptr name_only = field_list({{"name", DB_TYPE_TEXT}});
    db::object_field_list_ptr two = field_list({{"id", DB_TYPE_INT32}, {"name", DB_TYPE_TEXT}});
    db::clause_list_ptr by_name = clause_list({{"name", DB_CLAUSE_EQUAL}});
    db::clause_list_ptr by_id_rev =
        clause_list({{"id", DB_CLAUSE_EQUAL}, {"rev", DB_CLAUSE_EQUAL}});
    db_join_t second_join{nullptr, "other", "id", "third", "other_id"};
    db_join_t first_join{&second_join, "test", "id", "other", "test_id"};
    db_join_list_t joins{&first_join};

    // Each builder runs into the buffer and is compared at once.
    struct statement_form {
        const char *name;
        std::function<int(char *)> build;
        const char *text;
    };
    const statement_form forms[] = {
        {"create default values",
         [&](char *s) {
             return db_backend_sqlite_sql_create(s, test.get(), no_fields.get(), nullptr);
         },
         "INSERT INTO test DEFAULT VALUES"},
        {"create null list",
         [&](char *s) { return db_backend_sqlite_sql_create(s, test.get(), nullptr, nullptr); },
         "INSERT INTO test DEFAULT VALUES"},
        {"create one column",
         [&](char *s) {
             return db_backend_sqlite_sql_create(s, test.get(), name_only.get(), nullptr);
         },
         "INSERT INTO test ( name ) VALUES ( ? )"},
        {"create two columns",
         [&](char *s) { return db_backend_sqlite_sql_create(s, test.get(), two.get(), nullptr); },
         "INSERT INTO test ( id, name ) VALUES ( ?, ? )"},
        {"create with revision",
         [&](char *s) {
             return db_backend_sqlite_sql_create(s, test2.get(), name_only.get(), revision);
         },
         "INSERT INTO test2 ( name, rev ) VALUES ( ?, ? )"},
        {"create revision only",
         [&](char *s) {
             return db_backend_sqlite_sql_create(s, test2.get(), no_fields.get(), revision);
         },
         "INSERT INTO test2 ( rev ) VALUES ( ? )"},
        {"read all",
         [&](char *s) { return db_backend_sqlite_sql_read(s, test.get(), nullptr, nullptr); },
         "SELECT test.id, test.name FROM test"},
        {"read by name",
         [&](char *s) { return db_backend_sqlite_sql_read(s, test.get(), nullptr, by_name.get()); },
         "SELECT test.id, test.name FROM test WHERE test.name = ?"},
        {"read with joins",
         [&](char *s) { return db_backend_sqlite_sql_read(s, test.get(), &joins, by_name.get()); },
         "SELECT test.id, test.name FROM test INNER JOIN other ON other.test_id = test.id"
         " INNER JOIN third ON third.other_id = other.id WHERE test.name = ?"},
        {"update",
         [&](char *s) {
             return db_backend_sqlite_sql_update(s, test.get(), two.get(), nullptr, by_name.get());
         },
         "UPDATE test SET id = ?, name = ? WHERE test.name = ?"},
        {"update without clauses",
         [&](char *s) {
             return db_backend_sqlite_sql_update(s, test.get(), name_only.get(), nullptr, nullptr);
         },
         "UPDATE test SET name = ?"},
        {"update with revision",
         [&](char *s) {
             return db_backend_sqlite_sql_update(s, test2.get(), name_only.get(), revision,
                                                 by_id_rev.get());
         },
         "UPDATE test2 SET name = ?, rev = ? WHERE test2.id = ? AND test2.rev = ?"},
        {"update revision only",
         [&](char *s) {
             return db_backend_sqlite_sql_update(s, test2.get(), no_fields.get(), revision,
                                                 by_id_rev.get());
         },
         "UPDATE test2 SET rev = ? WHERE test2.id = ? AND test2.rev = ?"},
        {"delete all",
         [&](char *s) { return db_backend_sqlite_sql_delete(s, test.get(), nullptr); },
         "DELETE FROM test"},
        {"delete by name",
         [&](char *s) { return db_backend_sqlite_sql_delete(s, test.get(), by_name.get()); },
         "DELETE FROM test WHERE test.name = ?"},
        {"count all",
         [&](char *s) { return db_backend_sqlite_sql_count(s, test.get(), nullptr, nullptr); },
         "SELECT COUNT(*) FROM test"},
        {"count with joins",
         [&](char *s) { return db_backend_sqlite_sql_count(s, test.get(), &joins, by_name.get()); },
         "SELECT COUNT(*) FROM test INNER JOIN other ON other.test_id = test.id"
         " INNER JOIN third ON third.other_id = other.id WHERE test.name = ?"},
    };
    for (const statement_form &form : forms) {
        SCOPED_TRACE(form.name);
        char text[DB_BACKEND_SQLITE_SQL_SIZE];
        ASSERT_EQ(form.build(text), DB_OK);
        EXPECT_STREQ(text, form.text);
    }
}

TEST(DbSqliteSql, TwoRevisionFieldsAreRefused) {
    const db::object_ptr twice =
        object_description("t", {{"rev1", DB_TYPE_REVISION}, {"rev2", DB_TYPE_REVISION}});
    const db_object_field_t *revision = nullptr;
    EXPECT_EQ(db_revision_field(twice.get(), &revision), DB_ERROR);
}

TEST(DbSqliteSql, TextMustStayBelow4096Characters) {
    // "DELETE FROM " is 12 characters: a table name of 4083 gives a text of
    // 4095 characters, the longest that fits with its NUL.
    struct test_case {
        size_t table_length;
        int status;
    };
    const test_case cases[] = {{4083, DB_OK}, {4084, DB_ERROR}, {5000, DB_ERROR}};
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.table_length);
        const std::string table(c.table_length, 't');
        const db::object_ptr object =
            object_description(table.c_str(), {{"id", DB_TYPE_PRIMARY_KEY}});
        char sql[DB_BACKEND_SQLITE_SQL_SIZE];
        std::memset(sql, 'x', sizeof sql);
        EXPECT_EQ(db_backend_sqlite_sql_delete(sql, object.get(), nullptr), c.status);
        if (c.status == DB_OK) {
            EXPECT_EQ(std::strlen(sql), 4095u);
        } else {
            // A failed text is never left cut and unterminated.
            EXPECT_LT(std::strlen(sql), sizeof sql);
        }
    }

    // The limit holds wherever the long piece falls: here in the where part.
    const std::string field(4040, 'f');
    const db::object_ptr test = object_description("test", {kTestFields[0], kTestFields[1]});
    db::clause_list_ptr clauses =
        clause_list({{"name", DB_CLAUSE_EQUAL}, {field.c_str(), DB_CLAUSE_EQUAL}});
    char sql[DB_BACKEND_SQLITE_SQL_SIZE];
    EXPECT_EQ(db_backend_sqlite_sql_read(sql, test.get(), nullptr, clauses.get()), DB_ERROR);
    EXPECT_EQ(db_backend_sqlite_sql_count(sql, test.get(), nullptr, clauses.get()), DB_ERROR);
    // 4090 characters:
    EXPECT_EQ(db_backend_sqlite_sql_delete(sql, test.get(), clauses.get()), DB_OK);
}

}  // namespace
