// Period texts as policy files hold them (P1Y2M3DT4H5M6S, P2W): any bytes
// through duration_create_from_string, then the parsed record through its
// text and seconds forms, checking what those promise.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/duration.h"
#include "common/owned.h"

namespace {

using duration_ptr = vlm::owned<duration_type, duration_cleanup>;
using text_ptr = vlm::owned<char, std::free>;

// A broken promise is a finding like a sanitizer report: abort, so that
// libFuzzer keeps the input.
void expect(bool holds, const char *promise, const std::string &input) {
    if (holds) {
        return;
    }
    std::fprintf(stderr, "duration: %s, for the text \"%s\"\n", promise, input.c_str());
    std::abort();
}

bool fits_32_bits(int64_t value) {
    return value >= INT32_MIN && value <= INT32_MAX;
}

bool has_negative_field(const duration_type &d) {
    return d.years < 0 || d.months < 0 || d.weeks < 0 || d.days < 0 || d.hours < 0 ||
           d.minutes < 0 || d.seconds < 0;
}

bool only_weeks(const duration_type &d) {
    return d.years == 0 && d.months == 0 && d.days == 0 && d.hours == 0 && d.minutes == 0 &&
           d.seconds == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The parser takes a C string: text after a zero byte is not seen.
    const std::string input(reinterpret_cast<const char *>(data), size);
    duration_ptr duration(duration_create_from_string(input.c_str()));
    if (duration == nullptr) {
        return 0;
    }
    const duration_type &d = *duration;
    for (int64_t field : {d.years, d.months, d.weeks, d.days, d.hours, d.minutes, d.seconds}) {
        expect(fits_32_bits(field), "a parsed field holds a number beyond 32 bits", input);
    }
    expect(duration_compare(&d, &d) == 0, "a duration differs from itself", input);

    // Without negative fields, the text form reads back and writes out the
    // same text, except where weeks stand beside other designators (a W
    // after another designator is refused or skipped). A negative field is
    // left out, or for seconds written as its low 32 bits unsigned, which
    // does not read back.
    text_ptr text(duration_to_string(&d));
    expect(text != nullptr, "a parsed duration has no text form", input);
    if (!has_negative_field(d)) {
        duration_ptr again(duration_create_from_string(text.get()));
        expect(again != nullptr, "the text form does not parse", input);
        if (d.weeks == 0 || only_weeks(d)) {
            text_ptr text_again(duration_to_string(again.get()));
            expect(text_again != nullptr && std::string(text.get()) == text_again.get(),
                   "the text form does not read back to itself", input);
        }
    }

    // Splitting a number of seconds into fields and adding them up again
    // gives the same number.
    const int64_t seconds = duration_to_seconds(&d);
    duration_ptr split(duration_create());
    expect(duration_from_seconds(split.get(), seconds) == 0, "duration_from_seconds failed", input);
    expect(duration_to_seconds(split.get()) == seconds,
           "the seconds do not survive duration_from_seconds", input);
    return 0;
}
