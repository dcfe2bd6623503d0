// RRset signing: the RRSIG fields, the signed data in canonical wire form,
// the digest (in the library or on the token), the DigestInfo header for
// RSA, and the signature made by the token.
#include <array>

// internal.h first: its standard headers must precede the bool macros of ldns.
#include "hsm/internal.h"
#include "hsm/hsm_dns.h"
#include "hsm/key_record.h"

namespace keyport {
namespace {

constexpr uint32_t kDefaultValidity = 2419200;  // 28 days
constexpr size_t kSignatureRoom = 512;
constexpr size_t kMaxDigest = 64;
constexpr size_t kMaxPrefix = 19;

// DER DigestInfo headers of PKCS #1 (RFC 8017, 9.2).
constexpr CK_BYTE kMd5Prefix[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                  0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
constexpr CK_BYTE kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                   0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
constexpr CK_BYTE kSha256Prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr CK_BYTE kSha512Prefix[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

enum class digest_method { none, token_md5, token_gost, sha1, sha256, sha384, sha512 };

struct sign_algorithm {
    uint32_t number;
    digest_method digest;
    size_t digest_length;
    std::span<const CK_BYTE> prefix;  // empty: the digest alone
    CK_MECHANISM_TYPE mechanism;
    bool dsa;
};

constexpr sign_algorithm kAlgorithms[] = {
    {LDNS_RSAMD5, digest_method::token_md5, 16, kMd5Prefix, CKM_RSA_PKCS, false},
    {LDNS_DSA, digest_method::sha1, 20, {}, CKM_DSA, true},
    {LDNS_RSASHA1, digest_method::sha1, 20, kSha1Prefix, CKM_RSA_PKCS, false},
    {LDNS_DSA_NSEC3, digest_method::sha1, 20, {}, CKM_DSA, true},
    {LDNS_RSASHA1_NSEC3, digest_method::sha1, 20, kSha1Prefix, CKM_RSA_PKCS, false},
    {LDNS_RSASHA256, digest_method::sha256, 32, kSha256Prefix, CKM_RSA_PKCS, false},
    {LDNS_RSASHA512, digest_method::sha512, 64, kSha512Prefix, CKM_RSA_PKCS, false},
    {LDNS_ECC_GOST, digest_method::token_gost, 32, {}, CKM_GOSTR3410, false},
    {LDNS_ECDSAP256SHA256, digest_method::sha256, 32, {}, CKM_ECDSA, false},
    {LDNS_ECDSAP384SHA384, digest_method::sha384, 48, {}, CKM_ECDSA, false},
    {LDNS_ED25519, digest_method::none, 0, {}, CKM_EDDSA, false},
    {LDNS_ED448, digest_method::none, 0, {}, CKM_EDDSA, false},
};

const sign_algorithm *find_algorithm(uint32_t number) {
    for (const sign_algorithm &algorithm : kAlgorithms) {
        if (algorithm.number == number) return &algorithm;
    }
    return nullptr;
}

// Sets one field of the RRSIG, which takes the rdf over.
template <typename Setter>
void set_field(ldns_rr *rrsig, Setter setter, ldns_rdf *rdf) {
    if (rdf == nullptr) throw std::bad_alloc();
    if (!setter(rrsig, rdf)) {
        ldns_rdf_deep_free(rdf);
        throw std::bad_alloc();
    }
}

ldns_rdf *clone(const ldns_rdf *rdf) {
    ldns_rdf *copy = ldns_rdf_clone(rdf);
    if (copy == nullptr) throw std::bad_alloc();
    return copy;
}

// The RRSIG without its signature, from the first record and the params.
rr_ptr rrsig_template(const ldns_rr *first, const hsm_sign_params *params) {
    rr_ptr rrsig(ldns_rr_new_frm_type(LDNS_RR_TYPE_RRSIG));
    if (rrsig == nullptr) throw std::bad_alloc();
    ldns_rr *rr = rrsig.get();
    const ldns_rdf *owner = ldns_rr_owner(first);
    ldns_rr_set_owner(rr, clone(owner));
    ldns_rr_set_class(rr, ldns_rr_get_class(first));
    ldns_rr_set_ttl(rr, ldns_rr_ttl(first));

    uint8_t labels = ldns_dname_label_count(owner);
    if (ldns_dname_is_wildcard(owner)) labels--;

    // One reading of the clock serves both times.
    const auto now = static_cast<uint32_t>(time_now());
    const uint32_t inception = params->sig_inception ? params->sig_inception : now;
    const uint32_t expiration =
        params->sig_expiration ? params->sig_expiration : now + kDefaultValidity;

    set_field(rr, ldns_rr_rrsig_set_typecovered,
              ldns_native2rdf_int16(LDNS_RDF_TYPE_TYPE, ldns_rr_get_type(first)));
    set_field(rr, ldns_rr_rrsig_set_algorithm,
              ldns_native2rdf_int8(LDNS_RDF_TYPE_ALG, static_cast<uint8_t>(params->alg)));
    set_field(rr, ldns_rr_rrsig_set_labels, ldns_native2rdf_int8(LDNS_RDF_TYPE_INT8, labels));
    set_field(rr, ldns_rr_rrsig_set_origttl,
              ldns_native2rdf_int32(LDNS_RDF_TYPE_INT32, ldns_rr_ttl(first)));
    set_field(rr, ldns_rr_rrsig_set_expiration,
              ldns_native2rdf_int32(LDNS_RDF_TYPE_TIME, expiration));
    set_field(rr, ldns_rr_rrsig_set_inception,
              ldns_native2rdf_int32(LDNS_RDF_TYPE_TIME, inception));
    set_field(rr, ldns_rr_rrsig_set_keytag,
              ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, params->key_tag));
    set_field(rr, ldns_rr_rrsig_set_signame, clone(params->signer));
    return rrsig;
}

bool token_digest(hsm_context *ctx, const hsm_session *session, CK_MECHANISM_TYPE type,
                  std::span<const CK_BYTE> data, std::span<CK_BYTE> digest) {
    CK_FUNCTION_LIST_PTR p11 = session->module->functions;
    CK_MECHANISM mechanism{type, nullptr, 0};
    if (check_rv(ctx, p11->C_DigestInit(session->session, &mechanism), "HSM digest init")) {
        return false;
    }
    CK_ULONG length = digest.size();
    CK_RV rv = p11->C_Digest(session->session, const_cast<CK_BYTE *>(data.data()), data.size(),
                             digest.data(), &length);
    if (check_rv(ctx, rv, "HSM digest")) return false;
    // A shorter digest would leave part of the signed block undefined.
    if (length != digest.size()) {
        hsm_ctx_set_error(ctx, kInternalFailure, "HSM digest", "Digest of %lu bytes instead of %zu",
                          length, digest.size());
        return false;
    }
    return true;
}

bool make_digest(hsm_context *ctx, const hsm_session *session, const sign_algorithm &algorithm,
                 std::span<const CK_BYTE> data, std::span<CK_BYTE> digest) {
    // ldns's digest functions take a 32-bit length.
    auto *bytes = const_cast<unsigned char *>(data.data());
    const auto size = static_cast<unsigned int>(data.size());
    switch (algorithm.digest) {
        case digest_method::token_md5:
            return token_digest(ctx, session, CKM_MD5, data, digest);
        case digest_method::token_gost:
            return token_digest(ctx, session, CKM_GOSTR3411, data, digest);
        case digest_method::sha1:
            ldns_sha1(bytes, size, digest.data());
            return true;
        case digest_method::sha256:
            ldns_sha256(bytes, size, digest.data());
            return true;
        case digest_method::sha384:
            ldns_sha384(bytes, size, digest.data());
            return true;
        case digest_method::sha512:
            ldns_sha512(bytes, size, digest.data());
            return true;
        case digest_method::none:
            return true;
    }
    return false;
}

// A token that answers CKR_BUFFER_TOO_SMALL keeps the operation active, and
// the session would refuse every later C_SignInit. Finish it into a buffer
// of the size the token asked for and drop the result.
void finish_oversized_sign(const hsm_session *session, CK_BYTE_PTR data, CK_ULONG data_length,
                           CK_ULONG needed) {
    constexpr CK_ULONG kMostWeFinish = 65536;
    if (needed <= kSignatureRoom || needed > kMostWeFinish) return;
    byte_vector scratch(needed);
    CK_ULONG length = needed;
    (void)session->module->functions->C_Sign(session->session, data, data_length, scratch.data(),
                                             &length);
}

// The 41-byte DNSSEC form T, R, S of a token's R || S (each half as long as
// the subprime, 20 bytes for DNSSEC keys). T follows from the key's prime.
std::optional<byte_vector> dnssec_dsa_signature(hsm_context *ctx, const hsm_session *session,
                                                const keyport_key *key,
                                                std::span<const CK_BYTE> signature) {
    static const char kAction[] = "hsm_sign_data()";
    const std::optional<byte_vector> prime = read_attribute(
        ctx, session, key->private_handle, CKA_PRIME, "C_GetAttributeValue", "get attribute value");
    if (!prime) return std::nullopt;
    const size_t prime_length = strip_leading_zeroes(*prime).size();
    const std::optional<unsigned> t = dsa_t_of_prime_length(prime_length);
    if (!t) {
        hsm_ctx_set_error(ctx, kInternalFailure, kAction, "DSA prime of %zu bytes is out of range",
                          prime_length);
        return std::nullopt;
    }
    if (signature.size() % 2 != 0 || signature.size() > 40) {
        hsm_ctx_set_error(ctx, kInternalFailure, kAction, "DSA signature of %zu bytes",
                          signature.size());
        return std::nullopt;
    }
    const size_t half = signature.size() / 2;
    byte_vector out(41, 0);
    out[0] = static_cast<CK_BYTE>(*t);
    std::copy(signature.begin(), signature.begin() + half, out.begin() + 21 - half);
    std::copy(signature.begin() + half, signature.end(), out.end() - half);
    return out;
}

ldns_rdf *sign_data(hsm_context *ctx, std::span<const CK_BYTE> data, const keyport_key *given,
                    const sign_algorithm &algorithm) {
    const hsm_session *session = hsm_session_of_key(ctx, given);
    if (session == nullptr) return nullptr;
    // Handles of an earlier connection may name other objects now.
    const std::optional<keyport_key> current = current_key(ctx, session, given, "hsm_sign_rrset()");
    if (!current) return nullptr;
    const keyport_key *key = &*current;

    // The block given to the token: the DigestInfo header and the digest, the
    // digest alone, or for EdDSA the signed data itself.
    std::array<CK_BYTE, kMaxPrefix + kMaxDigest> block{};
    std::span<const CK_BYTE> to_sign = data;
    if (algorithm.digest != digest_method::none) {
        const size_t prefix = algorithm.prefix.size();
        std::copy(algorithm.prefix.begin(), algorithm.prefix.end(), block.begin());
        if (!make_digest(ctx, session, algorithm, data,
                         std::span(block).subspan(prefix, algorithm.digest_length))) {
            return nullptr;
        }
        to_sign = std::span(block).first(prefix + algorithm.digest_length);
    }

    CK_FUNCTION_LIST_PTR p11 = session->module->functions;
    CK_MECHANISM mechanism{algorithm.mechanism, nullptr, 0};
    if (check_rv(ctx, p11->C_SignInit(session->session, &mechanism, key->private_handle),
                 "sign init")) {
        return nullptr;
    }
    std::array<CK_BYTE, kSignatureRoom> signature;
    CK_ULONG length = signature.size();
    auto *input = const_cast<CK_BYTE *>(to_sign.data());
    const CK_RV rv =
        p11->C_Sign(session->session, input, to_sign.size(), signature.data(), &length);
    if (rv == CKR_BUFFER_TOO_SMALL) finish_oversized_sign(session, input, to_sign.size(), length);
    if (check_rv(ctx, rv, "sign final")) return nullptr;
    // A module claiming more than the room it was given is not read past it.
    if (length > signature.size()) {
        hsm_ctx_set_error(ctx, kInternalFailure, "sign final",
                          "Signature of %lu bytes exceeds its room", length);
        return nullptr;
    }

    std::span<const CK_BYTE> result(signature.data(), length);
    std::optional<byte_vector> dsa;
    if (algorithm.dsa) {
        dsa = dnssec_dsa_signature(ctx, session, key, result);
        if (!dsa) return nullptr;
        result = *dsa;
    }
    ldns_rdf *rdf = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_B64, result.size(), result.data());
    if (rdf == nullptr) throw std::bad_alloc();
    return rdf;
}

ldns_rr *sign_rrset(hsm_context *ctx, ldns_rr_list *rrset, const keyport_key *key,
                    const hsm_sign_params *params) {
    static const char kAction[] = "hsm_sign_rrset()";
    if (rrset == nullptr || ldns_rr_list_rr_count(rrset) == 0) {
        hsm_ctx_set_error(ctx, kInternalFailure, kAction, "Got empty RRset");
        return nullptr;
    }
    if (params->signer == nullptr) {
        hsm_ctx_set_error(ctx, kInternalFailure, kAction, "Got NULL signer");
        return nullptr;
    }
    // An algorithm we cannot sign with needs none of the work below.
    const sign_algorithm *algorithm = find_algorithm(params->alg);
    if (algorithm == nullptr) return nullptr;
    rr_ptr rrsig = rrsig_template(ldns_rr_list_rr(rrset, 0), params);

    buffer_ptr buffer(ldns_buffer_new(LDNS_MAX_PACKETLEN));
    if (buffer == nullptr) throw std::bad_alloc();
    if (ldns_rrsig2buffer_wire(buffer.get(), rrsig.get()) != LDNS_STATUS_OK) return nullptr;
    // The caller hands the RRset in canonical order; only the records'
    // form is made canonical here, in place.
    for (size_t i = 0; i < ldns_rr_list_rr_count(rrset); i++) {
        ldns_rr2canonical(ldns_rr_list_rr(rrset, i));
    }
    if (ldns_rr_list2buffer_wire(buffer.get(), rrset) != LDNS_STATUS_OK) return nullptr;

    const std::span<const CK_BYTE> data(ldns_buffer_begin(buffer.get()),
                                        ldns_buffer_position(buffer.get()));
    rdf_ptr signature(sign_data(ctx, data, key, *algorithm));
    if (signature == nullptr) return nullptr;
    if (!ldns_rr_rrsig_set_sig(rrsig.get(), signature.get())) return nullptr;
    signature.release();
    return rrsig.release();
}

}  // namespace
}  // namespace keyport

extern "C" ldns_rr *hsm_sign_rrset(hsm_context *ctx, ldns_rr_list *rrset, const keyport_key *key,
                                   const hsm_sign_params *params) {
    if (ctx == nullptr || key == nullptr || params == nullptr) return nullptr;
    return keyport::guard_memory(ctx, "hsm_sign_rrset()", static_cast<ldns_rr *>(nullptr),
                                 [&] { return keyport::sign_rrset(ctx, rrset, key, params); });
}
