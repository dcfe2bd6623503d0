// The way back after a token went away: hsm_reconnect restores the sessions
// of the global context, hsm_reconnect_context those of a thread's copy, and
// hsm_token_gone tells a host when to try.
#include <algorithm>
#include <cstring>
#include <vector>

#include "hsm/internal.h"
#include "hsm/session.h"

namespace keyport {
namespace {

constexpr const char *kReconnectAction = "hsm_reconnect()";
constexpr int kPinAttempts = 3;
// hsm_token_gone's answers, fixed by the API.
constexpr int kTokenGone = 1;
constexpr int kTokenNotGone = 0;

// A context that only catches the errors of checks whose failures are
// expected: a reconnect reports what it could not repair, not what it found
// broken.
struct scratch_context {
    hsm_context ctx{};
};

// What the token answered when a session was opened and logged in again.
struct reopen_outcome {
    int result = HSM_RC_FAILURE;
    // The token was reached (a session opened): a failure is then the
    // login's, which finalizing the module would not mend.
    bool reached_token = false;
};

// Logs the fresh session `handle` in with the configured PIN, else the
// callback's, asked as hsm_open2 asks it. HSM_RC_OK or the failure recorded.
int log_in_again(hsm_context *ctx, const hsm_module *module, CK_SESSION_HANDLE handle,
                 unsigned int index, hsm_pin_callback pin_callback) {
    bool pin_checked = false;
    if (module->pin != nullptr) {
        const CK_RV rv = login(module, handle, module->pin, &pin_checked);
        return rv == CKR_OK ? HSM_RC_OK : refused_login(ctx, rv, module->name);
    }
    if (pin_callback == nullptr) {
        hsm_ctx_set_error(ctx, HSM_RC_FAILURE, kReconnectAction, "No pin or callback function");
        return HSM_RC_FAILURE;
    }
    int result = HSM_RC_BAD_PIN;
    for (int attempt = 0; result == HSM_RC_BAD_PIN && attempt < kPinAttempts; attempt++) {
        const unsigned int mode = attempt == 0 ? PIN_ASK_FIRST : PIN_ASK_AGAIN;
        char *pin = pin_callback(index, module->name, mode);
        if (pin == nullptr) break;
        const size_t length = std::strlen(pin);
        const CK_RV rv = login(module, handle, pin, &pin_checked);
        result = rv == CKR_OK ? HSM_RC_OK : refused_login(ctx, rv, module->name);
        if (result == HSM_RC_OK && pin_checked) pin_callback(index, module->name, PIN_STORE);
        explicit_bzero(pin, std::max(length, std::strlen(pin)));
    }
    return result;
}

// Opens session `index` of the global context afresh on its token and logs
// it in, recording failures in ctx; the record is kept, with the new handle
// and a new generation.
reopen_outcome reopen_session(hsm_context *ctx, hsm_session *session, uint64_t index,
                              hsm_pin_callback pin_callback) {
    hsm_module *module = session->module;
    // The old handle is never closed: its number may name a new session.
    // Whatever comes of this, the connection it belonged to is over: the
    // copies' sessions and the keys of that generation are stale.
    session->session = CK_INVALID_HANDLE;
    set_module_generation(module, new_generation());
    reopen_outcome outcome;
    const std::optional<CK_SESSION_HANDLE> handle =
        open_session_on_token(ctx, module, kOpenFirstSession);
    if (!handle) return outcome;
    outcome.reached_token = true;
    outcome.result =
        log_in_again(ctx, module, *handle, static_cast<unsigned int>(index), pin_callback);
    if (outcome.result != HSM_RC_OK) {
        // Our own fresh handle: closing it is safe.
        (void)module->functions->C_CloseSession(*handle);
        return outcome;
    }
    session->session = *handle;
    session->generation = module_generation(module);
    return outcome;
}

// Finalizes what is left of the module's state and initializes it again.
bool reinitialise(hsm_context *ctx, CK_FUNCTION_LIST_PTR p11) {
    // A module that lost its state may answer "not initialized": fine.
    (void)p11->C_Finalize(nullptr);
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    CK_RV rv = p11->C_Initialize(&args);
    if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) rv = CKR_OK;
    return check_rv(ctx, rv, "Initialization") == kRvOk;
}

int keep_first(int result, int next) {
    return result != HSM_RC_OK ? result : next;
}

// Restores the lost sessions among those on one module (function list).
// First each alone, on the module as it is; if the token cannot even be
// reached, the module lost its state: it is initialized again, once, and
// then every session on it (the working ones are gone with it) is opened
// afresh.
int restore_module(hsm_context *ctx, CK_FUNCTION_LIST_PTR p11, const std::vector<bool> &lost,
                   hsm_pin_callback pin_callback) {
    int result = HSM_RC_OK;
    bool unreachable = false;
    for (uint64_t i = 0; i < ctx->session_total && !unreachable; i++) {
        if (!lost[i] || ctx->sessions[i]->module->functions != p11) continue;
        scratch_context first_try;
        const reopen_outcome outcome =
            reopen_session(&first_try.ctx, ctx->sessions[i], i, pin_callback);
        if (outcome.result == HSM_RC_OK) continue;
        if (!outcome.reached_token) {
            unreachable = true;
            continue;
        }
        // The token answered and refused: say so as it said it.
        hsm_ctx_set_error(ctx, first_try.ctx.error, first_try.ctx.error_where, "%s",
                          first_try.ctx.error_message);
        result = keep_first(result, outcome.result);
    }
    if (!unreachable) return result;

    const bool initialised = reinitialise(ctx, p11);
    for (uint64_t i = 0; i < ctx->session_total; i++) {
        hsm_session *session = ctx->sessions[i];
        if (session->module->functions != p11) continue;
        // Gone with the module's state, whether its check passed or not.
        session->session = CK_INVALID_HANDLE;
        if (!initialised) {
            result = keep_first(result, HSM_RC_FAILURE);
            continue;
        }
        result = keep_first(result, reopen_session(ctx, session, i, pin_callback).result);
    }
    return result;
}

int reconnect_locked(hsm_context *ctx, hsm_pin_callback pin_callback) {
    std::vector<bool> lost(ctx->session_total);
    std::vector<CK_FUNCTION_LIST_PTR> modules;
    for (uint64_t i = 0; i < ctx->session_total; i++) {
        const hsm_session *session = ctx->sessions[i];
        scratch_context check;
        lost[i] = session->session == CK_INVALID_HANDLE ||
                  check_session(&check.ctx, session) != HSM_RC_OK;
        CK_FUNCTION_LIST_PTR p11 = session->module->functions;
        if (lost[i] && std::find(modules.begin(), modules.end(), p11) == modules.end()) {
            modules.push_back(p11);
        }
    }
    int result = HSM_RC_OK;
    for (CK_FUNCTION_LIST_PTR p11 : modules) {
        result = keep_first(result, restore_module(ctx, p11, lost, pin_callback));
    }
    return result;
}

// The global context's session of the module (repository), or nullptr.
const hsm_session *global_session_of(const hsm_module *module) {
    for (uint64_t i = 0; i < _hsm_ctx->session_total; i++) {
        if (_hsm_ctx->sessions[i] != nullptr && _hsm_ctx->sessions[i]->module == module) {
            return _hsm_ctx->sessions[i];
        }
    }
    return nullptr;
}

int reconnect_context_locked(hsm_context *ctx) {
    int result = HSM_RC_OK;
    for (uint64_t i = 0; i < ctx->session_total; i++) {
        hsm_session *session = ctx->sessions[i];
        if (session == nullptr) continue;
        const hsm_module *module = session->module;
        scratch_context check;
        if (session_current(session) && check_session(&check.ctx, session) == HSM_RC_OK) {
            continue;
        }
        // A handle of an earlier connection may name another thread's
        // session by now: dropped, never closed.
        session->session = CK_INVALID_HANDLE;
        // A copy's session needs no login of its own, only the global
        // session's: without it the token would serve it logged out.
        const hsm_session *global = global_session_of(module);
        if (global == nullptr || global->session == CK_INVALID_HANDLE) {
            hsm_ctx_set_error(ctx, HSM_RC_FAILURE, "hsm_reconnect_context()",
                              "Repository %s is not reconnected: call hsm_reconnect", module->name);
            result = HSM_RC_FAILURE;
            continue;
        }
        const std::optional<CK_SESSION_HANDLE> handle =
            open_session_on_token(ctx, module, kCloneSession);
        if (!handle) {
            result = HSM_RC_FAILURE;
            continue;
        }
        session->session = *handle;
        session->generation = module_generation(module);
    }
    return result;
}

// Runs a reconnect; a success leaves no failure of its own checks pending
// (an error pending before stays).
template <typename Body>
int reconnect_guarded(hsm_context *ctx, const char *action, Body &&body) {
    const bool error_was_pending = ctx->error != 0;
    const int result = guard_memory(ctx, action, static_cast<int>(HSM_RC_FAILURE), body);
    if (result == HSM_RC_OK && !error_was_pending) ctx->error = 0;
    return result;
}

bool token_gone(CK_RV rv) {
    switch (rv) {
        case CKR_SESSION_HANDLE_INVALID:
        case CKR_SESSION_CLOSED:
        case CKR_DEVICE_REMOVED:
        case CKR_TOKEN_NOT_PRESENT:
        case CKR_DEVICE_ERROR:
        case CKR_CRYPTOKI_NOT_INITIALIZED:
            return true;
        default:
            return false;
    }
}

}  // namespace
}  // namespace keyport

using namespace keyport;

extern "C" {

int hsm_reconnect(hsm_pin_callback pin_callback) {
    mutex_lock lock(&_hsm_ctx_mutex);
    hsm_context *ctx = _hsm_ctx;
    if (ctx == nullptr) return HSM_RC_FAILURE;
    return reconnect_guarded(ctx, kReconnectAction,
                             [&] { return reconnect_locked(ctx, pin_callback); });
}

int hsm_reconnect_context(hsm_context *ctx) {
    if (ctx == nullptr) return HSM_RC_FAILURE;
    mutex_lock lock(&_hsm_ctx_mutex);
    if (_hsm_ctx == nullptr) return HSM_RC_FAILURE;
    if (ctx == _hsm_ctx) {
        hsm_ctx_set_error(ctx, HSM_RC_FAILURE, "hsm_reconnect_context()",
                          "The global context is restored by hsm_reconnect");
        return HSM_RC_FAILURE;
    }
    return reconnect_guarded(ctx, "hsm_reconnect_context()",
                             [&] { return reconnect_context_locked(ctx); });
}

int hsm_token_gone(hsm_context *ctx) {
    if (ctx == nullptr) ctx = _hsm_ctx;
    if (ctx == nullptr || ctx->error == 0) return kTokenNotGone;
    // Pending PKCS#11 results are kept truncated to 32 bits.
    return token_gone(static_cast<CK_RV>(static_cast<uint32_t>(ctx->error))) ? kTokenGone
                                                                             : kTokenNotGone;
}

}  // extern "C"
