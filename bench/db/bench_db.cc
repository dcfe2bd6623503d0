// The database layer against raw SQLite calls doing the same work, on one
// database file in one run (and against raw libpq calls on a private
// PostgreSQL server: bench_postgresql.h):
//   (a) reading 100,000 rows of a three-column table through db_object_read
//       and the fetched result list, against a step loop decoding the same
//       columns; with the heap held during each walk;
//   (b) inserting 10,000 rows through db_object_create in one transaction
//       begun through the backend handle, against bind/step/reset per row
//       in one transaction.
// The references are the best plain use of SQLite: each statement is
// prepared once for the whole run and reset after use.
// Each side runs several times, interleaved; the best CPU time of each
// counts.
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "bench/common/bench_args.h"
#include "bench/common/bench_measure.h"
#include "bench/db/bench_failover.h"
#include "bench/db/bench_postgresql.h"
#include "db/db.h"
#include "db/db_connection_private.h"

namespace {

using bench::heap_in_use;
using bench::seconds;

constexpr int kReadRows = 100000;
constexpr int kInsertRows = 10000;
// At 100,000 rows this means 100 heap samples per walk.
constexpr int kHeapSampleEvery = 1000;

// Totals of what a walk decoded. run_sqlite compares them between the two sides after each round,
// so neither side can report a time for less work.
struct Sink {
    long long numbers = 0;
    size_t text_bytes = 0;
    int rows = 0;
};

// Ends the program with status 1 and the message on standard error. The SQLite helpers below
// report every failure through it.
void fail(const char *what) {
    std::fprintf(stderr, "bench_db: %s\n", what);
    std::exit(1);
}

void exec(sqlite3 *db, const char *sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
}

// The statement serves the whole run, and the caller finalizes it.
sqlite3_stmt *prepare(sqlite3 *db, const char *sql) {
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
    return statement;
}

// Fills bench with kReadRows rows in one transaction. number runs from 0 to 99,999 and name is
// "row name N"; id is left to the INTEGER PRIMARY KEY.
void fill_read_table(sqlite3 *db) {
    exec(db, "BEGIN");
    sqlite3_stmt *statement = prepare(db, "INSERT INTO bench (number, name) VALUES (?, ?)");
    char name[32];
    for (int i = 0; i < kReadRows; ++i) {
        std::snprintf(name, sizeof name, "row name %d", i);
        sqlite3_bind_int(statement, 1, i);
        sqlite3_bind_text(statement, 2, name, -1, SQLITE_TRANSIENT);
        if (sqlite3_step(statement) != SQLITE_DONE) fail("fill");
        // The reset lets the same statement run again with new bindings. SQLITE_TRANSIENT makes
        // SQLite copy the name, because the buffer is rewritten for the next row.
        sqlite3_reset(statement);
    }
    sqlite3_finalize(statement);
    exec(db, "COMMIT");
}

// Peak heap growth seen while walking, sampled every kHeapSampleEvery rows
// when asked for: reading the heap walks the allocator's free lists, which
// stays out of the timed rounds.
struct Walk {
    Sink sink;
    // Largest growth over the walk's starting figure. It stays 0 when sampling is off.
    size_t peak_heap = 0;
};

// Bytes in use: the heap, and the chunks that the reads of the object's
// connection hold (mapped apart from the heap).
size_t in_use(const db_object_t *object) {
    return heap_in_use() +
           db_row_pool_used_bytes(db_connection_row_pool(db_object_connection(object)));
}

// Gives back the memory the connection keeps for its next reads, as a
// disconnect would, without emptying its page cache.
void forget_kept(const db_connection_t *connection) {
    db_row_pool *pool = db_connection_row_pool(connection);
    // Closing and then opening leaves the pool empty but still usable for the next read.
    db_row_pool_close(pool);
    db_row_pool_open(pool);
}

// Walks the fetched list one row at a time: columns 0 and 1 are read as int32 (id and number) and
// column 2 as text. With heap set, base is taken before db_object_read, so the peak includes the
// list's own allocations.
Walk read_ours(const db_object_t *object, bool heap) {
    Walk walk;
    const size_t base = heap ? in_use(object) : 0;
    db_result_list_t *results = db_object_read(object, nullptr, nullptr);
    if (!results) fail("db_object_read");
    while (const db_result_t *result = db_result_list_next(results)) {
        const db_value_set_t *values = db_result_value_set(result);
        walk.sink.numbers += *db_value_int32(db_value_set_at(values, 0));
        walk.sink.numbers += *db_value_int32(db_value_set_at(values, 1));
        walk.sink.text_bytes += std::strlen(db_value_text(db_value_set_at(values, 2)));
        // The timed rounds pass heap false, so in_use never runs inside a timing. With sampling
        // on, the samples fall at rows 1,000, 2,000, … 100,000.
        if (++walk.sink.rows % kHeapSampleEvery == 0 && heap) {
            walk.peak_heap = std::max(walk.peak_heap, in_use(object) - base);
        }
    }
    db_result_list_free(results);
    return walk;
}

// Loads the whole result before any row is read. The growth taken right after load_all is the cost
// of holding every row at once, which the report sets beside the fetched walk's peak.
Walk read_ours_loaded(const db_object_t *object) {
    Walk walk;
    const size_t base = in_use(object);
    db_result_list_t *results = db_object_read(object, nullptr, nullptr);
    if (!results || db_result_list_load_all(results) != DB_OK) fail("load_all");
    walk.peak_heap = in_use(object) - base;
    // Rows are counted from the list's size, because no walk runs here.
    walk.sink.rows = static_cast<int>(db_result_list_size(results));
    db_result_list_free(results);
    return walk;
}

// The same sums as read_ours, from the statement prepared once. Any step result other than
// SQLITE_ROW ends the loop, and an early end then shows up as a row count other than kReadRows.
Walk read_raw(sqlite3_stmt *statement, bool heap) {
    Walk walk;
    const size_t base = heap ? heap_in_use() : 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        walk.sink.numbers += sqlite3_column_int(statement, 0);
        walk.sink.numbers += sqlite3_column_int(statement, 1);
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, 2));
        walk.sink.text_bytes += std::strlen(text);
        if (++walk.sink.rows % kHeapSampleEvery == 0 && heap) {
            walk.peak_heap = std::max(walk.peak_heap, heap_in_use() - base);
        }
    }
    // Rewinds the statement so the next round steps it again from the first row.
    sqlite3_reset(statement);
    return walk;
}

void insert_ours(const db_connection_t *connection, const db_object_t *object,
                 const db_object_field_list_t *fields) {
    // Begins on the connection's backend handle directly, so all kInsertRows creates share one
    // transaction, as the raw side's BEGIN/COMMIT does.
    const db_backend_handle_t *handle = connection->backend->handle;
    if (db_backend_handle_transaction_begin(handle) != DB_OK) fail("begin");
    db_value_set_t *values = db_value_set_new(2);
    char name[32];
    for (int i = 0; i < kInsertRows; ++i) {
        std::snprintf(name, sizeof name, "row name %d", i);
        // One two-value set is reused for every row, so each value is reset before it is set
        // again.
        db_value_reset(db_value_set_get(values, 0));
        db_value_reset(db_value_set_get(values, 1));
        db_value_from_int32(db_value_set_get(values, 0), i);
        db_value_from_text(db_value_set_get(values, 1), name);
        // fields name only number and name, so the table assigns the id.
        if (db_object_create(object, fields, values) != DB_OK) fail("db_object_create");
    }
    db_value_set_free(values);
    if (db_backend_handle_transaction_commit(handle) != DB_OK) fail("commit");
}

// The same rows as insert_ours, with the one statement bound, stepped and reset for each row.
void insert_raw(sqlite3 *db, sqlite3_stmt *statement) {
    exec(db, "BEGIN");
    char name[32];
    for (int i = 0; i < kInsertRows; ++i) {
        std::snprintf(name, sizeof name, "row name %d", i);
        sqlite3_bind_int(statement, 1, i);
        sqlite3_bind_text(statement, 2, name, -1, SQLITE_TRANSIENT);
        if (sqlite3_step(statement) != SQLITE_DONE) fail("insert");
        sqlite3_reset(statement);
    }
    exec(db, "COMMIT");
}

// with_id puts the primary key first, so the field list matches the three columns in order. The
// create list leaves the key out so the table assigns it.
db_object_field_list_t *make_fields(bool with_id) {
    db_object_field_list_t *list = db_object_field_list_new();
    auto add = [list](const char *name, db_type_t type) {
        db_object_field_t *field = db_object_field_new();
        db_object_field_set_name(field, name);
        db_object_field_set_type(field, type);
        db_object_field_list_add(list, field);
    };
    if (with_id) add("id", DB_TYPE_PRIMARY_KEY);
    add("number", DB_TYPE_INT32);
    add("name", DB_TYPE_TEXT);
    return list;
}

// Both tables have the same shape, so one maker serves bench and inserted. The field list made
// here is handed to the object and not freed in this function.
db_object_t *make_object(const db_connection_t *connection, const char *table) {
    db_object_t *object = db_object_new();
    db_object_set_connection(object, connection);
    db_object_set_table(object, table);
    db_object_set_primary_key_name(object, "id");
    db_object_set_object_field_list(object, make_fields(true));
    return object;
}

db_configuration_t *entry(const char *name, const char *value) {
    db_configuration_t *configuration = db_configuration_new();
    db_configuration_set_name(configuration, name);
    db_configuration_set_value(configuration, value);
    return configuration;
}

// Opens one file twice, raw and through the layer's sqlite backend, so both sides read the same
// rows from the same file.
void run_sqlite(long rounds, bool run_read, bool run_insert) {
    char dir_template[] = "/tmp/bench_db.XXXXXX";
    if (!mkdtemp(dir_template)) fail("mkdtemp");
    const std::string path = std::string(dir_template) + "/bench.db";

    sqlite3 *raw = nullptr;
    if (sqlite3_open_v2(path.c_str(), &raw,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        fail("open");
    }
    exec(raw,
         "CREATE TABLE bench (id INTEGER PRIMARY KEY, number INTEGER, name TEXT);"
         "CREATE TABLE inserted (id INTEGER PRIMARY KEY, number INTEGER, name TEXT);");
    fill_read_table(raw);
    // Selects the columns in the same order as make_fields, so the column indexes agree between
    // the two sides.
    sqlite3_stmt *raw_read = prepare(raw, "SELECT bench.id, bench.number, bench.name FROM bench");
    sqlite3_stmt *raw_insert = prepare(raw, "INSERT INTO inserted (number, name) VALUES (?, ?)");

    db_configuration_list_t *configuration_list = db_configuration_list_new();
    db_configuration_list_add(configuration_list, entry("backend", "sqlite"));
    db_configuration_list_add(configuration_list, entry("file", path.c_str()));
    db_connection_t *connection = db_connection_new();
    db_connection_set_configuration_list(connection, configuration_list);
    if (db_connection_setup(connection) != DB_OK || db_connection_connect(connection) != DB_OK) {
        fail("connect");
    }
    db_object_t *bench = make_object(connection, "bench");
    db_object_t *inserted = make_object(connection, "inserted");
    db_object_field_list_t *insert_fields = make_fields(false);

    // 1e9 seconds starts each best above any real round, so the first round replaces it.
    double best_read_ours = 1e9, best_read_raw = 1e9;
    double best_insert_ours = 1e9, best_insert_raw = 1e9;
    Walk ours_walk, raw_walk;
    // The peaks first, each on a connection holding no memory it keeps for
    // the next read: a walk reusing it would not show what it takes.
    Walk raw_peak, fetched_peak, loaded_peak;
    if (run_read) {
        // Warmed first: each connection's page cache fills on its first read.
        read_raw(raw_read, false);
        read_ours(bench, false);
        // Each forget_kept comes right before the walk it clears for, so every measured peak
        // starts from an empty pool.
        forget_kept(connection);
        raw_peak = read_raw(raw_read, true);
        forget_kept(connection);
        fetched_peak = read_ours(bench, true);
        forget_kept(connection);
        loaded_peak = read_ours_loaded(bench);
    }
    // Reads first, then inserts: a write through one connection empties the
    // page cache of the other, which would charge one side with re-reading.
    for (int round = 0; run_read && round < rounds; ++round) {
        best_read_raw =
            std::min(best_read_raw, seconds([&] { raw_walk = read_raw(raw_read, false); }));
        best_read_ours =
            std::min(best_read_ours, seconds([&] { ours_walk = read_ours(bench, false); }));
        // A difference in the sums, or a row count other than 100,000 on either side, means one
        // side read something else, and the run stops rather than report the times.
        if (ours_walk.sink.numbers != raw_walk.sink.numbers ||
            ours_walk.sink.text_bytes != raw_walk.sink.text_bytes ||
            ours_walk.sink.rows != kReadRows || raw_walk.sink.rows != kReadRows) {
            fail("the two reads disagree");
        }
    }
    for (int round = 0; run_insert && round < rounds; ++round) {
        // Each side starts from an empty table. The delete stays outside the timed lambda, so only
        // the inserts are charged.
        exec(raw, "DELETE FROM inserted");
        best_insert_raw = std::min(best_insert_raw, seconds([&] { insert_raw(raw, raw_insert); }));
        exec(raw, "DELETE FROM inserted");
        best_insert_ours = std::min(
            best_insert_ours, seconds([&] { insert_ours(connection, inserted, insert_fields); }));
    }

    std::printf("bench_db: best of %ld rounds on %s\n", rounds, path.c_str());
    if (run_read) {
        std::printf("(a) read %d rows x 3 columns\n", kReadRows);
        std::printf("    raw prepared step loop    %8.2f ms\n", best_read_raw * 1e3);
        std::printf("    db_object_read + next     %8.2f ms   ratio %.2fx (target <= 1.50x)\n",
                    best_read_ours * 1e3, best_read_ours / best_read_raw);
        std::printf(
            "    peak heap while walking: raw %zu bytes, fetched list %zu bytes;"
            " the same rows loaded into a stored list: %zu bytes\n",
            raw_peak.peak_heap, fetched_peak.peak_heap, loaded_peak.peak_heap);
    }
    if (run_insert) {
        std::printf("(b) insert %d rows in one transaction\n", kInsertRows);
        std::printf("    raw prepared bind/step/reset %8.2f ms\n", best_insert_raw * 1e3);
        std::printf("    db_object_create             %8.2f ms   ratio %.2fx (target <= 2.00x)\n",
                    best_insert_ours * 1e3, best_insert_ours / best_insert_raw);
    }

    // The objects go before the connection they use. The raw statements are finalized before
    // sqlite3_close, which does not close a connection that still has unfinalized statements. The
    // file and its folder are removed last.
    db_object_field_list_free(insert_fields);
    db_object_free(inserted);
    db_object_free(bench);
    db_connection_free(connection);
    db_configuration_list_free(configuration_list);
    sqlite3_finalize(raw_insert);
    sqlite3_finalize(raw_read);
    sqlite3_close(raw);
    unlink(path.c_str());
    rmdir(dir_template);
}

}  // namespace

// Defaults: every part on both backends, 9 rounds, 500 updates per process and 5 failovers. parse
// replaces any of them from the command line.
int main(int argc, char **argv) {
    std::string only = "all";
    std::string backend = "all";
    long rounds = 9;
    long updates = 500;
    long failovers = 5;
    bench::parse(
        argc, argv,
        "The database layer beside raw SQLite calls and beside raw libpq calls on a\n"
        "private PostgreSQL server: (a) reading 100,000 rows, (b) inserting 10,000\n"
        "rows in one transaction; on PostgreSQL also (c) four processes raising\n"
        "counters in 100 shared rows by guarded read-modify-update, and (d) a\n"
        "primary with a synchronous standby failed over FAILOVERS times: the time\n"
        "to the first guarded update, and the throughput before and after. Best of\n"
        "ROUNDS rounds. To profile one part: --only read --backend sqlite --rounds 50.",
        {bench::choice("--only", "PART", "the part to run", &only,
                       {"all", "read", "insert", "update", "failover"}),
         bench::choice("--backend", "BACKEND", "the backend to run", &backend,
                       {"all", "sqlite", "postgresql"}),
         bench::count("--rounds", "ROUNDS", "rounds of each side", &rounds, 1, 1000),
         bench::count("--updates", "UPDATES", "successful updates of each process in (c)", &updates,
                      1, 1000000),
         bench::count("--failovers", "FAILOVERS", "failovers in (d)", &failovers, 1, 100)});
    // read and insert exist on both backends. update and failover run only on PostgreSQL.
    const bool run_read = only == "all" || only == "read";
    const bool run_insert = only == "all" || only == "insert";
    // SQLite runs unless only PostgreSQL was chosen, and only for a part it has, so --only update
    // skips it.
    if (backend != "postgresql" && (run_read || run_insert)) {
        run_sqlite(rounds, run_read, run_insert);
    }
    if (backend != "sqlite") {
        bench_postgresql::settings what;
        what.rounds = rounds;
        what.read = run_read;
        what.insert = run_insert;
        what.update = only == "all" || only == "update";
        what.updates_each = updates;
        // bench_postgresql::run is called only when read, insert or update is chosen. Failover is
        // a separate call.
        if (what.read || what.insert || what.update) bench_postgresql::run(what);
        // --failovers is limited to 1..100, so the cast to int keeps its value.
        if (only == "all" || only == "failover") bench_failover::run(static_cast<int>(failovers));
    }
    return 0;
}
