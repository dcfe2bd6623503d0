/*
 * Defines the shared helpers: escaping of literal text for regular expressions, the per-test
 * set-up and tear-down of the logger and clock, and the expected log line at the fixed time.
 */
#include "common_test.h"

#include <cstdlib>
#include <ctime>

#include "common/clock.h"
#include "common/log.h"

namespace vlm_common_test {

std::string literal(const std::string &text) {
    std::string pattern;
    for (char c : text) {
        // Each ERE metacharacter gets a backslash, so "a.b" becomes "a\.b".
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
        pattern += c;
    }
    return pattern;
}

void LoggerStateTest::SetUp() {
    // UTC makes fixed_time print as fixed_time_text in log lines.
    setenv("TZ", "UTC", 1);
    tzset();
    vlm_log_reset();
    time_set_now(fixed_time);
}

void LoggerStateTest::TearDown() {
    vlm_log_reset();
    time_set_now(0);
}

std::string LoggerStateTest::line(const std::string &program, int priority, const std::string &word,
                                  const std::string &message) {
    return "[" + std::string(fixed_time_text) + "] " + program + "[" + std::to_string(priority) +
           "] " + word + ": " + message + "\n";
}

}  // namespace vlm_common_test
