// Internal to the database layer: the memory of rows, and of the records the
// object model makes from them.
//
// A read cuts the blocks of its rows from chunks of 64 KiB through an arena
// of its own. Each block is freed on its own, on any thread, and the last
// block of a chunk to go gives the chunk back, so that a chunk lives exactly
// as long as the rows in it. A chunk given back goes to the pool it came
// from: the pool of a connection keeps chunks, up to a bound, for the
// connection's next reads, since fresh memory costs a page fault per page
// and that costs more than reading the rows.
//
// A pool is shared, counted, by its connection's backend handle and backend,
// by every arena drawing on it (and whatever starts arenas later, as the
// object model's descriptions do) and by every chunk out of it: a list may
// outlive its connection. db_connection_disconnect closes the pool (and
// db_connection_connect opens it again): the chunks it keeps are unmapped,
// and those given back while it is closed are unmapped at once. Chunks are
// mapped from the system rather than taken from malloc, so that memory given
// back leaves the process.
#ifndef VLM_DB_ROW_MEMORY_PRIVATE_H
#define VLM_DB_ROW_MEMORY_PRIVATE_H

#include <cstddef>

struct db_row_pool;
struct db_row_chunk;

// A new open pool with one holder; NULL when memory is exhausted.
db_row_pool *db_row_pool_new(void);
// One more holder; returns the pool (NULL stays NULL).
db_row_pool *db_row_pool_keep(db_row_pool *pool);
// One holder less; the last unmaps the chunks kept and frees the pool.
// NULL does nothing.
void db_row_pool_release(db_row_pool *pool);
// Unmaps the chunks kept; until the pool opens again, chunks given back are
// unmapped at once. NULL does nothing.
void db_row_pool_close(db_row_pool *pool);
void db_row_pool_open(db_row_pool *pool);
// Bytes of the chunks the pool keeps, and of those out of it (in arenas and
// under rows); 0 for NULL.
size_t db_row_pool_kept_bytes(const db_row_pool *pool);
size_t db_row_pool_used_bytes(const db_row_pool *pool);

// Cuts blocks from one chunk at a time, for one reader at a time (the
// thread that walks the read or list owning it). All bytes zero is an
// arena that keeps no pool and has no chunk yet: its chunks are unmapped
// when emptied.
struct db_row_arena {
    db_row_pool *pool;      // kept until the arena ends
    db_row_chunk *current;  // the chunk blocks are cut from
    size_t used;            // bytes of the current chunk cut so far
    size_t cut;             // blocks cut from it
};

// Points an arena that holds nothing at `pool` (kept; may be NULL).
void db_row_arena_start(db_row_arena *arena, db_row_pool *pool);
// A block of `bytes`, aligned to 16 bytes, cut from the arena's chunk (a
// large one, or one for a NULL arena, is allocated on its own); NULL when
// memory is exhausted. Any thread may free it, with db_row_memory_free only.
void *db_row_arena_allocate(db_row_arena *arena, size_t bytes);
// Lets go of the arena's chunk (which goes back once its blocks are freed)
// and of its pool; the arena holds nothing afterwards.
void db_row_arena_end(db_row_arena *arena);
// NULL does nothing.
void db_row_memory_free(void *block);

#endif
