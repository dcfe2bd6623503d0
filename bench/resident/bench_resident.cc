// The memory a process keeps after its reads, beside plain SQLite reads, in
// one run. Each side runs in a child process of its own: THREADS threads
// each open a connection to one database file, read a list of ROWS key
// data rows, walk it, free it and close the connection, and then stay
// alive. The child's resident size (VmRSS of /proc/self/status) is taken
// before the threads start and once all of them are done, while they still
// live: memory a thread kept for itself would show there.
//   raw:  a statement prepared on the thread's own sqlite3 connection,
//         stepped; each row copied into a plain struct that is then freed.
//   ours: key_data_list_get on the thread's own db_connection_t, walked in
//         store mode (or stream mode with --mode stream), then
//         key_data_list_free and db_connection_free.
// Each side runs ROUNDS times, alternating; the medians count.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_args.h"
#include "bench/common/layer_connection.h"
#include "objects/objects.h"

namespace {

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "bench_resident: %s\n", what);
    std::exit(1);
}

// Kilobytes of the process's resident memory.
long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    fail("no VmRSS in /proc/self/status");
}

void exec(sqlite3 *db, const std::string &sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        fail(sqlite3_errmsg(db));
    }
}

// The schema and key data 1..rows.
void make_database(const std::string &path, long rows) {
    std::ifstream schema_file(VLM_TESTDB_SQL);
    std::stringstream schema;
    schema << schema_file.rdbuf();
    if (schema.str().empty()) fail("cannot read the schema");
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) fail("create the database");
    exec(db, schema.str());
    exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                 std::to_string(rows) +
                 ") INSERT INTO keyData (id, rev, zoneId, hsmKeyId, algorithm, inception, role,"
                 " introducing, shouldRevoke, standby, activeZsk, publish, activeKsk, dsAtParent,"
                 " keytag, minimize) SELECT i, 1, 1, i, 8, 1700000000, 1 + i % 3, 1, 0, 0, 1, 1, 0,"
                 " 0, i % 65536, 0 FROM n");
    sqlite3_close(db);
}

// One row as a plain program would hold it.
struct key_row {
    int64_t id, rev, zone_id, hsm_key_id;
    uint32_t numbers[12];
};

long long read_raw(const std::string &path) {
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        fail("raw open");
    }
    sqlite3_stmt *all = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT id, rev, zoneId, hsmKeyId, algorithm, inception, role,"
                           " introducing, shouldRevoke, standby, activeZsk, publish, activeKsk,"
                           " dsAtParent, keytag, minimize FROM keyData",
                           -1, &all, nullptr) != SQLITE_OK) {
        fail("raw prepare");
    }
    long long sum = 0;
    while (sqlite3_step(all) == SQLITE_ROW) {
        auto *row = static_cast<key_row *>(std::malloc(sizeof(key_row)));
        if (row == nullptr) fail("raw row");
        row->id = sqlite3_column_int64(all, 0);
        row->rev = sqlite3_column_int64(all, 1);
        row->zone_id = sqlite3_column_int64(all, 2);
        row->hsm_key_id = sqlite3_column_int64(all, 3);
        for (int column = 4; column < 16; ++column) {
            row->numbers[column - 4] = static_cast<uint32_t>(sqlite3_column_int(all, column));
        }
        sum += row->id + row->numbers[10];
        std::free(row);
    }
    sqlite3_finalize(all);
    sqlite3_close(db);
    return sum;
}

long long read_ours(const std::string &path, bool store) {
    const bench::layer_connection layer({{"backend", "sqlite"}, {"file", path}});
    const db_connection_t *connection = layer.get();
    key_data_list_t *list = key_data_list_new(connection);
    if (list == nullptr || (store && key_data_list_object_store(list) != DB_OK) ||
        key_data_list_get(list) != DB_OK) {
        fail("key_data_list_get");
    }
    long long sum = 0;
    for (const key_data_t *k = key_data_list_next(list); k != nullptr;
         k = key_data_list_next(list)) {
        sum += db_value_int32(key_data_id(k)) != nullptr ? *db_value_int32(key_data_id(k)) : 0;
        sum += key_data_keytag(k);
    }
    key_data_list_free(list);
    return sum;
}

struct side_result {
    long before_kib = 0;  // before the threads started
    long after_kib = 0;   // once every thread is done, all still alive
    long long sum = 0;
};

// Runs one side in this process; see the top of the file.
side_result run_side(const std::string &path, const std::string &side, bool store, long threads) {
    side_result result;
    result.before_kib = resident_kib();
    std::mutex mutex;
    std::condition_variable changed;
    long done = 0;
    bool leave = false;
    std::vector<long long> sums(static_cast<size_t>(threads));
    std::vector<std::thread> workers;
    for (long t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            sums[static_cast<size_t>(t)] = side == "raw" ? read_raw(path) : read_ours(path, store);
            std::unique_lock lock(mutex);
            ++done;
            changed.notify_all();
            // Alive until the size is taken.
            changed.wait(lock, [&] { return leave; });
        });
    }
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return done == threads; });
        result.after_kib = resident_kib();
        leave = true;
    }
    changed.notify_all();
    for (std::thread &worker : workers) worker.join();
    for (long long sum : sums) result.sum += sum;
    return result;
}

// Runs one side in a child process and reads back what it found.
side_result run_child(const std::string &path, const std::string &side, bool store, long threads) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) fail("pipe");
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) fail("fork");
    if (child == 0) {
        close(pipe_ends[0]);
        const side_result found = run_side(path, side, store, threads);
        const bool written = write(pipe_ends[1], &found, sizeof found) == sizeof found;
        _exit(written ? 0 : 1);
    }
    close(pipe_ends[1]);
    side_result found;
    const bool read_all = read(pipe_ends[0], &found, sizeof found) == sizeof found;
    close(pipe_ends[0]);
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        !read_all) {
        fail("a side failed");
    }
    return found;
}

long median(std::vector<long> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    long threads = 8;
    long rows = 10000;
    long rounds = 3;
    std::string mode = "store";
    bench::parse(
        argc, argv,
        "Resident memory after THREADS threads each read a list of ROWS rows on a\n"
        "connection of their own and closed it, the threads still alive: our object\n"
        "model beside plain SQLite reads, each side in a child process of its own.",
        {bench::count("--threads", "THREADS", "reading threads", &threads, 1, 64),
         bench::count("--rows", "ROWS", "key data rows each thread reads", &rows, 1, 1000000),
         bench::count("--rounds", "ROUNDS", "children of each side", &rounds, 1, 99),
         bench::choice("--mode", "MODE", "how our list is walked", &mode, {"store", "stream"})});

    char dir_template[] = "/tmp/bench_resident.XXXXXX";
    if (mkdtemp(dir_template) == nullptr) fail("mkdtemp");
    const std::string path = std::string(dir_template) + "/resident.db";
    make_database(path, rows);

    std::vector<long> raw_after, ours_after, raw_growth, ours_growth;
    long long raw_sum = 0, ours_sum = 0;
    for (long round = 0; round < rounds; ++round) {
        const side_result raw = run_child(path, "raw", false, threads);
        const side_result ours = run_child(path, "ours", mode == "store", threads);
        raw_after.push_back(raw.after_kib);
        ours_after.push_back(ours.after_kib);
        raw_growth.push_back(raw.after_kib - raw.before_kib);
        ours_growth.push_back(ours.after_kib - ours.before_kib);
        raw_sum = raw.sum;
        ours_sum = ours.sum;
    }
    // Both sides add up each row's id and key tag.
    if (raw_sum != ours_sum) fail("the two sides read different rows");

    const long difference = median(ours_after) - median(raw_after);
    std::printf("bench_resident: %ld threads, %ld rows each, %s mode, median of %ld children\n",
                threads, rows, mode.c_str(), rounds);
    std::printf("    %-40s %8ld KiB (grew by %ld KiB)\n", "raw SQLite, resident after",
                median(raw_after), median(raw_growth));
    std::printf("    %-40s %8ld KiB (grew by %ld KiB)\n", "ours, resident after",
                median(ours_after), median(ours_growth));
    std::printf("    %-40s %8ld KiB (target <= 4096 KiB)\n", "ours beyond raw", difference);

    unlink(path.c_str());
    rmdir(dir_template);
    return 0;
}
