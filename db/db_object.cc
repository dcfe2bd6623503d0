// Objects: a table description bound to a connection, where requests start.
#include <cstdlib>

#include "db/db_connection.h"
#include "db/db_object.h"
#include "db/db_record_private.h"
#include "db/db_sql_private.h"

namespace {

// An object takes requests only once it fully describes its table.
bool ready(const db_object_t *object) {
    return object != nullptr && object->connection != nullptr && object->table != nullptr &&
           object->primary_key_name != nullptr;
}

}  // namespace

extern "C" {

db_object_t *db_object_new(void) {
    return db_new_zeroed<db_object_t>();
}

void db_object_free(db_object_t *object) {
    if (object == nullptr) return;
    db_object_field_list_free(object->object_field_list);
    std::free(object);
}

const db_connection_t *db_object_connection(const db_object_t *object) {
    return object != nullptr ? object->connection : nullptr;
}

const char *db_object_table(const db_object_t *object) {
    return object != nullptr ? object->table : nullptr;
}

const db_object_field_list_t *db_object_object_field_list(const db_object_t *object) {
    return object != nullptr ? object->object_field_list : nullptr;
}

int db_object_set_connection(db_object_t *object, const db_connection_t *connection) {
    // The connection is set once: a second call fails even with the same connection, so an object
    // is never moved to another connection.
    if (object == nullptr || connection == nullptr || object->connection != nullptr) {
        return DB_ERROR;
    }
    object->connection = connection;
    return DB_OK;
}

int db_object_set_table(db_object_t *object, const char *table) {
    if (object == nullptr || table == nullptr || object->table != nullptr) return DB_ERROR;
    // The pointer is kept, not copied, so the table name must stay valid as long as the object is
    // used.
    object->table = table;
    return DB_OK;
}

int db_object_set_primary_key_name(db_object_t *object, const char *primary_key_name) {
    if (object == nullptr || primary_key_name == nullptr || object->primary_key_name != nullptr) {
        return DB_ERROR;
    }
    object->primary_key_name = primary_key_name;
    return DB_OK;
}

int db_object_set_object_field_list(db_object_t *object,
                                    db_object_field_list_t *object_field_list) {
    if (object == nullptr || object_field_list == nullptr || object->object_field_list != nullptr) {
        return DB_ERROR;
    }
    // On DB_OK the object owns the list and db_object_free frees it. On DB_ERROR the caller still
    // owns the list it passed.
    object->object_field_list = object_field_list;
    return DB_OK;
}

int db_object_create(const db_object_t *object, const db_object_field_list_t *object_field_list,
                     const db_value_set_t *value_set) {
    if (!ready(object) || value_set == nullptr) return DB_ERROR;
    // A NULL list stands for the object's own. If the object has none either, the request fails
    // before it reaches the connection. For example, with NULL here and an object list of three
    // fields, all three columns are written.
    if (object_field_list == nullptr) object_field_list = object->object_field_list;
    if (object_field_list == nullptr) return DB_ERROR;
    // The object goes along with its connection, so the connection side can read the table and
    // primary key name from it.
    return db_connection_create(object->connection, object, object_field_list, value_set);
}

db_result_list_t *db_object_read(const db_object_t *object, const db_join_list_t *join_list,
                                 const db_clause_list_t *clause_list) {
    // Read reports failure as NULL rather than DB_ERROR. An unready object never reaches the
    // connection.
    if (!ready(object)) return nullptr;
    return db_connection_read(object->connection, object, join_list, clause_list);
}

int db_object_update(const db_object_t *object, const db_object_field_list_t *object_field_list,
                     const db_value_set_t *value_set, const db_clause_list_t *clause_list) {
    // Same substitution as create. Only the value set is checked; the clause list is passed on as
    // given, NULL included.
    if (!ready(object) || value_set == nullptr) return DB_ERROR;
    if (object_field_list == nullptr) object_field_list = object->object_field_list;
    if (object_field_list == nullptr) return DB_ERROR;
    return db_connection_update(object->connection, object, object_field_list, value_set,
                                clause_list);
}

int db_object_delete(const db_object_t *object, const db_clause_list_t *clause_list) {
    if (!ready(object)) return DB_ERROR;
    return db_connection_delete(object->connection, object, clause_list);
}

int db_object_count(const db_object_t *object, const db_join_list_t *join_list,
                    const db_clause_list_t *clause_list, size_t *count) {
    // Only count is checked here; join and clause lists are passed on as given, NULL included.
    if (!ready(object) || count == nullptr) return DB_ERROR;
    return db_connection_count(object->connection, object, join_list, clause_list, count);
}

size_t db_object_read_clause_room(const db_object_t *object, const char *field) {
    // Each link from connection to backend to handle is checked, but the handle's function table
    // itself is read without a check.
    if (!ready(object) || object->connection->backend == nullptr ||
        object->connection->backend->handle == nullptr) {
        return 0;
    }
    const db_sql_dialect *dialect = object->connection->backend->handle->functions->dialect;
    // A dialect-less backend gives 0, the same as an unready object, so 0 means no read of this
    // kind can be planned.
    return dialect != nullptr ? db_sql_read_clause_room(*dialect, object, field) : 0;
}

}  // extern "C"
