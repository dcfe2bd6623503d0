/* Status codes of the database layer, and why a request failed.
 *
 * Conventions of the whole database layer (db_*.h)
 * - Results: functions returning int report DB_OK (0) or DB_ERROR (1); there
 *   is no finer code. The *_not_empty predicates answer DB_OK when the thing
 *   exists and is complete. Functions returning a pointer return NULL on
 *   failure, including exhausted memory.
 * - Causes: each connection keeps why its last request failed, as SQLite
 *   keeps sqlite3_errmsg: db_connection_last_error gives the kind below and
 *   one line of text (the backend's own message with its code: SQLite's
 *   extended result code, PostgreSQL's SQLSTATE). Every request made through
 *   the connection starts by clearing it, and every failed request leaves a
 *   kind other than DB_ERROR_KIND_NONE. A fetched result list sets it when
 *   its walk ends: DB_ERROR_KIND_NONE at the end of the rows, the failure's
 *   kind at a row that could not be read, so a NULL from
 *   db_result_list_next is told apart by asking the connection at once. The
 *   layer itself never answers DB_ERROR_KIND_NOT_FOUND: a read that finds
 *   no row succeeds with an empty list; the layers above record it when a
 *   lookup comes back empty (db_connection_set_last_error).
 * - NULL arguments: never crash; they give DB_ERROR, NULL, 0 or the empty
 *   enumerator as the result type demands.
 * - Ownership: *_new records are the caller's, released with the matching
 *   *_free (which accepts NULL). Texts given to setters are copied, except
 *   object field names, table names and enum sets, which are borrowed
 *   constants. Items reached by walking a list are borrowed from the list.
 *   The text of db_connection_last_error belongs to the connection and
 *   stays valid until its next request.
 * - Threads: records hold no locks; one record is used by one thread at a
 *   time (a connection together with the lists read from it). Only the
 *   SQLite backend keeps process-wide state (see db_backend_sqlite.h).
 * - Nothing logs except the backends. */
#ifndef VLM_DB_ERROR_H
#define VLM_DB_ERROR_H

#define DB_OK 0
#define DB_ERROR 1

/* Why a request failed. The numbers are fixed. */
typedef enum db_error_kind {
    DB_ERROR_KIND_NONE = 0,            /* the last request succeeded */
    DB_ERROR_KIND_NOT_FOUND = 1,       /* a lookup read without failure and found no row */
    DB_ERROR_KIND_BUSY = 2,            /* locked by another writer, given up without waiting */
    DB_ERROR_KIND_LOCK_TIMEOUT = 3,    /* locked by another writer for the whole timeout */
    DB_ERROR_KIND_CONSTRAINT = 4,      /* a unique, foreign key or not-null rule refused a row */
    DB_ERROR_KIND_CONNECTION_LOST = 5, /* the server closed the connection or stopped answering */
    DB_ERROR_KIND_UNREACHABLE = 6,     /* no connection could be made */
    DB_ERROR_KIND_IO = 7,              /* an I/O error, a full disk or a damaged file */
    DB_ERROR_KIND_NO_MEMORY = 8,       /* memory ran out */
    DB_ERROR_KIND_MISUSE = 9,          /* a bad argument, or a request in the wrong state */
    DB_ERROR_KIND_REVISION = 10,       /* the row changed or went since it was read */
    DB_ERROR_KIND_SCHEMA = 11,         /* a table or column the request names is missing */
    DB_ERROR_KIND_READ_ONLY = 12,      /* the database takes no writes */
    DB_ERROR_KIND_BAD_ROW = 13,        /* a stored row that cannot be read as its type */
    DB_ERROR_KIND_OTHER = 14           /* anything else; the text says what */
} db_error_kind_t;

#ifdef __cplusplus
extern "C" {
#endif

/* A short name of the kind ("not found", "busy", ...); "unknown" for a
 * number outside the list. */
const char *db_error_kind_name(db_error_kind_t kind);

#ifdef __cplusplus
}
#endif

#endif
