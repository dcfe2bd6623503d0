// The PostgreSQL half of bench_db: the database layer's postgresql backend
// beside raw libpq calls doing the same work, on a private server that
// scripts/start-postgres.sh starts in a temporary folder (stopped and
// removed at the end), over its unix socket:
//   (a) reading 100,000 rows of a three-column table through db_object_read
//       and the result list, against PQexecPrepared of a statement prepared
//       once and a loop decoding the same columns;
//   (b) inserting 10,000 rows in one transaction through db_object_create,
//       against PQexecPrepared of a statement prepared once per row;
//   (c) four processes, each with its own connection, raising counters in
//       100 shared rows by read-modify-update guarded by the revision,
//       retrying whenever the guard refuses: updates per second, refusals,
//       and the updates lost (there must be none).
// Elapsed time counts for (a) and (b), since the server's work is part of
// the request; the client's own CPU time is printed beside it.
#ifndef VLM_BENCH_DB_BENCH_POSTGRESQL_H
#define VLM_BENCH_DB_BENCH_POSTGRESQL_H

namespace bench_postgresql {

struct settings {
    long rounds = 9;
    bool read = true;
    bool insert = true;
    bool update = true;
    long updates_each = 500;  // successful updates per process in (c)
};

// Prints the figures; exits with a message on any failure.
void run(const settings &what);

}  // namespace bench_postgresql

#endif
