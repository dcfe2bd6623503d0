/* The SQLite backend. See db_error.h for the conventions; the registry
 * (db_backend_registry.h) makes it for "backend" = "sqlite".
 *
 * Configuration entries: "file" (required; an existing database file, never
 * created), "timeout" (seconds a busy connection keeps waiting, default 30)
 * and "usleep" (microseconds of one busy wait, default 200000). Values reach
 * SQLite only as bound parameters; table and column names come from object
 * descriptions and are not quoted. A table with a field of type
 * DB_TYPE_REVISION is guarded against concurrent writers: updates and
 * deletes must name the expected revision in a clause and fail when no row
 * holds it.
 *
 * Threads: one backend serves one thread at a time. All SQLite backends of
 * the process share one mutex and condition variable for their busy waits;
 * initialize backends from one thread only. */
#ifndef VLM_DB_BACKEND_SQLITE_H
#define VLM_DB_BACKEND_SQLITE_H

#include "db/db_backend.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A handle whose data is a new disconnected SQLite backend; NULL when
 * memory is exhausted. */
db_backend_handle_t *db_backend_sqlite_handle_new(void);

#ifdef __cplusplus
}
#endif

#endif
