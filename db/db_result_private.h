// Internal to the database layer: results made by a backend for its rows.
#ifndef VLM_DB_RESULT_PRIVATE_H
#define VLM_DB_RESULT_PRIVATE_H

#include <cstddef>

#include "db/db_error_state.h"
#include "db/db_result.h"
#include "db/db_row_memory_private.h"

// A result with an empty value set of `size` values and `text_bytes` bytes
// for the texts of its values, all in one block cut by the read's arena, so
// that a read allocates once per row. The texts of such a set belong to the
// block and are never freed on their own; callers see the set read-only, so
// nothing resets them. db_result_free and db_result_copy know such results.
// NULL for a bad size or when memory is exhausted.
db_result_t *db_result_new_row(db_row_arena *arena, size_t size, size_t text_bytes);
// Where the text bytes of a row result begin.
char *db_result_row_texts(db_result_t *result);

// Shares the connection's error state with a fetched list, whose walk
// records in it why it failed (see db_error.h); the list keeps it until it
// is freed.
void db_result_list_set_error_state(db_result_list_t *result_list, db_error_state *state);

#endif
