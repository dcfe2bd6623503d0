// What keyport keeps beside each key it hands out: the key's CKA_ID and the
// connection generation its handles belong to. The public keyport_key keeps
// its layout; the record around it holds the rest, and a registry tells the
// library's keys from keyport_key structs a caller filled in. Internal.
#ifndef KEYPORT_KEY_RECORD_H
#define KEYPORT_KEY_RECORD_H

#include "hsm/internal.h"

namespace keyport {

// A new key (freed by keyport_key_free) with a copy of the repository name,
// the two handles, and beside them its ID and the generation of the session
// the handles came from; nullptr when memory runs out.
keyport_key *new_key(const char *repository, CK_OBJECT_HANDLE private_handle,
                     CK_OBJECT_HANDLE public_handle, std::span<const CK_BYTE> id,
                     uint64_t generation);

// Frees a key new_key made and returns true, or returns false for a key the
// library did not make.
bool free_key_record(keyport_key *key);

// The key as `session` must use it: its handles, looked up again by ID and
// updated in place when the key was made in an earlier generation than the
// session's (a token that came back may give its objects other handles, and
// an old handle may name another object). A key the library did not make is
// used as it is. nullopt after recording the failure under `action`: a
// failed search, or a key the token no longer has.
std::optional<keyport_key> current_key(hsm_context *ctx, const hsm_session *session,
                                       const keyport_key *key, const char *action);

// Forgets the handles of a key in place after hsm_remove_key destroyed its
// objects (`which` the handles now gone).
void clear_key_handles(keyport_key *key, bool private_gone, bool public_gone);

}  // namespace keyport

#endif
