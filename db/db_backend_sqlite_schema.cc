// The SQLite backend's schema operations: a writer's transaction, DDL, and
// the catalog read from sqlite_master and the table and index pragmas.
#include <cstring>
#include <string>

#include "common/owned.h"
#include "db/db_backend_sqlite_private.h"
#include "db/db_schema_private.h"

namespace {

using statement_ptr = vlm::owned<sqlite3_stmt, sqlite3_finalize>;

// A statement of its own, outside the connection's cache: the catalog is
// read once, and a pragma's text names the table it reads.
statement_ptr prepare(db_backend_sqlite_t *backend, const std::string &sql) {
    sqlite3_stmt *statement = nullptr;
    if (db_backend_sqlite_prepare_sql(backend, &statement, sql.c_str()) != DB_OK) return nullptr;
    return statement_ptr(statement);
}

std::string text_column(sqlite3_stmt *statement, int column) {
    const unsigned char *text = sqlite3_column_text(statement, column);
    return text != nullptr ? reinterpret_cast<const char *>(text) : "";
}

// Calls row(statement) for each row of `sql`; DB_ERROR when a step fails
// (recorded by the step).
template <typename Row>
int each_row(db_backend_sqlite_t *backend, const std::string &sql, Row row) {
    statement_ptr statement = prepare(backend, sql);
    if (statement == nullptr) return DB_ERROR;
    for (;;) {
        const int step = db_backend_sqlite_run_step(backend, statement.get());
        if (step == SQLITE_DONE) return DB_OK;
        if (step != SQLITE_ROW) return DB_ERROR;
        row(statement.get());
    }
}

int begin_write(void *data) {
    // The write lock at the start: a second writer waits in the busy
    // handler, up to the timeout, before it has read anything.
    return db_backend_sqlite_begin(data, "BEGIN IMMEDIATE TRANSACTION");
}

int execute(void *data, const char *sql) {
    db_backend_sqlite_t *backend = db_backend_sqlite_usable(data);
    if (backend == nullptr) return DB_ERROR;
    statement_ptr statement = prepare(backend, sql);
    if (statement == nullptr) return DB_ERROR;
    return db_backend_sqlite_run_step(backend, statement.get()) == SQLITE_DONE ? DB_OK : DB_ERROR;
}

int read_catalog(void *data, db_catalog *catalog) {
    db_backend_sqlite_t *backend = db_backend_sqlite_usable(data);
    if (backend == nullptr) return DB_ERROR;
    std::vector<std::string> tables;
    // sqlite_ names are SQLite's own tables.
    if (each_row(backend,
                 "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                 "'sqlite\\_%' ESCAPE '\\' ORDER BY name",
                 [&](sqlite3_stmt *row) { tables.push_back(text_column(row, 0)); }) != DB_OK) {
        return DB_ERROR;
    }
    for (const std::string &table : tables) {
        std::vector<std::string> columns;
        if (each_row(backend, "PRAGMA table_info(" + db_schema_quoted(table) + ")",
                     [&](sqlite3_stmt *row) { columns.push_back(text_column(row, 1)); }) != DB_OK) {
            return DB_ERROR;
        }
        catalog->tables.emplace_back(table, std::move(columns));
        // Indexes made by CREATE INDEX; those a UNIQUE or PRIMARY KEY
        // constraint makes by itself ("u" and "pk") are not declared ones.
        std::vector<db_catalog_index> indexes;
        if (each_row(backend, "PRAGMA index_list(" + db_schema_quoted(table) + ")",
                     [&](sqlite3_stmt *row) {
                         if (text_column(row, 3) != "c") return;
                         indexes.push_back(
                             {text_column(row, 1), table, {}, sqlite3_column_int(row, 2) != 0});
                     }) != DB_OK) {
            return DB_ERROR;
        }
        for (db_catalog_index &index : indexes) {
            if (each_row(backend, "PRAGMA index_info(" + db_schema_quoted(index.name) + ")",
                         [&](sqlite3_stmt *row) {
                             index.columns.push_back(text_column(row, 2));
                         }) != DB_OK) {
                return DB_ERROR;
            }
            catalog->indexes.push_back(std::move(index));
        }
    }
    return DB_OK;
}

int read_only(void *data, bool *answer) {
    db_backend_sqlite_t *backend = db_backend_sqlite_usable(data);
    if (backend == nullptr) return DB_ERROR;
    if (backend->db == nullptr) {
        return db_error_state_set(backend->error, DB_ERROR_KIND_MISUSE, "not connected");
    }
    *answer = sqlite3_db_readonly(backend->db, "main") == 1;
    return DB_OK;
}

}  // namespace

const db_schema_functions kDbSqliteSchemaFunctions = {
    .transaction_begin_write = begin_write,
    .execute = execute,
    .read_catalog = read_catalog,
    // A new row of an INTEGER PRIMARY KEY gets one more than the largest.
    .continue_ids = nullptr,
    .read_only = read_only,
    .server_state = nullptr,  // one file: read_only tells all
};
