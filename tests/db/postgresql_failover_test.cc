// The PostgreSQL backend through a failover: a primary with a synchronous
// standby, both listed in one connection's entries; the primary crashes
// (pg_ctl stop -m immediate) while processes write, and the standby is
// promoted. Nothing a process saw acknowledged may be missing afterwards,
// and every process goes on without being restarted.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "backend_stores.h"
#include "common/log.h"
#include "sqlite_helpers.h"
#include "tests/fixtures/postgres_server.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using db_test::entry_map;
using db_test::layer_connection;
using std::chrono::steady_clock;

constexpr int kProcesses = 4;
constexpr int kRows = 3;
// Acknowledged increments each process must make once it has seen the
// promotion: it went on without being restarted.
constexpr int kAfterPromotion = 20;

// What one writing process saw, per shared row.
struct tally {
    std::map<long long, long long> acknowledged;  // updates answered OK
    std::map<long long, long long> lost;          // answered "connection lost"
    long long revision_moved = 0;                 // another writer came first
    long long read_failures = 0;                  // reads that failed as "connection lost"
    long long after_promotion = 0;
    std::vector<std::string> other_failures;
};

db_error_kind_t last_kind(const db_connection_t *connection) {
    db_error_kind_t kind = DB_ERROR_KIND_NONE;
    db_connection_last_error(connection, &kind);
    return kind;
}

// The number in a described value ("i64:12", "text:7").
long long number_of(const std::string &described) {
    return std::stoll(described.substr(described.find(':') + 1));
}

bool exists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

// The body of one writing process: revision-guarded increments of the
// shared rows (their "name" holds the number), until it has made
// kAfterPromotion of them after `promoted` appeared, or time runs out.
tally increment(const entry_map &entries, const std::vector<long long> &rows, int process,
                const std::string &promoted) {
    tally seen;
    layer_connection connection(entries);
    if (connection.open() != DB_OK) {
        seen.other_failures.push_back(
            "connect: " + std::string(db_connection_last_error(connection.get(), nullptr)));
        return seen;
    }
    const db::object_ptr test2 = db_test::test2_object(connection.get());
    const auto give_up = steady_clock::now() + std::chrono::seconds(90);
    for (long long round = process; seen.after_promotion < kAfterPromotion; ++round) {
        if (steady_clock::now() > give_up) {
            seen.other_failures.push_back("did not go on after the promotion");
            break;
        }
        const bool after = exists(promoted);
        const long long id = rows[static_cast<size_t>(round % kRows)];
        bool read = false;
        const std::vector<db_test::row_texts> found =
            db_test::read_rows(test2.get(), {db_test::equal_number("id", id)}, &read);
        if (!read || found.size() != 1) {
            if (last_kind(connection.get()) == DB_ERROR_KIND_CONNECTION_LOST) {
                ++seen.read_failures;
            } else {
                seen.other_failures.push_back(
                    "read: " + std::string(db_connection_last_error(connection.get(), nullptr)));
            }
            continue;
        }
        const long long revision = number_of(found[0][1]);
        const long long value = number_of(found[0][2]);
        const int status = db_test::update_name(
            test2.get(), std::to_string(value + 1).c_str(),
            {db_test::equal_number("id", id), db_test::equal_number("rev", revision)});
        if (status == DB_OK) {
            ++seen.acknowledged[id];
            if (after) ++seen.after_promotion;
            continue;
        }
        switch (last_kind(connection.get())) {
            case DB_ERROR_KIND_REVISION:
                ++seen.revision_moved;
                break;
            case DB_ERROR_KIND_CONNECTION_LOST:
                ++seen.lost[id];
                break;
            default:
                seen.other_failures.push_back(
                    "update: " + std::string(db_connection_last_error(connection.get(), nullptr)));
        }
    }
    return seen;
}

void write_tally(const std::string &path, const tally &seen) {
    std::ofstream out(path);
    out << seen.revision_moved << ' ' << seen.read_failures << ' ' << seen.after_promotion << '\n';
    for (const auto &[id, count] : seen.acknowledged) out << "ack " << id << ' ' << count << '\n';
    for (const auto &[id, count] : seen.lost) out << "lost " << id << ' ' << count << '\n';
    for (const std::string &failure : seen.other_failures) out << "other " << failure << '\n';
}

tally read_tally(const std::string &path) {
    tally seen;
    std::ifstream in(path);
    in >> seen.revision_moved >> seen.read_failures >> seen.after_promotion;
    std::string word;
    while (in >> word) {
        if (word == "other") {
            std::string rest;
            std::getline(in, rest);
            seen.other_failures.push_back(rest);
            continue;
        }
        long long id = 0, count = 0;
        in >> id >> count;
        (word == "ack" ? seen.acknowledged : seen.lost)[id] += count;
    }
    return seen;
}

// The number each row holds, read on the server of `entries`.
std::map<long long, long long> stored_numbers(const vlm_test::postgres_entries &entries) {
    entry_map all(entries.begin(), entries.end());
    all["backend"] = "postgresql";
    layer_connection connection(all);
    EXPECT_EQ(connection.open(), DB_OK);
    const db::object_ptr test2 = db_test::test2_object(connection.get());
    std::map<long long, long long> numbers;
    bool read = false;
    for (const db_test::row_texts &row : db_test::read_rows(test2.get(), {}, &read)) {
        if (row[2] != "text:test") numbers[number_of(row[0])] = number_of(row[2]);
    }
    EXPECT_TRUE(read);
    return numbers;
}

TEST(DbPostgresqlFailover, GuardedIncrementsSurviveThePrimarysCrash) {
    vlm_test::postgres_pair pair;
    vlm_test::TempDir dir;
    ASSERT_EQ(vlm_test::postgres_exec(
                  pair.server("a"),
                  "INSERT INTO \"test2\" (\"rev\", \"name\") VALUES (1, '0'), (1, '0'), "
                  "(1, '0')"),
              "");
    std::vector<long long> rows;
    for (const auto &[id, number] : stored_numbers(pair.server("a"))) rows.push_back(id);
    ASSERT_EQ(rows.size(), static_cast<size_t>(kRows));

    entry_map entries(pair.entries().begin(), pair.entries().end());
    entries["backend"] = "postgresql";
    entries["timeout"] = "20";
    const std::string promoted = dir.file("promoted");
    std::vector<pid_t> processes;
    for (int process = 0; process < kProcesses; ++process) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            vlm_log_init("failover", 0, dir.file("log" + std::to_string(process)).c_str(), 6);
            write_tally(dir.file("tally" + std::to_string(process)),
                        increment(entries, rows, process, promoted));
            _exit(0);
        }
        processes.push_back(child);
    }

    // The crash comes once the writers are well under way.
    const auto started = steady_clock::now();
    for (;;) {
        long long total = 0;
        for (const auto &[id, number] : stored_numbers(pair.server("a"))) total += number;
        if (total >= 100 || steady_clock::now() - started > std::chrono::seconds(60)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(pair.crash("a"));
    ASSERT_TRUE(pair.promote()) << "the promoted server commits";
    std::ofstream(promoted) << "promoted\n";

    for (pid_t child : processes) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::map<long long, long long> acknowledged, lost;
    long long lost_in_all = 0;
    for (int process = 0; process < kProcesses; ++process) {
        const tally seen = read_tally(dir.file("tally" + std::to_string(process)));
        EXPECT_EQ(seen.other_failures, std::vector<std::string>{}) << "process " << process;
        EXPECT_GE(seen.after_promotion, kAfterPromotion) << "process " << process;
        for (const auto &[id, count] : seen.acknowledged) acknowledged[id] += count;
        for (const auto &[id, count] : seen.lost) {
            lost[id] += count;
            lost_in_all += count;
        }
    }
    const std::map<long long, long long> stored = stored_numbers(pair.server("b"));
    for (long long id : rows) {
        // Nothing acknowledged is lost; nothing is counted twice beyond
        // the updates whose answer never came.
        EXPECT_GE(stored.at(id), acknowledged[id]) << "row " << id;
        EXPECT_LE(stored.at(id), acknowledged[id] + lost[id]) << "row " << id;
    }
    RecordProperty("lost_answers", static_cast<int>(lost_in_all));
}

}  // namespace
