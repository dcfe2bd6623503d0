// Runs keyportctl as a user would: on pipes (standard input from a given
// text or nothing) or under a pseudo-terminal.
#ifndef VLM_TESTS_KEYPORTCTL_CTL_RUNNER_H
#define VLM_TESTS_KEYPORTCTL_CTL_RUNNER_H

#include <string>
#include <vector>

#include "tests/fixtures/child_process.h"

namespace ctl_test {

using vlm_test::kNoExitStatus;
using ctl_run = vlm_test::piped_run;

// keyportctl with these arguments; `input` is its standard input.
ctl_run run_keyportctl(const std::vector<std::string> &args, const std::string &input = "");

// keyportctl with these arguments and `environment` ("NAME=VALUE" each)
// set for that run alone; nothing on standard input.
ctl_run run_keyportctl_with(const std::vector<std::string> &environment,
                            const std::vector<std::string> &args);

// keyportctl with standard output on a pipe that is closed after the
// first `keep` bytes, as `keyportctl ... | head -c keep` would.
ctl_run run_keyportctl_into_closed_pipe(const std::vector<std::string> &args, size_t keep);

struct terminal_run {
    int status = kNoExitStatus;
    std::string output;  // everything the terminal showed
    int prompts = 0;     // PIN prompts answered
};

// keyportctl under a pseudo-terminal (standard input, output and error);
// each PIN prompt gets the next of `pins` once echo is off.
terminal_run run_keyportctl_on_terminal(const std::vector<std::string> &args,
                                        const std::vector<std::string> &pins);

}  // namespace ctl_test

#endif
