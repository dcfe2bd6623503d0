/* The PostgreSQL backend. See db_error.h for the conventions.
 *
 * Chosen with the configuration entry "backend" = "postgresql"; several
 * hosts that connect to one server share one key database. Entries, each
 * optional: "host" (a host name, an address or the folder of the server's
 * unix socket), "port", "dbname", "user", "password",
 * "target_session_attrs", and "timeout" (seconds a request waits for a
 * lock before it fails, default 30; also the time allowed to connect). The
 * connection is made with libpq from these entries alone: absent ones get
 * libpq's built-in defaults (the socket folder and port libpq was built
 * with, the name of the process's user for both user and database), passed
 * explicitly so that libpq's environment variables (PGHOST, PGPORT, PGUSER,
 * PGOPTIONS, PGSSLMODE and the others with a built-in default) never apply.
 * Without "password", libpq still looks for one in PGPASSWORD and its
 * password file; giving "password" turns both off. The password is never
 * logged.
 *
 * Several servers: "host" may list several, separated by commas (a primary
 * and its standbys), with "port" one port for all or one for each. libpq
 * tries them in turn; "target_session_attrs" says which session to take
 * (libpq's words: "read-write", "primary", "any", ...), and is
 * "read-write" by default when several hosts are listed, so that a
 * connection always reaches the server that takes writes.
 *
 * Requests are the SQLite backend's, written for PostgreSQL: values are
 * bound as parameters, names are quoted, each SQL text is prepared once per
 * connection. A read fetches its rows whole: its result list no longer
 * needs the connection, so a disconnect with a read still open succeeds and
 * the list still yields its rows.
 *
 * A lost connection (the server closed it, or gave no answer within
 * "timeout" seconds plus one) fails nothing by itself:
 * - Outside a transaction, the next request, or the request that found the
 *   loss, connects again, to whichever listed server takes the session,
 *   trying for up to "timeout" seconds while none does (during a
 *   failover). It then runs on the new connection if it is a read (read,
 *   count, begin) or if it never left for the server. A create, update or
 *   delete whose answer was lost is never sent again: it may have been
 *   made. It fails with DB_ERROR_KIND_CONNECTION_LOST, and the caller
 *   decides: an update or delete guarded by a revision can be read again
 *   and retried safely (a revision that moved says it was made); a create
 *   is not guarded, so look for the row before making it again.
 * - Inside a transaction, the request that finds the loss fails with
 *   DB_ERROR_KIND_CONNECTION_LOST, and so does every later request until
 *   the caller ends the transaction: a rollback succeeds (the server rolled
 *   it back), a commit fails with the same kind. A commit whose own answer
 *   was lost may or may not have been made; its message says so. The next
 *   transaction begins on a new connection.
 * - When no listed server takes the session within "timeout" seconds, the
 *   request fails with DB_ERROR_KIND_CONNECTION_LOST and a message that
 *   names the servers tried and why each refused.
 * Inside a transaction, a failed statement spoils the transaction
 * (PostgreSQL's rule): its commit fails and the transaction is over.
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
