// The fake backend of the suite "Classes": a backend handle's thirteen
// operations that only check that each request arrives with the caller's
// pointers unchanged, and a next function for fetched result lists.
#ifndef VLM_CHECK_FAKE_BACKEND_H
#define VLM_CHECK_FAKE_BACKEND_H

#include <cstddef>

#include "db/db.h"

// Its address stands for every object that a check only passes along and
// compares; it is never dereferenced.
extern int fake_pointer;

template <class T>
T *fake() {
    return reinterpret_cast<T *>(&fake_pointer);
}

// Besides &fake_pointer, the operations accept this object as the object of
// a request: the one that "test of db_object" sends through every level.
void fake_backend_accept_object(const db_object_t *object);

// Each asserts that its data and pointer arguments are &fake_pointer (or the
// accepted object) and succeeds; read returns &fake_pointer as its result
// list, and count leaves the count alone.
int __db_backend_handle_initialize(void *data);
int __db_backend_handle_shutdown(void *data);
int __db_backend_handle_connect(void *data, const db_configuration_list_t *request_configuration);
int __db_backend_handle_disconnect(void *data);
int __db_backend_handle_create(void *data, const db_object_t *request_object,
                               const db_object_field_list_t *request_fields,
                               const db_value_set_t *request_values);
db_result_list_t *__db_backend_handle_read(void *data, const db_object_t *request_object,
                                           const db_join_list_t *request_joins,
                                           const db_clause_list_t *request_clauses);
int __db_backend_handle_update(void *data, const db_object_t *request_object,
                               const db_object_field_list_t *request_fields,
                               const db_value_set_t *request_values,
                               const db_clause_list_t *request_clauses);
int __db_backend_handle_delete(void *data, const db_object_t *request_object,
                               const db_clause_list_t *request_clauses);
int __db_backend_handle_count(void *data, const db_object_t *request_object,
                              const db_join_list_t *request_joins,
                              const db_clause_list_t *request_clauses, size_t *request_count);
int __db_backend_handle_free(void *data);
int __db_backend_handle_transaction_begin(void *data);
int __db_backend_handle_transaction_commit(void *data);
int __db_backend_handle_transaction_rollback(void *data);

// Asserts (fatally) that its data is &fake_pointer. Makes a result of two
// empty values per call until it has made three in the life of the process,
// then ends the list; with finish set it ends it at once.
db_result_t *__db_result_list_next(void *data, int finish);

// Checks size and bounds of a value set through both the read-only and the
// writable accessor.
void check_value_set_bounds(db_value_set_t *set, size_t size);

#endif
