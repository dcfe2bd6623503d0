// The statement forms of every backend, written with its dialect. Table and
// column names come from object descriptions only; values never appear in
// the text, only their placeholders.
#include "db/db_sql_private.h"

#include <charconv>
#include <cstdlib>

#include "common/owned.h"

// The buffer must hold dialect.text_size bytes. It starts as an empty string, so a text that fails
// before its first piece is still terminated.
db_sql_text::db_sql_text(const db_sql_dialect &dialect, char *buffer)
    : dialect_(dialect), buffer_(buffer) {
    buffer_[0] = '\0';
}

// Writes NUL at length_, which cuts the text back to its last whole piece and overwrites any bytes
// a failed put copied past it. ok_ stays false, so every later put, put_char and placeholder does
// nothing.
void db_sql_text::fail() {
    buffer_[length_] = '\0';
    ok_ = false;
}

// Example with text_size 8, length_ 5 and the piece "abc": a and b go to bytes 5 and 6, then to
// reaches the limit at byte 7. The text fails and is cut back to its 5 bytes. The piece "ab" would
// fit, with its NUL in byte 7.
void db_sql_text::put(const char *piece) {
    if (!ok_) return;
    char *to = buffer_ + length_;
    // Room for the text without its NUL: a piece that reaches the last
    // byte fails.
    char *const limit = buffer_ + dialect_.text_size - 1;
    for (; *piece != '\0'; ++piece, ++to) {
        if (to == limit) {
            fail();
            return;
        }
        *to = *piece;
    }
    *to = '\0';
    length_ = static_cast<size_t>(to - buffer_);
}

void db_sql_text::put_char(char c) {
    if (!ok_) return;
    // Same bound as put: the text may reach text_size - 1 bytes, keeping the last byte for its
    // NUL.
    if (length_ + 1 >= dialect_.text_size) {
        fail();
        return;
    }
    buffer_[length_++] = c;
    buffer_[length_] = '\0';
}

void db_sql_text::name(const char *name) {
    if (name == nullptr) {
        fail();
        return;
    }
    if (dialect_.names == db_sql_names::bare) {
        put(name);
        return;
    }
    // Outside the bare dialect, the name is quoted and each inner double quote doubled, as
    // db_schema_quoted writes it. The loop stops as soon as the text has failed.
    put_char('"');
    for (; ok_ && *name != '\0'; ++name) {
        if (*name == '"') put_char('"');
        put_char(*name);
    }
    put_char('"');
}

void db_sql_text::qualified(const char *table, const char *column) {
    name(table);
    put(".");
    name(column);
}

void db_sql_text::placeholder() {
    // The count runs over the whole statement, so SET and WHERE placeholders share one limit. A
    // dialect that gives 0 gets kDbSqlDefaultParameters.
    const size_t most = dialect_.parameters != 0 ? dialect_.parameters : kDbSqlDefaultParameters;
    if (static_cast<size_t>(parameters_) >= most) {
        fail();
        return;
    }
    ++parameters_;
    if (dialect_.placeholders == db_sql_placeholders::question_mark) {
        put("?");
        return;
    }
    // Numbered form: the third placeholder of a statement writes $3. The digits go after the $ and
    // stop short of the last byte, which keeps room for the NUL.
    char number[16] = "$";
    const auto [end, status] = std::to_chars(number + 1, number + sizeof(number) - 1, parameters_);
    if (status != std::errc()) {
        fail();
        return;
    }
    *end = '\0';
    put(number);
}

namespace {

bool usable(const db_object_t *object) {
    return object != nullptr && object->table != nullptr;
}

int finish(const db_sql_text &text) {
    return text.ok() ? DB_OK : DB_ERROR;
}

// A request that has no statement form.
int no_form(db_sql_text &text) {
    text.fail();
    return DB_ERROR;
}

// The operator of each clause type that compares with a value; NULL for
// the types that take none or are unknown.
const char *comparison(const db_sql_dialect &dialect, db_clause_type_t type) {
    switch (type) {
        case DB_CLAUSE_EQUAL:
            return "=";
        case DB_CLAUSE_NOT_EQUAL:
            return dialect.not_equal;
        case DB_CLAUSE_LESS_THAN:
            return "<";
        case DB_CLAUSE_LESS_OR_EQUAL:
            return "<=";
        case DB_CLAUSE_GREATER_OR_EQUAL:
            return ">=";
        case DB_CLAUSE_GREATER_THAN:
            return ">";
        default:
            return nullptr;
    }
}

// One clause of a where part: the operator that joins it to the one before
// (the first one's is never written), then its condition on table.field.
// False for a clause that has no form.
bool put_clause(db_sql_text &text, const char *table, bool first,
                db_clause_operator_t clause_operator, const char *field, db_clause_type_t type) {
    if (!first) {
        switch (clause_operator) {
            case DB_CLAUSE_OPERATOR_AND:
                text.append(" AND");
                break;
            case DB_CLAUSE_OPERATOR_OR:
                text.append(" OR");
                break;
            // An operator other than AND or OR has no form on any clause after the first.
            default:
                return false;
        }
    }
    if (field == nullptr) return false;
    text.append(" ");
    // Qualified with the table passed in. With table t, a later clause joined by AND on n with
    // EQUAL writes AND "t"."n" = ? in a question-mark dialect.
    text.qualified(table, field);
    if (type == DB_CLAUSE_IS_NULL) {
        text.append(" IS NULL");
    } else if (type == DB_CLAUSE_IS_NOT_NULL) {
        text.append(" IS NOT NULL");
    } else if (const char *compare = comparison(text.dialect(), type)) {
        text.append(" ", compare, " ");
        // A placeholder over the limit only fails the text, and put_clause still returns true.
        // Callers therefore check text.ok() as well.
        text.placeholder();
    } else {
        return false;
    }
    return true;
}

void put_joins(db_sql_text &text, const db_join_list_t *join_list) {
    for (const db_join_t *join = db_join_list_begin(join_list); join != nullptr;
         join = join->next) {
        // A join missing any of its four names fails the whole text and stops the walk. A complete
        // one writes, for example, INNER JOIN "b" ON "b"."id" = "a"."b_id".
        if (join->to_table == nullptr || join->to_field == nullptr || join->from_table == nullptr ||
            join->from_field == nullptr) {
            text.fail();
            return;
        }
        text.append(" INNER JOIN ");
        text.name(join->to_table);
        text.append(" ON ");
        text.qualified(join->to_table, join->to_field);
        text.append(" = ");
        text.qualified(join->from_table, join->from_field);
    }
}

}  // namespace

int db_sql_where(db_sql_text &text, const db_object_t *object,
                 const db_clause_list_t *clause_list) {
    const db_clause_t *clause = db_clause_list_begin(clause_list);
    // An empty clause list writes no WHERE and does not check the object. The result then reflects
    // only the text written so far.
    if (clause == nullptr) return finish(text);
    if (!usable(object)) return no_form(text);
    text.append(" WHERE");
    for (bool first = true; clause != nullptr; clause = clause->next, first = false) {
        if (!put_clause(text, object->table, first, clause->clause_operator, clause->field,
                        clause->type)) {
            return no_form(text);
        }
    }
    return finish(text);
}

int db_sql_create(db_sql_text &text, const db_object_t *object,
                  const db_object_field_list_t *object_field_list,
                  const db_object_field_t *revision_field) {
    if (!usable(object)) return no_form(text);
    text.append("INSERT INTO ");
    text.name(object->table);
    const db_object_field_t *first = db_object_field_list_begin(object_field_list);
    // With neither fields nor a revision field, the row is inserted with DEFAULT VALUES instead of
    // a column list.
    if (first == nullptr && revision_field == nullptr) {
        text.append(" DEFAULT VALUES");
        return finish(text);
    }
    text.append(" (");
    size_t columns = 0;
    auto column = [&](const char *name) {
        text.append(columns++ ? ", " : " ");
        text.name(name);
    };
    for (const db_object_field_t *field = first; field != nullptr; field = field->next) {
        column(field->name);
    }
    // The revision column comes after every field, and the placeholders follow the same order, so
    // values are bound fields first, then the revision. Fields a and b with revision r give INSERT
    // INTO "t" ( "a", "b", "r" ) VALUES ( ?, ?, ? ).
    if (revision_field != nullptr) column(revision_field->name);
    text.append(" ) VALUES (");
    for (size_t i = 0; i < columns; ++i) {
        text.append(i ? ", " : " ");
        text.placeholder();
    }
    text.append(" )");
    return finish(text);
}

int db_sql_read(db_sql_text &text, const db_object_t *object, const db_join_list_t *join_list,
                const db_clause_list_t *clause_list) {
    if (!usable(object)) return no_form(text);
    text.append("SELECT");
    bool first = true;
    // Takes the columns of object->object_field_list in order, each qualified with the object's
    // table so that joined tables cannot make a name ambiguous.
    for (const db_object_field_t *field = db_object_field_list_begin(object->object_field_list);
         field != nullptr; field = field->next, first = false) {
        text.append(first ? " " : ", ");
        text.qualified(object->table, field->name);
    }
    text.append(" FROM ");
    text.name(object->table);
    put_joins(text, join_list);
    return db_sql_where(text, object, clause_list);
}

int db_sql_update(db_sql_text &text, const db_object_t *object,
                  const db_object_field_list_t *object_field_list,
                  const db_object_field_t *revision_field, const db_clause_list_t *clause_list) {
    if (!usable(object)) return no_form(text);
    text.append("UPDATE ");
    text.name(object->table);
    text.append(" SET");
    size_t columns = 0;
    auto set_column = [&](const char *name) {
        text.append(columns++ ? ", " : " ");
        text.name(name);
        text.append(" = ");
        text.placeholder();
    };
    for (const db_object_field_t *field = db_object_field_list_begin(object_field_list);
         field != nullptr; field = field->next) {
        set_column(field->name);
    }
    // The SET placeholders, revision last, come before those of the WHERE part. In a numbered
    // dialect, field a with revision r and clauses on id and r give UPDATE "t" SET "a" = $1, "r" =
    // $2 WHERE "t"."id" = $3 AND "t"."r" = $4.
    if (revision_field != nullptr) set_column(revision_field->name);
    return db_sql_where(text, object, clause_list);
}

int db_sql_delete(db_sql_text &text, const db_object_t *object,
                  const db_clause_list_t *clause_list) {
    if (!usable(object)) return no_form(text);
    text.append("DELETE FROM ");
    text.name(object->table);
    // With an empty clause list no WHERE is written, and the statement deletes every row of the
    // table.
    return db_sql_where(text, object, clause_list);
}

int db_sql_count(db_sql_text &text, const db_object_t *object, const db_join_list_t *join_list,
                 const db_clause_list_t *clause_list) {
    if (!usable(object)) return no_form(text);
    text.append("SELECT COUNT(*) FROM ");
    text.name(object->table);
    put_joins(text, join_list);
    return db_sql_where(text, object, clause_list);
}

size_t db_sql_read_clause_room(const db_sql_dialect &dialect, const db_object_t *object,
                               const char *field) {
    // Zero for a NULL field, a dialect with no text room, a failed allocation, or an object whose
    // read has no form.
    if (field == nullptr || dialect.text_size == 0) return 0;
    // Written rather than measured, so that the answer is what the read
    // will write, byte for byte.
    const vlm::owned<char, std::free> buffer(static_cast<char *>(std::malloc(dialect.text_size)));
    if (buffer == nullptr) return 0;
    db_sql_text text(dialect, buffer.get());
    if (db_sql_read(text, object, nullptr, nullptr) != DB_OK) return 0;
    text.append(" WHERE");
    size_t room = 0;
    // Adds one OR clause on field = placeholder at a time until the text or the placeholder count
    // runs out. A dialect of 999 parameters with ample text room stops at 999, because the 1000th
    // placeholder fails the text while put_clause still returns true.
    while (
        put_clause(text, object->table, room == 0, DB_CLAUSE_OPERATOR_OR, field, DB_CLAUSE_EQUAL) &&
        text.ok()) {
        ++room;
    }
    return room;
}

int db_sql_no_text(db_error_state *error, const db_object_t *object) {
    // Reads object->table, so object must not be NULL. A table without a name is written as ?.
    return db_error_state_set(error, DB_ERROR_KIND_MISUSE,
                              "no SQL text for the request on \"%s\" (a field or clause without "
                              "an SQL form, or more than one statement holds)",
                              object->table != nullptr ? object->table : "?");
}

int db_sql_revision_moved(db_error_state *error, const db_object_t *object) {
    // Records DB_ERROR_KIND_REVISION with the table's name, or ? when it has none.
    return db_error_state_set(error, DB_ERROR_KIND_REVISION,
                              "no row of \"%s\" with that id and revision: another writer "
                              "changed or removed it",
                              object->table != nullptr ? object->table : "?");
}
