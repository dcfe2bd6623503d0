// The table of DNSSEC algorithms.

// internal.h first: its standard headers must precede the bool macros of ldns.
#include "hsm/internal.h"
#include "hsm/dnssec_algorithms.h"
#include "hsm/key_type.h"

namespace keyport {

namespace {

// DER DigestInfo headers of PKCS #1 (RFC 8017, 9.2).
constexpr CK_BYTE kMd5Prefix[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                  0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
// Used by both RSASHA1 and RSASHA1-NSEC3-SHA1, whose entries pair it with a 20-byte digest.
constexpr CK_BYTE kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                   0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
// Used only by RSASHA256, paired with a 32-byte digest.
constexpr CK_BYTE kSha256Prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
// Used only by RSASHA512, paired with a 64-byte digest; the SHA-384 entry is ECDSA and needs no
// header.
constexpr CK_BYTE kSha512Prefix[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// Fields an entry leaves out take their defaults. Only the RSA entries set digest_info, and only
// GOST, ECDSA and EdDSA set fixed_bits. Only the ECDSA and EdDSA entries name a curve. The two
// EdDSA entries give no digest_length, since their digest is none. Each algorithm number appears
// once, so a lookup by number finds at most one entry.
constexpr dnssec_algorithm kAlgorithms[] = {
    {.number = LDNS_RSAMD5,
     .mnemonic = "RSAMD5",
     .key_type = CKK_RSA,
     .digest = digest_method::token_md5,
     .digest_length = 16,
     .digest_info = kMd5Prefix,
     .mechanism = CKM_RSA_PKCS},
    {.number = LDNS_DSA,
     .mnemonic = "DSA",
     .key_type = CKK_DSA,
     .digest = digest_method::sha1,
     .digest_length = 20,
     .mechanism = CKM_DSA},
    {.number = LDNS_RSASHA1,
     .mnemonic = "RSASHA1",
     .key_type = CKK_RSA,
     .digest = digest_method::sha1,
     .digest_length = 20,
     .digest_info = kSha1Prefix,
     .mechanism = CKM_RSA_PKCS},
    {.number = LDNS_DSA_NSEC3,
     .mnemonic = "DSA-NSEC3-SHA1",
     .key_type = CKK_DSA,
     .digest = digest_method::sha1,
     .digest_length = 20,
     .mechanism = CKM_DSA},
    {.number = LDNS_RSASHA1_NSEC3,
     .mnemonic = "RSASHA1-NSEC3-SHA1",
     .key_type = CKK_RSA,
     .digest = digest_method::sha1,
     .digest_length = 20,
     .digest_info = kSha1Prefix,
     .mechanism = CKM_RSA_PKCS},
    {.number = LDNS_RSASHA256,
     .mnemonic = "RSASHA256",
     .key_type = CKK_RSA,
     .digest = digest_method::sha256,
     .digest_length = 32,
     .digest_info = kSha256Prefix,
     .mechanism = CKM_RSA_PKCS},
    {.number = LDNS_RSASHA512,
     .mnemonic = "RSASHA512",
     .key_type = CKK_RSA,
     .digest = digest_method::sha512,
     .digest_length = 64,
     .digest_info = kSha512Prefix,
     .mechanism = CKM_RSA_PKCS},
    {.number = LDNS_ECC_GOST,
     .mnemonic = "ECC-GOST",
     .key_type = CKK_GOSTR3410,
     .fixed_bits = 512,
     .digest = digest_method::token_gost,
     .digest_length = 32,
     .mechanism = CKM_GOSTR3410},
    {.number = LDNS_ECDSAP256SHA256,
     .mnemonic = "ECDSAP256SHA256",
     .key_type = CKK_EC,
     .fixed_bits = 256,
     .curve = "P-256",
     .curve_label = "P-256",
     .digest = digest_method::sha256,
     .digest_length = 32,
     .mechanism = CKM_ECDSA},
    {.number = LDNS_ECDSAP384SHA384,
     .mnemonic = "ECDSAP384SHA384",
     .key_type = CKK_EC,
     .fixed_bits = 384,
     .curve = "P-384",
     .curve_label = "P-384",
     .digest = digest_method::sha384,
     .digest_length = 48,
     .mechanism = CKM_ECDSA},
    {.number = LDNS_ED25519,
     .mnemonic = "ED25519",
     .key_type = CKK_EC_EDWARDS,
     .fixed_bits = 255,
     .curve = "edwards25519",
     .curve_label = "Ed25519",
     .digest = digest_method::none,
     .mechanism = CKM_EDDSA},
    {.number = LDNS_ED448,
     .mnemonic = "ED448",
     .key_type = CKK_EC_EDWARDS,
     .fixed_bits = 448,
     .curve = "edwards448",
     .curve_label = "Ed448",
     .digest = digest_method::none,
     .mechanism = CKM_EDDSA},
};

// Runs at compile time and checks every entry in turn. It fails if a digest is longer than
// kMaxDigest or a DigestInfo header is longer than kMaxDigestInfo. A new or changed entry that
// outgrows the signer's room therefore stops the build, through the assertion below, instead of
// failing at signing time.
consteval bool signing_fits_its_room() {
    for (const dnssec_algorithm &algorithm : kAlgorithms) {
        if (algorithm.digest_length > kMaxDigest || algorithm.digest_info.size() > kMaxDigestInfo) {
            return false;
        }
    }
    return true;
}
static_assert(signing_fits_its_room(), "a digest or DigestInfo header outgrows the signer's room");

}  // namespace

// The whole table in declaration order. The span refers to static storage, so it stays valid for
// the life of the program and must not be freed.
std::span<const dnssec_algorithm> dnssec_algorithms() {
    return kAlgorithms;
}

// A linear scan over the dozen entries that returns a pointer into the static table. An algorithm
// number the table does not list, such as one of a newer standard, gives null, and callers must
// check for it.
const dnssec_algorithm *find_dnssec_algorithm(uint32_t number) {
    for (const dnssec_algorithm &algorithm : kAlgorithms) {
        if (algorithm.number == number) return &algorithm;
    }
    return nullptr;
}

const char *key_type_name(const dnssec_algorithm &algorithm) {
    // Every type of the table is one keyport knows (tests/hsm checks it).
    return key_type_name(algorithm.key_type);
}

// Returns null for a key type the key-type table does not list, so any caller that prints or
// compares the name must handle null.
const char *key_type_name(CK_KEY_TYPE type) {
    const key_type_entry *entry = find_key_type(type);
    return entry != nullptr ? entry->name : nullptr;
}

}  // namespace keyport
