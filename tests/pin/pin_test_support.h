// Helpers for the PIN tests: direct access to the shared store (as the login
// tool has it), the library's pending error, and a child process on a
// pseudo-terminal.
#ifndef VLM_TESTS_PIN_SUPPORT_H
#define VLM_TESTS_PIN_SUPPORT_H

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include <sys/types.h>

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
// Sets the existing semaphore's value; false when that failed.
bool set_semaphore_value(int value);
// Make the semaphore set / segment with this mode (and, for the segment,
// `marker` in slot 0), as whoever runs them; false when that failed or one
// exists already. Usable in a child without gtest's help.
bool make_semaphore(int mode, int value);
bool make_segment(std::size_t size, int mode, const std::string &marker);

// The segment attached read-only while the object lives, as a process that
// still uses the store has it; not attached when there is no segment.
class attached_store {
  public:
    attached_store();
    ~attached_store();
    attached_store(const attached_store &) = delete;
    attached_store &operator=(const attached_store &) = delete;

    bool attached() const { return memory_ != nullptr; }
    // The text in slot 0.
    std::string first_slot() const;
    // True when every byte of the segment is zero.
    bool all_zero() const;

  private:
    const char *memory_ = nullptr;
    std::size_t size_ = 0;
};

// "action: message" of the global context's pending error, or "".
std::string take_error();

// What the callbacks record when they refuse the segment / the semaphore
// (mode as written, e.g. "0666"), with owner and groups by name when known.
std::string refused_segment(uid_t owner, uid_t creator, gid_t group, const std::string &mode,
                            std::size_t size);
std::string refused_semaphore(uid_t owner, uid_t creator, gid_t group, const std::string &mode);
// What they record when the semaphore stays taken beyond the bound.
inline const std::string kSemaphoreTimeout =
    "hsm_sem_wait(): Timed out after 5 s waiting for the PIN store's semaphore (key 0x564C4D53): "
    "another process holds it; if none does, log out of the PIN store to reset it";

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
