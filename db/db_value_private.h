// Internal to the database layer: value set storage for callers that place
// a set inside a block of their own (the rows of a read), and number
// conversions for callers that take every column of every row.
#ifndef VLM_DB_VALUE_PRIVATE_H
#define VLM_DB_VALUE_PRIVATE_H

#include <cstddef>

#include "db/db_value.h"

// Most values a set holds.
constexpr int DB_VALUE_SET_MAX_SIZE = 128;

// Bytes a set of `size` values takes, header included, rounded up to its
// capacity class; 0 for a size of 0 or above 128.
size_t db_value_set_block_size(size_t size);
// Bytes a set of exactly `size` values takes, header included, for a set
// placed in a block of its owner's: such a set never changes size, and a
// stored read keeps thousands of them; 0 for a size of 0 or above 128.
size_t db_value_set_exact_size(size_t size);
// Lays out an empty set of `size` values in `block`, which holds at least
// db_value_set_exact_size(size) bytes suitably aligned.
db_value_set_t *db_value_set_place(void *block, size_t size);
// Frees the texts of every value, for a set that is discarded next; the
// set itself stays where it is.
void db_value_set_release(db_value_set_t *value_set);

// db_value_to_int32 and db_value_to_uint32, inline.
inline int db_value_read_int32(const db_value_t *value, db_type_int32_t *to_int32) {
    if (value == nullptr || to_int32 == nullptr || value->type != DB_TYPE_INT32) return DB_ERROR;
    *to_int32 = value->int32;
    return DB_OK;
}
inline int db_value_read_uint32(const db_value_t *value, db_type_uint32_t *to_uint32) {
    if (value == nullptr || to_uint32 == nullptr || value->type != DB_TYPE_UINT32) return DB_ERROR;
    *to_uint32 = value->uint32;
    return DB_OK;
}

#endif
