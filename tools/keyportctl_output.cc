#include "tools/keyportctl_output.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>

namespace keyportctl {

namespace {

constexpr auto kProgressInterval = std::chrono::milliseconds(100);
// Back to the line's start, and erase to its end after the text.
constexpr const char *kLineStart = "\r";
constexpr const char *kEraseToEnd = "\033[K";

}  // namespace

namespace {
std::string noted_change;
}  // namespace

void note_change_made(const std::string &what) {
    noted_change = what;
}

const std::string &change_made() {
    return noted_change;
}

int fail(const std::string &message) {
    std::fprintf(stderr, "keyportctl: %s\n", message.c_str());
    return kFailure;
}

void warn(const std::string &message) {
    std::fprintf(stderr, "keyportctl: warning: %s\n", message.c_str());
}

std::string format(const char *pattern, ...) {
    va_list args;
    va_start(args, pattern);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, pattern, args);
    va_end(args);
    std::string text;
    if (length > 0) {
        text.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), pattern, again);
        text.resize(static_cast<size_t>(length));
    }
    va_end(again);
    return text;
}

void text_table::print(std::FILE *out) const {
    std::vector<size_t> widths;
    for (const auto &row : rows_) {
        if (widths.size() < row.size()) widths.resize(row.size(), 0);
        for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    for (const auto &row : rows_) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) line.append(widths[i] - row[i].size() + 2, ' ');
        }
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), out);
    }
}

progress_line::progress_line() : enabled_(isatty(STDERR_FILENO) == 1) {}

bool progress_line::due() {
    const auto now = std::chrono::steady_clock::now();
    if (shown_ && now - last_ < kProgressInterval) return false;
    last_ = now;
    return true;
}

void progress_line::show(const std::string &text) {
    std::fprintf(stderr, "%s%s%s", kLineStart, text.c_str(), kEraseToEnd);
    std::fflush(stderr);
    shown_ = true;
}

void progress_line::clear() {
    if (!shown_) return;
    std::fprintf(stderr, "%s%s", kLineStart, kEraseToEnd);
    std::fflush(stderr);
    shown_ = false;
}

}  // namespace keyportctl
