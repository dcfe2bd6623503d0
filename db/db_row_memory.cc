// The memory of rows: chunks cut by the arena of a read, freed by the last
// of their blocks, kept for the next read by the pool of their connection
// (see db_row_memory_private.h).
#include "db/db_row_memory_private.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

#include "common/poison.h"

namespace {

constexpr size_t kAlign = 16;
constexpr size_t kChunkBytes = size_t{64} << 10;
// Larger blocks are allocated on their own.
constexpr size_t kLargestCut = size_t{8} << 10;
// Chunks a pool keeps: 16 MiB, which holds a list of ten thousand key data
// rows with their records (some 13 MiB). A larger list faults in what it
// takes beyond that on every read.
constexpr size_t kKeptChunks = 256;

// While a chunk is an arena's current one its count stands at kCurrent less
// the blocks freed since, and the arena counts the blocks it cuts on its
// own, sparing every cut an atomic operation. Retiring the chunk takes off
// kCurrent less the blocks cut, which leaves the blocks still out; whoever
// brings the count to zero gives the chunk back.
constexpr size_t kCurrent = SIZE_MAX / 2;

// Sits right before every block: the chunk it was cut from (null for a
// block allocated on its own) and the bytes it takes, header included.
struct alignas(kAlign) block_header {
    db_row_chunk *from;
    size_t total;
};

constexpr size_t round_up(size_t bytes) {
    return (bytes + kAlign - 1) & ~(kAlign - 1);
}

}  // namespace

struct alignas(kAlign) db_row_chunk {
    std::atomic<size_t> users{kCurrent};
    // Where the chunk goes back, kept while the chunk is out of it; null
    // for the chunk of an arena without pool.
    db_row_pool *pool = nullptr;
    db_row_chunk *next_kept = nullptr;
};

struct db_row_pool {
    // Its handle and backend, the arenas cutting from it, the object
    // model's descriptions (which start the arenas of lists) and the chunks
    // out of it.
    std::atomic<size_t> holders{1};
    std::atomic<size_t> chunks_out{0};
    // Chunks come back on whichever thread frees their last block.
    mutable std::mutex mutex;
    db_row_chunk *kept = nullptr;
    size_t kept_count = 0;
    bool closed = false;
};

namespace {

constexpr size_t kChunkRoom = kChunkBytes - sizeof(db_row_chunk);

// A freed block and the uncut rest of a chunk stay poisoned (common/poison.h).
db_row_chunk *map_chunk() {
    void *memory =
        mmap(nullptr, kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    auto *chunk = new (memory) db_row_chunk;
    vlm::poison(chunk + 1, kChunkRoom);
    return chunk;
}

void unmap_chunk(db_row_chunk *chunk) {
    vlm::unpoison(chunk + 1, kChunkRoom);
    chunk->~db_row_chunk();
    munmap(chunk, kChunkBytes);
}

void unmap_chain(db_row_chunk *chunk) {
    while (chunk != nullptr) {
        db_row_chunk *next = chunk->next_kept;
        unmap_chunk(chunk);
        chunk = next;
    }
}

// A chunk for an arena of `pool`: one the pool keeps, else a fresh one.
db_row_chunk *take_chunk(db_row_pool *pool) {
    db_row_chunk *chunk = nullptr;
    if (pool != nullptr) {
        std::lock_guard lock(pool->mutex);
        chunk = pool->kept;
        if (chunk != nullptr) {
            pool->kept = chunk->next_kept;
            pool->kept_count--;
            chunk->next_kept = nullptr;
            chunk->users.store(kCurrent, std::memory_order_relaxed);
        }
    }
    if (chunk == nullptr) chunk = map_chunk();
    if (chunk == nullptr) return nullptr;
    if (pool != nullptr) {
        chunk->pool = db_row_pool_keep(pool);
        pool->chunks_out.fetch_add(1, std::memory_order_relaxed);
    }
    return chunk;
}

// The chunk's last block is gone: back to its pool while the pool is open
// and below its bound, else unmapped.
void give_back(db_row_chunk *chunk) {
    db_row_pool *pool = chunk->pool;
    if (pool == nullptr) {
        unmap_chunk(chunk);
        return;
    }
    chunk->pool = nullptr;
    pool->chunks_out.fetch_sub(1, std::memory_order_relaxed);
    bool kept = false;
    {
        std::lock_guard lock(pool->mutex);
        if (!pool->closed && pool->kept_count < kKeptChunks) {
            chunk->next_kept = pool->kept;
            pool->kept = chunk;
            pool->kept_count++;
            kept = true;
        }
    }
    if (!kept) unmap_chunk(chunk);
    db_row_pool_release(pool);
}

void release(db_row_chunk *chunk, size_t uses) {
    if (chunk->users.fetch_sub(uses, std::memory_order_acq_rel) == uses) give_back(chunk);
}

void retire_current(db_row_arena *arena) {
    if (arena->current != nullptr) release(arena->current, kCurrent - arena->cut);
    arena->current = nullptr;
    arena->used = 0;
    arena->cut = 0;
}

// Room for one more cut; false when memory is exhausted.
bool next_chunk(db_row_arena *arena) {
    db_row_chunk *current = arena->current;
    // Every block cut from the current chunk is freed already, as in a walk
    // that frees each row before it reads the next: cut it again from the
    // start. Nothing else reaches a chunk without blocks out.
    if (current != nullptr &&
        current->users.load(std::memory_order_acquire) == kCurrent - arena->cut) {
        current->users.store(kCurrent, std::memory_order_relaxed);
        arena->used = 0;
        arena->cut = 0;
        return true;
    }
    db_row_chunk *fresh = take_chunk(arena->pool);
    if (fresh == nullptr) return false;
    retire_current(arena);
    arena->current = fresh;
    return true;
}

void *with_header(block_header *header, db_row_chunk *from, size_t total) {
    vlm::unpoison(header, total);
    header->from = from;
    header->total = total;
    return header + 1;
}

}  // namespace

db_row_pool *db_row_pool_new(void) {
    return new (std::nothrow) db_row_pool;
}

db_row_pool *db_row_pool_keep(db_row_pool *pool) {
    if (pool != nullptr) pool->holders.fetch_add(1, std::memory_order_relaxed);
    return pool;
}

void db_row_pool_release(db_row_pool *pool) {
    if (pool == nullptr) return;
    if (pool->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    unmap_chain(pool->kept);
    delete pool;
}

void db_row_pool_close(db_row_pool *pool) {
    if (pool == nullptr) return;
    db_row_chunk *kept = nullptr;
    {
        std::lock_guard lock(pool->mutex);
        pool->closed = true;
        kept = pool->kept;
        pool->kept = nullptr;
        pool->kept_count = 0;
    }
    unmap_chain(kept);
}

void db_row_pool_open(db_row_pool *pool) {
    if (pool == nullptr) return;
    std::lock_guard lock(pool->mutex);
    pool->closed = false;
}

size_t db_row_pool_kept_bytes(const db_row_pool *pool) {
    if (pool == nullptr) return 0;
    std::lock_guard lock(pool->mutex);
    return pool->kept_count * kChunkBytes;
}

size_t db_row_pool_used_bytes(const db_row_pool *pool) {
    return pool != nullptr ? pool->chunks_out.load(std::memory_order_relaxed) * kChunkBytes : 0;
}

void db_row_arena_start(db_row_arena *arena, db_row_pool *pool) {
    *arena = {};
    arena->pool = db_row_pool_keep(pool);
}

void *db_row_arena_allocate(db_row_arena *arena, size_t bytes) {
    if (bytes > SIZE_MAX - sizeof(block_header) - kAlign) return nullptr;
    const size_t total = round_up(sizeof(block_header) + bytes);
    if (arena == nullptr || total > kLargestCut) {
        auto *header = static_cast<block_header *>(std::malloc(total));
        return header != nullptr ? with_header(header, nullptr, total) : nullptr;
    }
    if ((arena->current == nullptr || arena->used + total > kChunkRoom) && !next_chunk(arena)) {
        return nullptr;
    }
    db_row_chunk *chunk = arena->current;
    auto *header =
        reinterpret_cast<block_header *>(reinterpret_cast<char *>(chunk + 1) + arena->used);
    arena->used += total;
    arena->cut++;
    return with_header(header, chunk, total);
}

void db_row_arena_end(db_row_arena *arena) {
    retire_current(arena);
    db_row_pool_release(arena->pool);
    arena->pool = nullptr;
}

void db_row_memory_free(void *block) {
    if (block == nullptr) return;
    block_header *header = static_cast<block_header *>(block) - 1;
    db_row_chunk *from = header->from;
    if (from == nullptr) {
        std::free(header);
        return;
    }
    vlm::poison(header, header->total);
    release(from, 1);
}
