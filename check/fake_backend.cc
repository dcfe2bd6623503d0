/*
 * Backend operations and a result-list next function for checks that drive the database layer
 * without a database. Each operation asserts, without stopping, that every pointer it receives is
 * the fake address or the one object accepted through fake_backend_accept_object, then reports
 * success. The next function's result count is shared by every list read through it in the
 * process. A check that passes a real object must accept it before its request reaches these
 * operations.
 */
#include "check/fake_backend.h"

#include <CUnit/CUnit.h>

// Defined outside the anonymous namespace so that fake<T>() in other files can take its address.
int fake_pointer;

namespace {

// Null until fake_backend_accept_object sets it; it keeps that object until another call replaces
// it.
const db_object_t *accepted_object;

// Results made by the fake next function in the life of the process.
int fake_results_made;

bool is_fake(const void *pointer) {
    return pointer == &fake_pointer;
}

bool is_fake_object(const db_object_t *request_object) {
    // A null accepted object never matches, so a null request object fails the check.
    return is_fake(request_object) ||
           (accepted_object != nullptr && request_object == accepted_object);
}

}  // namespace

void fake_backend_accept_object(const db_object_t *object) {
    accepted_object = object;
}

int __db_backend_handle_initialize(void *data) {
    // CU_ASSERT is not fatal: a mismatch is recorded and DB_OK is still returned.
    CU_ASSERT(is_fake(data));
    return DB_OK;
}

int __db_backend_handle_shutdown(void *data) {
    CU_ASSERT(is_fake(data));
    return DB_OK;
}

int __db_backend_handle_connect(void *data, const db_configuration_list_t *request_configuration) {
    CU_ASSERT(is_fake(data));
    CU_ASSERT(is_fake(request_configuration));
    return DB_OK;
}

int __db_backend_handle_disconnect(void *data) {
    CU_ASSERT(is_fake(data));
    return DB_OK;
}

int __db_backend_handle_create(void *data, const db_object_t *request_object,
                               const db_object_field_list_t *request_fields,
                               const db_value_set_t *request_values) {
    CU_ASSERT(is_fake(data));
    CU_ASSERT(is_fake_object(request_object));
    CU_ASSERT(is_fake(request_fields));
    CU_ASSERT(is_fake(request_values));
    return DB_OK;
}

db_result_list_t *__db_backend_handle_read(void *data, const db_object_t *request_object,
                                           const db_join_list_t *request_joins,
                                           const db_clause_list_t *request_clauses) {
    CU_ASSERT(is_fake(data));
    CU_ASSERT(is_fake_object(request_object));
    CU_ASSERT(is_fake(request_joins));
    CU_ASSERT(is_fake(request_clauses));
    return fake<db_result_list_t>();
}

int __db_backend_handle_update(void *data, const db_object_t *request_object,
                               const db_object_field_list_t *request_fields,
                               const db_value_set_t *request_values,
                               const db_clause_list_t *request_clauses) {
    CU_ASSERT(is_fake(data));
    CU_ASSERT(is_fake_object(request_object));
    CU_ASSERT(is_fake(request_fields));
    CU_ASSERT(is_fake(request_values));
    CU_ASSERT(is_fake(request_clauses));
    return DB_OK;
}

int __db_backend_handle_delete(void *data, const db_object_t *request_object,
                               const db_clause_list_t *request_clauses) {
    CU_ASSERT(is_fake(data));
    CU_ASSERT(is_fake_object(request_object));
    CU_ASSERT(is_fake(request_clauses));
    return DB_OK;
}

int __db_backend_handle_count(void *data, const db_object_t *request_object,
                              const db_join_list_t *request_joins,
                              const db_clause_list_t *request_clauses, size_t *request_count) {
    CU_ASSERT(is_fake(data));
    CU_ASSERT(is_fake_object(request_object));
    CU_ASSERT(is_fake(request_joins));
    CU_ASSERT(is_fake(request_clauses));
    CU_ASSERT(is_fake(request_count));
    return DB_OK;
}

int __db_backend_handle_free(void *data) {
    CU_ASSERT(is_fake(data));
    return DB_OK;
}

int __db_backend_handle_transaction_begin(void *data) {
    CU_ASSERT(is_fake(data));
    return DB_OK;
}

int __db_backend_handle_transaction_commit(void *data) {
    CU_ASSERT(is_fake(data));
    return DB_OK;
}

int __db_backend_handle_transaction_rollback(void *data) {
    CU_ASSERT(is_fake(data));
    return DB_OK;
}

void check_value_set_bounds(db_value_set_t *set, size_t size) {
    // Valid indexes are 0 to size-1. For size 2, indexes 0 and 1 must give values and index 2 must
    // give NULL from both accessors.
    CU_ASSERT(db_value_set_size(set) == size);
    for (size_t i = 0; i < size; ++i) {
        CU_ASSERT_PTR_NOT_NULL(db_value_set_at(set, i));
        CU_ASSERT_PTR_NOT_NULL(db_value_set_get(set, i));
    }
    CU_ASSERT_PTR_NULL(db_value_set_at(set, size));
    CU_ASSERT_PTR_NULL(db_value_set_get(set, size));
}

db_result_t *__db_result_list_next(void *data, int finish) {
    // Fatal: with a wrong handle the check leaves through longjmp before anything is built.
    CU_ASSERT_FATAL(is_fake(data));
    // Calls 1 to 3 each make a result; call 4 and every later one return NULL, even for a new
    // list.
    if (finish || fake_results_made >= 3) return nullptr;

    db_value_set_t *row = db_value_set_new(2);
    CU_ASSERT_PTR_NOT_NULL_FATAL(row);
    check_value_set_bounds(row, 2);
    db_result_t *row_result = db_result_new();
    // The row is freed first because CU_FAIL_FATAL longjmps out and nothing after it runs.
    if (row_result == nullptr) {
        db_value_set_free(row);
        CU_FAIL_FATAL("db_result_new");
    }
    if (db_result_set_value_set(row_result, row) != DB_OK) {
        db_value_set_free(row);
        db_result_free(row_result);
        CU_FAIL_FATAL("db_result_set_value_set");
    }
    CU_ASSERT(db_result_not_empty(row_result) == DB_OK);
    // Counted only once the result is built; a fatal failure above leaves the count unchanged.
    ++fake_results_made;
    return row_result;
}
