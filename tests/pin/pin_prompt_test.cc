// The terminal prompt, driven through a pseudo-terminal.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "hsm/hsm_pin.h"
#include "tests/pin/pin_test_support.h"

namespace {

using pin_test::PinStoreTest;
using pin_test::run_on_terminal;

// Each case types a line into the pseudo-terminal and checks four things: the returned PIN, that
// echo was off while typing, that echo came back afterwards, and the exact bytes the terminal
// received.
TEST_F(PinStoreTest, PromptReadsALineWithoutEcho) {
    const std::string sixty(60, 'r');
    struct test_case {
        const char *what;
        std::string repository;
        std::string typed;
        std::string pin;
        std::string prompt;
    };
    // The 300-character line comes back cut to 255 characters, while a 255-character line comes
    // back whole, so the bound is 255. A carriage return ends the line just as a line feed does.
    // The 60-character name shows the prompt is cut to 63 characters: "Enter PIN for token " is 20
    // characters, plus 60 makes 80, and the first 63 are kept, so the trailing ": " is lost too.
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
            // The copy is static so the pointer returned from the lambda still points at live text
            // afterwards. The typed PIN is copied before the PIN_STORE call, because that call
            // hands back an empty buffer.
            static std::string copy;
            const char *typed = hsm_prompt_pin(7, "repo", PIN_ASK_FIRST);
            if (typed == nullptr) return static_cast<const char *>(nullptr);
            copy = typed;
            // The buffer is handed back wiped.
            const char *stored = hsm_prompt_pin(7, "repo", PIN_STORE);
            // A null or non-empty result from PIN_STORE replaces the answer with text that can
            // never equal "4321", so the assertion below fails.
            if (stored == nullptr || *stored != '\0') copy = "PIN_STORE misbehaved";
            return copy.c_str();
        },
        "4321\n");
    ASSERT_EQ(run.pin, "4321");
    // The slot written is the one whose index was passed as the first argument, 7.
    EXPECT_EQ(pin_test::read_slot(7), "4321");

    // This process is another one: both callbacks find the PIN.
    const char *pin = hsm_check_pin(7, "repo", PIN_ASK_FIRST);
    // Nothing is typed in the test process itself, so both results must come from the shared
    // store. hsm_prompt_pin therefore returns a stored PIN without prompting.
    ASSERT_NE(pin, nullptr);
    EXPECT_STREQ(pin, "4321");
    pin = hsm_prompt_pin(7, "repo", PIN_ASK_FIRST);
    ASSERT_NE(pin, nullptr);
    EXPECT_STREQ(pin, "4321");
}

TEST_F(PinStoreTest, AskAgainWipesTheSlotAndFreesTheStoreWhileTyping) {
    pin_test::write_slot(2, "refused");
    // The value starts at -2 so that, if the hook never ran, the check below fails.
    int value_while_typing = -2;
    auto run = run_on_terminal([] { return hsm_prompt_pin(2, "repo", PIN_ASK_AGAIN); }, "new\n",
                               [&] { value_while_typing = pin_test::semaphore_value(); });
    ASSERT_EQ(run.pin, "new");
    // A value of 1 while the line is being typed means the store was released before the prompt
    // waited for input, so other processes are not held up by a slow typist.
    EXPECT_EQ(value_while_typing, 1);
    // The slot stays zeroed even though "new" is returned, because PIN_ASK_AGAIN without PIN_STORE
    // writes nothing.
    EXPECT_TRUE(pin_test::slot_is_zero(2));
    EXPECT_EQ(pin_test::semaphore_value(), 1);
}

TEST_F(PinStoreTest, PromptReadsInputThatIsNoTerminal) {
    const std::string prompt = "Enter PIN for token repo: \n";
    struct test_case {
        const char *what;
        hsm_pin_callback callback;
        // What standard input holds before it ends; nullopt: it cannot be
        // read at all.
        std::optional<std::string> input;
        std::optional<std::string> pin;
        std::string error;
    };
    const test_case cases[] = {
        // The last character of input without a line feed still belongs to
        // the PIN.
        {"no line feed", hsm_prompt_pin, "abc", "abc", ""},
        {"no line feed, prompt on standard error", hsm_prompt_pin_stderr, "abc", "abc", ""},
        {"empty line", hsm_prompt_pin, "\n", "", ""},
        {"empty line, prompt on standard error", hsm_prompt_pin_stderr, "\n", "", ""},
        // No PIN at all, rather than an empty one for the token to refuse.
        {"end of input", hsm_prompt_pin, "", std::nullopt,
         "hsm_prompt_pin(): No PIN given: standard input ended"},
        {"end of input, prompt on standard error", hsm_prompt_pin_stderr, "", std::nullopt,
         "hsm_prompt_pin_stderr(): No PIN given: standard input ended"},
        {"read error", hsm_prompt_pin, std::nullopt, std::nullopt,
         "hsm_prompt_pin(): Could not read the PIN: Bad file descriptor"},
    };
    open_empty_library();
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.what);
        // The write end is closed after the bytes are written, so reading reaches end of input
        // right after them. The dup2 replaces standard input for every later case as well.
        if (c.input) {
            int input[2];
            ASSERT_EQ(pipe(input), 0);
            ASSERT_EQ(write(input[1], c.input->data(), c.input->size()),
                      static_cast<ssize_t>(c.input->size()));
            close(input[1]);
            ASSERT_NE(dup2(input[0], STDIN_FILENO), -1);
            close(input[0]);
        } else {
            // Standard input is opened write-only, so reading it fails with EBADF. That is where
            // "Bad file descriptor" in the expected error comes from.
            int output_only = open("/dev/null", O_WRONLY);
            ASSERT_NE(output_only, -1);
            ASSERT_NE(dup2(output_only, STDIN_FILENO), -1);
            close(output_only);
        }
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const char *pin = c.callback(1, "repo", PIN_ASK_FIRST);
        const std::string output = testing::internal::GetCapturedStdout();
        const std::string errors = testing::internal::GetCapturedStderr();
        // A null result becomes nullopt, so both end of input and a read error compare as "no
        // PIN".
        EXPECT_EQ(pin != nullptr ? std::optional<std::string>(pin) : std::nullopt, c.pin);
        EXPECT_EQ(pin_test::take_error(), c.error);
        // The prompt and its closing line feed go to one stream only.
        const bool on_stderr = c.callback == hsm_prompt_pin_stderr;
        EXPECT_EQ(output, on_stderr ? "" : prompt);
        EXPECT_EQ(errors, on_stderr ? prompt : "");
    }
}

TEST_F(PinStoreTest, PromptGoesToItsOwnStreamOnATerminal) {
    struct test_case {
        const char *what;
        hsm_pin_callback callback;
        int hidden;  // the stream that must stay silent, sent nowhere
        std::string typed;
        std::optional<std::string> pin;
    };
    const test_case cases[] = {
        {"standard output", hsm_prompt_pin, STDERR_FILENO, "s3cret\n", "s3cret"},
        {"standard error", hsm_prompt_pin_stderr, STDOUT_FILENO, "s3cret\n", "s3cret"},
        // Ctrl-D at the start of a line ends the terminal's input.
        {"end of input, standard output", hsm_prompt_pin, STDERR_FILENO, "\x04", std::nullopt},
        {"end of input, standard error", hsm_prompt_pin_stderr, STDOUT_FILENO, "\x04",
         std::nullopt},
    };
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.what);
        auto run = run_on_terminal(
            [&] {
                // Both streams reach the terminal but the hidden one.
                dup2(STDOUT_FILENO, STDERR_FILENO);
                // The hidden stream points at /dev/null, so any prompt byte written to it would be
                // lost and the terminal output check would fail.
                int nowhere = open("/dev/null", O_WRONLY);
                // Standard error was first pointed at the terminal, so only the hidden stream
                // differs between the two callbacks.
                dup2(nowhere, c.hidden);
                close(nowhere);
                return c.callback(0, "repo", PIN_ASK_FIRST);
            },
            c.typed);
        EXPECT_EQ(run.pin, c.pin);
        EXPECT_TRUE(run.echo_off_while_typing);
        EXPECT_TRUE(run.echo_restored);
        EXPECT_EQ(run.output, "Enter PIN for token repo: \r\n");
    }
}

TEST_F(PinStoreTest, AStoreTakenWhileTypingEndsThePromptAfterTheBound) {
    open_empty_library();
    auto run = run_on_terminal(
        [] {
            // The answer is static so the returned pointer outlives the lambda. On failure it
            // carries the error text instead of a PIN.
            static std::string answer;
            const char *pin = hsm_prompt_pin(2, "repo", PIN_ASK_FIRST);
            answer = pin != nullptr ? std::string("PIN ") + pin : pin_test::take_error();
            return answer.c_str();
        },
        "typed\n", [] { ASSERT_TRUE(pin_test::set_semaphore_value(0)); });
    EXPECT_EQ(run.pin, pin_test::kSemaphoreTimeout);
    // Whoever did not get the semaphore must not give it back.
    EXPECT_EQ(pin_test::semaphore_value(), 0);
    // The value is set back to 1 so the store is not left taken after this test.
    ASSERT_TRUE(pin_test::set_semaphore_value(1));
}

}  // namespace
