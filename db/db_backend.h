/* Backend handles and backends. See db_error.h for the conventions.
 *
 * A backend handle is a backend's table of operations with the backend's
 * private data, which every slot receives first. The dispatch operations
 * check the arguments a request requires, then call the slot unchanged and
 * return its result; an empty slot gives DB_ERROR (NULL for read). A
 * backend owns a name and a handle. */
#ifndef VLM_DB_BACKEND_H
#define VLM_DB_BACKEND_H

#include <stddef.h>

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

typedef int (*db_backend_handle_initialize_t)(void *data);
typedef int (*db_backend_handle_shutdown_t)(void *data);
typedef int (*db_backend_handle_connect_t)(void *data,
                                           const db_configuration_list_t *configuration_list);
typedef int (*db_backend_handle_disconnect_t)(void *data);
typedef int (*db_backend_handle_create_t)(void *data, const db_object_t *object,
                                          const db_object_field_list_t *object_field_list,
                                          const db_value_set_t *value_set);
typedef db_result_list_t *(*db_backend_handle_read_t)(void *data, const db_object_t *object,
                                                      const db_join_list_t *join_list,
                                                      const db_clause_list_t *clause_list);
typedef int (*db_backend_handle_update_t)(void *data, const db_object_t *object,
                                          const db_object_field_list_t *object_field_list,
                                          const db_value_set_t *value_set,
                                          const db_clause_list_t *clause_list);
typedef int (*db_backend_handle_delete_t)(void *data, const db_object_t *object,
                                          const db_clause_list_t *clause_list);
typedef int (*db_backend_handle_count_t)(void *data, const db_object_t *object,
                                         const db_join_list_t *join_list,
                                         const db_clause_list_t *clause_list, size_t *count);
typedef int (*db_backend_handle_free_t)(void *data);
typedef int (*db_backend_handle_transaction_begin_t)(void *data);
typedef int (*db_backend_handle_transaction_commit_t)(void *data);
typedef int (*db_backend_handle_transaction_rollback_t)(void *data);

struct db_error_state;
struct db_row_pool;
struct db_sql_dialect;
struct db_schema_functions;

/* A backend's operations and how it writes SQL. Each backend keeps one
 * table, static and constant, and points its handles at it; the members
 * end in _function because "delete" is reserved in C++. The dialect is
 * internal to the layer; NULL for a backend that writes no SQL. */
typedef struct db_backend_functions db_backend_functions_t;
struct db_backend_functions {
    db_backend_handle_initialize_t initialize_function;
    db_backend_handle_shutdown_t shutdown_function;
    db_backend_handle_connect_t connect_function;
    db_backend_handle_disconnect_t disconnect_function;
    db_backend_handle_create_t create_function;
    db_backend_handle_read_t read_function;
    db_backend_handle_update_t update_function;
    db_backend_handle_delete_t delete_function;
    db_backend_handle_count_t count_function;
    db_backend_handle_free_t free_function;
    db_backend_handle_transaction_begin_t transaction_begin_function;
    db_backend_handle_transaction_commit_t transaction_commit_function;
    db_backend_handle_transaction_rollback_t transaction_rollback_function;
    const struct db_sql_dialect *dialect;
    /* What the backend does beyond the requests above (a writer's
     * transaction, tables and indexes, its catalog); internal to the layer,
     * NULL for a backend without it. */
    const struct db_schema_functions *schema;
};

/* Use the functions below rather than the members. functions is the table
 * requests go through, never NULL: a backend's own table, or own_functions,
 * which a new handle starts with and which every setter writes (after
 * copying the table in use into it). error_state is made with the handle
 * and shared with its backend and connection: why the last request failed
 * (see db_error.h). row_pool too is made with the handle and shared with
 * its backend: the memory the connection keeps for its next reads
 * (internal to the layer). */
typedef struct db_backend_handle db_backend_handle_t;
struct db_backend_handle {
    void *data;
    const db_backend_functions_t *functions;
    db_backend_functions_t own_functions;
    struct db_error_state *error_state;
    struct db_row_pool *row_pool;
};

db_backend_handle_t *db_backend_handle_new(void);
/* Calls the disconnect slot, then the free slot (results ignored), then
 * frees the handle. */
void db_backend_handle_free(db_backend_handle_t *backend_handle);
/* Each setter replaces its slot (NULL clears it); DB_ERROR only for a NULL
 * handle. */
int db_backend_handle_set_initialize(db_backend_handle_t *backend_handle,
                                     db_backend_handle_initialize_t initialize_function);
int db_backend_handle_set_shutdown(db_backend_handle_t *backend_handle,
                                   db_backend_handle_shutdown_t shutdown_function);
int db_backend_handle_set_connect(db_backend_handle_t *backend_handle,
                                  db_backend_handle_connect_t connect_function);
int db_backend_handle_set_disconnect(db_backend_handle_t *backend_handle,
                                     db_backend_handle_disconnect_t disconnect_function);
int db_backend_handle_set_create(db_backend_handle_t *backend_handle,
                                 db_backend_handle_create_t create_function);
int db_backend_handle_set_read(db_backend_handle_t *backend_handle,
                               db_backend_handle_read_t read_function);
int db_backend_handle_set_update(db_backend_handle_t *backend_handle,
                                 db_backend_handle_update_t update_function);
int db_backend_handle_set_delete(db_backend_handle_t *backend_handle,
                                 db_backend_handle_delete_t delete_function);
int db_backend_handle_set_count(db_backend_handle_t *backend_handle,
                                db_backend_handle_count_t count_function);
int db_backend_handle_set_free(db_backend_handle_t *backend_handle,
                               db_backend_handle_free_t free_function);
int db_backend_handle_set_transaction_begin(
    db_backend_handle_t *backend_handle,
    db_backend_handle_transaction_begin_t transaction_begin_function);
int db_backend_handle_set_transaction_commit(
    db_backend_handle_t *backend_handle,
    db_backend_handle_transaction_commit_t transaction_commit_function);
int db_backend_handle_set_transaction_rollback(
    db_backend_handle_t *backend_handle,
    db_backend_handle_transaction_rollback_t transaction_rollback_function);
/* Data can be set once; DB_ERROR when already set. */
int db_backend_handle_set_data(db_backend_handle_t *backend_handle, void *data);

int db_backend_handle_initialize(const db_backend_handle_t *backend_handle);
int db_backend_handle_shutdown(const db_backend_handle_t *backend_handle);
int db_backend_handle_connect(const db_backend_handle_t *backend_handle,
                              const db_configuration_list_t *configuration_list);
int db_backend_handle_disconnect(const db_backend_handle_t *backend_handle);
int db_backend_handle_create(const db_backend_handle_t *backend_handle, const db_object_t *object,
                             const db_object_field_list_t *object_field_list,
                             const db_value_set_t *value_set);
db_result_list_t *db_backend_handle_read(const db_backend_handle_t *backend_handle,
                                         const db_object_t *object, const db_join_list_t *join_list,
                                         const db_clause_list_t *clause_list);
int db_backend_handle_update(const db_backend_handle_t *backend_handle, const db_object_t *object,
                             const db_object_field_list_t *object_field_list,
                             const db_value_set_t *value_set, const db_clause_list_t *clause_list);
int db_backend_handle_delete(const db_backend_handle_t *backend_handle, const db_object_t *object,
                             const db_clause_list_t *clause_list);
int db_backend_handle_count(const db_backend_handle_t *backend_handle, const db_object_t *object,
                            const db_join_list_t *join_list, const db_clause_list_t *clause_list,
                            size_t *count);
int db_backend_handle_transaction_begin(const db_backend_handle_t *backend_handle);
int db_backend_handle_transaction_commit(const db_backend_handle_t *backend_handle);
int db_backend_handle_transaction_rollback(const db_backend_handle_t *backend_handle);

typedef struct db_backend db_backend_t;
struct db_backend {
    char *name;                  /* owned copy */
    db_backend_handle_t *handle; /* owned */
};

db_backend_t *db_backend_new(void);
/* Frees the handle (disconnecting the backend), then the name. */
void db_backend_free(db_backend_t *backend);
int db_backend_set_name(db_backend_t *backend, const char *name);
/* Takes ownership; DB_ERROR when a handle is already set. */
int db_backend_set_handle(db_backend_t *backend, db_backend_handle_t *handle);

/* Pass on to the handle with the same argument rules. */
int db_backend_initialize(const db_backend_t *backend);
int db_backend_shutdown(const db_backend_t *backend);
int db_backend_connect(const db_backend_t *backend,
                       const db_configuration_list_t *configuration_list);
int db_backend_disconnect(const db_backend_t *backend);
int db_backend_create(const db_backend_t *backend, const db_object_t *object,
                      const db_object_field_list_t *object_field_list,
                      const db_value_set_t *value_set);
db_result_list_t *db_backend_read(const db_backend_t *backend, const db_object_t *object,
                                  const db_join_list_t *join_list,
                                  const db_clause_list_t *clause_list);
int db_backend_update(const db_backend_t *backend, const db_object_t *object,
                      const db_object_field_list_t *object_field_list,
                      const db_value_set_t *value_set, const db_clause_list_t *clause_list);
int db_backend_delete(const db_backend_t *backend, const db_object_t *object,
                      const db_clause_list_t *clause_list);
int db_backend_count(const db_backend_t *backend, const db_object_t *object,
                     const db_join_list_t *join_list, const db_clause_list_t *clause_list,
                     size_t *count);
int db_backend_transaction_begin(const db_backend_t *backend);
int db_backend_transaction_commit(const db_backend_t *backend);
int db_backend_transaction_rollback(const db_backend_t *backend);

#ifdef __cplusplus
}
#endif

#endif
