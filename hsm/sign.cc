// RRset signing: the RRSIG fields, the signed data (the RRset in canonical
// form and order), the digest (in the library or on the token), the
// DigestInfo header for RSA, and the signature made by the token.
#include <algorithm>
#include <array>

// internal.h first: its standard headers must precede the bool macros of ldns.
#include "hsm/internal.h"
#include "hsm/dnssec_algorithms.h"
#include "hsm/hsm_dns.h"
#include "hsm/key_record.h"

namespace keyport {
namespace {

constexpr uint32_t kDefaultValidity = 2419200;  // 28 days
constexpr size_t kSignatureRoom = 512;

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

// One record as it is signed (RFC 4034 section 6.2): its wire form with
// the owner, and the names in the RDATA of the types ldns lists, in lower
// case, and the RRSIG's original TTL in place of its own.
struct canonical_record {
    byte_vector wire;
    size_t rdata = 0;  // where the RDATA begins, past RDLENGTH
};

canonical_record canonical_form(ldns_buffer *scratch, const ldns_rr *rr, uint32_t original_ttl) {
    ldns_buffer_clear(scratch);
    // The canonical writer lowers the names in what it writes and leaves the
    // record as the caller has it.
    if (ldns_rr2buffer_wire_canonical(scratch, rr, LDNS_SECTION_ANSWER) != LDNS_STATUS_OK) {
        throw std::bad_alloc();
    }
    const ldns_rdf *owner = ldns_rr_owner(rr);
    const size_t ttl_at = (owner != nullptr ? ldns_rdf_size(owner) : 0) + 4;  // past type, class
    ldns_buffer_write_u32_at(scratch, ttl_at, original_ttl);
    const CK_BYTE *begin = ldns_buffer_begin(scratch);
    return {byte_vector(begin, begin + ldns_buffer_position(scratch)), ttl_at + 6};
}

// Canonical RRset order (RFC 4034 section 6.3): by RDATA as left-justified
// unsigned octets, a prefix first. Records of one RRset share what comes
// before (owner, type, class, TTL); comparing it first keeps records that
// differ there from ever passing for duplicates.
bool canonical_before(const canonical_record &a, const canonical_record &b) {
    const std::span<const CK_BYTE> a_wire(a.wire), b_wire(b.wire);
    const auto a_head = a_wire.first(a.rdata - 2), b_head = b_wire.first(b.rdata - 2);
    // Iterator forms: clang 14 (the fuzz build) cannot use libstdc++ 12's
    // ranges algorithms.
    if (!std::equal(a_head.begin(), a_head.end(), b_head.begin(), b_head.end())) {
        return std::lexicographical_compare(a_head.begin(), a_head.end(), b_head.begin(),
                                            b_head.end());
    }
    const auto a_rdata = a_wire.subspan(a.rdata), b_rdata = b_wire.subspan(b.rdata);
    return std::lexicographical_compare(a_rdata.begin(), a_rdata.end(), b_rdata.begin(),
                                        b_rdata.end());
}

// The data an RRSIG signs (RFC 4034 section 3.1.8.1) into `out`: its fields
// without the signature, then the records of rrset in canonical form and
// order, a record given more than once written once, as a validator sees
// the RRset. rrset is only read: the caller's order, records and case stay.
void write_signed_data(ldns_buffer *out, const ldns_rr *rrsig, const ldns_rr_list *rrset) {
    if (ldns_rrsig2buffer_wire(out, rrsig) != LDNS_STATUS_OK) throw std::bad_alloc();
    const uint32_t original_ttl = ldns_rdf2native_int32(ldns_rr_rrsig_origttl(rrsig));
    buffer_ptr scratch(ldns_buffer_new(LDNS_MIN_BUFLEN));
    if (scratch == nullptr) throw std::bad_alloc();
    std::vector<canonical_record> records;
    records.reserve(ldns_rr_list_rr_count(rrset));
    for (size_t i = 0; i < ldns_rr_list_rr_count(rrset); i++) {
        records.push_back(canonical_form(scratch.get(), ldns_rr_list_rr(rrset, i), original_ttl));
    }
    std::sort(records.begin(), records.end(), canonical_before);
    records.erase(std::unique(records.begin(), records.end(),
                              [](const canonical_record &a, const canonical_record &b) {
                                  return a.wire == b.wire;
                              }),
                  records.end());
    for (const canonical_record &record : records) {
        if (!ldns_buffer_reserve(out, record.wire.size())) throw std::bad_alloc();
        ldns_buffer_write(out, record.wire.data(), record.wire.size());
    }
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

bool make_digest(hsm_context *ctx, const hsm_session *session, const dnssec_algorithm &algorithm,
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
                    const dnssec_algorithm &algorithm) {
    const hsm_session *session = hsm_session_of_key(ctx, given);
    if (session == nullptr) return nullptr;
    // Handles of an earlier connection may name other objects now.
    const std::optional<keyport_key> current = current_key(ctx, session, given, "hsm_sign_rrset()");
    if (!current) return nullptr;
    const keyport_key *key = &*current;

    // The block given to the token: the DigestInfo header and the digest, the
    // digest alone, or for EdDSA the signed data itself.
    std::array<CK_BYTE, kMaxDigestInfo + kMaxDigest> block{};
    std::span<const CK_BYTE> to_sign = data;
    if (algorithm.digest != digest_method::none) {
        const size_t prefix = algorithm.digest_info.size();
        std::copy(algorithm.digest_info.begin(), algorithm.digest_info.end(), block.begin());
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
    if (algorithm.key_type == CKK_DSA) {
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
    const dnssec_algorithm *algorithm = find_dnssec_algorithm(params->alg);
    if (algorithm == nullptr) return nullptr;
    rr_ptr rrsig = rrsig_template(ldns_rr_list_rr(rrset, 0), params);

    buffer_ptr buffer(ldns_buffer_new(LDNS_MAX_PACKETLEN));
    if (buffer == nullptr) throw std::bad_alloc();
    write_signed_data(buffer.get(), rrsig.get(), rrset);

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
