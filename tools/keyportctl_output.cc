/*
 * Turns values into text a terminal shows as one line, and prints keyportctl's reports, messages
 * and progress. printable() walks the text one UTF-8 sequence at a time, sized by
 * utf8_sequence_length(), and escapes controls and broken bytes. print_line(), fail(), warn() and
 * text_table::print() all pass their text through printable(); the table then measures the escaped
 * cells with display_width() to pad its columns. note_change_made() and change_made() share one
 * file-level string. progress_line limits its redraws with due() and erases its line with clear(),
 * which its destructor also calls.
 */
#include "tools/keyportctl_output.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>

namespace keyportctl {

namespace {

// Once a line is shown, due() lets the next redraw through only when this much time has passed
// since the last one.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);
// Back to the line's start, and erase to its end after the text.
constexpr const char *kLineStart = "\r";
// Erasing after the text removes what a longer earlier update left to its right.
constexpr const char *kEraseToEnd = "\033[K";

// U+0080 to U+009F, which terminals take as controls.
bool is_c1_control(std::string_view text, size_t at, size_t length) {
    // Only called on a well-formed two-byte sequence, so the second byte is already at least 0x80;
    // U+0080 to U+009F are exactly C2 80 to C2 9F, e.g. U+0085 is C2 85.
    return length == 2 && static_cast<unsigned char>(text[at]) == 0xC2 &&
           static_cast<unsigned char>(text[at + 1]) <= 0x9F;
}

// Two lowercase hex digits, high nibble first: 0x1B gives "\x1b".
void append_hex_escape(std::string &out, unsigned char byte) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
}

}  // namespace

// The lead byte fixes the length and narrows the range of the second byte: E0 needs A0 or more (no
// overlong forms), ED at most 9F (no surrogates), F0 at least 90 (no overlong forms), F4 at most
// 8F (nothing past U+10FFFF).
size_t utf8_sequence_length(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        // Lone continuation bytes 80 to BF, the overlong leads C0 and C1, and F5 to FF start no
        // sequence.
        return 0;
    }
    // The bounds test runs first, so no byte past the text is read; a sequence cut off by the end
    // of the text gives 0.
    if (at + length > text.size() || byte(1) < low || byte(1) > high) return 0;
    // The third and fourth bytes only need the continuation form 10xxxxxx.
    for (size_t i = 2; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
    }
    return length;
}

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        const auto c = static_cast<unsigned char>(text[at]);
        const size_t length = utf8_sequence_length(text, at);
        if (length == 1) {
            if (c == '\\') {
                out += "\\\\";
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c == '\t') {
                out += "\\t";
            } else if (c < 0x20 || c == 0x7F) {
                append_hex_escape(out, c);
            } else {
                out += static_cast<char>(c);
            }
            ++at;
        } else if (length == 0) {
            // One byte only: the bytes after a broken sequence may start a
            // good one.
            append_hex_escape(out, c);
            ++at;
        } else if (is_c1_control(text, at, length)) {
            append_hex_escape(out, c);
            append_hex_escape(out, static_cast<unsigned char>(text[at + 1]));
            at += 2;
        } else {
            out.append(text, at, length);
            at += length;
        }
    }
    return out;
}

// Counts each byte that is not a continuation byte, one column per code point; wide and combining
// characters get no special count. On printable() output every escape is ASCII, so "\x1b" counts
// four.
size_t display_width(std::string_view text) {
    size_t width = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++width;
    }
    return width;
}

void print_line(std::FILE *out, std::string_view text) {
    std::string line = printable(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out);
}

namespace {
// Empty until note_change_made() runs; each note replaces the one before.
std::string noted_change;
}  // namespace

void note_change_made(const std::string &what) {
    noted_change = what;
}

const std::string &change_made() {
    return noted_change;
}

// The messages quote names, paths and the libraries' words: escaped whole,
// since keyportctl's own wording holds no character that printable() changes.
int fail(const std::string &message) {
    print_line(stderr, "keyportctl: " + message);
    return kFailure;
}

void warn(const std::string &message) {
    print_line(stderr, "keyportctl: warning: " + message);
}

// vsnprintf runs twice: first with no buffer to learn the length, then into a buffer one longer
// for the terminating null, which the last resize drops. A va_list is used up by one call, hence
// the copy. A length of zero or below gives "".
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

// Two passes: the first escapes every cell and finds each column's widest, the second pads. Rows
// may differ in length; widths grows to the longest row. Example: "ab" and "abcd" in column 0 give
// a width of 4, so "ab" is followed by 4 - 2 + 2 = 4 spaces.
void text_table::print(std::FILE *out) const {
    struct cell {
        std::string text;
        size_t width;
    };
    std::vector<std::vector<cell>> shown;
    shown.reserve(rows_.size());
    std::vector<size_t> widths;
    for (const auto &row : rows_) {
        if (widths.size() < row.size()) widths.resize(row.size(), 0);
        std::vector<cell> &cells = shown.emplace_back();
        for (size_t i = 0; i < row.size(); ++i) {
            std::string text = printable(row[i]);
            const size_t width = display_width(text);
            widths[i] = std::max(widths[i], width);
            cells.push_back({std::move(text), width});
        }
    }
    for (const auto &cells : shown) {
        std::string line;
        for (size_t i = 0; i < cells.size(); ++i) {
            line += cells[i].text;
            if (i + 1 < cells.size()) line.append(widths[i] - cells[i].width + 2, ' ');
        }
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), out);
    }
}

// Decided once: a progress_line made while standard error is not a terminal never prints.
progress_line::progress_line() : enabled_(isatty(STDERR_FILENO) == 1) {}

// The first call always passes, since shown_ starts false, as does the first after clear().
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
