// Results are made and freed by the thousand: a list of ten thousand rows
// takes some ten megabytes in blocks of a kilobyte. Freed one by one to the
// allocator, such blocks soon go back to the system, and the next read
// faults every page in again, which costs more than reading the rows. So
// each thread cuts its blocks from chunks of its own and keeps the chunks
// its frees empty, up to a bound, for its next reads.
#include "db/db_row_memory_private.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "common/poison.h"
#include "common/thread_end.h"

namespace {

constexpr size_t kAlign = 16;
constexpr size_t kChunkBytes = size_t{64} << 10;
// Larger blocks are allocated on their own.
constexpr size_t kLargestCut = size_t{8} << 10;
// Chunks a thread keeps for reuse: 16 MiB.
constexpr size_t kKeptChunks = 256;

// While a chunk is a thread's current one its count stands at kCurrent
// less the blocks freed since, and the thread counts the blocks it cuts on
// its own, sparing every cut an atomic operation. Retiring the chunk takes
// off kCurrent less the blocks cut, which leaves the blocks still out;
// whoever brings the count to zero recycles it. Blocks may be freed on any
// thread.
constexpr size_t kCurrent = SIZE_MAX / 2;
struct alignas(kAlign) chunk {
    std::atomic<size_t> users{kCurrent};
    chunk *next_kept = nullptr;
};
constexpr size_t kChunkRoom = kChunkBytes - sizeof(chunk);

// A freed block and the uncut rest of a chunk stay poisoned (common/poison.h).

// Sits right before every block: the chunk it was cut from (null for a
// block allocated on its own) and the bytes it takes, header included.
struct alignas(kAlign) block_header {
    chunk *from;
    size_t total;
};

constexpr size_t round_up(size_t bytes) {
    return (bytes + kAlign - 1) & ~(kAlign - 1);
}

// Plain data, so that it stays usable after the thread's destructors ran:
// a block freed that late goes straight back to the allocator.
struct thread_chunks {
    chunk *current;
    size_t used;  // bytes of the current chunk cut so far
    size_t cut;   // blocks cut from it
    chunk *kept;
    size_t kept_count;
    bool closed;
};
thread_local thread_chunks chunks;

// Gives the thread's chunks back when it ends; a chunk that still has
// blocks out goes with the last of them.
void close_chunks();

void free_chunk(chunk *c) {
    vlm::unpoison(c + 1, kChunkRoom);
    c->~chunk();
    std::free(c);
}

void free_kept() {
    while (chunks.kept != nullptr) {
        chunk *c = chunks.kept;
        chunks.kept = c->next_kept;
        free_chunk(c);
    }
    chunks.kept_count = 0;
}

// Kept by the thread that let go of it last, which may not be the one
// that cut it.
void recycle(chunk *c) {
    if (chunks.closed || chunks.kept_count >= kKeptChunks) {
        free_chunk(c);
        return;
    }
    vlm::at_thread_end<close_chunks>::arm();
    c->next_kept = chunks.kept;
    chunks.kept = c;
    chunks.kept_count++;
}

void release(chunk *c, size_t uses) {
    if (c->users.fetch_sub(uses, std::memory_order_acq_rel) == uses) recycle(c);
}

void retire_current() {
    if (chunks.current != nullptr) release(chunks.current, kCurrent - chunks.cut);
    chunks.current = nullptr;
}

void close_chunks() {
    chunks.closed = true;
    retire_current();
    free_kept();
}

// A fresh current chunk for the thread; false when memory is exhausted.
bool next_chunk() {
    vlm::at_thread_end<close_chunks>::arm();
    chunk *c = chunks.kept;
    if (c != nullptr) {
        chunks.kept = c->next_kept;
        chunks.kept_count--;
        c->users.store(kCurrent, std::memory_order_relaxed);
        c->next_kept = nullptr;
    } else {
        void *memory = std::malloc(kChunkBytes);
        if (memory == nullptr) return false;
        c = new (memory) chunk;
        vlm::poison(c + 1, kChunkRoom);
    }
    retire_current();
    chunks.current = c;
    chunks.used = 0;
    chunks.cut = 0;
    return true;
}

void *with_header(block_header *header, chunk *from, size_t total) {
    vlm::unpoison(header, total);
    header->from = from;
    header->total = total;
    return header + 1;
}

}  // namespace

void *db_row_memory_allocate(size_t bytes) {
    if (bytes > SIZE_MAX - sizeof(block_header) - kAlign) return nullptr;
    const size_t total = round_up(sizeof(block_header) + bytes);
    if (total > kLargestCut || chunks.closed) {
        auto *header = static_cast<block_header *>(std::malloc(total));
        return header != nullptr ? with_header(header, nullptr, total) : nullptr;
    }
    if ((chunks.current == nullptr || chunks.used + total > kChunkRoom) && !next_chunk()) {
        return nullptr;
    }
    chunk *c = chunks.current;
    auto *header = reinterpret_cast<block_header *>(reinterpret_cast<char *>(c + 1) + chunks.used);
    chunks.used += total;
    chunks.cut++;
    return with_header(header, c, total);
}

void db_row_memory_free(void *block) {
    if (block == nullptr) return;
    block_header *header = static_cast<block_header *>(block) - 1;
    chunk *from = header->from;
    if (from == nullptr) {
        std::free(header);
        return;
    }
    vlm::poison(header, header->total);
    release(from, 1);
}

void db_row_memory_release_kept(void) {
    free_kept();
}
