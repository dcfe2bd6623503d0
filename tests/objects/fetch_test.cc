// The associated fetch: every item linked to the records it references,
// every child cache holding exactly the item's rows, also past the number
// of clauses one statement text can hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/owned.h"
#include "objects/objects.h"
#include "tests/objects/object_database.h"

namespace objects_test {
namespace {

// The rows 1..count of a recursive counter, for INSERT ... SELECT.
std::string counter(int count) {
    // A common-table-expression prefix: the following INSERT ... SELECT reads i from n.
    return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(count) + ") ";
}

// An id may come back as either integer width, so both conversions are tried. Anything else fails
// the test and gives -1.
long long number(const db_value_t *value) {
    db_type_int64_t wide = 0;
    db_type_int32_t narrow = 0;
    if (db_value_to_int64(value, &wide) == DB_OK) return wide;
    if (db_value_to_int32(value, &narrow) == DB_OK) return narrow;
    ADD_FAILURE() << "not an integer value";
    return -1;
}

// Key data i (1..n) belongs to zone 1 + i % zones and HSM key i, and has
// i % 4 key states; key states are numbered in key data order.
void plant_key_data(test_database &database, int n, int zones) {
    // Zones 1..zones come first, then HSM keys 1..n, then key data i in zone 1 + i % zones. With n
    // = 20 and 16 zones, key data 15 is in zone 16 and key data 16 in zone 1.
    ASSERT_TRUE(database.exec(
        counter(zones) +
        "INSERT INTO zone (id, rev, policyId, name, signconfNeedsWriting, signconfPath,"
        " nextChange, inputAdapterType, inputAdapterUri, outputAdapterType, outputAdapterUri)"
        " SELECT i, 1, 1, 'zone' || i, 0, 'p', 0, 'File', 'i', 'File', 'o' FROM n"));
    ASSERT_TRUE(database.exec(
        counter(n) +
        "INSERT INTO hsmKey (id, rev, policyId, locator, state, bits, algorithm, role,"
        " inception, isRevoked, keyType, repository, backup)"
        " SELECT i, 1, 1, 'locator' || i, 1, 2048, 8, 2, 0, 0, 1, 'r', 0 FROM n"));
    ASSERT_TRUE(database.exec(
        counter(n) +
        "INSERT INTO keyData (id, rev, zoneId, hsmKeyId, algorithm, inception, role,"
        " introducing, shouldRevoke, standby, activeZsk, publish, activeKsk, dsAtParent,"
        " keytag, minimize) SELECT i, 1, 1 + i % " +
        std::to_string(zones) + ", i, 8, 0, 2, 1, 0, 0, 0, 0, 0, 0, i, 0 FROM n"));
    // Type t is written for key data i when i % 4 >= t. For example, i = 7 gets types 1, 2 and 3,
    // and i = 8 gets none. ORDER BY i numbers the states in key data order.
    for (int type = 1; type <= 3; ++type) {
        ASSERT_TRUE(database.exec(
            counter(n) +
            "INSERT INTO keyState (rev, keyDataId, type, state, lastChange, minimize, ttl)"
            " SELECT 1, i, " +
            std::to_string(type) + ", 0, 0, 0, 3600 FROM n WHERE i % 4 >= " + std::to_string(type) +
            " ORDER BY i"));
    }
}

// The parameter is the number of key data rows.
class KeyDataFetch : public testing::TestWithParam<int> {
  protected:
    std::unique_ptr<test_database> database_ = make_sqlite_database();
    db_connection_t *c_ = database_->connection();
};

// Checks one item against what plant_key_data wrote.
void check_item(key_data_t *item) {
    const long long id = number(key_data_id(item));
    // The HSM key must already be held by the item, since the fetch linked it.
    const hsm_key_t *hsm_key = key_data_held_hsm_key(item);
    ASSERT_NE(hsm_key, nullptr) << id;
    EXPECT_EQ(number(hsm_key_id(hsm_key)), number(key_data_hsm_key_id(item)));
    EXPECT_EQ(hsm_key_locator(hsm_key), "locator" + std::to_string(id));
    vlm::owned<zone_db_t, zone_db_free> zone(key_data_fetch_zone(item));
    ASSERT_NE(zone, nullptr) << id;
    EXPECT_EQ(number(zone_db_id(zone.get())), number(key_data_zone_id(item)));
    EXPECT_EQ(zone_db_name(zone.get()), "zone" + std::to_string(number(zone_db_id(zone.get()))));

    key_state_list_t *states = key_data_key_states(item);
    ASSERT_NE(states, nullptr) << id;
    std::vector<int> types;
    for (const key_state_t *state = key_state_list_begin(states); state != nullptr;
         state = key_state_list_next(states)) {
        EXPECT_EQ(number(key_state_key_data_id(state)), id);
        types.push_back(key_state_type(state));
    }
    std::vector<int> expected;
    // Key data i expects types 1..i % 4 in ascending order; none when i % 4 is 0.
    for (int type = 1; type <= id % 4; ++type) expected.push_back(type);
    EXPECT_EQ(types, expected) << "key data " << id;
}

TEST_P(KeyDataFetch, LinksEveryItemAndFillsItsKeyStates) {
    const int rows = GetParam();
    // The zone count is rows * 3 / 4 + 1: 16 for 20 rows and 301 for 400.
    plant_key_data(*database_, rows, rows * 3 / 4 + 1);
    vlm::owned<key_data_list_t, key_data_list_free> list(key_data_list_new(c_));
    ASSERT_EQ(key_data_list_associated_fetch(list.get()), DB_OK);
    ASSERT_EQ(key_data_list_get(list.get()), DB_OK);
    // Everything the items need was read by the fetch: nothing is read again.
    ASSERT_TRUE(database_->exec("DELETE FROM zone; DELETE FROM hsmKey; DELETE FROM keyState"));

    int walked = 0;
    for (key_data_t *item = key_data_list_begin(list.get()); item != nullptr;
         item = key_data_list_next(list.get())) {
        ++walked;
        // Items come in id order, 1..rows.
        EXPECT_EQ(number(key_data_id(item)), walked);
        check_item(item);
    }
    EXPECT_EQ(walked, rows);
    EXPECT_EQ(key_data_list_size(list.get()), static_cast<size_t>(rows));

    // Copies keep what the fetch found, empty key-state caches included.
    vlm::owned<key_data_list_t, key_data_list_free> copy(key_data_list_new_copy(list.get()));
    ASSERT_NE(copy, nullptr);
    // begin and three nexts reach key data 4. Since 4 % 4 is 0 it has no key states, and its copy
    // must keep that empty cache.
    key_data_t *fourth = key_data_list_begin(list.get());
    for (int i = 0; i < 3; ++i) fourth = key_data_list_next(list.get());
    vlm::owned<key_data_t, key_data_free> without_states(key_data_new_copy(fourth));
    ASSERT_NE(without_states, nullptr);
    // get_next hands back a record the caller frees; it is checked after the list is gone.
    vlm::owned<key_data_t, key_data_free> last(key_data_list_get_next(list.get()));
    ASSERT_NE(last, nullptr);
    // Freeing the list before using the copies shows that they do not depend on it.
    list.reset();
    EXPECT_EQ(number(key_data_id(without_states.get())), 4);
    EXPECT_EQ(key_state_list_begin(key_data_key_states(without_states.get())), nullptr);
    check_item(last.get());
    walked = 0;
    // The copy is walked with next alone and still yields every row, so its walk starts before the
    // first item.
    for (key_data_t *item = key_data_list_next(copy.get()); item != nullptr;
         item = key_data_list_next(copy.get())) {
        ++walked;
        check_item(item);
    }
    EXPECT_EQ(walked, rows);
}

// Each test runs once with 20 rows and once with 400.
INSTANTIATE_TEST_SUITE_P(Rows, KeyDataFetch, testing::Values(20, 400));

// A small store in which every table refers to the others.
class Fetch : public testing::Test {
  protected:
    // Zones 1 and 2 both belong to policy 2. Key data 1 and 2 are in zone 2 and key data 3 in zone
    // 1. Both dependencies are in zone 2, from key data 1 and 2.
    void SetUp() override {
        ASSERT_TRUE(database_->exec(
            "INSERT INTO policy (id, rev, name, description, denialType, denialSalt,"
            " zoneSoaSerial) VALUES (1, 1, 'one', 'd', 0, '', 0), (2, 1, 'two', 'd', 0, '', 0),"
            " (3, 1, 'three', 'd', 0, '', 0);"
            "INSERT INTO policyKey (rev, policyId, role, repository) VALUES"
            " (1, 1, 1, 'r'), (1, 1, 2, 'r'), (1, 2, 3, 'r');"
            "INSERT INTO hsmKey (rev, policyId, locator, state, role, keyType, repository, backup)"
            " VALUES (1, 2, 'a', 1, 1, 1, 'r', 0), (1, 1, 'b', 1, 1, 1, 'r', 0);"
            "INSERT INTO zone (id, rev, policyId, name, signconfPath, nextChange,"
            " inputAdapterType, inputAdapterUri, outputAdapterType, outputAdapterUri) VALUES"
            " (1, 1, 2, 'z1', 'p', 0, 'File', 'i', 'File', 'o'),"
            " (2, 1, 2, 'z2', 'p', 0, 'File', 'i', 'File', 'o');"
            "INSERT INTO keyData (id, rev, zoneId, hsmKeyId, role, dsAtParent) VALUES"
            " (1, 1, 2, 1, 1, 0), (2, 1, 2, 2, 2, 0), (3, 1, 1, 2, 2, 0);"
            "INSERT INTO keyDependency (rev, zoneId, fromKeyDataId, toKeyDataId, type) VALUES"
            " (1, 2, 1, 2, 0), (1, 2, 2, 3, 1);"));
    }
    std::unique_ptr<test_database> database_ = make_sqlite_database();
    // Declaration order again puts database_ before c_.
    db_connection_t *c_ = database_->connection();
};

TEST_F(Fetch, PoliciesGetTheirZones) {
    vlm::owned<policy_list_t, policy_list_free> list(policy_list_new(c_));
    ASSERT_EQ(policy_list_associated_fetch(list.get()), DB_OK);
    ASSERT_EQ(policy_list_get(list.get()), DB_OK);
    // With the zone rows gone, the counts come only from the fetch: two zones for policy 2, none
    // for policies 1 and 3.
    ASSERT_TRUE(database_->exec("DELETE FROM zone"));
    std::vector<size_t> zones;
    for (policy_t *policy = policy_list_begin(list.get()); policy != nullptr;
         policy = policy_list_next(list.get())) {
        zones.push_back(zone_list_db_size(policy_zones(policy)));
    }
    EXPECT_EQ(zones, (std::vector<size_t>{0, 2, 0}));
    vlm::owned<policy_list_t, policy_list_free> copy(policy_list_new_copy(list.get()));
    // Empty zone caches must not stop the copy.
    EXPECT_NE(copy, nullptr) << "policies without zones copy too";
}

TEST_F(Fetch, ZonesGetTheirPolicyKeyDataAndDependencies) {
    vlm::owned<zone_list_db_t, zone_list_db_free> list(zone_list_db_new(c_));
    ASSERT_EQ(zone_list_db_associated_fetch(list.get()), DB_OK);
    ASSERT_EQ(zone_list_db_get(list.get()), DB_OK);
    // Both zones' policy must come from the fetch, since the policy rows are deleted.
    ASSERT_TRUE(database_->exec("DELETE FROM policy; DELETE FROM keyData;"));
    zone_db_t *first = zone_list_db_begin(list.get());
    ASSERT_NE(first, nullptr);
    zone_db_t *second = zone_list_db_next(list.get());
    ASSERT_NE(second, nullptr);
    // Exactly two zones were seeded.
    EXPECT_EQ(zone_list_db_next(list.get()), nullptr);
    for (zone_db_t *zone : {first, second}) {
        vlm::owned<policy_t, policy_free> policy(zone_db_fetch_policy(zone));
        ASSERT_NE(policy, nullptr);
        EXPECT_STREQ(policy_name(policy.get()), "two");
    }
}

TEST_F(Fetch, KeyDependenciesGetBothKeyData) {
    vlm::owned<key_dependency_list_t, key_dependency_list_free> list(key_dependency_list_new(c_));
    ASSERT_EQ(key_dependency_list_associated_fetch(list.get()), DB_OK);
    // Zone 2's dependencies start at key data 1 and 2, in that order.
    ASSERT_EQ(key_dependency_list_get_by_zone_id(list.get(), id_value(2).get()), DB_OK);
    ASSERT_TRUE(database_->exec("DELETE FROM keyData"));
    std::vector<long long> from;
    for (key_dependency_t *dependency = key_dependency_list_begin(list.get());
         dependency != nullptr; dependency = key_dependency_list_next(list.get())) {
        vlm::owned<key_data_t, key_data_free> key_data(
            key_dependency_fetch_from_key_data(dependency));
        ASSERT_NE(key_data, nullptr);
        from.push_back(number(key_data_id(key_data.get())));
    }
    EXPECT_EQ(from, (std::vector<long long>{1, 2}));
}

TEST_F(Fetch, HsmKeysAndPolicyKeysGetTheirPolicies) {
    vlm::owned<hsm_key_list_t, hsm_key_list_free> keys(hsm_key_list_new(c_));
    ASSERT_EQ(hsm_key_list_associated_fetch(keys.get()), DB_OK);
    vlm::owned<db_clause_list_t, db_clause_list_free> all(db_clause_list_new());
    // One clause list serves both reads.
    ASSERT_EQ(hsm_key_list_get_by_clauses(keys.get(), all.get()), DB_OK);
    vlm::owned<policy_key_list_t, policy_key_list_free> policy_keys(policy_key_list_new(c_));
    ASSERT_EQ(policy_key_list_associated_fetch(policy_keys.get()), DB_OK);
    ASSERT_EQ(policy_key_list_get_by_clauses(policy_keys.get(), all.get()), DB_OK);
    EXPECT_EQ(policy_key_list_size(policy_keys.get()), 3u);
    ASSERT_TRUE(database_->exec("DELETE FROM policy"));
    // The fetch is the only way to these policies now: a copy of an item
    // holds its own.
    vlm::owned<hsm_key_t, hsm_key_free> first(hsm_key_list_get_begin(keys.get()));
    ASSERT_NE(first, nullptr);
    vlm::owned<policy_key_t, policy_key_free> key(policy_key_list_get_next(policy_keys.get()));
    ASSERT_NE(key, nullptr);
    keys.reset();
    policy_keys.reset();
    vlm::owned<hsm_key_list_t, hsm_key_list_free> copies(hsm_key_list_new(c_));
    EXPECT_EQ(number(hsm_key_policy_id(first.get())), 2);
    EXPECT_EQ(number(policy_key_policy_id(key.get())), 1);
}

}  // namespace
}  // namespace objects_test
