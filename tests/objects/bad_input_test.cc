// What bad input gets: rows of the wrong width, enumeration numbers
// outside their table, NULL texts and foreign keys in a row, unset foreign
// keys and bad arguments. DB_ERROR or null, and the record as the rules
// say; the sanitizer builds check that nothing leaks or crashes.
#include <gtest/gtest.h>

#include "common/owned.h"
#include "objects/objects.h"
#include "tests/objects/object_database.h"
#include "tests/objects/object_rows.h"

namespace objects_test {
namespace {

// Each test starts from an SQLite test database holding one keyData row, id 1, with zoneId 5,
// hsmKeyId 6, algorithm 8, role 2 and keytag 77; SetUp writes no zone or hsmKey row for those
// keys.
class BadInput : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(database_->exec(
            "INSERT INTO keyData (id, rev, zoneId, hsmKeyId, algorithm, role, introducing,"
            " dsAtParent, keytag) VALUES (1, 1, 5, 6, 8, 2, 1, 0, 77)"));
    }
    // Members are initialised in declaration order, so database_ must be declared before c_, whose
    // initialiser calls through it.
    std::unique_ptr<test_database> database_ = make_sqlite_database();
    db_connection_t *c_ = database_->connection();
    // one_ is the id of the row SetUp writes, and serves as the lookup argument in most tests.
    id_value one_{1};
};

TEST_F(BadInput, RowsOfTheWrongWidthDoNotParse) {
    // The untouched row must parse first and give keytag 77, so any failure below comes from the
    // resizing alone.
    vlm::owned<db_result_t, db_result_free> row(first_row(c_, kKeyDataTable));
    ASSERT_NE(row, nullptr);
    vlm::owned<key_data_t, key_data_free> key_data(key_data_new(c_));
    ASSERT_EQ(key_data_from_result(key_data.get(), row.get()), DB_OK);
    EXPECT_EQ(key_data_keytag(key_data.get()), 77u);
    // Two widths other than the row's own; each must be refused.
    for (size_t size : {15u, 17u}) {
        vlm::owned<db_result_t, db_result_free> resized(resized_row(row.get(), size));
        EXPECT_EQ(key_data_from_result(key_data.get(), resized.get()), DB_ERROR) << size;
        // The parse empties id, revision and foreign keys before it looks.
        EXPECT_EQ(db_value_not_empty(key_data_id(key_data.get())), DB_ERROR) << size;
        EXPECT_EQ(db_value_not_empty(key_data_zone_id(key_data.get())), DB_ERROR) << size;
    }
    // An empty result, a null result and a null record are each refused with DB_ERROR rather than
    // read.
    vlm::owned<db_result_t, db_result_free> no_values(db_result_new());
    EXPECT_EQ(key_data_from_result(key_data.get(), no_values.get()), DB_ERROR);
    EXPECT_EQ(key_data_from_result(key_data.get(), nullptr), DB_ERROR);
    EXPECT_EQ(key_data_from_result(nullptr, row.get()), DB_ERROR);

    vlm::owned<zone_db_t, zone_db_free> zone(zone_db_new(c_));
    // Values of a keyData row handed to the zone parser must be refused, and the zone's name stays
    // null, so no text from an earlier state survives the failed parse.
    vlm::owned<db_result_t, db_result_free> narrow(resized_row(row.get(), 20));
    EXPECT_EQ(zone_db_from_result(zone.get(), narrow.get()), DB_ERROR) << "a key data row";
    EXPECT_EQ(zone_db_name(zone.get()), nullptr) << "texts are freed before the parse";
}

TEST_F(BadInput, EnumerationNumbersOutsideTheirTable) {
    vlm::owned<key_data_t, key_data_free> key_data(key_data_new(c_));
    // The role is set to KSK first, so the failed read below can be seen to leave it as it was
    // rather than store 9.
    ASSERT_EQ(key_data_set_role(key_data.get(), KEY_DATA_ROLE_KSK), DB_OK);
    // 9 lies outside the role enumeration, which makes row 1 unreadable.
    ASSERT_TRUE(database_->exec("UPDATE keyData SET role = 9"));
    EXPECT_EQ(key_data_get_by_id(key_data.get(), one_.get()), DB_ERROR);
    EXPECT_EQ(key_data_role(key_data.get()), KEY_DATA_ROLE_KSK)
        << "an enumeration member only takes a value of its table";
    // Algorithm 8 comes from SetUp: the read stopped at the role after taking the columns before
    // it.
    EXPECT_EQ(key_data_algorithm(key_data.get()), 8u) << "columns before it were read";

    // A list over the same unreadable row yields no item from either call rather than one carrying
    // a bad role.
    vlm::owned<key_data_list_t, key_data_list_free> list(key_data_list_new_get(c_));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(key_data_list_next(list.get()), nullptr);
    EXPECT_EQ(key_data_list_get_next(list.get()), nullptr);

    vlm::owned<db_clause_list_t, db_clause_list_free> clauses(db_clause_list_new());
    // Both a number past the table and a negative number are refused without a clause being built.
    EXPECT_EQ(key_data_role_clause(clauses.get(), 9), nullptr);
    EXPECT_EQ(key_data_role_clause(clauses.get(), -1), nullptr);
    EXPECT_EQ(db_clause_list_begin(clauses.get()), nullptr) << "nothing half-built was added";
}

// A store-mode walk stops at the row that does not parse; what the walk had
// read of it (the locator before the state) is freed with the list.
TEST_F(BadInput, AStoreModeWalkStopsAtARowThatDoesNotParse) {
    // Row 7 has state 9, outside its enumeration, so a walk yields row 6 and then stops; row 8,
    // after the bad row, is never reached.
    ASSERT_TRUE(database_->exec(
        "INSERT INTO hsmKey (id, rev, policyId, locator, state, role, keyType, repository,"
        " backup) VALUES (6, 1, 1, 'six', 1, 1, 1, 'r', 0), (7, 1, 1, 'seven', 9, 1, 1, 'r', 0),"
        " (8, 1, 1, 'eight', 1, 1, 1, 'r', 0)"));
    vlm::owned<hsm_key_list_t, hsm_key_list_free> list(hsm_key_list_new(c_));
    // Store mode keeps each item the walk read, which is why begin still returns row 6 after the
    // walk stopped.
    ASSERT_EQ(hsm_key_list_object_store(list.get()), DB_OK);
    vlm::owned<db_clause_list_t, db_clause_list_free> every_row(db_clause_list_new());
    ASSERT_EQ(hsm_key_list_get_by_clauses(list.get(), every_row.get()), DB_OK);
    const hsm_key_t *first = hsm_key_list_next(list.get());
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(hsm_key_locator(first), "six");
    EXPECT_EQ(hsm_key_list_next(list.get()), nullptr);
    EXPECT_STREQ(hsm_key_locator(hsm_key_list_begin(list.get())), "six") << "items stay";
}

TEST_F(BadInput, NullColumnsEndTheRead) {
    // Every column but name is valid, so only the NULL text can fail this read.
    ASSERT_TRUE(database_->exec(
        "INSERT INTO zone (id, rev, policyId, name, signconfPath, nextChange, inputAdapterType,"
        " inputAdapterUri, outputAdapterType, outputAdapterUri)"
        " VALUES (1, 1, 1, NULL, 'p', 0, 'File', 'i', 'File', 'o')"));
    vlm::owned<zone_db_t, zone_db_free> zone(zone_db_new(c_));
    EXPECT_EQ(zone_db_get_by_id(zone.get(), one_.get()), DB_ERROR) << "a NULL text";
    // The by-id name lookup gives null, not an empty string, for the unreadable row.
    EXPECT_EQ(zone_db_name_by_id(c_, one_.get()), nullptr);

    // Row 1 now has a NULL zoneId, so the key data read fails on the foreign key rather than on a
    // text.
    ASSERT_TRUE(database_->exec("UPDATE keyData SET zoneId = NULL"));
    vlm::owned<key_data_t, key_data_free> key_data(key_data_new(c_));
    EXPECT_EQ(key_data_get_by_id(key_data.get(), one_.get()), DB_ERROR) << "a NULL foreign key";
}

TEST_F(BadInput, UnsetForeignKeysAreRefused) {
    vlm::owned<key_state_t, key_state_free> key_state(key_state_new(c_));
    // Only the type is set and no keyData id, so create must fail and leave the keyState table
    // without rows.
    ASSERT_EQ(key_state_set_type(key_state.get(), KEY_STATE_TYPE_DS), DB_OK);
    EXPECT_EQ(key_state_create(key_state.get()), DB_ERROR);
    EXPECT_TRUE(row_ids(c_, "keyState").empty());

    // A value fresh from db_value_new holds nothing; setters, list constructors and clause
    // builders refuse it just as they refuse null.
    vlm::owned<db_value_t, db_value_free> empty(db_value_new());
    EXPECT_EQ(key_state_set_key_data_id(key_state.get(), empty.get()), DB_ERROR);
    EXPECT_EQ(key_state_set_key_data_id(key_state.get(), nullptr), DB_ERROR);
    EXPECT_EQ(key_state_list_new_get_by_key_data_id(c_, empty.get()), nullptr);
    EXPECT_EQ(key_data_new_get_by_hsm_key_id(c_, empty.get()), nullptr);
    EXPECT_EQ(key_data_get_by_hsm_key_id(nullptr, one_.get()), DB_ERROR);
    vlm::owned<db_clause_list_t, db_clause_list_free> clauses(db_clause_list_new());
    EXPECT_EQ(key_state_key_data_id_clause(clauses.get(), empty.get()), nullptr);
    EXPECT_EQ(key_state_key_data_id_clause(nullptr, one_.get()), nullptr);

    // An unsaved record has nothing to fetch, update or delete.
    vlm::owned<key_data_t, key_data_free> key_data(key_data_new(c_));
    EXPECT_EQ(key_data_fetch_zone(key_data.get()), nullptr);
    EXPECT_EQ(key_data_load_hsm_key(key_data.get()), DB_ERROR);
    EXPECT_EQ(key_data_held_hsm_key(key_data.get()), nullptr);
    EXPECT_EQ(key_data_update(key_data.get()), DB_ERROR);
    EXPECT_EQ(key_data_delete(key_data.get()), DB_ERROR);
    // A record never read has no id, so copying it yields null.
    EXPECT_EQ(key_data_new_copy(key_data.get()), nullptr) << "only a record read copies";
    EXPECT_EQ(key_data_key_states(key_data.get()), nullptr) << "no id to read children by";
}

TEST_F(BadInput, NullArgumentsNeverCrash) {
    // Each call is given a null record, connection, id or text and must return DB_ERROR or null.
    EXPECT_EQ(key_data_create(nullptr), DB_ERROR);
    EXPECT_EQ(key_data_get_by_id(nullptr, one_.get()), DB_ERROR);
    vlm::owned<key_data_t, key_data_free> key_data(key_data_new(c_));
    EXPECT_EQ(key_data_get_by_id(key_data.get(), nullptr), DB_ERROR);
    EXPECT_EQ(key_data_count(key_data.get(), nullptr, nullptr), DB_ERROR);
    EXPECT_EQ(key_data_copy(key_data.get(), nullptr), DB_ERROR);
    EXPECT_EQ(key_data_list_get(nullptr), DB_ERROR);
    EXPECT_EQ(key_data_list_object_store(nullptr), DB_ERROR);
    EXPECT_EQ(key_data_list_begin(nullptr), nullptr);
    EXPECT_EQ(key_data_list_new_get(nullptr), nullptr);
    EXPECT_EQ(key_data_list_new_get_by_clauses(c_, nullptr), nullptr);
    EXPECT_EQ(zone_db_set_name(nullptr, "x"), DB_ERROR);
    vlm::owned<zone_db_t, zone_db_free> zone(zone_db_new(c_));
    EXPECT_EQ(zone_db_set_name(zone.get(), nullptr), DB_ERROR);
    EXPECT_EQ(zone_db_get_by_name(zone.get(), nullptr), DB_ERROR);
    EXPECT_EQ(zone_db_new_get_by_name(c_, nullptr), nullptr);
    EXPECT_EQ(hsm_key_new_get_by_locator(nullptr, "a"), nullptr);
    // Freeing a null record or list is accepted as a no-op.
    key_data_free(nullptr);
    key_data_list_free(nullptr);
}

TEST_F(BadInput, ARereadRecordDropsWhatBelongedToTheOldRow) {
    // Key data 2 points at hsm key 7, while the one keyState row, of type 0, belongs to key data 1
    // and gives that record its DS state.
    ASSERT_TRUE(database_->exec(
        "INSERT INTO hsmKey (id, rev, policyId, locator, state, role, keyType, repository,"
        " backup) VALUES (6, 1, 1, 'six', 1, 1, 1, 'r', 0), (7, 1, 1, 'seven', 1, 1, 1, 'r', 0);"
        "INSERT INTO keyData (id, rev, zoneId, hsmKeyId, role, dsAtParent) VALUES"
        " (2, 1, 5, 7, 1, 0);"
        "INSERT INTO keyState (rev, keyDataId, type, state) VALUES (1, 1, 0, 0)"));
    vlm::owned<key_data_t, key_data_free> key_data(key_data_new(c_));
    ASSERT_EQ(key_data_get_by_id(key_data.get(), one_.get()), DB_OK);
    ASSERT_EQ(key_data_load_hsm_key(key_data.get()), DB_OK);
    ASSERT_NE(key_data_ds_state(key_data.get()), nullptr);
    // Re-reading the same record as row 2 must drop the hsm key and states loaded for row 1;
    // otherwise the next two checks would still see key 6 and key data 1's state.
    ASSERT_EQ(key_data_get_by_id(key_data.get(), id_value(2).get()), DB_OK);
    EXPECT_EQ(key_data_held_hsm_key(key_data.get()), nullptr) << "key 6 is not this row's";
    EXPECT_EQ(key_data_ds_state(key_data.get()), nullptr) << "key data 1's states";
    // Loading again fetches key 7, the one row 2 points at.
    ASSERT_EQ(key_data_load_hsm_key(key_data.get()), DB_OK);
    EXPECT_STREQ(hsm_key_locator(key_data_held_hsm_key(key_data.get())), "seven");
}

}  // namespace
}  // namespace objects_test
