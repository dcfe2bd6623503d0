/*
 * Measures how one database-layer connection that lists both servers of a primary/standby pair
 * recovers when the primary is killed and the standby promoted, and compares guarded-update
 * throughput against raw libpq before and after. run seeds the counters table over a raw
 * read-write connection, then drives counters (through the layer) and raw_counters (through libpq)
 * with the same timed loop. Each failover round stops the current primary at once, promotes on a
 * second thread while the main thread retries increments of row 1, then brings the pair back up
 * and swaps which server is stopped next. Both counter classes read a row and write it back
 * guarded by the revision they read, and report only acknowledged writes.
 */
#include "bench/db/bench_failover.h"

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/layer_connection.h"
#include "bench/common/postgres_server.h"
#include "db/db.h"

namespace bench_failover {

namespace {

// Must match the 100 rows that run inserts with generate_series(1, 100): throughput cycles ids
// 1..kSharedRows, and a missing row ends raw_counters::increment through fail.
constexpr int kSharedRows = 100;
// Each throughput call runs for this span on the monotonic clock.
constexpr double kThroughputSeconds = 2.0;

using bench::pg_result_ptr;

[[noreturn]] void fail(const std::string &what) {
    bench::pg_fail(what);
}

// The monotonic clock is used so that elapsed spans are not affected by changes to the wall clock;
// nanoseconds are folded into a double of seconds.
double now_seconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void run_script(const std::string &script, const std::string &arguments) {
    // The script path is single-quoted and the arguments are appended as they are, so callers
    // quote their own paths (run wraps pair.dir() in quotes); standard output is discarded, and
    // any nonzero status ends the run with the script's name.
    const std::string command = "'" VLM_SCRIPTS_DIR "/" + script + "' " + arguments + " >/dev/null";
    if (std::system(command.c_str()) != 0) fail(script + " failed");
}

db_clause_t *equal_clause(const char *field, const db_value_t *value) {
    db_clause_t *clause = db_clause_new();
    db_clause_set_field(clause, field);
    db_clause_set_type(clause, DB_CLAUSE_EQUAL);
    db_value_copy(db_clause_get_value(clause), value);
    return clause;
}

// Fields are added in the order given, and reads are taken by position, so this order fixes which
// index each column has in a result.
db_object_field_list_t *field_list(const std::vector<std::pair<const char *, db_type_t>> &columns) {
    db_object_field_list_t *list = db_object_field_list_new();
    for (const auto &[name, type] : columns) {
        db_object_field_t *field = db_object_field_new();
        db_object_field_set_name(field, name);
        db_object_field_set_type(field, type);
        db_object_field_list_add(list, field);
    }
    return list;
}

// Guarded increments of the shared rows through the layer: the counter
// read, raised and written back under the revision it was read with.
class counters {
  public:
    // The field order id, rev, value makes positions 0, 1 and 2 of each read result, which
    // increment relies on; value_field_ and the one-slot new_value_ are built once here and
    // refilled on every update.
    explicit counters(const db_connection_t *connection)
        : object_(db_object_new()),
          value_field_(field_list({{"value", DB_TYPE_INT64}})),
          new_value_(db_value_set_new(1)),
          id_(db_value_new()) {
        db_object_set_connection(object_, connection);
        db_object_set_table(object_, "counters");
        db_object_set_primary_key_name(object_, "id");
        db_object_set_object_field_list(object_, field_list({{"id", DB_TYPE_PRIMARY_KEY},
                                                             {"rev", DB_TYPE_REVISION},
                                                             {"value", DB_TYPE_INT64}}));
    }
    // Frees the members in the reverse of the order they were made.
    ~counters() {
        db_value_free(id_);
        db_value_set_free(new_value_);
        db_object_field_list_free(value_field_);
        db_object_free(object_);
    }
    // Copies are deleted because the destructor frees the raw pointers, so two copies would free
    // them twice.
    counters(const counters &) = delete;
    counters &operator=(const counters &) = delete;

    // One increment of row `row`; true when it was acknowledged.
    bool increment(int row) {
        // id_ is reused across calls, so it is reset before it takes the new row number.
        db_value_reset(id_);
        db_value_from_int32(id_, row);
        db_clause_list_t *by_id = db_clause_list_new();
        db_clause_list_add(by_id, equal_clause("id", id_));
        // A null result list is treated like a missing row: no update is tried and increment
        // returns false, which the failover loop counts as a failed try.
        db_result_list_t *rows = db_object_read(object_, nullptr, by_id);
        const db_result_t *found = rows != nullptr ? db_result_list_next(rows) : nullptr;
        bool done = false;
        if (found != nullptr) {
            const db_value_set_t *values = db_result_value_set(found);
            // The guard matches the row only under the id and revision just read; e.g. a read of
            // rev 5 and value 41 writes value 42 only where id = row and rev = 5. Any result other
            // than DB_OK counts as not done.
            db_clause_list_t *guard = db_clause_list_new();
            db_clause_list_add(guard, equal_clause("id", db_value_set_at(values, 0)));
            db_clause_list_add(guard, equal_clause("rev", db_value_set_at(values, 1)));
            db_value_reset(db_value_set_get(new_value_, 0));
            // The new value is the read value at position 2 plus one.
            db_value_from_int64(db_value_set_get(new_value_, 0),
                                *db_value_int64(db_value_set_at(values, 2)) + 1);
            done = db_object_update(object_, value_field_, new_value_, guard) == DB_OK;
            db_clause_list_free(guard);
        }
        db_result_list_free(rows);
        db_clause_list_free(by_id);
        return done;
    }

  private:
    db_object_t *object_;
    db_object_field_list_t *value_field_;
    db_value_set_t *new_value_;
    db_value_t *id_;
};

// The same increments with raw libpq: statements prepared once, then run.
class raw_counters {
  public:
    // The connection is opened from the caller's entries (in run they carry
    // target_session_attrs=read-write), and both statements are prepared once here; increment
    // executes them by name on every call.
    explicit raw_counters(const bench::pg_entries &entries)
        : connection_(bench::pg_connect(entries)) {
        bench::pg_prepare(connection_.get(), "read",
                          "SELECT \"id\", \"rev\", \"value\" FROM \"counters\" WHERE \"id\" = $1");
        bench::pg_prepare(connection_.get(), "update",
                          "UPDATE \"counters\" SET \"value\" = $1, \"rev\" = \"rev\" + 1"
                          " WHERE \"id\" = $2 AND \"rev\" = $3");
    }
    bool increment(int row) {
        const std::string id = std::to_string(row);
        const char *read_values[] = {id.c_str()};
        const pg_result_ptr read(
            PQexecPrepared(connection_.get(), "read", 1, read_values, nullptr, nullptr, 0));
        // Unlike counters::increment, a failed read or a missing row ends the program, so these
        // raw counters are only run while the pair is steady, before and after the failovers.
        if (PQresultStatus(read.get()) != PGRES_TUPLES_OK || PQntuples(read.get()) != 1) {
            fail("raw read");
        }
        // Parameters and results are text: e.g. "41" is parsed, raised and sent back as "42".
        const std::string value = std::to_string(std::atoll(PQgetvalue(read.get(), 0, 2)) + 1);
        // The revision is passed back exactly as read, so the UPDATE matches only if no other
        // write raised "rev" in between.
        const char *update_values[] = {value.c_str(), id.c_str(), PQgetvalue(read.get(), 0, 1)};
        const pg_result_ptr update(
            PQexecPrepared(connection_.get(), "update", 3, update_values, nullptr, nullptr, 0));
        if (PQresultStatus(update.get()) != PGRES_COMMAND_OK) fail("raw update");
        // PQcmdTuples gives the count of updated rows as text: "1" when the guard matched, "0"
        // when the revision had moved, which returns false.
        return std::atoi(PQcmdTuples(update.get())) == 1;
    }

  private:
    bench::pg_connection_ptr connection_;
};

// Acknowledged increments per second over kThroughputSeconds.
template <typename Counters>
double throughput(Counters &each) {
    long done = 0;
    const double start = now_seconds();
    double elapsed = 0;
    // row % kSharedRows + 1 cycles the ids 1..100 (100 wraps to 1); elapsed is recomputed in each
    // check, so the last value is the true span after the final increment.
    for (int row = 1; (elapsed = now_seconds() - start) < kThroughputSeconds;
         row = row % kSharedRows + 1) {
        done += each.increment(row) ? 1 : 0;
    }
    // Divides by the measured span, not the nominal two seconds: e.g. 9,000 acknowledged
    // increments over 2.0004 s give about 4,499 per second.
    return static_cast<double>(done) / elapsed;
}

// Sorts its own copy and takes the upper of the two middle values for an even count, e.g. index 2
// of four values.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

void run(int failovers) {
    const bench::postgres_server pair(true);
    bench::pg_entries raw_entries = pair.entries();
    // target_session_attrs=read-write makes libpq choose, among the listed hosts, a server that
    // accepts writes, so raw connections reach whichever server is primary.
    raw_entries["target_session_attrs"] = "read-write";
    {
        // The setup connection is scoped so it is closed before any timing; every counter starts
        // with rev 1 and value 0.
        const bench::pg_connection_ptr setup = bench::pg_connect(raw_entries);
        bench::pg_exec(setup.get(),
                       "CREATE TABLE \"counters\" (\"id\" integer PRIMARY KEY, \"rev\" bigint,"
                       " \"value\" bigint);"
                       "INSERT INTO \"counters\" SELECT i, 1, 0 FROM generate_series(1, 100) AS i");
    }
    bench::pg_entries entries = pair.entries();
    // Only the layer's entries get this timeout; the raw entries stay without it.
    entries["timeout"] = "30";
    const bench::layer_connection layer(entries);
    // ours keeps the same layer connection for the whole run, so the failover rounds measure how
    // that one connection follows the switch of primary.
    counters ours(layer.get());

    std::printf(
        "(d) failover of a primary with a synchronous standby, %d times: guarded\n"
        "    updates through one connection listing both servers\n",
        failovers);
    double raw_before = 0;
    {
        // Scoped so the raw connection is closed before the layer is measured; the after-figures
        // open a fresh one.
        raw_counters raw(raw_entries);
        raw_before = throughput(raw);
    }
    const double ours_before = throughput(ours);
    std::printf("    before: %8.0f updates/s raw libpq %8.0f updates/s ours  (%.2f of raw)\n",
                raw_before, ours_before, ours_before / raw_before);

    std::vector<double> recoveries, promotions, added;
    std::string primary = "a";
    for (int round = 0; round < failovers; ++round) {
        // stop_start is taken before the stop script and stopped after it returns, so the stop's
        // own time is printed apart.
        const double stop_start = now_seconds();
        run_script("stop-postgres.sh", "--immediate '" + pair.dir() + "/" + primary + "'");
        const double stopped = now_seconds();
        std::atomic<double> promoted{0};
        // Promotion runs on its own thread while this thread retries increments, so the first
        // acknowledged write is timed as it happens rather than after the promote script returns;
        // promoted is written there and read only after join.
        std::thread promotion([&] {
            run_script("promote-postgres.sh", "'" + pair.dir() + "'");
            promoted = now_seconds();
        });
        int tries = 0;
        // Each false return counts as one failed try; more than 1,000 failures end the run.
        while (!ours.increment(1)) {
            if (++tries > 1000) fail("no update succeeded after the failover");
        }
        const double first_update = now_seconds();
        promotion.join();
        const double promotion_seconds = promoted - stopped;
        recoveries.push_back(first_update - stop_start);
        promotions.push_back(promotion_seconds);
        // The time the layer needed beyond the promotion: e.g. stopped at 10.0 s, promotion 1.2 s
        // and first update at 11.5 s give +0.3 s; it is negative when the update was acknowledged
        // before the promote script returned.
        added.push_back(first_update - stopped - promotion_seconds);
        std::printf(
            "    failover %d: stop %.3f s, promotion %.3f s, first guarded update %.3f s "
            "after the stop began (%+.3f s beside the promotion), %d failed tries\n",
            round + 1, stopped - stop_start, promotion_seconds, first_update - stop_start,
            added.back(), tries);
        // Alternates between "a" and "b" so that the next round stops the other server.
        primary = primary == "a" ? "b" : "a";
        run_script("start-postgres-pair.sh", "'" + pair.dir() + "'");
    }
    std::printf(
        "    median: %.3f s from the stop to the first update, promotion %.3f s, the "
        "layer %+.3f s beside it\n",
        median(recoveries), median(promotions), median(added));

    double raw_after = 0;
    {
        raw_counters raw(raw_entries);
        raw_after = throughput(raw);
    }
    const double ours_after = throughput(ours);
    std::printf("    after:  %8.0f updates/s raw libpq %8.0f updates/s ours  (%.2f of raw)\n",
                raw_after, ours_after, ours_after / raw_after);
}

}  // namespace bench_failover
