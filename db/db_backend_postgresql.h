/* The PostgreSQL backend. See db_error.h for the conventions.
 *
 * Chosen with the configuration entry "backend" = "postgresql"; several
 * hosts that connect to one server share one key database. Entries, each
 * optional: "host" (a host name, an address or the folder of the server's
 * unix socket), "port", "dbname", "user", "password", and "timeout"
 * (seconds a request waits for a lock before it fails, default 30; also
 * the time allowed to connect). The connection is made with libpq from
 * these entries alone: absent ones get libpq's built-in defaults (the
 * socket folder and port libpq was built with, the name of the process's
 * user for both user and database), passed explicitly so that libpq's
 * environment variables (PGHOST, PGPORT, PGUSER, PGOPTIONS, PGSSLMODE and
 * the others with a built-in default) never apply. Without "password",
 * libpq still looks for one in PGPASSWORD and its password file; giving
 * "password" turns both off. The password is never logged.
 *
 * Requests are the SQLite backend's, written for PostgreSQL: values are
 * bound as parameters, names are quoted, each SQL text is prepared once per
 * connection. A read fetches its rows whole: its result list no longer
 * needs the connection, so a disconnect with a read still open succeeds and
 * the list still yields its rows. A server that does not answer within
 * "timeout" seconds plus one, or that closes the connection, makes the
 * request fail and drops the connection: every later request fails until
 * the backend is disconnected (and connected again). Inside a transaction,
 * a failed statement spoils the transaction (PostgreSQL's rule): its commit
 * fails and the transaction is over.
 *
 * Threads: one backend serves one thread at a time; backends share no
 * state. */
#ifndef VLM_DB_BACKEND_POSTGRESQL_H
#define VLM_DB_BACKEND_POSTGRESQL_H

#include "db/db_backend.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A handle whose data is a new disconnected PostgreSQL backend; NULL when
 * memory is exhausted. */
db_backend_handle_t *db_backend_postgresql_handle_new(void);

#ifdef __cplusplus
}
#endif

#endif
