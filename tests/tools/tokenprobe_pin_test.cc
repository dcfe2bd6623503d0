// The PIN prompt of tokenprobe on a terminal and the PIN store behind it.
// These tests share the System V PIN store with other suites: CTest runs
// them under the resource lock "pinstore", and each removes the store.
#include <gtest/gtest.h>

#include "hsm/keyport.h"
#include "tests/tools/probe_fixture.h"

namespace vlm_test {
namespace {

constexpr const char *kPrompt = "Enter PIN for token default: \n";

class TokenprobePinTest : public TokenprobeTest {
  protected:
    void SetUp() override {
        TokenprobeTest::SetUp();
        ASSERT_EQ(hsm_logout_pin(), HSM_RC_OK);
        config_ = write_config("nopin.xml",
                               configuration_xml(repository_xml("default", kLabel, std::nullopt)));
    }
    void TearDown() override { EXPECT_EQ(hsm_logout_pin(), HSM_RC_OK); }

    std::string opened() {
        return "hsm_open result: 0\nCTX Sessions: 1\n" + session_template("default", kLabel) +
               "random 32: {n}\nrandom 64: {n}\nall done! hsm_close result: 0\n";
    }

    std::string config_;
};

TEST_F(TokenprobePinTest, TypedPinLogsInUnechoedAndIsKeptForTheNextRun) {
    terminal_run typed = run_tokenprobe_on_terminal({"-c", config_, "-r"}, {kPin});
    EXPECT_EQ(typed.status, 0);
    EXPECT_EQ(typed.prompts, 1);
    // Nothing between the prompt and the next line: the PIN was not echoed.
    EXPECT_TRUE(
        matches_template(std::string("Starting HSM lib test\n") + kPrompt + opened(), typed.output))
        << typed.output;

    terminal_run reused = run_tokenprobe_on_terminal({"-c", config_, "-r"}, {});
    EXPECT_EQ(reused.status, 0);
    EXPECT_EQ(reused.prompts, 0);
    EXPECT_TRUE(matches_template("Starting HSM lib test\n" + opened(), reused.output))
        << reused.output;
}

TEST_F(TokenprobePinTest, ThreeRefusedPinsGiveUpAndStoreNothing) {
    terminal_run refused =
        run_tokenprobe_on_terminal({"-c", config_, "-r"}, {"0000", "1111", "2222"});
    // The run goes through, but the open failed: scripts see it.
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.prompts, 3);
    EXPECT_TRUE(matches_template(std::string("Starting HSM lib test\n") + kPrompt + kPrompt +
                                     kPrompt +
                                     "hsm_session_init(): Incorrect PIN for repository default\n"
                                     "hsm_open result: 268435458\nCTX Sessions: 0\n"
                                     "random 32: 0\nrandom 64: 0\n"
                                     "all done! hsm_close result: 0\n",
                                 refused.output))
        << refused.output;

    terminal_run asked_again = run_tokenprobe_on_terminal({"-c", config_, "-r"}, {kPin});
    EXPECT_EQ(asked_again.status, 0);
    EXPECT_EQ(asked_again.prompts, 1);
}

}  // namespace
}  // namespace vlm_test
