// Runs tokenprobe as a child process, on pipes or under a pseudo-terminal,
// and matches its output against text templates.
#ifndef VLM_TESTS_TOOLS_PROBE_RUNNER_H
#define VLM_TESTS_TOOLS_PROBE_RUNNER_H

#include <string>
#include <vector>

#include "tests/fixtures/child_process.h"

namespace vlm_test {

// Path of the tokenprobe binary under test.
const char *tokenprobe_path();

using probe_run = piped_run;

// tokenprobe with these arguments and no standard input.
probe_run run_tokenprobe(const std::vector<std::string> &args);

struct terminal_run {
    int status = kNoExitStatus;
    std::string output;  // everything the terminal showed, "\r" removed
    int prompts = 0;     // PIN prompts seen
};

// tokenprobe under a pseudo-terminal. Each time a PIN prompt appears and
// the program has switched echo off, the next PIN of `pins` is typed with a
// line feed; a prompt beyond them gets end of input.
terminal_run run_tokenprobe_on_terminal(const std::vector<std::string> &args,
                                        const std::vector<std::string> &pins);

// Whether text is exactly the template, where these placeholders stand for
// variable parts: {ptr} a %p pointer, {n} a decimal number, {hex} lowercase
// hexadecimal digits, {line} the rest of one line, {any} any text.
bool matches_template(const std::string &pattern, const std::string &text);

}  // namespace vlm_test

#endif
