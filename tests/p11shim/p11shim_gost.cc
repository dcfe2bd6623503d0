// GOST R 34.10-2001 and 34.11-94 emulated on SoftHSM (EC P-256, ECDSA and
// SHA-256 underneath; the mapping is documented in p11shim.h), and the
// recording of sign and digest calls.
#include <algorithm>
#include <array>
#include <cstring>

#include "tests/p11shim/p11shim_internal.h"

namespace p11shim {
namespace {

// Written as CKA_SUBJECT on both keys of an emulated pair; is_gost_object accepts an object only
// when its subject equals this text exactly, in bytes and in length.
constexpr std::string_view gost_mark = "p11shim:GOSTR3410";
// DER of the OID 1.2.840.10045.3.1.7, the curve P-256.
constexpr std::array<CK_BYTE, 10> p256_params = {0x06, 0x08, 0x2A, 0x86, 0x48,
                                                 0xCE, 0x3D, 0x03, 0x01, 0x07};
// The GOST mechanisms this file adds to a slot's mechanism list when SoftHSM lacks them, and
// answers get_mechanism_info for.
constexpr std::array<CK_MECHANISM_TYPE, 3> gost_mechanisms = {CKM_GOSTR3410_KEY_PAIR_GEN,
                                                              CKM_GOSTR3410, CKM_GOSTR3411};

// Put in place of any CKA_KEY_TYPE value in the caller's templates, so SoftHSM sees an EC key type
// instead of the GOST one.
CK_KEY_TYPE ec_key_type = CKK_EC;

// Attributes dropped from the caller's templates. CKA_SUBJECT is dropped too, so a caller's own
// subject cannot sit beside the mark that ec_template appends.
bool is_gost_parameter(CK_ATTRIBUTE_TYPE type) {
    return type == CKA_GOSTR3410_PARAMS || type == CKA_GOSTR3411_PARAMS ||
           type == CKA_GOST28147_PARAMS || type == CKA_SUBJECT;
}

// The caller's template as SoftHSM takes it for an EC pair. The result
// points into the caller's attributes and into constants of this file.
std::vector<CK_ATTRIBUTE> ec_template(const CK_ATTRIBUTE *attributes, CK_ULONG count,
                                      bool is_public) {
    std::vector<CK_ATTRIBUTE> result;
    // Each attribute is copied, so the key type is swapped in the copy and the caller's array
    // stays unchanged.
    for (CK_ULONG i = 0; i < count; i++) {
        CK_ATTRIBUTE attribute = attributes[i];
        if (is_gost_parameter(attribute.type)) continue;
        if (attribute.type == CKA_KEY_TYPE) {
            attribute.pValue = &ec_key_type;
            attribute.ulValueLen = sizeof ec_key_type;
        }
        result.push_back(attribute);
    }
    // Only the public template names the curve. Example: {CKA_KEY_TYPE, CKA_GOSTR3410_PARAMS,
    // CKA_TOKEN} becomes {CKA_KEY_TYPE as CKK_EC, CKA_TOKEN, CKA_EC_PARAMS, CKA_SUBJECT mark}.
    if (is_public) {
        result.push_back(
            {CKA_EC_PARAMS, const_cast<CK_BYTE *>(p256_params.data()), p256_params.size()});
    }
    result.push_back({CKA_SUBJECT, const_cast<char *>(gost_mark.data()), gost_mark.size()});
    return result;
}

}  // namespace

// The buffer is one byte longer than the mark. A subject of the mark's length reads back whole,
// and the compare uses the returned length, so a shorter subject that merely starts the mark still
// does not match.
bool is_gost_object(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    std::array<char, gost_mark.size() + 1> subject{};
    CK_ATTRIBUTE attribute = {CKA_SUBJECT, subject.data(), subject.size()};
    // A longer subject fails with CKR_BUFFER_TOO_SMALL: not ours.
    return real().C_GetAttributeValue(session, object, &attribute, 1) == CKR_OK &&
           std::string_view(subject.data(), attribute.ulValueLen) == gost_mark;
}

std::optional<std::vector<CK_BYTE>> gost_public_value(CK_SESSION_HANDLE session,
                                                      CK_OBJECT_HANDLE object) {
    // CKA_EC_POINT of P-256 is the DER octet string 04 41 04 X Y.
    std::array<CK_BYTE, 67> point{};
    // 0x41 is 65 bytes: the 04 prefix plus 32-byte X and 32-byte Y. Anything else, including
    // another curve's point, yields nullopt; success returns the 64 bytes X || Y.
    CK_ATTRIBUTE attribute = {CKA_EC_POINT, point.data(), point.size()};
    if (real().C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK ||
        attribute.ulValueLen != point.size() || point[0] != 0x04 || point[1] != 0x41 ||
        point[2] != 0x04) {
        return std::nullopt;
    }
    return std::vector<CK_BYTE>(point.begin() + 3, point.end());
}

CK_RV generate_key_pair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                        CK_ATTRIBUTE_PTR public_template, CK_ULONG public_count,
                        CK_ATTRIBUTE_PTR private_template, CK_ULONG private_count,
                        CK_OBJECT_HANDLE_PTR public_key, CK_OBJECT_HANDLE_PTR private_key) {
    // A null mechanism or any other mechanism goes to SoftHSM unchanged, so SoftHSM judges it.
    if (mechanism == nullptr || mechanism->mechanism != CKM_GOSTR3410_KEY_PAIR_GEN) {
        return real().C_GenerateKeyPair(session, mechanism, public_template, public_count,
                                        private_template, private_count, public_key, private_key);
    }
    // A null template with a nonzero count would make ec_template read through null, so it is
    // rejected first.
    if ((public_template == nullptr && public_count != 0) ||
        (private_template == nullptr && private_count != 0)) {
        return CKR_ARGUMENTS_BAD;
    }
    // Both vectors point into the caller's attributes and into this file's constants, and they
    // must stay alive until the real C_GenerateKeyPair returns.
    auto public_ec = ec_template(public_template, public_count, true);
    auto private_ec = ec_template(private_template, private_count, false);
    CK_MECHANISM ec = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    return real().C_GenerateKeyPair(session, &ec, public_ec.data(), public_ec.size(),
                                    private_ec.data(), private_ec.size(), public_key, private_key);
}

CK_RV sign_init(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    if (mechanism == nullptr) return real().C_SignInit(session, mechanism, key);
    // The caller's mechanism is recorded before the swap, so the record shows CKM_GOSTR3410 rather
    // than CKM_ECDSA. A null mechanism is not recorded.
    record_sign_mechanism(mechanism->mechanism);
    if (mechanism->mechanism != CKM_GOSTR3410) return real().C_SignInit(session, mechanism, key);
    CK_MECHANISM ecdsa = {CKM_ECDSA, nullptr, 0};
    return real().C_SignInit(session, &ecdsa, key);
}

CK_RV sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
           CK_ULONG_PTR signature_length) {
    // Recorded on every call, so a length query with a null signature followed by the real call
    // records the data twice. CKM_ECDSA signs the bytes as given, without hashing them.
    record_sign_data(data, length);
    return real().C_Sign(session, data, length, signature, signature_length);
}

CK_RV digest_init(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism) {
    if (mechanism == nullptr) return real().C_DigestInit(session, mechanism);
    // As in sign_init, CKM_GOSTR3411 is recorded and then computed as SHA-256; both digests are 32
    // bytes long.
    record_digest_mechanism(mechanism->mechanism);
    if (mechanism->mechanism != CKM_GOSTR3411) return real().C_DigestInit(session, mechanism);
    CK_MECHANISM sha256 = {CKM_SHA256, nullptr, 0};
    return real().C_DigestInit(session, &sha256);
}

CK_RV digest(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR out,
             CK_ULONG_PTR out_length) {
    record_digest_data(data, length);
    return real().C_Digest(session, data, length, out, out_length);
}

CK_RV get_mechanism_list(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
    // With no count pointer, SoftHSM reports the error itself.
    if (count == nullptr) return real().C_GetMechanismList(slot, list, count);
    CK_ULONG real_count = 0;
    CK_RV rv = real().C_GetMechanismList(slot, nullptr, &real_count);
    if (rv != CKR_OK) return rv;
    std::vector<CK_MECHANISM_TYPE> mechanisms(real_count);
    rv = real().C_GetMechanismList(slot, mechanisms.data(), &real_count);
    if (rv != CKR_OK) return rv;
    // The second call may report fewer mechanisms than the first did, so the vector is cut to that
    // count.
    mechanisms.resize(real_count);
    for (CK_MECHANISM_TYPE m : gost_mechanisms) {
        if (std::find(mechanisms.begin(), mechanisms.end(), m) == mechanisms.end()) {
            mechanisms.push_back(m);
        }
    }

    // Room is saved before *count is overwritten. The full count is reported even on
    // CKR_BUFFER_TOO_SMALL. Example: 50 real mechanisms and none of them GOST gives 53; a caller
    // with room for 50 gets CKR_BUFFER_TOO_SMALL and a count of 53.
    CK_ULONG room = *count;
    *count = mechanisms.size();
    if (list == nullptr) return CKR_OK;
    if (room < mechanisms.size()) return CKR_BUFFER_TOO_SMALL;
    std::copy(mechanisms.begin(), mechanisms.end(), list);
    return CKR_OK;
}

CK_RV get_mechanism_info(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    if (std::find(gost_mechanisms.begin(), gost_mechanisms.end(), type) == gost_mechanisms.end()) {
        return real().C_GetMechanismInfo(slot, type, info);
    }
    // Let SoftHSM judge the slot and the pointer through the mechanism
    // underneath.
    CK_MECHANISM_TYPE underneath = type == CKM_GOSTR3411 ? CKM_SHA256 : CKM_ECDSA;
    CK_RV rv = real().C_GetMechanismInfo(slot, underneath, info);
    if (rv != CKR_OK) return rv;
    // SoftHSM's answer only decides the return value and is then replaced. The 512 bits match the
    // 64-byte public value; default covers CKM_GOSTR3411, where a digest has no key size.
    switch (type) {
        case CKM_GOSTR3410_KEY_PAIR_GEN:
            *info = {512, 512, CKF_GENERATE_KEY_PAIR};
            break;
        case CKM_GOSTR3410:
            *info = {512, 512, CKF_SIGN | CKF_VERIFY};
            break;
        default:
            *info = {0, 0, CKF_DIGEST};
            break;
    }
    return CKR_OK;
}

}  // namespace p11shim
