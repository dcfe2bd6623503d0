// Records made one after another on different connections of one thread
// each reach their own database, also when a connection is freed and a new
// one takes its place (each connection keeps the descriptions made on it).
#include <gtest/gtest.h>

#include "common/owned.h"
#include "objects/objects.h"
#include "tests/objects/object_database.h"

namespace objects_test {
namespace {

// The schema's one version row, given a number of the test's own: written
// with SQL, read back with database_version_get_version.
bool plant_version(test_database &database, int version) {
    return database.exec("UPDATE databaseVersion SET version = " + std::to_string(version));
}

TEST(Connections, RecordsOfOneThreadReachTheirOwnConnection) {
    std::unique_ptr<test_database> first = make_sqlite_database();
    std::unique_ptr<test_database> second = make_sqlite_database();
    ASSERT_TRUE(plant_version(*first, 11));
    ASSERT_TRUE(plant_version(*second, 22));
    for (int round = 0; round < 3; round++) {
        EXPECT_EQ(database_version_get_version(first->connection()), 11u);
        EXPECT_EQ(database_version_get_version(second->connection()), 22u);
    }

    // Zones created alternately land in their own files.
    for (int i = 0; i < 4; i++) {
        test_database &target = i % 2 == 0 ? *first : *second;
        vlm::owned<zone_db_t, zone_db_free> zone(zone_db_new(target.connection()));
        id_value policy(1);
        ASSERT_EQ(zone_db_set_policy_id(zone.get(), policy.get()), DB_OK);
        ASSERT_EQ(zone_db_set_name(zone.get(), ("z" + std::to_string(i)).c_str()), DB_OK);
        ASSERT_EQ(zone_db_set_signconf_path(zone.get(), "/s"), DB_OK);
        ASSERT_EQ(zone_db_set_input_adapter_uri(zone.get(), "/in"), DB_OK);
        ASSERT_EQ(zone_db_set_output_adapter_uri(zone.get(), "/out"), DB_OK);
        ASSERT_EQ(zone_db_create(zone.get()), DB_OK);
    }
    vlm::owned<zone_db_t, zone_db_free> z1(zone_db_new_get_by_name(second->connection(), "z1"));
    EXPECT_NE(z1, nullptr);
    vlm::owned<zone_db_t, zone_db_free> z0(zone_db_new_get_by_name(second->connection(), "z0"));
    EXPECT_EQ(z0, nullptr);

    // A new connection, possibly where the first one lived, reads its own
    // file and not the first's.
    first.reset();
    std::unique_ptr<test_database> third = make_sqlite_database();
    ASSERT_TRUE(plant_version(*third, 33));
    EXPECT_EQ(database_version_get_version(third->connection()), 33u);
    EXPECT_EQ(database_version_get_version(second->connection()), 22u);
}

}  // namespace
}  // namespace objects_test
