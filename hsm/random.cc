// Random numbers from the tokens of a context.
#include <cstring>

#include "hsm/hsm_pin.h"
#include "hsm/internal.h"
#include "hsm/session.h"

namespace {

// A number made of sizeof(T) random bytes in the machine's byte order, or 0
// when none could be drawn.
template <typename T>
T random_number(hsm_context *ctx) {
    unsigned char bytes[sizeof(T)];
    if (hsm_random_buffer(ctx, bytes, sizeof bytes) != keyport::kRandomOk) return 0;
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

}  // namespace

extern "C" {

int hsm_random_buffer(hsm_context *ctx, unsigned char *buffer, unsigned long length) {
    if (buffer == nullptr) return keyport::kRandomNoBuffer;
    if (ctx == nullptr) return keyport::kRandomFailed;
    // The first token that answers serves; a failing one is passed over
    // without a word, so nothing is recorded.
    for (uint64_t i = 0; i < ctx->session_total && i < HSM_MAX_SESSIONS; i++) {
        const hsm_session *session = ctx->sessions[i];
        // A session of an earlier connection may have a handle that names
        // another session now.
        if (session == nullptr || session->module == nullptr ||
            session->module->functions == nullptr || !keyport::session_current(session)) {
            continue;
        }
        if (session->module->functions->C_GenerateRandom(session->session, buffer, length) ==
            CKR_OK) {
            return keyport::kRandomOk;
        }
    }
    return keyport::kRandomFailed;
}

uint32_t hsm_random32(hsm_context *ctx) {
    return random_number<uint32_t>(ctx);
}

uint64_t hsm_random64(hsm_context *ctx) {
    return random_number<uint64_t>(ctx);
}

}  // extern "C"
