// The helpers built from the template operations.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/owned.h"
#include "objects/objects.h"
#include "tests/objects/object_database.h"

namespace objects_test {
namespace {

// One policy with two policy keys, three HSM keys (ksk and zsk in repository 'r', other in 's'),
// one zone, one key data on HSM key 1 with two key states, and one dependency.
class Extensions : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(database_->exec(
            "INSERT INTO policy (id, rev, name, description, denialType, denialSalt,"
            " zoneSoaSerial) VALUES (1, 1, 'one', 'd', 0, '', 0);"
            "INSERT INTO policyKey (id, rev, policyId, role, algorithm, bits, repository) VALUES"
            " (1, 1, 1, 1, 8, 2048, 'r'), (2, 1, 1, 2, 13, 256, 'r');"
            "INSERT INTO hsmKey (rev, policyId, locator, state, bits, algorithm, role, keyType,"
            " repository, backup) VALUES (1, 1, 'ksk', 1, 2048, 8, 1, 1, 'r', 3),"
            " (1, 1, 'zsk', 1, 2048, 8, 2, 1, 'r', 0), (1, 1, 'other', 1, 2048, 8, 2, 1, 's', 0);"
            "INSERT INTO zone (id, rev, policyId, name, signconfPath, nextChange,"
            " inputAdapterType, inputAdapterUri, outputAdapterType, outputAdapterUri) VALUES"
            " (1, 1, 1, 'example.org', 'p', 0, 'File', 'i', 'File', 'o');"
            "INSERT INTO keyData (id, rev, zoneId, hsmKeyId, role, dsAtParent) VALUES"
            " (1, 1, 1, 1, 1, 0);"
            "INSERT INTO keyState (rev, keyDataId, type, state) VALUES (1, 1, 0, 2), (1, 1, 2, 1);"
            "INSERT INTO keyDependency (rev, zoneId, fromKeyDataId, toKeyDataId, type) VALUES"
            " (1, 1, 1, 1, 0)"));
    }
    std::unique_ptr<test_database> database_ = make_sqlite_database();
    // Members start in declaration order, so database_ exists before c_ reads its connection.
    db_connection_t *c_ = database_->connection();
    // Id 1 serves as the policy, policy key, key data and zone id.
    id_value one_{1};
};

TEST_F(Extensions, HsmKeysByBackupTextAndPolicyKey) {
    vlm::owned<hsm_key_t, hsm_key_free> key(hsm_key_new_get_by_locator(c_, "ksk"));
    // The ksk row's stored backup value gives "Done". After the setter it gives "Prepared", and a
    // null record gives null.
    EXPECT_STREQ(hsm_key_backup_text(key.get()), "Done");
    ASSERT_EQ(hsm_key_set_backup(key.get(), HSM_KEY_BACKUP_BACKUP_REQUESTED), DB_OK);
    EXPECT_STREQ(hsm_key_backup_text(key.get()), "Prepared");
    EXPECT_EQ(hsm_key_backup_text(nullptr), nullptr);

    vlm::owned<policy_key_t, policy_key_free> policy_key(policy_key_new(c_));
    ASSERT_EQ(policy_key_get_by_id(policy_key.get(), one_.get()), DB_OK);
    // The policy key read is the one with id 1. The HSM keys returned are those in its policy and
    // repository 'r': ksk and zsk, whatever their role. 'other' is in 's' and is left out.
    vlm::owned<hsm_key_list_t, hsm_key_list_free> keys(
        hsm_key_list_new_get_by_policy_key(policy_key.get()));
    ASSERT_NE(keys, nullptr);
    std::vector<std::string> locators;
    for (const hsm_key_t *k = hsm_key_list_next(keys.get()); k != nullptr;
         k = hsm_key_list_next(keys.get())) {
        locators.push_back(hsm_key_locator(k));
    }
    EXPECT_EQ(locators, (std::vector<std::string>{"ksk", "zsk"})) << "whatever their role";
    // After the reset the policy key has no repository, so the lookup returns null.
    policy_key_reset(policy_key.get());
    EXPECT_EQ(hsm_key_list_new_get_by_policy_key(policy_key.get()), nullptr) << "no repository";
}

TEST_F(Extensions, KeyStatesByType) {
    vlm::owned<key_data_t, key_data_free> key_data(key_data_new(c_));
    ASSERT_EQ(key_data_get_by_id(key_data.get(), one_.get()), DB_OK);
    EXPECT_EQ(key_state_state(key_data_ds_state(key_data.get())), KEY_STATE_STATE_OMNIPRESENT);
    EXPECT_EQ(key_state_state(key_data_dnskey_state(key_data.get())), KEY_STATE_STATE_RUMOURED);
    // Key data 1 has no rrsig or rrsigdnskey state row, so both the getter and the copier return
    // null.
    EXPECT_EQ(key_data_rrsig_state(key_data.get()), nullptr);
    EXPECT_EQ(key_data_copy_rrsigdnskey_state(key_data.get()), nullptr);
    // The copy is taken before the update below.
    vlm::owned<key_state_t, key_state_free> copy(key_data_copy_ds_state(key_data.get()));
    ASSERT_NE(copy, nullptr);
    // Only the table changes. ds_state keeps answering from the record's cache until
    // refresh_key_states reads the rows again.
    ASSERT_TRUE(database_->exec("UPDATE keyState SET state = 4"));
    EXPECT_EQ(key_state_state(key_data_ds_state(key_data.get())), KEY_STATE_STATE_OMNIPRESENT)
        << "the cache";
    ASSERT_EQ(key_data_refresh_key_states(key_data.get()), DB_OK);
    EXPECT_EQ(key_state_state(key_data_ds_state(key_data.get())), KEY_STATE_STATE_NA);
    EXPECT_EQ(key_state_state(copy.get()), KEY_STATE_STATE_OMNIPRESENT) << "the copy is its own";
    EXPECT_EQ(key_data_ds_state(nullptr), nullptr);
    // Loads the HSM key the key data points at, HSM key 1, whose locator is 'ksk'.
    ASSERT_EQ(key_data_load_hsm_key(key_data.get()), DB_OK);
    EXPECT_STREQ(hsm_key_locator(key_data_current_hsm_key(key_data.get())), "ksk");
}

TEST_F(Extensions, PolicyKeysByPolicyAndRole) {
    vlm::owned<policy_t, policy_free> unread(policy_new(c_));
    // A new policy that was never read gives no policy keys.
    EXPECT_EQ(policy_fetch_policy_keys(unread.get()), nullptr);
    vlm::owned<policy_t, policy_free> policy(policy_new_get_by_name(c_, "one"));
    vlm::owned<policy_key_list_t, policy_key_list_free> keys(
        policy_fetch_policy_keys(policy.get()));
    // Both seeded policy keys belong to policy 1.
    EXPECT_EQ(policy_key_list_size(keys.get()), 2u);

    vlm::owned<policy_key_t, policy_key_free> zsk(
        policy_key_new_get_by_policy_id_and_role(c_, one_.get(), POLICY_KEY_ROLE_ZSK));
    ASSERT_NE(zsk, nullptr);
    // The ZSK is the key seeded with algorithm 13.
    EXPECT_EQ(policy_key_algorithm(zsk.get()), 13u);
    EXPECT_EQ(policy_key_new_get_by_policy_id_and_role(c_, one_.get(), POLICY_KEY_ROLE_CSK),
              nullptr);
    // Role 0, role -1 and a null id each fail. The record still holds the ZSK read above.
    EXPECT_EQ(policy_key_get_by_policy_id_and_role(zsk.get(), one_.get(), 0), DB_ERROR);
    EXPECT_EQ(policy_key_get_by_policy_id_and_role(zsk.get(), one_.get(), -1), DB_ERROR);
    EXPECT_EQ(policy_key_get_by_policy_id_and_role(zsk.get(), nullptr, 1), DB_ERROR);
    EXPECT_EQ(policy_key_algorithm(zsk.get()), 13u) << "failed reads leave the record";
}

TEST_F(Extensions, ZoneNameKeyDataAndDependencies) {
    // The name comes back as an allocated string, released here with std::free; an unknown id or a
    // null id gives null.
    vlm::owned<char, std::free> name(zone_db_name_by_id(c_, one_.get()));
    EXPECT_STREQ(name.get(), "example.org");
    EXPECT_EQ(zone_db_name_by_id(c_, id_value(2).get()), nullptr);
    EXPECT_EQ(zone_db_name_by_id(c_, nullptr), nullptr);

    vlm::owned<zone_db_t, zone_db_free> zone(zone_db_new_get_by_name(c_, "example.org"));
    vlm::owned<key_data_list_t, key_data_list_free> key_data(zone_db_fetch_key_data(zone.get()));
    EXPECT_EQ(key_data_list_size(key_data.get()), 1u);
    vlm::owned<key_dependency_list_t, key_dependency_list_free> dependencies(
        zone_db_fetch_key_dependencies(zone.get()));
    EXPECT_EQ(key_dependency_list_size(dependencies.get()), 1u);
    vlm::owned<zone_db_t, zone_db_free> unread(zone_db_new(c_));
    // A zone that was never read gives no key data.
    EXPECT_EQ(zone_db_fetch_key_data(unread.get()), nullptr);
}

}  // namespace
}  // namespace objects_test
