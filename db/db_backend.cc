// Backend handles and backends: a backend's table of operations with its
// data, and the public levels that pass a request to the table. No level
// looks into a request; each checks what the request requires
// (db_backend_private.h) and passes the pointers on unchanged.
#include "db/db_backend.h"

#include <cstdlib>

#include "db/db_backend_private.h"
#include "db/db_error_state.h"
#include "db/db_record_private.h"
#include "db/db_row_memory_private.h"

namespace {

using functions = db_backend_functions;

// The table a setter may write: the handle's own, holding a copy of the
// backend's table when the handle pointed at one until now, so that one
// changed slot leaves the others as they were.
db_backend_functions_t *writable_functions(db_backend_handle_t *backend_handle) {
    // A handle still pointing at a backend's shared constant table gets that table copied into its
    // own first. For example, setting read on a PostgreSQL handle copies all thirteen slots plus
    // dialect and schema, then replaces read alone. The shared table stays untouched, and so do
    // the other handles pointing at it.
    if (backend_handle->functions != &backend_handle->own_functions) {
        backend_handle->own_functions = *backend_handle->functions;
        backend_handle->functions = &backend_handle->own_functions;
    }
    // After the first copy, functions already points here, so later setters write straight into
    // own_functions without copying again.
    return &backend_handle->own_functions;
}

}  // namespace

// A NULL handle gives DB_ERROR with nothing recorded, since there is no error state to write.
// Otherwise the misuse is recorded in the handle's shared error state, and db_error_state_set's
// result is returned.
int db::refuse_request(const db_backend_handle_t *handle) {
    if (handle == nullptr) return DB_ERROR;
    return db_error_state_set(handle->error_state, DB_ERROR_KIND_MISUSE,
                              "a request without an argument it needs, or one the backend lacks");
}

// Only the pointer is kept, so the table must outlive the handle. Slots set earlier stay in
// own_functions but are no longer used, and the next setter copies this table over them.
int db_backend_handle_use_functions(db_backend_handle_t *backend_handle,
                                    const db_backend_functions_t *functions) {
    if (backend_handle == nullptr || functions == nullptr) return DB_ERROR;
    backend_handle->functions = functions;
    return DB_OK;
}

extern "C" {

// calloc leaves data NULL and every slot of own_functions empty. db_backend_handle_set_data's
// once-only check relies on that NULL.
db_backend_handle_t *db_backend_handle_new(void) {
    auto *handle = static_cast<db_backend_handle_t *>(std::calloc(1, sizeof(db_backend_handle_t)));
    if (handle == nullptr) return nullptr;
    // functions is never NULL from here on, so dispatch and free can read the table without
    // checking.
    handle->functions = &handle->own_functions;
    handle->error_state = db_error_state_new();
    handle->row_pool = db_row_pool_new();
    // If either shared object could not be made, both are released along with the handle, so no
    // half-built handle is returned.
    if (handle->error_state == nullptr || handle->row_pool == nullptr) {
        db_error_state_release(handle->error_state);
        db_row_pool_release(handle->row_pool);
        std::free(handle);
        return nullptr;
    }
    return handle;
}

void db_backend_handle_free(db_backend_handle_t *backend_handle) {
    if (backend_handle == nullptr) return;
    // disconnect runs before free so the backend can end its session while its data still exists.
    // Empty slots are skipped and both results are ignored.
    const db_backend_functions_t *table = backend_handle->functions;
    if (table->disconnect_function != nullptr) table->disconnect_function(backend_handle->data);
    if (table->free_function != nullptr) table->free_function(backend_handle->data);
    // The error state and row pool go only after the free slot, because the backend's data may
    // hold its own references to them.
    db_error_state_release(backend_handle->error_state);
    db_row_pool_release(backend_handle->row_pool);
    std::free(backend_handle);
}

// For example, DB_BACKEND_HANDLE_SETTER(read) defines db_backend_handle_set_read, which takes a
// db_backend_handle_read_t read_function and stores it in the read_function slot of the writable
// table.
#define DB_BACKEND_HANDLE_SETTER(slot)                                               \
    int db_backend_handle_set_##slot(db_backend_handle_t *backend_handle,            \
                                     db_backend_handle_##slot##_t slot##_function) { \
        if (backend_handle == nullptr) return DB_ERROR;                              \
        writable_functions(backend_handle)->slot##_function = slot##_function;       \
        return DB_OK;                                                                \
    }

DB_BACKEND_HANDLE_SETTER(initialize)
DB_BACKEND_HANDLE_SETTER(shutdown)
DB_BACKEND_HANDLE_SETTER(connect)
DB_BACKEND_HANDLE_SETTER(disconnect)
DB_BACKEND_HANDLE_SETTER(create)
DB_BACKEND_HANDLE_SETTER(read)
DB_BACKEND_HANDLE_SETTER(update)
DB_BACKEND_HANDLE_SETTER(delete)
DB_BACKEND_HANDLE_SETTER(count)
DB_BACKEND_HANDLE_SETTER(free)
DB_BACKEND_HANDLE_SETTER(transaction_begin)
DB_BACKEND_HANDLE_SETTER(transaction_commit)
DB_BACKEND_HANDLE_SETTER(transaction_rollback)

#undef DB_BACKEND_HANDLE_SETTER

int db_backend_handle_set_data(db_backend_handle_t *backend_handle, void *data) {
    // Data that is already set is refused, so the free slot gets the data it was built with.
    // Setting NULL succeeds but leaves the handle unset, so a later set still works.
    if (backend_handle == nullptr || backend_handle->data != nullptr) return DB_ERROR;
    backend_handle->data = data;
    return DB_OK;
}

int db_backend_handle_initialize(const db_backend_handle_t *backend_handle) {
    // The slot is chosen at compile time by member pointer; call_data_slot does the argument
    // checks and the call.
    return db::call_data_slot<&functions::initialize_function>(backend_handle);
}

int db_backend_handle_shutdown(const db_backend_handle_t *backend_handle) {
    return db::call_data_slot<&functions::shutdown_function>(backend_handle);
}

int db_backend_handle_disconnect(const db_backend_handle_t *backend_handle) {
    return db::call_data_slot<&functions::disconnect_function>(backend_handle);
}

int db_backend_handle_transaction_begin(const db_backend_handle_t *backend_handle) {
    return db::call_data_slot<&functions::transaction_begin_function>(backend_handle);
}

int db_backend_handle_transaction_commit(const db_backend_handle_t *backend_handle) {
    return db::call_data_slot<&functions::transaction_commit_function>(backend_handle);
}

int db_backend_handle_transaction_rollback(const db_backend_handle_t *backend_handle) {
    return db::call_data_slot<&functions::transaction_rollback_function>(backend_handle);
}

// The configuration list is passed as it is; what a missing list means is decided by call_connect.
int db_backend_handle_connect(const db_backend_handle_t *backend_handle,
                              const db_configuration_list_t *configuration_list) {
    return db::call_connect(backend_handle, configuration_list);
}

int db_backend_handle_create(const db_backend_handle_t *backend_handle, const db_object_t *object,
                             const db_object_field_list_t *object_field_list,
                             const db_value_set_t *value_set) {
    return db::call_create(backend_handle, object, object_field_list, value_set);
}

db_result_list_t *db_backend_handle_read(const db_backend_handle_t *backend_handle,
                                         const db_object_t *object, const db_join_list_t *join_list,
                                         const db_clause_list_t *clause_list) {
    // Unlike the other requests, read reports failure as NULL rather than DB_ERROR.
    return db::call_read(backend_handle, object, join_list, clause_list);
}

int db_backend_handle_update(const db_backend_handle_t *backend_handle, const db_object_t *object,
                             const db_object_field_list_t *object_field_list,
                             const db_value_set_t *value_set, const db_clause_list_t *clause_list) {
    return db::call_update(backend_handle, object, object_field_list, value_set, clause_list);
}

int db_backend_handle_delete(const db_backend_handle_t *backend_handle, const db_object_t *object,
                             const db_clause_list_t *clause_list) {
    return db::call_delete(backend_handle, object, clause_list);
}

int db_backend_handle_count(const db_backend_handle_t *backend_handle, const db_object_t *object,
                            const db_join_list_t *join_list, const db_clause_list_t *clause_list,
                            size_t *count) {
    // The result comes back through count; the return value only says whether the request
    // succeeded.
    return db::call_count(backend_handle, object, join_list, clause_list, count);
}

db_backend_t *db_backend_new(void) {
    // calloc starts name and handle as NULL; db_backend_set_handle's one-handle rule depends on
    // the NULL handle.
    return static_cast<db_backend_t *>(std::calloc(1, sizeof(db_backend_t)));
}

void db_backend_free(db_backend_t *backend) {
    if (backend == nullptr) return;
    // The handle goes first, which disconnects the backend. A backend that never got a handle
    // frees cleanly, because db_backend_handle_free returns at once on NULL.
    db_backend_handle_free(backend->handle);
    std::free(backend->name);
    std::free(backend);
}

int db_backend_set_name(db_backend_t *backend, const char *name) {
    // A NULL backend gives DB_ERROR; otherwise the result is whatever db_replace_text returns for
    // the owned copy.
    return backend != nullptr ? db_replace_text(&backend->name, name) : DB_ERROR;
}

int db_backend_set_handle(db_backend_t *backend, db_backend_handle_t *handle) {
    // A second handle is refused so the first is not orphaned. On DB_ERROR the caller still owns
    // the handle it passed and must free it.
    if (backend == nullptr || handle == nullptr || backend->handle != nullptr) return DB_ERROR;
    backend->handle = handle;
    return DB_OK;
}

int db_backend_initialize(const db_backend_t *backend) {
    // Only a NULL backend is caught at this level. A backend without a handle passes NULL on, and
    // the handle level's checks decide the result.
    return backend != nullptr ? db_backend_handle_initialize(backend->handle) : DB_ERROR;
}

int db_backend_shutdown(const db_backend_t *backend) {
    return backend != nullptr ? db_backend_handle_shutdown(backend->handle) : DB_ERROR;
}

int db_backend_connect(const db_backend_t *backend,
                       const db_configuration_list_t *configuration_list) {
    return backend != nullptr ? db_backend_handle_connect(backend->handle, configuration_list)
                              : DB_ERROR;
}

int db_backend_disconnect(const db_backend_t *backend) {
    return backend != nullptr ? db_backend_handle_disconnect(backend->handle) : DB_ERROR;
}

int db_backend_create(const db_backend_t *backend, const db_object_t *object,
                      const db_object_field_list_t *object_field_list,
                      const db_value_set_t *value_set) {
    // The object, field list and value set are not checked here; the handle level applies the
    // create request's rules.
    if (backend == nullptr) return DB_ERROR;
    return db_backend_handle_create(backend->handle, object, object_field_list, value_set);
}

db_result_list_t *db_backend_read(const db_backend_t *backend, const db_object_t *object,
                                  const db_join_list_t *join_list,
                                  const db_clause_list_t *clause_list) {
    // A NULL backend gives NULL, keeping to read's convention rather than returning DB_ERROR.
    if (backend == nullptr) return nullptr;
    return db_backend_handle_read(backend->handle, object, join_list, clause_list);
}

int db_backend_update(const db_backend_t *backend, const db_object_t *object,
                      const db_object_field_list_t *object_field_list,
                      const db_value_set_t *value_set, const db_clause_list_t *clause_list) {
    // The field list, value set and clause list go on unchanged; which of them update requires is
    // checked at the handle level.
    if (backend == nullptr) return DB_ERROR;
    return db_backend_handle_update(backend->handle, object, object_field_list, value_set,
                                    clause_list);
}

int db_backend_delete(const db_backend_t *backend, const db_object_t *object,
                      const db_clause_list_t *clause_list) {
    // The clause list is passed as given; whether delete needs one is left to the handle level.
    return backend != nullptr ? db_backend_handle_delete(backend->handle, object, clause_list)
                              : DB_ERROR;
}

int db_backend_count(const db_backend_t *backend, const db_object_t *object,
                     const db_join_list_t *join_list, const db_clause_list_t *clause_list,
                     size_t *count) {
    // count is not checked here; the handle level decides whether a NULL count pointer is refused.
    if (backend == nullptr) return DB_ERROR;
    return db_backend_handle_count(backend->handle, object, join_list, clause_list, count);
}

// The transaction calls carry no arguments beyond the backend, so only the NULL backend is checked
// before the slot call.
int db_backend_transaction_begin(const db_backend_t *backend) {
    return backend != nullptr ? db_backend_handle_transaction_begin(backend->handle) : DB_ERROR;
}

int db_backend_transaction_commit(const db_backend_t *backend) {
    return backend != nullptr ? db_backend_handle_transaction_commit(backend->handle) : DB_ERROR;
}

int db_backend_transaction_rollback(const db_backend_t *backend) {
    // Rollback follows the same path as begin and commit, and an empty slot gives DB_ERROR at the
    // handle level.
    return backend != nullptr ? db_backend_handle_transaction_rollback(backend->handle) : DB_ERROR;
}

}  // extern "C"
