// Key pair generation on the token of one repository. Every new pair gets a
// fresh random 16-byte CKA_ID and that ID in lowercase hexadecimal as label.
#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "hsm/hsm_generate.h"
#include "hsm/hsm_pin.h"
#include "hsm/internal.h"
#include "hsm/key_record.h"

namespace keyport {
namespace {

constexpr size_t kIdLength = 16;

struct key_id {
    std::array<CK_BYTE, kIdLength> bytes{};
    std::array<char, 2 * kIdLength> label{};  // no terminating zero: it is a CK_UTF8CHAR text
};

// Draws IDs until one is found on no token of the context. The search runs
// under the global mutex, like every lookup by ID; search and generation are
// not one atomic step.
bool new_key_id(hsm_context *ctx, key_id &id) {
    for (;;) {
        // Without random bytes the ID would be whatever the buffer held, and
        // two keys could share it.
        if (hsm_random_buffer(ctx, id.bytes.data(), id.bytes.size()) != kRandomOk) {
            hsm_ctx_set_error(ctx, kInternalFailure, "hsm_new_key_id()",
                              "Could not draw a random key ID");
            return false;
        }
        std::optional<key_ptr> existing;
        {
            mutex_lock lock(&_hsm_ctx_mutex);
            existing = find_key_by_id_bytes(ctx, id.bytes);
        }
        // A search that failed proves nothing about the ID: no key is made
        // on it, and the failure stays the one reported.
        if (!existing) return false;
        if (*existing == nullptr) break;
    }
    write_hex(id.bytes, id.label.data());
    return true;
}

CK_ATTRIBUTE attribute(CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG length) {
    return CK_ATTRIBUTE{type, const_cast<void *>(value), length};
}

template <typename T>
CK_ATTRIBUTE attribute(CK_ATTRIBUTE_TYPE type, const T &value) {
    return attribute(type, &value, sizeof value);
}

const CK_BBOOL kTrue = CK_TRUE;
const CK_BBOOL kFalse = CK_FALSE;
const CK_BBOOL &flag(bool on) {
    return on ? kTrue : kFalse;
}

// What differs between the algorithms; the rest of both templates is common.
struct pair_kind {
    CK_MECHANISM_TYPE mechanism;
    CK_KEY_TYPE key_type;
    std::span<const CK_ATTRIBUTE> leading_public;
    std::span<const CK_ATTRIBUTE> trailing_public;
    bool rsa;  // the public object may be dropped (keep_public_key)
};

// The parts one after the other, as one template.
std::vector<CK_ATTRIBUTE> joined(std::initializer_list<std::span<const CK_ATTRIBUTE>> parts) {
    std::vector<CK_ATTRIBUTE> joined_parts;
    for (std::span<const CK_ATTRIBUTE> part : parts) {
        joined_parts.insert(joined_parts.end(), part.begin(), part.end());
    }
    return joined_parts;
}

hsm_module_settings settings_of(const hsm_session *session) {
    const hsm_module_settings *settings = session->module->settings;
    return settings != nullptr ? *settings : hsm_module_settings{1, 0};
}

keyport_key *generate_pair(hsm_context *ctx, hsm_session *session, const key_id &id,
                           const pair_kind &kind) {
    const hsm_module_settings settings = settings_of(session);
    const bool public_on_token = !kind.rsa || settings.keep_public_key != 0;

    // Both objects carry the label, the ID and the key type first.
    const CK_ATTRIBUTE identity[] = {
        attribute(CKA_LABEL, id.label.data(), id.label.size()),
        attribute(CKA_ID, id.bytes.data(), id.bytes.size()),
        attribute(CKA_KEY_TYPE, kind.key_type),
    };
    const CK_ATTRIBUTE public_usage[] = {
        attribute(CKA_VERIFY, kTrue),
        attribute(CKA_ENCRYPT, kFalse),
        attribute(CKA_WRAP, kFalse),
        attribute(CKA_TOKEN, flag(public_on_token)),
    };
    const CK_ATTRIBUTE private_usage[] = {
        attribute(CKA_SIGN, kTrue),
        attribute(CKA_DECRYPT, kFalse),
        attribute(CKA_UNWRAP, kFalse),
        attribute(CKA_SENSITIVE, kTrue),
        attribute(CKA_TOKEN, kTrue),
        attribute(CKA_PRIVATE, kTrue),
        attribute(CKA_EXTRACTABLE, flag(settings.extractable != 0)),
    };
    std::vector<CK_ATTRIBUTE> public_template =
        joined({kind.leading_public, identity, public_usage, kind.trailing_public});
    std::vector<CK_ATTRIBUTE> private_template = joined({identity, private_usage});

    CK_FUNCTION_LIST_PTR p11 = session->module->functions;
    CK_MECHANISM mechanism{kind.mechanism, nullptr, 0};
    CK_OBJECT_HANDLE public_handle = 0;
    CK_OBJECT_HANDLE private_handle = 0;
    CK_RV rv = p11->C_GenerateKeyPair(session->session, &mechanism, public_template.data(),
                                      public_template.size(), private_template.data(),
                                      private_template.size(), &public_handle, &private_handle);
    if (check_rv(ctx, rv, "generate key pair")) return nullptr;

    if (!public_on_token) {
        // The public half was only a session object; the DNSKEY is read from
        // the private key later. The outcome changes nothing for the caller.
        (void)p11->C_DestroyObject(session->session, public_handle);
        public_handle = 0;
    }
    keyport_key *key = new_key(session->module->name, private_handle, public_handle, id.bytes,
                               session->generation);
    if (key == nullptr) record_out_of_memory(ctx, "hsm_generate_key()");
    return key;
}

// Finds the session and draws the ID; the algorithm then describes its pair.
template <typename Build>
keyport_key *generate(hsm_context *ctx, const char *repository, Build &&build) {
    if (ctx == nullptr) return nullptr;
    return guard_memory(ctx, "hsm_generate_key()", static_cast<keyport_key *>(nullptr), [&] {
        hsm_session *session = hsm_find_repository_session(ctx, repository);
        if (session == nullptr) return static_cast<keyport_key *>(nullptr);
        key_id id;
        if (!new_key_id(ctx, id)) return static_cast<keyport_key *>(nullptr);
        return build(session, id);
    });
}

// A curve by its name in the API and its DER-encoded CKA_EC_PARAMS.
struct named_curve {
    std::string_view name;
    std::span<const CK_BYTE> params;
};

constexpr CK_BYTE kP256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
constexpr CK_BYTE kP384[] = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x22};
constexpr named_curve kEcdsaCurves[] = {{"P-256", kP256}, {"P-384", kP384}};
constexpr CK_BYTE kEd25519[] = {0x06, 0x03, 0x2b, 0x65, 0x70};
constexpr CK_BYTE kEd448[] = {0x06, 0x03, 0x2b, 0x65, 0x71};
constexpr named_curve kEddsaCurves[] = {{"edwards25519", kEd25519}, {"edwards448", kEd448}};

// A pair on one of `curves`; an unknown curve name gives nullptr, checked
// after the repository like every other failure of the pair itself.
keyport_key *generate_on_curve(hsm_context *ctx, const char *repository, const char *curve,
                               std::span<const named_curve> curves, CK_MECHANISM_TYPE mechanism,
                               CK_KEY_TYPE key_type) {
    return generate(ctx, repository, [&](hsm_session *session, const key_id &id) {
        const std::string_view name = curve != nullptr ? curve : "";
        const auto known =
            std::find_if(curves.begin(), curves.end(),
                         [&](const named_curve &candidate) { return candidate.name == name; });
        if (known == curves.end()) return static_cast<keyport_key *>(nullptr);
        const CK_ATTRIBUTE leading[] = {
            attribute(CKA_EC_PARAMS, known->params.data(), known->params.size())};
        return generate_pair(ctx, session, id, pair_kind{mechanism, key_type, leading, {}, false});
    });
}

// Refuses a size outside the token's range for the mechanism before anything
// is made (for DSA, before the domain parameters), naming the range so that
// the caller learns what it may ask for; for RSA and DSA pair generation the
// range is in bits. A token that does not describe the mechanism, or gives
// no range, is left to judge the size at generation. False after recording
// the refusal.
bool size_in_range(hsm_context *ctx, const hsm_session *session, CK_MECHANISM_TYPE mechanism,
                   CK_ULONG bits, const char *algorithm) {
    CK_FUNCTION_LIST_PTR p11 = session->module->functions;
    CK_SESSION_INFO session_info;
    CK_MECHANISM_INFO info;
    if (p11->C_GetSessionInfo(session->session, &session_info) != CKR_OK ||
        p11->C_GetMechanismInfo(session_info.slotID, mechanism, &info) != CKR_OK) {
        return true;
    }
    // Some tokens answer 0 where they set no limit.
    if (info.ulMaxKeySize == 0 || info.ulMaxKeySize < info.ulMinKeySize) return true;
    if (bits >= info.ulMinKeySize && bits <= info.ulMaxKeySize) return true;
    hsm_ctx_set_error(ctx, static_cast<int>(CKR_KEY_SIZE_RANGE), "generate key pair",
                      "key size %lu bits is outside the token's range of %lu to %lu bits for %s",
                      bits, info.ulMinKeySize, info.ulMaxKeySize, algorithm);
    return false;
}

// Domain parameters are generated on the token and read back into the fixed
// room of a 1024-bit prime and a 160-bit subprime; larger parameters fail at
// the read, which is the size DNSSEC DSA allows anyway.
struct dsa_domain {
    std::array<CK_BYTE, 128> prime{};
    std::array<CK_BYTE, 20> subprime{};
    std::array<CK_BYTE, 128> base{};
    CK_ATTRIBUTE attributes[3] = {
        attribute(CKA_PRIME, prime.data(), prime.size()),
        attribute(CKA_SUBPRIME, subprime.data(), subprime.size()),
        attribute(CKA_BASE, base.data(), base.size()),
    };
    dsa_domain() = default;
    dsa_domain(const dsa_domain &) = delete;
    dsa_domain &operator=(const dsa_domain &) = delete;
};

bool generate_dsa_domain(hsm_context *ctx, hsm_session *session, CK_ULONG prime_bits,
                         dsa_domain &domain) {
    CK_FUNCTION_LIST_PTR p11 = session->module->functions;
    CK_MECHANISM mechanism{CKM_DSA_PARAMETER_GEN, nullptr, 0};
    CK_ATTRIBUTE request[] = {attribute(CKA_PRIME_BITS, prime_bits)};
    CK_OBJECT_HANDLE parameters = 0;
    CK_RV rv =
        p11->C_GenerateKey(session->session, &mechanism, request, std::size(request), &parameters);
    if (check_rv(ctx, rv, "generate domain parameters")) return false;

    const bool read =
        get_attribute_values(ctx, session, parameters, domain.attributes, "get domain parameters");
    // The parameter object is of no further use, also when the read failed.
    rv = p11->C_DestroyObject(session->session, parameters);
    if (check_rv(ctx, rv, "destroy domain parameters")) return false;
    return read;
}

}  // namespace
}  // namespace keyport

using namespace keyport;

extern "C" {

keyport_key *hsm_generate_rsa_key(hsm_context *ctx, const char *repository, unsigned long keysize) {
    return generate(ctx, repository, [&](hsm_session *session, const key_id &id) {
        static const CK_BYTE kExponent[] = {0x01, 0x00, 0x01};
        const CK_ULONG bits = keysize;
        if (!size_in_range(ctx, session, CKM_RSA_PKCS_KEY_PAIR_GEN, bits, "RSA")) {
            return static_cast<keyport_key *>(nullptr);
        }
        const CK_ATTRIBUTE trailing[] = {
            attribute(CKA_MODULUS_BITS, bits),
            attribute(CKA_PUBLIC_EXPONENT, kExponent, sizeof kExponent),
        };
        return generate_pair(ctx, session, id,
                             pair_kind{CKM_RSA_PKCS_KEY_PAIR_GEN, CKK_RSA, {}, trailing, true});
    });
}

keyport_key *hsm_generate_dsa_key(hsm_context *ctx, const char *repository, unsigned long keysize) {
    return generate(ctx, repository, [&](hsm_session *session, const key_id &id) {
        if (!size_in_range(ctx, session, CKM_DSA_KEY_PAIR_GEN, keysize, "DSA")) {
            return static_cast<keyport_key *>(nullptr);
        }
        dsa_domain domain;
        if (!generate_dsa_domain(ctx, session, keysize, domain)) {
            return static_cast<keyport_key *>(nullptr);
        }
        return generate_pair(
            ctx, session, id,
            pair_kind{CKM_DSA_KEY_PAIR_GEN, CKK_DSA, domain.attributes, {}, false});
    });
}

keyport_key *hsm_generate_gost_key(hsm_context *ctx, const char *repository) {
    return generate(ctx, repository, [&](hsm_session *session, const key_id &id) {
        static const CK_BYTE kSignParams[] = {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};
        static const CK_BYTE kHashParams[] = {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x1e, 0x01};
        const CK_ATTRIBUTE leading[] = {
            attribute(CKA_GOSTR3410_PARAMS, kSignParams, sizeof kSignParams),
            attribute(CKA_GOSTR3411_PARAMS, kHashParams, sizeof kHashParams),
        };
        return generate_pair(
            ctx, session, id,
            pair_kind{CKM_GOSTR3410_KEY_PAIR_GEN, CKK_GOSTR3410, leading, {}, false});
    });
}

keyport_key *hsm_generate_ecdsa_key(hsm_context *ctx, const char *repository, const char *curve) {
    return generate_on_curve(ctx, repository, curve, kEcdsaCurves, CKM_EC_KEY_PAIR_GEN, CKK_EC);
}

keyport_key *hsm_generate_eddsa_key(hsm_context *ctx, const char *repository, const char *curve) {
    return generate_on_curve(ctx, repository, curve, kEddsaCurves, CKM_EC_EDWARDS_KEY_PAIR_GEN,
                             CKK_EC_EDWARDS);
}

}  // extern "C"
