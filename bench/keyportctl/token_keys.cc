#include "bench/keyportctl/token_keys.h"

#include <cstdio>
#include <vector>

#include "bench/keyportctl/measured_run.h"

namespace bench_ctl {

namespace {

std::vector<CK_BYTE> id_bytes(uint32_t n) {
    std::vector<CK_BYTE> id(16, 0x5B);
    for (int i = 0; i < 4; i++) id[12 + i] = static_cast<CK_BYTE>(n >> (24 - 8 * i));
    return id;
}

}  // namespace

std::string key_id(uint32_t n) {
    std::string text;
    char pair[3];
    for (CK_BYTE byte : id_bytes(n)) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

void add_key_pairs(const vlm_test::cryptoki_module &module, CK_SESSION_HANDLE session,
                   uint32_t from, uint32_t to) {
    CK_FUNCTION_LIST_PTR p11 = module.get();
    CK_OBJECT_CLASS private_class = CKO_PRIVATE_KEY, public_class = CKO_PUBLIC_KEY;
    CK_KEY_TYPE type = CKK_EC;
    CK_BBOOL yes = CK_TRUE;
    // The OID of P-256, a private value and an uncompressed point (DER
    // OCTET STRING) that are only the right size: nothing signs here.
    CK_BYTE params[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    std::vector<CK_BYTE> value(32, 0x5A), point(67, 0x22);
    point[0] = 0x04;
    point[1] = 65;
    point[2] = 0x04;
    for (uint32_t n = from; n < to; n++) {
        std::vector<CK_BYTE> id = id_bytes(n);
        CK_ATTRIBUTE private_template[] = {
            {CKA_CLASS, &private_class, sizeof private_class},
            {CKA_KEY_TYPE, &type, sizeof type},
            {CKA_TOKEN, &yes, sizeof yes},
            {CKA_PRIVATE, &yes, sizeof yes},
            {CKA_ID, id.data(), id.size()},
            {CKA_EC_PARAMS, params, sizeof params},
            {CKA_VALUE, value.data(), value.size()},
        };
        CK_ATTRIBUTE public_template[] = {
            {CKA_CLASS, &public_class, sizeof public_class},
            {CKA_KEY_TYPE, &type, sizeof type},
            {CKA_TOKEN, &yes, sizeof yes},
            {CKA_ID, id.data(), id.size()},
            {CKA_EC_PARAMS, params, sizeof params},
            {CKA_EC_POINT, point.data(), point.size()},
        };
        CK_OBJECT_HANDLE object;
        if (p11->C_CreateObject(session, private_template, 7, &object) != CKR_OK ||
            p11->C_CreateObject(session, public_template, 6, &object) != CKR_OK) {
            die("C_CreateObject failed");
        }
    }
}

}  // namespace bench_ctl
