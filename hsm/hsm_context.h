/* keyport: repositories, sessions, contexts and errors.
 *
 * Conventions of the whole keyport API
 * - Results: functions returning int report HSM_RC_OK (0) or one of the
 *   HSM_RC_* codes below unless their comment says otherwise; functions
 *   returning a pointer return NULL on failure.
 * - Errors: every failure inside the library is also recorded as the
 *   context's one pending error (first failure wins); hsm_get_error reads
 *   and clears it. A NULL context in hsm_get_error means the global one.
 * - Ownership: records returned to the caller (keys, key lists, key info,
 *   object inventories, sign parameters, error texts) are the caller's,
 *   freed with the matching *_free function or free(); keys returned by
 *   keycache_lookup stay the cache's. ldns records are freed with ldns.
 *   Arguments are never kept.
 * - NULL arguments: never crash; they give the documented failure result.
 * - Threads: the global context is guarded by _hsm_ctx_mutex; each thread
 *   works on its own context from hsm_create_context. A context serves one
 *   thread at a time. PIN callbacks must not call back into the library.
 * - The host program provides `int64_t time_now(void)` and links ldns.
 * - Signals: hosts ignore SIGPIPE (signal(SIGPIPE, SIG_IGN)). A module that
 *   forwards to a network HSM or a proxy writes to a socket whose far end
 *   may be gone, and the default action of SIGPIPE ends the process.
 * - Tokens that go away: a long-running host survives a token that
 *   restarts or is pulled and put back. When a call fails and
 *   hsm_token_gone(ctx) says the pending error means the token is gone,
 *   read the error (hsm_get_error), call hsm_reconnect, then
 *   hsm_reconnect_context on its own context, and try the call once more.
 *   Keys made before keep working: the library looks them up again by ID
 *   before it signs with them, builds their DNSKEY or removes them. */
#ifndef KEYPORT_HSM_CONTEXT_H
#define KEYPORT_HSM_CONTEXT_H

#include <pthread.h>
#include <stdint.h>

#include "keyport_export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HSM_RC_OK 0
#define HSM_RC_FAILURE 0x10000001
#define HSM_RC_BAD_PIN 0x10000002
#define HSM_RC_UNKNOWN_REPOSITORY 0x10000004
#define HSM_RC_NO_REPOSITORY 0x10000005
#define HSM_RC_MODULE_LOAD 0x10000006

/* Modes of a PIN callback. */
#define PIN_ASK_FIRST 0
#define PIN_ASK_AGAIN 1
#define PIN_STORE 2

/* Most sessions one context holds. */
#define HSM_MAX_SESSIONS 100

/* One configured token; a singly linked list owned by the caller. */
typedef struct hsm_repository_struct hsm_repository;
struct hsm_repository_struct {
    hsm_repository *next;
    char *name;
    char *module;
    char *token_label;
    char *pin; /* may be NULL */
    uint8_t backup_required;
    uint8_t keep_public_key;
    int extractable;
};

/* Generation settings a module takes from its repository. */
typedef struct {
    int keep_public_key;
    int extractable;
} hsm_module_settings;

typedef struct hsm_module_struct hsm_module;
typedef struct hsm_session_struct hsm_session;
typedef struct hsm_context_struct hsm_context;

/* PIN callback: returns writable PIN text (wiped by the library after use)
 * or NULL; index is the session index the repository gets. */
typedef char *(*hsm_pin_callback)(unsigned int index, const char *repository, unsigned int mode);

/* The process-wide context (NULL while closed) and its mutex. */
KEYPORT_API extern hsm_context *_hsm_ctx;
KEYPORT_API extern pthread_mutex_t _hsm_ctx_mutex;

/* Copies the strings; NULL if name, module or token_label is NULL. */
KEYPORT_API hsm_repository *hsm_repository_new(const char *name, const char *module,
                                               const char *token_label, const char *pin,
                                               uint8_t keep_public_key, uint8_t extractable,
                                               uint8_t backup_required);
/* Frees the list from this record on. */
KEYPORT_API void hsm_repository_free(hsm_repository *repository);

/* Opens the global context with one logged-in session per repository. */
KEYPORT_API int hsm_open2(const hsm_repository *repositories, hsm_pin_callback pin_callback);
/* Attaches one token to the global context (caller holds _hsm_ctx_mutex).
 * HSM_RC_FAILURE while the library is closed; 1 when the context already
 * holds HSM_MAX_SESSIONS sessions (the new session is closed again). */
KEYPORT_API int hsm_attach(const char *repository, const char *token_label, const char *path,
                           const char *pin, const hsm_module_settings *settings);
/* Logs out, closes and unloads everything; _hsm_ctx becomes NULL. */
KEYPORT_API void hsm_close(void);

/* A copy of the global context with fresh sessions; NULL while closed. */
KEYPORT_API hsm_context *hsm_create_context(void);
KEYPORT_API void hsm_destroy_context(hsm_context *ctx);
/* Tests every session of the global context; HSM_RC_FAILURE while closed. */
KEYPORT_API int hsm_check_context(void);
/* Restores the sessions of the global context that fail the test of
 * hsm_check_context: what is left of each is dropped (its handle is never
 * closed), its module is initialized again when it lost its state (once per
 * module), the token is found by its label and a session opened and logged
 * in with the configured PIN, else pin_callback's (asked as hsm_open2 asks;
 * NULL: configured PINs only). Working sessions are left alone. HSM_RC_OK
 * when every session works, with no failure of the checks left pending;
 * else the first failure, recorded. A session that cannot be restored stays
 * failed and is tried again by the next call. */
KEYPORT_API int hsm_reconnect(hsm_pin_callback pin_callback);
/* Restores the sessions of a copy made by hsm_create_context against the
 * global context, after hsm_reconnect: sessions of an earlier connection,
 * or that fail the test, are dropped unclosed and opened afresh. HSM_RC_OK
 * or HSM_RC_FAILURE (recorded in ctx). Not for the global context itself. */
KEYPORT_API int hsm_reconnect_context(hsm_context *ctx);
/* 1 when the pending error of ctx (NULL: the global one) means the token is
 * gone (CKR_SESSION_HANDLE_INVALID, CKR_SESSION_CLOSED, CKR_DEVICE_REMOVED,
 * CKR_TOKEN_NOT_PRESENT, CKR_DEVICE_ERROR or CKR_CRYPTOKI_NOT_INITIALIZED),
 * else 0. The error stays pending. */
KEYPORT_API int hsm_token_gone(hsm_context *ctx);
/* 1 if a session of ctx belongs to the named repository, else 0. */
KEYPORT_API int hsm_token_attached(hsm_context *ctx, const char *repository);

KEYPORT_API void hsm_ctx_set_error(hsm_context *ctx, int error, const char *action,
                                   const char *message, ...) __attribute__((format(printf, 4, 5)));
/* "action: message", newly allocated, or NULL when nothing is pending. */
KEYPORT_API char *hsm_get_error(hsm_context *ctx);
KEYPORT_API void hsm_print_error(hsm_context *ctx);
KEYPORT_API void hsm_print_ctx(hsm_context *ctx);
KEYPORT_API void hsm_print_session(hsm_session *session);
KEYPORT_API void hsm_print_tokeninfo(hsm_context *ctx);

#ifdef __cplusplus
}
#endif

#endif
