#include "common/clock.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace {

// Atomic so that a test or tool fixing the time never races with library
// threads that stamp signatures.
std::atomic<int64_t> fixed_now{0};

// Results of time_shift_parse, fixed by its contract.
constexpr int kShiftDone = 0;
constexpr int kShiftBadNumber = -1;
constexpr int kShiftNoDigits = -2;

}  // namespace

// Default visibility on purpose: keyport resolves time_now from the program.
extern "C" __attribute__((visibility("default"))) int64_t time_now(void) {
    int64_t now = fixed_now.load(std::memory_order_relaxed);
    return now != 0 ? now : static_cast<int64_t>(std::time(nullptr));
}

extern "C" void time_set_now(int64_t now) {
    fixed_now.store(now, std::memory_order_relaxed);
}

extern "C" int time_shift_parse(const char *text) {
    if (text == nullptr) {
        time_set_now(0);
        return kShiftDone;
    }

    struct tm date = {};
    if (strptime(text, "%Y-%m-%d-%H:%M:%S", &date) != nullptr) {
        date.tm_isdst = -1;
        time_set_now(static_cast<int64_t>(mktime(&date)));
        return kShiftDone;
    }

    const char *start = text;
    while (std::isspace(static_cast<unsigned char>(*start))) ++start;
    char *end = nullptr;
    errno = 0;
    long long seconds = std::strtoll(start, &end, 0);
    if (end == start) return kShiftNoDigits;
    // A number beyond 64 bits would otherwise be clamped into a wrong time.
    if (errno == ERANGE) return kShiftBadNumber;
    while (std::isspace(static_cast<unsigned char>(*end))) ++end;
    if (*end != '\0') return kShiftBadNumber;
    time_set_now(static_cast<int64_t>(seconds));
    return kShiftDone;
}
