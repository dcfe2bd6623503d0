// The table of key types.
#include "hsm/key_type.h"

namespace keyport {

namespace {

// Only the ECDSA and EDDSA rows set size_needs_public, so only those two types have no size when
// the key lacks a public object.
constexpr key_type_entry kKeyTypes[] = {
    {CKK_RSA, "RSA", rsa_key_size, false, rsa_dnskey_field},
    {CKK_DSA, "DSA", dsa_key_size, false, dsa_dnskey_field},
    {CKK_EC, "ECDSA", ecdsa_key_size, true, get_key_ecdsa_value},
    {CKK_GOSTR3410, "GOST", gost_key_size, false, gost_dnskey_field},
    {CKK_EC_EDWARDS, "EDDSA", eddsa_key_size, true, get_key_eddsa_value},
};

}  // namespace

// Scans the table in order and returns the first matching entry, so a type listed twice would only
// ever give its earlier row.
const key_type_entry *find_key_type(CK_KEY_TYPE type) {
    for (const key_type_entry &entry : kKeyTypes) {
        if (entry.type == type) return &entry;
    }
    return nullptr;
}

}  // namespace keyport
