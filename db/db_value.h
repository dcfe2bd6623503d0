/* Typed values and value sets. See db_error.h for the conventions.
 *
 * A value holds one of the value types of db_type.h. Setting operations
 * (db_value_from_*) need an empty value: reset it first to change it; on
 * failure the value stays empty. Reading operations (db_value_to_*) never
 * change the value and leave their output untouched on failure; there is no
 * conversion between integer widths or signedness.
 *
 * A value set is a row: a fixed number (1 to 128) of values, all empty at
 * first, owned by the set. */
#ifndef VLM_DB_VALUE_H
#define VLM_DB_VALUE_H

#include <stddef.h>

#include "db/db_enum.h"
#include "db/db_error.h"
#include "db/db_type.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct db_value db_value_t;
struct db_value {
    db_type_t type;
    int primary_key;
    char *text; /* TEXT: owned copy */
    db_type_int32_t int32;
    db_type_uint32_t uint32;
    db_type_int64_t int64;
    db_type_uint64_t uint64;
    int enum_value;
    const char *enum_text; /* ENUM: borrowed from the enum set */
};

/* NULL when memory is exhausted. */
db_value_t *db_value_new(void);
void db_value_free(db_value_t *value);
/* Back to DB_TYPE_EMPTY, freeing the text; for embedded values. */
void db_value_reset(db_value_t *value);
/* `to` must be empty and `from` not; copies every member including the
 * primary key mark; the text is duplicated. */
int db_value_copy(db_value_t *to, const db_value_t *from);
/* Three-way comparison into *result: empty values sort first; INT32 with
 * INT64 and UINT32 with UINT64 compare across widths; TEXT gives strcmp's
 * result unchanged. Any other mix of types is DB_ERROR. */
int db_value_cmp(const db_value_t *value_a, const db_value_t *value_b, int *result);
db_type_t db_value_type(const db_value_t *value);
/* The member when the value has exactly that type, else NULL. */
const db_type_int32_t *db_value_int32(const db_value_t *value);
const db_type_uint32_t *db_value_uint32(const db_value_t *value);
const db_type_int64_t *db_value_int64(const db_value_t *value);
const db_type_uint64_t *db_value_uint64(const db_value_t *value);
const char *db_value_text(const db_value_t *value);
int db_value_enum_value(const db_value_t *value, int *enum_value);
int db_value_not_empty(const db_value_t *value);
/* DB_ERROR for an EMPTY or ENUM value. */
int db_value_set_primary_key(db_value_t *value);

int db_value_to_int32(const db_value_t *value, db_type_int32_t *to_int32);
int db_value_to_uint32(const db_value_t *value, db_type_uint32_t *to_uint32);
int db_value_to_int64(const db_value_t *value, db_type_int64_t *to_int64);
int db_value_to_uint64(const db_value_t *value, db_type_uint64_t *to_uint64);
/* *to_text must be NULL; receives a copy that the caller frees. */
int db_value_to_text(const db_value_t *value, char **to_text);
/* ENUM, TEXT or INT32 value looked up in enum_set; stores the matching
 * entry's value. */
int db_value_to_enum_value(const db_value_t *value, int *to_int, const db_enum_t *enum_set);

int db_value_from_int32(db_value_t *value, db_type_int32_t from_int32);
int db_value_from_uint32(db_value_t *value, db_type_uint32_t from_uint32);
int db_value_from_int64(db_value_t *value, db_type_int64_t from_int64);
int db_value_from_uint64(db_value_t *value, db_type_uint64_t from_uint64);
int db_value_from_text(db_value_t *value, const char *from_text);
/* Copies at most `size` (> 0) bytes, fewer when a NUL comes first. */
int db_value_from_text_length(db_value_t *value, const char *from_text, size_t size);
int db_value_from_enum_value(db_value_t *value, int enum_value, const db_enum_t *enum_set);

typedef struct db_value_set db_value_set_t;
struct db_value_set {
    db_value_t *values;
    size_t size;
};

/* NULL for size 0 or above 128, or when memory is exhausted. */
db_value_set_t *db_value_set_new(size_t size);
/* Same size; non-empty values copied, empty ones left empty. */
db_value_set_t *db_value_set_clone(const db_value_set_t *from_value_set);
void db_value_set_free(db_value_set_t *value_set);
size_t db_value_set_size(const db_value_set_t *value_set);
/* NULL when the index is not below the size. */
const db_value_t *db_value_set_at(const db_value_set_t *value_set, size_t at);
db_value_t *db_value_set_get(db_value_set_t *value_set, size_t at);

#ifdef __cplusplus
}
#endif

#endif
