// Internal to the database layer: the memory of results.
#ifndef VLM_DB_ROW_MEMORY_PRIVATE_H
#define VLM_DB_ROW_MEMORY_PRIVATE_H

#include <cstddef>

// A block of `bytes`, aligned to 16 bytes; NULL when memory is exhausted.
// Any thread may free it, with db_row_memory_free only.
void *db_row_memory_allocate(size_t bytes);
void db_row_memory_free(void *block);
// Frees the empty chunks the calling thread keeps for its next reads.
void db_row_memory_release_kept(void);

#endif
