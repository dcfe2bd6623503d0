// The exact SQL text of every statement form in the dialect of each
// backend, the values each statement binds in placeholder order, and how
// many clauses one read can carry.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "db/db_backend_postgresql_private.h"
#include "db/db_backend_sqlite_private.h"
#include "db/db_revision_private.h"
#include "db/db_sql_private.h"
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
    // The list is handed to the object only when the setter accepts it; on failure the smart
    // pointer keeps it and frees it here, so the object is returned without fields rather than
    // leaking the list.
    if (db_object_set_object_field_list(object.get(), list.get()) == DB_OK) list.release();
    return object;
}

// One clause of a test list; the operator defaults to AND, and the first clause's operator has no
// effect on the text.
struct clause_spec {
    const char *field;
    db_clause_type_t type;
    db_clause_operator_t clause_operator = DB_CLAUSE_OPERATOR_AND;
};

// Builds a clause list in the given order. It uses EXPECT rather than ASSERT because gtest's
// ASSERT macros can only return from functions returning void.
db::clause_list_ptr clause_list(std::initializer_list<clause_spec> clauses) {
    db::clause_list_ptr list(db_clause_list_new());
    for (const clause_spec &item : clauses) {
        db::clause_ptr clause(db_clause_new());
        EXPECT_EQ(db_clause_set_field(clause.get(), item.field), DB_OK);
        EXPECT_EQ(db_clause_set_type(clause.get(), item.type), DB_OK);
        EXPECT_EQ(db_clause_set_operator(clause.get(), item.clause_operator), DB_OK);
        // Every clause gets the INT32 value 1, which is why the binding test expects "i32:1" for
        // each clause placeholder.
        EXPECT_EQ(db_value_from_int32(db_clause_get_value(clause.get()), 1), DB_OK);
        db_test::expect_added(db_clause_list_add, list.get(), std::move(clause));
    }
    return list;
}

using builder = std::function<int(db_sql_text &)>;

// What `build` writes in `dialect`; "<none>" when it fails, and then the
// buffer must still hold a terminated text.
std::string written(const db_sql_dialect &dialect, const builder &build) {
    // The buffer is filled with 'x' rather than zeros, so a terminator found inside it must have
    // been written by the builder; text_size is the dialect's whole capacity, terminator included.
    std::vector<char> buffer(dialect.text_size, 'x');
    db_sql_text text(dialect, buffer.data());
    const int status = build(text);
    // The status returned and the text's own ok() state must agree, so a caller may check either
    // one.
    EXPECT_EQ(status == DB_OK, text.ok());
    // A terminator must lie within the buffer even after a failed build, so a caller never reads
    // past it.
    EXPECT_LT(std::strlen(buffer.data()), buffer.size());
    // Every failure collapses to the one marker, so the cases compare a single string.
    return status == DB_OK ? std::string(buffer.data()) : "<none>";
}

const column_spec kTestFields[] = {{"id", DB_TYPE_PRIMARY_KEY}, {"name", DB_TYPE_TEXT}};

TEST(DbSql, WherePartOfEveryClauseTypeAndOperator) {
    const db::object_ptr test = object_description("test", {kTestFields[0], kTestFields[1]});
    struct test_case {
        std::initializer_list<clause_spec> clauses;
        const char *sqlite;
        const char *postgresql;
    };
    // An empty list writes nothing. SQLite uses bare names, '?' and '!='; PostgreSQL quotes each
    // name, numbers its placeholders from $1 and writes '<>'.
    const test_case cases[] = {
        {{}, "", ""},
        {{{"name", DB_CLAUSE_EQUAL}}, " WHERE test.name = ?", R"( WHERE "test"."name" = $1)"},
        {{{"name", DB_CLAUSE_NOT_EQUAL}}, " WHERE test.name != ?", R"( WHERE "test"."name" <> $1)"},
        {{{"name", DB_CLAUSE_LESS_THAN}}, " WHERE test.name < ?", R"( WHERE "test"."name" < $1)"},
        {{{"name", DB_CLAUSE_LESS_OR_EQUAL}},
         " WHERE test.name <= ?",
         R"( WHERE "test"."name" <= $1)"},
        {{{"name", DB_CLAUSE_GREATER_OR_EQUAL}},
         " WHERE test.name >= ?",
         R"( WHERE "test"."name" >= $1)"},
        {{{"name", DB_CLAUSE_GREATER_THAN}},
         " WHERE test.name > ?",
         R"( WHERE "test"."name" > $1)"},
        {{{"name", DB_CLAUSE_IS_NULL}},
         " WHERE test.name IS NULL",
         R"( WHERE "test"."name" IS NULL)"},
        {{{"name", DB_CLAUSE_IS_NOT_NULL}},
         " WHERE test.name IS NOT NULL",
         R"( WHERE "test"."name" IS NOT NULL)"},
        // The first clause's operator is never rendered.
        {{{"name", DB_CLAUSE_EQUAL, DB_CLAUSE_OPERATOR_AND},
          {"id", DB_CLAUSE_EQUAL, DB_CLAUSE_OPERATOR_OR}},
         " WHERE test.name = ? OR test.id = ?",
         R"( WHERE "test"."name" = $1 OR "test"."id" = $2)"},
        // The NULL tests take no placeholder.
        {{{"name", DB_CLAUSE_EQUAL, DB_CLAUSE_OPERATOR_OR},
          {"id", DB_CLAUSE_IS_NOT_NULL, DB_CLAUSE_OPERATOR_AND},
          {"id", DB_CLAUSE_GREATER_THAN, DB_CLAUSE_OPERATOR_OR}},
         " WHERE test.name = ? AND test.id IS NOT NULL OR test.id > ?",
         R"( WHERE "test"."name" = $1 AND "test"."id" IS NOT NULL OR "test"."id" > $2)"},
    };
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.sqlite);
        db::clause_list_ptr clauses = clause_list(c.clauses);
        // The same builder runs for both dialects, and each call to written() starts a fresh text,
        // so PostgreSQL numbering starts again at $1.
        const builder where = [&](db_sql_text &text) {
            return db_sql_where(text, test.get(), clauses.get());
        };
        EXPECT_EQ(written(kDbSqliteDialect, where), c.sqlite);
        EXPECT_EQ(written(kDbPostgresqlDialect, where), c.postgresql);
    }
    // A null clause list writes nothing, the same as an empty one.
    EXPECT_EQ(written(kDbSqliteDialect,
                      [&](db_sql_text &text) { return db_sql_where(text, test.get(), nullptr); }),
              "");
}

TEST(DbSql, WhatHasNoFormFails) {
    const db::object_ptr test = object_description("test", {kTestFields[0], kTestFields[1]});
    struct test_case {
        const char *name;
        int type;
        int clause_operator;
        const char *field;
    };
    // Types 9 and 3 lie outside the enums, and 0 is the NONE value of each; none of them has a
    // text form.
    const test_case cases[] = {{"type 9", 9, DB_CLAUSE_OPERATOR_AND, "name"},
                               {"type 0", DB_CLAUSE_NONE, DB_CLAUSE_OPERATOR_AND, "name"},
                               {"operator 3", DB_CLAUSE_EQUAL, 3, "name"},
                               {"operator 0", DB_CLAUSE_EQUAL, DB_CLAUSE_OPERATOR_NONE, "name"},
                               {"no field", DB_CLAUSE_EQUAL, DB_CLAUSE_OPERATOR_AND, nullptr}};
    for (const db_sql_dialect *dialect : {&kDbSqliteDialect, &kDbPostgresqlDialect}) {
        for (const test_case &c : cases) {
            SCOPED_TRACE(c.name);
            // Only the last clause is corrupted. It is the second clause, so its operator is
            // actually rendered; a bad operator on the first clause would never be reached.
            db::clause_list_ptr clauses =
                clause_list({{"id", DB_CLAUSE_EQUAL}, {"name", DB_CLAUSE_EQUAL}});
            // Past the setters' checks, as a caller writing the struct could.
            clauses->end->type = static_cast<db_clause_type_t>(c.type);
            clauses->end->clause_operator = static_cast<db_clause_operator_t>(c.clause_operator);
            if (c.field == nullptr) {
                // The field is freed and then set to null, so the clause does not keep a pointer
                // to freed memory.
                std::free(clauses->end->field);
                clauses->end->field = nullptr;
            }
            // The same corrupted list must stop both a read and a delete, since both write a where
            // part.
            EXPECT_EQ(written(*dialect,
                              [&](db_sql_text &text) {
                                  return db_sql_read(text, test.get(), nullptr, clauses.get());
                              }),
                      "<none>");
            EXPECT_EQ(written(*dialect,
                              [&](db_sql_text &text) {
                                  return db_sql_delete(text, test.get(), clauses.get());
                              }),
                      "<none>");
        }
        // A join without a name, an object without table.
        db_join_t join{nullptr, "test", "id", nullptr, "test_id"};
        db_join_list_t joins{&join};
        EXPECT_EQ(written(*dialect,
                          [&](db_sql_text &text) {
                              return db_sql_count(text, test.get(), &joins, nullptr);
                          }),
                  "<none>");
        // The object is never given a table, so even a delete with no clauses has nothing to name.
        const db::object_ptr no_table(db_object_new());
        EXPECT_EQ(written(*dialect,
                          [&](db_sql_text &text) {
                              return db_sql_delete(text, no_table.get(), nullptr);
                          }),
                  "<none>");
    }
}

TEST(DbSql, StatementForms) {
    const db::object_ptr test = object_description("test", {kTestFields[0], kTestFields[1]});
    const db::object_ptr test2 = object_description(
        "test2", {{"id", DB_TYPE_PRIMARY_KEY}, {"rev", DB_TYPE_REVISION}, {"name", DB_TYPE_TEXT}});
    // The names contain a double quote. SQLite writes them unchanged, while PostgreSQL doubles the
    // quote inside its own quoting.
    const db::object_ptr odd = object_description("od\"d", {{"i\"d", DB_TYPE_PRIMARY_KEY}});
    const db_object_field_t *revision = nullptr;
    ASSERT_EQ(db_revision_field(test2.get(), &revision), DB_OK);
    ASSERT_NE(revision, nullptr);
    EXPECT_STREQ(revision->name, "rev");
    // "none" starts out non-null, so the check below shows that the call sets it to null when the
    // object has no revision field.
    const db_object_field_t *none = revision;
    ASSERT_EQ(db_revision_field(test.get(), &none), DB_OK);
    EXPECT_EQ(none, nullptr);

    // An empty list and a null list both produce the DEFAULT VALUES form.
    db::object_field_list_ptr no_fields = field_list({});
    db::object_field_list_ptr name_only = field_list({{"name", DB_TYPE_TEXT}});
    // The builder takes its column names from this list, not from the object's field types; id is
    // listed as INT32 here.
    db::object_field_list_ptr two = field_list({{"id", DB_TYPE_INT32}, {"name", DB_TYPE_TEXT}});
    db::clause_list_ptr by_name = clause_list({{"name", DB_CLAUSE_EQUAL}});
    db::clause_list_ptr by_id_rev =
        clause_list({{"id", DB_CLAUSE_EQUAL}, {"rev", DB_CLAUSE_EQUAL}});
    db_join_t second_join{nullptr, "other", "id", "third", "other_id"};
    // The first join links to the second through its leading member, so the joins are written in
    // chain order: test to other, then other to third.
    db_join_t first_join{&second_join, "test", "id", "other", "test_id"};
    db_join_list_t joins{&first_join};

    struct statement_form {
        const char *name;
        builder build;
        const char *sqlite;
        const char *postgresql;
    };
    const statement_form forms[] = {
        {"create default values",
         [&](db_sql_text &s) { return db_sql_create(s, test.get(), no_fields.get(), nullptr); },
         "INSERT INTO test DEFAULT VALUES", R"(INSERT INTO "test" DEFAULT VALUES)"},
        {"create null list",
         [&](db_sql_text &s) { return db_sql_create(s, test.get(), nullptr, nullptr); },
         "INSERT INTO test DEFAULT VALUES", R"(INSERT INTO "test" DEFAULT VALUES)"},
        {"create one column",
         [&](db_sql_text &s) { return db_sql_create(s, test.get(), name_only.get(), nullptr); },
         "INSERT INTO test ( name ) VALUES ( ? )",
         R"(INSERT INTO "test" ( "name" ) VALUES ( $1 ))"},
        {"create two columns",
         [&](db_sql_text &s) { return db_sql_create(s, test.get(), two.get(), nullptr); },
         "INSERT INTO test ( id, name ) VALUES ( ?, ? )",
         R"(INSERT INTO "test" ( "id", "name" ) VALUES ( $1, $2 ))"},
        {"create with revision",
         [&](db_sql_text &s) { return db_sql_create(s, test2.get(), name_only.get(), revision); },
         "INSERT INTO test2 ( name, rev ) VALUES ( ?, ? )",
         R"(INSERT INTO "test2" ( "name", "rev" ) VALUES ( $1, $2 ))"},
        {"create revision only",
         [&](db_sql_text &s) { return db_sql_create(s, test2.get(), no_fields.get(), revision); },
         "INSERT INTO test2 ( rev ) VALUES ( ? )",
         R"(INSERT INTO "test2" ( "rev" ) VALUES ( $1 ))"},
        {"read all", [&](db_sql_text &s) { return db_sql_read(s, test.get(), nullptr, nullptr); },
         "SELECT test.id, test.name FROM test", R"(SELECT "test"."id", "test"."name" FROM "test")"},
        {"read by name",
         [&](db_sql_text &s) { return db_sql_read(s, test.get(), nullptr, by_name.get()); },
         "SELECT test.id, test.name FROM test WHERE test.name = ?",
         R"(SELECT "test"."id", "test"."name" FROM "test" WHERE "test"."name" = $1)"},
        {"read with joins",
         [&](db_sql_text &s) { return db_sql_read(s, test.get(), &joins, by_name.get()); },
         "SELECT test.id, test.name FROM test INNER JOIN other ON other.test_id = test.id"
         " INNER JOIN third ON third.other_id = other.id WHERE test.name = ?",
         R"(SELECT "test"."id", "test"."name" FROM "test" INNER JOIN "other" ON )"
         R"("other"."test_id" = "test"."id" INNER JOIN "third" ON "third"."other_id" = )"
         R"("other"."id" WHERE "test"."name" = $1)"},
        {"read quoting a quote",
         [&](db_sql_text &s) { return db_sql_read(s, odd.get(), nullptr, nullptr); },
         R"(SELECT od"d.i"d FROM od"d)", R"(SELECT "od""d"."i""d" FROM "od""d")"},
        {"update",
         [&](db_sql_text &s) {
             // Placeholder numbers carry on from the SET part into the where part: two columns
             // take $1 and $2, so the clause gets $3.
             return db_sql_update(s, test.get(), two.get(), nullptr, by_name.get());
         },
         "UPDATE test SET id = ?, name = ? WHERE test.name = ?",
         R"(UPDATE "test" SET "id" = $1, "name" = $2 WHERE "test"."name" = $3)"},
        {"update without clauses",
         [&](db_sql_text &s) {
             return db_sql_update(s, test.get(), name_only.get(), nullptr, nullptr);
         },
         "UPDATE test SET name = ?", R"(UPDATE "test" SET "name" = $1)"},
        {"update with revision",
         [&](db_sql_text &s) {
             // The revision column goes after the given columns in SET, taking $2, and the where
             // clauses continue at $3 and $4.
             return db_sql_update(s, test2.get(), name_only.get(), revision, by_id_rev.get());
         },
         "UPDATE test2 SET name = ?, rev = ? WHERE test2.id = ? AND test2.rev = ?",
         R"(UPDATE "test2" SET "name" = $1, "rev" = $2 WHERE "test2"."id" = $3 AND )"
         R"("test2"."rev" = $4)"},
        {"update revision only",
         [&](db_sql_text &s) {
             return db_sql_update(s, test2.get(), no_fields.get(), revision, by_id_rev.get());
         },
         "UPDATE test2 SET rev = ? WHERE test2.id = ? AND test2.rev = ?",
         R"(UPDATE "test2" SET "rev" = $1 WHERE "test2"."id" = $2 AND "test2"."rev" = $3)"},
        {"delete all", [&](db_sql_text &s) { return db_sql_delete(s, test.get(), nullptr); },
         "DELETE FROM test", R"(DELETE FROM "test")"},
        {"delete by name",
         [&](db_sql_text &s) { return db_sql_delete(s, test.get(), by_name.get()); },
         "DELETE FROM test WHERE test.name = ?", R"(DELETE FROM "test" WHERE "test"."name" = $1)"},
        {"count all", [&](db_sql_text &s) { return db_sql_count(s, test.get(), nullptr, nullptr); },
         "SELECT COUNT(*) FROM test", R"(SELECT COUNT(*) FROM "test")"},
        {"count with joins",
         [&](db_sql_text &s) { return db_sql_count(s, test.get(), &joins, by_name.get()); },
         "SELECT COUNT(*) FROM test INNER JOIN other ON other.test_id = test.id"
         " INNER JOIN third ON third.other_id = other.id WHERE test.name = ?",
         R"(SELECT COUNT(*) FROM "test" INNER JOIN "other" ON "other"."test_id" = )"
         R"("test"."id" INNER JOIN "third" ON "third"."other_id" = "other"."id" WHERE )"
         R"("test"."name" = $1)"},
    };
    // Each form is written in both dialects from the same builder.
    for (const statement_form &form : forms) {
        SCOPED_TRACE(form.name);
        EXPECT_EQ(written(kDbSqliteDialect, form.build), form.sqlite);
        EXPECT_EQ(written(kDbPostgresqlDialect, form.build), form.postgresql);
    }
}

// Two revision fields give an error from the lookup rather than a choice between them.
TEST(DbSql, TwoRevisionFieldsAreRefused) {
    const db::object_ptr twice =
        object_description("t", {{"rev1", DB_TYPE_REVISION}, {"rev2", DB_TYPE_REVISION}});
    const db_object_field_t *revision = nullptr;
    EXPECT_EQ(db_revision_field(twice.get(), &revision), DB_ERROR);
}

TEST(DbSql, TextMustStayBelowItsBuffer) {
    // "DELETE FROM " is 12 characters and quoting adds 2: the longest table
    // name leaves a text one character shorter than the buffer.
    struct test_case {
        const db_sql_dialect *dialect;
        size_t table_length;
        bool fits;
    };
    const test_case cases[] = {
        {&kDbSqliteDialect, 4083, true},       {&kDbSqliteDialect, 4084, false},
        {&kDbSqliteDialect, 5000, false},      {&kDbPostgresqlDialect, 16369, true},
        {&kDbPostgresqlDialect, 16370, false},
    };
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.table_length);
        // The table name alone decides the length, because a delete with no clauses writes nothing
        // after it.
        const std::string table(c.table_length, 't');
        const db::object_ptr object =
            object_description(table.c_str(), {{"id", DB_TYPE_PRIMARY_KEY}});
        const std::string text = written(
            *c.dialect, [&](db_sql_text &s) { return db_sql_delete(s, object.get(), nullptr); });
        // A delete that fits fills the buffer up to its last byte. For SQLite, 12 + 4083 = 4095 =
        // 4096 − 1, leaving one byte for the terminator; for PostgreSQL, 12 + 2 + 16369 = 16383.
        EXPECT_EQ(text.size(), c.fits ? c.dialect->text_size - 1 : std::strlen("<none>"));
    }

    // The limit holds wherever the long piece falls: here in the where part.
    const std::string field(4040, 'f');
    const db::object_ptr test = object_description("test", {kTestFields[0], kTestFields[1]});
    db::clause_list_ptr clauses =
        clause_list({{"name", DB_CLAUSE_EQUAL}, {field.c_str(), DB_CLAUSE_EQUAL}});
    // The read is 35 characters of select list, 20 for the name clause, and 10 + 4040 + 4 for the
    // long clause, 4109 in all, which is past 4095. The delete of the same clauses starts with
    // only 16 characters.
    EXPECT_EQ(
        written(kDbSqliteDialect,
                [&](db_sql_text &s) { return db_sql_read(s, test.get(), nullptr, clauses.get()); }),
        "<none>");
    // 4090 characters:
    EXPECT_EQ(written(kDbSqliteDialect,
                      [&](db_sql_text &s) { return db_sql_delete(s, test.get(), clauses.get()); })
                  .size(),
              4090u);
}

// Dialects whose number of values ends a text before its buffer does.
constexpr db_sql_dialect kTwoValues = {db_sql_names::bare, db_sql_placeholders::numbered,
                                       "!=", 4096, 2};
// A parameter count of 0 leaves the limit unsaid, so the room falls back to
// kDbSqlDefaultParameters even though the 65536-byte buffer could hold more.
constexpr db_sql_dialect kUnsaid = {db_sql_names::bare, db_sql_placeholders::question_mark,
                                    "!=", 1 << 16, 0};

TEST(DbSql, ClauseRoomIsWhatOneReadCarries) {
    // The object holds three fields, so the select list is long; the clauses all go on zoneId.
    const db::object_ptr key_data = object_description(
        "keyData",
        {{"id", DB_TYPE_PRIMARY_KEY}, {"rev", DB_TYPE_REVISION}, {"zoneId", DB_TYPE_ANY}});
    struct test_case {
        const char *name;
        const db_sql_dialect *dialect;
        size_t room;
    };
    // SQLite: 65 characters before the first clause, 19 for it and 22 for
    // each " OR keyData.zoneId = ?" after it, within 4095. PostgreSQL: each
    // '"keyData"."zoneId" = $n' grows with n.
    const test_case cases[] = {
        {"sqlite", &kDbSqliteDialect, 183},
        {"postgresql", &kDbPostgresqlDialect, 566},
        {"two values", &kTwoValues, 2},
        {"the default number of values", &kUnsaid, kDbSqlDefaultParameters},
    };
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The room is the largest number of clauses on this field that still fits both the text
        // buffer and the dialect's parameter count. For SQLite, 84 + 22 × 182 = 4088 ≤ 4095, while
        // one more clause reaches 4110.
        const size_t room = db_sql_read_clause_room(*c.dialect, key_data.get(), "zoneId");
        EXPECT_EQ(room, c.room);
        // A read of that many clauses is written, one more is not.
        for (const size_t clauses : {room, room + 1}) {
            db::clause_list_ptr list(db_clause_list_new());
            for (size_t i = 0; i < clauses; ++i) {
                db::clause_ptr clause(db_clause_new());
                ASSERT_EQ(db_clause_set_field(clause.get(), "zoneId"), DB_OK);
                ASSERT_EQ(db_clause_set_type(clause.get(), DB_CLAUSE_EQUAL), DB_OK);
                // OR clauses on one field are the repeated form the room is counted for.
                ASSERT_EQ(db_clause_set_operator(clause.get(), DB_CLAUSE_OPERATOR_OR), DB_OK);
                ASSERT_EQ(db_value_from_int32(db_clause_get_value(clause.get()), 1), DB_OK);
                db_test::expect_added(db_clause_list_add, list.get(), std::move(clause));
            }
            EXPECT_EQ(written(*c.dialect,
                              [&](db_sql_text &s) {
                                  return db_sql_read(s, key_data.get(), nullptr, list.get());
                              }) != "<none>",
                      clauses == room)
                << clauses << " clauses";
        }
    }
    // Without a field there is no clause to count, so the room is 0.
    EXPECT_EQ(db_sql_read_clause_room(kDbSqliteDialect, key_data.get(), nullptr), 0u);
    const std::string wide(4096, 'w');
    // A 4096-character field cannot fit even one clause in a 4096-byte buffer.
    EXPECT_EQ(db_sql_read_clause_room(kDbSqliteDialect, key_data.get(), wide.c_str()), 0u);
}

TEST(DbSql, ValuesBindInPlaceholderOrder) {
    db::value_set_ptr values(db_value_set_new(2));
    ASSERT_EQ(db_value_from_int32(db_value_set_get(values.get(), 0), 10), DB_OK);
    ASSERT_EQ(db_value_from_int32(db_value_set_get(values.get(), 1), 11), DB_OK);
    // The revision value is bound as INT64, shown below as "i64:7".
    const db_value_t revision = db_revision_value(7);
    // Clause values are all 1; the NULL test binds nothing.
    db::clause_list_ptr clauses = clause_list(
        {{"id", DB_CLAUSE_EQUAL}, {"name", DB_CLAUSE_IS_NULL}, {"id", DB_CLAUSE_GREATER_THAN}});
    const vlm::owned<db_error_state, db_error_state_release> owned_error(db_error_state_new());
    db_error_state *error = owned_error.get();
    ASSERT_NE(error, nullptr);
    std::vector<std::pair<int, std::string>> bound;
    const auto record = [&](int placeholder, const db_value_t *value) {
        bound.emplace_back(placeholder, db_test::describe(value));
        return DB_OK;
    };
    struct test_case {
        const char *name;
        db_sql_values values;
        int status;
        std::vector<std::pair<int, std::string>> bound;
    };
    // The members are the value set, the column count, the revision value and the clause list.
    // Columns take placeholders 1 to count, the revision takes count + 1, and the clauses follow.
    // For example, 3 columns put the revision at 4 and the clauses at 5 and 6, while the IS NULL
    // clause takes none.
    const test_case cases[] = {
        // Three columns, two values: the third stays unbound (NULL).
        {"update",
         {values.get(), 3, &revision, clauses.get()},
         DB_OK,
         {{1, "i32:10"}, {2, "i32:11"}, {4, "i64:7"}, {5, "i32:1"}, {6, "i32:1"}}},
        {"create",
         {values.get(), 2, &kDbRevisionFirst, nullptr},
         DB_OK,
         {{1, "i32:10"}, {2, "i32:11"}, {3, "i32:1"}}},
        {"read", {.clause_list = clauses.get()}, DB_OK, {{1, "i32:1"}, {2, "i32:1"}}},
        {"more values than columns", {values.get(), 1, nullptr, nullptr}, DB_ERROR, {}},
    };
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.name);
        bound.clear();
        // The error state is shared across cases, so it is cleared before each one for its kind
        // check to hold.
        db_error_state_clear(error);
        EXPECT_EQ(db_sql_bind(c.values, error, record), c.status);
        EXPECT_EQ(bound, c.bound);
        EXPECT_EQ(db_error_state_kind(error),
                  c.status == DB_OK ? DB_ERROR_KIND_NONE : DB_ERROR_KIND_MISUSE);
    }
    // A failed bind ends the walk.
    int calls = 0;
    // The callback fails on its first call. A count of 1 shows that the walk stops there instead
    // of trying the second clause.
    EXPECT_EQ(db_sql_bind({.clause_list = clauses.get()}, error,
                          [&](int, const db_value_t *) {
                              ++calls;
                              return DB_ERROR;
                          }),
              DB_ERROR);
    EXPECT_EQ(calls, 1);
}

}  // namespace
