// The memory of results: blocks cut from per-thread chunks, kept for the
// next read, and freed by whichever thread lets go of them last. The
// AddressSanitizer build poisons freed blocks, so a block handed out twice
// or a chunk freed under live blocks fails there too.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "db/db_row_memory_private.h"
#include "tests/db/sqlite_helpers.h"

namespace db_test {
namespace {

struct filled_block {
    unsigned char *bytes;
    size_t size;
    unsigned char mark;
};

filled_block fill_block(size_t size, unsigned char mark) {
    auto *bytes = static_cast<unsigned char *>(db_row_memory_allocate(size));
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

// Sizes around the header, the alignment, the largest block cut from a
// chunk (8 KiB with its header) and a chunk itself.
constexpr size_t kSizes[] = {0, 1, 15, 16, 17, 100, 944, 8176, 8177, 9000, 70000};

TEST(DbRowMemory, BlocksAreAlignedSeparateAndKeepTheirBytes) {
    std::vector<filled_block> blocks;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 2000; ++i) {
            const size_t size = kSizes[i % std::size(kSizes)];
            blocks.push_back(fill_block(size, static_cast<unsigned char>(i)));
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
        if (round == 1) db_row_memory_release_kept();
    }
    EXPECT_EQ(overwritten(blocks), 0);
    free_blocks(blocks);
    db_row_memory_free(nullptr);
    EXPECT_EQ(db_row_memory_allocate(SIZE_MAX), nullptr);
}

TEST(DbRowMemory, BlocksOutliveTheThreadThatCutThem) {
    std::vector<filled_block> blocks;
    std::thread maker([&] {
        for (int i = 0; i < 3000; ++i)
            blocks.push_back(fill_block(944, static_cast<unsigned char>(i)));
    });
    maker.join();
    EXPECT_EQ(overwritten(blocks), 0) << "the maker's end freed none of its blocks";
    // Freed here, the maker's chunks are kept by this thread and cut again.
    free_blocks(blocks);
    for (int i = 0; i < 3000; ++i)
        blocks.push_back(fill_block(944, static_cast<unsigned char>(i + 7)));
    EXPECT_EQ(overwritten(blocks), 0);
    free_blocks(blocks);
}

class DbRowMemoryRows : public SqliteFileTest {};

TEST_F(DbRowMemoryRows, ARowListReadOnOneThreadIsWalkedAndFreedOnAnother) {
    auto connection = connect();
    db::object_ptr test = test_object(connection->get());
    const std::string long_name(10000, 'n');  // a row too large to be cut from a chunk
    ASSERT_EQ(create_name(test.get(), long_name.c_str()), DB_OK);
    ASSERT_TRUE(raw_exec(path_,
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                         "2000) INSERT INTO test (name) SELECT 'name ' || i FROM n"));
    const std::vector<row_texts> expected = read_rows(test.get(), {});
    ASSERT_EQ(expected.size(), 2001u);

    db_result_list_t *loaded = nullptr;
    std::thread reader([&] {
        loaded = db_object_read(test.get(), nullptr, nullptr);
        if (loaded != nullptr && db_result_list_load_all(loaded) != DB_OK) {
            db_result_list_free(loaded);
            loaded = nullptr;
        }
    });
    reader.join();
    db::result_list_ptr results(loaded);
    ASSERT_NE(results, nullptr);
    std::vector<row_texts> walked;
    for (const db_result_t *row = db_result_list_next(results.get()); row != nullptr;
         row = db_result_list_next(results.get())) {
        walked.push_back(describe_row(row));
    }
    EXPECT_EQ(walked, expected);
}

}  // namespace
}  // namespace db_test
