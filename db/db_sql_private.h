// Internal to the database layer: the SQL of a request, written once for
// every backend. A backend's dialect says where its texts differ (how a name
// is written, how a placeholder is, how long a text and how many values one
// statement may be); the builder below writes the statement forms with it,
// and the binding walk hands out a request's values in placeholder order,
// leaving only how one value is bound to the backend. Reachable from tests.
#ifndef VLM_DB_SQL_PRIVATE_H
#define VLM_DB_SQL_PRIVATE_H

#include <cstddef>

#include "db/db_clause.h"
#include "db/db_error_state.h"
#include "db/db_join.h"
#include "db/db_object.h"
#include "db/db_value.h"

enum class db_sql_names {
    bare,           // inserted as the object and its fields give them
    double_quoted,  // "name", a double quote inside doubled
};

enum class db_sql_placeholders {
    question_mark,  // ? for every value
    numbered,       // $1, $2, ... in the order the values are bound
};

// Most values one statement carries when its dialect does not say: what
// SQLite took before 3.32, the smallest limit of the engines in use.
constexpr size_t kDbSqlDefaultParameters = 999;

// How one backend writes SQL. Each backend keeps one, static and constant,
// in its table of operations (db_backend.h).
struct db_sql_dialect {
    db_sql_names names;
    db_sql_placeholders placeholders;
    // The operator of DB_CLAUSE_NOT_EQUAL.
    const char *not_equal;
    // Bytes of the statement buffer, its terminating NUL included: a text
    // must stay below it.
    size_t text_size;
    // Most values one statement may carry; 0 for kDbSqlDefaultParameters.
    size_t parameters;
    // Column types of the tables the layer makes (db_schema.h): the id the
    // database fills in, a reference to another table's id, every other
    // number, and texts.
    const char *id_type;
    const char *reference_type;
    const char *number_type;
    const char *text_type;
};

// Appends to a statement buffer of dialect.text_size bytes. A piece that
// does not fit fails the whole text, which then keeps what came before it,
// terminated; every later piece fails too, so callers check once at the
// end. Statements are built for every request, so pieces are copied byte
// by byte, measuring and copying in one pass, rather than formatted.
class db_sql_text {
  public:
    db_sql_text(const db_sql_dialect &dialect, char *buffer);

    // Each piece as it is.
    template <typename... Pieces>
    void append(const Pieces *...pieces) {
        (put(pieces), ...);
    }
    // A table or column name as the dialect writes it; a missing name
    // fails the text.
    void name(const char *name);
    // table.column, both as names.
    void qualified(const char *table, const char *column);
    // The next placeholder; fails the text past the dialect's number of
    // values.
    void placeholder();
    void fail();

    bool ok() const { return ok_; }
    // Placeholders written so far.
    int parameters() const { return parameters_; }
    const db_sql_dialect &dialect() const { return dialect_; }

  private:
    void put(const char *piece);
    void put_char(char c);

    const db_sql_dialect &dialect_;
    char *buffer_;
    size_t length_ = 0;
    int parameters_ = 0;
    bool ok_ = true;
};

// The where part of a clause list (nothing for a NULL or empty list), each
// field qualified with the object's table; DB_ERROR for a clause of unknown
// type or operator, or without field.
int db_sql_where(db_sql_text &text, const db_object_t *object, const db_clause_list_t *clause_list);

// Each writes one statement form into `text`, which must be empty, and
// answers DB_ERROR when it has no form (an object without table, a join
// or clause that cannot be written) or does not fit. revision_field, when
// given, is written after the listed columns.
int db_sql_create(db_sql_text &text, const db_object_t *object,
                  const db_object_field_list_t *object_field_list,
                  const db_object_field_t *revision_field);
int db_sql_read(db_sql_text &text, const db_object_t *object, const db_join_list_t *join_list,
                const db_clause_list_t *clause_list);
int db_sql_update(db_sql_text &text, const db_object_t *object,
                  const db_object_field_list_t *object_field_list,
                  const db_object_field_t *revision_field, const db_clause_list_t *clause_list);
int db_sql_delete(db_sql_text &text, const db_object_t *object,
                  const db_clause_list_t *clause_list);
int db_sql_count(db_sql_text &text, const db_object_t *object, const db_join_list_t *join_list,
                 const db_clause_list_t *clause_list);

// The failures every backend words alike, recorded in `error`; DB_ERROR.
// A request whose SQL text cannot be built: a field, clause or join the
// text has no form for, or more of them than its buffer holds.
int db_sql_no_text(db_error_state *error, const db_object_t *object);
// A guarded update or delete that changed no row: another writer moved the
// revision on, or removed the row.
int db_sql_revision_moved(db_error_state *error, const db_object_t *object);

// How many clauses "field = value" joined by OR one read of `object`
// (its fields, no joins) can carry in the dialect: as many as its text and
// its number of values hold. 0 when not even one fits or memory ran out.
size_t db_sql_read_clause_room(const db_sql_dialect &dialect, const db_object_t *object,
                               const char *field);

// The values of one request, in the order of its placeholders: those of a
// create or update at 1 to columns, then the revision it writes, then the
// clause values.
struct db_sql_values {
    const db_value_set_t *value_set = nullptr;
    // The columns the text writes before the revision. A shorter value set
    // leaves the last ones unbound, which both backends write as NULL.
    size_t columns = 0;
    const db_value_t *revision = nullptr;
    const db_clause_list_t *clause_list = nullptr;
};

// Calls bind(placeholder, value) for each value in placeholder order,
// placeholders numbered from 1; the NULL tests of the clauses take none.
// Stops at the first bind that fails (the bind records why). Refuses,
// recording why in `error`, a value set longer than its columns before
// binding anything, since it would spill into the revision and clause
// placeholders, and a clause of unknown type, which no where part holds.
template <typename Bind>
int db_sql_bind(const db_sql_values &values, db_error_state *error, Bind &&bind) {
    const size_t size = values.value_set != nullptr ? values.value_set->size : 0;
    if (size > values.columns) {
        return db_error_state_set(error, DB_ERROR_KIND_MISUSE, "%zu values for %zu columns", size,
                                  values.columns);
    }
    for (size_t i = 0; i < size; ++i) {
        if (bind(static_cast<int>(i + 1), &values.value_set->values[i]) != DB_OK) return DB_ERROR;
    }
    int placeholder = static_cast<int>(values.columns + 1);
    if (values.revision != nullptr && bind(placeholder++, values.revision) != DB_OK) {
        return DB_ERROR;
    }
    for (const db_clause_t *clause = db_clause_list_begin(values.clause_list); clause != nullptr;
         clause = clause->next) {
        switch (clause->type) {
            case DB_CLAUSE_EQUAL:
            case DB_CLAUSE_NOT_EQUAL:
            case DB_CLAUSE_LESS_THAN:
            case DB_CLAUSE_LESS_OR_EQUAL:
            case DB_CLAUSE_GREATER_OR_EQUAL:
            case DB_CLAUSE_GREATER_THAN:
                if (bind(placeholder++, &clause->value) != DB_OK) return DB_ERROR;
                break;
            case DB_CLAUSE_IS_NULL:
            case DB_CLAUSE_IS_NOT_NULL:
                break;
            default:
                return db_error_state_set(error, DB_ERROR_KIND_MISUSE,
                                          "a clause of unknown type %d",
                                          static_cast<int>(clause->type));
        }
    }
    return DB_OK;
}

#endif
