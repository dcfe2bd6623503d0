// Sessions on tokens, from the loaded module to the logged-in session and
// back.
#include "hsm/session.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hsm/module.h"

namespace keyport {

namespace {

// Width of the CK_TOKEN_INFO label field, which PKCS#11 pads with spaces rather than terminating.
constexpr size_t kLabelSize = 32;
// The slot table holds 8-byte IDs; a count beyond this cannot be sized.
constexpr CK_ULONG kMaxSlots = (CK_ULONG{1} << 61) - 1;

}  // namespace

// Uses the two-call pattern for tokens that are present: the first call gets the count, the second
// fills the table. The wanted label is then padded with spaces to 32 bytes and compared exactly
// against each token's label. For example, "sign" becomes "sign" plus 28 spaces. A label longer
// than 32 bytes is cut to its first 32.
int find_slot_by_label(hsm_context *ctx, const hsm_module *module, CK_SLOT_ID *slot) {
    CK_FUNCTION_LIST_PTR p11 = module->functions;
    CK_ULONG count = 0;
    if (check_rv(ctx, p11->C_GetSlotList(CK_TRUE, nullptr, &count), "get slot list")) {
        return HSM_RC_FAILURE;
    }
    if (count == 0) {
        hsm_ctx_set_error(ctx, HSM_RC_FAILURE, "hsm_get_slot_id()", "No slots found in HSM");
        return HSM_RC_FAILURE;
    }
    if (count > kMaxSlots) {
        hsm_ctx_set_error(ctx, HSM_RC_FAILURE, "hsm_get_slot_id()", "Too many slots found in HSM");
        return HSM_RC_FAILURE;
    }
    std::vector<CK_SLOT_ID> slots;
    const bool sized =
        guard_memory(ctx, {"hsm_get_slot_id()", "Could not allocate slot ID table"}, false, [&] {
            slots.resize(count);
            return true;
        });
    if (!sized) return HSM_RC_FAILURE;
    if (check_rv(ctx, p11->C_GetSlotList(CK_TRUE, slots.data(), &count), "get slot list")) {
        return HSM_RC_FAILURE;
    }
    // A token removed between the two calls can lower count. Trimming to it keeps unfilled IDs out
    // of the search.
    slots.resize(std::min<size_t>(count, slots.size()));

    char wanted[kLabelSize];
    std::memset(wanted, ' ', kLabelSize);
    const char *label = module->token_label != nullptr ? module->token_label : "";
    std::memcpy(wanted, label, std::min(std::strlen(label), kLabelSize));
    for (CK_SLOT_ID candidate : slots) {
        CK_TOKEN_INFO info;
        // A slot whose token info cannot be read is skipped, so a later slot can still match.
        if (check_rv(ctx, p11->C_GetTokenInfo(candidate, &info), "C_GetTokenInfo")) continue;
        if (std::memcmp(wanted, info.label, kLabelSize) == 0) {
            *slot = candidate;
            return HSM_RC_OK;
        }
    }
    // The recorded code is kInternalFailure, while the caller gets HSM_RC_FAILURE.
    hsm_ctx_set_error(ctx, kInternalFailure, "hsm_get_slot_id()",
                      "could not find token with the name %s", label);
    return HSM_RC_FAILURE;
}

// Returns nullopt when no slot carries the label or C_OpenSession fails; `action` names the step
// in the recorded error.
std::optional<CK_SESSION_HANDLE> open_session_on_token(hsm_context *ctx, const hsm_module *module,
                                                       const char *action) {
    CK_SLOT_ID slot = 0;
    if (find_slot_by_label(ctx, module, &slot) != HSM_RC_OK) return std::nullopt;
    CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
    if (check_rv(ctx,
                 module->functions->C_OpenSession(slot, kSessionFlags, nullptr, nullptr, &handle),
                 action)) {
        return std::nullopt;
    }
    return handle;
}

// pin_checked is true only when C_Login itself succeeded. An already-logged-in token counts as
// success but leaves pin_checked false, so log_in_again never asks the callback to store a PIN the
// token did not verify.
CK_RV login(const hsm_module *module, CK_SESSION_HANDLE session, const char *pin,
            bool *pin_checked) {
    // C_Login only reads the PIN; the cast spares a copy of the secret.
    const CK_RV rv = module->functions->C_Login(
        session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(pin)),
        std::strlen(pin));
    *pin_checked = rv == CKR_OK;
    return rv == CKR_USER_ALREADY_LOGGED_IN ? CKR_OK : rv;
}

// Only CKR_PIN_INCORRECT becomes HSM_RC_BAD_PIN, the value on which log_in_again's retry loop
// keeps asking.
int refused_login(hsm_context *ctx, CK_RV rv, const char *repository) {
    if (rv == CKR_PIN_INCORRECT) {
        hsm_ctx_set_error(ctx, HSM_RC_BAD_PIN, "hsm_session_init()",
                          "Incorrect PIN for repository %s", repository);
        return HSM_RC_BAD_PIN;
    }
    // Any other refusal is named (a code without a name by its number), so
    // that a failed open says why.
    check_rv(ctx, rv, "hsm_session_init()");
    return HSM_RC_FAILURE;
}

int session_init(hsm_context *ctx, hsm_session **out, const char *repository,
                 const char *token_label, const char *path, const char *pin,
                 const hsm_module_settings *settings, bool keep_pin, bool *pin_checked) {
    if (pin == nullptr) return HSM_RC_FAILURE;
    module_ptr module(
        module_new(repository, token_label, path, settings, keep_pin ? pin : nullptr));
    if (module == nullptr) {
        record_out_of_memory(ctx, {"hsm_session_init()", "Error allocating memory for module"});
        return HSM_RC_FAILURE;
    }
    if (!module_load(ctx, module.get())) return HSM_RC_MODULE_LOAD;
    CK_FUNCTION_LIST_PTR p11 = module->functions;

    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    CK_RV rv = p11->C_Initialize(&args);
    // Another repository on the same module initialised it already; then this
    // attach must not finalize it behind the other's back.
    const bool initialised_here = rv != CKR_CRYPTOKI_ALREADY_INITIALIZED;
    // An already-initialized module is not an error here; every other C_Initialize failure is.
    if (initialised_here && check_rv(ctx, rv, "Initialization")) return HSM_RC_FAILURE;

    const std::optional<CK_SESSION_HANDLE> opened =
        open_session_on_token(ctx, module.get(), kOpenFirstSession);
    if (!opened) return HSM_RC_FAILURE;
    const CK_SESSION_HANDLE handle = *opened;

    rv = login(module.get(), handle, pin, pin_checked);
    // The failed login's session is closed, and the module is finalized only if this call
    // initialized it. A failure during that cleanup is reported instead of the login refusal.
    if (rv != CKR_OK) {
        CK_RV close_rv = p11->C_CloseSession(handle);
        CK_RV finalize_rv = initialised_here ? p11->C_Finalize(nullptr) : CKR_OK;
        if (check_rv(ctx, close_rv, "finalize after failed login") ||
            check_rv(ctx, finalize_rv, "finalize after failed login")) {
            return HSM_RC_FAILURE;
        }
        return refused_login(ctx, rv, repository);
    }

    // Stamped before session_new, which copies the module's generation into the session.
    set_module_generation(module.get(), new_generation());
    // Without a record the token is left as the failed login would leave it:
    // no session of ours open.
    hsm_session *session = session_new(ctx, module.get(), handle, "hsm_session_init()");
    if (session == nullptr) return HSM_RC_FAILURE;
    // Ownership of the module passes to the session record.
    module.release();
    *out = session;
    return HSM_RC_OK;
}

// Process-wide counter: the first call returns 1, and each later call returns the next higher
// number.
uint64_t new_generation() {
    static std::atomic<uint64_t> last{0};
    return ++last;
}

// atomic_ref lets one thread read the plain generation field while reconnect stores into it from
// another. atomic_ref needs a non-const object, hence the const_cast.
uint64_t module_generation(const hsm_module *module) {
    return std::atomic_ref<uint64_t>(const_cast<hsm_module *>(module)->generation).load();
}

void set_module_generation(hsm_module *module, uint64_t generation) {
    std::atomic_ref<uint64_t>(module->generation).store(generation);
}

// A session is stale once reopen_session has given its module a new generation. This catches
// thread copies whose handle came from the earlier connection.
bool session_current(const hsm_session *session) {
    return session->session != CK_INVALID_HANDLE &&
           session->generation == module_generation(session->module);
}

// Null passes through. A stale session yields nullptr with CKR_SESSION_HANDLE_INVALID recorded, a
// code hsm_token_gone reports as gone.
hsm_session *usable_session(hsm_context *ctx, hsm_session *session, const char *action) {
    if (session == nullptr || session_current(session)) return session;
    hsm_ctx_set_error(ctx, static_cast<int>(CKR_SESSION_HANDLE_INVALID), action,
                      "The session of repository %s belongs to an earlier connection",
                      session->module->name);
    return nullptr;
}

// On allocation failure the handle is closed so no session stays open on the token; the module
// remains the caller's.
hsm_session *session_new(hsm_context *ctx, hsm_module *module, CK_SESSION_HANDLE handle,
                         const char *action) {
    auto *session = static_cast<hsm_session *>(std::malloc(sizeof(hsm_session)));
    if (session == nullptr) {
        module->functions->C_CloseSession(handle);
        record_out_of_memory(ctx, {action, "Error allocating memory for session"});
        return nullptr;
    }
    session->module = module;
    session->session = handle;
    session->generation = module_generation(module);
    return session;
}

// With unload, the session is logged out, closed and finalized, the library is closed, and the
// module is freed. Without unload, only the handle is closed and the record freed, leaving the
// shared module alone. dlclose is skipped when C_Finalize answers "not initialized".
void session_end(hsm_context *ctx, hsm_session *session, bool unload) {
    if (session == nullptr) return;
    hsm_module *module = session->module;
    CK_FUNCTION_LIST_PTR p11 = module->functions;
    // A module finalized through another repository's session answers
    // "not initialized"; that is the expected state, not a failure.
    auto record = [ctx](CK_RV rv, const char *action) {
        if (rv != CKR_CRYPTOKI_NOT_INITIALIZED) check_rv(ctx, rv, action);
        return rv;
    };
    if (session->session != CK_INVALID_HANDLE) {
        if (unload) record(p11->C_Logout(session->session), "Logout");
        record(p11->C_CloseSession(session->session), "Close session");
    }
    if (unload) {
        if (record(p11->C_Finalize(nullptr), "Finalize") != CKR_CRYPTOKI_NOT_INITIALIZED) {
            dlclose(module->library);
        }
        module_free(module);
    }
    std::free(session);
}

// Closes the handle and frees both module and record, with no logout or finalize.
void session_discard(hsm_context *ctx, hsm_session *session) {
    check_rv(ctx, session->module->functions->C_CloseSession(session->session), "Close session");
    module_free(session->module);
    std::free(session);
}

// Passes only if the session is in the read-write user state and the same slot still accepts a
// trial session. Reconnect calls it with a scratch context so expected failures are not kept.
int check_session(hsm_context *ctx, const hsm_session *session) {
    CK_FUNCTION_LIST_PTR p11 = session->module->functions;
    CK_SESSION_INFO info;
    if (check_rv(ctx, p11->C_GetSessionInfo(session->session, &info), "get session info")) {
        return HSM_RC_FAILURE;
    }
    if (info.state != CKS_RW_USER_FUNCTIONS) {
        hsm_ctx_set_error(ctx, HSM_RC_FAILURE, "hsm_check_context()", "Session not logged in");
        return HSM_RC_FAILURE;
    }
    CK_SESSION_HANDLE test = CK_INVALID_HANDLE;
    if (check_rv(ctx, p11->C_OpenSession(info.slotID, kSessionFlags, nullptr, nullptr, &test),
                 "test open session")) {
        return HSM_RC_FAILURE;
    }
    if (check_rv(ctx, p11->C_CloseSession(test), "test close session")) return HSM_RC_FAILURE;
    return HSM_RC_OK;
}

// Returns false when the table is full; the session is then not stored and stays the caller's.
bool context_append(hsm_context *ctx, hsm_session *session) {
    if (ctx->session_total >= HSM_MAX_SESSIONS) return false;
    ctx->sessions[ctx->session_total++] = session;
    return true;
}

}  // namespace keyport
