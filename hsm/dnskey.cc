// The public half of a key as DNS data: sign parameters, the DNSKEY record
// and the key tag.
#include <cstdlib>

// internal.h first: its standard headers must precede the bool macros of ldns.
#include "hsm/internal.h"
#include "hsm/hsm_dns.h"
#include "hsm/key_record.h"
#include "hsm/key_type.h"

namespace keyport {

std::span<const CK_BYTE> strip_leading_zeroes(std::span<const CK_BYTE> value) {
    size_t zeroes = 0;
    while (zeroes + 1 < value.size() && value[zeroes] == 0) zeroes++;
    return value.subspan(zeroes);
}

std::optional<unsigned> dsa_t_of_prime_length(size_t prime_length) {
    if (prime_length < 64 || prime_length > 128) return std::nullopt;
    return static_cast<unsigned>((prime_length - 64 + 7) / 8);
}

namespace {

void append(byte_vector &out, std::span<const CK_BYTE> value) {
    out.insert(out.end(), value.begin(), value.end());
}

// Big-endian number left-padded with zero bytes to `width`; false when the
// number does not fit.
bool append_padded(byte_vector &out, std::span<const CK_BYTE> value, size_t width) {
    value = strip_leading_zeroes(value);
    if (value.size() > width) return false;
    out.insert(out.end(), width - value.size(), 0);
    append(out, value);
    return true;
}

}  // namespace

// RFC 3110: exponent length (one byte, or a zero byte and two), exponent,
// modulus. Read from the private key when no public object was kept.
std::optional<byte_vector> rsa_dnskey_field(hsm_context *ctx, const hsm_session *session,
                                            const keyport_key *key) {
    static const char kAction[] = "hsm_get_key_rdata_rsa()";
    const CK_OBJECT_HANDLE object = key->public_handle ? key->public_handle : key->private_handle;
    byte_vector exponent_value, modulus_value;
    const attribute_read reads[] = {{CKA_PUBLIC_EXPONENT, &exponent_value},
                                    {CKA_MODULUS, &modulus_value}};
    if (!read_attributes(ctx, session, object, reads, "C_GetAttributeValue",
                         "get attribute value")) {
        return std::nullopt;
    }
    // An empty exponent would put a zero byte first, which readers take for
    // the three-byte length form.
    if (exponent_value.empty() || modulus_value.empty()) {
        hsm_ctx_set_error(ctx, kInternalFailure, kAction, "Empty public exponent or modulus");
        return std::nullopt;
    }
    const auto exponent = strip_leading_zeroes(exponent_value);
    const auto modulus = strip_leading_zeroes(modulus_value);

    byte_vector field;
    if (exponent.size() <= 255) {
        field.reserve(1 + exponent.size() + modulus.size());
        field.push_back(static_cast<CK_BYTE>(exponent.size()));
    } else if (exponent.size() <= 65535) {
        field.reserve(3 + exponent.size() + modulus.size());
        field.push_back(0);
        field.push_back(static_cast<CK_BYTE>(exponent.size() >> 8));
        field.push_back(static_cast<CK_BYTE>(exponent.size() & 0xff));
    } else {
        hsm_ctx_set_error(ctx, kInternalFailure, kAction, "Public exponent too big");
        return std::nullopt;
    }
    append(field, exponent);
    append(field, modulus);
    return field;
}

// RFC 2536: T, Q (20 bytes), then P, G and Y of 64 + 8T bytes each. Tokens
// give the numbers without leading zero bytes, so each is padded back to its
// width; a prime outside the sizes DNSSEC allows gives no field.
std::optional<byte_vector> dsa_dnskey_field(hsm_context *ctx, const hsm_session *session,
                                            const keyport_key *key) {
    static const char kAction[] = "hsm_get_key_rdata_dsa()";
    byte_vector prime, subprime, base, value;
    const attribute_read reads[] = {
        {CKA_PRIME, &prime}, {CKA_SUBPRIME, &subprime}, {CKA_BASE, &base}, {CKA_VALUE, &value}};
    if (!read_attributes(ctx, session, key->public_handle, reads, "C_GetAttributeValue",
                         "get attribute value")) {
        return std::nullopt;
    }

    const size_t prime_length = strip_leading_zeroes(prime).size();
    const std::optional<unsigned> t = dsa_t_of_prime_length(prime_length);
    if (!t) {
        hsm_ctx_set_error(ctx, kInternalFailure, kAction, "DSA prime of %zu bytes is out of range",
                          prime_length);
        return std::nullopt;
    }
    const size_t width = 64 + 8 * size_t{*t};
    byte_vector field;
    field.reserve(1 + 20 + 3 * width);
    field.push_back(static_cast<CK_BYTE>(*t));
    if (!append_padded(field, subprime, 20) || !append_padded(field, prime, width) ||
        !append_padded(field, base, width) || !append_padded(field, value, width)) {
        hsm_ctx_set_error(ctx, kInternalFailure, kAction, "DSA parameter larger than its prime");
        return std::nullopt;
    }
    return field;
}

std::optional<byte_vector> gost_dnskey_field(hsm_context *ctx, const hsm_session *session,
                                             const keyport_key *key) {
    return read_attribute(ctx, session, key->public_handle, CKA_VALUE, "C_GetAttributeValue",
                          "get attribute value");
}

namespace {

std::optional<byte_vector> public_key_field(hsm_context *ctx, const hsm_session *session,
                                            const keyport_key *key) {
    // A DNSKEY built on a guessed type would be right for RSA keys only by
    // luck, with the failure still pending: an unreadable type fails it.
    const std::optional<CK_KEY_TYPE> type = read_key_type(ctx, session, key);
    if (!type) return std::nullopt;
    const key_type_entry *entry = find_key_type(*type);
    if (entry == nullptr) return std::nullopt;
    return entry->dnskey_field(ctx, session, key);
}

bool push(ldns_rr *rr, ldns_rdf *rdf) {
    if (rdf == nullptr) return false;
    if (ldns_rr_push_rdf(rr, rdf)) return true;
    ldns_rdf_deep_free(rdf);
    return false;
}

ldns_rr *get_dnskey(hsm_context *ctx, const keyport_key *key, const hsm_sign_params *params) {
    static const char kAction[] = "hsm_get_dnskey()";
    if (key == nullptr) {
        hsm_ctx_set_error(ctx, kInternalFailure, kAction, "Got NULL key");
        return nullptr;
    }
    if (params == nullptr) {
        hsm_ctx_set_error(ctx, kInternalFailure, kAction, "Got NULL sign_params");
        return nullptr;
    }
    const hsm_session *session = hsm_session_of_key(ctx, key);
    if (session == nullptr) return nullptr;
    // Handles of an earlier connection may name other objects now.
    const std::optional<keyport_key> current = current_key(ctx, session, key, kAction);
    if (!current) return nullptr;
    key = &*current;

    rr_ptr dnskey(ldns_rr_new());
    if (dnskey == nullptr) throw std::bad_alloc();
    ldns_rr_set_type(dnskey.get(), LDNS_RR_TYPE_DNSKEY);
    if (params->signer != nullptr) {
        ldns_rdf *owner = ldns_rdf_clone(params->signer);
        if (owner == nullptr) throw std::bad_alloc();
        ldns_rr_set_owner(dnskey.get(), owner);
    }
    if (!push(dnskey.get(), ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, params->key_flags)) ||
        !push(dnskey.get(), ldns_native2rdf_int8(LDNS_RDF_TYPE_INT8, 3)) ||
        !push(dnskey.get(),
              ldns_native2rdf_int8(LDNS_RDF_TYPE_ALG, static_cast<uint8_t>(params->alg)))) {
        throw std::bad_alloc();
    }

    const std::optional<byte_vector> field = public_key_field(ctx, session, key);
    if (!field) return nullptr;
    if (!push(dnskey.get(),
              ldns_rdf_new_frm_data(LDNS_RDF_TYPE_B64, field->size(), field->data()))) {
        throw std::bad_alloc();
    }
    return dnskey.release();
}

}  // namespace
}  // namespace keyport

using namespace keyport;

extern "C" {

hsm_sign_params *hsm_sign_params_new(void) {
    auto *params = static_cast<hsm_sign_params *>(std::calloc(1, sizeof(hsm_sign_params)));
    if (params == nullptr) return nullptr;
    params->alg = LDNS_RSASHA256;
    params->key_flags = LDNS_KEY_ZONE_KEY;
    return params;
}

void hsm_sign_params_free(hsm_sign_params *params) {
    if (params == nullptr) return;
    if (params->signer != nullptr) ldns_rdf_deep_free(params->signer);
    std::free(params);
}

ldns_rr *hsm_get_dnskey(hsm_context *ctx, const keyport_key *key, const hsm_sign_params *params) {
    if (ctx == nullptr) return nullptr;
    return guard_memory(ctx, "hsm_get_dnskey()", static_cast<ldns_rr *>(nullptr),
                        [&] { return get_dnskey(ctx, key, params); });
}

int hsm_keytag(const char *locator, int alg, int sep, uint16_t *keytag) {
    // Results fixed by the API.
    constexpr int kTagged = 0;
    constexpr int kNoTag = 1;
    if (locator == nullptr) return kNoTag;
    // Errors land in this private context and go with it.
    context_ptr ctx(hsm_create_context());
    if (ctx == nullptr) return kNoTag;
    sign_params_ptr params(hsm_sign_params_new());
    if (params == nullptr) return kNoTag;
    params->signer = ldns_rdf_new_frm_str(LDNS_RDF_TYPE_DNAME, "dummy");
    if (params->signer == nullptr) return kNoTag;
    params->alg = static_cast<uint32_t>(alg);
    params->key_flags = sep ? LDNS_KEY_ZONE_KEY | LDNS_KEY_SEP_KEY : LDNS_KEY_ZONE_KEY;

    key_ptr key(hsm_find_key_by_id(ctx.get(), locator));
    if (key == nullptr) return kNoTag;
    rr_ptr dnskey(hsm_get_dnskey(ctx.get(), key.get(), params.get()));
    if (dnskey == nullptr) return kNoTag;
    const uint16_t tag = ldns_calc_keytag(dnskey.get());
    if (keytag != nullptr) *keytag = tag;
    return kTagged;
}

}  // extern "C"
