// Internal to the database layer: a request's way through a backend
// handle's table. Every level that takes requests (handle, backend,
// connection) makes the same checks, written here once, and the connection
// calls the table itself rather than passing the request down level by
// level.
#ifndef VLM_DB_BACKEND_PRIVATE_H
#define VLM_DB_BACKEND_PRIVATE_H

#include "db/db_backend.h"

// Points the handle at a backend's table, static and constant; DB_ERROR
// for a NULL handle or table.
int db_backend_handle_use_functions(db_backend_handle_t *backend_handle,
                                    const db_backend_functions_t *functions);

namespace db {

// A request the handle cannot take: an argument it requires is missing,
// or its backend has no such operation. Recorded on the handle (when there
// is one); always DB_ERROR.
int refuse_request(const db_backend_handle_t *handle);

// Each request as every level passes it on: DB_ERROR (NULL for read)
// without a handle, without the slot or without a required argument,
// otherwise the slot's own answer.
template <auto Slot>
int call_data_slot(const db_backend_handle_t *handle) {
    if (handle == nullptr) return DB_ERROR;
    const auto slot = handle->functions->*Slot;
    if (slot == nullptr) return refuse_request(handle);
    return slot(handle->data);
}

inline int call_connect(const db_backend_handle_t *handle,
                        const db_configuration_list_t *configuration_list) {
    if (handle == nullptr) return DB_ERROR;
    const db_backend_handle_connect_t connect = handle->functions->connect_function;
    if (connect == nullptr) return refuse_request(handle);
    return connect(handle->data, configuration_list);
}

inline int call_create(const db_backend_handle_t *handle, const db_object_t *object,
                       const db_object_field_list_t *object_field_list,
                       const db_value_set_t *value_set) {
    if (handle == nullptr) return DB_ERROR;
    const db_backend_handle_create_t create = handle->functions->create_function;
    if (create == nullptr || object == nullptr || object_field_list == nullptr ||
        value_set == nullptr) {
        return refuse_request(handle);
    }
    return create(handle->data, object, object_field_list, value_set);
}

inline db_result_list_t *call_read(const db_backend_handle_t *handle, const db_object_t *object,
                                   const db_join_list_t *join_list,
                                   const db_clause_list_t *clause_list) {
    if (handle == nullptr) return nullptr;
    const db_backend_handle_read_t read = handle->functions->read_function;
    if (read == nullptr || object == nullptr) {
        refuse_request(handle);
        return nullptr;
    }
    return read(handle->data, object, join_list, clause_list);
}

inline int call_update(const db_backend_handle_t *handle, const db_object_t *object,
                       const db_object_field_list_t *object_field_list,
                       const db_value_set_t *value_set, const db_clause_list_t *clause_list) {
    if (handle == nullptr) return DB_ERROR;
    const db_backend_handle_update_t update = handle->functions->update_function;
    if (update == nullptr || object == nullptr || object_field_list == nullptr ||
        value_set == nullptr) {
        return refuse_request(handle);
    }
    return update(handle->data, object, object_field_list, value_set, clause_list);
}

inline int call_delete(const db_backend_handle_t *handle, const db_object_t *object,
                       const db_clause_list_t *clause_list) {
    if (handle == nullptr) return DB_ERROR;
    const db_backend_handle_delete_t remove = handle->functions->delete_function;
    if (remove == nullptr || object == nullptr) return refuse_request(handle);
    return remove(handle->data, object, clause_list);
}

inline int call_count(const db_backend_handle_t *handle, const db_object_t *object,
                      const db_join_list_t *join_list, const db_clause_list_t *clause_list,
                      size_t *count) {
    if (handle == nullptr) return DB_ERROR;
    const db_backend_handle_count_t counter = handle->functions->count_function;
    if (counter == nullptr || object == nullptr || count == nullptr) {
        return refuse_request(handle);
    }
    return counter(handle->data, object, join_list, clause_list, count);
}

}  // namespace db

#endif
