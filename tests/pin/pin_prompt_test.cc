// The terminal prompt, driven through a pseudo-terminal.
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "hsm/hsm_pin.h"
#include "tests/pin/pin_test_support.h"

namespace {

using pin_test::PinStoreTest;
using pin_test::run_on_terminal;

TEST_F(PinStoreTest, PromptReadsALineWithoutEcho) {
    const std::string sixty(60, 'r');
    struct test_case {
        const char *what;
        std::string repository;
        std::string typed;
        std::string pin;
        std::string prompt;
    };
    const test_case cases[] = {
        {"plain", "repo", "s3cret\n", "s3cret", "Enter PIN for token repo: "},
        {"300 characters", "repo", std::string(300, 'x') + "\n", std::string(255, 'x'),
         "Enter PIN for token repo: "},
        {"255 characters", "repo", std::string(255, 'y') + "\n", std::string(255, 'y'),
         "Enter PIN for token repo: "},
        {"empty line", "repo", "\n", "", "Enter PIN for token repo: "},
        {"carriage return", "repo", "abc\r", "abc", "Enter PIN for token repo: "},
        {"60-character name", sixty, "pin\n", "pin",
         ("Enter PIN for token " + sixty).substr(0, 63)},
    };
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.what);
        auto run = run_on_terminal(
            [&] { return hsm_prompt_pin(0, c.repository.c_str(), PIN_ASK_FIRST); }, c.typed);
        ASSERT_TRUE(run.pin.has_value());
        EXPECT_EQ(*run.pin, c.pin);
        EXPECT_TRUE(run.echo_off_while_typing);
        EXPECT_TRUE(run.echo_restored);
        // Only the prompt and the closing line feed reach the terminal.
        EXPECT_EQ(run.output, c.prompt + "\r\n");
    }
    // Nothing typed is kept without PIN_STORE.
    EXPECT_EQ(pin_test::read_slot(0), "");
}

TEST_F(PinStoreTest, StoredPromptPinServesLaterProcesses) {
    auto run = run_on_terminal(
        [] {
            static std::string copy;
            const char *typed = hsm_prompt_pin(7, "repo", PIN_ASK_FIRST);
            if (typed == nullptr) return static_cast<const char *>(nullptr);
            copy = typed;
            // The buffer is handed back wiped.
            const char *stored = hsm_prompt_pin(7, "repo", PIN_STORE);
            if (stored == nullptr || *stored != '\0') copy = "PIN_STORE misbehaved";
            return copy.c_str();
        },
        "4321\n");
    ASSERT_EQ(run.pin, "4321");
    EXPECT_EQ(pin_test::read_slot(7), "4321");

    // This process is another one: both callbacks find the PIN.
    const char *pin = hsm_check_pin(7, "repo", PIN_ASK_FIRST);
    ASSERT_NE(pin, nullptr);
    EXPECT_STREQ(pin, "4321");
    pin = hsm_prompt_pin(7, "repo", PIN_ASK_FIRST);
    ASSERT_NE(pin, nullptr);
    EXPECT_STREQ(pin, "4321");
}

TEST_F(PinStoreTest, AskAgainWipesTheSlotAndFreesTheStoreWhileTyping) {
    pin_test::write_slot(2, "refused");
    int value_while_typing = -2;
    auto run = run_on_terminal([] { return hsm_prompt_pin(2, "repo", PIN_ASK_AGAIN); }, "new\n",
                               [&] { value_while_typing = pin_test::semaphore_value(); });
    ASSERT_EQ(run.pin, "new");
    EXPECT_EQ(value_while_typing, 1);
    EXPECT_TRUE(pin_test::slot_is_zero(2));
    EXPECT_EQ(pin_test::semaphore_value(), 1);
}

TEST_F(PinStoreTest, PromptReadsInputThatIsNoTerminal) {
    // Standard input is a pipe that ends without a line feed: the last
    // character still belongs to the PIN.
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    ASSERT_EQ(write(input[1], "abc", 3), 3);
    close(input[1]);
    ASSERT_NE(dup2(input[0], STDIN_FILENO), -1);
    close(input[0]);
    testing::internal::CaptureStdout();
    const char *pin = hsm_prompt_pin(1, "repo", PIN_ASK_FIRST);
    std::string output = testing::internal::GetCapturedStdout();
    ASSERT_NE(pin, nullptr);
    EXPECT_STREQ(pin, "abc");
    EXPECT_EQ(output, "Enter PIN for token repo: \n");
}

}  // namespace
