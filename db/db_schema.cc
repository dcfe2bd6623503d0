// Tables, indexes and catalogs: the statements written in the connection's
// dialect, run and read through its backend's schema operations.
#include "db/db_schema.h"

#include <new>

#include "db/db_backend_private.h"
#include "db/db_error_state.h"
#include "db/db_schema_private.h"
#include "db/db_sql_private.h"

namespace {

// NULL when the connection or its backend is missing. run_schema turns that into a plain DB_ERROR,
// and the text functions into "", with nothing recorded.
const db_backend_handle_t *handle_of(const db_connection_t *connection) {
    return connection != nullptr && connection->backend != nullptr ? connection->backend->handle
                                                                   : nullptr;
}

// Names in DDL are always quoted, whatever the dialect does in requests:
// SQLite takes a quoted name as the same name, and a name that happens to
// be a keyword must not break a table.
std::string quoted(const std::string &name) {
    return db_schema_quoted(name);
}

// Every integer kind, enums and revisions share the dialect's one number type. Any other type
// gives NULL, which makes table_text give up.
const char *type_name(const db_sql_dialect &dialect, db_type_t type) {
    switch (type) {
        case DB_TYPE_PRIMARY_KEY:
            return dialect.id_type;
        case DB_TYPE_ANY:
            return dialect.reference_type;
        case DB_TYPE_TEXT:
            return dialect.text_type;
        case DB_TYPE_INT32:
        case DB_TYPE_UINT32:
        case DB_TYPE_INT64:
        case DB_TYPE_UINT64:
        case DB_TYPE_ENUM:
        case DB_TYPE_REVISION:
            return dialect.number_type;
        default:
            return nullptr;
    }
}

// For a table t with a primary key id and a not-null INT32 n, this writes CREATE TABLE "t" ("id"
// <id_type>, "n" <number_type> NOT NULL). A column whose type has no entry turns the whole text
// into "", which execute refuses as misuse.
std::string table_text(const db_sql_dialect &dialect, const db_table_definition &table) {
    std::string text = "CREATE TABLE " + quoted(table.name) + " (";
    for (size_t i = 0; i < table.columns.size(); ++i) {
        const db_column_definition &column = table.columns[i];
        const char *type = type_name(dialect, column.type);
        if (type == nullptr) return {};
        text += (i > 0 ? ", " : "") + quoted(column.name) + " " + type;
        // A primary key column never gets NOT NULL written, whatever its not_null holds; only
        // dialect.id_type describes it.
        if (column.not_null && column.type != DB_TYPE_PRIMARY_KEY) text += " NOT NULL";
    }
    return text + ")";
}

// Needs no dialect, since it writes no column types and quotes every name. An index without
// columns gives "", which execute refuses.
std::string index_text(const std::string &table, const db_index_definition &index) {
    if (index.columns.empty()) return {};
    std::string text = std::string(index.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") +
                       quoted(index.name) + " ON " + quoted(table) + " (";
    for (size_t i = 0; i < index.columns.size(); ++i) {
        text += (i > 0 ? ", " : "") + quoted(index.columns[i]);
    }
    return text + ")";
}

// A schema operation through the connection, with the request's rules: the
// last failure cleared first, a failure that nothing below explained
// recorded as such.
template <typename Body>
int run_schema(const db_connection_t *connection, Body body) {
    const db_backend_handle_t *handle = handle_of(connection);
    // Without a handle or an error state there is nowhere to record a failure, so this returns
    // before clearing anything.
    if (handle == nullptr || handle->error_state == nullptr) return DB_ERROR;
    db_error_state_clear(handle->error_state);
    const db_schema_functions *schema = handle->functions->schema;
    const db_sql_dialect *dialect = handle->functions->dialect;
    if (schema == nullptr || dialect == nullptr) return db::refuse_request(handle);
    int status = DB_ERROR;
    // The bodies build std::string statements, which may throw. std::bad_alloc becomes a recorded
    // NO_MEMORY failure, so nothing is thrown to the caller.
    try {
        status = body(handle, *schema, *dialect);
    } catch (const std::bad_alloc &) {
        return db_error_state_set(handle->error_state, DB_ERROR_KIND_NO_MEMORY,
                                  "no memory for a change of the schema");
    }
    if (status != DB_OK) db_error_state_fallback(handle->error_state, DB_ERROR_KIND_OTHER);
    return status;
}

int execute(const db_backend_handle_t *handle, const db_schema_functions &schema,
            const std::string &sql) {
    // An empty statement is how table_text and index_text report a definition they cannot write.
    if (sql.empty() || schema.execute == nullptr) {
        return db_error_state_set(handle->error_state, DB_ERROR_KIND_MISUSE,
                                  "no statement for the change of the schema");
    }
    return schema.execute(handle->data, sql.c_str());
}

}  // namespace

// Linear search for the first exact name match. The pointer returned points into tables and stays
// valid only while that vector is left unchanged.
const std::vector<std::string> *db_catalog::columns_of(const std::string &table) const {
    for (const auto &[name, columns] : tables) {
        if (name == table) return &columns;
    }
    return nullptr;
}

int db_schema_create_table(const db_connection_t *connection, const db_table_definition &table) {
    return run_schema(connection,
                      [&](const db_backend_handle_t *handle, const db_schema_functions &schema,
                          const db_sql_dialect &dialect) {
                          // Runs only the CREATE TABLE statement. The table's indexes member is
                          // not used here; each index goes through db_schema_create_index.
                          return execute(handle, schema, table_text(dialect, table));
                      });
}

int db_schema_create_index(const db_connection_t *connection, const std::string &table,
                           const db_index_definition &index) {
    return run_schema(connection, [&](const db_backend_handle_t *handle,
                                      const db_schema_functions &schema, const db_sql_dialect &) {
        return execute(handle, schema, index_text(table, index));
    });
}

int db_schema_drop_index(const db_connection_t *connection, const std::string &name) {
    return run_schema(connection, [&](const db_backend_handle_t *handle,
                                      const db_schema_functions &schema, const db_sql_dialect &) {
        return execute(handle, schema, "DROP INDEX " + quoted(name));
    });
}

int db_schema_read_catalog(const db_connection_t *connection, db_catalog *catalog) {
    // Checked before run_schema, so a NULL catalog returns DB_ERROR without clearing or recording
    // anything on the connection.
    if (catalog == nullptr) return DB_ERROR;
    return run_schema(connection, [&](const db_backend_handle_t *handle,
                                      const db_schema_functions &schema, const db_sql_dialect &) {
        if (schema.read_catalog == nullptr) return db::refuse_request(handle);
        *catalog = db_catalog{};
        return schema.read_catalog(handle->data, catalog);
    });
}

int db_schema_continue_ids(const db_connection_t *connection, const std::string &table) {
    return run_schema(connection, [&](const db_backend_handle_t *handle,
                                      const db_schema_functions &schema, const db_sql_dialect &) {
        return schema.continue_ids != nullptr ? schema.continue_ids(handle->data, table.c_str())
                                              : DB_OK;
    });
}

int db_schema_read_only(const db_connection_t *connection, bool *read_only) {
    if (read_only == nullptr) return DB_ERROR;
    return run_schema(connection, [&](const db_backend_handle_t *handle,
                                      const db_schema_functions &schema, const db_sql_dialect &) {
        if (schema.read_only == nullptr) return db::refuse_request(handle);
        return schema.read_only(handle->data, read_only);
    });
}

int db_schema_server_state(const db_connection_t *connection, db_server_state *state) {
    if (state == nullptr) return DB_ERROR;
    return run_schema(connection, [&](const db_backend_handle_t *handle,
                                      const db_schema_functions &schema, const db_sql_dialect &) {
        // A backend without servers falls back on read_only. The state is reset to its defaults
        // (no server name, no standbys, unknown positions), and primary is set true when the
        // database takes writes.
        if (schema.server_state != nullptr) return schema.server_state(handle->data, state);
        if (schema.read_only == nullptr) return db::refuse_request(handle);
        bool read_only = false;
        // A failing read_only leaves *state untouched; run_schema then records OTHER unless the
        // backend already recorded a reason.
        if (schema.read_only(handle->data, &read_only) != DB_OK) return DB_ERROR;
        *state = db_server_state{};
        state->primary = !read_only;
        return DB_OK;
    });
}

std::string db_schema_table_text(const db_connection_t *connection,
                                 const db_table_definition &table) {
    // Writes the text without running it and without touching the error state. Gives "" with no
    // handle, no dialect, or a column type the dialect has no entry for.
    const db_backend_handle_t *handle = handle_of(connection);
    if (handle == nullptr || handle->functions->dialect == nullptr) return {};
    return table_text(*handle->functions->dialect, table);
}

std::string db_schema_index_text(const db_connection_t *connection, const std::string &table,
                                 const db_index_definition &index) {
    // The dialect plays no part here, so only a handle is required.
    return handle_of(connection) != nullptr ? index_text(table, index) : std::string();
}

std::string db_schema_quoted(const std::string &text, char quote) {
    // Each quote character inside the text is doubled: a"b becomes "a""b", and with quote ' the
    // text it's becomes 'it''s'.
    std::string quoted_text(1, quote);
    for (char c : text) {
        quoted_text += c;
        if (c == quote) quoted_text += quote;
    }
    return quoted_text + quote;
}
