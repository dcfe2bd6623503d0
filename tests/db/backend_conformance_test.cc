// One conformance suite for every backend: the same requests against an
// SQLite file and a PostgreSQL database, each reached through configuration
// entries alone. Where the backends differ by design (a failed statement
// inside a transaction, a disconnect while a read is open) the case says
// what each one does.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "backend_stores.h"
#include "sqlite_helpers.h"

namespace {

using db_test::column_spec;
using db_test::entry_map;
using db_test::layer_connection;
using db_test::store;
using db_test::store_factory;

// The {nullptr, 0} entry ends the table. "two" is value 2, which reads back as i32:2.
const db_enum_t kLevels[] = {{"one", 1}, {"two", 2}, {"three", 3}, {nullptr, 0}};

// One clause: an INT64 operand unless `text` is given.
struct condition {
    const char *field;
    db_clause_type_t type;
    // Used only when text is null.
    long long number = 0;
    const char *text = nullptr;
    // Joins this clause to the one before it: in the "or" case, the second clause carries OR and
    // the first keeps the default.
    db_clause_operator_t joined_by = DB_CLAUSE_OPERATOR_AND;
};

// Builds one clause per condition, in order. Failures are non-fatal EXPECTs, so a list is still
// returned. Each clause's ownership moves into the list.
db::clause_list_ptr where(const std::vector<condition> &conditions) {
    db::clause_list_ptr list(db_clause_list_new());
    for (const condition &each : conditions) {
        db::clause_ptr clause(db_clause_new());
        EXPECT_EQ(db_clause_set_field(clause.get(), each.field), DB_OK);
        EXPECT_EQ(db_clause_set_type(clause.get(), each.type), DB_OK);
        EXPECT_EQ(db_clause_set_operator(clause.get(), each.joined_by), DB_OK);
        // The value belongs to the clause and is filled in place.
        db_value_t *value = db_clause_get_value(clause.get());
        EXPECT_EQ(each.text != nullptr ? db_value_from_text(value, each.text)
                                       : db_value_from_int64(value, each.number),
                  DB_OK);
        db_test::expect_added(db_clause_list_add, list.get(), std::move(clause));
    }
    return list;
}

// A clause whose operand is a copy of `value` (an id or revision read back).
void add_equal(db_clause_list_t *list, const char *field, const db_value_t *value) {
    db::clause_ptr clause(db_clause_new());
    EXPECT_EQ(db_clause_set_field(clause.get(), field), DB_OK);
    EXPECT_EQ(db_clause_set_type(clause.get(), DB_CLAUSE_EQUAL), DB_OK);
    // The clause gets its own copy of the value, so the guard stays usable after the read's result
    // list is released, which raise_version does before it updates.
    EXPECT_EQ(db_value_copy(db_clause_get_value(clause.get()), value), DB_OK);
    db_test::expect_added(db_clause_list_add, list, std::move(clause));
}

// Every row of a read, each column described; sorted, since only SQLite
// returns rows in insertion order.
std::vector<db_test::row_texts> rows_of(const db_object_t *object,
                                        const db_clause_list_t *clauses = nullptr,
                                        const db_join_list_t *joins = nullptr) {
    // Both joins and clauses may be null, which reads the whole table.
    const db::result_list_ptr results(db_object_read(object, joins, clauses));
    EXPECT_NE(results, nullptr);
    std::vector<db_test::row_texts> rows;
    while (const db_result_t *result = db_result_list_next(results.get())) {
        db_test::row_texts row;
        const db_value_set_t *values = db_result_value_set(result);
        for (size_t i = 0; i < db_value_set_size(values); ++i) {
            row.push_back(db_test::describe(db_value_set_at(values, i)));
        }
        rows.push_back(row);
    }
    // The sort compares the described texts, so "i64:10" would come before "i64:2".
    std::sort(rows.begin(), rows.end());
    return rows;
}

size_t count_of(const db_object_t *object, const db_clause_list_t *clauses = nullptr,
                const db_join_list_t *joins = nullptr) {
    // The sentinel stays if the count call does not write, so a failure also shows as a wrong
    // count in the caller.
    size_t count = 12345;
    EXPECT_EQ(db_object_count(object, joins, clauses, &count), DB_OK);
    return count;
}

// The columns of "numbers" after its id.
const std::vector<column_spec> kNumberColumns = {
    {"i32", DB_TYPE_INT32},  {"u32", DB_TYPE_UINT32},      {"i64", DB_TYPE_INT64},
    {"u64", DB_TYPE_UINT64}, {"e", DB_TYPE_ENUM, kLevels}, {"ref", DB_TYPE_ANY},
    {"label", DB_TYPE_TEXT}};

// The id comes first, so position 0 of a read is the primary key and positions 1 to 7 follow
// kNumberColumns.
db::object_ptr numbers_object(const db_connection_t *connection) {
    std::vector<column_spec> columns = {{"id", DB_TYPE_PRIMARY_KEY}};
    columns.insert(columns.end(), kNumberColumns.begin(), kNumberColumns.end());
    return db_test::make_object(connection, "numbers", columns);
}

// The versions table of the key database: id, revision and one number.
db::object_ptr version_object(const db_connection_t *connection) {
    // Column order id, rev, version is what raise_version relies on when it reads positions 0, 1
    // and 2.
    return db_test::make_object(
        connection, "databaseVersion",
        {{"id", DB_TYPE_PRIMARY_KEY}, {"rev", DB_TYPE_REVISION}, {"version", DB_TYPE_UINT32}});
}

int create_version(const db_object_t *object, uint32_t version) {
    // Only version is given; the id and revision are filled in for the new row, and the revision
    // starts at 1.
    const db::object_field_list_ptr fields = db_test::field_list({{"version", DB_TYPE_UINT32}});
    db::value_set_ptr values(db_value_set_new(1));
    EXPECT_EQ(db_value_from_uint32(db_value_set_get(values.get(), 0), version), DB_OK);
    return db_object_create(object, fields.get(), values.get());
}

// One guarded read-modify-update of the row `id`: its version raised by
// one, guarded by the revision it was read with. DB_ERROR when the guard
// refuses (another writer came first) or a request fails; *unreadable is
// set when the row could not even be read.
int raise_version(const db_object_t *object, long long id, bool *unreadable) {
    const db::clause_list_ptr guard(db_clause_list_new());
    db_type_uint32_t version = 0;
    {
        // The read ends before the update: an open read would hold SQLite's
        // shared lock and turn the writers against each other.
        const db::result_list_ptr results(
            db_object_read(object, nullptr, where({{"id", DB_CLAUSE_EQUAL, id}}).get()));
        const db_result_t *row = db_result_list_next(results.get());
        const db_value_set_t *values = db_result_value_set(row);
        // Position 2 is version, by the column order of version_object.
        if (row == nullptr || db_value_to_uint32(db_value_set_at(values, 2), &version) != DB_OK) {
            *unreadable = true;
            return DB_ERROR;
        }
        // Example: a row read at rev 3 and version 2 is updated to version 3 only while id and rev
        // 3 still match. If another writer got there first, rev is already 4 and the update
        // returns DB_ERROR.
        add_equal(guard.get(), "id", db_value_set_at(values, 0));
        add_equal(guard.get(), "rev", db_value_set_at(values, 1));
    }
    const db::object_field_list_ptr fields = db_test::field_list({{"version", DB_TYPE_UINT32}});
    db::value_set_ptr update(db_value_set_new(1));
    // The revision is not set here; the update raises it, which ProcessesLoseNoUpdate checks as
    // revision equal to version + 1.
    EXPECT_EQ(db_value_from_uint32(db_value_set_get(update.get(), 0), version + 1), DB_OK);
    return db_object_update(object, fields.get(), update.get(), guard.get());
}

// The kind of the connection's last failure, and its text.
struct last_failure {
    db_error_kind_t kind;
    std::string text;
};
// A null text becomes "(null)", so "" (no failure) and a missing text can be told apart.
last_failure last_error(const db_connection_t *connection) {
    // Starts as OTHER, so a call that does not set the kind reads as OTHER.
    db_error_kind_t kind = DB_ERROR_KIND_OTHER;
    const char *text = db_connection_last_error(connection, &kind);
    return {kind, text != nullptr ? text : "(null)"};
}

class Conformance : public testing::TestWithParam<store_factory> {
  protected:
    void SetUp() override {
        // A failed ASSERT in SetUp stops the test body from running on a connection that did not
        // open.
        store_ = GetParam().make();
        connection_ = std::make_unique<layer_connection>(store_->entries());
        ASSERT_EQ(connection_->open(), DB_OK);
    }

    // Used only where the backends differ by design.
    bool is_postgresql() const { return std::strcmp(store_->backend(), "postgresql") == 0; }
    db_connection_t *connection() const { return connection_->get(); }

    // Members are destroyed in reverse order, so the connection is closed before its store goes
    // away.
    std::unique_ptr<store> store_;
    std::unique_ptr<layer_connection> connection_;
};

// Instances are named by the factory's name, so each backend shows as its own suffix in the test
// name.
std::string store_name(const testing::TestParamInfo<store_factory> &info) {
    return info.param.name;
}

TEST_P(Conformance, ValuesComeBackInTheirTypes) {
    const db::object_ptr numbers = numbers_object(connection());
    const db::object_field_list_ptr fields = db_test::field_list(kNumberColumns);
    // Seven values for the seven columns after the id.
    db::value_set_ptr values(db_value_set_new(7));
    // The set's values are addressed from the first one's pointer, as one array.
    db_value_t *at = db_value_set_get(values.get(), 0);
    ASSERT_EQ(db_value_from_int32(&at[0], -12345), DB_OK);
    ASSERT_EQ(db_value_from_uint32(&at[1], 4000000000u), DB_OK);
    ASSERT_EQ(db_value_from_int64(&at[2], -9223372036854775800ll), DB_OK);
    ASSERT_EQ(db_value_from_uint64(&at[3], 17446744073709551615ull), DB_OK);
    ASSERT_EQ(db_value_from_enum_value(&at[4], 2, kLevels), DB_OK);
    ASSERT_EQ(db_value_from_int32(&at[5], 7), DB_OK);
    ASSERT_EQ(db_value_from_text(&at[6], "label"), DB_OK);
    ASSERT_EQ(db_object_create(numbers.get(), fields.get(), values.get()), DB_OK);

    const db::result_list_ptr results(db_object_read(numbers.get(), nullptr, nullptr));
    const db_result_t *row = db_result_list_next(results.get());
    ASSERT_NE(row, nullptr);
    const db_value_set_t *read = db_result_value_set(row);
    std::vector<std::string> described;
    for (size_t i = 0; i < db_value_set_size(read); ++i) {
        described.push_back(db_test::describe(db_value_set_at(read, i)));
    }
    // The id comes back as INT32 and the enum as its number, i32:2. The reference column given
    // INT32 7 comes back as INT64.
    EXPECT_EQ(described, (std::vector<std::string>{
                             "i32:1", "i32:-12345", "u32:4000000000", "i64:-9223372036854775800",
                             "u64:17446744073709551615", "i32:2", "i64:7", "text:label"}));
    // This is the table's first row, with id 1.
    EXPECT_EQ(db_value_set_at(read, 0)->primary_key, 1);
    int level = 0;
    EXPECT_EQ(db_value_to_enum_value(db_value_set_at(read, 5), &level, kLevels), DB_OK);
    EXPECT_EQ(level, 2);
    // Ids and references built as INT32 match what comes back.
    const db::value_ptr one(db_value_new());
    const db::value_ptr seven(db_value_new());
    ASSERT_EQ(db_value_from_int32(one.get(), 1), DB_OK);
    ASSERT_EQ(db_value_from_int32(seven.get(), 7), DB_OK);
    int order = 99;
    EXPECT_EQ(db_value_cmp(db_value_set_at(read, 0), one.get(), &order), DB_OK);
    EXPECT_EQ(order, 0);
    // The comparison crosses integer widths: the INT64 7 that was read equals the INT32 7 built
    // here, giving order 0.
    EXPECT_EQ(db_value_cmp(db_value_set_at(read, 6), seven.get(), &order), DB_OK);
    EXPECT_EQ(order, 0);
    // Exactly one row was created.
    EXPECT_EQ(db_result_list_next(results.get()), nullptr);

    // A reference column holding text comes back as text.
    const db::object_ptr labels =
        db_test::make_object(connection(), "numbers", {{"label", DB_TYPE_ANY}});
    EXPECT_EQ(rows_of(labels.get()), std::vector<db_test::row_texts>{{"text:label"}});
}

TEST_P(Conformance, ClausesOfEveryTypeAndOperator) {
    // Rows are inserted directly with SQL. Row 4 has a NULL label, which the null cases rely on.
    ASSERT_TRUE(store_->exec(
        "INSERT INTO \"numbers\" (\"i64\", \"label\") VALUES (1, 'a'), (2, 'b'), (3, 'c'),"
        " (4, NULL), (5, 'e')"));
    // The object lists only i64, so each row describes as "i64:n". Clauses may still name label, a
    // column outside the object's fields.
    const db::object_ptr numbers =
        db_test::make_object(connection(), "numbers", {{"i64", DB_TYPE_INT64}});
    constexpr auto kOr = DB_CLAUSE_OPERATOR_OR;
    struct clause_case {
        const char *name;
        std::vector<condition> conditions;
        std::vector<int> found;
    };
    // Example for "range or text": (i64 > 1 AND i64 < 5) OR label = 'a' gives {2, 3, 4} plus row
    // 1, that is {1, 2, 3, 4}.
    const std::vector<clause_case> cases = {
        {"equal", {{"i64", DB_CLAUSE_EQUAL, 3}}, {3}},
        {"not equal", {{"i64", DB_CLAUSE_NOT_EQUAL, 3}}, {1, 2, 4, 5}},
        {"less than", {{"i64", DB_CLAUSE_LESS_THAN, 3}}, {1, 2}},
        {"less or equal", {{"i64", DB_CLAUSE_LESS_OR_EQUAL, 3}}, {1, 2, 3}},
        {"greater or equal", {{"i64", DB_CLAUSE_GREATER_OR_EQUAL, 3}}, {3, 4, 5}},
        {"greater than", {{"i64", DB_CLAUSE_GREATER_THAN, 3}}, {4, 5}},
        {"is null", {{"label", DB_CLAUSE_IS_NULL}}, {4}},
        {"is not null", {{"label", DB_CLAUSE_IS_NOT_NULL}}, {1, 2, 3, 5}},
        {"text", {{"label", DB_CLAUSE_EQUAL, 0, "c"}}, {3}},
        {"or", {{"i64", DB_CLAUSE_EQUAL, 1}, {"i64", DB_CLAUSE_EQUAL, 5, nullptr, kOr}}, {1, 5}},
        // Left to right without grouping: AND binds before OR.
        {"and before or",
         {{"i64", DB_CLAUSE_EQUAL, 1},
          {"i64", DB_CLAUSE_EQUAL, 5, nullptr, kOr},
          {"label", DB_CLAUSE_EQUAL, 0, "x"}},
         {1}},
        {"range or text",
         {{"i64", DB_CLAUSE_GREATER_THAN, 1},
          {"i64", DB_CLAUSE_LESS_THAN, 5},
          {"label", DB_CLAUSE_EQUAL, 0, "a", kOr}},
         {1, 2, 3, 4}},
    };
    for (const clause_case &each : cases) {
        SCOPED_TRACE(each.name);
        const db::clause_list_ptr clauses = where(each.conditions);
        std::vector<db_test::row_texts> expected;
        // The numbers are listed in ascending single digits, which matches the order rows_of sorts
        // into.
        for (int number : each.found) expected.push_back({"i64:" + std::to_string(number)});
        EXPECT_EQ(rows_of(numbers.get(), clauses.get()), expected);
        // The count must agree with the read for the same clauses.
        EXPECT_EQ(count_of(numbers.get(), clauses.get()), each.found.size());
    }
}

// A read by a list of values carries as many as the backend says it can,
// and a read of one more fails before reaching the database.
TEST_P(Conformance, OneReadCarriesItsClauseRoom) {
    ASSERT_TRUE(store_->exec("INSERT INTO \"numbers\" (\"i64\") VALUES (1), (2), (3)"));
    const db::object_ptr numbers =
        db_test::make_object(connection(), "numbers", {{"i64", DB_TYPE_INT64}});
    // The backend reports how many values one read can carry for this column.
    const size_t room = db_object_read_clause_room(numbers.get(), "i64");
    EXPECT_GT(room, 100u);
    for (const size_t values : {room, room + 1}) {
        SCOPED_TRACE(values);
        std::vector<condition> any_of;
        for (size_t i = 0; i < values; ++i) {
            // i % 4 cycles through 0 to 3. Value 0 matches no row and 1 to 3 match all three, so a
            // full list finds exactly three rows.
            any_of.push_back({"i64", DB_CLAUSE_EQUAL, static_cast<long long>(i % 4), nullptr,
                              DB_CLAUSE_OPERATOR_OR});
        }
        const db::clause_list_ptr clauses = where(any_of);
        if (values == room) {
            EXPECT_EQ(rows_of(numbers.get(), clauses.get()).size(), 3u);
        } else {
            // One value over the room fails with a null result and a MISUSE kind.
            EXPECT_EQ(db::result_list_ptr(db_object_read(numbers.get(), nullptr, clauses.get())),
                      nullptr);
            EXPECT_EQ(last_error(connection()).kind, DB_ERROR_KIND_MISUSE);
        }
    }
}

TEST_P(Conformance, JoinsMatchAnotherTable) {
    // Test gets the name 'y' and test2 gets 'x' and 'y'.
    ASSERT_TRUE(store_->exec("INSERT INTO \"test\" (\"name\") VALUES ('y')"));
    ASSERT_TRUE(
        store_->exec("INSERT INTO \"test2\" (\"rev\", \"name\") VALUES (1, 'x'), (1, 'y')"));
    const db::object_ptr test2 =
        db_test::make_object(connection(), "test2", {{"name", DB_TYPE_TEXT}});
    db_join_t join = {nullptr, "test2", "name", "test", "name"};
    const db_join_list_t joins = {&join};
    // Only test2 rows whose name also appears in test come back; 'x' has no partner and drops out.
    EXPECT_EQ(rows_of(test2.get(), nullptr, &joins),
              (std::vector<db_test::row_texts>{{"text:test"}, {"text:y"}}));
    EXPECT_EQ(count_of(test2.get(), nullptr, &joins), 2u);
    const db::clause_list_ptr only_y = where({{"name", DB_CLAUSE_EQUAL, 0, "y"}});
    // A clause and a join combine: only the 'y' row remains.
    EXPECT_EQ(count_of(test2.get(), only_y.get(), &joins), 1u);
}

TEST_P(Conformance, RevisionsGuardUpdatesAndDeletes) {
    const db::object_ptr test2 = db_test::test2_object(connection());
    ASSERT_EQ(db_test::create_name(test2.get(), "one"), DB_OK);
    const std::vector<db_test::row_texts> created =
        rows_of(test2.get(), where({{"name", DB_CLAUSE_EQUAL, 0, "one"}}).get());
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0][1], "i64:1") << "a new row starts at revision 1";
    // substr(4) strips the four-character type prefix, so "i32:1" gives 1.
    const long long id = std::stoll(created[0][0].substr(4));

    auto update_name = [&](const char *name, const std::vector<condition> &guard) {
        const db::object_field_list_ptr fields = db_test::field_list({{"name", DB_TYPE_TEXT}});
        db::value_set_ptr values(db_value_set_new(1));
        EXPECT_EQ(db_value_from_text(db_value_set_get(values.get(), 0), name), DB_OK);
        return db_object_update(test2.get(), fields.get(), values.get(), where(guard).get());
    };
    const condition this_row = {"id", DB_CLAUSE_EQUAL, id};
    // Revision 1 matches, so the update succeeds and the row moves to revision 2.
    EXPECT_EQ(update_name("two", {this_row, {"rev", DB_CLAUSE_EQUAL, 1}}), DB_OK);
    // The same guard is now stale and is refused.
    EXPECT_EQ(update_name("stale", {this_row, {"rev", DB_CLAUSE_EQUAL, 1}}), DB_ERROR);
    // On a table with a revision column, a guard without rev is refused even though the id
    // matches.
    EXPECT_EQ(update_name("unguarded", {this_row}), DB_ERROR);
    // Revision 2 and name "two" show that the refused updates changed nothing.
    EXPECT_EQ(rows_of(test2.get(), where({this_row}).get()),
              (std::vector<db_test::row_texts>{{created[0][0], "i64:2", "text:two"}}));

    // Deletes follow the same rules: a stale or missing revision is refused, and only the current
    // revision, 2, removes the row.
    EXPECT_EQ(db_object_delete(test2.get(), where({this_row, {"rev", DB_CLAUSE_EQUAL, 1}}).get()),
              DB_ERROR);
    EXPECT_EQ(db_object_delete(test2.get(), where({this_row}).get()), DB_ERROR);
    EXPECT_EQ(db_object_delete(test2.get(), where({this_row, {"rev", DB_CLAUSE_EQUAL, 2}}).get()),
              DB_OK);
    EXPECT_EQ(count_of(test2.get(), where({this_row}).get()), 0u);

    // Without a revision column nothing is guarded: matching no row is fine.
    const db::object_ptr test = db_test::test_object(connection());
    // The test table has no revision column, so an update or delete that matches no row still
    // succeeds.
    EXPECT_EQ(db_test::update_name(test.get(), "none", {db_test::equal_number("id", 999)}), DB_OK);
    EXPECT_EQ(db_test::delete_where(test.get(), {db_test::equal_number("id", 999)}), DB_OK);
    const db::object_field_list_ptr none(db_object_field_list_new());
    const db::value_set_ptr one_value(db_value_set_new(1));
    // An empty field list with one value is refused.
    EXPECT_EQ(db_object_create(test.get(), none.get(), one_value.get()), DB_ERROR)
        << "more values than columns";

    const db::object_ptr twice = db_test::make_object(
        connection(), "test2", {{"rev", DB_TYPE_REVISION}, {"rev", DB_TYPE_REVISION}});
    // A revision column listed twice makes the create fail.
    EXPECT_EQ(db_test::create_name(twice.get(), "twice"), DB_ERROR);
}

TEST_P(Conformance, NullTextEndsTheRead) {
    // The table is emptied first, so exactly three rows exist.
    ASSERT_TRUE(store_->exec("DELETE FROM \"test\""));
    ASSERT_TRUE(store_->exec("INSERT INTO \"test\" (\"name\") VALUES ('a')"));
    ASSERT_TRUE(store_->exec("INSERT INTO \"test\" (\"name\") VALUES (NULL)"));
    ASSERT_TRUE(store_->exec("INSERT INTO \"test\" (\"name\") VALUES ('c')"));
    const db::object_ptr test =
        db_test::make_object(connection(), "test", {{"name", DB_TYPE_TEXT}});
    // The read stops at the NULL text and returns only "a", while the count still reports all
    // three rows.
    EXPECT_EQ(rows_of(test.get()), std::vector<db_test::row_texts>{{"text:a"}});
    EXPECT_EQ(count_of(test.get()), 3u);
}

// Each cause a request can fail on, as both backends report it: the kind,
// and a line of the backend's own words with its code.
TEST_P(Conformance, FailuresSayWhy) {
    db_connection_t *c = connection();
    const db::object_ptr test2 = db_test::test2_object(c);
    ASSERT_EQ(db_test::create_name(test2.get(), "one"), DB_OK);
    EXPECT_EQ(last_error(c).kind, DB_ERROR_KIND_NONE);
    // Success leaves an empty text, not a null one.
    EXPECT_EQ(last_error(c).text, "");
    // Each backend's message carries its own code prefix, which the checks below search for.
    const std::string code = is_postgresql() ? "SQLSTATE " : "SQLite code ";

    // A read that finds nothing succeeds: "not found" is the caller's word.
    EXPECT_EQ(count_of(test2.get(), where({{"name", DB_CLAUSE_EQUAL, 0, "none"}}).get()), 0u);
    EXPECT_EQ(last_error(c).kind, DB_ERROR_KIND_NONE);

    const db::object_ptr missing =
        db_test::make_object(c, "missing", {{"id", DB_TYPE_PRIMARY_KEY}});
    // A table that does not exist gives a null read, a SCHEMA kind and the backend's code.
    EXPECT_EQ(db_object_read(missing.get(), nullptr, nullptr), nullptr);
    EXPECT_EQ(last_error(c).kind, DB_ERROR_KIND_SCHEMA);
    EXPECT_NE(last_error(c).text.find(code), std::string::npos) << last_error(c).text;

    EXPECT_EQ(
        db_test::update_name(test2.get(), "stale",
                             {db_test::equal_number("id", 1), db_test::equal_number("rev", 7)}),
        DB_ERROR);
    // A guard on a revision the row does not have reports the REVISION kind.
    EXPECT_EQ(last_error(c).kind, DB_ERROR_KIND_REVISION);

    // Committing with no open transaction is a MISUSE.
    EXPECT_EQ(db_connection_transaction_commit(c), DB_ERROR);
    EXPECT_EQ(last_error(c).kind, DB_ERROR_KIND_MISUSE);

    // Each backend needs its own DDL for an auto-assigned key.
    ASSERT_TRUE(store_->exec(is_postgresql()
                                 ? "CREATE TABLE \"unique_names\" (\"id\" integer GENERATED BY "
                                   "DEFAULT AS IDENTITY PRIMARY KEY, \"name\" text UNIQUE)"
                                 : "CREATE TABLE unique_names (id INTEGER PRIMARY KEY, name TEXT "
                                   "UNIQUE)"));
    const db::object_ptr unique = db_test::make_object(
        c, "unique_names", {{"id", DB_TYPE_PRIMARY_KEY}, {"name", DB_TYPE_TEXT}});
    ASSERT_EQ(db_test::create_name(unique.get(), "twice"), DB_OK);
    // The second insert of the same name breaks the UNIQUE constraint.
    EXPECT_EQ(db_test::create_name(unique.get(), "twice"), DB_ERROR);
    EXPECT_EQ(last_error(c).kind, DB_ERROR_KIND_CONSTRAINT);
    EXPECT_NE(last_error(c).text.find(code), std::string::npos) << last_error(c).text;

    // A row that cannot be read ends its walk as a failure, named by table
    // and id; the walk's normal end is none.
    ASSERT_TRUE(store_->exec("INSERT INTO \"test\" (\"name\") VALUES (NULL)"));
    const db::object_ptr test =
        db_test::make_object(c, "test", {{"id", DB_TYPE_PRIMARY_KEY}, {"name", DB_TYPE_TEXT}});
    db::result_list_ptr rows(db_object_read(test.get(), nullptr, nullptr));
    ASSERT_NE(rows, nullptr);
    // The loop drains the walk; the failure shows only in the last error.
    while (db_result_list_next(rows.get()) != nullptr) {
    }
    EXPECT_EQ(last_error(c).kind, DB_ERROR_KIND_BAD_ROW);
    EXPECT_NE(last_error(c).text.find("\"test\" (id "), std::string::npos) << last_error(c).text;
    // A clean walk over test2 resets the kind to NONE, so the kind reflects the latest request
    // only.
    rows.reset(db_object_read(test2.get(), nullptr, nullptr));
    while (db_result_list_next(rows.get()) != nullptr) {
    }
    EXPECT_EQ(last_error(c).kind, DB_ERROR_KIND_NONE);
    rows.reset();

    // Another session holds the table for longer than the timeout.
    entry_map entries = store_->entries();
    // A second connection gets the timeout entry "1".
    entries["timeout"] = "1";
    layer_connection waiting(entries);
    ASSERT_EQ(waiting.open(), DB_OK);
    const db::object_ptr held = db_test::test2_object(waiting.get());
    {
        // The lock is held only inside this block; the create is blocked while it lasts.
        const std::shared_ptr<void> lock = store_->lock("test2");
        EXPECT_EQ(db_test::create_name(held.get(), "blocked"), DB_ERROR);
    }
    // The kind is read after the lock is released and still reports the timeout, because it stays
    // until the next request.
    const last_failure locked = last_error(waiting.get());
    EXPECT_EQ(locked.kind, DB_ERROR_KIND_LOCK_TIMEOUT) << locked.text;
    EXPECT_NE(locked.text.find(code), std::string::npos) << locked.text;
    // Once the lock is gone the same connection writes again, and its kind returns to NONE.
    EXPECT_EQ(db_test::create_name(held.get(), "after"), DB_OK);
    EXPECT_EQ(last_error(waiting.get()).kind, DB_ERROR_KIND_NONE);
}

TEST_P(Conformance, Transactions) {
    db_connection_t *c = connection();
    const db::object_ptr test = db_test::test_object(c);
    auto named = [&](const char *name) {
        return count_of(test.get(), where({{"name", DB_CLAUSE_EQUAL, 0, name}}).get());
    };
    // With no open transaction, both commit and rollback fail.
    EXPECT_EQ(db_connection_transaction_commit(c), DB_ERROR);
    EXPECT_EQ(db_connection_transaction_rollback(c), DB_ERROR);

    ASSERT_EQ(db_connection_transaction_begin(c), DB_OK);
    // A transaction cannot be begun twice.
    EXPECT_EQ(db_connection_transaction_begin(c), DB_ERROR);
    ASSERT_EQ(db_test::create_name(test.get(), "rolled"), DB_OK);
    // The connection sees its own uncommitted row.
    EXPECT_EQ(named("rolled"), 1u);
    ASSERT_EQ(db_connection_transaction_rollback(c), DB_OK);
    EXPECT_EQ(named("rolled"), 0u);

    ASSERT_EQ(db_connection_transaction_begin(c), DB_OK);
    ASSERT_EQ(db_test::create_name(test.get(), "kept"), DB_OK);
    ASSERT_EQ(db_connection_transaction_commit(c), DB_OK);
    {
        // A second connection, closed at the end of this block, sees the committed row.
        layer_connection other(store_->entries());
        ASSERT_EQ(other.open(), DB_OK);
        EXPECT_EQ(count_of(db_test::test_object(other.get()).get(),
                           where({{"name", DB_CLAUSE_EQUAL, 0, "kept"}}).get()),
                  1u);
    }

    // A failed statement inside a transaction: SQLite undoes that statement
    // alone; PostgreSQL spoils the whole transaction, so its commit fails.
    ASSERT_EQ(db_connection_transaction_begin(c), DB_OK);
    ASSERT_EQ(db_test::create_name(test.get(), "early"), DB_OK);
    const db::object_ptr missing = db_test::make_object(c, "missing", {{"id", DB_TYPE_INT32}});
    // A read of a missing table fails inside the open transaction.
    EXPECT_EQ(db::result_list_ptr(db_object_read(missing.get(), nullptr, nullptr)), nullptr);
    if (is_postgresql()) {
        EXPECT_EQ(db_connection_transaction_commit(c), DB_ERROR);
        EXPECT_EQ(named("early"), 0u);
        // The failed commit has already ended the transaction, so a rollback has nothing to act
        // on.
        EXPECT_EQ(db_connection_transaction_rollback(c), DB_ERROR) << "the transaction is over";
    } else {
        EXPECT_EQ(db_connection_transaction_commit(c), DB_OK);
        EXPECT_EQ(named("early"), 1u);
    }

    // Disconnecting rolls back the open transaction.
    ASSERT_EQ(db_connection_transaction_begin(c), DB_OK);
    ASSERT_EQ(db_test::create_name(test.get(), "dropped"), DB_OK);
    // The transaction is still open when the connection is dropped.
    ASSERT_EQ(db_connection_disconnect(c), DB_OK);
    layer_connection other(store_->entries());
    ASSERT_EQ(other.open(), DB_OK);
    EXPECT_EQ(count_of(db_test::test_object(other.get()).get(),
                       where({{"name", DB_CLAUSE_EQUAL, 0, "dropped"}}).get()),
              0u);
}

TEST_P(Conformance, DisconnectWithAnOpenRead) {
    const db::object_ptr test = db_test::test_object(connection());
    // The table then holds two rows, as the counts below show.
    ASSERT_EQ(db_test::create_name(test.get(), "second"), DB_OK);
    db::result_list_ptr results(db_object_read(test.get(), nullptr, nullptr));
    // The first row is taken while the read stays open.
    ASSERT_NE(db_result_list_next(results.get()), nullptr);
    if (is_postgresql()) {
        // The rows came whole: the list needs no connection any more.
        EXPECT_EQ(db_connection_disconnect(connection()), DB_OK);
        // The second row is still readable, and then the walk ends.
        EXPECT_NE(db_result_list_next(results.get()), nullptr);
        EXPECT_EQ(db_result_list_next(results.get()), nullptr);
        size_t count = 0;
        // Counting needs a live connection, so it fails.
        EXPECT_EQ(db_object_count(test.get(), nullptr, nullptr, &count), DB_ERROR);
        results.reset();
    } else {
        // SQLite keeps the read's statement, which holds the connection open.
        EXPECT_EQ(db_connection_disconnect(connection()), DB_ERROR);
        EXPECT_EQ(count_of(test.get()), 2u) << "still connected";
        results.reset();
        EXPECT_EQ(db_connection_disconnect(connection()), DB_OK);
    }
    // A second disconnect fails.
    EXPECT_EQ(db_connection_disconnect(connection()), DB_ERROR) << "already disconnected";
    // The same handle reconnects, and objects built on it work again.
    EXPECT_EQ(db_connection_connect(connection()), DB_OK);
    EXPECT_EQ(count_of(test.get()), 2u);
}

// Several processes, each with its own connection, raise the same rows by
// guarded read-modify-update, retrying whenever the guard refuses: every
// successful update must show in the end.
TEST_P(Conformance, ProcessesLoseNoUpdate) {
    constexpr int kProcesses = 4;
    constexpr int kUpdatesEach = 25;
    constexpr int kRows = 5;
    // The table is emptied, so only the kRows new rows exist.
    ASSERT_TRUE(store_->exec("DELETE FROM \"databaseVersion\""));
    const db::object_ptr versions = version_object(connection());
    for (int i = 0; i < kRows; ++i) ASSERT_EQ(create_version(versions.get(), 0), DB_OK);
    std::vector<long long> ids;
    // Ids are taken from rows sorted as text, which is enough, since every row is used.
    for (const db_test::row_texts &row : rows_of(versions.get())) {
        ids.push_back(std::stoll(row[0].substr(4)));
    }
    ASSERT_EQ(ids.size(), static_cast<size_t>(kRows));

    int refusals[2];
    // Each child writes its refusal count into this pipe.
    ASSERT_EQ(pipe(refusals), 0);
    std::vector<pid_t> children;
    for (int child = 0; child < kProcesses; ++child) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The parent's connection is left alone: it is not this
            // process's to use or close.
            int status = 0;
            long refused = 0;
            {
                // Each child opens its own connection from the store's entries.
                layer_connection own(store_->entries());
                if (own.open() != DB_OK) _exit(2);
                const db::object_ptr object = version_object(own.get());
                for (int done = 0; done < kUpdatesEach;) {
                    bool unreadable = false;
                    // (child + done) % kRows starts each child on a different row and walks every
                    // row in turn. 25 updates over 5 rows is 5 per row per child, so each row ends
                    // at version 20.
                    const long long id = ids[static_cast<size_t>((child + done) % kRows)];
                    if (raise_version(object.get(), id, &unreadable) == DB_OK) {
                        ++done;
                    } else if (unreadable) {
                        status = 3;
                        break;
                    } else {
                        // A refused guard is retried on the same row, because done is unchanged.
                        ++refused;
                    }
                }
            }
            // Each child writes one long, well under the pipe's atomic write size, so records from
            // different children do not interleave.
            if (write(refusals[1], &refused, sizeof(refused)) != sizeof(refused)) status = 4;
            // _exit leaves the process without running atexit handlers or static destructors.
            _exit(status);
        }
        children.push_back(pid);
    }
    // The parent closes its write end, so the read loop sees end of file once every child has
    // exited.
    close(refusals[1]);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }
    long total_refused = 0;
    long refused = 0;
    // The loop stops at end of file or on a short read.
    while (read(refusals[0], &refused, sizeof(refused)) == sizeof(refused))
        total_refused += refused;
    close(refusals[0]);
    RecordProperty("refused_and_retried", static_cast<int>(total_refused));

    uint64_t sum = 0;
    for (const db_test::row_texts &row : rows_of(versions.get())) {
        const long long revision = std::stoll(row[1].substr(4));
        const long long version = std::stoll(row[2].substr(4));
        // Each row starts at revision 1 and version 0, and each update raises both by one: 20
        // updates give revision 21 and version 20.
        EXPECT_EQ(revision, version + 1) << "every update raised the revision once";
        sum += static_cast<uint64_t>(version);
    }
    // 4 processes times 25 updates is 100, the sum over all rows.
    EXPECT_EQ(sum, static_cast<uint64_t>(kProcesses * kUpdatesEach));
}

// Every test runs once for each store from all_stores, named by store_name.
INSTANTIATE_TEST_SUITE_P(Backends, Conformance, testing::ValuesIn(db_test::all_stores()),
                         store_name);

}  // namespace
