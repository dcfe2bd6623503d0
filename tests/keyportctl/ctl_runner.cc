/*
 * Runs the keyportctl binary at the build-defined VLM_KEYPORTCTL_PATH through the shared
 * child-process helpers. The runners differ only in what they hand to run_piped or
 * run_on_terminal: input text, extra environment, a byte limit on standard output, or PIN answers.
 */
#include "tests/keyportctl/ctl_runner.h"

#include <utility>

namespace ctl_test {

ctl_run run_keyportctl(const std::vector<std::string> &args, const std::string &input) {
    return vlm_test::run_piped(VLM_KEYPORTCTL_PATH, args, input);
}

ctl_run run_keyportctl_with(const std::vector<std::string> &environment,
                            const std::vector<std::string> &args) {
    // npos is passed where the closed-pipe runner passes its byte limit.
    return vlm_test::run_piped(VLM_KEYPORTCTL_PATH, args, "", std::string::npos, environment);
}

ctl_run run_keyportctl_into_closed_pipe(const std::vector<std::string> &args, size_t keep) {
    return vlm_test::run_piped(VLM_KEYPORTCTL_PATH, args, "", keep);
}

terminal_run run_keyportctl_on_terminal(const std::vector<std::string> &args,
                                        const std::vector<std::string> &pins) {
    vlm_test::terminal_session session =
        vlm_test::run_on_terminal(VLM_KEYPORTCTL_PATH, args, "Enter PIN for token ", pins);
    return {session.status, std::move(session.output), session.prompts_answered};
}

}  // namespace ctl_test
