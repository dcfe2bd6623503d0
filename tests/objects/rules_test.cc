// What differs between the types: initial values, the rules a create
// needs, the policy's lenient column, the zone's signed column, the text
// comparison rule, the serial mode by text, reset, and the database
// version.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/owned.h"
#include "objects/objects.h"
#include "tests/objects/object_database.h"
#include "tests/objects/object_rows.h"

namespace objects_test {
namespace {

class Rules : public testing::Test {
  protected:
    // database_ must come before c_, because members are initialised in declaration order and c_
    // is taken from it.
    std::unique_ptr<test_database> database_ = make_sqlite_database();
    db_connection_t *c_ = database_->connection();
    // Id 1 is the first row the tests insert or create in each table.
    id_value one_{1};
};

TEST_F(Rules, NewRecordsHoldTheInitialValues) {
    vlm::owned<hsm_key_t, hsm_key_free> hsm_key(hsm_key_new(c_));
    EXPECT_EQ(hsm_key_state(hsm_key.get()), HSM_KEY_STATE_UNUSED);
    EXPECT_EQ(hsm_key_bits(hsm_key.get()), 2048u);
    EXPECT_EQ(hsm_key_algorithm(hsm_key.get()), 1u);
    EXPECT_EQ(hsm_key_role(hsm_key.get()), HSM_KEY_ROLE_ZSK);
    EXPECT_EQ(hsm_key_backup(hsm_key.get()), HSM_KEY_BACKUP_NO_BACKUP);
    EXPECT_STREQ(hsm_key_backup_text(hsm_key.get()), "Not Required");
    // A new record's id is empty, and db_value_not_empty reports that as DB_ERROR.
    EXPECT_EQ(db_value_not_empty(hsm_key_id(hsm_key.get())), DB_ERROR);

    vlm::owned<key_data_t, key_data_free> key_data(key_data_new(c_));
    EXPECT_EQ(key_data_role(key_data.get()), -1);
    EXPECT_EQ(key_data_role_text(key_data.get()), nullptr);
    EXPECT_EQ(key_data_introducing(key_data.get()), 1u);
    EXPECT_EQ(key_data_ds_at_parent(key_data.get()), KEY_DATA_DS_AT_PARENT_UNSUBMITTED);

    vlm::owned<key_state_t, key_state_free> key_state(key_state_new(c_));
    EXPECT_EQ(key_state_type(key_state.get()), -1);
    EXPECT_STREQ(key_state_state_text(key_state.get()), "hidden");

    vlm::owned<policy_t, policy_free> policy(policy_new(c_));
    EXPECT_EQ(policy_signatures_max_zone_ttl(policy.get()), 86400u);
    EXPECT_EQ(policy_denial_type(policy.get()), -1);
    EXPECT_STREQ(policy_denial_salt(policy.get()), "");
    EXPECT_EQ(policy_zone_soa_serial_text(policy.get()), nullptr);

    vlm::owned<zone_db_t, zone_db_free> zone(zone_db_new(c_));
    EXPECT_STREQ(zone_db_input_adapter_type(zone.get()), "File");
    EXPECT_STREQ(zone_db_output_adapter_type(zone.get()), "File");
    EXPECT_EQ(zone_db_input_adapter_uri(zone.get()), nullptr);

    // Null records: null, 0 or the invalid enumeration value.
    EXPECT_EQ(key_data_role(nullptr), -1);
    EXPECT_EQ(zone_db_next_change(nullptr), 0);
    EXPECT_EQ(zone_db_name(nullptr), nullptr);
    EXPECT_EQ(key_data_zone_id(nullptr), nullptr);
    EXPECT_EQ(key_data_new(nullptr), nullptr);
}

TEST_F(Rules, CreateWaitsForWhatTheTypeNeeds) {
    vlm::owned<key_data_t, key_data_free> key_data(key_data_new(c_));
    ASSERT_EQ(key_data_set_zone_id(key_data.get(), one_.get()), DB_OK);
    ASSERT_EQ(key_data_set_hsm_key_id(key_data.get(), one_.get()), DB_OK);
    // Setting both foreign keys is not enough, because the role still holds the invalid -1.
    EXPECT_EQ(key_data_create(key_data.get()), DB_ERROR) << "the role is still -1";
    EXPECT_EQ(key_data_set_role(key_data.get(), -1), DB_ERROR);
    // The setter refuses only -1; 7 is stored but has no text, and create then checks it against
    // the role table.
    EXPECT_EQ(key_data_set_role(key_data.get(), 7), DB_OK);
    EXPECT_EQ(key_data_role_text(key_data.get()), nullptr);
    EXPECT_EQ(key_data_create(key_data.get()), DB_ERROR) << "7 is outside the table";
    EXPECT_EQ(key_data_set_role(key_data.get(), KEY_DATA_ROLE_CSK), DB_OK);
    EXPECT_EQ(key_data_create(key_data.get()), DB_OK);

    vlm::owned<zone_db_t, zone_db_free> zone(zone_db_new(c_));
    ASSERT_EQ(zone_db_set_policy_id(zone.get(), one_.get()), DB_OK);
    ASSERT_EQ(zone_db_set_name(zone.get(), "example.org"), DB_OK);
    ASSERT_EQ(zone_db_set_signconf_path(zone.get(), "/signconf.xml"), DB_OK);
    ASSERT_EQ(zone_db_set_input_adapter_uri(zone.get(), "in"), DB_OK);
    EXPECT_EQ(zone_db_create(zone.get()), DB_ERROR) << "no output adapter URI";
    ASSERT_EQ(zone_db_set_output_adapter_uri(zone.get(), "out"), DB_OK);
    EXPECT_EQ(zone_db_create(zone.get()), DB_OK);

    vlm::owned<policy_t, policy_free> policy(policy_new(c_));
    ASSERT_EQ(policy_set_name(policy.get(), "default"), DB_OK);
    ASSERT_EQ(policy_set_description(policy.get(), "the default policy"), DB_OK);
    // Refused first; setting the denial type alone is still not enough, because the serial mode is
    // also missing.
    EXPECT_EQ(policy_create(policy.get()), DB_ERROR);
    ASSERT_EQ(policy_set_denial_type(policy.get(), POLICY_DENIAL_TYPE_NSEC3), DB_OK);
    EXPECT_EQ(policy_create(policy.get()), DB_ERROR) << "no serial mode";
    ASSERT_EQ(policy_set_zone_soa_serial_text(policy.get(), "keep"), DB_OK);
    EXPECT_EQ(policy_create(policy.get()), DB_OK);
    // Only the last create stored a row, so every refused create left nothing behind.
    EXPECT_EQ(row_ids(c_, "policy").size(), 1u);
}

TEST_F(Rules, SerialModeIsSetByItsExactText) {
    vlm::owned<policy_t, policy_free> policy(policy_new(c_));
    ASSERT_EQ(policy_set_zone_soa_serial_text(policy.get(), "datecounter"), DB_OK);
    EXPECT_STREQ(policy_zone_soa_serial_text(policy.get()), "datecounter");
    // Matching is exact: case, trailing spaces and the empty text all fail, and a failed set keeps
    // the previous mode.
    for (const char *wrong : {"Keep", "KEEP", "keep ", "", "serial"}) {
        EXPECT_EQ(policy_set_zone_soa_serial_text(policy.get(), wrong), DB_ERROR) << wrong;
        EXPECT_STREQ(policy_zone_soa_serial_text(policy.get()), "datecounter") << wrong;
    }
    EXPECT_EQ(policy_set_zone_soa_serial_text(policy.get(), nullptr), DB_ERROR);
    EXPECT_EQ(policy_set_zone_soa_serial_text(nullptr, "keep"), DB_ERROR);
}

TEST_F(Rules, PolicyReadsItsValidityKeysetLeniently) {
    // The row is planted past the object model so that the validity keyset column can hold NULL.
    ASSERT_TRUE(database_->exec(
        "INSERT INTO policy (id, rev, name, description, signaturesResign,"
        " signaturesValidityKeyset, denialType, denialSalt, zoneSoaSerial, passthrough)"
        " VALUES (1, 1, 'lenient', 'd', 11, NULL, 0, 'ab', 3, 1)"));
    vlm::owned<policy_t, policy_free> policy(policy_new(c_));
    ASSERT_EQ(policy_get_by_id(policy.get(), one_.get()), DB_OK);
    EXPECT_EQ(policy_signatures_validity_keyset(policy.get()), 0u);
    EXPECT_EQ(policy_signatures_resign(policy.get()), 11u);
    EXPECT_EQ(policy_passthrough(policy.get()), 1u);

    // A value that is no unsigned number is skipped in that column only.
    vlm::owned<db_result_t, db_result_free> row(first_row(c_, kPolicyTable));
    ASSERT_NE(row, nullptr);
    // Setting 5 first shows that a skipped value resets the field to 0 instead of keeping its old
    // value.
    ASSERT_EQ(policy_set_signatures_validity_keyset(policy.get(), 5), DB_OK);
    // Value 10 of the read's row is the lenient validity keyset column, and value 4 is a strict
    // one.
    replace_with_text(row.get(), 10, "not a number");
    EXPECT_EQ(policy_from_result(policy.get(), row.get()), DB_OK);
    EXPECT_EQ(policy_signatures_validity_keyset(policy.get()), 0u);
    EXPECT_STREQ(policy_name(policy.get()), "lenient");
    replace_with_text(row.get(), 4, "not a number");
    EXPECT_EQ(policy_from_result(policy.get(), row.get()), DB_ERROR) << "any other column fails";
}

TEST_F(Rules, ZoneReadsNextChangeSigned) {
    ASSERT_TRUE(database_->exec(
        "INSERT INTO zone (id, rev, policyId, name, signconfNeedsWriting, signconfPath,"
        " nextChange, ttlEndDs, inputAdapterType, inputAdapterUri, outputAdapterType,"
        " outputAdapterUri) VALUES (1, 1, 1, 'z', 0, 'p', -1, -1, 'File', 'i', 'File', 'o')"));
    vlm::owned<zone_db_t, zone_db_free> zone(zone_db_new(c_));
    ASSERT_EQ(zone_db_get_by_id(zone.get(), one_.get()), DB_OK);
    EXPECT_EQ(zone_db_next_change(zone.get()), -1);
    // The same -1 stored in ttlEndDs reads back as unsigned, 2^32 - 1.
    EXPECT_EQ(zone_db_ttl_end_ds(zone.get()), 4294967295u) << "the unsigned column beside it";
}

TEST_F(Rules, TextsCompareByTheirRule) {
    vlm::owned<policy_key_t, policy_key_free> a(policy_key_new(c_));
    vlm::owned<policy_key_t, policy_key_free> b(policy_key_new(c_));
    EXPECT_EQ(policy_key_cmp(a.get(), b.get()), 0) << "both absent";
    ASSERT_EQ(policy_key_set_repository(a.get(), "softhsm"), DB_OK);
    // When exactly one side is present, the result is -1 for either order, so this comparison is
    // not antisymmetric.
    EXPECT_EQ(policy_key_cmp(a.get(), b.get()), -1) << "exactly one present";
    EXPECT_EQ(policy_key_cmp(b.get(), a.get()), -1) << "whichever side it is";
    ASSERT_EQ(policy_key_set_repository(b.get(), "softhsn"), DB_OK);
    // The two texts differ only in their last letter, m against n.
    EXPECT_LT(policy_key_cmp(a.get(), b.get()), 0);
    EXPECT_GT(policy_key_cmp(b.get(), a.get()), 0);
    // Columns before the repository decide first.
    ASSERT_EQ(policy_key_set_bits(a.get(), 4096), DB_OK);
    // Bits are compared before the repository, so a's 4096 now decides the order whatever the
    // repositories hold.
    EXPECT_EQ(policy_key_cmp(a.get(), b.get()), 1);
    // A null record sorts before any record.
    EXPECT_EQ(policy_key_cmp(nullptr, a.get()), -1);
    EXPECT_EQ(policy_key_cmp(a.get(), nullptr), 1);
    EXPECT_EQ(policy_key_cmp(nullptr, nullptr), 0);

    // Enumerations compare signed: -1 sorts before every entry.
    vlm::owned<key_data_t, key_data_free> unset(key_data_new(c_));
    vlm::owned<key_data_t, key_data_free> ksk(key_data_new(c_));
    ASSERT_EQ(key_data_set_role(ksk.get(), KEY_DATA_ROLE_KSK), DB_OK);
    EXPECT_EQ(key_data_cmp(unset.get(), ksk.get()), -1);
    EXPECT_EQ(key_data_cmp(ksk.get(), ksk.get()), 0);
    // Foreign keys compare first; an unset one sorts first.
    ASSERT_EQ(key_data_set_zone_id(unset.get(), one_.get()), DB_OK);
    // With a zone id set, unset now sorts after ksk, whose zone id is still empty, and its role is
    // never reached.
    EXPECT_EQ(key_data_cmp(unset.get(), ksk.get()), 1);
}

TEST_F(Rules, ResetMakesAPolicyKeyNewAgain) {
    vlm::owned<policy_key_t, policy_key_free> key(policy_key_new(c_));
    ASSERT_EQ(policy_key_set_policy_id(key.get(), one_.get()), DB_OK);
    ASSERT_EQ(policy_key_set_role(key.get(), POLICY_KEY_ROLE_KSK), DB_OK);
    ASSERT_EQ(policy_key_set_repository(key.get(), "softhsm"), DB_OK);
    ASSERT_EQ(policy_key_set_bits(key.get(), 2048), DB_OK);
    ASSERT_EQ(policy_key_create(key.get()), DB_OK);
    // Reading the stored row back gives the record its id, so the reset below must clear that too.
    ASSERT_EQ(policy_key_get_by_id(key.get(), one_.get()), DB_OK);

    policy_key_reset(key.get());
    EXPECT_EQ(db_value_not_empty(policy_key_policy_id(key.get())), DB_ERROR);
    EXPECT_EQ(policy_key_role(key.get()), -1);
    // The bits are left unset for the second create, which still succeeds with 0.
    EXPECT_EQ(policy_key_bits(key.get()), 0u);
    EXPECT_EQ(policy_key_repository(key.get()), nullptr);
    EXPECT_EQ(policy_key_create(key.get()), DB_ERROR) << "nothing set yet";
    ASSERT_EQ(policy_key_set_policy_id(key.get(), one_.get()), DB_OK);
    ASSERT_EQ(policy_key_set_role(key.get(), POLICY_KEY_ROLE_ZSK), DB_OK);
    ASSERT_EQ(policy_key_set_repository(key.get(), "softhsm"), DB_OK);
    EXPECT_EQ(policy_key_create(key.get()), DB_OK) << "the id was emptied too";
    // The second create inserted a new row instead of updating the first one.
    EXPECT_EQ(row_ids(c_, "policyKey").size(), 2u);
    // A null key is accepted and does nothing visible.
    policy_key_reset(nullptr);
}

TEST_F(Rules, DatabaseVersionNeedsExactlyOneRow) {
    // The schema script inserts a single row with version 1.
    EXPECT_EQ(database_version_get_version(c_), 1u) << "the schema's own row";
    ASSERT_TRUE(database_->exec("UPDATE databaseVersion SET version = 7"));
    EXPECT_EQ(database_version_get_version(c_), 7u);
    ASSERT_TRUE(database_->exec("INSERT INTO databaseVersion (rev, version) VALUES (1, 8)"));
    // The version is read only when there is exactly one row; two rows or none give 0, as a null
    // connection does.
    EXPECT_EQ(database_version_get_version(c_), 0u) << "two rows";
    ASSERT_TRUE(database_->exec("DELETE FROM databaseVersion"));
    EXPECT_EQ(database_version_get_version(c_), 0u) << "no row";
    EXPECT_EQ(database_version_get_version(nullptr), 0u);
}

TEST_F(Rules, DatabaseVersionListStreamsEveryRow) {
    ASSERT_TRUE(database_->exec("INSERT INTO databaseVersion (rev, version) VALUES (1, 8)"));
    vlm::owned<database_version_list_t, database_version_list_free> list(
        database_version_list_new_get(c_));
    ASSERT_NE(list, nullptr);
    std::vector<uint32_t> versions;
    while (const database_version_t *row = database_version_list_next(list.get())) {
        versions.push_back(database_version_version(row));
    }
    // Rows stream in the order they were inserted: the schema's 1, then the planted 8.
    EXPECT_EQ(versions, (std::vector<uint32_t>{1, 8}));
    // After the stream has ended, list_get runs the read again, so next returns rows once more.
    ASSERT_EQ(database_version_list_get(list.get()), DB_OK);
    ASSERT_NE(database_version_list_next(list.get()), nullptr) << "a read starts over";
}

}  // namespace
}  // namespace objects_test
