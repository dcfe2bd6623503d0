// Shared pieces of the common tests: a private folder, whole-file reads and
// a fixture that gives each test a fresh logger and a fixed UTC clock.
#ifndef VLM_TESTS_COMMON_COMMON_TEST_H
#define VLM_TESTS_COMMON_COMMON_TEST_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace vlm_common_test {

// 2010-01-01 00:00:00 UTC; a one-digit day shows the ctime padding.
constexpr int64_t fixed_time = 1262304000;
constexpr const char *fixed_time_text = "Fri Jan  1 00:00:00 2010";

class Folder {
  public:
    Folder();
    ~Folder();
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

void write_file(const std::string &path, const std::string &text);
std::string read_file(const std::string &path);
// The text as a POSIX extended regular expression matching it literally.
std::string literal(const std::string &text);

// Logger back at its start-up state, TZ=UTC and the clock fixed, for every
// test; all of it undone afterwards.
class LoggerTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // "[<fixed time>] <program>[<priority>] <word>: <message>\n"
    static std::string line(const std::string &program, int priority, const std::string &word,
                            const std::string &message);

    Folder folder_;
};

}  // namespace vlm_common_test

#endif
