// Internal to the PostgreSQL backend: the SQL text of each statement form,
// built into the caller's fixed buffer. Table and column names are quoted
// (the schema's names are case-sensitive) and values appear only as the
// numbered placeholders $1, $2, ... in the order the request binds them.
#ifndef VLM_DB_BACKEND_POSTGRESQL_SQL_H
#define VLM_DB_BACKEND_POSTGRESQL_SQL_H

#include <cstddef>

#include "db/db_clause.h"
#include "db/db_join.h"
#include "db/db_object.h"

// Size of the statement buffer, NUL included. Quoting and numbered
// placeholders make a text up to about 1.7 times as long as the SQLite
// backend's form of it, whose buffer is 4096 bytes; this leaves room for
// every text the layers above build within the SQLite limit.
constexpr size_t DB_BACKEND_POSTGRESQL_SQL_SIZE = 16384;

// Appends pieces to a fixed buffer. A piece that does not fit fails the
// whole text, and every later append fails too, so callers check once at
// the end.
class db_backend_postgresql_sql_text {
  public:
    explicit db_backend_postgresql_sql_text(char *buffer);
    void append(const char *piece);
    // A name in double quotes, with its own double quotes doubled.
    void identifier(const char *name);
    // "table"."column"
    void qualified(const char *table, const char *column);
    // The next placeholder: $1 first.
    void parameter();
    void fail() { ok_ = false; }
    bool ok() const { return ok_; }
    int parameters() const { return parameters_; }

  private:
    void append_char(char c);

    char *buffer_;
    size_t length_ = 0;
    int parameters_ = 0;
    bool ok_ = true;
};

// Each fills `sql` (DB_BACKEND_POSTGRESQL_SQL_SIZE bytes) with one
// statement and stores in *parameters how many placeholders it holds.
// revision_field, when given, is written after the listed columns.
int db_backend_postgresql_sql_create(char *sql, const db_object_t *object,
                                     const db_object_field_list_t *object_field_list,
                                     const db_object_field_t *revision_field, int *parameters);
int db_backend_postgresql_sql_read(char *sql, const db_object_t *object,
                                   const db_join_list_t *join_list,
                                   const db_clause_list_t *clause_list, int *parameters);
int db_backend_postgresql_sql_update(char *sql, const db_object_t *object,
                                     const db_object_field_list_t *object_field_list,
                                     const db_object_field_t *revision_field,
                                     const db_clause_list_t *clause_list, int *parameters);
int db_backend_postgresql_sql_delete(char *sql, const db_object_t *object,
                                     const db_clause_list_t *clause_list, int *parameters);
int db_backend_postgresql_sql_count(char *sql, const db_object_t *object,
                                    const db_join_list_t *join_list,
                                    const db_clause_list_t *clause_list, int *parameters);

#endif
