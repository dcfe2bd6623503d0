// What keyport knows of each key type, in one table: the name
// hsm_get_key_info gives it, how a key's size is measured and how its
// public key is written into a DNSKEY. Internal to keyport.
#ifndef KEYPORT_KEY_TYPE_H
#define KEYPORT_KEY_TYPE_H

#include "hsm/internal.h"

namespace keyport {

struct key_type_entry {
    CK_KEY_TYPE type;
    const char *name;
    // The key's size in bits; 0 when it cannot be read (the failure is
    // recorded).
    unsigned long (*size)(hsm_context *ctx, const hsm_session *session, const keyport_key *key);
    // The size is read from the public object alone: a key without one has
    // no size to tell.
    bool size_needs_public;
    // The public key field of the key's DNSKEY, or nullopt after recording
    // the failure.
    std::optional<byte_vector> (*dnskey_field)(hsm_context *ctx, const hsm_session *session,
                                               const keyport_key *key);
};

// The entry of a key type, or nullptr for a type keyport does not know.
const key_type_entry *find_key_type(CK_KEY_TYPE type);

// The type's name as keyport_key_info gives it: the entry's name, or the
// type number in decimal for a type without entry. Newly allocated; nullptr
// when memory runs out.
char *key_type_name(CK_KEY_TYPE type, const key_type_entry *entry);

// Sizes (key_info.cc).
unsigned long rsa_key_size(hsm_context *ctx, const hsm_session *session, const keyport_key *key);
unsigned long dsa_key_size(hsm_context *ctx, const hsm_session *session, const keyport_key *key);
unsigned long ecdsa_key_size(hsm_context *ctx, const hsm_session *session, const keyport_key *key);
unsigned long eddsa_key_size(hsm_context *ctx, const hsm_session *session, const keyport_key *key);
unsigned long gost_key_size(hsm_context *ctx, const hsm_session *session, const keyport_key *key);

// DNSKEY fields (dnskey.cc); EC and Edwards keys give their public point.
std::optional<byte_vector> rsa_dnskey_field(hsm_context *ctx, const hsm_session *session,
                                            const keyport_key *key);
std::optional<byte_vector> dsa_dnskey_field(hsm_context *ctx, const hsm_session *session,
                                            const keyport_key *key);
std::optional<byte_vector> gost_dnskey_field(hsm_context *ctx, const hsm_session *session,
                                             const keyport_key *key);

}  // namespace keyport

#endif
