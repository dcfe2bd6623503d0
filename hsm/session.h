// Sessions on tokens: slot lookup by label, session set-up with login, and
// session end. Internal to keyport.
#ifndef KEYPORT_SESSION_H
#define KEYPORT_SESSION_H

#include "hsm/internal.h"

namespace keyport {

inline constexpr CK_FLAGS kSessionFlags = CKF_SERIAL_SESSION | CKF_RW_SESSION;

// The first slot whose token carries the module's label (blank-padded to 32
// bytes, longer labels cut to 32). HSM_RC_OK and *slot, or HSM_RC_FAILURE
// after recording the reason in ctx.
int find_slot_by_label(hsm_context *ctx, const hsm_module *module, CK_SLOT_ID *slot);

// Loads the module, opens a read-write session on the token and logs in.
// HSM_RC_OK and a new session owning its module, or a failure code after
// recording in ctx.
int session_init(hsm_context *ctx, hsm_session **out, const char *repository,
                 const char *token_label, const char *path, const char *pin,
                 const hsm_module_settings *settings);

// A session record for the open session `handle` on the module, which it
// does not own. When memory runs out the session is closed, the failure is
// recorded under `action` and nullptr comes back.
hsm_session *session_new(hsm_context *ctx, hsm_module *module, CK_SESSION_HANDLE handle,
                         const char *action);

// Closes the session and frees its record. With unload (sessions of the
// global context) it also logs out, finalizes, unloads the module and frees
// the module record. Failures are recorded in ctx, never stop the close.
void session_end(hsm_context *ctx, hsm_session *session, bool unload);

// Closes a session that never joined a context and frees it with its module
// record; no logout (that would end the token's other sessions' login) and
// no finalize (other repositories may share the module).
void session_discard(hsm_context *ctx, hsm_session *session);

// Appends the session to ctx; false when the context is full.
bool context_append(hsm_context *ctx, hsm_session *session);

}  // namespace keyport

#endif
