/*
 * Escapes text into JSON string literals and streams a JSON document to a FILE through
 * json_writer. The writer keeps a stack holding one flag per open container, recording whether it
 * has an item yet. next_item reads that stack to write the comma, line break and two-space indent
 * before each item, and a key sets after_key_ so that its value follows on the same line. Callers
 * must pair each begin with its end, give a key before each value inside an object, and call
 * finish once every container is closed.
 */
#include "tools/keyportctl_json.h"

#include <cinttypes>

#include "tools/keyportctl_output.h"

namespace keyportctl {

namespace {

constexpr const char *kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

// Bytes below 0x80 are escaped where JSON requires it. A byte at or above 0x80 starts a UTF-8
// sequence that is copied whole when valid; otherwise that one byte becomes the replacement
// character and the scan resumes at the next byte.
std::string json_quote(std::string_view text) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '"';
    size_t at = 0;
    while (at < text.size()) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    quoted += "\\\"";
                    break;
                case '\\':
                    quoted += "\\\\";
                    break;
                case '\n':
                    quoted += "\\n";
                    break;
                case '\r':
                    quoted += "\\r";
                    break;
                case '\t':
                    quoted += "\\t";
                    break;
                default:
                    if (c < 0x20) {
                        char escape[8];
                        std::snprintf(escape, sizeof escape, "\\u%04x", c);
                        quoted += escape;
                    } else {
                        quoted += static_cast<char>(c);
                    }
            }
            ++at;
            continue;
        }
        const size_t length = utf8_sequence_length(text, at);
        if (length == 0) {
            quoted += kReplacement;
            ++at;
        } else {
            quoted.append(text, at, length);
            at += length;
        }
    }
    quoted += '"';
    return quoted;
}

// A value right after a key gets no separator. Otherwise each item at depth one after the first is
// preceded by ",\n" and two spaces, and the first item gets only the line break and the indent.
void json_writer::next_item() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (has_items_.empty()) return;
    if (has_items_.back()) std::fputc(',', out_);
    has_items_.back() = true;
    std::fputc('\n', out_);
    for (size_t level = 0; level < has_items_.size(); ++level) std::fputs("  ", out_);
}

void json_writer::open(char bracket) {
    next_item();
    std::fputc(bracket, out_);
    has_items_.push_back(false);
}

void json_writer::close(char bracket) {
    // The flag is popped before indenting, so the closing bracket lines up with its parent; an
    // empty container stays "{}" on one line.
    const bool had_items = !has_items_.empty() && has_items_.back();
    if (!has_items_.empty()) has_items_.pop_back();
    if (had_items) {
        std::fputc('\n', out_);
        for (size_t level = 0; level < has_items_.size(); ++level) std::fputs("  ", out_);
    }
    std::fputc(bracket, out_);
}

void json_writer::begin_object() {
    open('{');
}

void json_writer::end_object() {
    close('}');
}

void json_writer::begin_array() {
    open('[');
}

void json_writer::end_array() {
    close(']');
}

void json_writer::key(std::string_view name) {
    next_item();
    const std::string quoted = json_quote(name);
    std::fwrite(quoted.data(), 1, quoted.size(), out_);
    std::fputs(": ", out_);
    after_key_ = true;
}

void json_writer::value(std::string_view text) {
    next_item();
    const std::string quoted = json_quote(text);
    std::fwrite(quoted.data(), 1, quoted.size(), out_);
}

void json_writer::value(const char *text) {
    if (text == nullptr) {
        null();
    } else {
        value(std::string_view(text));
    }
}

void json_writer::value(int64_t number) {
    next_item();
    std::fprintf(out_, "%" PRId64, number);
}

void json_writer::value(uint64_t number) {
    next_item();
    std::fprintf(out_, "%" PRIu64, number);
}

void json_writer::value(bool flag) {
    next_item();
    std::fputs(flag ? "true" : "false", out_);
}

void json_writer::null() {
    next_item();
    std::fputs("null", out_);
}

void json_writer::finish() {
    std::fputc('\n', out_);
}

}  // namespace keyportctl
