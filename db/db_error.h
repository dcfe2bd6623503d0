/* Status codes of the database layer.
 *
 * Conventions of the whole database layer (db_*.h)
 * - Results: functions returning int report DB_OK (0) or DB_ERROR (1); there
 *   is no finer code. The *_not_empty predicates answer DB_OK when the thing
 *   exists and is complete. Functions returning a pointer return NULL on
 *   failure, including exhausted memory.
 * - NULL arguments: never crash; they give DB_ERROR, NULL, 0 or the empty
 *   enumerator as the result type demands.
 * - Ownership: *_new records are the caller's, released with the matching
 *   *_free (which accepts NULL). Texts given to setters are copied, except
 *   object field names, table names and enum sets, which are borrowed
 *   constants. Items reached by walking a list are borrowed from the list.
 * - Threads: records hold no locks; one record is used by one thread at a
 *   time. Only the SQLite backend keeps process-wide state (see
 *   db_backend_sqlite.h).
 * - Nothing logs except the backends. */
#ifndef VLM_DB_ERROR_H
#define VLM_DB_ERROR_H

#define DB_OK 0
#define DB_ERROR 1

#endif
