/* Object fields, field lists and objects. See db_error.h for the
 * conventions.
 *
 * An object describes one table (name, primary key column and its fields in
 * column order) and is bound to a connection; its requests pass through the
 * connection and backend to the backend handle unchanged. The table name,
 * primary key name, field names and enum sets are borrowed constants; the
 * object owns its field list, not its connection. */
#ifndef VLM_DB_OBJECT_H
#define VLM_DB_OBJECT_H

#include <stddef.h>

#include "db/db_clause.h"
#include "db/db_enum.h"
#include "db/db_error.h"
#include "db/db_join.h"
#include "db/db_result.h"
#include "db/db_type.h"
#include "db/db_value.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct db_connection db_connection_t;

typedef struct db_object_field db_object_field_t;
struct db_object_field {
    db_object_field_t *next;
    const char *name;
    db_type_t type;
    const db_enum_t *enum_set; /* ENUM fields only */
    /* Set once the record joins a list: the last record of a list has no
     * next, yet must not join a second one. */
    int linked;
};

db_object_field_t *db_object_field_new(void);
/* Name, type and enum set of the source, not its link. */
db_object_field_t *db_object_field_clone(const db_object_field_t *from_object_field);
/* DB_ERROR when `to` is linked into a list. */
int db_object_field_copy(db_object_field_t *object_field,
                         const db_object_field_t *from_object_field);
/* Frees the record only; name and enum set are borrowed. */
void db_object_field_free(db_object_field_t *object_field);
const char *db_object_field_name(const db_object_field_t *object_field);
db_type_t db_object_field_type(const db_object_field_t *object_field);
const db_object_field_t *db_object_field_next(const db_object_field_t *object_field);
/* Keeps the pointer. */
int db_object_field_set_name(db_object_field_t *object_field, const char *name);
/* DB_ERROR for DB_TYPE_EMPTY. */
int db_object_field_set_type(db_object_field_t *object_field, db_type_t type);
/* The type must already be DB_TYPE_ENUM. */
int db_object_field_set_enum_set(db_object_field_t *object_field, const db_enum_t *enum_set);
int db_object_field_not_empty(const db_object_field_t *object_field);

typedef struct db_object_field_list db_object_field_list_t;
struct db_object_field_list {
    db_object_field_t *begin;
    db_object_field_t *end;
    size_t size;
};

db_object_field_list_t *db_object_field_list_new(void);
db_object_field_list_t *db_object_field_list_clone(
    const db_object_field_list_t *from_object_field_list);
/* `to` must be empty; appends a clone of every field of `from`. */
int db_object_field_list_copy(db_object_field_list_t *object_field_list,
                              const db_object_field_list_t *from_object_field_list);
void db_object_field_list_free(db_object_field_list_t *object_field_list);
/* The field must be complete and not linked; the list then owns it. */
int db_object_field_list_add(db_object_field_list_t *object_field_list,
                             db_object_field_t *object_field);
const db_object_field_t *db_object_field_list_begin(
    const db_object_field_list_t *object_field_list);
size_t db_object_field_list_size(const db_object_field_list_t *object_field_list);

typedef struct db_object db_object_t;
struct db_object {
    const db_connection_t *connection; /* borrowed */
    const char *table;                 /* borrowed */
    const char *primary_key_name;      /* borrowed */
    db_object_field_list_t *object_field_list;
};

db_object_t *db_object_new(void);
/* Frees the field list and the object, not the connection. */
void db_object_free(db_object_t *object);
const db_connection_t *db_object_connection(const db_object_t *object);
const char *db_object_table(const db_object_t *object);
const db_object_field_list_t *db_object_object_field_list(const db_object_t *object);
/* Each member can be set once: DB_ERROR for NULL or when already set. */
int db_object_set_connection(db_object_t *object, const db_connection_t *connection);
int db_object_set_table(db_object_t *object, const char *table);
int db_object_set_primary_key_name(db_object_t *object, const char *primary_key_name);
/* Takes ownership of the list. */
int db_object_set_object_field_list(db_object_t *object, db_object_field_list_t *object_field_list);

/* Requests. A NULL object field list in create and update stands for the
 * object's own list. An object without connection, table or primary key
 * name fails every request. */
int db_object_create(const db_object_t *object, const db_object_field_list_t *object_field_list,
                     const db_value_set_t *value_set);
/* The caller owns the returned list; NULL on failure. */
db_result_list_t *db_object_read(const db_object_t *object, const db_join_list_t *join_list,
                                 const db_clause_list_t *clause_list);
int db_object_update(const db_object_t *object, const db_object_field_list_t *object_field_list,
                     const db_value_set_t *value_set, const db_clause_list_t *clause_list);
int db_object_delete(const db_object_t *object, const db_clause_list_t *clause_list);
int db_object_count(const db_object_t *object, const db_join_list_t *join_list,
                    const db_clause_list_t *clause_list, size_t *count);
/* How many clauses "field = value" joined by OR one read of the object (no
 * joins) can carry on its connection, as its backend writes SQL: for a
 * caller that reads rows by a list of values and splits the list into as
 * few reads as it can. 0 when not even one fits, and for an object without
 * connection or a backend that writes no SQL. */
size_t db_object_read_clause_room(const db_object_t *object, const char *field);

#ifdef __cplusplus
}
#endif

#endif
