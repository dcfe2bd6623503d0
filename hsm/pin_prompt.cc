// The PIN callbacks (the terminal prompt, on standard output or standard
// error, and the unattended check) and the PIN store's removal.
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hsm/hsm_pin.h"
#include "hsm/internal.h"
#include "hsm/pin_store.h"

namespace keyport {
namespace {

using pin_store::slot_size;
using pin_store::wipe;

// Both callbacks answer with pin_buffer; the library wipes the answer after
// use. input_buffer holds what was typed until it is copied.
char pin_buffer[slot_size];
char input_buffer[slot_size];

constexpr std::size_t prompt_size = 64;

// Keeps the PIN buffers out of swap where the system lets us; a process
// without the right to lock memory still works.
void lock_buffers() {
    static const bool locked = [] {
        const bool pin = mlock(pin_buffer, sizeof pin_buffer) == 0;
        const bool input = mlock(input_buffer, sizeof input_buffer) == 0;
        return pin && input;
    }();
    static_cast<void>(locked);
}

bool valid_request(unsigned int index, const char *repository, unsigned int mode) {
    return index < pin_store::slot_count && repository != nullptr &&
           (mode == PIN_ASK_FIRST || mode == PIN_ASK_AGAIN || mode == PIN_STORE);
}

// Zero-ended text of at most slot_size - 1 characters from `text` into the
// (already wiped) PIN buffer.
void take_pin(const char *text) {
    std::memcpy(pin_buffer, text, strnlen(text, slot_size - 1));
}

// Echo off on standard input while it is a terminal, and back on whichever
// way the read ends.
class quiet_terminal {
  public:
    quiet_terminal() = default;
    quiet_terminal(const quiet_terminal &) = delete;
    quiet_terminal &operator=(const quiet_terminal &) = delete;
    ~quiet_terminal() {
        if (quiet_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }

    // False when standard input is a terminal that could not be set up.
    bool start() {
        if (isatty(STDIN_FILENO) != 1) return true;
        if (tcgetattr(STDIN_FILENO, &saved_) != 0) return false;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        if (tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) return false;
        quiet_ = true;
        return true;
    }

  private:
    termios saved_{};
    bool quiet_ = false;
};

// hsm_read_terminal_pin: writes the prompt to `out` and reads standard input
// up to its line's end, at most 255 characters. nullptr, with the reason
// recorded for `action`, when the terminal cannot be set up, the input ends
// before anything was read or the read fails: no PIN at all, so that no
// login is tried (an empty one could count against the token's limit of
// failed logins). An empty line gives an empty PIN.
char *read_terminal_pin(std::FILE *out, const char *prompt, const char *action) {
    std::fprintf(out, "%s", prompt);
    std::fflush(out);
    wipe(input_buffer, sizeof input_buffer);
    const char *failure = nullptr;
    int error = 0;
    std::size_t length = 0;
    {
        quiet_terminal terminal;
        if (!terminal.start()) {
            failure = "Could not switch off the echo of the terminal";
            error = errno;
        }
        // One byte at a time, so that what follows a long line stays unread.
        char c = '\0';
        while (failure == nullptr && length < sizeof input_buffer) {
            const ssize_t got = read(STDIN_FILENO, &c, 1);
            if (got == kSystemFailure && errno == EINTR) continue;
            if (got == kSystemFailure) {
                failure = "Could not read the PIN";
                error = errno;
            } else if (got == 0) {
                if (length == 0) failure = "No PIN given: standard input ended";
                break;
            } else if (c == '\n' || c == '\r') {
                break;
            } else {
                input_buffer[length++] = c;
            }
        }
        wipe(&c, sizeof c);
    }
    std::fprintf(out, "\n");
    std::fflush(out);
    if (failure != nullptr) {
        wipe(input_buffer, sizeof input_buffer);
        if (error != 0) {
            hsm_ctx_set_error(_hsm_ctx, HSM_RC_FAILURE, action, "%s: %s", failure,
                              std::strerror(error));
        } else {
            hsm_ctx_set_error(_hsm_ctx, HSM_RC_FAILURE, action, "%s", failure);
        }
        return nullptr;
    }
    if (length == sizeof input_buffer) length--;
    input_buffer[length] = '\0';
    return input_buffer;
}

// hsm_prompt_pin, asking on `out`.
char *prompt_pin(unsigned int index, const char *repository, unsigned int mode, std::FILE *out,
                 const char *action) {
    if (!valid_request(index, repository, mode)) return nullptr;
    lock_buffers();
    auto store = pin_store::session::open();
    if (!store) return nullptr;
    char *slot = store->slot(index);
    if (mode == PIN_STORE) {
        // The PIN just accepted is still in pin_buffer: the library wipes its
        // copy only after this call.
        std::memcpy(slot, pin_buffer, slot_size);
        wipe(pin_buffer, sizeof pin_buffer);
        return pin_buffer;
    }
    if (mode == PIN_ASK_FIRST && slot[0] != '\0') {
        wipe(pin_buffer, sizeof pin_buffer);
        take_pin(slot);
        return pin_buffer;
    }
    if (mode == PIN_ASK_AGAIN && slot[0] != '\0') wipe(slot, slot_size);

    // The store stays free for other processes while the user types.
    store->release();
    wipe(pin_buffer, sizeof pin_buffer);
    char prompt[prompt_size];
    std::snprintf(prompt, sizeof prompt, "Enter PIN for token %s: ", repository);
    const char *typed = read_terminal_pin(out, prompt, action);
    if (typed == nullptr) return nullptr;
    // A store that cannot be had again is broken: the failure says so now
    // rather than after a login that the PIN_STORE call could not record.
    const bool locked = store->lock_again();
    if (locked) take_pin(typed);
    wipe(input_buffer, sizeof input_buffer);
    return locked ? pin_buffer : nullptr;
}

}  // namespace
}  // namespace keyport

using namespace keyport;

extern "C" {

char *hsm_check_pin(unsigned int index, const char *repository, unsigned int mode) {
    if (!valid_request(index, repository, mode)) return nullptr;
    lock_buffers();
    if (mode == PIN_STORE) {
        // Nothing to keep: the PIN came from the store in the first place.
        wipe(pin_buffer, sizeof pin_buffer);
        return pin_buffer;
    }
    auto store = pin_store::session::open();
    if (!store) return nullptr;
    wipe(pin_buffer, sizeof pin_buffer);
    char *slot = store->slot(index);
    if (slot[0] == '\0') {
        hsm_ctx_set_error(_hsm_ctx, HSM_RC_FAILURE, "hsm_check_pin()",
                          "No PIN in shared memory. Please login with \"vlm-hsmutil login\"");
        return nullptr;
    }
    if (mode == PIN_ASK_AGAIN) {
        wipe(slot, slot_size);
        hsm_ctx_set_error(
            _hsm_ctx, HSM_RC_FAILURE, "hsm_check_pin()",
            "Removed bad PIN in shared memory. Please login again with \"vlm-hsmutil login\"");
        return nullptr;
    }
    take_pin(slot);
    return pin_buffer;
}

char *hsm_prompt_pin(unsigned int index, const char *repository, unsigned int mode) {
    return prompt_pin(index, repository, mode, stdout, "hsm_prompt_pin()");
}

char *hsm_prompt_pin_stderr(unsigned int index, const char *repository, unsigned int mode) {
    return prompt_pin(index, repository, mode, stderr, "hsm_prompt_pin_stderr()");
}

int hsm_logout_pin(void) {
    return pin_store::remove();
}

}  // extern "C"
