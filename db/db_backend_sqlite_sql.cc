// SQL text of the SQLite backend's statement forms. Table and column names
// come from object descriptions only and are inserted as they are; values
// never appear in the text, only their "?" placeholders.
#include "db/db_backend_sqlite_sql.h"

// Writing the NUL at once means a text that gets no append, or whose first append fails, reads as
// empty; the buffer must be non-NULL, which every caller checks before constructing.
db_backend_sqlite_sql_text::db_backend_sqlite_sql_text(char *buffer) : buffer_(buffer) {
    buffer_[0] = '\0';
}

namespace {

// The text after "<table>.<field>" of each clause type; NULL for an
// unknown type.
const char *condition_text(db_clause_type_t type) {
    // IS NULL and IS NOT NULL add no "?" placeholder. DB_CLAUSE_NONE and any other value fall to
    // the default, and db_backend_sqlite_render_clauses turns that NULL into DB_ERROR.
    switch (type) {
        case DB_CLAUSE_EQUAL:
            return " = ?";
        case DB_CLAUSE_NOT_EQUAL:
            return " != ?";
        case DB_CLAUSE_LESS_THAN:
            return " < ?";
        case DB_CLAUSE_LESS_OR_EQUAL:
            return " <= ?";
        case DB_CLAUSE_GREATER_OR_EQUAL:
            return " >= ?";
        case DB_CLAUSE_GREATER_THAN:
            return " > ?";
        case DB_CLAUSE_IS_NULL:
            return " IS NULL";
        case DB_CLAUSE_IS_NOT_NULL:
            return " IS NOT NULL";
        default:
            return nullptr;
    }
}

// For example, to_table "b", to_field "a_id", from_table "a", from_field "id" appends " INNER JOIN
// b ON b.a_id = a.id".
void append_joins(db_backend_sqlite_sql_text &sql, const db_join_list_t *join_list) {
    for (const db_join_t *join = db_join_list_begin(join_list); join != nullptr;
         join = join->next) {
        // A missing name marks the whole text failed, so later appends do nothing and finish
        // reports DB_ERROR.
        if (join->to_table == nullptr || join->to_field == nullptr || join->from_table == nullptr ||
            join->from_field == nullptr) {
            sql.fail();
            return;
        }
        sql.append(" INNER JOIN ", join->to_table, " ON ", join->to_table, ".", join->to_field,
                   " = ", join->from_table, ".", join->from_field);
    }
}

bool usable(const db_object_t *object) {
    return object != nullptr && object->table != nullptr;
}

// Appends that failed earlier leave the text failed, so one check here covers every earlier
// overflow or failed join.
int finish(const db_backend_sqlite_sql_text &sql) {
    return sql.ok() ? DB_OK : DB_ERROR;
}

}  // namespace

int db_backend_sqlite_render_clauses(db_backend_sqlite_sql_text &sql, const db_object_t *object,
                                     const db_clause_list_t *clause_list) {
    const db_clause_t *clause = db_clause_list_begin(clause_list);
    // A NULL or empty list adds no WHERE but still reports the text's state, so an earlier
    // overflow or join failure still comes out as DB_ERROR.
    if (clause == nullptr) return finish(sql);
    // The object is needed only here, to qualify each field with its table.
    if (!usable(object)) return DB_ERROR;
    sql.append(" WHERE");
    // The first clause's operator is ignored. Later ones join their clause to everything before it
    // without parentheses, so SQL precedence groups them: a AND b OR c reads as (a AND b) OR c.
    for (bool first = true; clause != nullptr; clause = clause->next, first = false) {
        if (!first) {
            switch (clause->clause_operator) {
                case DB_CLAUSE_OPERATOR_AND:
                    sql.append(" AND");
                    break;
                case DB_CLAUSE_OPERATOR_OR:
                    sql.append(" OR");
                    break;
                default:
                    return DB_ERROR;
            }
        }
        const char *condition = condition_text(clause->type);
        // Returning here leaves the clauses rendered so far in the buffer, with DB_ERROR as the
        // result.
        if (clause->field == nullptr || condition == nullptr) return DB_ERROR;
        // For example, table "zone", field "name" and DB_CLAUSE_EQUAL append " zone.name = ?".
        sql.append(" ", object->table, ".", clause->field, condition);
    }
    return finish(sql);
}

int db_backend_sqlite_sql_create(char *sql, const db_object_t *object,
                                 const db_object_field_list_t *object_field_list,
                                 const db_object_field_t *revision_field) {
    if (sql == nullptr || !usable(object)) return DB_ERROR;
    db_backend_sqlite_sql_text text(sql);
    const db_object_field_t *first = db_object_field_list_begin(object_field_list);
    // With nothing to write, DEFAULT VALUES is used so that no empty column list is produced.
    if (first == nullptr && revision_field == nullptr) {
        text.append("INSERT INTO ", object->table, " DEFAULT VALUES");
        return finish(text);
    }
    text.append("INSERT INTO ", object->table, " (");
    // columns counts the names written so that one "?" is written for each. For example, fields a
    // and b plus revision rev give "INSERT INTO t ( a, b, rev ) VALUES ( ?, ?, ? )".
    size_t columns = 0;
    for (const db_object_field_t *field = first; field != nullptr; field = field->next) {
        text.append(columns++ ? ", " : " ", field->name);
    }
    // The revision column always comes last, after every given field.
    if (revision_field != nullptr) text.append(columns++ ? ", " : " ", revision_field->name);
    text.append(" ) VALUES (");
    for (size_t i = 0; i < columns; ++i) text.append(i ? ", ?" : " ?");
    text.append(" )");
    return finish(text);
}

int db_backend_sqlite_sql_read(char *sql, const db_object_t *object,
                               const db_join_list_t *join_list,
                               const db_clause_list_t *clause_list) {
    if (sql == nullptr || !usable(object)) return DB_ERROR;
    db_backend_sqlite_sql_text text(sql);
    text.append("SELECT");
    bool first = true;
    // The columns read come from the object's own field list, each qualified with its table so
    // that a joined table's column of the same name cannot make it ambiguous.
    for (const db_object_field_t *field = db_object_field_list_begin(object->object_field_list);
         field != nullptr; field = field->next, first = false) {
        text.append(first ? " " : ", ", object->table, ".", field->name);
    }
    text.append(" FROM ", object->table);
    append_joins(text, join_list);
    return db_backend_sqlite_render_clauses(text, object, clause_list);
}

int db_backend_sqlite_sql_update(char *sql, const db_object_t *object,
                                 const db_object_field_list_t *object_field_list,
                                 const db_object_field_t *revision_field,
                                 const db_clause_list_t *clause_list) {
    if (sql == nullptr || !usable(object)) return DB_ERROR;
    db_backend_sqlite_sql_text text(sql);
    text.append("UPDATE ", object->table, " SET");
    size_t columns = 0;
    for (const db_object_field_t *field = db_object_field_list_begin(object_field_list);
         field != nullptr; field = field->next) {
        text.append(columns++ ? ", " : " ", field->name, " = ?");
    }
    if (revision_field != nullptr) {
        // columns is not incremented here because nothing follows. For example, field a plus
        // revision rev give "UPDATE t SET a = ?, rev = ?".
        text.append(columns ? ", " : " ", revision_field->name, " = ?");
    }
    return db_backend_sqlite_render_clauses(text, object, clause_list);
}

int db_backend_sqlite_sql_delete(char *sql, const db_object_t *object,
                                 const db_clause_list_t *clause_list) {
    if (sql == nullptr || !usable(object)) return DB_ERROR;
    db_backend_sqlite_sql_text text(sql);
    // With no clauses the statement has no WHERE and deletes every row of the table.
    text.append("DELETE FROM ", object->table);
    return db_backend_sqlite_render_clauses(text, object, clause_list);
}

int db_backend_sqlite_sql_count(char *sql, const db_object_t *object,
                                const db_join_list_t *join_list,
                                const db_clause_list_t *clause_list) {
    if (sql == nullptr || !usable(object)) return DB_ERROR;
    db_backend_sqlite_sql_text text(sql);
    text.append("SELECT COUNT(*)");
    text.append(" FROM ", object->table);
    // Inner joins count only the rows that have a match in each joined table.
    append_joins(text, join_list);
    return db_backend_sqlite_render_clauses(text, object, clause_list);
}
