// Connections: the configuration a backend is chosen from, and the step of
// a request between an object and its backend.
#include "db/db_connection.h"

#include <cstdlib>

#include "db/db_backend_registry.h"

extern "C" {

db_connection_t *db_connection_new(void) {
    return static_cast<db_connection_t *>(std::calloc(1, sizeof(db_connection_t)));
}

void db_connection_free(db_connection_t *connection) {
    if (connection == nullptr) return;
    db_backend_free(connection->backend);
    std::free(connection);
}

int db_connection_set_configuration_list(db_connection_t *connection,
                                         const db_configuration_list_t *configuration_list) {
    if (connection == nullptr || configuration_list == nullptr ||
        connection->configuration_list != nullptr) {
        return DB_ERROR;
    }
    connection->configuration_list = configuration_list;
    return DB_OK;
}

int db_connection_setup(db_connection_t *connection) {
    if (connection == nullptr || connection->configuration_list == nullptr) return DB_ERROR;
    if (connection->backend != nullptr) return DB_OK;
    const db_configuration_t *backend_entry =
        db_configuration_list_find(connection->configuration_list, "backend");
    if (backend_entry == nullptr) return DB_ERROR;
    connection->backend = db_backend_by_name(db_configuration_value(backend_entry));
    return connection->backend != nullptr ? DB_OK : DB_ERROR;
}

int db_connection_connect(const db_connection_t *connection) {
    if (connection == nullptr || connection->configuration_list == nullptr ||
        connection->backend == nullptr) {
        return DB_ERROR;
    }
    return db_backend_connect(connection->backend, connection->configuration_list);
}

int db_connection_disconnect(const db_connection_t *connection) {
    return connection != nullptr ? db_backend_disconnect(connection->backend) : DB_ERROR;
}

int db_connection_create(const db_connection_t *connection, const db_object_t *object,
                         const db_object_field_list_t *object_field_list,
                         const db_value_set_t *value_set) {
    if (connection == nullptr || connection->backend == nullptr) return DB_ERROR;
    return db_backend_create(connection->backend, object, object_field_list, value_set);
}

db_result_list_t *db_connection_read(const db_connection_t *connection, const db_object_t *object,
                                     const db_join_list_t *join_list,
                                     const db_clause_list_t *clause_list) {
    if (connection == nullptr || connection->backend == nullptr) return nullptr;
    return db_backend_read(connection->backend, object, join_list, clause_list);
}

int db_connection_update(const db_connection_t *connection, const db_object_t *object,
                         const db_object_field_list_t *object_field_list,
                         const db_value_set_t *value_set, const db_clause_list_t *clause_list) {
    if (connection == nullptr || connection->backend == nullptr) return DB_ERROR;
    return db_backend_update(connection->backend, object, object_field_list, value_set,
                             clause_list);
}

int db_connection_delete(const db_connection_t *connection, const db_object_t *object,
                         const db_clause_list_t *clause_list) {
    if (connection == nullptr || connection->backend == nullptr) return DB_ERROR;
    return db_backend_delete(connection->backend, object, clause_list);
}

int db_connection_count(const db_connection_t *connection, const db_object_t *object,
                        const db_join_list_t *join_list, const db_clause_list_t *clause_list,
                        size_t *count) {
    if (connection == nullptr || connection->backend == nullptr) return DB_ERROR;
    return db_backend_count(connection->backend, object, join_list, clause_list, count);
}

int db_connection_transaction_begin(const db_connection_t *connection) {
    return connection != nullptr ? db_backend_transaction_begin(connection->backend) : DB_ERROR;
}

int db_connection_transaction_commit(const db_connection_t *connection) {
    return connection != nullptr ? db_backend_transaction_commit(connection->backend) : DB_ERROR;
}

int db_connection_transaction_rollback(const db_connection_t *connection) {
    return connection != nullptr ? db_backend_transaction_rollback(connection->backend) : DB_ERROR;
}

}  // extern "C"
