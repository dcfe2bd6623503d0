// The command line of tokenprobe: usage, help, bad options, -c handling.
#include <gtest/gtest.h>

#include "tests/tools/probe_fixture.h"

namespace vlm_test {
namespace {

struct option_case {
    const char *name;
    std::vector<std::string> args;  // "CONF" stands for a working configuration
    int status;
    std::string out;  // templates, see matches_template
    std::string err;
};

std::string usage() {
    return std::string("usage: ") + tokenprobe_path() + " [-c config] [-gsdr]\n";
}

// Test names and failure messages show the case by its name.
void PrintTo(const option_case &c, std::ostream *os) {
    *os << c.name;
}

std::vector<option_case> option_cases() {
    const std::string started = "Starting HSM lib test\nhsm_open result: 0\nCTX Sessions: 1\n" +
                                session_template("default", "probe-token");
    return {
        {"NoConfig", {}, 1, "", usage()},
        {"ActionsWithoutConfig", {"-gsdr"}, 1, "", usage()},
        {"Help", {"-h"}, 0, "", usage()},
        // -h ends the run where the parser meets it: the key is not made.
        {"HelpAfterValidOptions", {"-g", "-c", "CONF", "-h", "-r"}, 0, "", usage()},
        {"UnknownOption",
         {"-c", "CONF", "-x"},
         1,
         "",
         std::string(tokenprobe_path()) + ": invalid option -- 'x'\n" + usage()},
        {"MissingConfigArgument",
         {"-c"},
         1,
         "",
         std::string(tokenprobe_path()) + ": option requires an argument -- 'c'\n" + usage()},
        {"LaterConfigWinsAndOperandsIgnored",
         {"-c", "/nonexistent/probe.xml", "operand", "-c", "CONF", "-r"},
         0,
         started + "random 32: {n}\nrandom 64: {n}\nall done! hsm_close result: 0\n",
         ""},
    };
}

class TokenprobeOptionsTest : public TokenprobeTest,
                              public ::testing::WithParamInterface<option_case> {};

TEST_P(TokenprobeOptionsTest, PrintsAndExitsAsTheCommandLineAsks) {
    const option_case &c = GetParam();
    std::vector<std::string> args = c.args;
    std::string config = default_config();
    for (std::string &arg : args) {
        if (arg == "CONF") arg = config;
    }

    probe_run run = run_tokenprobe(args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_TRUE(matches_template(c.out, run.out)) << "stdout:\n" << run.out;
    EXPECT_TRUE(matches_template(c.err, run.err)) << "stderr:\n" << run.err;
    EXPECT_TRUE(private_key_flags(kLabel, kPin).empty()) << "no option here makes a key";
}

INSTANTIATE_TEST_SUITE_P(Cases, TokenprobeOptionsTest, ::testing::ValuesIn(option_cases()),
                         [](const auto &test) { return std::string(test.param.name); });

}  // namespace
}  // namespace vlm_test
