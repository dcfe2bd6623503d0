/* Connections: a borrowed configuration list and the backend chosen from
 * it. See db_error.h for the conventions.
 *
 * Order of use: set the configuration list, db_connection_setup (creates
 * and initializes the backend named by the entry "backend"),
 * db_connection_connect, then requests through objects bound to the
 * connection. Free the objects first, then the connection (which
 * disconnects and frees its backend), then the configuration list.
 *
 * Memory: the rows of a result list belong to the list, and go back when
 * the list (or the last of them) is freed, on whichever thread that
 * happens; a loaded list keeps its rows after its connection disconnects
 * or is freed. The connection keeps some memory that its lists gave back
 * for its next reads, and gives it back when it disconnects. */
#ifndef VLM_DB_CONNECTION_H
#define VLM_DB_CONNECTION_H

#include <stddef.h>

#include "db/db_backend.h"
#include "db/db_clause.h"
#include "db/db_configuration.h"
#include "db/db_error.h"
#include "db/db_join.h"
#include "db/db_object.h"
#include "db/db_result.h"
#include "db/db_value.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct db_connection db_connection_t;
struct db_connection {
    const db_configuration_list_t *configuration_list; /* borrowed */
    db_backend_t *backend;                             /* owned */
    /* What the object model keeps per connection; internal, freed with the
     * connection (db_connection_private.h). */
    void *attachment;
    void (*attachment_free)(void *attachment);
};

db_connection_t *db_connection_new(void);
/* Frees the attachment and the backend, never the configuration list. */
void db_connection_free(db_connection_t *connection);
/* Borrows the list; DB_ERROR when one is already set. */
int db_connection_set_configuration_list(db_connection_t *connection,
                                         const db_configuration_list_t *configuration_list);
/* Gives the connection the backend named by the configuration entry
 * "backend"; DB_OK at once when it already has a backend. On failure the
 * connection stays without backend. */
int db_connection_setup(db_connection_t *connection);
int db_connection_connect(const db_connection_t *connection);
int db_connection_disconnect(const db_connection_t *connection);
int db_connection_create(const db_connection_t *connection, const db_object_t *object,
                         const db_object_field_list_t *object_field_list,
                         const db_value_set_t *value_set);
db_result_list_t *db_connection_read(const db_connection_t *connection, const db_object_t *object,
                                     const db_join_list_t *join_list,
                                     const db_clause_list_t *clause_list);
int db_connection_update(const db_connection_t *connection, const db_object_t *object,
                         const db_object_field_list_t *object_field_list,
                         const db_value_set_t *value_set, const db_clause_list_t *clause_list);
int db_connection_delete(const db_connection_t *connection, const db_object_t *object,
                         const db_clause_list_t *clause_list);
int db_connection_count(const db_connection_t *connection, const db_object_t *object,
                        const db_join_list_t *join_list, const db_clause_list_t *clause_list,
                        size_t *count);
int db_connection_transaction_begin(const db_connection_t *connection);
/* Begins a transaction for a writer: it holds the database's write lock
 * from its start (SQLite: BEGIN IMMEDIATE; PostgreSQL: a transaction-level
 * lock every writer takes), so that a second writer waits up to the
 * "timeout" entry and then fails as locked, instead of both reading the
 * same state and writing on it. Ended as any transaction. DB_ERROR for a
 * backend without it. */
int db_connection_transaction_begin_write(const db_connection_t *connection);
int db_connection_transaction_commit(const db_connection_t *connection);
int db_connection_transaction_rollback(const db_connection_t *connection);

/* Why the last request on the connection failed (see db_error.h): the kind
 * goes to *kind (may be NULL), the text is returned ("" after a success).
 * A connection without backend answers DB_ERROR_KIND_MISUSE. Never NULL. */
const char *db_connection_last_error(const db_connection_t *connection, db_error_kind_t *kind);
/* For the layers above: records a failure they found themselves (a lookup
 * that read no row, a row that does not parse) as the connection's last
 * one; DB_ERROR_KIND_NONE clears it. DB_ERROR without a backend. */
int db_connection_set_last_error(const db_connection_t *connection, db_error_kind_t kind,
                                 const char *text);

#ifdef __cplusplus
}
#endif

#endif
