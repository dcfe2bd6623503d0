// SQL text of the PostgreSQL backend's statement forms: the SQLite
// backend's forms with quoted names and numbered placeholders.
#include "db/db_backend_postgresql_sql.h"

#include <charconv>
#include <cstring>

// The buffer must hold DB_BACKEND_POSTGRESQL_SQL_SIZE bytes. Terminating it at once keeps it a
// valid string even if nothing is appended.
db_backend_postgresql_sql_text::db_backend_postgresql_sql_text(char *buffer) : buffer_(buffer) {
    buffer_[0] = '\0';
}

// A failure is sticky: once ok_ is false, every later append is dropped. Callers therefore check
// ok() once at the end, through finish. With a size of 4, at most 3 characters fit.
void db_backend_postgresql_sql_text::append_char(char c) {
    // One byte stays free for the terminating NUL.
    if (!ok_ || length_ + 1 >= DB_BACKEND_POSTGRESQL_SQL_SIZE) {
        ok_ = false;
        return;
    }
    buffer_[length_++] = c;
    // Writing the NUL after each character keeps the buffer terminated at every step, so text cut
    // short is still a string.
    buffer_[length_] = '\0';
}

void db_backend_postgresql_sql_text::append(const char *piece) {
    // Stops at the first failed character instead of walking the rest of the piece.
    for (; ok_ && *piece != '\0'; ++piece) append_char(*piece);
}

// Double quotes inside the name are doubled: a"b becomes "a""b". This way a name cannot close the
// quoting early. A null name fails the whole text.
void db_backend_postgresql_sql_text::identifier(const char *name) {
    if (name == nullptr) {
        fail();
        return;
    }
    append_char('"');
    for (; ok_ && *name != '\0'; ++name) {
        if (*name == '"') append_char('"');
        append_char(*name);
    }
    append_char('"');
}

void db_backend_postgresql_sql_text::qualified(const char *table, const char *column) {
    // Gives "t"."c", which names a column unambiguously when joins bring in other tables.
    identifier(table);
    append_char('.');
    identifier(column);
}

// Placeholders are numbered $1, $2, … in the order they are written. The counter is raised before
// use, so after the last call it equals the parameter count. The digits get 15 of the 16 bytes,
// leaving one for the NUL.
void db_backend_postgresql_sql_text::parameter() {
    char number[16];
    const auto [end, status] = std::to_chars(number, number + sizeof(number) - 1, ++parameters_);
    if (status != std::errc()) {
        fail();
        return;
    }
    *end = '\0';
    append_char('$');
    append(number);
}

namespace {

// The operator text of each clause type that compares with a value; NULL
// for the types that take none or are unknown.
const char *comparison(db_clause_type_t type) {
    // Only value comparisons appear here. IS NULL and IS NOT NULL are handled by the caller, and
    // any other type makes the caller fail.
    switch (type) {
        case DB_CLAUSE_EQUAL:
            return " = ";
        case DB_CLAUSE_NOT_EQUAL:
            return " <> ";
        case DB_CLAUSE_LESS_THAN:
            return " < ";
        case DB_CLAUSE_LESS_OR_EQUAL:
            return " <= ";
        case DB_CLAUSE_GREATER_OR_EQUAL:
            return " >= ";
        case DB_CLAUSE_GREATER_THAN:
            return " > ";
        default:
            return nullptr;
    }
}

// Every statement names the object's table, so a missing table makes any text impossible.
bool usable(const db_object_t *object) {
    return object != nullptr && object->table != nullptr;
}

// Each join becomes INNER JOIN "b" ON "b"."x" = "a"."y", appended in list order. A join missing
// any of its four names fails the whole text.
void append_joins(db_backend_postgresql_sql_text &sql, const db_join_list_t *join_list) {
    for (const db_join_t *join = db_join_list_begin(join_list); join != nullptr;
         join = join->next) {
        if (join->to_table == nullptr || join->to_field == nullptr || join->from_table == nullptr ||
            join->from_field == nullptr) {
            sql.fail();
            return;
        }
        sql.append(" INNER JOIN ");
        sql.identifier(join->to_table);
        sql.append(" ON ");
        sql.qualified(join->to_table, join->to_field);
        sql.append(" = ");
        sql.qualified(join->from_table, join->from_field);
    }
}

// The where part; every field is qualified with the object's own table.
void append_clauses(db_backend_postgresql_sql_text &sql, const db_object_t *object,
                    const db_clause_list_t *clause_list) {
    // With no clauses, no WHERE is written at all, so an update, delete or count covers the whole
    // table.
    const db_clause_t *clause = db_clause_list_begin(clause_list);
    if (clause == nullptr) return;
    sql.append(" WHERE");
    for (bool first = true; clause != nullptr; clause = clause->next, first = false) {
        if (!first) {
            // The first clause's operator is ignored; each later clause's operator links it to the
            // one before. No parentheses are written, so SQL's precedence applies: a OR b AND c
            // means a OR (b AND c).
            switch (clause->clause_operator) {
                case DB_CLAUSE_OPERATOR_AND:
                    sql.append(" AND");
                    break;
                case DB_CLAUSE_OPERATOR_OR:
                    sql.append(" OR");
                    break;
                default:
                    sql.fail();
                    return;
            }
        }
        if (clause->field == nullptr) {
            sql.fail();
            return;
        }
        sql.append(" ");
        sql.qualified(object->table, clause->field);
        // The null tests take no value, so they use no placeholder number. The next comparison's
        // number follows straight on.
        if (clause->type == DB_CLAUSE_IS_NULL) {
            sql.append(" IS NULL");
        } else if (clause->type == DB_CLAUSE_IS_NOT_NULL) {
            sql.append(" IS NOT NULL");
        } else if (const char *compare = comparison(clause->type)) {
            sql.append(compare);
            // Placeholder numbers follow clause order, and the values must be bound in that same
            // order.
            sql.parameter();
        } else {
            sql.fail();
            return;
        }
    }
}

// The count is written only on success; on failure *parameters is left as it was.
int finish(const db_backend_postgresql_sql_text &sql, int *parameters) {
    if (!sql.ok()) return DB_ERROR;
    *parameters = sql.parameters();
    return DB_OK;
}

}  // namespace

// Fields a and b with a revision rev give INSERT INTO "t" ( "a", "b", "rev" ) VALUES ( $1, $2, $3
// ). The revision always comes last. With no fields and no revision, the statement is DEFAULT
// VALUES with 0 parameters.
int db_backend_postgresql_sql_create(char *sql, const db_object_t *object,
                                     const db_object_field_list_t *object_field_list,
                                     const db_object_field_t *revision_field, int *parameters) {
    if (sql == nullptr || parameters == nullptr || !usable(object)) return DB_ERROR;
    db_backend_postgresql_sql_text text(sql);
    text.append("INSERT INTO ");
    text.identifier(object->table);
    const db_object_field_t *first = db_object_field_list_begin(object_field_list);
    if (first == nullptr && revision_field == nullptr) {
        text.append(" DEFAULT VALUES");
        return finish(text, parameters);
    }
    text.append(" (");
    size_t columns = 0;
    for (const db_object_field_t *field = first; field != nullptr; field = field->next) {
        text.append(columns++ ? ", " : " ");
        text.identifier(field->name);
    }
    if (revision_field != nullptr) {
        text.append(columns++ ? ", " : " ");
        text.identifier(revision_field->name);
    }
    text.append(" ) VALUES (");
    for (size_t i = 0; i < columns; ++i) {
        text.append(i ? ", " : " ");
        text.parameter();
    }
    text.append(" )");
    return finish(text, parameters);
}

// The selected columns follow the order of the object's own field list, each qualified with the
// object's table. Joins then come before the clauses, so placeholders appear only in the WHERE
// part.
int db_backend_postgresql_sql_read(char *sql, const db_object_t *object,
                                   const db_join_list_t *join_list,
                                   const db_clause_list_t *clause_list, int *parameters) {
    if (sql == nullptr || parameters == nullptr || !usable(object)) return DB_ERROR;
    db_backend_postgresql_sql_text text(sql);
    text.append("SELECT");
    bool first = true;
    for (const db_object_field_t *field = db_object_field_list_begin(object->object_field_list);
         field != nullptr; field = field->next, first = false) {
        text.append(first ? " " : ", ");
        text.qualified(object->table, field->name);
    }
    text.append(" FROM ");
    text.identifier(object->table);
    append_joins(text, join_list);
    append_clauses(text, object, clause_list);
    return finish(text, parameters);
}

// The SET values are numbered first, the revision last among them, then the clauses. Fields a and
// b with rev and one clause on id give SET "a" = $1, "b" = $2, "rev" = $3 WHERE "t"."id" = $4.
int db_backend_postgresql_sql_update(char *sql, const db_object_t *object,
                                     const db_object_field_list_t *object_field_list,
                                     const db_object_field_t *revision_field,
                                     const db_clause_list_t *clause_list, int *parameters) {
    if (sql == nullptr || parameters == nullptr || !usable(object)) return DB_ERROR;
    db_backend_postgresql_sql_text text(sql);
    text.append("UPDATE ");
    text.identifier(object->table);
    text.append(" SET");
    size_t columns = 0;
    auto set_column = [&](const char *name) {
        text.append(columns++ ? ", " : " ");
        text.identifier(name);
        text.append(" = ");
        text.parameter();
    };
    for (const db_object_field_t *field = db_object_field_list_begin(object_field_list);
         field != nullptr; field = field->next) {
        set_column(field->name);
    }
    if (revision_field != nullptr) set_column(revision_field->name);
    // "UPDATE t SET WHERE ..." would be refused by the server anyway.
    if (columns == 0) return DB_ERROR;
    append_clauses(text, object, clause_list);
    return finish(text, parameters);
}

// With no clauses, the statement deletes every row of the table.
int db_backend_postgresql_sql_delete(char *sql, const db_object_t *object,
                                     const db_clause_list_t *clause_list, int *parameters) {
    if (sql == nullptr || parameters == nullptr || !usable(object)) return DB_ERROR;
    db_backend_postgresql_sql_text text(sql);
    text.append("DELETE FROM ");
    text.identifier(object->table);
    append_clauses(text, object, clause_list);
    return finish(text, parameters);
}

// Uses the same joins and clauses as a read, so it counts the rows a read with those lists would
// return.
int db_backend_postgresql_sql_count(char *sql, const db_object_t *object,
                                    const db_join_list_t *join_list,
                                    const db_clause_list_t *clause_list, int *parameters) {
    if (sql == nullptr || parameters == nullptr || !usable(object)) return DB_ERROR;
    db_backend_postgresql_sql_text text(sql);
    text.append("SELECT COUNT(*) FROM ");
    text.identifier(object->table);
    append_joins(text, join_list);
    append_clauses(text, object, clause_list);
    return finish(text, parameters);
}
