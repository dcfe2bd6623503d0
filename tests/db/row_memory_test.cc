// The memory of rows: blocks cut by the arena of a read, each chunk freed by
// the last of its blocks on whichever thread, and kept for the next read by
// the pool of the connection, within its bound, until it disconnects. The
// AddressSanitizer build poisons freed blocks, so a block handed out twice
// or a chunk given back under live blocks fails there too; LeakSanitizer
// finds a pool or chunk that nothing gave back.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "db/db_connection_private.h"
#include "db/db_row_memory_private.h"
#include "tests/db/sqlite_helpers.h"

namespace db_test {
namespace {

constexpr size_t kChunk = size_t{64} << 10;
// What a pool keeps at most.
constexpr size_t kBound = size_t{16} << 20;

struct filled_block {
    unsigned char *bytes;
    size_t size;
    unsigned char mark;
};

filled_block fill_block(db_row_arena *arena, size_t size, unsigned char mark) {
    auto *bytes = static_cast<unsigned char *>(db_row_arena_allocate(arena, size));
    EXPECT_NE(bytes, nullptr) << size;
    if (bytes != nullptr) std::memset(bytes, mark, size);
    return {bytes, size, mark};
}

// How many blocks no longer hold their own mark (another block overlaps).
int overwritten(const std::vector<filled_block> &blocks) {
    int count = 0;
    for (const filled_block &block : blocks) {
        for (size_t i = 0; i < block.size; ++i) {
            if (block.bytes[i] != block.mark) {
                ++count;
                break;
            }
        }
    }
    return count;
}

void free_blocks(std::vector<filled_block> &blocks) {
    for (const filled_block &block : blocks) db_row_memory_free(block.bytes);
    blocks.clear();
}

// A pool with one holder, the test.
struct test_pool {
    test_pool() : pool(db_row_pool_new()) {}
    ~test_pool() { db_row_pool_release(pool); }
    test_pool(const test_pool &) = delete;
    test_pool &operator=(const test_pool &) = delete;
    db_row_pool *pool;
};

// An arena on a pool for as long as the scope lasts.
struct test_arena {
    explicit test_arena(db_row_pool *pool) { db_row_arena_start(&arena, pool); }
    ~test_arena() { db_row_arena_end(&arena); }
    test_arena(const test_arena &) = delete;
    test_arena &operator=(const test_arena &) = delete;
    db_row_arena arena{};
};

// Sizes around the header, the alignment, the largest block cut from a
// chunk (8 KiB with its header) and a chunk itself.
constexpr size_t kSizes[] = {0, 1, 15, 16, 17, 100, 944, 8176, 8177, 9000, 70000};

TEST(DbRowMemory, BlocksAreAlignedSeparateAndKeepTheirBytes) {
    test_pool pool;
    std::vector<filled_block> blocks;
    {
        test_arena arena(pool.pool);
        for (int round = 0; round < 3; ++round) {
            for (int i = 0; i < 2000; ++i) {
                const size_t size = kSizes[i % std::size(kSizes)];
                blocks.push_back(fill_block(&arena.arena, size, static_cast<unsigned char>(i)));
                EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks.back().bytes) % 16, 0u) << size;
            }
            EXPECT_EQ(overwritten(blocks), 0) << "round " << round;
            // Every other block goes, so chunks are emptied only in part; the
            // next round cuts new blocks beside the survivors.
            std::vector<filled_block> kept;
            for (size_t i = 0; i < blocks.size(); ++i) {
                if (i % 2 == 0) {
                    db_row_memory_free(blocks[i].bytes);
                } else {
                    kept.push_back(blocks[i]);
                }
            }
            blocks = kept;
        }
    }
    // The arena is gone; its blocks stay until freed.
    EXPECT_EQ(overwritten(blocks), 0);
    EXPECT_GT(db_row_pool_used_bytes(pool.pool), 0u);
    free_blocks(blocks);
    EXPECT_EQ(db_row_pool_used_bytes(pool.pool), 0u);
    EXPECT_GT(db_row_pool_kept_bytes(pool.pool), 0u);
    db_row_memory_free(nullptr);
    db_row_arena arena{};
    EXPECT_EQ(db_row_arena_allocate(&arena, SIZE_MAX), nullptr);
    // An arena without pool, or none at all, still hands out blocks.
    filled_block alone = fill_block(nullptr, 100, 7);
    filled_block unpooled = fill_block(&arena, 100, 8);
    EXPECT_EQ(overwritten({alone, unpooled}), 0);
    db_row_memory_free(alone.bytes);
    db_row_memory_free(unpooled.bytes);
    db_row_arena_end(&arena);
}

TEST(DbRowMemory, BlocksOutliveTheArenaAndTheThreadThatCutThem) {
    test_pool pool;
    std::vector<filled_block> blocks;
    std::thread maker([&] {
        test_arena arena(pool.pool);
        for (int i = 0; i < 3000; ++i) {
            blocks.push_back(fill_block(&arena.arena, 944, static_cast<unsigned char>(i)));
        }
    });
    maker.join();
    EXPECT_EQ(overwritten(blocks), 0) << "the maker's end freed none of its blocks";
    const size_t used = db_row_pool_used_bytes(pool.pool);
    EXPECT_GE(used, 3000 * 944u);
    // Freed here, the chunks go back to the pool, and the next arena on
    // this thread cuts them again.
    free_blocks(blocks);
    EXPECT_EQ(db_row_pool_kept_bytes(pool.pool), used);
    {
        test_arena arena(pool.pool);
        for (int i = 0; i < 3000; ++i) {
            blocks.push_back(fill_block(&arena.arena, 944, static_cast<unsigned char>(i + 7)));
        }
        EXPECT_EQ(db_row_pool_kept_bytes(pool.pool), 0u);
        EXPECT_EQ(db_row_pool_used_bytes(pool.pool), used);
    }
    EXPECT_EQ(overwritten(blocks), 0);
    free_blocks(blocks);
}

TEST(DbRowMemory, AWalkThatFreesEachRowBeforeTheNextCutsOneChunkAgain) {
    test_pool pool;
    test_arena arena(pool.pool);
    for (int i = 0; i < 20000; ++i) {
        filled_block row = fill_block(&arena.arena, 944, static_cast<unsigned char>(i));
        EXPECT_EQ(overwritten({row}), 0);
        db_row_memory_free(row.bytes);
        ASSERT_EQ(db_row_pool_used_bytes(pool.pool), kChunk) << i;
    }
}

TEST(DbRowMemory, APoolKeepsUpToItsBoundAndNothingWhileClosed) {
    test_pool pool;
    std::vector<filled_block> blocks;
    auto cut_and_free = [&](size_t bytes) {
        {
            test_arena arena(pool.pool);
            for (size_t total = 0; total < bytes; total += 4096) {
                blocks.push_back(fill_block(&arena.arena, 4000, 1));
            }
        }
        free_blocks(blocks);
    };
    cut_and_free(kBound + kBound / 2);
    EXPECT_EQ(db_row_pool_kept_bytes(pool.pool), kBound);
    EXPECT_EQ(db_row_pool_used_bytes(pool.pool), 0u);

    db_row_pool_close(pool.pool);
    EXPECT_EQ(db_row_pool_kept_bytes(pool.pool), 0u);
    cut_and_free(kBound / 4);
    EXPECT_EQ(db_row_pool_kept_bytes(pool.pool), 0u) << "given back while closed";

    db_row_pool_open(pool.pool);
    cut_and_free(kBound / 4);
    EXPECT_GE(db_row_pool_kept_bytes(pool.pool), kBound / 4);
}

TEST(DbRowMemory, APoolLivesOnWhileItsChunksAreOut) {
    db_row_pool *pool = db_row_pool_new();
    ASSERT_NE(pool, nullptr);
    std::vector<filled_block> blocks;
    db_row_arena arena{};
    db_row_arena_start(&arena, pool);
    db_row_pool_release(pool);  // the arena holds it now
    for (int i = 0; i < 500; ++i) blocks.push_back(fill_block(&arena, 944, 3));
    db_row_arena_end(&arena);  // now the chunks do
    std::thread freer([&] { free_blocks(blocks); });
    freer.join();
}

class DbRowMemoryRows : public SqliteFileTest {
  protected:
    // 2001 rows of "test", one too large to be cut from a chunk.
    std::vector<row_texts> fill(const db_object_t *test) {
        const std::string long_name(10000, 'n');
        EXPECT_EQ(create_name(test, long_name.c_str()), DB_OK);
        EXPECT_TRUE(raw_exec(path_,
                             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
                             "i < 2000) INSERT INTO test (name) SELECT 'name ' || i FROM n"));
        std::vector<row_texts> expected = read_rows(test, {});
        EXPECT_EQ(expected.size(), 2001u);
        return expected;
    }

    static db::result_list_ptr read_loaded(const db_object_t *test) {
        db::result_list_ptr results(db_object_read(test, nullptr, nullptr));
        if (results != nullptr && db_result_list_load_all(results.get()) != DB_OK) {
            results.reset();
        }
        return results;
    }

    static std::vector<row_texts> walk(db_result_list_t *results) {
        std::vector<row_texts> walked;
        for (const db_result_t *row = db_result_list_next(results); row != nullptr;
             row = db_result_list_next(results)) {
            walked.push_back(describe_row(row));
        }
        return walked;
    }
};

TEST_F(DbRowMemoryRows, ARowListReadOnOneThreadIsWalkedAndFreedOnAnother) {
    auto connection = connect();
    db::object_ptr test = test_object(connection->get());
    const std::vector<row_texts> expected = fill(test.get());

    db::result_list_ptr results;
    std::thread reader([&] { results = read_loaded(test.get()); });
    reader.join();
    ASSERT_NE(results, nullptr);
    EXPECT_EQ(walk(results.get()), expected);
}

TEST_F(DbRowMemoryRows, ALoadedListKeepsItsRowsAfterItsConnectionIsFreed) {
    auto connection = connect();
    db::object_ptr test = test_object(connection->get());
    const std::vector<row_texts> expected = fill(test.get());
    db::result_list_ptr results = read_loaded(test.get());
    ASSERT_NE(results, nullptr);
    test.reset();
    connection.reset();
    EXPECT_EQ(walk(results.get()), expected);
}

TEST_F(DbRowMemoryRows, TheConnectionKeepsWhatItsListsGaveBackUntilItDisconnects) {
    auto connection = connect();
    db::object_ptr test = test_object(connection->get());
    const std::vector<row_texts> expected = fill(test.get());
    const db_row_pool *pool = db_connection_row_pool(connection->get());
    ASSERT_NE(pool, nullptr);

    db::result_list_ptr results = read_loaded(test.get());
    ASSERT_NE(results, nullptr);
    const size_t used = db_row_pool_used_bytes(pool);
    EXPECT_GE(used, 2000 * sizeof(db_result_t));
    results.reset();
    EXPECT_EQ(db_row_pool_used_bytes(pool), 0u);
    EXPECT_GE(db_row_pool_kept_bytes(pool), used) << "kept for the next read";

    // The next read takes what was kept.
    results = read_loaded(test.get());
    ASSERT_NE(results, nullptr);
    EXPECT_EQ(db_row_pool_kept_bytes(pool), 0u);

    // A disconnect gives back what is kept; the list's rows stay, and go
    // back to the system when the list lets go of them.
    results.reset();
    results = read_loaded(test.get());
    ASSERT_NE(results, nullptr);
    ASSERT_EQ(db_connection_disconnect(connection->get()), DB_OK);
    EXPECT_EQ(db_row_pool_kept_bytes(pool), 0u);
    EXPECT_EQ(walk(results.get()), expected);
    results.reset();
    EXPECT_EQ(db_row_pool_used_bytes(pool), 0u);
    EXPECT_EQ(db_row_pool_kept_bytes(pool), 0u);

    // Connected again, the connection keeps memory again.
    ASSERT_EQ(db_connection_connect(connection->get()), DB_OK);
    results = read_loaded(test.get());
    ASSERT_NE(results, nullptr);
    results.reset();
    EXPECT_GT(db_row_pool_kept_bytes(pool), 0u);
}

}  // namespace
}  // namespace db_test
