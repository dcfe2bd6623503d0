/*
 * Checks the process clock: once a fixed time is set, time_now returns it until time_set_now(0)
 * clears it. time_shift_parse sets that fixed time from a number or from a local date text. The
 * fixture fixes the clock before each test and clears it afterwards, and the last test reads the
 * fixed time while another thread keeps changing it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "common/clock.h"
#include "common_test.h"

namespace vlm_common_test {
namespace {

class ClockTest : public LoggerTest {};

TEST_F(ClockTest, FixedTimeWinsOverTheSystemClockUntilCleared) {
    EXPECT_EQ(time_now(), fixed_time);
    // Zero clears the fixed time, so the reading must fall between two system clock readings taken
    // around it.
    time_set_now(0);
    int64_t before = static_cast<int64_t>(std::time(nullptr));
    int64_t now = time_now();
    EXPECT_GE(now, before);
    EXPECT_LE(now, static_cast<int64_t>(std::time(nullptr)));
}

struct shift_case {
    const char *text;
    int result;
    int64_t now;  // the fixed time afterwards
};

TEST_F(ClockTest, ShiftParseForms) {
    // Numbers take C-style prefixes, so "0x10" is 16 and "010" is 8. A date needs all six parts
    // and may be followed by other text, while a number may not. -1 marks a refused number or
    // date, and -2 a text with no number at all.
    const shift_case cases[] = {
        {"42", 0, 42},
        {"  42 \t", 0, 42},
        {"0x10", 0, 16},
        {"010", 0, 8},
        {"-5", 0, -5},
        {"2010-05-01-12:00:00", 0, 1272715200},
        {"2010-05-01-12:00:00 and more", 0, 1272715200},
        {"1970-01-01-00:00:01", 0, 1},
        {"0", 0, 0},
        {"42x", -1, fixed_time},
        {"42 7", -1, fixed_time},
        {"0x", -1, fixed_time},
        {"99999999999999999999", -1, fixed_time},
        {"2010-05-01", -1, fixed_time},
        {"abc", -2, fixed_time},
        {"", -2, fixed_time},
        {"   ", -2, fixed_time},
        {"+", -2, fixed_time},
    };
    for (const shift_case &c : cases) {
        SCOPED_TRACE(c.text);
        time_set_now(fixed_time);
        EXPECT_EQ(time_shift_parse(c.text), c.result);
        // A case expecting 0, such as the text "0", has cleared the fixed time, so the clock must
        // no longer read fixed_time.
        if (c.now != 0) {
            EXPECT_EQ(time_now(), c.now);
        } else {
            EXPECT_NE(time_now(), fixed_time);
        }
    }
}

TEST_F(ClockTest, ShiftParseOfNothingReturnsToTheClock) {
    EXPECT_EQ(time_shift_parse(nullptr), 0);
    EXPECT_NE(time_now(), fixed_time);
}

TEST_F(ClockTest, ShiftParseReadsDatesAsLocalTime) {
    // In this zone, local noon on 2010-05-01 falls in summer time, two hours ahead of UTC, so 7200
    // is taken off. In January only 3600 is.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    EXPECT_EQ(time_shift_parse("2010-05-01-12:00:00"), 0);
    EXPECT_EQ(time_now(), 1272715200 - 2 * 3600);  // summer time
    EXPECT_EQ(time_shift_parse("2010-01-01-12:00:00"), 0);
    EXPECT_EQ(time_now(), 1262347200 - 3600);
    setenv("TZ", "UTC", 1);
    tzset();
}

TEST_F(ClockTest, FixedTimeCanBeSetWhileOtherThreadsReadIt) {
    std::atomic<bool> done{false};
    std::thread writer([&done] {
        for (int i = 0; i < 10000; ++i) time_set_now(i % 2 == 0 ? 100 : 200);
        done = true;
    });
    bool only_fixed_values = true;
    while (!done) {
        int64_t now = time_now();
        only_fixed_values = only_fixed_values && (now == 100 || now == 200 || now == fixed_time);
    }
    writer.join();
    EXPECT_TRUE(only_fixed_values);
}

}  // namespace
}  // namespace vlm_common_test
