// Shared pieces of the common tests: the private folder and file helpers of
// the fixtures, literal patterns, and a fixture that gives each test a fresh
// logger and a fixed UTC clock.
#ifndef VLM_TESTS_COMMON_COMMON_TEST_H
#define VLM_TESTS_COMMON_COMMON_TEST_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/duration.h"
#include "common/owned.h"
#include "tests/fixtures/temp_dir.h"

namespace vlm_common_test {

// 2010-01-01 00:00:00 UTC; a one-digit day shows the ctime padding.
constexpr int64_t fixed_time = 1262304000;
constexpr const char *fixed_time_text = "Fri Jan  1 00:00:00 2010";

using vlm_test::read_file;
using vlm_test::write_file;

// Texts and durations the utilities hand out, freed whatever the test's
// assertions say.
using text_ptr = vlm::owned<char, std::free>;
using duration_ptr = vlm::owned<duration_type, duration_cleanup>;

// The text as a POSIX extended regular expression matching it literally.
std::string literal(const std::string &text);

// Logger back at its start-up state, TZ=UTC and the clock fixed, for every
// test; all of it undone afterwards.
class LoggerStateTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // "[<fixed time>] <program>[<priority>] <word>: <message>\n"
    static std::string line(const std::string &program, int priority, const std::string &word,
                            const std::string &message);
};

// The same with a private folder for the test's files. Not for death tests:
// a child that aborts never removes the folder it made.
class LoggerTest : public LoggerStateTest {
  protected:
    vlm_test::TempDir folder_;
};

}  // namespace vlm_common_test

#endif
