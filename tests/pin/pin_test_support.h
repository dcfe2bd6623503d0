// Helpers for the PIN tests: direct access to the shared store (as the login
// tool has it), the library's pending error, and a child process on a
// pseudo-terminal.
#ifndef VLM_TESTS_PIN_SUPPORT_H
#define VLM_TESTS_PIN_SUPPORT_H

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "hsm/owners.h"
#include "tests/fixtures/softhsm_fixture.h"

namespace pin_test {

// The text in slot `index` of the store; nullopt when there is no store.
std::optional<std::string> read_slot(unsigned int index);
// True when all 256 bytes of the slot are zero.
bool slot_is_zero(unsigned int index);
// Writes up to 256 bytes into the slot, creating the segment if needed (as
// the login tool does); text of 256 bytes leaves no terminator.
void write_slot(unsigned int index, const std::string &text);
// Whether the store's semaphore set / segment exist.
bool semaphore_exists();
bool segment_exists();
// The semaphore's value (1: free), or kNoSemaphore when there is none.
inline constexpr int kNoSemaphore = -1;
int semaphore_value();

// "action: message" of the global context's pending error, or "".
std::string take_error();

// What a child run on a pseudo-terminal did.
struct terminal_run {
    std::optional<std::string> pin;  // the child's answer; nullopt for null
    std::string output;              // everything it wrote to the terminal
    bool echo_off_while_typing = false;
    bool echo_restored = false;
};

// Runs `body` in a child whose standard input and output are the slave of
// a new pseudo-terminal. Once the child has switched echo off, runs
// `while_typing` in the parent, then types `input`. The child's answer
// comes back through a pipe.
terminal_run run_on_terminal(const std::function<const char *()> &body, const std::string &input,
                             const std::function<void()> &while_typing = {});

// Each test starts and ends without a store, and reads standard input from
// /dev/null so that a prompt reached by mistake cannot wait forever.
class PinStoreTest : public vlm_test::SoftHsmTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Opens the library with no repositories, so that the global context
    // exists to record the store's messages.
    void open_empty_library();

  private:
    int saved_stdin_ = -1;
};

// The store beside one repository "repo" on the token "pin-token" (PIN
// "1234"), configured without a PIN: it comes from the callback.
class PinRepositoryTest : public PinStoreTest {
  protected:
    void SetUp() override;

    keyport::repository_ptr repository_;
};

}  // namespace pin_test

#endif
