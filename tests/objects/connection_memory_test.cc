// What a connection keeps for the object model, on both backends: one
// description of each table, shared by the records and lists made on it and
// released with it, never found again by a later connection; and memory for
// its next reads, into which a store-mode list cuts its records, given back
// when the connection disconnects. Records and lists outlive their
// connection, copies of them included.
#include <gtest/gtest.h>

#include <string>

#include "db/db_connection_private.h"
#include "objects/object_engine.h"
#include "objects/objects.h"
#include "objects/owners.h"
#include "tests/objects/object_database.h"

namespace objects_test {
namespace {

constexpr int kRows = 300;
// The key tags 1..kRows added up.
constexpr long kKeytags = long{kRows} * (kRows + 1) / 2;

class ConnectionMemory : public testing::TestWithParam<backend_factory> {
  protected:
    void SetUp() override {
        database_ = GetParam().make();
        ASSERT_TRUE(database_->exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(kRows) +
            ") INSERT INTO \"keyData\" (rev, \"zoneId\", \"hsmKeyId\", algorithm, inception, role,"
            " introducing, \"shouldRevoke\", standby, \"activeZsk\", publish, \"activeKsk\","
            " \"dsAtParent\", keytag, minimize) SELECT 1, 1, i, 8, 1700000000, 1, 1, 0, 0, 1, 1,"
            " 0, 0, i, 0 FROM n"));
    }

    const db_connection_t *connection() const { return database_->connection(); }

    std::unique_ptr<test_database> database_;
};

const object_description *description_of(const key_data_t *key_data) {
    return as_record(key_data)->description;
}

long keytags(key_data_list_t *list) {
    long sum = 0;
    for (const key_data_t *k = key_data_list_next(list); k != nullptr;
         k = key_data_list_next(list)) {
        sum += key_data_keytag(k);
    }
    return sum;
}

objects::key_data_list_ptr read_list(const db_connection_t *connection, bool store) {
    objects::key_data_list_ptr list(key_data_list_new(connection));
    if (list == nullptr || (store && key_data_list_object_store(list.get()) != DB_OK) ||
        key_data_list_get(list.get()) != DB_OK) {
        return nullptr;
    }
    return list;
}

TEST_P(ConnectionMemory, RecordsOfAConnectionShareOneDescriptionOfEachTable) {
    objects::key_data_ptr first(key_data_new(connection()));
    objects::key_data_ptr second(key_data_new(connection()));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(description_of(first.get()), description_of(second.get()));
    objects::zone_ptr zone(zone_db_new(connection()));
    ASSERT_NE(zone, nullptr);
    EXPECT_NE(as_record(zone.get())->description, description_of(first.get()));

    // Another connection describes the table for itself.
    std::unique_ptr<test_database> other = GetParam().make();
    objects::key_data_ptr elsewhere(key_data_new(other->connection()));
    ASSERT_NE(elsewhere, nullptr);
    EXPECT_NE(description_of(elsewhere.get()), description_of(first.get()));

    // A connection made after this one is freed, possibly where it lived,
    // never finds the descriptions that outlive it in records.
    database_.reset();
    std::unique_ptr<test_database> later = GetParam().make();
    objects::key_data_ptr fresh(key_data_new(later->connection()));
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(description_of(fresh.get()), description_of(first.get()));
    EXPECT_EQ(db_object_connection(description_of(fresh.get())->object), later->connection());
    // The old description holds for the records that still use it.
    EXPECT_STREQ(db_object_table(description_of(first.get())->object), "keyData");
}

TEST_P(ConnectionMemory, ListsAndRecordsOutliveTheirConnection) {
    objects::key_data_list_ptr stored = read_list(connection(), true);
    objects::key_data_list_ptr streamed = read_list(connection(), false);
    ASSERT_NE(stored, nullptr);
    ASSERT_NE(streamed, nullptr);
    objects::key_data_ptr record(key_data_new(connection()));
    ASSERT_NE(record, nullptr);
    id_value id(7);
    ASSERT_EQ(key_data_get_by_id(record.get(), id.get()), DB_OK);

    // Nothing is walked yet: the store-mode items are made after the
    // connection is gone.
    database_.reset();
    EXPECT_EQ(keytags(stored.get()), kKeytags);
    EXPECT_EQ(keytags(streamed.get()), kKeytags);
    EXPECT_EQ(key_data_keytag(record.get()), 7u);

    objects::key_data_ptr record_copy(key_data_new_copy(record.get()));
    ASSERT_NE(record_copy, nullptr);
    EXPECT_EQ(key_data_keytag(record_copy.get()), 7u);
    objects::key_data_list_ptr list_copy(key_data_list_new_copy(stored.get()));
    ASSERT_NE(list_copy, nullptr);
    stored.reset();
    EXPECT_EQ(keytags(list_copy.get()), kKeytags);
}

TEST_P(ConnectionMemory, AStoreModeListCutsItsRecordsFromTheConnectionsMemory) {
    const db_row_pool *pool = db_connection_row_pool(connection());
    ASSERT_NE(pool, nullptr);
    size_t rows_only = 0;
    {
        objects::key_data_list_ptr streamed = read_list(connection(), false);
        ASSERT_NE(streamed, nullptr);
        EXPECT_EQ(keytags(streamed.get()), kKeytags);
        rows_only = db_row_pool_used_bytes(pool);
    }
    {
        objects::key_data_list_ptr stored = read_list(connection(), true);
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(keytags(stored.get()), kKeytags);
        EXPECT_GE(db_row_pool_used_bytes(pool), rows_only + kRows * sizeof(object_record));
    }
    // Given back for the next read, and by the disconnect to the system.
    EXPECT_EQ(db_row_pool_used_bytes(pool), 0u);
    EXPECT_GT(db_row_pool_kept_bytes(pool), rows_only);
    ASSERT_EQ(db_connection_disconnect(connection()), DB_OK);
    EXPECT_EQ(db_row_pool_kept_bytes(pool), 0u);
}

INSTANTIATE_TEST_SUITE_P(Backends, ConnectionMemory, testing::ValuesIn(test_backends()),
                         [](const testing::TestParamInfo<backend_factory> &each) {
                             return std::string(each.param.name);
                         });

}  // namespace
}  // namespace objects_test
