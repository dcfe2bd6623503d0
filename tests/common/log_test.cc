/*
 * Tests the logger: which levels reach a log file, how verbosity maps to level, and where lines go
 * before set-up, after close, to a file, to standard error or to syslog. It also checks the line
 * format with its fixed timestamp, syslog facility lookup, and the abort paths of fatal exit,
 * assertions and checked allocation. Tests pick a destination with vlm_log_init, log, then read
 * back the file or the captured standard streams. The fixture resets the logger and fixes the
 * clock around each test.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <syslog.h>
#include <unistd.h>

#include "common/clock.h"
#include "common/fileopen.h"
#include "common/log.h"
#include "common_test.h"

namespace vlm_common_test {
namespace {

using log_function = void (*)(const char *, ...);

// level is the log level a call needs before it is written; priority and word are what the written
// line shows.
struct level_case {
    const char *name;
    log_function function;
    int level;
    int priority;
    const char *word;
};

// deep_debug needs level 8 but is written as priority 7 with the debug word.
const level_case level_cases[] = {
    {"alert", vlm_log_alert, 1, 1, "alert  "}, {"crit", vlm_log_crit, 2, 2, "crit   "},
    {"error", vlm_log_error, 3, 3, "error  "}, {"warning", vlm_log_warning, 4, 4, "warning"},
    {"info", vlm_log_info, 5, 5, "msg    "},   {"verbose", vlm_log_verbose, 6, 6, "verbose"},
    {"debug", vlm_log_debug, 7, 7, "debug  "}, {"deep_debug", vlm_log_deep_debug, 8, 7, "debug  "},
};

// Builds a va_list so that vlm_log_verror can be called directly.
void log_error_through_va_list(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vlm_log_verror(format, args);
    va_end(args);
}

class LogTest : public LoggerTest {};

TEST_F(LogTest, EachLevelWritesItsPriorityAndWordToTheLogFileOnlyWhenItsLevelIsReached) {
    for (const level_case &c : level_cases) {
        SCOPED_TRACE(c.name);
        std::string path = folder_.file(std::string(c.name) + ".log");
        vlm_log_init("prog", 0, path.c_str(), 0);
        // One level short: dropped. Exactly the level: written.
        vlm_log_set_verbosity(c.level - 3);
        c.function("[%s] dropped %d", "test", 1);
        vlm_log_set_verbosity(c.level - 2);
        c.function("[%s] kept %d", "test", 2);
        // Lowered first so that the debug line written on close stays out of the file being
        // checked.
        vlm_log_set_verbosity(0);
        vlm_log_close();
        EXPECT_EQ(read_file(path), line("prog", c.priority, c.word, "[test] kept 2"));
    }
}

TEST_F(LogTest, VerrorIsAnErrorLine) {
    std::string path = folder_.file("verror.log");
    vlm_log_init("prog", 0, path.c_str(), 1);
    log_error_through_va_list("[%s] %s %d", "db", "failed", 7);
    // Verbosity 0 lowers the level to 2, below error, so the second call is dropped.
    vlm_log_set_verbosity(0);
    log_error_through_va_list("[%s] dropped", "db");
    vlm_log_close();
    EXPECT_EQ(read_file(path), line("prog", 3, "error  ", "[db] failed 7"));
}

TEST_F(LogTest, VerbosityAndLevelAreTwoApart) {
    // After reset the level is 2 and verbosity 0, so only alert and critical lines pass.
    EXPECT_EQ(vlm_log_level(), 2);
    EXPECT_EQ(vlm_log_verbosity(), 0);
    for (int verbosity : {0, 3, 6}) {
        vlm_log_init("prog", 0, nullptr, static_cast<unsigned>(verbosity));
        EXPECT_EQ(vlm_log_verbosity(), verbosity);
        EXPECT_EQ(vlm_log_level(), verbosity + 2);
    }
    // -1 gives level 1, which leaves only alert lines.
    vlm_log_set_verbosity(-1);
    EXPECT_EQ(vlm_log_level(), 1);
}

// Before any init, lines go to standard output with no timestamp or program name, and only
// priorities up to 2 pass.
TEST_F(LogTest, BeforeSetUpOnlyAlertAndCriticalAppearAsBareLinesOnStandardOutput) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    vlm_log_error("[%s] dropped", "test");
    vlm_log_warning("[%s] dropped", "test");
    vlm_log_crit("[%s] critical %d", "test", 1);
    vlm_log_alert("alert");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[test] critical 1\nalert\n");
    EXPECT_EQ(err, "");
}

TEST_F(LogTest, LongMessagesAreCutTo1023Characters) {
    std::string text(3000, 'x');
    ::testing::internal::CaptureStdout();
    vlm_log_crit("%s", text.c_str());
    // The 3000 characters are cut to 1023, then the newline is added.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string(1023, 'x') + "\n");
}

TEST_F(LogTest, SwitchingToStandardErrorWritesFullLines) {
    struct test_case {
        const char *target;
        const char *named;
    };
    // A null or empty target means standard error. A file that cannot be opened is warned about
    // and replaced by standard error.
    for (test_case c : {test_case{nullptr, "stderr"}, test_case{"", "stderr"},
                        test_case{"/nonexistent-vlm-dir/x.log", "/nonexistent-vlm-dir/x.log"}}) {
        SCOPED_TRACE(c.named);
        ::testing::internal::CaptureStderr();
        vlm_log_init("prog", 0, c.target, 4);
        vlm_log_crit("[%s] now %s", "test", "here");
        std::string expected;
        if (c.target != nullptr && c.target[0] != '\0') {
            expected += line(
                "prog", 4, "warning",
                "[log] cannot open " + std::string(c.target) + " for appending, logging to stderr");
        }
        // The switch is announced at priority 6, which verbosity 4 (level 6) lets through, and it
        // names the destination actually used.
        expected +=
            line("prog", 6, "verbose",
                 "[log] switching log to " + std::string(c.named) + " verbosity 4 (log level 6)");
        expected += line("prog", 2, "crit   ", "[test] now here");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected);
    }
}

TEST_F(LogTest, NewLogFileIsAnnouncedInItAndCloseFallsBackToStandardErrorWithoutName) {
    std::string path = folder_.file("new.log");
    // The opening itself is announced before the file is the destination.
    ::testing::internal::CaptureStdout();
    // The open is traced on standard output because the file is not yet the destination. The file
    // then gets the new-logfile and close lines, both at debug priority.
    vlm_log_init("prog", 0, path.c_str(), 5);
    vlm_log_close();
    EXPECT_THAT(::testing::internal::GetCapturedStdout(),
                ::testing::StartsWith("[file] openfile " + path + " count "));
    EXPECT_EQ(read_file(path), line("prog", 7, "debug  ", "[log] new logfile " + path) +
                                   line("prog", 7, "debug  ", "[log] close log"));
    // After close the level is back to 2, and lines go to standard error with an empty program
    // name, so errors are dropped again.
    EXPECT_EQ(vlm_log_level(), 2);
    ::testing::internal::CaptureStderr();
    vlm_log_crit("after close");
    vlm_log_error("dropped");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), line("", 2, "crit   ", "after close"));
}

TEST_F(LogTest, SecondLogFileClosesTheFirstAndStandardStreamsStayOpen) {
    unsigned int before = vlm_open_file_count();
    std::string first = folder_.file("first.log");
    std::string second = folder_.file("second.log");
    vlm_log_init("prog", 0, first.c_str(), 0);
    EXPECT_EQ(vlm_open_file_count(), before + 1);
    vlm_log_init("prog", 0, second.c_str(), 0);
    // Opening the second file closes the first, so the count stays one above where it started.
    EXPECT_EQ(vlm_open_file_count(), before + 1);
    vlm_log_crit("to second");
    EXPECT_EQ(read_file(first), "");
    EXPECT_EQ(read_file(second), line("prog", 2, "crit   ", "to second"));

    vlm_log_init("prog", 0, nullptr, 0);
    // Going back to standard error closes the file, and a second null init must still leave
    // descriptors 1 and 2 open.
    EXPECT_EQ(vlm_open_file_count(), before);
    vlm_log_init("prog", 0, nullptr, 0);
    EXPECT_NE(fcntl(STDERR_FILENO, F_GETFD), -1);
    EXPECT_NE(fcntl(STDOUT_FILENO, F_GETFD), -1);
}

TEST_F(LogTest, FixedTimeStampsLinesInCtimeForm) {
    struct test_case {
        int64_t when;
        const char *text;
    };
    std::string path = folder_.file("time.log");
    vlm_log_init("p", 0, path.c_str(), 0);
    std::string expected;
    // Lines take the fixed time in ctime form, with the day padded to two columns as in "Sep  9";
    // -1 is the second before the epoch.
    for (test_case c : {test_case{1000000000, "Sun Sep  9 01:46:40 2001"},
                        test_case{1273234567, "Fri May  7 12:16:07 2010"},
                        test_case{-1, "Wed Dec 31 23:59:59 1969"}}) {
        time_set_now(c.when);
        vlm_log_crit("m");
        expected += "[" + std::string(c.text) + "] p[2] crit   : m\n";
    }
    EXPECT_EQ(read_file(path), expected);
}

TEST_F(LogTest, SyslogModeWritesNothingToTheStandardStreams) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The second argument selects syslog, and the third is then a facility name; verbosity 1 gives
    // level 3.
    vlm_log_init("vlm-test", 1, "local3", 1);
    EXPECT_EQ(vlm_log_level(), 3);
    vlm_log_error("[%s] to syslog", "test");
    // An unknown facility name writes nothing to the standard streams either.
    vlm_log_init("vlm-test", 1, "NOSUCH", 0);
    vlm_log_crit("[%s] to syslog", "test");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(out, "");
}

struct facility_case {
    const char *name;
    int code;
    int unknown;
};

class FacilityTest : public ::testing::TestWithParam<facility_case> {};

TEST_P(FacilityTest, LooksUpByExactNameIgnoringCase) {
    const facility_case &c = GetParam();
    int unknown = 0;
    EXPECT_EQ(vlm_log_facility(c.name, &unknown), c.code);
    EXPECT_EQ(unknown, c.unknown);
}

// Names must match whole, ignoring case, and give the syslog.h facility values. An unknown name,
// SYSLOG, AUTHPRIV and FTP included, gives 24, the DAEMON value, and sets the flag. A null name
// gives 24 without setting it.
INSTANTIATE_TEST_SUITE_P(
    Names, FacilityTest,
    ::testing::Values(facility_case{"KERN", 0, 0}, facility_case{"USER", 8, 0},
                      facility_case{"MAIL", 16, 0}, facility_case{"DAEMON", 24, 0},
                      facility_case{"AUTH", 32, 0}, facility_case{"LPR", 48, 0},
                      facility_case{"NEWS", 56, 0}, facility_case{"UUCP", 64, 0},
                      facility_case{"CRON", 72, 0}, facility_case{"LOCAL0", 128, 0},
                      facility_case{"LOCAL1", 136, 0}, facility_case{"LOCAL2", 144, 0},
                      facility_case{"local3", 152, 0}, facility_case{"Local4", 160, 0},
                      facility_case{"LOCAL5", 168, 0}, facility_case{"LOCAL6", 176, 0},
                      facility_case{"LOCAL7", 184, 0}, facility_case{"LOCAL8", 24, 1},
                      facility_case{"LOCAL", 24, 1}, facility_case{"LOCAL3X", 24, 1},
                      facility_case{"", 24, 1}, facility_case{"SYSLOG", 24, 1},
                      facility_case{"AUTHPRIV", 24, 1}, facility_case{"FTP", 24, 1},
                      facility_case{nullptr, 24, 0}));

// Abort paths. Each child logs to standard error so that the exact line can
// be matched.
class LogDeathTest : public LoggerStateTest {};

TEST_F(LogDeathTest, FatalExitWritesAtLevelTwoAndAboveAndAbortsAtAnyLevel) {
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    // Fatal lines have priority 2, so they are written from verbosity 0 (level 2) up and left out
    // below. The process aborts in every case.
    for (int verbosity = -2; verbosity <= 6; ++verbosity) {
        SCOPED_TRACE(verbosity);
        auto die = [verbosity] {
            vlm_log_init("prog", 0, nullptr, 0);
            vlm_log_set_verbosity(verbosity);
            vlm_fatal_exit("[%s] gone %d", "test", 42);
        };
        std::string message = line("prog", 2, "fatal  ", "[test] gone 42");
        if (verbosity >= 0) {
            EXPECT_EXIT(die(), ::testing::KilledBySignal(SIGABRT), literal(message));
        } else {
            EXPECT_EXIT(die(), ::testing::KilledBySignal(SIGABRT),
                        ::testing::Not(::testing::HasSubstr("gone")));
        }
    }
}

TEST_F(LogDeathTest, FatalExitBeforeSetUpFlushesItsBareLine) {
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    // Standard output turned into standard error: a line left in the stdio
    // buffer at abort would never reach the matcher.
    EXPECT_EXIT(
        {
            fflush(stdout);
            dup2(STDERR_FILENO, STDOUT_FILENO);
            vlm_fatal_exit("[%s] last word", "test");
        },
        ::testing::KilledBySignal(SIGABRT), literal("[test] last word\n"));
}

// Kept outside the death-test macros so that __LINE__ is unambiguous; a
// passing call records the line for the parent to expect.
int assert_line = 0;
void check_is_one(int zero) {
    // Set just before the assertion so it holds that call's line. check_is_one(1) runs in the
    // parent first, so the parent expects the same line the child reports.
    assert_line = __LINE__ + 1;
    vlm_log_assert(zero == 1);
}

char *allocation(bool fail) {
    // A static buffer stands for a successful allocation, and fail makes it null.
    static char buffer[1];
    return fail ? nullptr : buffer;
}
int alloc_line = 0;
void allocate(bool fail) {
    char *buffer = nullptr;
    alloc_line = __LINE__ + 1;
    // On a null result the macro aborts with the statement text and its line.
    VLM_CHECK_ALLOC(buffer = allocation(fail));
}

TEST_F(LogDeathTest, AssertionNamesLineFunctionAndExpression) {
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    vlm_log_init("prog", 0, nullptr, 0);
    // The passing call writes nothing and sets assert_line for the expected message;
    // allocate(false) below does the same for alloc_line.
    check_is_one(1);
    EXPECT_DEATH(check_is_one(0), literal(line("prog", 2, "fatal  ",
                                               ":" + std::to_string(assert_line) +
                                                   ": check_is_one: assertion zero == 1 failed")));
}

TEST_F(LogDeathTest, CheckedAllocationNamesTheStatement) {
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    vlm_log_init("prog", 0, nullptr, 0);
    allocate(false);
    EXPECT_DEATH(allocate(true),
                 literal(line("prog", 2, "fatal  ",
                              "Out of memory when executing buffer = allocation(fail) at :" +
                                  std::to_string(alloc_line) + "\n")));
}

}  // namespace
}  // namespace vlm_common_test
