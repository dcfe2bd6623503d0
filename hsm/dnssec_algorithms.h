// The DNSSEC algorithms keyport makes keys for and signs with, in one table:
// what key a token must hold for each, and how a signature of each is made.
// Internal to keyport and the programs linked with its code (keyportctl
// checks its requests and writes its help from it); the shared library
// exports none of it.
#ifndef KEYPORT_DNSSEC_ALGORITHMS_H
#define KEYPORT_DNSSEC_ALGORITHMS_H

#include <cstddef>
#include <cstdint>
#include <span>

#include <p11-kit/pkcs11.h>

namespace keyport {

// Where the digest of the signed data comes from: the token (for digests
// ldns lacks), ldns, or nowhere (EdDSA signs the data itself).
enum class digest_method { none, token_md5, token_gost, sha1, sha256, sha384, sha512 };

struct dnssec_algorithm {
    uint32_t number;
    const char *mnemonic;  // "RSASHA256"
    // The type of the token's key. A token knows only that (RSA keys serve
    // 1, 5, 7, 8 and 10), so a key's algorithm is the database's word, or
    // the operator's.
    CK_KEY_TYPE key_type;
    // The size keyport reports for a key of a fixed-size algorithm; 0
    // where the maker chooses it (RSA, DSA).
    unsigned long fixed_bits;
    // The name hsm_generate_ecdsa_key or hsm_generate_eddsa_key takes;
    // nullptr for the other types.
    const char *curve;
    // The curve as people name it ("P-256", "Ed25519"), for help texts;
    // nullptr where the key type says all.
    const char *curve_label;

    // Signing: the digest (digest_length bytes, behind the DER DigestInfo
    // header for RSA, else alone) and the token's mechanism.
    digest_method digest;
    size_t digest_length;
    std::span<const CK_BYTE> digest_info;  // empty: the digest alone
    CK_MECHANISM_TYPE mechanism;
};

// The room a signer needs for any algorithm's digest and DigestInfo header
// (dnssec_algorithms.cc checks every entry against it).
inline constexpr size_t kMaxDigest = 64;
inline constexpr size_t kMaxDigestInfo = 19;

// Every algorithm, by ascending number.
std::span<const dnssec_algorithm> dnssec_algorithms();

// The entry of a number, or nullptr for one keyport has no key for.
const dnssec_algorithm *find_dnssec_algorithm(uint32_t number);

// The name hsm_get_key_info gives the algorithm's key type: "RSA", "DSA",
// "GOST", "ECDSA" or "EDDSA".
const char *key_type_name(const dnssec_algorithm &algorithm);
// The same name of a PKCS#11 key type; nullptr for one keyport does not know.
const char *key_type_name(CK_KEY_TYPE type);

}  // namespace keyport

#endif
