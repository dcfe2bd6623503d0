/*
 * Implements the duration record: parsing a period text into its seven fields, writing it back as
 * text, converting to and from seconds with fixed unit lengths, and ordering two records. It also
 * formats time stamps and draws bounded random numbers. Parsing moves a cursor from designator to
 * designator and reads each number through read_number just after it, reporting failures through
 * parse_error. vlm_rand takes bytes from fill_random, which uses getrandom and falls back to
 * /dev/urandom. The only shared state used is the clock from clock.h, which time_datestamp reads
 * when given 0.
 */
#include "common/duration.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/random.h>
#include <unistd.h>

#include "common/clock.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/owned.h"

namespace {

constexpr const char *duration_tag = "duration";

constexpr int64_t minute_seconds = 60;
constexpr int64_t hour_seconds = 3600;
constexpr int64_t day_seconds = 86400;
constexpr int64_t week_seconds = 604800;
constexpr int64_t month_seconds = 2678400;
constexpr int64_t year_seconds = 31536000;

// Results of duration_from_seconds, fixed by its contract.
constexpr int kConverted = 0;
constexpr int kNoDuration = 1;

// The number after the character at `cursor`, read as atoi would (blanks,
// optional sign, digits). Numbers beyond 32 bits have no defined atoi value;
// they are refused instead of turning into some other count.
std::optional<int64_t> read_number(const char *cursor) {
    // Starts one past the cursor, which sits on the text's first character or on the previous
    // designator, so "P12Y" reads 12 from the '1'.
    const char *p = cursor + 1;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    int64_t value = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        value = value * 10 + (*p - '0');
        // This check inside the loop keeps a long run of digits from overflowing int64. It lets
        // INT32_MAX + 1 through so that "-2147483648" reaches INT32_MIN after negation, while
        // "+2147483648" is refused below.
        if (value > static_cast<int64_t>(INT32_MAX) + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
    return value;
}

duration_type *parse_error() {
    vlm_log_error("[%s] cannot create from string: parse error", duration_tag);
    return nullptr;
}

// Appends one field as "<low 32 bits unsigned><designator>".
void append_field(std::string &out, int64_t value, char designator) {
    char piece[16];
    std::snprintf(piece, sizeof piece, "%u%c", static_cast<unsigned int>(value), designator);
    out += piece;
}

// Either fills the whole buffer or returns false. getrandom is retried after a signal; any other
// error moves to the device, which starts over from the first byte.
bool fill_random(void *buffer, size_t size) {
    auto *bytes = static_cast<unsigned char *>(buffer);
    size_t done = 0;
    while (done < size) {
        ssize_t got = getrandom(bytes + done, size - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        done += static_cast<size_t>(got);
    }
    if (done == size) return true;

    // Kernels without getrandom still have the device.
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    done = 0;
    while (done < size) {
        ssize_t got = read(fd, bytes + done, size - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    close(fd);
    return done == size;
}

}  // namespace

extern "C" duration_type *duration_create(void) {
    duration_type *duration = nullptr;
    // The statement's text is part of the out-of-memory message.
    // clang-format off
    VLM_CHECK_ALLOC(duration = (duration_type*) malloc(sizeof(duration_type)));
    // clang-format on
    *duration = duration_type{};
    return duration;
}

extern "C" duration_type *duration_create_from_string(const char *str) {
    // The record stays with the owner until release(), so each early return below frees it through
    // duration_cleanup.
    vlm::owned<duration_type, duration_cleanup> duration(duration_create());
    if (str == nullptr) return duration.release();

    // Only the presence of 'P' is checked, not its position.
    if (std::strchr(str, 'P') == nullptr) {
        vlm_log_error("[%s] cannot create from string %s: P not found", duration_tag, str);
        return nullptr;
    }
    // t separates the date part from the time part: a month 'M' must lie before it and a minute
    // 'M' after it.
    const char *t = std::strchr(str, 'T');
    const char *cursor = str;
    // Set once a date field or a time part is seen; a week field after that is a parse error.
    bool taken = false;

    // Reads the number after the cursor into field and moves the cursor to
    // its designator at `at`.
    auto take = [&](const char *at, int64_t &field) {
        std::optional<int64_t> value = read_number(cursor);
        if (!value) return false;
        field = *value;
        cursor = at;
        return true;
    };

    // The searches run from the cursor in the fixed order Y, M, D, so each starts at the previous
    // designator; for "P1Y2M3D" the cursor moves to Y, M, then D, reading 1, 2 and 3.
    if (const char *at = std::strchr(cursor, 'Y'); at != nullptr) {
        if (!take(at, duration->years)) return parse_error();
        taken = true;
    }
    if (const char *at = std::strchr(cursor, 'M'); at != nullptr && (t == nullptr || at < t)) {
        if (!take(at, duration->months)) return parse_error();
        taken = true;
    }
    if (const char *at = std::strchr(cursor, 'D'); at != nullptr) {
        if (!take(at, duration->days)) return parse_error();
        taken = true;
    }
    // The time fields are read from 'T' onward, so "P1DT4H" reads 4 from just after the 'T'. A
    // bare "PT" also counts as taken.
    if (t != nullptr) {
        cursor = t;
        taken = true;
        if (const char *at = std::strchr(cursor, 'H'); at != nullptr) {
            if (!take(at, duration->hours)) return parse_error();
        }
        // The last M, so that in P1MT5M the first is the month.
        if (const char *at = std::strrchr(cursor, 'M'); at != nullptr && at > t) {
            if (!take(at, duration->minutes)) return parse_error();
        }
        if (const char *at = std::strchr(cursor, 'S'); at != nullptr) {
            if (!take(at, duration->seconds)) return parse_error();
        }
    }
    // Weeks must stand alone: "P2W" gives weeks 2, while "P1D2W" is refused because taken is
    // already set.
    if (const char *at = std::strchr(cursor, 'W'); at != nullptr) {
        if (taken || !take(at, duration->weeks)) return parse_error();
    }
    return duration.release();
}

extern "C" char *duration_to_string(const duration_type *duration) {
    if (duration == nullptr) return nullptr;
    char *result = vlm::guard_memory(static_cast<char *>(nullptr), [duration] {
        // Only positive fields are written. With days 3 alone, date is true and neither seconds
        // nor time is set, giving "P3D". With hours 2 alone, time is true but seconds is not,
        // giving "PT2H".
        bool date = duration->years > 0 || duration->months > 0 || duration->weeks > 0 ||
                    duration->days > 0;
        bool seconds =
            duration->seconds > 0 || (!date && duration->hours == 0 && duration->minutes == 0);
        bool time = duration->hours > 0 || duration->minutes > 0 || seconds;

        std::string text = "P";
        if (duration->years > 0) append_field(text, duration->years, 'Y');
        if (duration->months > 0) append_field(text, duration->months, 'M');
        if (duration->weeks > 0) append_field(text, duration->weeks, 'W');
        if (duration->days > 0) append_field(text, duration->days, 'D');
        if (time) text += 'T';
        if (duration->hours > 0) append_field(text, duration->hours, 'H');
        if (duration->minutes > 0) append_field(text, duration->minutes, 'M');
        if (seconds) append_field(text, duration->seconds, 'S');
        return vlm::malloc_copy(text);
    });
    if (result == nullptr) vlm_log_error("[%s] cannot create string: malloc error", duration_tag);
    return result;
}

extern "C" int64_t duration_to_seconds(const duration_type *duration) {
    if (duration == nullptr) return 0;
    // Unsigned arithmetic wraps like the 64-bit sum is meant to, without
    // undefined overflow for absurd field values.
    auto term = [](int64_t field, int64_t unit) {
        return static_cast<uint64_t>(field) * static_cast<uint64_t>(unit);
    };
    // For example, PT1H30M gives 3600 + 1800 = 5400, and P1M gives 2678400.
    uint64_t total = term(duration->seconds, 1) + term(duration->minutes, minute_seconds) +
                     term(duration->hours, hour_seconds) + term(duration->days, day_seconds) +
                     term(duration->weeks, week_seconds) + term(duration->months, month_seconds) +
                     term(duration->years, year_seconds);
    return static_cast<int64_t>(total);
}

extern "C" int duration_from_seconds(duration_type *duration, int64_t seconds) {
    if (duration == nullptr) return kNoDuration;
    int64_t t = seconds;
    // Each call takes whole units of the given size from the remainder t, largest unit first.
    // 90061 gives days 1, and the 3661 left give hours 1, minutes 1 and seconds 1. Division
    // truncates toward zero, so -90 gives minutes -1 and seconds -30.
    auto split = [&t](int64_t unit) {
        int64_t count = t / unit;
        t -= count * unit;
        return count;
    };
    duration->years = split(year_seconds);
    duration->months = split(month_seconds);
    duration->days = split(day_seconds);
    duration->hours = split(hour_seconds);
    duration->minutes = split(minute_seconds);
    duration->seconds = t;
    duration->weeks = 0;
    return kConverted;
}

extern "C" int duration_compare(const duration_type *d1, const duration_type *d2) {
    if (d1 == nullptr && d2 == nullptr) return 0;
    if (d1 == nullptr) return 1;
    if (d2 == nullptr) return -1;
    const int64_t duration_type::*fields[] = {
        &duration_type::years,   &duration_type::months, &duration_type::weeks,
        &duration_type::days,    &duration_type::hours,  &duration_type::minutes,
        &duration_type::seconds,
    };
    // The difference of the first unequal field; one too large for an int
    // is clamped so that it keeps its sign instead of wrapping to 0 or
    // to the opposite sign.
    for (auto field : fields) {
        int64_t a = d1->*field;
        int64_t b = d2->*field;
        if (a == b) continue;
        // The difference is taken in unsigned arithmetic, which is exact for any two int64 values.
        // For months 2 against 5 it is 3, and the result is -3.
        uint64_t magnitude = a > b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                                   : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
        if (a > b) {
            return magnitude > static_cast<uint64_t>(INT_MAX) ? INT_MAX
                                                              : static_cast<int>(magnitude);
        }
        return magnitude > static_cast<uint64_t>(INT_MAX) ? INT_MIN : -static_cast<int>(magnitude);
    }
    return 0;
}

extern "C" void duration_cleanup(duration_type *duration) {
    std::free(duration);
}

extern "C" uint32_t time_datestamp(int64_t tt, const char *format, char **str) {
    // Cleared first so that every failure return leaves the caller's pointer NULL.
    if (str != nullptr) *str = nullptr;
    if (tt == 0) tt = time_now();
    time_t moment = static_cast<time_t>(tt);
    struct tm local = {};
    if (localtime_r(&moment, &local) == nullptr) {
        vlm_log_error("[%s] time_datestamp: localtime_r() failed", duration_tag);
        return 0;
    }
    // 32 bytes hold at most 31 characters. strftime returns 0 both for longer text and for an
    // empty result, and both count as failure.
    char text[32];
    // The caller's format is the point of this function.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    size_t length = format != nullptr ? std::strftime(text, sizeof text, format, &local) : 0;
#pragma GCC diagnostic pop
    if (length == 0) {
        vlm_log_error("[%s] time_datestamp: strftime() failed", duration_tag);
        return 0;
    }
    uint32_t number = 0;
    // A number is parsed only when the text starts with a digit, so a leading sign or blank gives
    // 0. "%H%M" at 09:05 gives "0905" and the number 905.
    if (std::isdigit(static_cast<unsigned char>(text[0]))) {
        number = static_cast<uint32_t>(std::strtoull(text, nullptr, 10));
    }
    if (str != nullptr) *str = vlm::malloc_copy(text);
    return number;
}

extern "C" uint32_t vlm_rand(uint32_t bound) {
    auto draw = [] {
        uint32_t value = 0;
        if (!fill_random(&value, sizeof value)) {
            vlm_fatal_exit("[%s] vlm_rand(): no cryptographic random source: %s", duration_tag,
                           std::strerror(errno));
        }
        return value;
    };
    uint32_t n = bound + 1;
    // The whole 32-bit range: every drawn value is already equally likely.
    if (n == 0) return draw();
    if (n < 2) return 0;
    // Values below (2^32 - n) mod n would make the low results more likely.
    uint32_t threshold = (0u - n) % n;
    uint32_t value = draw();
    while (value < threshold) value = draw();
    return value % n;
}
