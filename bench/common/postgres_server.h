// A private PostgreSQL server for the benchmarks, never the system's own:
// scripts/start-postgres.sh starts it in a temporary folder, and it is
// stopped and removed when the object goes or the program exits (a
// benchmark's failure ends the program without unwinding). Clients reach
// it over its unix socket with its entries. Also the raw libpq calls the
// references make with the same entries.
#ifndef VLM_BENCH_COMMON_POSTGRES_SERVER_H
#define VLM_BENCH_COMMON_POSTGRES_SERVER_H

#include <libpq-fe.h>

#include <map>
#include <string>

#include "common/owned.h"

namespace bench {

using pg_connection_ptr = vlm::owned<PGconn, PQfinish>;
using pg_result_ptr = vlm::owned<PGresult, PQclear>;

// Configuration entries of the database layer: "backend", "host", "port",
// "dbname", "user" and "password".
using pg_entries = std::map<std::string, std::string>;

class postgres_server {
  public:
    // Exits with a message when the server does not start. With `pair`, a
    // primary with a synchronous standby (scripts/start-postgres-pair.sh),
    // both in the entries.
    explicit postgres_server(bool pair = false);
    ~postgres_server();
    postgres_server(const postgres_server &) = delete;
    postgres_server &operator=(const postgres_server &) = delete;

    const pg_entries &entries() const { return entries_; }
    const std::string &dir() const;

  private:
    pg_entries entries_;
};

// A raw libpq connection from the entries, as a program would make it.
pg_connection_ptr pg_connect(const pg_entries &entries);
// A statement without parameters, run as a simple query.
void pg_exec(PGconn *connection, const char *sql);
// `sql` prepared once on the server as `name`.
void pg_prepare(PGconn *connection, const char *name, const char *sql);

// Each failure ends the program with status 1: "<program>: <what>".
[[noreturn]] void pg_fail(const std::string &what);

}  // namespace bench

#endif
