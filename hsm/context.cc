// The global context and its copies: opening with the PIN callback
// protocol, attaching tokens, copying, checking and closing.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "hsm/internal.h"
#include "hsm/session.h"

hsm_context *_hsm_ctx = nullptr;
pthread_mutex_t _hsm_ctx_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace keyport {

namespace {

constexpr int kPinAttempts = 3;
// hsm_attach's result for a context that is full, fixed by the API.
constexpr int kContextFull = 1;
// hsm_token_attached's results, fixed by the API.
constexpr int kAttached = 1;
constexpr int kNotAttached = 0;

hsm_context *context_new() {
    auto *ctx = static_cast<hsm_context *>(std::calloc(1, sizeof(hsm_context)));
    return ctx;
}

// Overwrites the PIN the callback handed us; the callback's buffer may have
// been rewritten by the PIN_STORE call, so wipe whichever is longer.
void wipe_pin(char *pin, size_t length_used) {
    explicit_bzero(pin, std::max(length_used, std::strlen(pin)));
}

// hsm_attach, with the choice whether the module keeps the PIN for
// reconnecting and whether the token checked it.
int attach_token(const char *repository, const char *token_label, const char *path, const char *pin,
                 const hsm_module_settings *settings, bool keep_pin, bool *pin_checked) {
    hsm_context *ctx = _hsm_ctx;
    if (ctx == nullptr || repository == nullptr || token_label == nullptr) return HSM_RC_FAILURE;
    return guard_memory(ctx, "hsm_attach()", static_cast<int>(HSM_RC_FAILURE), [&] {
        hsm_session *session = nullptr;
        int result = session_init(ctx, &session, repository, token_label, path, pin, settings,
                                  keep_pin, pin_checked);
        if (result != HSM_RC_OK) return result;
        if (!context_append(ctx, session)) {
            // No room: give the session back rather than leak it. No logout,
            // which would end the login of the token's other sessions.
            hsm_ctx_set_error(ctx, kInternalFailure, "hsm_session_init()",
                              "Too many sessions (at most %d)", HSM_MAX_SESSIONS);
            session_discard(ctx, session);
            return kContextFull;
        }
        return static_cast<int>(HSM_RC_OK);
    });
}

int attach_repository(const hsm_repository *repository, hsm_pin_callback pin_callback) {
    hsm_module_settings settings{repository->keep_public_key, repository->extractable};
    bool pin_checked = false;
    if (repository->pin != nullptr) {
        return attach_token(repository->name, repository->token_label, repository->module,
                            repository->pin, &settings, true, &pin_checked);
    }
    if (pin_callback == nullptr) {
        hsm_ctx_set_error(_hsm_ctx, HSM_RC_FAILURE, "hsm_open2()", "No pin or callback function");
        return HSM_RC_FAILURE;
    }
    int result = HSM_RC_BAD_PIN;
    for (int attempt = 0; result == HSM_RC_BAD_PIN && attempt < kPinAttempts; attempt++) {
        const unsigned int mode = attempt == 0 ? PIN_ASK_FIRST : PIN_ASK_AGAIN;
        char *pin = pin_callback(static_cast<unsigned int>(_hsm_ctx->session_total),
                                 repository->name, mode);
        if (pin == nullptr) break;
        const size_t length = std::strlen(pin);
        // A PIN from the callback is never kept: reconnecting asks again.
        result = attach_token(repository->name, repository->token_label, repository->module, pin,
                              &settings, false, &pin_checked);
        // A PIN the token did not check (it was logged in already) is not
        // worth storing.
        if (result == HSM_RC_OK && pin_checked) {
            pin_callback(static_cast<unsigned int>(_hsm_ctx->session_total - 1), repository->name,
                         PIN_STORE);
        }
        wipe_pin(pin, length);
    }
    return result;
}

int open_locked(const hsm_repository *repositories, hsm_pin_callback pin_callback) {
    // A context left open by an earlier hsm_open2 is the caller's mistake;
    // its clones may still use its modules, so it is not closed here.
    hsm_context *ctx = context_new();
    if (ctx == nullptr) return HSM_RC_FAILURE;
    _hsm_ctx = ctx;
    keycache_create(ctx);

    int result = HSM_RC_OK;
    for (const hsm_repository *repository = repositories; repository != nullptr;
         repository = repository->next) {
        if (repository->name == nullptr || repository->module == nullptr ||
            repository->token_label == nullptr) {
            continue;
        }
        result = attach_repository(repository, pin_callback);
        if (result != HSM_RC_OK) break;
    }
    if (result == HSM_RC_OK && ctx->session_total == 0) {
        hsm_ctx_set_error(ctx, HSM_RC_NO_REPOSITORY, "hsm_open2()", "No repositories found");
        result = HSM_RC_NO_REPOSITORY;
    }
    return result;
}

hsm_session *find_session(hsm_context *ctx, const char *repository) {
    for (uint64_t i = 0; i < ctx->session_total; i++) {
        hsm_session *session = ctx->sessions[i];
        if (session == nullptr) continue;
        if (repository == nullptr || std::strcmp(session->module->name, repository) == 0) {
            return session;
        }
    }
    return nullptr;
}

void close_sessions(hsm_context *ctx, bool unload) {
    for (uint64_t i = 0; i < ctx->session_total; i++) {
        session_end(ctx, ctx->sessions[i], unload);
        ctx->sessions[i] = nullptr;
    }
    ctx->session_total = 0;
}

// A fresh session beside `original`, on the same slot and module; no login
// is needed since the token's login state belongs to the application.
hsm_session *clone_session(hsm_context *global, hsm_session *original) {
    // A global session that hsm_reconnect could not restore has no login
    // for the copy to share.
    if (usable_session(global, original, "hsm_create_context()") == nullptr) return nullptr;
    const std::optional<CK_SESSION_HANDLE> handle =
        open_session_on_token(global, original->module, kCloneSession);
    if (!handle) return nullptr;
    return session_new(global, original->module, *handle, "hsm_create_context()");
}

}  // namespace
}  // namespace keyport

using namespace keyport;

extern "C" {

hsm_repository *hsm_repository_new(const char *name, const char *module, const char *token_label,
                                   const char *pin, uint8_t keep_public_key, uint8_t extractable,
                                   uint8_t backup_required) {
    if (name == nullptr || module == nullptr || token_label == nullptr) return nullptr;
    repository_ptr repository(
        static_cast<hsm_repository *>(std::calloc(1, sizeof(hsm_repository))));
    if (repository == nullptr) return nullptr;
    repository->name = strdup(name);
    repository->module = strdup(module);
    repository->token_label = strdup(token_label);
    repository->pin = pin != nullptr ? strdup(pin) : nullptr;
    repository->keep_public_key = keep_public_key;
    repository->extractable = extractable;
    repository->backup_required = backup_required;
    if (repository->name == nullptr || repository->module == nullptr ||
        repository->token_label == nullptr || (pin != nullptr && repository->pin == nullptr)) {
        return nullptr;
    }
    return repository.release();
}

void hsm_repository_free(hsm_repository *repository) {
    // Iterative, so that a long list cannot exhaust the stack.
    while (repository != nullptr) {
        hsm_repository *next = repository->next;
        std::free(repository->name);
        std::free(repository->module);
        std::free(repository->token_label);
        if (repository->pin != nullptr) {
            explicit_bzero(repository->pin, std::strlen(repository->pin));
            std::free(repository->pin);
        }
        std::free(repository);
        repository = next;
    }
}

int hsm_open2(const hsm_repository *repositories, hsm_pin_callback pin_callback) {
    mutex_lock lock(&_hsm_ctx_mutex);
    return guard_memory(_hsm_ctx, "hsm_open2()", static_cast<int>(HSM_RC_FAILURE),
                        [&] { return open_locked(repositories, pin_callback); });
}

int hsm_attach(const char *repository, const char *token_label, const char *path, const char *pin,
               const hsm_module_settings *settings) {
    // The host handed this PIN over itself: it is kept for reconnecting.
    bool pin_checked = false;
    return attach_token(repository, token_label, path, pin, settings, true, &pin_checked);
}

void hsm_close(void) {
    mutex_lock lock(&_hsm_ctx_mutex);
    hsm_context *ctx = _hsm_ctx;
    if (ctx == nullptr) return;
    keycache_destroy(ctx);
    close_sessions(ctx, true);
    std::free(ctx);
    _hsm_ctx = nullptr;
}

hsm_context *hsm_create_context(void) {
    mutex_lock lock(&_hsm_ctx_mutex);
    hsm_context *global = _hsm_ctx;
    if (global == nullptr) return nullptr;
    // Destroying a copy that failed halfway closes the sessions it has.
    context_ptr ctx(context_new());
    if (ctx == nullptr) {
        record_out_of_memory(global, "hsm_create_context()");
        return nullptr;
    }
    for (uint64_t i = 0; i < global->session_total; i++) {
        hsm_session *session = clone_session(global, global->sessions[i]);
        if (session == nullptr) return nullptr;
        context_append(ctx.get(), session);
    }
    ctx->keycache = global->keycache;
    ctx->cache_lock = global->cache_lock;
    return ctx.release();
}

void hsm_destroy_context(hsm_context *ctx) {
    if (ctx == nullptr) return;
    close_sessions(ctx, false);
    std::free(ctx);
}

int hsm_check_context(void) {
    mutex_lock lock(&_hsm_ctx_mutex);
    hsm_context *ctx = _hsm_ctx;
    // A closed library has nothing usable to offer.
    if (ctx == nullptr) return HSM_RC_FAILURE;
    for (uint64_t i = 0; i < ctx->session_total; i++) {
        if (check_session(ctx, ctx->sessions[i]) != HSM_RC_OK) return HSM_RC_FAILURE;
    }
    return HSM_RC_OK;
}

int hsm_token_attached(hsm_context *ctx, const char *repository) {
    if (ctx == nullptr) return kNotAttached;
    if (find_session(ctx, repository) != nullptr) return kAttached;
    hsm_ctx_set_error(ctx, HSM_RC_UNKNOWN_REPOSITORY, "hsm_token_attached()",
                      "Can't find repository: %s", repository != nullptr ? repository : "(null)");
    return kNotAttached;
}

hsm_session *hsm_find_repository_session(hsm_context *ctx, const char *repository) {
    if (ctx == nullptr) return nullptr;
    if (hsm_session *session = find_session(ctx, repository); session != nullptr) {
        return usable_session(ctx, session, "hsm_find_repository_session()");
    }
    hsm_ctx_set_error(ctx, HSM_RC_UNKNOWN_REPOSITORY, "hsm_find_repository_session()",
                      "Can't find repository: %s", repository != nullptr ? repository : "(null)");
    return nullptr;
}

hsm_session *hsm_session_of_key(hsm_context *ctx, const keyport_key *key) {
    if (ctx == nullptr || key == nullptr || key->repository == nullptr) return nullptr;
    // Nothing is recorded for a repository without a session; one whose
    // session is of an earlier connection is told to reconnect.
    return usable_session(ctx, find_session(ctx, key->repository), "hsm_session_of_key()");
}

}  // extern "C"
