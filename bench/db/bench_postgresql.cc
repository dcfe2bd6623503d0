/*
 * Benchmarks the database layer's PostgreSQL path against raw libpq on one private server: reading
 * a whole table, inserting 10,000 rows in one transaction, and concurrent guarded counter
 * increments from forked processes. run creates the three tables and prepares the raw statements
 * over one libpq connection, builds layer objects over a separate layer connection, then runs each
 * part enabled in settings. For (a) and (b) each round runs the raw work and then the layer's, and
 * measure keeps the best elapsed and CPU time of each; (a) also checks that both reads decoded the
 * same sums and row count. (c) reseeds the counters table, starts the worker processes together
 * through pipes and checks afterwards with SQL that no increment was lost.
 */
#include "bench/db/bench_postgresql.h"

#include <libpq-fe.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench/common/layer_connection.h"
#include "bench/common/postgres_server.h"
#include "common/owned.h"
#include "db/db.h"

namespace bench_postgresql {

namespace {

// Must equal the 100,000 rows run inserts with generate_series(0, 99999); both reads must return
// exactly this many rows.
constexpr int kReadRows = 100000;
constexpr int kInsertRows = 10000;
constexpr int kProcesses = 4;
// Must match the 100 rows shared_updates inserts, since raise_counters draws ids from 1 to
// kSharedRows.
constexpr int kSharedRows = 100;

using bench::layer_connection;
using bench::pg_result_ptr;
using bench::postgres_server;

void fail(const std::string &what) {
    std::fprintf(stderr, "bench_db: %s\n", what.c_str());
    std::exit(1);
}

// Both start at 1e9 so that the first measurement always replaces them through std::min.
struct times {
    double wall = 1e9;
    double cpu = 1e9;
};

// The caller picks the clock: CLOCK_MONOTONIC for elapsed time, CLOCK_THREAD_CPUTIME_ID for this
// thread's own CPU time, which leaves out the server's work.
double clock_seconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Keeps the best elapsed and the best CPU time of `work` over the rounds.
void measure(times *best, const std::function<void()> &work) {
    const double wall = clock_seconds(CLOCK_MONOTONIC);
    const double cpu = clock_seconds(CLOCK_THREAD_CPUTIME_ID);
    work();
    best->cpu = std::min(best->cpu, clock_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu);
    best->wall = std::min(best->wall, clock_seconds(CLOCK_MONOTONIC) - wall);
}

// Parses exactly `length` base-10 characters; if std::from_chars finds no number, it leaves number
// at 0.
long long whole(const char *text, int length) {
    long long number = 0;
    std::from_chars(text, text + length, number);
    return number;
}

// Accumulates the decoded values so the decoding is not skipped as dead work and the two reads can
// be compared field by field.
struct sink {
    long long numbers = 0;
    size_t text_bytes = 0;
    int rows = 0;
};

// Needs "bench_read" prepared on this connection; columns 0, 1, 2 are id, number, name, returned
// as text and parsed here.
sink read_raw(PGconn *connection) {
    sink total;
    const pg_result_ptr result(
        PQexecPrepared(connection, "bench_read", 0, nullptr, nullptr, nullptr, 0));
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) fail("raw read");
    const PGresult *rows = result.get();
    for (int row = 0, count = PQntuples(rows); row < count; ++row) {
        total.numbers += whole(PQgetvalue(rows, row, 0), PQgetlength(rows, row, 0));
        total.numbers += whole(PQgetvalue(rows, row, 1), PQgetlength(rows, row, 1));
        total.text_bytes += std::strlen(PQgetvalue(rows, row, 2));
        ++total.rows;
    }
    return total;
}

// Reads every row, since no clause list is given; positions 0, 1, 2 are id, number and name in the
// order of the field list run builds, and both integers are read as int32.
sink read_ours(const db_object_t *object) {
    sink total;
    db_result_list_t *results = db_object_read(object, nullptr, nullptr);
    if (results == nullptr) fail("db_object_read");
    while (const db_result_t *result = db_result_list_next(results)) {
        const db_value_set_t *values = db_result_value_set(result);
        total.numbers += *db_value_int32(db_value_set_at(values, 0));
        total.numbers += *db_value_int32(db_value_set_at(values, 1));
        total.text_bytes += std::strlen(db_value_text(db_value_set_at(values, 2)));
        ++total.rows;
    }
    db_result_list_free(results);
    return total;
}

// The values array points at the two buffers, which are rewritten in place each row; 16 bytes hold
// any int and "row name " plus an int fits in 32.
void insert_raw(PGconn *connection) {
    bench::pg_exec(connection, "BEGIN");
    char number[16], name[32];
    const char *values[2] = {number, name};
    for (int i = 0; i < kInsertRows; ++i) {
        std::snprintf(number, sizeof number, "%d", i);
        std::snprintf(name, sizeof name, "row name %d", i);
        const pg_result_ptr result(
            PQexecPrepared(connection, "bench_insert", 2, values, nullptr, nullptr, 0));
        if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) fail("raw insert");
    }
    bench::pg_exec(connection, "COMMIT");
}

// Begins and commits through the connection's backend handle so every db_object_create falls in
// one transaction, as BEGIN and COMMIT do for insert_raw; the value set follows the field order
// number, name, and the id is left to the identity default.
void insert_ours(const db_connection_t *connection, const db_object_t *object,
                 const db_object_field_list_t *fields) {
    const db_backend_handle_t *handle = connection->backend->handle;
    if (db_backend_handle_transaction_begin(handle) != DB_OK) fail("begin");
    db_value_set_t *values = db_value_set_new(2);
    char name[32];
    for (int i = 0; i < kInsertRows; ++i) {
        std::snprintf(name, sizeof name, "row name %d", i);
        db_value_reset(db_value_set_get(values, 0));
        db_value_reset(db_value_set_get(values, 1));
        db_value_from_int32(db_value_set_get(values, 0), i);
        db_value_from_text(db_value_set_get(values, 1), name);
        if (db_object_create(object, fields, values) != DB_OK) fail("db_object_create");
    }
    db_value_set_free(values);
    if (db_backend_handle_transaction_commit(handle) != DB_OK) fail("commit");
}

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

db_object_t *make_object(const db_connection_t *connection, const char *table,
                         db_object_field_list_t *fields) {
    db_object_t *object = db_object_new();
    db_object_set_connection(object, connection);
    db_object_set_table(object, table);
    db_object_set_primary_key_name(object, "id");
    db_object_set_object_field_list(object, fields);
    return object;
}

db_clause_t *equal_clause(const char *field, const db_value_t *value) {
    db_clause_t *clause = db_clause_new();
    db_clause_set_field(clause, field);
    db_clause_set_type(clause, DB_CLAUSE_EQUAL);
    db_value_copy(db_clause_get_value(clause), value);
    return clause;
}

// updated counts updates that returned DB_OK; refused counts every other result.
struct worker_report {
    long updated = 0;
    long refused = 0;
};

// One process of (c): `updates` successful guarded increments on rows
// drawn at random, each read, raised and written back under the revision
// it was read with.
worker_report raise_counters(const db_object_t *counters, long updates, unsigned seed) {
    // A refusal does not count toward `updates`, so each process loops until exactly that many
    // updates succeed; rand_r on the per-process seed gives ids 1 + r % 100, i.e. 1 to 100.
    worker_report report;
    const db_object_field_list_t *value_field = field_list({{"value", DB_TYPE_INT64}});
    db_value_set_t *new_value = db_value_set_new(1);
    db_value_t *id = db_value_new();
    while (report.updated < updates) {
        db_value_reset(id);
        db_value_from_int32(id, 1 + static_cast<int>(rand_r(&seed) % kSharedRows));
        db_clause_list_t *by_id = db_clause_list_new();
        db_clause_list_add(by_id, equal_clause("id", id));
        db_result_list_t *rows = db_object_read(counters, nullptr, by_id);
        const db_result_t *row = db_result_list_next(rows);
        // A row that is not found ends the worker through fail.
        if (row == nullptr) fail("counter read");
        const db_value_set_t *values = db_result_value_set(row);
        db_clause_list_t *guard = db_clause_list_new();
        db_clause_list_add(guard, equal_clause("id", db_value_set_at(values, 0)));
        db_clause_list_add(guard, equal_clause("rev", db_value_set_at(values, 1)));
        db_value_reset(db_value_set_get(new_value, 0));
        db_value_from_int64(db_value_set_get(new_value, 0),
                            *db_value_int64(db_value_set_at(values, 2)) + 1);
        db_result_list_free(rows);
        // After a success or a refusal, the next pass draws a new random row; there is no pause
        // between tries.
        if (db_object_update(counters, value_field, new_value, guard) == DB_OK) {
            ++report.updated;
        } else {
            ++report.refused;
        }
        db_clause_list_free(guard);
        db_clause_list_free(by_id);
    }
    db_value_free(id);
    db_value_set_free(new_value);
    db_object_field_list_free(const_cast<db_object_field_list_t *>(value_field));
    return report;
}

void shared_updates(const postgres_server &postgres, PGconn *raw, long updates_each) {
    // Reseeds all 100 rows with rev 1 and value 0, so every row starts with rev equal to value
    // plus one, the relation the final query checks.
    bench::pg_exec(raw, "DELETE FROM \"counters\"");
    bench::pg_exec(raw,
                   "INSERT INTO \"counters\" (\"id\", \"rev\", \"value\")"
                   " SELECT i, 1, 0 FROM generate_series(1, 100) AS i");
    // ready carries one byte per child once it has connected, go one byte per child to start,
    // reports each child's worker_report; all are made before forking so every child shares them.
    int ready[2], go[2], reports[2];
    if (pipe(ready) != 0 || pipe(go) != 0 || pipe(reports) != 0) fail("pipe");
    std::vector<pid_t> children;
    for (int child = 0; child < kProcesses; ++child) {
        const pid_t pid = fork();
        if (pid < 0) fail("fork");
        if (pid == 0) {
            // The parent's connections stay the parent's: never used here.
            worker_report report;
            {
                layer_connection own(postgres.entries());
                db_object_t *counters = make_object(own.get(), "counters",
                                                    field_list({{"id", DB_TYPE_PRIMARY_KEY},
                                                                {"rev", DB_TYPE_REVISION},
                                                                {"value", DB_TYPE_INT64}}));
                char byte = 0;
                // The handshake keeps connection setup out of the timing: the child reports it is
                // ready and blocks until the parent sends its go byte.
                if (write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1) _exit(2);
                // 7919 * (child + 1) gives each child a different, repeatable sequence of rows.
                report = raise_counters(counters, updates_each, 7919u * (child + 1));
                db_object_free(counters);
            }
            // The report is written as raw bytes and read back with the same size; at two longs it
            // is far below PIPE_BUF, so each write is atomic and reports from different children
            // never interleave.
            if (write(reports[1], &report, sizeof report) != sizeof report) _exit(3);
            // _exit skips the atexit handlers and static destructors copied from the parent.
            _exit(0);
        }
        children.push_back(pid);
    }
    // The parent closes its write ends so that, once every child has exited, a read for a missing
    // byte or report gets end of file instead of blocking forever.
    close(ready[1]);
    close(reports[1]);
    char byte = 0;
    for (int child = 0; child < kProcesses; ++child) {
        if (read(ready[0], &byte, 1) != 1) fail("a worker did not connect");
    }
    // Timing starts only after every worker has connected, just before they are released.
    const double start = clock_seconds(CLOCK_MONOTONIC);
    for (int child = 0; child < kProcesses; ++child) {
        if (write(go[1], &byte, 1) != 1) fail("go");
    }
    worker_report total;
    // Reports arrive in whatever order the children finish; only the totals are used.
    for (int child = 0; child < kProcesses; ++child) {
        worker_report report;
        if (read(reports[0], &report, sizeof report) != sizeof report) fail("a worker failed");
        total.updated += report.updated;
        total.refused += report.refused;
    }
    // The clock stops at the last report, before the children are reaped.
    const double elapsed = clock_seconds(CLOCK_MONOTONIC) - start;
    for (pid_t pid : children) {
        int status = 0;
        // A child that exited by a signal or with a nonzero status fails the whole benchmark.
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fail("a worker failed");
        }
    }
    close(ready[0]);
    close(go[0]);
    close(go[1]);
    close(reports[0]);

    // Every acknowledged increment adds one to a value that started at 0, so the sum must equal
    // total.updated (e.g. 4 × 500 = 2,000); the filter counts rows whose rev is no longer value
    // plus one.
    const pg_result_ptr sums(PQexec(raw,
                                    "SELECT sum(\"value\"), count(*) FILTER"
                                    " (WHERE \"rev\" <> \"value\" + 1) FROM \"counters\""));
    if (PQresultStatus(sums.get()) != PGRES_TUPLES_OK) fail("sum");
    const long long stored = std::atoll(PQgetvalue(sums.get(), 0, 0));
    const long long odd_revisions = std::atoll(PQgetvalue(sums.get(), 0, 1));
    std::printf("(c) %d processes, guarded read-modify-update of %d shared rows\n", kProcesses,
                kSharedRows);
    std::printf(
        "    %ld updates in %.2f s: %.0f updates/s; %ld refused by the revision guard and "
        "retried; %lld lost\n",
        total.updated, elapsed, static_cast<double>(total.updated) / elapsed, total.refused,
        total.updated - stored);
    // Fails when any acknowledged update is missing from the sum or any row's revision is out of
    // step with its value.
    if (stored != total.updated || odd_revisions != 0) fail("updates were lost");
}

// Ratios are ours over raw: e.g. 130 ms against 100 ms prints 1.30x.
void print_pair(const char *raw_label, const times &raw, const char *ours_label,
                const times &ours) {
    std::printf("    %-30s %8.2f ms elapsed %8.2f ms CPU\n", raw_label, raw.wall * 1e3,
                raw.cpu * 1e3);
    std::printf(
        "    %-30s %8.2f ms elapsed %8.2f ms CPU   ratio %.2fx elapsed (target <= 1.30x), "
        "%.2fx CPU\n",
        ours_label, ours.wall * 1e3, ours.cpu * 1e3, ours.wall / raw.wall, ours.cpu / raw.cpu);
}

}  // namespace

void run(const settings &what) {
    const postgres_server postgres;
    bench::pg_connection_ptr raw = bench::pg_connect(postgres.entries());
    bench::pg_exec(
        raw.get(),
        "CREATE TABLE \"bench\" (\"id\" integer GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,"
        " \"number\" integer, \"name\" text);"
        "CREATE TABLE \"inserted\" (\"id\" integer GENERATED BY DEFAULT AS IDENTITY"
        " PRIMARY KEY, \"number\" integer, \"name\" text);"
        "CREATE TABLE \"counters\" (\"id\" integer PRIMARY KEY, \"rev\" bigint,"
        " \"value\" bigint);"
        "INSERT INTO \"bench\" (\"number\", \"name\") SELECT i, 'row name ' || i"
        " FROM generate_series(0, 99999) AS i");
    // VACUUM ANALYZE settles the table's statistics and visibility before any read is timed.
    bench::pg_exec(raw.get(), "VACUUM ANALYZE \"bench\"");
    bench::pg_prepare(
        raw.get(), "bench_read",
        "SELECT \"bench\".\"id\", \"bench\".\"number\", \"bench\".\"name\" FROM \"bench\"");
    bench::pg_prepare(raw.get(), "bench_insert",
                      "INSERT INTO \"inserted\" ( \"number\", \"name\" ) VALUES ( $1, $2 )");

    const layer_connection layer(postgres.entries());
    db_object_t *bench = make_object(
        layer.get(), "bench",
        field_list(
            {{"id", DB_TYPE_PRIMARY_KEY}, {"number", DB_TYPE_INT32}, {"name", DB_TYPE_TEXT}}));
    db_object_t *inserted = make_object(
        layer.get(), "inserted",
        field_list(
            {{"id", DB_TYPE_PRIMARY_KEY}, {"number", DB_TYPE_INT32}, {"name", DB_TYPE_TEXT}}));
    // The insert fields leave out id, so the identity column assigns it, as in the raw INSERT.
    db_object_field_list_t *insert_fields =
        field_list({{"number", DB_TYPE_INT32}, {"name", DB_TYPE_TEXT}});

    std::printf("bench_db: PostgreSQL over its unix socket, best of %ld rounds\n", what.rounds);
    if (what.read) {
        times raw_read, our_read;
        for (long round = 0; round < what.rounds; ++round) {
            sink raw_sink, our_sink;
            measure(&raw_read, [&] { raw_sink = read_raw(raw.get()); });
            measure(&our_read, [&] { our_sink = read_ours(bench); });
            // The sums, text bytes and row counts are compared every round, so a read that decodes
            // differently ends the run.
            if (raw_sink.numbers != our_sink.numbers ||
                raw_sink.text_bytes != our_sink.text_bytes || raw_sink.rows != kReadRows ||
                our_sink.rows != kReadRows) {
                fail("the two reads disagree");
            }
        }
        std::printf("(a) read %d rows x 3 columns\n", kReadRows);
        print_pair("raw PQexecPrepared + decode", raw_read, "db_object_read + next", our_read);
    }
    if (what.insert) {
        times raw_insert, our_insert;
        for (long round = 0; round < what.rounds; ++round) {
            // Each insert run starts from an empty table, so neither side pays for rows the other
            // left behind.
            bench::pg_exec(raw.get(), "TRUNCATE \"inserted\"");
            measure(&raw_insert, [&] { insert_raw(raw.get()); });
            bench::pg_exec(raw.get(), "TRUNCATE \"inserted\"");
            measure(&our_insert, [&] { insert_ours(layer.get(), inserted, insert_fields); });
        }
        std::printf("(b) insert %d rows in one transaction\n", kInsertRows);
        print_pair("raw PQexecPrepared per row", raw_insert, "db_object_create", our_insert);
    }
    // The raw connection is used only to reseed and check the counters; each worker opens its own
    // layer connection.
    if (what.update) shared_updates(postgres, raw.get(), what.updates_each);

    db_object_field_list_free(insert_fields);
    db_object_free(inserted);
    db_object_free(bench);
}

}  // namespace bench_postgresql
