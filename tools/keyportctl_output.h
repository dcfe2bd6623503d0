// keyportctl's ways of talking to its user: exit statuses, one-line
// errors on standard error, aligned text tables, report lines and the
// progress line. Every text they print from data (names, labels, IDs,
// reasons) goes through printable(), so that no value makes a line or a
// row of its own.
#ifndef VLM_TOOLS_KEYPORTCTL_OUTPUT_H
#define VLM_TOOLS_KEYPORTCTL_OUTPUT_H

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace keyportctl {

constexpr int kSuccess = 0;
// A failure explained on standard error.
constexpr int kFailure = 1;
// A command line that cannot be used.
constexpr int kUsage = 2;
// The audit found a key the database relies on that no token holds.
constexpr int kKeysMissing = 3;
// The audit found nothing missing, but keys or objects to tidy up.
constexpr int kKeysUntidy = 4;

// `text` as one line may show it: control characters (C0, DEL and C1) and
// bytes that are not UTF-8 become escapes ("\n", "\r", "\t", else "\xHH" for
// each byte, in lowercase hex), and the backslash "\\", so that an escape in
// the output always stands for what the value held. Printable UTF-8 stays.
std::string printable(std::string_view text);
// The length of the well-formed UTF-8 sequence at text[at] (1 for ASCII),
// or 0 when the bytes there are not one (overlong forms, surrogates and
// code points past U+10FFFF included).
size_t utf8_sequence_length(std::string_view text, size_t at);

// The columns `text` takes on a terminal, counted as UTF-8 code points.
size_t display_width(std::string_view text);
// printable(text) and a newline on `out`: one line of a text report.
void print_line(std::FILE *out, std::string_view text);

// "keyportctl: <message>" on standard error, the message printable();
// returns kFailure.
int fail(const std::string &message);
// "keyportctl: warning: <message>" on standard error, likewise.
void warn(const std::string &message);

// For a command that has made its change (committed it, made or removed a
// key): what the change was, so that output that cannot be written then
// says the change stands ("import committed; the report could not be
// written: ...") rather than leave the user to guess; the last one counts.
void note_change_made(const std::string &what);
// The change noted, or "" when none was.
const std::string &change_made();

// printf into a std::string.
std::string format(const char *pattern, ...) __attribute__((format(printf, 1, 2)));

// Rows printed with every cell printable() and every column as wide as its
// widest cell, two spaces apart; the last column is not padded.
class text_table {
  public:
    explicit text_table(std::vector<std::string> header) { rows_.push_back(std::move(header)); }
    void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    size_t size() const { return rows_.size() - 1; }
    void print(std::FILE *out) const;

  private:
    std::vector<std::vector<std::string>> rows_;
};

// One line on standard error, rewritten in place as long work goes on, and
// only when standard error is a terminal: a script that keeps the errors
// must not find progress in them. At most ten updates a second reach the
// terminal; the first one always does.
class progress_line {
  public:
    progress_line();
    ~progress_line() { clear(); }
    progress_line(const progress_line &) = delete;
    progress_line &operator=(const progress_line &) = delete;

    // Shows the text make_text() gives, when the terminal is due an update.
    template <typename Text>
    void update(Text make_text) {
        if (!enabled_ || !due()) return;
        show(make_text());
    }
    // Removes the line.
    void clear();

  private:
    bool due();
    void show(const std::string &text);

    bool enabled_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point last_{};
};

}  // namespace keyportctl

#endif
