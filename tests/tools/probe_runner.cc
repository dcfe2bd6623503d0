/*
 * Runs the tokenprobe binary, whose path is fixed at build time, either on pipes or under a
 * pseudo-terminal that answers PIN prompts. It also checks output against templates with a
 * recursive backtracking matcher. match_from walks pattern and text together. Literal characters
 * must be equal. A placeholder first takes the longest run its predicate accepts, then backs off
 * until the rest of the pattern matches.
 */
#include "tests/tools/probe_runner.h"

#include <algorithm>
#include <string_view>

#include "tests/fixtures/child_process.h"

namespace vlm_test {

const char *tokenprobe_path() {
    return VLM_TOKENPROBE_PATH;
}

probe_run run_tokenprobe(const std::vector<std::string> &args) {
    return run_piped(tokenprobe_path(), args);
}

terminal_run run_tokenprobe_on_terminal(const std::vector<std::string> &args,
                                        const std::vector<std::string> &pins) {
    terminal_session session =
        run_on_terminal(tokenprobe_path(), args, "Enter PIN for token ", pins);
    // A terminal ends its lines with "\r\n". Dropping each '\r' lets the output be compared with
    // the same "\n" templates as piped runs.
    std::erase(session.output, '\r');
    return {session.status, std::move(session.output), session.prompts_seen};
}

namespace {

// A run of characters a placeholder stands for: at least `least` of them,
// each accepted by `accepts`.
struct placeholder_kind {
    std::string_view name;
    size_t least;
    bool (*accepts)(char);
};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f');
}
bool not_line_feed(char c) {
    return c != '\n';
}
bool anything(char) {
    return true;
}

// Tried in this order at each position. {ptr} is handled before this table because it needs its
// own prefix check.
constexpr placeholder_kind kPlaceholders[] = {
    {"{n}", 1, is_digit},
    {"{hex}", 1, is_hex},
    {"{line}", 0, not_line_feed},
    {"{any}", 0, anything},
};

// Succeeds only when pattern and text run out together. For example, "{n}\n" against "42\n": {n}
// takes "42" (longest 2), the rest "\n" matches "\n", and both end empty.
bool match_from(std::string_view pattern, std::string_view text) {
    while (!pattern.empty()) {
        // "(nil)" matches with nothing more. Otherwise "0x" must follow, and the hex digits after
        // it are matched by rewriting the pattern to start with {hex}.
        if (pattern.starts_with("{ptr}")) {
            // glibc writes a null %p as "(nil)".
            pattern.remove_prefix(5);
            if (text.starts_with("(nil)")) return match_from(pattern, text.substr(5));
            if (!text.starts_with("0x")) return false;
            text.remove_prefix(2);
            return match_from("{hex}" + std::string(pattern), text);
        }
        for (const placeholder_kind &placeholder : kPlaceholders) {
            if (!pattern.starts_with(placeholder.name)) continue;
            pattern.remove_prefix(placeholder.name.size());
            size_t longest = 0;
            while (longest < text.size() && placeholder.accepts(text[longest])) longest++;
            // Longest first; back off until the rest matches too.
            for (size_t length = longest + 1; length-- > placeholder.least;) {
                if (match_from(pattern, text.substr(length))) return true;
            }
            // No length let the rest match; the other placeholders are not tried at this position.
            return false;
        }
        // A literal character, or a '{' that begins no known placeholder, must equal the next text
        // character.
        if (text.empty() || pattern.front() != text.front()) return false;
        pattern.remove_prefix(1);
        text.remove_prefix(1);
    }
    return text.empty();
}

}  // namespace

// Whole-text match: trailing text the pattern does not cover fails.
bool matches_template(const std::string &pattern, const std::string &text) {
    return match_from(pattern, text);
}

}  // namespace vlm_test
