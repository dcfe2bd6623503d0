// Lists read on one thread and walked and freed on another, all at once:
// their rows and items go back, on the freeing thread, to the memory of the
// connection that read them while that connection's thread reads its next
// list from it; and lists outlive their connection freed on its own thread
// while another walks them. Run under ThreadSanitizer by the test script
// (label "threads").
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "objects/objects.h"
#include "tests/objects/object_database.h"

namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 20;
constexpr int kRows = 500;

struct mailbox {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<key_data_list_t *> lists;

    void send(key_data_list_t *list) {
        {
            std::lock_guard lock(mutex);
            lists.push_back(list);
        }
        arrived.notify_one();
    }
    key_data_list_t *receive() {
        std::unique_lock lock(mutex);
        arrived.wait(lock, [&] { return !lists.empty(); });
        key_data_list_t *list = lists.front();
        lists.pop_front();
        return list;
    }
};

// Even rounds in store mode, odd ones in stream mode.
key_data_list_t *read_list(const db_connection_t *connection, int round) {
    key_data_list_t *list = key_data_list_new(connection);
    if (list == nullptr) return nullptr;
    if ((round % 2 == 0 && key_data_list_object_store(list) != DB_OK) ||
        key_data_list_get(list) != DB_OK) {
        key_data_list_free(list);
        return nullptr;
    }
    return list;
}

long keytags(key_data_list_t *list) {
    long sum = 0;
    for (const key_data_t *k = key_data_list_next(list); k != nullptr;
         k = key_data_list_next(list)) {
        sum += key_data_keytag(k);
    }
    return sum;
}

constexpr long kKeytags = long{kRows} * (kRows + 1) / 2;

// One database of kRows key data per thread.
std::vector<std::unique_ptr<objects_test::test_database>> make_databases() {
    std::vector<std::unique_ptr<objects_test::test_database>> databases;
    for (int i = 0; i < kThreads; ++i) {
        databases.push_back(objects_test::make_sqlite_database());
        EXPECT_TRUE(databases.back()->exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(kRows) +
            ") INSERT INTO keyData (id, rev, zoneId, hsmKeyId, algorithm, role, introducing,"
            " dsAtParent, keytag) SELECT i, 1, 1, i, 8, 1, 1, 0, i FROM n"));
    }
    return databases;
}

TEST(RowMemoryThreads, ListsReadOnOneThreadAreWalkedAndFreedOnAnother) {
    std::vector<std::unique_ptr<objects_test::test_database>> databases = make_databases();
    mailbox boxes[kThreads];
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const db_connection_t *connection = databases[t]->connection();
            for (int round = 0; round < kRounds; ++round) {
                key_data_list_t *list = read_list(connection, round);
                if (list == nullptr) failures++;
                boxes[(t + 1) % kThreads].send(list);
                key_data_list_t *received = boxes[t].receive();
                if (received == nullptr || keytags(received) != kKeytags) failures++;
                key_data_list_free(received);
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(RowMemoryThreads, ListsOutliveTheirConnectionFreedWhileAnotherThreadWalksThem) {
    constexpr int kLists = 4;
    std::vector<std::unique_ptr<objects_test::test_database>> databases = make_databases();
    mailbox boxes[kThreads];
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kLists; ++round) {
                key_data_list_t *list = read_list(databases[t]->connection(), round);
                if (list == nullptr) failures++;
                boxes[(t + 1) % kThreads].send(list);
            }
            // Disconnected and freed, with its lists out on the next thread.
            databases[t].reset();
            for (int round = 0; round < kLists; ++round) {
                key_data_list_t *received = boxes[t].receive();
                if (received == nullptr || keytags(received) != kKeytags) failures++;
                key_data_list_free(received);
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
