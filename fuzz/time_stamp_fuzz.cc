// Time stamps: any bytes as the text of time_shift_parse (a local date
// "YYYY-MM-DD-HH:MM:SS" or a number of seconds) and as the strftime format
// of time_datestamp, checking the results against what the headers promise.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/clock.h"
#include "common/duration.h"
#include "common/owned.h"

namespace {

using text_ptr = vlm::owned<char, std::free>;

// 2010-01-01 00:00:00 UTC: a moment no input is likely to name, so that a
// refused text that still moved the clock shows.
constexpr int64_t kBefore = 1262304000;

void expect(bool holds, const char *promise, const std::string &input) {
    if (holds) {
        return;
    }
    std::fprintf(stderr, "time stamp: %s, for the text \"%s\"\n", promise, input.c_str());
    std::abort();
}

// time_datestamp's number is the formatted text's leading decimal number
// cut to 32 bits; checked here digit by digit, for numbers of up to 19
// digits (longer ones do not fit the 64 bits the function reads them in).
void expect_datestamp(uint32_t number, const char *text, const std::string &input) {
    if (text == nullptr) {
        expect(number == 0, "a number without a text", input);
        return;
    }
    uint64_t value = 0;
    int digits = 0;
    for (const char *p = text; std::isdigit(static_cast<unsigned char>(*p)); ++p, ++digits) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (digits <= 19) {
        expect(number == static_cast<uint32_t>(value),
               "the number is not the text's leading number", input);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Local time is UTC, so that a saved input replays the same anywhere.
    setenv("TZ", "UTC", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);

    time_set_now(kBefore);
    const int parsed = time_shift_parse(input.c_str());
    expect(parsed == 0 || parsed == -1 || parsed == -2, "time_shift_parse gave another result",
           input);
    if (parsed != 0) {
        expect(time_now() == kBefore, "a refused text changed the time", input);
    } else {
        // The fixed time as a stamp; a moment beyond what local time can
        // express gives 0 and no text.
        char *stamp = nullptr;
        const uint32_t number = time_datestamp(0, "%Y%m%d%H%M%S", &stamp);
        text_ptr owned_stamp(stamp);
        expect_datestamp(number, stamp, input);
    }

    // The bytes as the caller's strftime format.
    char *text = nullptr;
    const uint32_t number = time_datestamp(kBefore, input.c_str(), &text);
    text_ptr owned_text(text);
    expect_datestamp(number, text, input);
    if (text != nullptr) {
        expect(std::string(text).size() <= 31, "a text longer than 31 characters", input);
    }
    time_set_now(0);
    return 0;
}
