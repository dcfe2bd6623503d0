// The SQLite backend's requests: create, read, update, delete and count,
// the binding of values to parameters and the decoding of rows.
#include <cstdlib>
#include <cstring>

#include "db/db_backend_sqlite_private.h"
#include "db/owners.h"
#include "db/db_record_private.h"
#include "db/db_result_private.h"
#include "db/db_revision_private.h"
#include "db/db_value_private.h"

namespace {

// SQLite's code of a bind that failed; SQLITE_MISUSE for a value that has
// no SQL form.
int bind_code(sqlite3_stmt *statement, int index, const db_value_t *value) {
    int status;
    switch (value->type) {
        case DB_TYPE_INT32:
            status = sqlite3_bind_int(statement, index, value->int32);
            break;
        case DB_TYPE_UINT32:
            status = sqlite3_bind_int(statement, index, static_cast<int>(value->uint32));
            break;
        case DB_TYPE_INT64:
            status = sqlite3_bind_int64(statement, index, value->int64);
            break;
        case DB_TYPE_UINT64:
            status =
                sqlite3_bind_int64(statement, index, static_cast<sqlite3_int64>(value->uint64));
            break;
        case DB_TYPE_TEXT:
            if (value->text == nullptr) return SQLITE_MISUSE;
            status = sqlite3_bind_text(statement, index, value->text, -1, SQLITE_TRANSIENT);
            break;
        case DB_TYPE_ENUM:
            status = sqlite3_bind_int(statement, index, value->enum_value);
            break;
        default:
            return SQLITE_MISUSE;
    }
    return status;
}

// The backend of a bind, where its failure is recorded.
int bind_value(db_backend_sqlite_t *backend, sqlite3_stmt *statement, int index,
               const db_value_t *value) {
    const int status = bind_code(statement, index, value);
    if (status == SQLITE_OK) return DB_OK;
    if (status == SQLITE_MISUSE) {
        return db_error_state_set(backend->error, DB_ERROR_KIND_MISUSE,
                                  "a value of type %d cannot be bound to parameter %d",
                                  static_cast<int>(value->type), index);
    }
    return db_backend_sqlite_fail(backend, status);
}

// Binds the values of a request to the statement's parameters, which
// SQLite numbers from 1 in the order of the "?" marks.
int bind_all(db_backend_sqlite_t *backend, sqlite3_stmt *statement, const db_sql_values &values) {
    return db_sql_bind(values, backend->error, [&](int index, const db_value_t *value) {
        return bind_value(backend, statement, index, value);
    });
}

bool column_ok(sqlite3 *db) {
    const int status = sqlite3_errcode(db);
    return status == SQLITE_OK || status == SQLITE_ROW || status == SQLITE_DONE;
}

// The text of column `index` when the field reads it as text: always for
// TEXT fields, by storage class for ANY and REVISION fields. `text` stays
// NULL for a column read as a number; false for a column that cannot be
// read (NULL where text or a number is needed).
struct column_text {
    const char *text;
    size_t length;
};

bool find_text(sqlite3_stmt *statement, int index, const db_object_field_t *field,
               column_text *found) {
    found->text = nullptr;
    switch (field->type) {
        case DB_TYPE_TEXT:
            break;
        case DB_TYPE_ANY:
        case DB_TYPE_REVISION:
            switch (sqlite3_column_type(statement, index)) {
                case SQLITE_INTEGER:
                    return true;
                case SQLITE_TEXT:
                    break;
                default:
                    return false;
            }
            break;
        default:
            return true;
    }
    found->text = reinterpret_cast<const char *>(sqlite3_column_text(statement, index));
    if (found->text == nullptr) return false;
    // strlen rather than asking SQLite: every column call takes the
    // connection's mutex.
    found->length = std::strlen(found->text);
    return true;
}

// Decodes column `index` into the empty value by the field's type. A text
// found before is copied to *texts, which moves on past it. Rows are read
// by the hundred thousand, so values are filled in place rather than
// through the checked setters.
int read_column(sqlite3_stmt *statement, int index, const db_object_field_t *field,
                const column_text &text, char **texts, db_value_t *value) {
    if (text.text != nullptr) {
        std::memcpy(*texts, text.text, text.length + 1);
        value->text = *texts;
        value->type = DB_TYPE_TEXT;
        *texts += text.length + 1;
        return DB_OK;
    }
    switch (field->type) {
        case DB_TYPE_PRIMARY_KEY:
            value->int32 = sqlite3_column_int(statement, index);
            value->type = DB_TYPE_INT32;
            value->primary_key = 1;
            return DB_OK;
        case DB_TYPE_INT32:
        case DB_TYPE_ENUM:
            value->int32 = sqlite3_column_int(statement, index);
            value->type = DB_TYPE_INT32;
            return DB_OK;
        case DB_TYPE_UINT32:
            value->uint32 = static_cast<db_type_uint32_t>(sqlite3_column_int(statement, index));
            value->type = DB_TYPE_UINT32;
            return DB_OK;
        case DB_TYPE_INT64:
        case DB_TYPE_ANY:  // found to hold an integer
        case DB_TYPE_REVISION:
            value->int64 = sqlite3_column_int64(statement, index);
            value->type = DB_TYPE_INT64;
            return DB_OK;
        case DB_TYPE_UINT64:
            value->uint64 = static_cast<db_type_uint64_t>(sqlite3_column_int64(statement, index));
            value->type = DB_TYPE_UINT64;
            return DB_OK;
        default:
            return DB_ERROR;
    }
}

// The backend for a request, or NULL: also while its transaction is lost
// (see db_backend_sqlite_transaction_lost).
db_backend_sqlite_t *request_backend(void *data) {
    db_backend_sqlite_t *backend = db_backend_sqlite_usable(data);
    if (backend == nullptr) return nullptr;
    if (db_backend_sqlite_transaction_lost(backend)) {
        db_error_state_set(backend->error, DB_ERROR_KIND_IO,
                           "SQLite rolled the transaction back after an I/O error or a full disk; "
                           "end it first");
        return nullptr;
    }
    return backend;
}

// Ends a read's rows early. The statement still stands on a row and would
// hold its read lock for as long as the caller keeps the list. The caller
// has recorded why.
db_result_t *end_rows(db_backend_sqlite_statement_t *state) {
    state->done = 1;
    sqlite3_reset(state->statement);
    db_backend_sqlite_wake_waiters();
    return nullptr;
}

// Ends a read: the statement is released and the state freed. The rows
// handed out stay, with the chunks they were cut from.
void finish_read(db_backend_sqlite_statement_t *state) {
    db_backend_sqlite_release(state->statements, state->statement);
    db_error_state_release(state->error);
    db_row_arena_end(&state->arena);
    std::free(state);
}
using read_ptr = vlm::owned<db_backend_sqlite_statement_t, finish_read>;

// Prepares a statement whose only parameters are the clause values; empty
// when preparing or binding fails.
db::owned_statement prepare_with_clauses(db_backend_sqlite_t *backend, const char *sql,
                                         const db_clause_list_t *clause_list) {
    db::owned_statement statement = db_backend_sqlite_prepare(backend, sql);
    if (statement != nullptr &&
        bind_all(backend, statement.get(), {.clause_list = clause_list}) != DB_OK) {
        statement.reset();
    }
    return statement;
}

constexpr int kFewColumns = 4;

// The current row of a read as a new result; the list ends (NULL) at a row
// that cannot be read.
db_result_t *read_row(db_backend_sqlite_statement_t *state) {
    // The texts first, so that the row and its texts take one block.
    const db_object_field_t *first = db_object_field_list_begin(state->object->object_field_list);
    column_text texts[DB_VALUE_SET_MAX_SIZE];
    size_t text_bytes = 0;
    int index = 0;
    bool ok = state->field_count > 0 && state->field_count <= DB_VALUE_SET_MAX_SIZE;
    for (const db_object_field_t *field = first;
         ok && field != nullptr && index < state->field_count; field = field->next, ++index) {
        ok = find_text(state->statement, index, field, &texts[index]);
        if (ok && texts[index].text != nullptr) text_bytes += texts[index].length + 1;
    }
    db::result_ptr result(
        ok ? db_result_new_row(&state->arena, static_cast<size_t>(state->field_count), text_bytes)
           : nullptr);
    if (result != nullptr) {
        char *text_space = db_result_row_texts(result.get());
        index = 0;
        for (const db_object_field_t *field = first;
             ok && field != nullptr && index < state->field_count; field = field->next, ++index) {
            ok = read_column(state->statement, index, field, texts[index], &text_space,
                             &result->value_set->values[index]) == DB_OK;
        }
    }
    // A failed column read leaves its code on the connection until the
    // next step, so one look after the row covers every column.
    if (ok && result != nullptr && column_ok(state->backend->db)) {
        ++state->rows;
        return result.release();
    }
    if (ok && result == nullptr) {
        db_error_state_set(state->error, DB_ERROR_KIND_NO_MEMORY, "no memory for row %d of \"%s\"",
                           state->rows + 1, state->object->table);
    } else if (ok) {
        db_backend_sqlite_fail(state->backend, sqlite3_errcode(state->backend->db));
    } else {
        // The walk over the columns stepped past the one that failed.
        db_error_state_set(state->error, DB_ERROR_KIND_BAD_ROW,
                           "row %d of \"%s\" (id %lld) cannot be read: column %d holds NULL or "
                           "a value of another type",
                           state->rows + 1, state->object->table,
                           static_cast<long long>(sqlite3_column_int64(state->statement, 0)),
                           index);
    }
    return end_rows(state);
}

}  // namespace

db_result_t *db_backend_sqlite_fetch_row(void *data, int finish) {
    auto *state = static_cast<db_backend_sqlite_statement_t *>(data);
    if (state == nullptr) return nullptr;
    if (finish) {
        finish_read(state);
        return nullptr;
    }
    if (state->object == nullptr || state->statement == nullptr || state->backend == nullptr ||
        state->done) {
        return nullptr;
    }
    // Once SQLite has rolled back the transaction, the rows that follow
    // would come from outside it.
    if (db_backend_sqlite_transaction_lost(state->backend)) {
        db_error_state_set(state->error, DB_ERROR_KIND_IO,
                           "SQLite rolled the transaction back after an I/O error or a full "
                           "disk, in the middle of a read");
        return end_rows(state);
    }
    const int step = db_backend_sqlite_run_step(state->backend, state->statement);
    if (step != SQLITE_ROW) {
        // The step recorded a failure; the end of the rows is none.
        if (step == SQLITE_DONE) db_error_state_clear(state->error);
        state->done = 1;
        return nullptr;
    }

    // Every column call takes the connection's mutex. Held across a row,
    // each call takes it again at the cost of a count, which pays once a
    // row has more than a few columns.
    if (state->field_count <= kFewColumns) return read_row(state);
    sqlite3_mutex *mutex = sqlite3_db_mutex(state->backend->db);
    sqlite3_mutex_enter(mutex);
    db_result_t *row = read_row(state);
    sqlite3_mutex_leave(mutex);
    return row;
}

int db_backend_sqlite_create(void *data, const db_object_t *object,
                             const db_object_field_list_t *object_field_list,
                             const db_value_set_t *value_set) {
    db_backend_sqlite_t *backend = request_backend(data);
    if (backend == nullptr || object == nullptr || object_field_list == nullptr ||
        value_set == nullptr) {
        return DB_ERROR;
    }
    const db_object_field_t *revision_field = nullptr;
    if (db_revision_field(object, &revision_field) != DB_OK) return DB_ERROR;

    char sql[kDbSqliteDialect.text_size];
    db_sql_text text(kDbSqliteDialect, sql);
    if (db_sql_create(text, object, object_field_list, revision_field) != DB_OK) {
        return db_sql_no_text(backend->error, object);
    }
    db::owned_statement statement = db_backend_sqlite_prepare(backend, sql);
    if (statement == nullptr) return DB_ERROR;
    const db_sql_values values = {
        .value_set = value_set,
        .columns = object_field_list->size,
        .revision = revision_field != nullptr ? &kDbRevisionFirst : nullptr,
    };
    if (bind_all(backend, statement.get(), values) != DB_OK) return DB_ERROR;
    return db_backend_sqlite_run_step(backend, statement.get()) == SQLITE_DONE ? DB_OK : DB_ERROR;
}

db_result_list_t *db_backend_sqlite_read(void *data, const db_object_t *object,
                                         const db_join_list_t *join_list,
                                         const db_clause_list_t *clause_list) {
    db_backend_sqlite_t *backend = request_backend(data);
    if (backend == nullptr || object == nullptr) return nullptr;
    char sql[kDbSqliteDialect.text_size];
    db_sql_text text(kDbSqliteDialect, sql);
    if (db_sql_read(text, object, join_list, clause_list) != DB_OK) {
        db_sql_no_text(backend->error, object);
        return nullptr;
    }

    read_ptr state(db_new_zeroed<db_backend_sqlite_statement_t>());
    if (state == nullptr) {
        db_error_state_set(backend->error, DB_ERROR_KIND_NO_MEMORY, "no memory for a read");
        return nullptr;
    }
    state->error = db_error_state_keep(backend->error);
    db_row_arena_start(&state->arena, backend->rows);
    state->backend = backend;
    state->object = object;
    state->field_count = static_cast<int>(db_object_field_list_size(object->object_field_list));
    db::owned_statement statement = prepare_with_clauses(backend, sql, clause_list);
    if (statement == nullptr) return nullptr;
    state->statements = statement.statements();
    state->statement = statement.release();

    db::result_list_ptr result_list(db_result_list_new());
    if (result_list == nullptr ||
        db_result_list_set_next(result_list.get(), db_backend_sqlite_fetch_row, state.get(), 0) !=
            DB_OK) {
        db_error_state_set(backend->error, DB_ERROR_KIND_NO_MEMORY, "no memory for a read");
        return nullptr;
    }
    db_result_list_set_error_state(result_list.get(), backend->error);
    state.release();  // the result list finishes it now
    return result_list.release();
}

int db_backend_sqlite_update(void *data, const db_object_t *object,
                             const db_object_field_list_t *object_field_list,
                             const db_value_set_t *value_set, const db_clause_list_t *clause_list) {
    db_backend_sqlite_t *backend = request_backend(data);
    if (backend == nullptr || object == nullptr || object_field_list == nullptr ||
        value_set == nullptr) {
        return DB_ERROR;
    }
    const db_object_field_t *revision_field = nullptr;
    int64_t revision = 0;
    if (db_revision_of_update(object, clause_list, &revision_field, &revision) != DB_OK) {
        return DB_ERROR;
    }

    char sql[kDbSqliteDialect.text_size];
    db_sql_text text(kDbSqliteDialect, sql);
    if (db_sql_update(text, object, object_field_list, revision_field, clause_list) != DB_OK) {
        return db_sql_no_text(backend->error, object);
    }
    db::owned_statement statement = db_backend_sqlite_prepare(backend, sql);
    if (statement == nullptr) return DB_ERROR;
    const db_value_t next_revision = db_revision_value(revision);
    const db_sql_values values = {
        .value_set = value_set,
        .columns = object_field_list->size,
        .revision = revision_field != nullptr ? &next_revision : nullptr,
        .clause_list = clause_list,
    };
    if (bind_all(backend, statement.get(), values) != DB_OK) return DB_ERROR;
    if (db_backend_sqlite_run_step(backend, statement.get()) != SQLITE_DONE) return DB_ERROR;
    // No changed row means another writer moved the revision on first.
    if (revision_field != nullptr && sqlite3_changes(backend->db) < 1) {
        return db_sql_revision_moved(backend->error, object);
    }
    return DB_OK;
}

int db_backend_sqlite_delete(void *data, const db_object_t *object,
                             const db_clause_list_t *clause_list) {
    db_backend_sqlite_t *backend = request_backend(data);
    if (backend == nullptr || object == nullptr) return DB_ERROR;
    const db_object_field_t *revision_field = nullptr;
    if (db_revision_field(object, &revision_field) != DB_OK) return DB_ERROR;
    if (revision_field != nullptr && db_revision_clause(clause_list, revision_field) == nullptr) {
        return db_error_state_set(backend->error, DB_ERROR_KIND_MISUSE,
                                  "a delete from \"%s\" without its revision", object->table);
    }

    char sql[kDbSqliteDialect.text_size];
    db_sql_text text(kDbSqliteDialect, sql);
    if (db_sql_delete(text, object, clause_list) != DB_OK) {
        return db_sql_no_text(backend->error, object);
    }
    db::owned_statement statement = prepare_with_clauses(backend, sql, clause_list);
    if (statement == nullptr) return DB_ERROR;
    if (db_backend_sqlite_run_step(backend, statement.get()) != SQLITE_DONE) return DB_ERROR;
    if (revision_field != nullptr && sqlite3_changes(backend->db) < 1) {
        return db_sql_revision_moved(backend->error, object);
    }
    return DB_OK;
}

int db_backend_sqlite_count(void *data, const db_object_t *object, const db_join_list_t *join_list,
                            const db_clause_list_t *clause_list, size_t *count) {
    db_backend_sqlite_t *backend = request_backend(data);
    if (backend == nullptr || object == nullptr || count == nullptr) return DB_ERROR;
    char sql[kDbSqliteDialect.text_size];
    db_sql_text text(kDbSqliteDialect, sql);
    if (db_sql_count(text, object, join_list, clause_list) != DB_OK) {
        return db_sql_no_text(backend->error, object);
    }
    db::owned_statement statement = prepare_with_clauses(backend, sql, clause_list);
    if (statement == nullptr) return DB_ERROR;
    const int step = db_backend_sqlite_run_step(backend, statement.get());
    if (step != SQLITE_ROW && step != SQLITE_DONE) return DB_ERROR;
    // Without a row there is nothing to count and no column to read.
    const int number = step == SQLITE_ROW ? sqlite3_column_int(statement.get(), 0) : 0;
    if (!column_ok(backend->db))
        return db_backend_sqlite_fail(backend, sqlite3_errcode(backend->db));
    *count = static_cast<size_t>(static_cast<int64_t>(number));
    return DB_OK;
}
