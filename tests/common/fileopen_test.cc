/*
 * Tests vlm_fopen and vlm_fclose, which open a file under an optional folder prefix, keep a count
 * of open streams and trace their work in the log. It also tests vlm_file_mode, which names a mode
 * string. Most cases compare the count before and after.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/fileopen.h"
#include "common/log.h"
#include "common_test.h"

namespace vlm_common_test {
namespace {

class FileOpenTest : public LoggerTest {};

TEST_F(FileOpenTest, DirectoryAndFileAreJoinedWithoutSeparator) {
    write_file(folder_.file("a"), "with slash");
    // Folder and file are concatenated as they are, so without a trailing slash the file is looked
    // for beside the folder, under the folder's name with "a" appended.
    write_file(folder_.path() + "a", "without slash");
    struct test_case {
        std::string dir;
        const char *expected;
    };
    for (const test_case &c : {test_case{folder_.path() + "/", "with slash"},
                               test_case{folder_.path(), "without slash"}}) {
        SCOPED_TRACE(c.dir);
        unsigned int before = vlm_open_file_count();
        FILE *fd = vlm_fopen("a", c.dir.c_str(), "r");
        ASSERT_NE(fd, nullptr);
        // Each successful open adds one to the count, and vlm_fclose takes it off again.
        EXPECT_EQ(vlm_open_file_count(), before + 1);
        char text[32] = {};
        EXPECT_GT(fread(text, 1, sizeof text - 1, fd), 0u);
        EXPECT_STREQ(text, c.expected);
        EXPECT_EQ(vlm_fclose(fd), 0);
        EXPECT_EQ(vlm_open_file_count(), before);
    }
    // That file lies outside the private folder, so it is removed here.
    std::remove((folder_.path() + "a").c_str());
}

TEST_F(FileOpenTest, FileWithoutDirectoryIsOpenedAsGiven) {
    std::string path = folder_.file("written");
    unsigned int before = vlm_open_file_count();
    FILE *fd = vlm_fopen(path.c_str(), nullptr, "w");
    ASSERT_NE(fd, nullptr);
    fputs("x", fd);
    EXPECT_EQ(vlm_fclose(fd), 0);
    EXPECT_EQ(read_file(path), "x");
    EXPECT_EQ(vlm_open_file_count(), before);
}

TEST_F(FileOpenTest, NothingToOpenGivesNullAndLeavesTheCount) {
    std::string dir = folder_.path() + "/";
    struct test_case {
        const char *file;
        const char *dir;
    };
    unsigned int before = vlm_open_file_count();
    // A null or empty file name opens nothing, whatever the folder. Closing a null stream returns
    // 0 without touching the count.
    for (test_case c :
         {test_case{nullptr, nullptr}, test_case{"", ""}, test_case{nullptr, ""},
          test_case{"", nullptr}, test_case{nullptr, dir.c_str()}, test_case{"", dir.c_str()}}) {
        EXPECT_EQ(vlm_fopen(c.file, c.dir, "r"), nullptr);
    }
    EXPECT_EQ(vlm_open_file_count(), before);
    EXPECT_EQ(vlm_fclose(nullptr), 0);
    EXPECT_EQ(vlm_open_file_count(), before);
}

TEST_F(FileOpenTest, MissingFileWritesOnlyADebugLine) {
    std::string path = folder_.file("missing");
    unsigned int before = vlm_open_file_count();
    // Verbosity 5 gives level 7. There a failed open shows only as a debug line with the system
    // error text, not as an error.
    vlm_log_init("prog", 0, nullptr, 5);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(vlm_fopen(path.c_str(), nullptr, "r"), nullptr);
    EXPECT_EQ(
        ::testing::internal::GetCapturedStderr(),
        line("prog", 7, "debug  ",
             "[file] unable to open file " + path + " for reading: No such file or directory"));
    EXPECT_EQ(vlm_open_file_count(), before);
}

TEST_F(FileOpenTest, OpeningIsTracedAtDeepDebug) {
    write_file(folder_.file("a"), "");
    std::string dir = folder_.path() + "/";
    // Verbosity 6 gives level 8. At that level the folder, name and mode are traced, then the
    // joined path with the new count, both at priority 7.
    vlm_log_init("prog", 0, nullptr, 6);
    ::testing::internal::CaptureStderr();
    FILE *fd = vlm_fopen("a", dir.c_str(), "r");
    // Read before the close, so it matches the count the trace printed.
    unsigned int count = vlm_open_file_count();
    vlm_fclose(fd);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              line("prog", 7, "debug  ", "[file] open file dir=" + dir + " file=a mode=reading") +
                  line("prog", 7, "debug  ",
                       "[file] openfile " + dir + "a count " + std::to_string(count)));
}

TEST(FileModeTest, OnlyExactModesHaveWords) {
    struct test_case {
        const char *mode;
        const char *word;
    };
    // Only the exact strings "a", "r" and "w" get a word. Anything longer, empty or in another
    // case is unknown, and null has its own word.
    for (test_case c : {test_case{nullptr, "no mode"}, test_case{"a", "appending"},
                        test_case{"r", "reading"}, test_case{"w", "writing"},
                        test_case{"r+", "unknown mode"}, test_case{"rb", "unknown mode"},
                        test_case{"", "unknown mode"}, test_case{"A", "unknown mode"}}) {
        EXPECT_STREQ(vlm_file_mode(c.mode), c.word) << (c.mode != nullptr ? c.mode : "(null)");
    }
}

TEST(FileOpenDeathTest, MissingModeIsAProgrammingError) {
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    vlm_log_init("prog", 0, nullptr, 0);
    // The line number in the fatal line is matched by a pattern, so the test does not depend on
    // where the assertion sits.
    EXPECT_DEATH(vlm_fopen("a", "/tmp/", nullptr),
                 "prog\\[2\\] fatal  : :[0-9]+: vlm_fopen: assertion mode failed");
    vlm_log_reset();
}

}  // namespace
}  // namespace vlm_common_test
