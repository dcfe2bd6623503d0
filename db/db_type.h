/* Value and field types of the database layer. See db_error.h for the
 * conventions. */
#ifndef VLM_DB_TYPE_H
#define VLM_DB_TYPE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Values only ever take EMPTY, INT32, UINT32, INT64, UINT64, TEXT or ENUM;
 * PRIMARY_KEY, ANY and REVISION describe object fields only. */
typedef enum {
    DB_TYPE_EMPTY = 0,
    DB_TYPE_PRIMARY_KEY = 1,
    DB_TYPE_INT32 = 2,
    DB_TYPE_UINT32 = 3,
    DB_TYPE_INT64 = 4,
    DB_TYPE_UINT64 = 5,
    DB_TYPE_TEXT = 6,
    DB_TYPE_ENUM = 7,
    DB_TYPE_ANY = 8,
    DB_TYPE_REVISION = 9
} db_type_t;

typedef int32_t db_type_int32_t;
typedef uint32_t db_type_uint32_t;
typedef int64_t db_type_int64_t;
typedef uint64_t db_type_uint64_t;

#ifdef __cplusplus
}
#endif

#endif
