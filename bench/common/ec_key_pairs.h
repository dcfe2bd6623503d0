// Stand-in key pairs for the benchmarks that list keys: EC P-256 private
// and public objects with the same ID, made with C_CreateObject (generating
// thousands of pairs on SoftHSM would take many minutes, and a listing reads
// the same attributes either way). Nothing signs with them: the private
// value and the point are only the right size.
#ifndef VLM_BENCH_COMMON_EC_KEY_PAIRS_H
#define VLM_BENCH_COMMON_EC_KEY_PAIRS_H

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <vector>

namespace bench {

// The 16-byte ID of pair n.
inline std::vector<CK_BYTE> key_pair_id(uint32_t n) {
    std::vector<CK_BYTE> id(16, 0x5B);
    for (int i = 0; i < 4; i++) id[12 + i] = static_cast<CK_BYTE>(n >> (24 - 8 * i));
    return id;
}

// Pairs from..to-1 in the session, as token objects or as session objects;
// false when the token refuses one.
inline bool add_key_pairs(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session, uint32_t from,
                          uint32_t to, bool token_objects) {
    CK_OBJECT_CLASS private_class = CKO_PRIVATE_KEY, public_class = CKO_PUBLIC_KEY;
    CK_KEY_TYPE type = CKK_EC;
    CK_BBOOL yes = CK_TRUE, on_token = token_objects ? CK_TRUE : CK_FALSE;
    // The OID of P-256 and an uncompressed point as a DER OCTET STRING.
    CK_BYTE params[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    std::vector<CK_BYTE> value(32, 0x5A), point(67, 0x22);
    point[0] = 0x04;
    point[1] = 65;
    point[2] = 0x04;
    for (uint32_t n = from; n < to; n++) {
        std::vector<CK_BYTE> id = key_pair_id(n);
        // Labelled with the ID in hexadecimal, as keyport labels its keys.
        static constexpr char kDigits[] = "0123456789abcdef";
        std::vector<CK_BYTE> label;
        for (CK_BYTE byte : id) {
            label.push_back(static_cast<CK_BYTE>(kDigits[byte >> 4]));
            label.push_back(static_cast<CK_BYTE>(kDigits[byte & 0xF]));
        }
        CK_ATTRIBUTE private_template[] = {
            {CKA_CLASS, &private_class, sizeof private_class},
            {CKA_KEY_TYPE, &type, sizeof type},
            {CKA_TOKEN, &on_token, sizeof on_token},
            {CKA_PRIVATE, &yes, sizeof yes},
            {CKA_ID, id.data(), id.size()},
            {CKA_LABEL, label.data(), label.size()},
            {CKA_EC_PARAMS, params, sizeof params},
            {CKA_VALUE, value.data(), value.size()},
        };
        CK_ATTRIBUTE public_template[] = {
            {CKA_CLASS, &public_class, sizeof public_class}, {CKA_KEY_TYPE, &type, sizeof type},
            {CKA_TOKEN, &on_token, sizeof on_token},         {CKA_ID, id.data(), id.size()},
            {CKA_LABEL, label.data(), label.size()},         {CKA_EC_PARAMS, params, sizeof params},
            {CKA_EC_POINT, point.data(), point.size()},
        };
        CK_OBJECT_HANDLE object;
        if (p11->C_CreateObject(session, private_template, 8, &object) != CKR_OK ||
            p11->C_CreateObject(session, public_template, 7, &object) != CKR_OK) {
            return false;
        }
    }
    return true;
}

}  // namespace bench

#endif
