// Both list modes, the records handed out, sizes and list copies.
#include <gtest/gtest.h>

#include <vector>

#include "common/owned.h"
#include "objects/objects.h"
#include "objects/owners.h"
#include "tests/objects/object_database.h"

namespace objects_test {
namespace {

using objects::key_data_list_ptr;
using objects::key_data_ptr;

// Each test gets a new SQLite database holding the three keyData rows below; c_ is declared after
// database_, so it is initialised from an already-built database.
class Lists : public testing::Test {
  protected:
    void SetUp() override {
        // Three key data rows with keytags 11, 12, 13.
        ASSERT_TRUE(database_->exec(
            "INSERT INTO keyData (rev, zoneId, hsmKeyId, algorithm, inception, role,"
            " introducing, shouldRevoke, standby, activeZsk, publish, activeKsk, dsAtParent,"
            " keytag, minimize) VALUES (1, 1, 1, 8, 0, 1, 1, 0, 0, 0, 0, 0, 0, 11, 0),"
            " (1, 1, 2, 8, 0, 2, 1, 0, 0, 0, 0, 0, 0, 12, 0),"
            " (1, 2, 3, 8, 0, 3, 1, 0, 0, 0, 0, 0, 0, 13, 0)"));
    }
    // In store mode object_store must be called before get; both statuses are checked with EXPECT
    // because this helper returns a value.
    key_data_list_ptr read(bool store) {
        key_data_list_ptr list(key_data_list_new(c_));
        if (store) {
            EXPECT_EQ(key_data_list_object_store(list.get()), DB_OK);
        }
        EXPECT_EQ(key_data_list_get(list.get()), DB_OK);
        return list;
    }

    std::unique_ptr<test_database> database_ = make_sqlite_database();
    db_connection_t *c_ = database_->connection();
};

TEST_F(Lists, StreamModeRefillsOneRecord) {
    // Stream mode: the list refills one record as it moves through the rows.
    key_data_list_ptr list = read(false);
    const key_data_t *first = key_data_list_next(list.get());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(key_data_keytag(first), 11u) << "next right after a read gives the first row";
    const key_data_t *second = key_data_list_next(list.get());
    // Same pointer as before, now holding the second row, so earlier pointers must not be kept as
    // snapshots.
    EXPECT_EQ(second, first);
    EXPECT_EQ(key_data_keytag(second), 12u);
    EXPECT_EQ(key_data_keytag(key_data_list_next(list.get())), 13u);
    EXPECT_EQ(key_data_list_next(list.get()), nullptr);
    // The size stays 3 after the walk, and begin starts over at row 11.
    EXPECT_EQ(key_data_list_size(list.get()), 3u);
    EXPECT_EQ(key_data_keytag(key_data_list_begin(list.get())), 11u);
}

TEST_F(Lists, StoreModeKeepsARecordPerRow) {
    // Store mode keeps one record per row, so the pointers stay distinct and stable.
    key_data_list_ptr list = read(true);
    std::vector<key_data_t *> items;
    for (key_data_t *item = key_data_list_begin(list.get()); item != nullptr;
         item = key_data_list_next(list.get())) {
        items.push_back(item);
    }
    ASSERT_EQ(items.size(), 3u);
    EXPECT_NE(items[0], items[1]);
    EXPECT_NE(items[1], items[2]);
    // Earlier records are untouched by the later ones.
    EXPECT_EQ(key_data_keytag(items[0]), 11u);
    EXPECT_EQ(key_data_keytag(items[2]), 13u);
    EXPECT_EQ(key_data_list_next(list.get()), nullptr);
    // begin rewinds to the first stored record, and next then gives the second one again.
    EXPECT_EQ(key_data_list_begin(list.get()), items[0]);
    EXPECT_EQ(key_data_list_next(list.get()), items[1]);
    EXPECT_EQ(key_data_list_size(list.get()), 3u);

    // A second list read the same way starts at row 11 even when next is called without begin.
    key_data_list_ptr fresh = read(true);
    EXPECT_EQ(key_data_keytag(key_data_list_next(fresh.get())), 11u)
        << "next right after a read gives the first row";
}

TEST_F(Lists, GetBeginAndGetNextOutliveTheList) {
    for (bool store : {false, true}) {
        key_data_list_ptr list = read(store);
        // get_begin and get_next hand out records the caller owns; key_data_ptr frees them, and
        // they stay usable after list.reset().
        key_data_ptr first(key_data_list_get_begin(list.get()));
        key_data_ptr second(key_data_list_get_next(list.get()));
        list.reset();
        ASSERT_NE(first, nullptr) << store;
        ASSERT_NE(second, nullptr) << store;
        EXPECT_EQ(key_data_keytag(first.get()), 11u) << store;
        EXPECT_EQ(key_data_keytag(second.get()), 12u) << store;
        // A record of its own: it updates its row.
        ASSERT_EQ(key_data_set_keytag(second.get(), 22), DB_OK);
        // The update bumps the row's revision, so updating again with the old revision fails.
        EXPECT_EQ(key_data_update(second.get()), DB_OK);
        ASSERT_EQ(key_data_set_keytag(second.get(), 12), DB_OK);
        EXPECT_EQ(key_data_update(second.get()), DB_ERROR) << "its revision is stale now";
        // Restores keytag 12 so that the store-mode round reads the original rows.
        ASSERT_TRUE(database_->exec("UPDATE keyData SET keytag = 12 WHERE keytag = 22"));
    }
}

TEST_F(Lists, EmptyReadsYieldNothing) {
    ASSERT_TRUE(database_->exec("DELETE FROM keyData"));
    for (bool store : {false, true}) {
        key_data_list_ptr list = read(store);
        EXPECT_EQ(key_data_list_size(list.get()), 0u);
        EXPECT_EQ(key_data_list_begin(list.get()), nullptr);
        EXPECT_EQ(key_data_list_next(list.get()), nullptr);
        EXPECT_EQ(key_data_list_get_next(list.get()), nullptr);
    }
    // A null list has size 0.
    EXPECT_EQ(key_data_list_size(nullptr), 0u);
}

TEST_F(Lists, CopiesWalkTheSameRows) {
    for (bool store : {false, true}) {
        key_data_list_ptr list = read(store);
        // Partly walked: in store mode the first item exists, the others not yet.
        ASSERT_NE(key_data_list_begin(list.get()), nullptr);
        key_data_list_ptr copy(key_data_list_new_copy(list.get()));
        ASSERT_NE(copy, nullptr) << store;
        // The original is freed before the copy is walked, so the copy must not depend on it.
        list.reset();
        std::vector<uint32_t> keytags;
        for (const key_data_t *item = key_data_list_next(copy.get()); item != nullptr;
             item = key_data_list_next(copy.get())) {
            keytags.push_back(key_data_keytag(item));
        }
        // The copy yields all three rows from the start, in both modes.
        EXPECT_EQ(keytags, (std::vector<uint32_t>{11, 12, 13})) << store;
    }
    EXPECT_EQ(key_data_list_copy(nullptr, nullptr), DB_ERROR);
}

TEST_F(Lists, ReadsByColumnAndClauses) {
    id_value zone(1);
    key_data_list_ptr by_zone(key_data_list_new_get_by_zone_id(c_, zone.get()));
    ASSERT_NE(by_zone, nullptr);
    // Rows 11 and 12 belong to zone 1.
    EXPECT_EQ(key_data_list_size(by_zone.get()), 2u);

    vlm::owned<db_clause_list_t, db_clause_list_free> clauses(db_clause_list_new());
    // Of the rows with roles 1, 2 and 3, only keytag 13 is expected to match this clause.
    ASSERT_NE(key_data_role_clause(clauses.get(), KEY_DATA_ROLE_CSK), nullptr);
    key_data_list_ptr by_role(key_data_list_new_get_by_clauses(c_, clauses.get()));
    ASSERT_NE(by_role, nullptr);
    EXPECT_EQ(key_data_keytag(key_data_list_next(by_role.get())), 13u);
    EXPECT_EQ(key_data_list_next(by_role.get()), nullptr);

    // A read replaces what the list held.
    ASSERT_EQ(key_data_list_get_by_zone_id(by_role.get(), zone.get()), DB_OK);
    EXPECT_EQ(key_data_list_size(by_role.get()), 2u);
    // A null clause list is refused with DB_ERROR.
    EXPECT_EQ(key_data_list_get_by_clauses(by_role.get(), nullptr), DB_ERROR);
}

}  // namespace
}  // namespace objects_test
