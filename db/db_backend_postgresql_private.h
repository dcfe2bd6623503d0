// Internal to the PostgreSQL backend: how it writes SQL, its private data,
// the state of an open read, the operations its table holds and the one
// way requests reach the server. Reachable from tests.
#ifndef VLM_DB_BACKEND_POSTGRESQL_PRIVATE_H
#define VLM_DB_BACKEND_POSTGRESQL_PRIVATE_H

#include <libpq-fe.h>

#include "common/owned.h"
#include "db/db_backend.h"
#include "db/db_backend_postgresql_statements.h"
#include "db/db_error_state.h"
#include "db/db_sql_private.h"

// How the PostgreSQL backend writes SQL: names in double quotes (the
// schema's names are case-sensitive), values as $1, $2, ..., each text in a
// buffer of 16 KiB on the stack. Every read is a round trip to the server,
// so a read by a list of ids should carry as many as it can: 16 KiB holds
// 500 to 700 clauses ' OR "keyData"."id" = $123' beside the read of any
// table of the schema. The protocol counts a statement's values in 16 bits.
inline constexpr db_sql_dialect kDbPostgresqlDialect = {
    .names = db_sql_names::double_quoted,
    .placeholders = db_sql_placeholders::numbered,
    .not_equal = "<>",
    .text_size = 16384,
    .parameters = 65535,
};

struct db_backend_postgresql {
    PGconn *connection;  // NULL while disconnected and once the connection is lost
    int initialized;     // set by initialize, cleared by shutdown
    int transaction;     // 1 between a successful begin and its commit or rollback
    // Set when the connection broke or the server stopped answering: every
    // request fails until disconnect, rather than going on in a new session
    // that has silently lost the old one's transaction.
    int lost;
    int timeout;  // seconds a request waits for a lock
    db_backend_postgresql_statements *statements;
    // Why the last request failed; the handle's, shared (db_error_state.h).
    db_error_state *error;
};
typedef struct db_backend_postgresql db_backend_postgresql_t;

// One open read, handed to its result list as next data. It holds the
// whole answer and nothing of the backend, so it outlives a disconnect.
struct db_backend_postgresql_read_state {
    PGresult *result;
    const db_object_t *object;  // borrowed; its field list decides the columns
    int field_count;
    int row;   // the next row to hand out
    int done;  // set at the end of the rows or at a row that cannot be read
    // Where a row that cannot be read is recorded; kept until the read ends.
    db_error_state *error;
};
typedef struct db_backend_postgresql_read_state db_backend_postgresql_read_state_t;

int db_backend_postgresql_initialize(void *data);
int db_backend_postgresql_shutdown(void *data);
int db_backend_postgresql_connect(void *data, const db_configuration_list_t *configuration_list);
int db_backend_postgresql_disconnect(void *data);
int db_backend_postgresql_create(void *data, const db_object_t *object,
                                 const db_object_field_list_t *object_field_list,
                                 const db_value_set_t *value_set);
db_result_list_t *db_backend_postgresql_read(void *data, const db_object_t *object,
                                             const db_join_list_t *join_list,
                                             const db_clause_list_t *clause_list);
int db_backend_postgresql_update(void *data, const db_object_t *object,
                                 const db_object_field_list_t *object_field_list,
                                 const db_value_set_t *value_set,
                                 const db_clause_list_t *clause_list);
int db_backend_postgresql_delete(void *data, const db_object_t *object,
                                 const db_clause_list_t *clause_list);
int db_backend_postgresql_count(void *data, const db_object_t *object,
                                const db_join_list_t *join_list,
                                const db_clause_list_t *clause_list, size_t *count);
int db_backend_postgresql_free(void *data);
int db_backend_postgresql_transaction_begin(void *data);
int db_backend_postgresql_transaction_commit(void *data);
int db_backend_postgresql_transaction_rollback(void *data);

// The backend behind `data` once initialized and connected, else NULL
// (recording why when there is a backend): every request needs both.
db_backend_postgresql_t *db_backend_postgresql_usable(void *data);

namespace db {
using pg_result_ptr = vlm::owned<PGresult, PQclear>;
}

// Runs `sql` with `count` parameters in text form (a NULL value is SQL
// NULL) through the connection's prepared statement for the text,
// preparing it first when the connection has none. The server's answer
// when it ran the statement; empty when it did not, after logging why.
db::pg_result_ptr db_backend_postgresql_execute(db_backend_postgresql_t *backend, const char *sql,
                                                int count, const char *const *values);

// The next function of the result lists that read returns.
db_result_t *db_backend_postgresql_fetch_row(void *data, int finish);

#endif
