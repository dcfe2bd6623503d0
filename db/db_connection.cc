// Connections: the configuration a backend is chosen from, the step of a
// request between an object and its backend, and why the last one failed.
#include "db/db_connection.h"

#include <cstdlib>

#include "db/db_backend_private.h"
#include "db/db_backend_registry.h"
#include "db/db_connection_private.h"
#include "db/db_error_state.h"
#include "db/db_schema_private.h"

namespace {

using functions = db_backend_functions;

// This is NULL for a missing connection and for one without a backend, which is the case before
// setup or after a failed setup.
const db_backend_handle_t *handle_of(const db_connection_t *connection) {
    return connection != nullptr && connection->backend != nullptr ? connection->backend->handle
                                                                   : nullptr;
}

// The error state belongs to the backend handle, not to the connection, so reads still open on the
// handle report into the same place.
db_error_state *error_state_of(const db_connection_t *connection) {
    const db_backend_handle_t *handle = handle_of(connection);
    return handle != nullptr ? handle->error_state : nullptr;
}

// Every request through the connection goes to its handle's table in one
// step: the last failure is forgotten, the request runs, and a failure that
// nothing below explained is recorded as such, so that a failed request
// never leaves DB_ERROR_KIND_NONE. The status comes back as the backend
// gave it.
template <typename Body>
int run_request(const db_connection_t *connection, Body body) {
    const db_backend_handle_t *handle = handle_of(connection);
    // Without a handle or error state there is nowhere to record a cause. DB_ERROR comes back
    // without touching any state, and db_connection_last_error then answers misuse.
    if (handle == nullptr || handle->error_state == nullptr) return DB_ERROR;
    // Clearing before the body means a successful request leaves DB_ERROR_KIND_NONE and "".
    db_error_state_clear(handle->error_state);
    const int status = body(handle);
    // The fallback writes only when the body failed without recording anything. A backend that
    // recorded a constraint failure keeps that kind, while a silent DB_ERROR becomes
    // DB_ERROR_KIND_OTHER with the text "failed".
    if (status != DB_OK) db_error_state_fallback(handle->error_state, DB_ERROR_KIND_OTHER);
    return status;
}

}  // namespace

extern "C" {

// The new connection has no configuration list, no backend and no attachment. It is NULL when
// memory runs out.
db_connection_t *db_connection_new(void) {
    return static_cast<db_connection_t *>(std::calloc(1, sizeof(db_connection_t)));
}

void db_connection_free(db_connection_t *connection) {
    if (connection == nullptr) return;
    // attachment_free is set only together with the attachment in db_connection_attach, so a NULL
    // function means nothing is attached.
    if (connection->attachment_free != nullptr) connection->attachment_free(connection->attachment);
    // The backend is owned and freed here. The configuration list is borrowed and stays with the
    // caller.
    db_backend_free(connection->backend);
    std::free(connection);
}

int db_connection_set_configuration_list(db_connection_t *connection,
                                         const db_configuration_list_t *configuration_list) {
    // The list can be set only once. A second call fails, even with the same list.
    if (connection == nullptr || configuration_list == nullptr ||
        connection->configuration_list != nullptr) {
        return DB_ERROR;
    }
    connection->configuration_list = configuration_list;
    return DB_OK;
}

int db_connection_setup(db_connection_t *connection) {
    if (connection == nullptr || connection->configuration_list == nullptr) return DB_ERROR;
    // A backend that is already present makes setup a no-op, so repeated calls do not replace it.
    if (connection->backend != nullptr) return DB_OK;
    // db_configuration_list_add accepts only entries with a value, so a found "backend" entry
    // always has a non-NULL value to pass on.
    const db_configuration_t *backend_entry =
        db_configuration_list_find(connection->configuration_list, "backend");
    if (backend_entry == nullptr) return DB_ERROR;
    connection->backend = db_backend_by_name(db_configuration_value(backend_entry));
    return connection->backend != nullptr ? DB_OK : DB_ERROR;
}

int db_connection_connect(const db_connection_t *connection) {
    // The list is checked here as well because connect hands it to the backend.
    if (connection == nullptr || connection->configuration_list == nullptr) return DB_ERROR;
    return run_request(connection, [&](const db_backend_handle_t *handle) {
        const int status = db::call_connect(handle, connection->configuration_list);
        // The row pool is opened only after a successful connect, so a failed connect leaves it as
        // it was.
        if (status == DB_OK) db_row_pool_open(handle->row_pool);
        return status;
    });
}

int db_connection_disconnect(const db_connection_t *connection) {
    return run_request(connection, [](const db_backend_handle_t *handle) {
        const int status = db::call_data_slot<&functions::disconnect_function>(handle);
        // The memory kept for the next reads goes now; what lists still
        // hold goes when they let go of it.
        if (status == DB_OK) db_row_pool_close(handle->row_pool);
        return status;
    });
}

int db_connection_create(const db_connection_t *connection, const db_object_t *object,
                         const db_object_field_list_t *object_field_list,
                         const db_value_set_t *value_set) {
    return run_request(connection, [&](const db_backend_handle_t *handle) {
        return db::call_create(handle, object, object_field_list, value_set);
    });
}

db_result_list_t *db_connection_read(const db_connection_t *connection, const db_object_t *object,
                                     const db_join_list_t *join_list,
                                     const db_clause_list_t *clause_list) {
    // result_list stays NULL when run_request refuses before running the body. The status is
    // dropped because the pointer carries it: NULL means failure, and a read that finds no row
    // gives an empty list.
    db_result_list_t *result_list = nullptr;
    run_request(connection, [&](const db_backend_handle_t *handle) {
        result_list = db::call_read(handle, object, join_list, clause_list);
        // NULL is turned into DB_ERROR so that run_request records a fallback cause for it.
        return result_list != nullptr ? DB_OK : DB_ERROR;
    });
    return result_list;
}

int db_connection_update(const db_connection_t *connection, const db_object_t *object,
                         const db_object_field_list_t *object_field_list,
                         const db_value_set_t *value_set, const db_clause_list_t *clause_list) {
    return run_request(connection, [&](const db_backend_handle_t *handle) {
        return db::call_update(handle, object, object_field_list, value_set, clause_list);
    });
}

int db_connection_delete(const db_connection_t *connection, const db_object_t *object,
                         const db_clause_list_t *clause_list) {
    return run_request(connection, [&](const db_backend_handle_t *handle) {
        return db::call_delete(handle, object, clause_list);
    });
}

int db_connection_count(const db_connection_t *connection, const db_object_t *object,
                        const db_join_list_t *join_list, const db_clause_list_t *clause_list,
                        size_t *count) {
    return run_request(connection, [&](const db_backend_handle_t *handle) {
        return db::call_count(handle, object, join_list, clause_list, count);
    });
}

int db_connection_transaction_begin(const db_connection_t *connection) {
    // call_data_slot already takes a handle, so it is passed as the body without a lambda.
    return run_request(connection, db::call_data_slot<&functions::transaction_begin_function>);
}

int db_connection_transaction_begin_write(const db_connection_t *connection) {
    return run_request(connection, [](const db_backend_handle_t *handle) {
        // The schema table is optional. A backend without it, or without the write-begin entry, is
        // refused through db::refuse_request instead of being called.
        const db_schema_functions *schema = handle->functions->schema;
        if (schema == nullptr || schema->transaction_begin_write == nullptr) {
            return db::refuse_request(handle);
        }
        return schema->transaction_begin_write(handle->data);
    });
}

int db_connection_transaction_commit(const db_connection_t *connection) {
    return run_request(connection, db::call_data_slot<&functions::transaction_commit_function>);
}

int db_connection_transaction_rollback(const db_connection_t *connection) {
    return run_request(connection, db::call_data_slot<&functions::transaction_rollback_function>);
}

const char *db_connection_last_error(const db_connection_t *connection, db_error_kind_t *kind) {
    const db_error_state *state = error_state_of(connection);
    // With no state to ask, fixed texts and DB_ERROR_KIND_MISUSE are returned, so the result is
    // never NULL.
    if (state == nullptr) {
        if (kind != nullptr) *kind = DB_ERROR_KIND_MISUSE;
        return connection == nullptr ? "no connection" : "the connection has no backend";
    }
    if (kind != nullptr) *kind = db_error_state_kind(state);
    // The text belongs to the shared state and is cleared by the next request.
    return db_error_state_text(state);
}

int db_connection_set_last_error(const db_connection_t *connection, db_error_kind_t kind,
                                 const char *text) {
    db_error_state *state = error_state_of(connection);
    if (state == nullptr) return DB_ERROR;
    if (kind == DB_ERROR_KIND_NONE) {
        db_error_state_clear(state);
    } else {
        // The "%s" format keeps a '%' in the caller's text from being read as a conversion. A NULL
        // text falls back to the kind's name.
        db_error_state_set(state, kind, "%s", text != nullptr ? text : db_error_kind_name(kind));
    }
    return DB_OK;
}

}  // extern "C"

int db_connection_attach(const db_connection_t *connection, void *attachment,
                         void (*free_function)(void *attachment)) {
    // Only one attachment is taken. A second one, or any NULL argument, is refused, and the caller
    // keeps ownership.
    if (connection == nullptr || attachment == nullptr || free_function == nullptr ||
        connection->attachment != nullptr) {
        return DB_ERROR;
    }
    // Every connection is made writable by db_connection_new; the API hands
    // it around as const for its requests.
    auto *writable = const_cast<db_connection_t *>(connection);
    writable->attachment = attachment;
    writable->attachment_free = free_function;
    return DB_OK;
}

void *db_connection_attachment(const db_connection_t *connection) {
    return connection != nullptr ? connection->attachment : nullptr;
}

// The pool is the backend handle's, so it is NULL before setup, just as the error state is.
db_row_pool *db_connection_row_pool(const db_connection_t *connection) {
    const db_backend_handle_t *handle = handle_of(connection);
    return handle != nullptr ? handle->row_pool : nullptr;
}
