/*
 * Tests the file helpers: reading characters while counting lines, building names for zone files
 * and folders, writing whole buffers and lines, reading modification times, copying from an
 * offset, taking the folder part of a path, and changing ownership. Each test works in the
 * fixture's private folder. Helpers that open streams through vlm_fopen are checked to leave the
 * open-file count as they found it. Captured log lines show the warning, debug and error each path
 * writes, and a death test covers the arguments that abort.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "common/file.h"
#include "common/fileopen.h"
#include "common/log.h"
#include "common_test.h"

namespace vlm_common_test {
namespace {

class FileTest : public LoggerTest {};

TEST_F(FileTest, FgetcCountsNewlines) {
    struct test_case {
        const char *text;
        unsigned int lines;
    };
    for (test_case c : {test_case{"a\nb\nc\n", 3}, test_case{"", 0}, test_case{"no newline", 0},
                        test_case{"\n\n", 2}}) {
        SCOPED_TRACE(c.text);
        std::string path = folder_.file("lines");
        write_file(path, c.text);
        FILE *fd = fopen(path.c_str(), "r");
        ASSERT_NE(fd, nullptr);
        // The counter starts at 10 to show it is only added to, once per newline read, so
        // "a\nb\nc\n" ends at 13.
        unsigned int line_nr = 10;
        std::string read;
        errno = ENOENT;  // stale: must not pass for a read failure
        ::testing::internal::CaptureStdout();
        for (int ch = vlm_fgetc(fd, &line_nr); ch != EOF; ch = vlm_fgetc(fd, &line_nr)) {
            read += static_cast<char>(ch);
        }
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        fclose(fd);
        EXPECT_EQ(read, c.text);
        EXPECT_EQ(line_nr, 10 + c.lines);
    }
}

TEST_F(FileTest, BuildPath) {
    struct test_case {
        const char *file;
        const char *suffix;
        int dir;
        int no_slash;
        const char *expected;
    };
    // dir appends a slash, and no_slash turns each space and slash of the file part into a dash
    // but leaves the suffix as given, so "a b" with "/c d" gives "a-b/c d". An empty file name
    // works only when the suffix or the folder slash supplies some text, and a null file name
    // fails.
    const test_case cases[] = {
        {"my zone/x", ".signed", 1, 1, "my-zone-x.signed/"},
        {"my zone/x", ".signed", 0, 0, "my zone/x.signed"},
        {"a b", "/c d", 0, 1, "a-b/c d"},
        {"zone", nullptr, 1, 0, "zone/"},
        {"zone", nullptr, 0, 0, "zone"},
        {"", nullptr, 1, 0, "/"},
        {"", ".x", 0, 0, ".x"},
        {"", "", 0, 0, nullptr},
        {"", nullptr, 0, 1, nullptr},
        {nullptr, ".x", 1, 1, nullptr},
    };
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.expected != nullptr ? c.expected : "(null)");
        text_ptr path(vlm_build_path(c.file, c.suffix, c.dir, c.no_slash));
        if (c.expected == nullptr) {
            EXPECT_EQ(path, nullptr);
        } else {
            ASSERT_NE(path, nullptr);
            EXPECT_STREQ(path.get(), c.expected);
        }
    }
}

TEST_F(FileTest, WritenAndWritelnWriteEverything) {
    std::string path = folder_.file("out");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::string big(100000, 'z');
    // vlm_writen returns the byte count once all 100000 bytes are out, and 0 for an empty buffer.
    EXPECT_EQ(vlm_writen(fd, big.data(), big.size()), static_cast<ssize_t>(big.size()));
    EXPECT_EQ(vlm_writen(fd, "", 0), 0);
    // vlm_writeln adds a newline and counts it, so "line" gives 5 and an empty line gives 1. A
    // null line or a bad descriptor gives -1.
    EXPECT_EQ(vlm_writeln(fd, "line"), 5);
    EXPECT_EQ(vlm_writeln(fd, ""), 1);
    EXPECT_EQ(vlm_writeln(fd, nullptr), -1);
    close(fd);
    EXPECT_EQ(read_file(path), big + "line\n\n");
    EXPECT_EQ(vlm_writen(-1, "x", 1), -1);
    EXPECT_EQ(vlm_writeln(-1, "x"), -1);
}

TEST_F(FileTest, LastModifiedReadsTheStatAndClosesItsStream) {
    std::string path = folder_.file("dated");
    write_file(path, "x");
    // utimbuf holds the access time, then the modification time; only the modification time,
    // 1234567890, is returned.
    struct utimbuf times = {1000000000, 1234567890};
    ASSERT_EQ(utime(path.c_str(), &times), 0);
    unsigned int before = vlm_open_file_count();
    EXPECT_EQ(vlm_file_lastmodified(path.c_str()), 1234567890);
    // The stream opened to read the time is closed again, so the count is back where it was.
    EXPECT_EQ(vlm_open_file_count(), before);

    vlm_log_init("prog", 0, nullptr, 1);
    ::testing::internal::CaptureStderr();
    std::string missing = folder_.file("missing");
    EXPECT_EQ(vlm_file_lastmodified(missing.c_str()), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              line("prog", 3, "error  ",
                   "[file] unable to stat file " + missing + ": vlm_fopen() failed"));
    EXPECT_EQ(vlm_open_file_count(), before);
}

class FileCopyTest : public FileTest {
  protected:
    void SetUp() override {
        FileTest::SetUp();
        source_ = folder_.file("source");
        destination_ = folder_.file("destination");
        // The copy offsets refer to this 25-byte text, so offset 10 starts at 'a'.
        write_file(source_, "0123456789abcdefghijklmno");  // 25 bytes
    }
    std::string source_;
    std::string destination_;
};

TEST_F(FileCopyTest, CopiesFromOffsetTruncatingOrAppending) {
    struct test_case {
        const char *name;
        const char *existing;  // nullptr: no destination yet
        int64_t start;
        int append;
        const char *expected;
    };
    // append 0 truncates the destination and 1 adds to its end; either one creates a missing
    // destination. An offset at or past the end copies nothing: offset 25 leaves an empty file,
    // and offset 100 with append leaves "old".
    const test_case cases[] = {
        {"offset into new file", nullptr, 10, 0, "abcdefghijklmno"},
        {"offset appended", "XY", 10, 1, "XYabcdefghijklmno"},
        {"append creates", nullptr, 20, 1, "klmno"},
        {"whole file truncates longer", "a much longer old destination", 0, 0,
         "0123456789abcdefghijklmno"},
        {"offset at end", "old", 25, 0, ""},
        {"offset beyond end", "old", 100, 1, "old"},
    };
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(destination_.c_str());
        if (c.existing != nullptr) write_file(destination_, c.existing);
        EXPECT_EQ(vlm_file_copy(source_.c_str(), destination_.c_str(), c.start, c.append),
                  VLM_STATUS_OK);
        EXPECT_EQ(read_file(destination_), c.expected);
    }
}

TEST_F(FileCopyTest, CopiesFilesLargerThanOneChunk) {
    std::string big;
    for (int i = 0; i < 50000; ++i) big += static_cast<char>('a' + i % 26);
    write_file(source_, big);
    EXPECT_EQ(vlm_file_copy(source_.c_str(), destination_.c_str(), 7, 0), VLM_STATUS_OK);
    EXPECT_EQ(read_file(destination_), big.substr(7));
}

TEST_F(FileCopyTest, FailuresGiveTheirStatus) {
    std::string missing = folder_.file("missing");
    std::string no_dir = folder_.file("no/such/file");
    struct test_case {
        const char *name;
        const char *from;
        const char *to;
        int64_t start;
        int status;
    };
    // Each failure has its own status. A null name is an argument error, and a source or
    // destination that cannot be opened is an open error. A negative offset is a seek error, and a
    // folder as source is a read error. /dev/full, where writes fail for lack of space, gives a
    // write error.
    const test_case cases[] = {
        {"no source name", nullptr, destination_.c_str(), 0, VLM_STATUS_ARGUMENT_ERR},
        {"no destination name", source_.c_str(), nullptr, 0, VLM_STATUS_ARGUMENT_ERR},
        {"missing source", missing.c_str(), destination_.c_str(), 0, VLM_STATUS_OPEN_ERR},
        {"destination folder missing", source_.c_str(), no_dir.c_str(), 0, VLM_STATUS_OPEN_ERR},
        {"negative offset", source_.c_str(), destination_.c_str(), -1, VLM_STATUS_SEEK_ERR},
        {"source is a folder", folder_.path().c_str(), destination_.c_str(), 0,
         VLM_STATUS_READ_ERR},
        {"destination full", source_.c_str(), "/dev/full", 0, VLM_STATUS_WRITE_ERR},
    };
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vlm_file_copy(c.from, c.to, c.start, 0), c.status);
    }
    // The failed copy from a missing source must not have created that file.
    EXPECT_EQ(access(missing.c_str(), F_OK), -1);
}

TEST_F(FileTest, DirName) {
    struct test_case {
        const char *path;
        const char *expected;
    };
    // The result is the part before the last slash, with the slashes just before it dropped, so
    // "//a//b" gives "//a" and "a/b/" gives "a/b". A path with no slash, or whose only slash comes
    // first, gives null.
    for (test_case c : {test_case{"/var/lib/zone.db", "/var/lib"}, test_case{"dir//file", "dir"},
                        test_case{"zone.db", nullptr}, test_case{"/name", nullptr},
                        test_case{"/", nullptr}, test_case{"", nullptr}, test_case{"a/", "a"},
                        test_case{"//a//b", "//a"}, test_case{"a/b/", "a/b"}}) {
        SCOPED_TRACE(c.path);
        text_ptr dir(vlm_dir_name(c.path));
        if (c.expected == nullptr) {
            EXPECT_EQ(dir, nullptr);
        } else {
            ASSERT_NE(dir, nullptr);
            EXPECT_STREQ(dir.get(), c.expected);
        }
    }
}

TEST_F(FileTest, ChownLogsWhatItDoes) {
    std::string path = folder_.file("owned");
    write_file(path, "");
    std::string missing = folder_.file("missing");
    std::string ids =
        " with user=" + std::to_string(getuid()) + " group=" + std::to_string(getgid());
    // Verbosity 5 gives level 7, so the debug lines appear; each names the uid and gid passed.
    vlm_log_init("prog", 0, nullptr, 5);
    struct test_case {
        const char *file;
        int getdir;
        std::string expected;
    };
    // A null name only warns, and so does a relative name with getdir set. With getdir set, an
    // absolute path is taken to its folder. A missing file logs the attempt and then the chown
    // error with the system message.
    const test_case cases[] = {
        {nullptr, 0, line("prog", 4, "warning", "[file] no filename given for chown()")},
        {"zone.db", 1, line("prog", 4, "warning", "[file] use of relative path: zone.db")},
        {path.c_str(), 0, line("prog", 7, "debug  ", "[file] create and chown " + path + ids)},
        {path.c_str(), 1,
         line("prog", 7, "debug  ", "[file] create and chown " + folder_.path() + ids)},
        {missing.c_str(), 0,
         line("prog", 7, "debug  ", "[file] create and chown " + missing + ids) +
             line("prog", 3, "error  ",
                  "[file] chown() " + missing + " failed: No such file or directory")},
    };
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.file != nullptr ? c.file : "(null)");
        ::testing::internal::CaptureStderr();
        vlm_chown(c.file, getuid(), getgid(), c.getdir);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.expected);
    }
}

TEST(FileDeathTest, MissingRequiredArgumentsAreProgrammingErrors) {
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    vlm_log_init("prog", 0, nullptr, 0);
    unsigned int line_nr = 0;
    // Each null argument aborts with a fatal line naming the function and the asserted expression;
    // the plain TEST has no fixture, so the logger is reset by hand.
    EXPECT_DEATH(vlm_dir_name(nullptr), ": vlm_dir_name: assertion file failed");
    EXPECT_DEATH(vlm_fgetc(nullptr, &line_nr), ": vlm_fgetc: assertion fd failed");
    EXPECT_DEATH(vlm_fgetc(stdin, nullptr), ": vlm_fgetc: assertion line_nr failed");
    EXPECT_DEATH(vlm_file_lastmodified(nullptr), ": vlm_file_lastmodified: assertion file failed");
    vlm_log_reset();
}

}  // namespace
}  // namespace vlm_common_test
