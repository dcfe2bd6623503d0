// The PostgreSQL backend's requests: create, read, update, delete and
// count, the text form of the values bound to their placeholders, and the
// decoding of rows into value sets by field type.
//
// Rows come back with the value types the SQLite backend gives, so that
// everything above the layer works alike on both: a primary key as a
// 32-bit signed number marked as primary key, enumerations and 32-bit
// fields as INT32 or UINT32, references (DB_TYPE_ANY) and revisions as
// INT64 when the column holds an integer, or as TEXT when it holds text.
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "common/memory.h"
#include "db/db_backend_postgresql_private.h"
#include "db/owners.h"
#include "db/db_result_private.h"
#include "db/db_revision_private.h"
#include "db/db_value_private.h"

namespace {

// Type numbers of PostgreSQL's catalog, fixed across versions.
constexpr Oid kNameType = 19;
constexpr Oid kInt8Type = 20;
constexpr Oid kInt2Type = 21;
constexpr Oid kInt4Type = 23;
constexpr Oid kTextType = 25;
constexpr Oid kOidType = 26;
constexpr Oid kCharacterType = 1042;
constexpr Oid kVaryingCharacterType = 1043;

// The parameters of one request in text form, in placeholder order. A
// parameter left NULL is SQL NULL.
class parameter_texts {
  public:
    explicit parameter_texts(int count)
        : values_(static_cast<size_t>(count), nullptr), numbers_(static_cast<size_t>(count)) {}

    int count() const { return static_cast<int>(values_.size()); }
    const char *const *values() const { return values_.data(); }

    // UINT32 values keep their number (the schema's integer columns are
    // 64 bits wide); UINT64 values are written with the same 64 bits as a
    // signed number, as the SQLite backend writes them, since PostgreSQL
    // has no unsigned 64-bit type.
    int set(int index, const db_value_t *value) {
        switch (value->type) {
            case DB_TYPE_INT32:
                return set_number(index, value->int32);
            case DB_TYPE_UINT32:
                return set_number(index, value->uint32);
            case DB_TYPE_INT64:
                return set_number(index, value->int64);
            case DB_TYPE_UINT64:
                return set_number(index, static_cast<int64_t>(value->uint64));
            case DB_TYPE_ENUM:
                return set_number(index, value->enum_value);
            case DB_TYPE_TEXT:
                if (value->text == nullptr || index < 0 || index >= count()) return DB_ERROR;
                values_[static_cast<size_t>(index)] = value->text;
                return DB_OK;
            default:
                return DB_ERROR;
        }
    }

  private:
    // A signed or unsigned 64-bit number as its decimal text.
    template <typename Number>
    int set_number(int index, Number number) {
        if (index < 0 || index >= count()) return DB_ERROR;
        std::array<char, 24> &text = numbers_[static_cast<size_t>(index)];
        const auto [end, status] =
            std::to_chars(text.data(), text.data() + text.size() - 1, number);
        if (status != std::errc()) return DB_ERROR;
        *end = '\0';
        values_[static_cast<size_t>(index)] = text.data();
        return DB_OK;
    }

    std::vector<const char *> values_;
    std::vector<std::array<char, 24>> numbers_;
};

bool whole_number(const char *text, int length, int64_t *number) {
    const auto [end, status] = std::from_chars(text, text + length, *number);
    return status == std::errc() && end == text + length && length > 0;
}

// Rows a guarded update or delete changed.
int64_t changed_rows(const PGresult *result) {
    const char *text = PQcmdTuples(const_cast<PGresult *>(result));
    int64_t number = 0;
    return whole_number(text, static_cast<int>(std::strlen(text)), &number) ? number : 0;
}

bool is_integer_type(Oid type) {
    return type == kInt2Type || type == kInt4Type || type == kInt8Type || type == kOidType;
}

bool is_text_type(Oid type) {
    return type == kTextType || type == kVaryingCharacterType || type == kCharacterType ||
           type == kNameType;
}

// Whether column `column` of the row is read as text: always for TEXT
// fields, by the column's type for ANY and REVISION fields. False for a
// column that cannot be read at all (NULL where text or a reference is
// needed, or a type the field cannot take).
bool reads_as_text(const PGresult *result, int row, int column, const db_object_field_t *field,
                   bool *as_text) {
    *as_text = false;
    switch (field->type) {
        case DB_TYPE_TEXT:
            *as_text = true;
            return !PQgetisnull(result, row, column);
        case DB_TYPE_ANY:
        case DB_TYPE_REVISION: {
            if (PQgetisnull(result, row, column)) return false;
            const Oid type = PQftype(result, column);
            *as_text = is_text_type(type);
            return *as_text || is_integer_type(type);
        }
        default:
            return true;
    }
}

// Decodes one column into the empty value by the field's type. Integer
// columns that hold NULL read as 0, as in the SQLite backend; a number
// that does not fit the field's type fails the row rather than coming
// back cut.
int read_column(const PGresult *result, int row, int column, const db_object_field_t *field,
                bool as_text, char **texts, db_value_t *value) {
    const char *text = PQgetvalue(result, row, column);
    const int length = PQgetlength(result, row, column);
    if (as_text) {
        std::memcpy(*texts, text, static_cast<size_t>(length));
        (*texts)[length] = '\0';
        value->text = *texts;
        value->type = DB_TYPE_TEXT;
        *texts += length + 1;
        return DB_OK;
    }
    int64_t number = 0;
    if (!PQgetisnull(result, row, column) && !whole_number(text, length, &number)) return DB_ERROR;
    constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
    constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
    constexpr int64_t kUint32Max = std::numeric_limits<uint32_t>::max();
    switch (field->type) {
        case DB_TYPE_PRIMARY_KEY:
        case DB_TYPE_INT32:
        case DB_TYPE_ENUM:
            if (number < kInt32Min || number > kInt32Max) return DB_ERROR;
            value->int32 = static_cast<db_type_int32_t>(number);
            value->type = DB_TYPE_INT32;
            value->primary_key = field->type == DB_TYPE_PRIMARY_KEY;
            return DB_OK;
        case DB_TYPE_UINT32:
            if (number < 0 || number > kUint32Max) return DB_ERROR;
            value->uint32 = static_cast<db_type_uint32_t>(number);
            value->type = DB_TYPE_UINT32;
            return DB_OK;
        case DB_TYPE_INT64:
        case DB_TYPE_ANY:  // found to hold an integer
        case DB_TYPE_REVISION:
            value->int64 = number;
            value->type = DB_TYPE_INT64;
            return DB_OK;
        case DB_TYPE_UINT64:
            value->uint64 = static_cast<db_type_uint64_t>(number);
            value->type = DB_TYPE_UINT64;
            return DB_OK;
        default:
            return DB_ERROR;
    }
}

// Ends a read: libpq's answer is freed with the state. The rows handed out
// stay, with the chunks they were cut from.
void finish_read(db_backend_postgresql_read_state_t *state) {
    PQclear(state->result);
    db_error_state_release(state->error);
    db_row_arena_end(&state->arena);
    std::free(state);
}

// A value that cannot be put into the request's parameters.
int no_parameters(db_backend_postgresql_t *backend, const db_object_t *object) {
    return db_error_state_set(backend->error, DB_ERROR_KIND_MISUSE,
                              "a value of the request on \"%s\" has no SQL form",
                              object->table != nullptr ? object->table : "?");
}

// Runs the statement of `text` with the request's values as its
// parameters, which PostgreSQL numbers from $1.
db::pg_result_ptr run(db_backend_postgresql_t *backend, const db_object_t *object, const char *sql,
                      const db_sql_text &text, const db_sql_values &values, db_pg_request kind) {
    parameter_texts parameters(text.parameters());
    const int bound = db_sql_bind(values, backend->error, [&](int index, const db_value_t *value) {
        return parameters.set(index - 1, value) == DB_OK ? DB_OK : no_parameters(backend, object);
    });
    if (bound != DB_OK) return nullptr;
    return db_backend_postgresql_execute(backend, sql, parameters.count(), parameters.values(),
                                         kind);
}

using read_ptr = vlm::owned<db_backend_postgresql_read_state_t, finish_read>;

int create_row(db_backend_postgresql_t *backend, const db_object_t *object,
               const db_object_field_list_t *object_field_list, const db_value_set_t *value_set) {
    const db_object_field_t *revision_field = nullptr;
    if (db_revision_field(object, &revision_field) != DB_OK) return DB_ERROR;
    char sql[kDbPostgresqlDialect.text_size];
    db_sql_text text(kDbPostgresqlDialect, sql);
    if (db_sql_create(text, object, object_field_list, revision_field) != DB_OK) {
        return db_sql_no_text(backend->error, object);
    }
    const db_sql_values values = {
        .value_set = value_set,
        .columns = object_field_list->size,
        .revision = revision_field != nullptr ? &kDbRevisionFirst : nullptr,
    };
    return run(backend, object, sql, text, values, db_pg_request::write) != nullptr ? DB_OK
                                                                                    : DB_ERROR;
}

db_result_list_t *read_rows(db_backend_postgresql_t *backend, const db_object_t *object,
                            const db_join_list_t *join_list, const db_clause_list_t *clause_list) {
    char sql[kDbPostgresqlDialect.text_size];
    db_sql_text text(kDbPostgresqlDialect, sql);
    if (db_sql_read(text, object, join_list, clause_list) != DB_OK) {
        db_sql_no_text(backend->error, object);
        return nullptr;
    }
    read_ptr state(static_cast<db_backend_postgresql_read_state_t *>(
        std::calloc(1, sizeof(db_backend_postgresql_read_state_t))));
    if (state == nullptr) {
        db_error_state_set(backend->error, DB_ERROR_KIND_NO_MEMORY, "no memory for a read");
        return nullptr;
    }
    state->error = db_error_state_keep(backend->error);
    db_row_arena_start(&state->arena, backend->rows);
    state->object = object;
    state->field_count = static_cast<int>(db_object_field_list_size(object->object_field_list));
    state->result =
        run(backend, object, sql, text, {.clause_list = clause_list}, db_pg_request::read)
            .release();
    if (state->result == nullptr) return nullptr;

    // Size 0, as the SQLite backend gives, which cannot know its rows in
    // advance: the layers above treat both alike.
    db::result_list_ptr result_list(db_result_list_new());
    if (result_list == nullptr ||
        db_result_list_set_next(result_list.get(), db_backend_postgresql_fetch_row, state.get(),
                                0) != DB_OK) {
        db_error_state_set(backend->error, DB_ERROR_KIND_NO_MEMORY, "no memory for a read");
        return nullptr;
    }
    db_result_list_set_error_state(result_list.get(), backend->error);
    state.release();  // the result list finishes it now
    return result_list.release();
}

int update_rows(db_backend_postgresql_t *backend, const db_object_t *object,
                const db_object_field_list_t *object_field_list, const db_value_set_t *value_set,
                const db_clause_list_t *clause_list) {
    const db_object_field_t *revision_field = nullptr;
    int64_t revision = 0;
    if (db_revision_of_update(object, clause_list, &revision_field, &revision) != DB_OK) {
        return DB_ERROR;
    }
    // "UPDATE t SET WHERE ..." would be refused by the server, and would
    // spoil the transaction it ran in.
    if (db_object_field_list_begin(object_field_list) == nullptr && revision_field == nullptr) {
        return db_sql_no_text(backend->error, object);
    }
    char sql[kDbPostgresqlDialect.text_size];
    db_sql_text text(kDbPostgresqlDialect, sql);
    if (db_sql_update(text, object, object_field_list, revision_field, clause_list) != DB_OK) {
        return db_sql_no_text(backend->error, object);
    }
    const db_value_t next_revision = db_revision_value(revision);
    const db_sql_values values = {
        .value_set = value_set,
        .columns = object_field_list->size,
        .revision = revision_field != nullptr ? &next_revision : nullptr,
        .clause_list = clause_list,
    };
    const db::pg_result_ptr result = run(backend, object, sql, text, values, db_pg_request::write);
    if (result == nullptr) return DB_ERROR;
    // No changed row means another writer moved the revision on first.
    if (revision_field != nullptr && changed_rows(result.get()) < 1) {
        return db_sql_revision_moved(backend->error, object);
    }
    return DB_OK;
}

int delete_rows(db_backend_postgresql_t *backend, const db_object_t *object,
                const db_clause_list_t *clause_list) {
    const db_object_field_t *revision_field = nullptr;
    if (db_revision_field(object, &revision_field) != DB_OK) return DB_ERROR;
    if (revision_field != nullptr && db_revision_clause(clause_list, revision_field) == nullptr) {
        return db_error_state_set(backend->error, DB_ERROR_KIND_MISUSE,
                                  "a delete from \"%s\" without its revision", object->table);
    }
    char sql[kDbPostgresqlDialect.text_size];
    db_sql_text text(kDbPostgresqlDialect, sql);
    if (db_sql_delete(text, object, clause_list) != DB_OK)
        return db_sql_no_text(backend->error, object);
    const db::pg_result_ptr result =
        run(backend, object, sql, text, {.clause_list = clause_list}, db_pg_request::write);
    if (result == nullptr) return DB_ERROR;
    if (revision_field != nullptr && changed_rows(result.get()) < 1) {
        return db_sql_revision_moved(backend->error, object);
    }
    return DB_OK;
}

int count_rows(db_backend_postgresql_t *backend, const db_object_t *object,
               const db_join_list_t *join_list, const db_clause_list_t *clause_list,
               size_t *count) {
    char sql[kDbPostgresqlDialect.text_size];
    db_sql_text text(kDbPostgresqlDialect, sql);
    if (db_sql_count(text, object, join_list, clause_list) != DB_OK) {
        return db_sql_no_text(backend->error, object);
    }
    const db::pg_result_ptr result =
        run(backend, object, sql, text, {.clause_list = clause_list}, db_pg_request::read);
    if (result == nullptr) return DB_ERROR;
    int64_t number = 0;
    if (PQntuples(result.get()) != 1 || PQnfields(result.get()) < 1 ||
        !whole_number(PQgetvalue(result.get(), 0, 0), PQgetlength(result.get(), 0, 0), &number) ||
        number < 0) {
        return db_error_state_set(backend->error, DB_ERROR_KIND_OTHER,
                                  "the count of \"%s\" came back as no number", object->table);
    }
    *count = static_cast<size_t>(number);
    return DB_OK;
}

}  // namespace

db_result_t *db_backend_postgresql_fetch_row(void *data, int finish) {
    auto *state = static_cast<db_backend_postgresql_read_state_t *>(data);
    if (state == nullptr) return nullptr;
    if (finish) {
        finish_read(state);
        return nullptr;
    }
    if (state->done || state->object == nullptr || state->result == nullptr) return nullptr;
    const PGresult *result = state->result;
    if (state->row >= PQntuples(result)) {
        db_error_state_clear(state->error);
        state->done = 1;
        return nullptr;
    }
    if (state->field_count < 1 || state->field_count > DB_VALUE_SET_MAX_SIZE ||
        PQnfields(result) < state->field_count) {
        db_error_state_set(state->error, DB_ERROR_KIND_BAD_ROW,
                           "the rows of \"%s\" have %d columns, not %d", state->object->table,
                           PQnfields(result), state->field_count);
        state->done = 1;
        return nullptr;
    }
    const int row = state->row++;

    // The texts first, so that the row and its texts take one block.
    const db_object_field_t *first = db_object_field_list_begin(state->object->object_field_list);
    bool as_text[DB_VALUE_SET_MAX_SIZE];
    size_t text_bytes = 0;
    int column = 0;
    bool ok = true;
    for (const db_object_field_t *field = first;
         ok && field != nullptr && column < state->field_count; field = field->next, ++column) {
        ok = reads_as_text(result, row, column, field, &as_text[column]);
        if (ok && as_text[column]) {
            text_bytes += static_cast<size_t>(PQgetlength(result, row, column)) + 1;
        }
    }
    ok = ok && column == state->field_count;
    db::result_ptr decoded(
        ok ? db_result_new_row(&state->arena, static_cast<size_t>(state->field_count), text_bytes)
           : nullptr);
    if (decoded != nullptr) {
        char *text_space = db_result_row_texts(decoded.get());
        column = 0;
        for (const db_object_field_t *field = first;
             ok && field != nullptr && column < state->field_count; field = field->next, ++column) {
            ok = read_column(result, row, column, field, as_text[column], &text_space,
                             &decoded->value_set->values[column]) == DB_OK;
        }
    }
    if (decoded == nullptr || !ok) {
        // The list ends at a row that cannot be read.
        if (ok) {
            db_error_state_set(state->error, DB_ERROR_KIND_NO_MEMORY,
                               "no memory for row %d of \"%s\"", row + 1, state->object->table);
        } else {
            // The walk over the columns stepped past the one that failed.
            db_error_state_set(state->error, DB_ERROR_KIND_BAD_ROW,
                               "row %d of \"%s\" (id %s) cannot be read: column %d holds NULL "
                               "or a value of another type",
                               row + 1, state->object->table, PQgetvalue(result, row, 0), column);
        }
        state->done = 1;
        return nullptr;
    }
    return decoded.release();
}

int db_backend_postgresql_create(void *data, const db_object_t *object,
                                 const db_object_field_list_t *object_field_list,
                                 const db_value_set_t *value_set) {
    db_backend_postgresql_t *backend = db_backend_postgresql_usable(data);
    if (backend == nullptr || object == nullptr || object_field_list == nullptr ||
        value_set == nullptr) {
        return DB_ERROR;
    }
    return vlm::guard_memory(
        DB_ERROR, [&] { return create_row(backend, object, object_field_list, value_set); });
}

db_result_list_t *db_backend_postgresql_read(void *data, const db_object_t *object,
                                             const db_join_list_t *join_list,
                                             const db_clause_list_t *clause_list) {
    db_backend_postgresql_t *backend = db_backend_postgresql_usable(data);
    if (backend == nullptr || object == nullptr) return nullptr;
    return vlm::guard_memory(static_cast<db_result_list_t *>(nullptr),
                             [&] { return read_rows(backend, object, join_list, clause_list); });
}

int db_backend_postgresql_update(void *data, const db_object_t *object,
                                 const db_object_field_list_t *object_field_list,
                                 const db_value_set_t *value_set,
                                 const db_clause_list_t *clause_list) {
    db_backend_postgresql_t *backend = db_backend_postgresql_usable(data);
    if (backend == nullptr || object == nullptr || object_field_list == nullptr ||
        value_set == nullptr) {
        return DB_ERROR;
    }
    return vlm::guard_memory(DB_ERROR, [&] {
        return update_rows(backend, object, object_field_list, value_set, clause_list);
    });
}

int db_backend_postgresql_delete(void *data, const db_object_t *object,
                                 const db_clause_list_t *clause_list) {
    db_backend_postgresql_t *backend = db_backend_postgresql_usable(data);
    if (backend == nullptr || object == nullptr) return DB_ERROR;
    return vlm::guard_memory(DB_ERROR, [&] { return delete_rows(backend, object, clause_list); });
}

int db_backend_postgresql_count(void *data, const db_object_t *object,
                                const db_join_list_t *join_list,
                                const db_clause_list_t *clause_list, size_t *count) {
    db_backend_postgresql_t *backend = db_backend_postgresql_usable(data);
    if (backend == nullptr || object == nullptr || count == nullptr) return DB_ERROR;
    return vlm::guard_memory(
        DB_ERROR, [&] { return count_rows(backend, object, join_list, clause_list, count); });
}
