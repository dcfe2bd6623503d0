// Sessions on tokens: slot lookup by label, session set-up with login, and
// session end. Internal to keyport.
#ifndef KEYPORT_SESSION_H
#define KEYPORT_SESSION_H

#include "hsm/internal.h"

namespace keyport {

inline constexpr CK_FLAGS kSessionFlags = CKF_SERIAL_SESSION | CKF_RW_SESSION;

// The actions a failed C_OpenSession is recorded under: a repository's own
// session (at attach, and when hsm_reconnect opens it afresh), or a copy's
// session beside it.
inline constexpr const char *kOpenFirstSession = "Open first session";
inline constexpr const char *kCloneSession = "Clone session";

// The first slot whose token carries the module's label (blank-padded to 32
// bytes, longer labels cut to 32). HSM_RC_OK and *slot, or HSM_RC_FAILURE
// after recording the reason in ctx.
int find_slot_by_label(hsm_context *ctx, const hsm_module *module, CK_SLOT_ID *slot);

// A new read-write session on the slot of the module's token, not logged
// in (it shares whatever login the token has). nullopt after recording the
// failure in ctx: the slot lookup's, or C_OpenSession's result under
// `action`.
std::optional<CK_SESSION_HANDLE> open_session_on_token(hsm_context *ctx, const hsm_module *module,
                                                       const char *action);

// Loads the module, opens a read-write session on the token and logs in.
// HSM_RC_OK and a new session owning its module, or a failure code after
// recording in ctx. keep_pin keeps a copy of the PIN for reconnecting (a
// PIN the host configured, never one from a callback). *pin_checked tells
// whether the token checked the PIN: a token already logged in through
// another session does not.
int session_init(hsm_context *ctx, hsm_session **out, const char *repository,
                 const char *token_label, const char *path, const char *pin,
                 const hsm_module_settings *settings, bool keep_pin, bool *pin_checked);

// C_Login as user. CKR_USER_ALREADY_LOGGED_IN counts as logged in: the login
// belongs to the token and the application, not the session, so a second
// session on the token finds it done (*pin_checked is then false).
CK_RV login(const hsm_module *module, CK_SESSION_HANDLE session, const char *pin,
            bool *pin_checked);

// The result of a login the token refused, recorded in ctx: HSM_RC_BAD_PIN
// for a wrong PIN, else HSM_RC_FAILURE with the refusal's name.
int refused_login(hsm_context *ctx, CK_RV rv, const char *repository);

// The generation of a new connection to a token: a number no connection of
// this process had before, so that keys kept across hsm_close and
// hsm_open2 are looked up again too.
uint64_t new_generation();

// The module's generation, read and written atomically: threads test their
// sessions against it while hsm_reconnect moves it on.
uint64_t module_generation(const hsm_module *module);
void set_module_generation(hsm_module *module, uint64_t generation);

// False for a session of an earlier connection: one hsm_reconnect dropped,
// or a copy's that hsm_reconnect_context has not restored yet. Its handle
// may name another session by now, so it must not be used.
bool session_current(const hsm_session *session);

// nullptr after recording CKR_SESSION_HANDLE_INVALID under `action` (the
// token is gone, for hsm_token_gone) when the session is not current; else
// the session.
hsm_session *usable_session(hsm_context *ctx, hsm_session *session, const char *action);

// A session record for the open session `handle` on the module, which it
// does not own, of the module's present generation. When memory runs out
// the session is closed, the failure is recorded under `action` and nullptr
// comes back.
hsm_session *session_new(hsm_context *ctx, hsm_module *module, CK_SESSION_HANDLE handle,
                         const char *action);

// Closes the session and frees its record. With unload (sessions of the
// global context) it also logs out, finalizes, unloads the module and frees
// the module record. Failures are recorded in ctx, never stop the close. A
// session known to be lost (CK_INVALID_HANDLE) is not logged out or closed.
void session_end(hsm_context *ctx, hsm_session *session, bool unload);

// Closes a session that never joined a context and frees it with its module
// record; no logout (that would end the token's other sessions' login) and
// no finalize (other repositories may share the module).
void session_discard(hsm_context *ctx, hsm_session *session);

// hsm_check_context's test of one session: its state is user functions,
// and a second session opens and closes on its slot. HSM_RC_OK or
// HSM_RC_FAILURE after recording in ctx.
int check_session(hsm_context *ctx, const hsm_session *session);

// Appends the session to ctx; false when the context is full.
bool context_append(hsm_context *ctx, hsm_session *session);

}  // namespace keyport

#endif
