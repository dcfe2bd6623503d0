// The two PIN callbacks (the terminal prompt and the unattended check) and
// the PIN store's removal.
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

bool valid_request(unsigned int index, const char *repository, unsigned int mode) {
    return index < pin_store::slot_count && repository != nullptr &&
           (mode == PIN_ASK_FIRST || mode == PIN_ASK_AGAIN || mode == PIN_STORE);
}

// Zero-ended text of at most slot_size - 1 characters from `text` into the
// (already wiped) PIN buffer.
void take_pin(const char *text) {
    std::memcpy(pin_buffer, text, strnlen(text, slot_size - 1));
}

// hsm_read_terminal_pin: the typed line without its terminator, at most 255
// characters, or nullptr when the terminal cannot be set up.
char *read_terminal_pin(const char *prompt) {
    std::printf("%s", prompt);
    std::fflush(stdout);
    const bool terminal = isatty(STDIN_FILENO) == 1;
    termios saved{};
    if (terminal) {
        if (tcgetattr(STDIN_FILENO, &saved) != 0) return nullptr;
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        if (tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) return nullptr;
    }
    // One byte at a time, so that what follows a long line stays unread.
    std::size_t length = 0;
    while (length < sizeof input_buffer) {
        char c;
        ssize_t got = read(STDIN_FILENO, &c, 1);
        if (got == kSystemFailure && errno == EINTR) continue;
        if (got != 1 || c == '\n' || c == '\r') break;
        input_buffer[length++] = c;
    }
    if (length == sizeof input_buffer) length--;
    input_buffer[length] = '\0';
    if (terminal) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::printf("\n");
    std::fflush(stdout);
    return input_buffer;
}

}  // namespace
}  // namespace keyport

using namespace keyport;

extern "C" {

char *hsm_check_pin(unsigned int index, const char *repository, unsigned int mode) {
    if (!valid_request(index, repository, mode)) return nullptr;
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
    if (!valid_request(index, repository, mode)) return nullptr;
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
    char prompt[prompt_size];
    std::snprintf(prompt, sizeof prompt, "Enter PIN for token %s: ", repository);
    const char *typed = read_terminal_pin(prompt);
    if (typed == nullptr) return nullptr;
    store->lock_again();
    wipe(pin_buffer, sizeof pin_buffer);
    take_pin(typed);
    wipe(input_buffer, sizeof input_buffer);
    return pin_buffer;
}

int hsm_logout_pin(void) {
    return pin_store::remove();
}

}  // extern "C"
