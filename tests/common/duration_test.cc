/*
 * Tests the duration record and the time helpers beside it: parsing ISO 8601 style period texts
 * into seven fields, printing them back, converting to and from seconds with fixed month and year
 * lengths, ordering two records, reading a number from a strftime datestamp, and bounded random
 * numbers. Records the library hands out are held in duration_ptr, so they are freed even when an
 * assertion ends a test early. Standard error is captured to check the error lines written when
 * parsing or formatting fails.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "common/duration.h"
#include "common/log.h"
#include "common_test.h"

namespace vlm_common_test {
namespace {

// years, months, weeks, days, hours, minutes, seconds
duration_type make(int64_t y, int64_t mo, int64_t w, int64_t d, int64_t h, int64_t mi, int64_t s) {
    return duration_type{y, mo, w, d, h, mi, s};
}

void expect_fields(const duration_type &got, const duration_type &want) {
    EXPECT_EQ(got.years, want.years);
    EXPECT_EQ(got.months, want.months);
    EXPECT_EQ(got.weeks, want.weeks);
    EXPECT_EQ(got.days, want.days);
    EXPECT_EQ(got.hours, want.hours);
    EXPECT_EQ(got.minutes, want.minutes);
    EXPECT_EQ(got.seconds, want.seconds);
}

class DurationTest : public LoggerTest {};

TEST_F(DurationTest, CreateGivesZeroedRecord) {
    duration_ptr duration(duration_create());
    ASSERT_NE(duration, nullptr);
    expect_fields(*duration, make(0, 0, 0, 0, 0, 0, 0));
    // Passing null to duration_cleanup must return without crashing.
    duration_cleanup(nullptr);
}

struct parse_case {
    const char *text;
    bool parsed;
    duration_type fields;
};

TEST_F(DurationTest, ParsesPeriodTexts) {
    // An M before T is months and after T is minutes. Weeks are accepted only alone, so mixing W
    // with any other field fails. A text without a leading P fails, and a null text gives a zeroed
    // record. 2147483647 days is kept, while a day count past 32 bits is refused.
    const parse_case cases[] = {
        {"P1Y2M3DT4H5M6S", true, make(1, 2, 0, 3, 4, 5, 6)},
        {"PT5M", true, make(0, 0, 0, 0, 0, 5, 0)},
        {"P5M", true, make(0, 5, 0, 0, 0, 0, 0)},
        {"P1MT1M", true, make(0, 1, 0, 0, 0, 1, 0)},
        {"P1MT5M", true, make(0, 1, 0, 0, 0, 5, 0)},
        {"PT90M", true, make(0, 0, 0, 0, 0, 90, 0)},
        {"PT36H", true, make(0, 0, 0, 0, 36, 0, 0)},
        {"PT1H30S", true, make(0, 0, 0, 0, 1, 0, 30)},
        {"P2W", true, make(0, 0, 2, 0, 0, 0, 0)},
        {"P", true, make(0, 0, 0, 0, 0, 0, 0)},
        {"P-1D", true, make(0, 0, 0, -1, 0, 0, 0)},
        {" P1D", true, make(0, 0, 0, 0, 0, 0, 0)},
        {"P2147483647D", true, make(0, 0, 0, 2147483647, 0, 0, 0)},
        {"P1DT2W", false, {}},
        {"PT1H2W", false, {}},
        {"P1Y2W", false, {}},
        {"P99999999999D", false, {}},
        {"", false, {}},
        {"1D", false, {}},
    };
    for (const parse_case &c : cases) {
        SCOPED_TRACE(c.text);
        duration_ptr duration(duration_create_from_string(c.text));
        ASSERT_EQ(duration != nullptr, c.parsed);
        if (duration != nullptr) expect_fields(*duration, c.fields);
    }
    duration_ptr zero(duration_create_from_string(nullptr));
    ASSERT_NE(zero, nullptr);
    expect_fields(*zero, make(0, 0, 0, 0, 0, 0, 0));
}

TEST_F(DurationTest, ParseFailuresAreLoggedAsErrors) {
    // Verbosity 1 lifts the level to 3, the error priority, so both failures are written.
    vlm_log_init("prog", 0, nullptr, 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(duration_create_from_string("1D"), nullptr);
    EXPECT_EQ(duration_create_from_string("P1DT2W"), nullptr);
    // A text without P is named in its line, while a misplaced W only gives "parse error".
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              line("prog", 3, "error  ", "[duration] cannot create from string 1D: P not found") +
                  line("prog", 3, "error  ", "[duration] cannot create from string: parse error"));
}

struct print_case {
    duration_type fields;
    const char *text;
};

TEST_F(DurationTest, PrintsOnlyPositiveFields) {
    // Only positive fields are printed, a weeks-only record prints as "P2W", and the all-zero
    // record becomes "PT0S".
    const print_case cases[] = {
        {make(0, 0, 0, 0, 0, 0, 0), "PT0S"},
        {make(0, 0, 0, 1, 0, 0, 0), "P1D"},
        {make(0, 0, 0, 0, 0, 0, 30), "PT30S"},
        {make(1, 2, 0, 3, 4, 5, 6), "P1Y2M3DT4H5M6S"},
        {make(0, 0, 2, 0, 0, 0, 0), "P2W"},
        {make(0, 0, 0, 0, 4, 0, 0), "PT4H"},
        {make(0, 0, 0, 0, 0, 90, 0), "PT90M"},
        {make(0, 0, 0, -1, 0, 0, 0), "PT0S"},
        {make(0, 0, 0, 0, -1, 0, 0), "P"},
        {make(0, 0, 0, 0, 0, 0, 4294967296 + 5), "PT5S"},
        {make(4294967295, 0, 0, 0, 0, 0, 0), "P4294967295Y"},
    };
    for (const print_case &c : cases) {
        SCOPED_TRACE(c.text);
        text_ptr text(duration_to_string(&c.fields));
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text.get(), c.text);
    }
    // A null record gives a null text rather than "PT0S".
    EXPECT_EQ(duration_to_string(nullptr), nullptr);
}

TEST_F(DurationTest, ParsedTextsPrintBackUnchanged) {
    // Each text is already in printed form, so parsing and then printing must give back the same
    // characters.
    for (const char *text : {"P1Y2M3DT4H5M6S", "P2W", "PT90M", "P1MT1M", "PT0S", "P3Y"}) {
        duration_ptr duration(duration_create_from_string(text));
        ASSERT_NE(duration, nullptr) << text;
        text_ptr printed(duration_to_string(duration.get()));
        EXPECT_STREQ(printed.get(), text);
    }
}

struct seconds_case {
    duration_type fields;
    int64_t seconds;
};

TEST_F(DurationTest, ConvertsToSecondsWithFixedMonthAndYear) {
    // Months count as 31 days (2678400 s) and years as 365 days (31536000 s). For the first case,
    // 31536000 + 2*2678400 + 3*86400 + 4*3600 + 5*60 + 6 = 37166706. Fields of opposite sign
    // simply add, so -1 day plus 30 seconds is -86370.
    const seconds_case cases[] = {
        {make(1, 2, 0, 3, 4, 5, 6), 37166706}, {make(0, 0, 2, 0, 0, 0, 0), 2 * 604800},
        {make(0, 1, 0, 0, 0, 0, 0), 2678400},  {make(1, 0, 0, 0, 0, 0, 0), 31536000},
        {make(0, 0, 0, 0, 0, 90, 0), 5400},    {make(0, 0, 0, -1, 0, 0, 30), -86370},
        {make(0, 0, 0, 0, 0, 0, 0), 0},
    };
    for (const seconds_case &c : cases) {
        EXPECT_EQ(duration_to_seconds(&c.fields), c.seconds);
    }
    EXPECT_EQ(duration_to_seconds(nullptr), 0);
}

TEST_F(DurationTest, SplitsSecondsFromYearsDown) {
    // Seconds are split greedily from years down, with the same month and year lengths. 37166706
    // gives 1 year with 5630706 left, then 2 months leave 273906, 3 days leave 14706, 4 hours
    // leave 306, and 5 minutes leave 6 seconds. Weeks stay 0, so 1209600 seconds is 14 days, and
    // -90 splits into -1 minute and -30 seconds.
    const seconds_case cases[] = {
        {make(1, 2, 0, 3, 4, 5, 6), 37166706},
        {make(0, 0, 0, 14, 0, 0, 0), 2 * 604800},
        {make(0, 0, 0, 0, 0, -1, -30), -90},
        {make(0, 0, 0, 0, 0, 0, 0), 0},
    };
    for (const seconds_case &c : cases) {
        SCOPED_TRACE(c.seconds);
        // Starting from all nines shows that every field is overwritten, weeks included; a null
        // record is refused with 1.
        duration_type duration = make(9, 9, 9, 9, 9, 9, 9);
        EXPECT_EQ(duration_from_seconds(&duration, c.seconds), 0);
        expect_fields(duration, c.fields);
    }
    EXPECT_EQ(duration_from_seconds(nullptr, 5), 1);
}

struct compare_case {
    const char *a;
    const char *b;
    int sign;
};

TEST_F(DurationTest, ComparesFieldByFieldWithoutNormalising) {
    // Fields are compared in turn from years down, with no conversion between units. One year
    // beats 400 days, one month beats four weeks, and PT90M is less than PT1H30M because its hours
    // field is 0. A null record sorts after any record, and two nulls are equal.
    const compare_case cases[] = {
        {"P1Y", "P400D", 1},   {"P400D", "P1Y", -1}, {"P1D", "P2D", -1},
        {"PT1H", "PT1H", 0},   {"P1M", "P4W", 1},    {"PT90M", "PT1H30M", -1},
        {nullptr, nullptr, 0}, {nullptr, "P1D", 1},  {"P1D", nullptr, -1},
    };
    for (const compare_case &c : cases) {
        SCOPED_TRACE(std::string(c.a != nullptr ? c.a : "(null)") + " vs " +
                     (c.b != nullptr ? c.b : "(null)"));
        duration_ptr a(c.a != nullptr ? duration_create_from_string(c.a) : nullptr);
        duration_ptr b(c.b != nullptr ? duration_create_from_string(c.b) : nullptr);
        int result = duration_compare(a.get(), b.get());
        EXPECT_EQ((result > 0) - (result < 0), c.sign);
    }
    duration_type one_day = make(0, 0, 0, 1, 0, 0, 0), four_days = make(0, 0, 0, 4, 0, 0, 0);
    // The result is the difference of the first differing field: 1 - 4 = -3.
    EXPECT_EQ(duration_compare(&one_day, &four_days), -3);
}

TEST_F(DurationTest, CompareKeepsTheSignOfDifferencesBeyond32Bits) {
    // Differences that do not fit in 32 bits, or that overflow 64 bits as INT64_MAX minus
    // INT64_MIN would, must still give the right sign.
    duration_type big = make(int64_t{1} << 32, 0, 0, 0, 0, 0, 0);
    duration_type zero = make(0, 0, 0, 0, 0, 0, 0);
    duration_type most = make(INT64_MAX, 0, 0, 0, 0, 0, 0);
    duration_type least = make(INT64_MIN, 0, 0, 0, 0, 0, 0);
    EXPECT_GT(duration_compare(&big, &zero), 0);
    EXPECT_LT(duration_compare(&zero, &big), 0);
    EXPECT_GT(duration_compare(&most, &least), 0);
    EXPECT_LT(duration_compare(&least, &most), 0);
}

struct stamp_case {
    int64_t when;
    const char *format;
    uint32_t number;
    const char *text;
};

TEST_F(DurationTest, DatestampReadsTheLeadingNumber) {
    // A when of 0 stands for now, the fixed 2010-01-01 clock. The number is read from the leading
    // digits and wrapped to 32 bits, so "2001-09-09" gives 2001. A text starting with a letter or
    // a space gives 0, and the 14-digit stamp keeps only its low 32 bits.
    const stamp_case cases[] = {
        {0, "%Y%m%d", 20100101, "20100101"},
        {1000000000, "%Y%m%d", 20010909, "20010909"},
        {1000000000, "%Y%m%d%H", static_cast<uint32_t>(2001090901ULL), "2001090901"},
        {1000000000, "%Y%m%d%H%M%S", static_cast<uint32_t>(20010909014640ULL), "20010909014640"},
        {1000000000, "%Y-%m-%d", 2001, "2001-09-09"},
        {1000000000, "x%Y", 0, "x2001"},
        {1000000000, " %Y", 0, " 2001"},
    };
    for (const stamp_case &c : cases) {
        SCOPED_TRACE(c.format);
        char *raw = nullptr;
        EXPECT_EQ(time_datestamp(c.when, c.format, &raw), c.number);
        const text_ptr text(raw);
        ASSERT_NE(text.get(), nullptr);
        EXPECT_STREQ(text.get(), c.text);
        // The text output is optional: a null pointer gives the same number.
        EXPECT_EQ(time_datestamp(c.when, c.format, nullptr), c.number);
    }
}

TEST_F(DurationTest, DatestampFailsOnEmptyOrTooLongResults) {
    vlm_log_init("prog", 0, nullptr, 1);
    // 32 characters: one too many for the buffer.
    const char *too_long = "%Y%m%d%H%M%S%Y%m%d%H%M%S%mxy";
    for (const char *format : {too_long, "", static_cast<const char *>(nullptr)}) {
        // A non-null sentinel shows that failure writes null back to the caller's pointer; empty
        // and null formats fail like the oversized result.
        char *text = reinterpret_cast<char *>(1);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(time_datestamp(0, format, &text), 0u);
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  line("prog", 3, "error  ", "[duration] time_datestamp: strftime() failed"));
    }
    char *raw = nullptr;
    // One character fewer fits: 14 + 14 + 2 + 1 gives 31, so the buffer holds 31 characters and
    // the terminator.
    EXPECT_NE(time_datestamp(0, "%Y%m%d%H%M%S%Y%m%d%H%M%S%mx", &raw), 0u);
    const text_ptr text(raw);
    ASSERT_NE(text.get(), nullptr);
    EXPECT_EQ(std::string(text.get()).size(), 31u);
}

TEST(RandTest, StaysWithinTheBoundAndReachesEveryValueOfSmallRanges) {
    struct test_case {
        uint32_t bound;
        int draws;
        bool all_values;
    };
    // vlm_rand(bound) returns 0 to bound inclusive, so bound 6 must show all 7 values within 2000
    // draws. The large bounds are only checked against their limit.
    for (test_case c : {test_case{0, 50, true}, test_case{1, 200, true}, test_case{6, 2000, true},
                        test_case{1000, 500, false}, test_case{4294967294u, 100, false}}) {
        SCOPED_TRACE(c.bound);
        std::set<uint32_t> seen;
        for (int i = 0; i < c.draws; ++i) {
            uint32_t value = vlm_rand(c.bound);
            ASSERT_LE(value, c.bound);
            seen.insert(value);
        }
        if (c.all_values) {
            EXPECT_EQ(seen.size(), size_t{c.bound} + 1);
        }
    }
}

TEST(RandTest, FullRangeBoundIsNotStuckAtZero) {
    std::set<uint32_t> seen;
    // At the widest bound the draws must still vary: the same value 20 times fails.
    for (int i = 0; i < 20; ++i) seen.insert(vlm_rand(UINT32_MAX));
    EXPECT_GT(seen.size(), 1u);
}

}  // namespace
}  // namespace vlm_common_test
