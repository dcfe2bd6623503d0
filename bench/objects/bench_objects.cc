// The object model beside the best plain SQLite loop for the same work (a
// statement prepared once, then bind, step and reset per row), on one
// database file made from the project's schema, in one run:
//   (a) key_data_list_get of ROWS rows walked in stream mode and in store
//       mode, against a loop decoding the same sixteen columns; with the
//       peak memory of each (the heap, and the chunks of rows and records
//       the connection's reads hold);
//   (b) ROWS/10 key data rows with their zones, HSM keys and key states,
//       through the associated fetch, against the same facts read per row
//       (key_data_fetch_zone, key_data_fetch_hsm_key, key_data_load_key_states);
//   (c) ROWS key_data_get_by_id lookups against a SELECT by id;
//   (d) ROWS key_data_create in one transaction against an INSERT.
// Each side runs ROUNDS times, interleaved; the best CPU time counts.
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "bench/common/bench_args.h"
#include "bench/common/bench_measure.h"
#include "db/db_connection_private.h"
#include "objects/object_engine.h"
#include "objects/objects.h"

namespace {

using bench::heap_in_use;
using bench::seconds;

// Marks the rows (d) writes, so that each round removes them again.
constexpr uint32_t kWrittenKeytag = 1000000;
// With 10,000 rows, sampling every 500 rows takes 20 samples during a walk, plus the ones after
// the get and at the end.
constexpr long kHeapSampleEvery = 500;

// Every failure ends the process at once; the temporary directory is left behind.
[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "bench_objects: %s\n", what);
    std::exit(1);
}

void exec(sqlite3 *db, const std::string &sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        fail(sqlite3_errmsg(db));
    }
}

// The caller owns the returned statement; main finalizes all three before closing the connection.
sqlite3_stmt *prepare(sqlite3 *db, const char *sql) {
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
    return statement;
}

// A recursive CTE prefix yielding i = 1..count for the SELECT that follows it; counter(3) gives
// rows 1, 2 and 3.
std::string counter(long count) {
    return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(count) + ") ";
}

// Key data 1..rows; the first rows/10 (minimize = 1) belong to one of
// rows/100 zones, have an HSM key each and three key states each.
void fill(sqlite3 *db, long rows) {
    // With rows 10,000 this gives 1,000 linked rows and 100 zones; max keeps at least one zone
    // when rows is below 100.
    const long linked = rows / 10;
    const long zones = std::max(1L, rows / 100);
    exec(db, "BEGIN");
    exec(db,
         counter(zones) +
             "INSERT INTO zone (id, rev, policyId, name, signconfNeedsWriting, signconfPath,"
             " nextChange, ttlEndDs, ttlEndDk, ttlEndRs, rollKskNow, rollZskNow, rollCskNow,"
             " inputAdapterType, inputAdapterUri, outputAdapterType, outputAdapterUri,"
             " nextKskRoll, nextZskRoll, nextCskRoll) SELECT i, 1, 1, 'zone' || i || '.example',"
             " 0, '/var/signconf/zone' || i || '.xml', 0, 0, 0, 0, 0, 0, 0, 'File', '/in/' || i,"
             " 'File', '/out/' || i, 0, 0, 0 FROM n");
    // One HSM key per key data row with the same id, so every keyData.hsmKeyId = i has its match.
    exec(db, counter(rows) +
                 "INSERT INTO hsmKey (id, rev, policyId, locator, state, bits, algorithm, role,"
                 " inception, isRevoked, keyType, repository, backup) SELECT i, 1, 1,"
                 " printf('%032x', i), 2, 2048, 8, 2, 1700000000, 0, 1, 'SoftHSM', 0 FROM n");
    // zoneId is 1 + i % zones, always in 1..zones (zones 100, i 250 gives zone 51); role cycles
    // 1..3, keytag wraps at 65536, and minimize is 1 only for i <= linked, which is the mark (b)
    // selects on.
    exec(db, counter(rows) +
                 "INSERT INTO keyData (id, rev, zoneId, hsmKeyId, algorithm, inception, role,"
                 " introducing, shouldRevoke, standby, activeZsk, publish, activeKsk, dsAtParent,"
                 " keytag, minimize) SELECT i, 1, 1 + i % " +
                 std::to_string(zones) +
                 ", i, 8, 1700000000, 1 + i % 3, 1, 0, 0, 1, 1, 0, 0, i % 65536,"
                 " CASE WHEN i <= " +
                 std::to_string(linked) + " THEN 1 ELSE 0 END FROM n");
    // Three states per linked row: i 1..3 go to key data 1 with types 0, 1, 2, and i 4 starts key
    // data 2 with type 0.
    exec(db, counter(linked * 3) +
                 "INSERT INTO keyState (rev, keyDataId, type, state, lastChange, minimize, ttl)"
                 " SELECT 1, 1 + (i - 1) / 3, (i - 1) % 3, 2, 1700000000, 0, 3600 FROM n");
    exec(db, "COMMIT");
}

// What each side of a comparison adds up, so that both provably did the
// same work.
struct sink {
    // Both sides of a comparison add into a sink, and main compares sinks with == to check they
    // read the same values.
    long long numbers = 0;
    long rows = 0;
    bool operator==(const sink &) const = default;
};

// (a) -------------------------------------------------------------------

struct walk {
    // peak_heap is bytes above the base taken before the read; it stays 0 when memory is not
    // sampled.
    sink seen;
    size_t peak_heap = 0;
};

void add_key_data(sink &seen, const key_data_t *k) {
    // Ten fields are summed; list_raw and lookups_raw sum the same ten columns (4 to 15, skipping
    // 8 and 9), so matching sinks mean the same values were read.
    seen.numbers += key_data_algorithm(k) + key_data_inception(k) + key_data_role(k) +
                    key_data_introducing(k) + key_data_active_zsk(k) + key_data_publish(k) +
                    key_data_active_ksk(k) + key_data_ds_at_parent(k) + key_data_keytag(k) +
                    key_data_minimize(k);
    seen.rows++;
}

// Bytes in use: the heap, and the chunks that the connection's reads hold
// (mapped apart from the heap).
size_t in_use(const db_connection_t *connection) {
    // The row pool is added because its chunks are mapped apart from the heap and would not show
    // in heap_in_use alone.
    return heap_in_use() + db_row_pool_used_bytes(db_connection_row_pool(connection));
}

// Memory is sampled only when `heap` is set: reading the heap takes a walk
// over the allocator's free lists, which would weigh on the timed rounds.
walk list_ours(const db_connection_t *connection, bool store, bool heap) {
    walk result;
    // The base is taken before the list exists, so the peak covers the list object, its reads and
    // its rows.
    const size_t base = heap ? in_use(connection) : 0;
    key_data_list_t *list = key_data_list_new(connection);
    if (store && key_data_list_object_store(list) != DB_OK) fail("object_store");
    if (key_data_list_get(list) != DB_OK) fail("key_data_list_get");
    // First sample straight after the get; in store mode every row is already held at this point.
    if (heap) result.peak_heap = in_use(connection) - base;
    for (const key_data_t *k = key_data_list_next(list); k != nullptr;
         k = key_data_list_next(list)) {
        add_key_data(result.seen, k);
        if (heap && result.seen.rows % kHeapSampleEvery == 0) {
            result.peak_heap = std::max(result.peak_heap, in_use(connection) - base);
        }
    }
    // A last sample catches growth after the final multiple of 500 rows.
    if (heap) result.peak_heap = std::max(result.peak_heap, in_use(connection) - base);
    key_data_list_free(list);
    return result;
}

walk list_raw(sqlite3_stmt *all, bool heap) {
    walk result;
    const size_t base = heap ? heap_in_use() : 0;
    while (sqlite3_step(all) == SQLITE_ROW) {
        // The four id columns are decoded but only checked for sign; ids are positive in the
        // filled data, so this adds 0 and the sum stays equal to the object side's.
        long long id = sqlite3_column_int(all, 0) + sqlite3_column_int64(all, 1) +
                       sqlite3_column_int64(all, 2) + sqlite3_column_int64(all, 3);
        long long numbers = 0;
        for (int column = 4; column < 16; ++column) {
            // Columns 4 to 15 in the SELECT's order; 8 and 9 are skipped to match the ten getters
            // add_key_data reads.
            if (column == 8 || column == 9) continue;  // no getter for shouldRevoke, standby
            numbers += static_cast<uint32_t>(sqlite3_column_int(all, column));
        }
        result.seen.numbers += numbers + (id < 0 ? 1 : 0);
        ++result.seen.rows;
        if (heap && result.seen.rows % kHeapSampleEvery == 0) {
            result.peak_heap = std::max(result.peak_heap, heap_in_use() - base);
        }
    }
    // The reset lets the same statement be stepped again on the next round.
    sqlite3_reset(all);
    return result;
}

// The peak memory of one side read on a connection that keeps no memory
// from earlier reads: a connection keeps some for its next read, and a read
// that reuses it would not show what it takes. Closing and opening the
// connection's pool gives it back as a disconnect would, without emptying
// the page cache.
size_t fresh_peak(const db_connection_t *connection, const std::function<walk()> &side) {
    // Closing and reopening the pool happens before the side runs, so the side's own base sample
    // is taken after the pool is emptied.
    db_row_pool *pool = db_connection_row_pool(connection);
    db_row_pool_close(pool);
    db_row_pool_open(pool);
    return side().peak_heap;
}

// (b) -------------------------------------------------------------------

db_clause_list_t *linked_rows() {
    // One clause, minimize = 1, which selects the rows/10 linked rows fill made; the caller owns
    // the list and main frees it.
    db_clause_list_t *clauses = db_clause_list_new();
    db_clause_t *clause = db_clause_new();
    db_clause_set_field(clause, "minimize");
    db_clause_set_type(clause, DB_CLAUSE_EQUAL);
    db_value_from_uint32(db_clause_get_value(clause), 1);
    db_clause_list_add(clauses, clause);
    return clauses;
}

void add_facts(sink &seen, const zone_db_t *zone, const hsm_key_t *hsm_key,
               key_state_list_t *states) {
    // A missing fact ends the run, so the two sides cannot agree merely by both skipping the same
    // rows.
    if (zone == nullptr || hsm_key == nullptr || states == nullptr) fail("a fact is missing");
    // String lengths, bits and each state's type and ttl are summed the same way for both sides,
    // so equal sinks show the same facts.
    seen.numbers += static_cast<long long>(std::strlen(zone_db_name(zone))) +
                    hsm_key_bits(hsm_key) + std::strlen(hsm_key_locator(hsm_key));
    for (const key_state_t *state = key_state_list_begin(states); state != nullptr;
         state = key_state_list_next(states)) {
        seen.numbers += key_state_type(state) + key_state_ttl(state);
    }
    seen.rows++;
}

sink facts_fetched(const db_connection_t *connection, const db_clause_list_t *clauses) {
    sink seen;
    key_data_list_t *list = key_data_list_new(connection);
    if (key_data_list_associated_fetch(list) != DB_OK ||
        key_data_list_get_by_clauses(list, clauses) != DB_OK) {
        fail("associated fetch");
    }
    for (key_data_t *k = key_data_list_begin(list); k != nullptr; k = key_data_list_next(list)) {
        // The zone is fetched and freed per row here as well; the HSM key and key states are taken
        // as held by the row and are not freed in this loop.
        zone_db_t *zone = key_data_fetch_zone(k);
        add_facts(seen, zone, key_data_held_hsm_key(k), key_data_key_states(k));
        zone_db_free(zone);
    }
    key_data_list_free(list);
    return seen;
}

sink facts_per_row(const db_connection_t *connection, const db_clause_list_t *clauses) {
    sink seen;
    key_data_list_t *list = key_data_list_new(connection);
    if (key_data_list_object_store(list) != DB_OK ||
        key_data_list_get_by_clauses(list, clauses) != DB_OK) {
        fail("list read");
    }
    for (key_data_t *k = key_data_list_begin(list); k != nullptr; k = key_data_list_next(list)) {
        zone_db_t *zone = key_data_fetch_zone(k);
        // Per row, each fact is a separate read, and both fetched objects are freed before the
        // next row.
        hsm_key_t *hsm_key = key_data_fetch_hsm_key(k);
        if (key_data_load_key_states(k) != DB_OK) fail("load_key_states");
        add_facts(seen, zone, hsm_key, key_data_key_states(k));
        hsm_key_free(hsm_key);
        zone_db_free(zone);
    }
    key_data_list_free(list);
    return seen;
}

// (c) -------------------------------------------------------------------

sink lookups_ours(const db_connection_t *connection, long rows) {
    sink seen;
    // One key data object and one id value serve every lookup; the value is reset before each new
    // id is set.
    key_data_t *k = key_data_new(connection);
    db_value_t *id = db_value_new();
    for (long i = 1; i <= rows; ++i) {
        db_value_reset(id);
        db_value_from_int32(id, static_cast<int32_t>(i));
        if (key_data_get_by_id(k, id) != DB_OK) fail("key_data_get_by_id");
        add_key_data(seen, k);
    }
    db_value_free(id);
    key_data_free(k);
    return seen;
}

sink lookups_raw(sqlite3_stmt *by_id, long rows) {
    sink seen;
    for (long i = 1; i <= rows; ++i) {
        sqlite3_bind_int(by_id, 1, static_cast<int>(i));
        if (sqlite3_step(by_id) != SQLITE_ROW) fail("raw lookup");
        long long numbers = 0;
        for (int column = 4; column < 16; ++column) {
            if (column == 8 || column == 9) continue;
            numbers += static_cast<uint32_t>(sqlite3_column_int(by_id, column));
        }
        // The id columns are only checked positive, adding 0 on filled data; main compares only
        // row counts for (c), not these sums.
        numbers += sqlite3_column_int(by_id, 0) > 0 ? 0 : 1;
        numbers += sqlite3_column_int64(by_id, 1) + sqlite3_column_int64(by_id, 2) +
                               sqlite3_column_int64(by_id, 3) >
                           0
                       ? 0
                       : 1;
        seen.numbers += numbers;
        seen.rows++;
        sqlite3_reset(by_id);
    }
    return seen;
}

// (d) -------------------------------------------------------------------

void creates_ours(const db_connection_t *connection, long rows) {
    // All rows go into one transaction on the object connection, matching creates_raw's BEGIN and
    // COMMIT.
    if (db_connection_transaction_begin(connection) != DB_OK) fail("begin");
    db_value_t *zone = db_value_new();
    db_value_t *hsm_key = db_value_new();
    for (long i = 0; i < rows; ++i) {
        key_data_t *k = key_data_new(connection);
        db_value_reset(zone);
        db_value_reset(hsm_key);
        db_value_from_int32(zone, 1);
        // Zone 1 and HSM key i+1 exist from fill; the keytag starts at kWrittenKeytag, above any
        // filled keytag (at most 65535), so main's DELETE removes only these rows.
        db_value_from_int32(hsm_key, static_cast<int32_t>(i + 1));
        if (key_data_set_zone_id(k, zone) != DB_OK ||
            key_data_set_hsm_key_id(k, hsm_key) != DB_OK || key_data_set_algorithm(k, 8) != DB_OK ||
            key_data_set_inception(k, 1700000000) != DB_OK ||
            key_data_set_role(k, KEY_DATA_ROLE_ZSK) != DB_OK ||
            key_data_set_keytag(k, kWrittenKeytag + static_cast<uint32_t>(i)) != DB_OK ||
            key_data_create(k) != DB_OK) {
            fail("key_data_create");
        }
        key_data_free(k);
    }
    db_value_free(hsm_key);
    db_value_free(zone);
    if (db_connection_transaction_commit(connection) != DB_OK) fail("commit");
}

void creates_raw(sqlite3 *db, sqlite3_stmt *insert, long rows) {
    exec(db, "BEGIN");
    for (long i = 0; i < rows; ++i) {
        // In the INSERT's column order: zoneId, hsmKeyId, algorithm, inception, role, introducing
        // 1, shouldRevoke, standby, activeZsk, publish and activeKsk all 0, dsAtParent, keytag,
        // minimize 0.
        const int values[] = {1,
                              static_cast<int>(i + 1),
                              8,
                              1700000000,
                              KEY_DATA_ROLE_ZSK,
                              1,
                              0,
                              0,
                              0,
                              0,
                              0,
                              KEY_DATA_DS_AT_PARENT_UNSUBMITTED,
                              static_cast<int>(kWrittenKeytag + i),
                              0};
        for (int column = 0; column < 14; ++column) {
            sqlite3_bind_int(insert, column + 1, values[column]);
        }
        // Placeholder 15 is rev, the last column in the INSERT.
        sqlite3_bind_int(insert, 15, 1);
        if (sqlite3_step(insert) != SQLITE_DONE) fail("raw insert");
        sqlite3_reset(insert);
    }
    exec(db, "COMMIT");
}

// With at_least the ratio is the speed-up reference/ours (per-row 50 ms and fetched 10 ms print
// 5.00x); otherwise it is ours/reference (30 ms against 12 ms prints 2.50x). The target is
// printed, not checked.
void report(const char *what, double reference, double ours, double target, bool at_least) {
    std::printf("    %-44s %9.2f ms   ratio %5.2fx (target %s %.1fx)\n", what, ours * 1e3,
                at_least ? reference / ours : ours / reference, at_least ? ">=" : "<=", target);
}

db_configuration_t *entry(const char *name, const char *value) {
    db_configuration_t *configuration = db_configuration_new();
    db_configuration_set_name(configuration, name);
    db_configuration_set_value(configuration, value);
    return configuration;
}

}  // namespace

int main(int argc, char **argv) {
    long rounds = 7;
    long rows = 10000;
    std::string only = "all";
    bench::parse(argc, argv,
                 "The object model beside prepared-once SQLite loops: (a) list reads in both\n"
                 "modes, (b) the associated fetch against per-row reads, (c) lookups by id,\n"
                 "(d) creates in one transaction. Best of ROUNDS interleaved rounds, CPU time.\n"
                 "To profile one part: --only get --rounds 30.",
                 {bench::count("--rounds", "ROUNDS", "rounds of each side", &rounds, 1, 1000),
                  bench::count("--rows", "ROWS", "rows of (a), (c) and (d); (b) takes a tenth",
                               &rows, 100, 1000000),
                  bench::choice("--only", "PART", "the part to run", &only,
                                {"all", "list", "fetch", "get", "create"})});
    // A part runs when --only names it or is "all".
    auto runs = [&](const char *part) { return only == "all" || only == part; };

    char dir_template[] = "/tmp/bench_objects.XXXXXX";
    // mkdtemp writes the made directory's name into dir_template, which main later removes with
    // rmdir.
    if (mkdtemp(dir_template) == nullptr) fail("mkdtemp");
    const std::string path = std::string(dir_template) + "/objects.db";
    std::ifstream schema_file(VLM_TESTDB_SQL);
    std::stringstream schema;
    schema << schema_file.rdbuf();
    // An empty read, whether the file is missing or empty, ends the run before any database is
    // made.
    if (schema.str().empty()) fail("cannot read the schema");

    sqlite3 *raw = nullptr;
    if (sqlite3_open_v2(path.c_str(), &raw,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        fail("open");
    }
    // Schema and rows go in through the raw connection before the object connection opens the same
    // file.
    exec(raw, schema.str());
    fill(raw, rows);
    const char *columns =
        "keyData.id, keyData.rev, keyData.zoneId, keyData.hsmKeyId, keyData.algorithm,"
        " keyData.inception, keyData.role, keyData.introducing, keyData.shouldRevoke,"
        " keyData.standby, keyData.activeZsk, keyData.publish, keyData.activeKsk,"
        " keyData.dsAtParent, keyData.keytag, keyData.minimize";
    // Both SELECTs share the same sixteen columns in order, because list_raw and lookups_raw read
    // them by position.
    sqlite3_stmt *all = prepare(raw, (std::string("SELECT ") + columns + " FROM keyData").c_str());
    sqlite3_stmt *by_id = prepare(
        raw, (std::string("SELECT ") + columns + " FROM keyData WHERE keyData.id = ?").c_str());
    // id is left out for SQLite to assign, and rev comes last as placeholder 15.
    sqlite3_stmt *insert = prepare(
        raw,
        "INSERT INTO keyData ( zoneId, hsmKeyId, algorithm, inception, role, introducing,"
        " shouldRevoke, standby, activeZsk, publish, activeKsk, dsAtParent, keytag, minimize,"
        " rev ) VALUES ( ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ? )");

    db_configuration_list_t *configuration_list = db_configuration_list_new();
    db_configuration_list_add(configuration_list, entry("backend", "sqlite"));
    db_configuration_list_add(configuration_list, entry("file", path.c_str()));
    db_connection_t *connection = db_connection_new();
    db_connection_set_configuration_list(connection, configuration_list);
    if (db_connection_setup(connection) != DB_OK || db_connection_connect(connection) != DB_OK) {
        fail("connect");
    }
    db_clause_list_t *linked = linked_rows();

    // Any measured time is below kNever, so the first round's time always becomes the best.
    constexpr double kNever = 1e9;
    double list_raw_best = kNever, stream_best = kNever, store_best = kNever;
    double per_row_best = kNever, fetched_best = kNever;
    double get_raw_best = kNever, get_best = kNever;
    double create_raw_best = kNever, create_best = kNever;
    walk raw_walk, stream_walk, store_walk;
    size_t raw_peak = 0, stream_peak = 0, store_peak = 0;
    if (runs("list")) {
        // Warmed first: each connection's page cache fills on its first read.
        list_raw(all, false);
        // Both sides read once untimed so their page caches are full before the peaks and timed
        // rounds.
        list_ours(connection, false, false);
        // Peaks are taken outside the timed rounds, the only calls with sampling on, each after
        // fresh_peak empties the pool.
        raw_peak = fresh_peak(connection, [&] { return list_raw(all, true); });
        stream_peak = fresh_peak(connection, [&] { return list_ours(connection, false, true); });
        store_peak = fresh_peak(connection, [&] { return list_ours(connection, true, true); });
    }
    // Reads first, then writes: a write through one connection empties the
    // page cache of the other, which would charge one side with re-reading.
    for (long round = 0; round < rounds; ++round) {
        // Within a round the order is raw, stream, store, and each round keeps the best time per
        // side.
        if (runs("list")) {
            list_raw_best =
                std::min(list_raw_best, seconds([&] { raw_walk = list_raw(all, false); }));
            stream_best = std::min(
                stream_best, seconds([&] { stream_walk = list_ours(connection, false, false); }));
            store_best = std::min(
                store_best, seconds([&] { store_walk = list_ours(connection, true, false); }));
            // Both object walks must equal the raw walk, and the raw walk must have seen every
            // row.
            if (!(stream_walk.seen == raw_walk.seen) || !(store_walk.seen == raw_walk.seen) ||
                raw_walk.seen.rows != rows) {
                fail("(a) the walks disagree");
            }
        }
        if (runs("fetch")) {
            sink per_row, fetched;
            per_row_best = std::min(per_row_best,
                                    seconds([&] { per_row = facts_per_row(connection, linked); }));
            fetched_best = std::min(fetched_best,
                                    seconds([&] { fetched = facts_fetched(connection, linked); }));
            // fill marks rows/10 rows with minimize = 1, so that is the expected count.
            if (!(per_row == fetched) || fetched.rows != rows / 10) fail("(b) the facts disagree");
        }
        if (runs("get")) {
            sink ours, reference;
            get_raw_best =
                std::min(get_raw_best, seconds([&] { reference = lookups_raw(by_id, rows); }));
            get_best = std::min(get_best, seconds([&] { ours = lookups_ours(connection, rows); }));
            // Only row counts are compared for (c).
            if (!(ours.rows == reference.rows)) fail("(c) the lookups disagree");
        }
    }
    const std::string forget =
        "DELETE FROM keyData WHERE keytag >= " + std::to_string(kWrittenKeytag);
    // Each side's rows are deleted before the other side writes, so every create round starts on
    // the same table.
    for (long round = 0; runs("create") && round < rounds; ++round) {
        create_raw_best =
            std::min(create_raw_best, seconds([&] { creates_raw(raw, insert, rows); }));
        exec(raw, forget);
        create_best = std::min(create_best, seconds([&] { creates_ours(connection, rows); }));
        exec(raw, forget);
    }

    std::printf("bench_objects: best of %ld rounds, %ld key data rows, on %s\n", rounds, rows,
                path.c_str());
    if (runs("list")) {
        std::printf("(a) key_data_list_get of %ld rows, walked\n", rows);
        std::printf("    %-44s %9.2f ms\n", "raw prepared SELECT, 16 columns decoded",
                    list_raw_best * 1e3);
        report("stream mode", list_raw_best, stream_best, 2.0, false);
        report("store mode", list_raw_best, store_best, 2.0, false);
        std::printf("    peak memory: raw %zu bytes, stream mode %zu bytes, store mode %zu bytes\n",
                    raw_peak, stream_peak, store_peak);
    }
    if (runs("fetch")) {
        std::printf("(b) %ld key data with zone, HSM key and key states\n", rows / 10);
        std::printf("    %-44s %9.2f ms\n", "per row: fetch_zone, fetch_hsm_key, load_key_states",
                    per_row_best * 1e3);
        report("associated fetch (speed-up)", per_row_best, fetched_best, 5.0, true);
    }
    if (runs("get")) {
        std::printf("(c) %ld key_data_get_by_id\n", rows);
        std::printf("    %-44s %9.2f ms\n", "raw prepared SELECT by id", get_raw_best * 1e3);
        report("key_data_get_by_id", get_raw_best, get_best, 2.5, false);
    }
    if (runs("create")) {
        std::printf("(d) %ld key_data_create in one transaction\n", rows);
        std::printf("    %-44s %9.2f ms\n", "raw prepared INSERT", create_raw_best * 1e3);
        report("key_data_create", create_raw_best, create_best, 2.0, false);
    }

    // The statements are finalized before sqlite3_close, which fails while statements remain open.
    db_clause_list_free(linked);
    db_connection_free(connection);
    db_configuration_list_free(configuration_list);
    sqlite3_finalize(insert);
    sqlite3_finalize(by_id);
    sqlite3_finalize(all);
    sqlite3_close(raw);
    // The file is unlinked first because rmdir succeeds only on an empty directory.
    unlink(path.c_str());
    rmdir(dir_template);
    return 0;
}
