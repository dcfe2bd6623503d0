/*
 * Tests the string helpers: vlm_str_list_add grows a null-terminated pointer list, and vlm_strcmp
 * and vlm_strcmp_nocase order strings, with null sorting before any text. vlm_str_replace returns
 * a newly allocated text with only the first match replaced. Most tests run a table of cases and
 * label each failure through name(). The death test sets up the log before the failing call and
 * resets it afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/log.h"
#include "common/owned.h"
#include "common/str.h"

namespace {

using text_ptr = vlm::owned<char, std::free>;

// Entries are compared as pointers, so the list holds the caller's own strings rather than copies,
// and freeing the array alone releases everything the list allocated.
TEST(StrListTest, GrowsANullTerminatedList) {
    char **list = nullptr;
    char first[] = "first";
    char second[] = "second";
    vlm_str_list_add(&list, first);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0], first);
    EXPECT_EQ(list[1], nullptr);
    vlm_str_list_add(&list, second);
    EXPECT_EQ(list[0], first);
    EXPECT_EQ(list[1], second);
    EXPECT_EQ(list[2], nullptr);
    std::free(list);
}

struct compare_case {
    const char *a;
    const char *b;
    int expected;
};

// Null operands print as "(null)", so a failing case with a missing side still gets a readable
// label.
std::string name(const compare_case &c) {
    return std::string(c.a != nullptr ? c.a : "(null)") + " vs " +
           (c.b != nullptr ? c.b : "(null)");
}

// Collapses any result to -1, 0 or 1; for example, sign(-7) is 0 - 1 = -1. It is used where only
// the order of the result is pinned, not its size.
int sign(int value) {
    return (value > 0) - (value < 0);
}

TEST(StrCompareTest, StrcmpGivesLengthDifferenceForPrefixes) {
    // Exact values are pinned here: when one string is a prefix of the other, the result is the
    // difference in length. For example, "ab" vs "abcd" gives 2 - 4 = -2. A null string compares
    // below "a", and two nulls are equal.
    const compare_case cases[] = {
        {"abc", "abcd", -1},   {"ab", "abcd", -2}, {"", "abc", -3},   {"abc", "abc", 0},
        {nullptr, nullptr, 0}, {nullptr, "a", -1}, {"a", nullptr, 1},
    };
    for (const compare_case &c : cases) EXPECT_EQ(vlm_strcmp(c.a, c.b), c.expected) << name(c);

    // Strings that differ at some character only have the sign of the result checked; "ABC" before
    // "abc" means uppercase sorts first.
    const compare_case ordered[] = {{"abc", "abd", -1},
                                    {"abd", "abc", 1},
                                    {"b", "abc", 1},
                                    {"ABC", "abc", -1},
                                    {"abcd", "ab", 1}};
    for (const compare_case &c : ordered) {
        EXPECT_EQ(sign(vlm_strcmp(c.a, c.b)), c.expected) << name(c);
    }
}

TEST(StrCompareTest, NocaseIgnoresCase) {
    // Unlike vlm_strcmp, a prefix gives exactly -1 or 1 here, not the difference in length: "ab"
    // vs "ABC" is -1, not -2.
    const compare_case cases[] = {
        {"ABC", "abc", 0},  {"abc", "ABD", -1}, {"abD", "ABC", 1},   {"ab", "ABC", -1},
        {"abc", "AB", 1},   {"", "", 0},        {"", "a", -1},       {nullptr, nullptr, 0},
        {nullptr, "a", -1}, {"a", nullptr, 1},  {"Zone", "zONE", 0},
    };
    for (const compare_case &c : cases) {
        EXPECT_EQ(vlm_strcmp_nocase(c.a, c.b), c.expected) << name(c);
    }
}

TEST(StrReplaceTest, ReplacesTheFirstOccurrenceInANewText) {
    // The last case turns a 3005-character text into 2000 + 1 + 3000 = 5001 characters, so the
    // result must be sized from the inputs.
    std::string long_tail(3000, 't');
    std::string long_new(2000, 'n');
    struct test_case {
        std::string text;
        const char *old_text;
        const char *new_text;
        std::string expected;
    };
    // "aaa" becomes "bbaa", so only the first match is replaced. An empty old text matches at the
    // start, so "abc" becomes "Xabc".
    const test_case cases[] = {
        {"a-b-c", "-", "+", "a+b-c"},
        {"abc", "x", "y", "abc"},
        {"abc", "abc", "", ""},
        {"aaa", "a", "bb", "bbaa"},
        {"abc", "", "X", "Xabc"},
        {"zone.example", ".example", ".test", "zone.test"},
        {"head-" + long_tail, "head", long_new.c_str(), long_new + "-" + long_tail},
    };
    for (const test_case &c : cases) {
        // Only the first 20 characters go into the trace, so the long case does not flood the
        // failure output.
        SCOPED_TRACE(c.text.substr(0, 20));
        std::string text = c.text;
        const text_ptr result(vlm_str_replace(text.data(), c.old_text, c.new_text));
        ASSERT_NE(result.get(), nullptr);
        // The result is always a new allocation, even when nothing matched ("abc" with "x"), and
        // text_ptr frees it with std::free. The input must come back unchanged.
        EXPECT_NE(result.get(), text.data());
        EXPECT_EQ(std::string(result.get()), c.expected);
        EXPECT_EQ(text, c.text);
    }
}

// A null text gives null, while a null old or new text returns the input pointer itself, so a
// caller cannot assume that every result is a new allocation.
TEST(StrReplaceTest, MissingArguments) {
    char text[] = "a-b";
    EXPECT_EQ(vlm_str_replace(nullptr, "-", "+"), nullptr);
    EXPECT_EQ(vlm_str_replace(text, nullptr, "+"), text);
    EXPECT_EQ(vlm_str_replace(text, "-", nullptr), text);
}

// The threadsafe style re-runs the test binary in the child, so the log setup is done inside the
// test body rather than relying on earlier state.
TEST(StrDeathTest, ListAddWithoutAListIsAProgrammingError) {
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    vlm_log_init("prog", 0, nullptr, 0);
    char text[] = "x";
    EXPECT_DEATH(vlm_str_list_add(nullptr, text), ": vlm_str_list_add: assertion list failed");
    vlm_log_reset();
}

}  // namespace
