// The callbacks as hsm_open2 drives them against a real token.
#include <string>

#include <gtest/gtest.h>

#include "hsm/hsm_context.h"
#include "hsm/hsm_pin.h"
#include "hsm/owners.h"
#include "tests/p11shim/p11shim_client.h"
#include "tests/pin/pin_test_support.h"

namespace {

using pin_test::read_slot;
using pin_test::take_error;
using pin_test::write_slot;

using PinOpenTest = pin_test::PinRepositoryTest;

TEST_F(PinOpenTest, CheckPinLogsInWithTheStoredPin) {
    write_slot(0, "1234");
    EXPECT_EQ(hsm_open2(repository_.get(), hsm_check_pin), HSM_RC_OK);
    EXPECT_EQ(take_error(), "");
    EXPECT_EQ(read_slot(0), "1234");
}

TEST_F(PinOpenTest, CheckPinRemovesARefusedPin) {
    write_slot(0, "9999");
    EXPECT_EQ(hsm_open2(repository_.get(), hsm_check_pin), HSM_RC_BAD_PIN);
    // The login's failure came first and is the one reported.
    EXPECT_EQ(take_error(), "hsm_session_init(): Incorrect PIN for repository repo");
    EXPECT_TRUE(pin_test::slot_is_zero(0));
}

TEST_F(PinOpenTest, CheckPinWithAnEmptyStoreAsksTheLoginTool) {
    EXPECT_EQ(hsm_open2(repository_.get(), hsm_check_pin), HSM_RC_BAD_PIN);
    EXPECT_EQ(take_error(),
              "hsm_check_pin(): No PIN in shared memory. Please login with \"vlm-hsmutil login\"");
}

TEST_F(PinOpenTest, PromptedPinIsStoredAfterLogin) {
    auto run = pin_test::run_on_terminal(
        [&] {
            int result = hsm_open2(repository_.get(), hsm_prompt_pin);
            hsm_close();
            return result == HSM_RC_OK ? "ok" : "refused";
        },
        "1234\n");
    EXPECT_EQ(run.pin, "ok");
    EXPECT_EQ(run.output, "Enter PIN for token repo: \r\n");
    EXPECT_EQ(read_slot(0), "1234");
    // The next run logs in without asking.
    EXPECT_EQ(hsm_open2(repository_.get(), hsm_prompt_pin), HSM_RC_OK);
}

TEST_F(PinOpenTest, EndOfInputTriesNoLogin) {
    // An empty PIN tried three times could lock a token that counts failed
    // logins; standard input is at its end (the fixture's /dev/null).
    vlm_test::p11shim_client shim;
    keyport::repository_ptr repository(
        hsm_repository_new("repo", shim.path().c_str(), "pin-token", nullptr, 1, 0, 0));
    ASSERT_NE(repository, nullptr);
    struct test_case {
        hsm_pin_callback callback;
        std::string error;
    };
    const test_case cases[] = {
        {hsm_prompt_pin, "hsm_prompt_pin(): No PIN given: standard input ended"},
        {hsm_prompt_pin_stderr, "hsm_prompt_pin_stderr(): No PIN given: standard input ended"},
    };
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.error);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(hsm_open2(repository.get(), c.callback), HSM_RC_BAD_PIN);
        const std::string prompts =
            testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        EXPECT_EQ(take_error(), c.error);
        // Asked once: an input that has ended is not asked again.
        EXPECT_EQ(prompts, "Enter PIN for token repo: \n");
        hsm_close();
    }
    EXPECT_EQ(shim.calls("C_Login"), 0u);
}

}  // namespace
