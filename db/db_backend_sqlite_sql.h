// Internal to the SQLite backend: the SQL text of each statement form, built
// into the caller's fixed buffer. Kept apart so that the exact texts can be
// checked without a database.
#ifndef VLM_DB_BACKEND_SQLITE_SQL_H
#define VLM_DB_BACKEND_SQLITE_SQL_H

#include <cstddef>

#include "db/db_clause.h"
#include "db/db_join.h"
#include "db/db_object.h"

// Size of the statement buffer; a text must stay below it, NUL included.
constexpr size_t DB_BACKEND_SQLITE_SQL_SIZE = 4096;

// Appends pieces of text to a fixed buffer. The pieces of one append go in
// together or not at all: when they need as much room as remains or more,
// the whole text fails, and every later append fails too, so callers may
// check once at the end. Statements are built for every request, so the
// pieces are copied byte by byte, measuring and copying in one pass, rather
// than formatted.
class db_backend_sqlite_sql_text {
  public:
    explicit db_backend_sqlite_sql_text(char *buffer);
    template <typename... Pieces>
    bool append(const Pieces &...pieces) {
        if (!ok_) return false;
        char *out = buffer_ + length_;
        // Room for the text without its NUL: a piece that reaches the last
        // byte fails.
        char *const limit = buffer_ + DB_BACKEND_SQLITE_SQL_SIZE - 1;
        if (!(copy(piece(pieces), &out, limit) && ...)) {
            // Never hand out a cut text.
            buffer_[length_] = '\0';
            ok_ = false;
            return false;
        }
        *out = '\0';
        length_ = static_cast<size_t>(out - buffer_);
        return true;
    }
    // Marks the text as failed, for pieces that cannot be rendered.
    void fail() { ok_ = false; }
    bool ok() const { return ok_; }

  private:
    // A missing name reads "(null)", as formatted printing wrote it: SQLite
    // refuses such a text when preparing it, and logs the refusal.
    static const char *piece(const char *text) { return text != nullptr ? text : "(null)"; }
    static bool copy(const char *text, char **out, char *limit) {
        char *to = *out;
        for (; *text != '\0'; ++text, ++to) {
            if (to == limit) return false;
            *to = *text;
        }
        *out = to;
        return true;
    }

    char *buffer_;
    size_t length_ = 0;
    bool ok_ = true;
};

// The where part of a clause list (nothing for a NULL or empty list);
// DB_ERROR for an unknown clause type or operator.
int db_backend_sqlite_render_clauses(db_backend_sqlite_sql_text &sql, const db_object_t *object,
                                     const db_clause_list_t *clause_list);

// Each fills `sql` (DB_BACKEND_SQLITE_SQL_SIZE bytes) with one statement.
// revision_field, when given, is appended to the written columns.
int db_backend_sqlite_sql_create(char *sql, const db_object_t *object,
                                 const db_object_field_list_t *object_field_list,
                                 const db_object_field_t *revision_field);
int db_backend_sqlite_sql_read(char *sql, const db_object_t *object,
                               const db_join_list_t *join_list,
                               const db_clause_list_t *clause_list);
int db_backend_sqlite_sql_update(char *sql, const db_object_t *object,
                                 const db_object_field_list_t *object_field_list,
                                 const db_object_field_t *revision_field,
                                 const db_clause_list_t *clause_list);
int db_backend_sqlite_sql_delete(char *sql, const db_object_t *object,
                                 const db_clause_list_t *clause_list);
int db_backend_sqlite_sql_count(char *sql, const db_object_t *object,
                                const db_join_list_t *join_list,
                                const db_clause_list_t *clause_list);

#endif
