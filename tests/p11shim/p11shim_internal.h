// Shared pieces of the test module: the function names, the control state
// and the SoftHSM function list underneath.
#ifndef VLM_TESTS_P11SHIM_INTERNAL_H
#define VLM_TESTS_P11SHIM_INTERNAL_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <p11-kit/pkcs11.h>

// Every function of a version 2.40 function list, in list order.
#define P11SHIM_FUNCTIONS(X) \
    X(C_Initialize)          \
    X(C_Finalize)            \
    X(C_GetInfo)             \
    X(C_GetFunctionList)     \
    X(C_GetSlotList)         \
    X(C_GetSlotInfo)         \
    X(C_GetTokenInfo)        \
    X(C_GetMechanismList)    \
    X(C_GetMechanismInfo)    \
    X(C_InitToken)           \
    X(C_InitPIN)             \
    X(C_SetPIN)              \
    X(C_OpenSession)         \
    X(C_CloseSession)        \
    X(C_CloseAllSessions)    \
    X(C_GetSessionInfo)      \
    X(C_GetOperationState)   \
    X(C_SetOperationState)   \
    X(C_Login)               \
    X(C_Logout)              \
    X(C_CreateObject)        \
    X(C_CopyObject)          \
    X(C_DestroyObject)       \
    X(C_GetObjectSize)       \
    X(C_GetAttributeValue)   \
    X(C_SetAttributeValue)   \
    X(C_FindObjectsInit)     \
    X(C_FindObjects)         \
    X(C_FindObjectsFinal)    \
    X(C_EncryptInit)         \
    X(C_Encrypt)             \
    X(C_EncryptUpdate)       \
    X(C_EncryptFinal)        \
    X(C_DecryptInit)         \
    X(C_Decrypt)             \
    X(C_DecryptUpdate)       \
    X(C_DecryptFinal)        \
    X(C_DigestInit)          \
    X(C_Digest)              \
    X(C_DigestUpdate)        \
    X(C_DigestKey)           \
    X(C_DigestFinal)         \
    X(C_SignInit)            \
    X(C_Sign)                \
    X(C_SignUpdate)          \
    X(C_SignFinal)           \
    X(C_SignRecoverInit)     \
    X(C_SignRecover)         \
    X(C_VerifyInit)          \
    X(C_Verify)              \
    X(C_VerifyUpdate)        \
    X(C_VerifyFinal)         \
    X(C_VerifyRecoverInit)   \
    X(C_VerifyRecover)       \
    X(C_DigestEncryptUpdate) \
    X(C_DecryptDigestUpdate) \
    X(C_SignEncryptUpdate)   \
    X(C_DecryptVerifyUpdate) \
    X(C_GenerateKey)         \
    X(C_GenerateKeyPair)     \
    X(C_WrapKey)             \
    X(C_UnwrapKey)           \
    X(C_DeriveKey)           \
    X(C_SeedRandom)          \
    X(C_GenerateRandom)      \
    X(C_GetFunctionStatus)   \
    X(C_CancelFunction)      \
    X(C_WaitForSlotEvent)

namespace p11shim {

enum class function_id : std::size_t {
#define P11SHIM_ENUM(name) name,
    P11SHIM_FUNCTIONS(P11SHIM_ENUM)
#undef P11SHIM_ENUM
        count
};

std::optional<function_id> function_by_name(std::string_view name);
std::string_view function_name(function_id function);

// The script of P11SHIM_SCRIPT (p11shim_script.cc): read at the first call
// in the process, then its count, lock-sqlite and kill directives for this
// call. Called before the rules see the call; does not return from a kill.
void run_script(function_id function);

// The SoftHSM function list; loaded by C_GetFunctionList, so valid in every
// call the caller makes through our list.
CK_FUNCTION_LIST &real();
bool load_real();

// What the rules say of one call: fail it at once, or forward it and then
// replace its result.
struct injected {
    std::optional<CK_RV> fail;
    std::optional<CK_RV> replace;
};
// Counts a call by the caller and returns what is injected into it.
injected enter(function_id function);

// The count C_GetSlotList reports for a null list, if overridden.
std::optional<CK_ULONG> slot_count_override();

// Attribute overrides in force for one object, as C_GetAttributeValue needs.
struct attribute_override {
    CK_ATTRIBUTE_TYPE type;
    bool class_filter;
    CK_OBJECT_CLASS object_class;
    std::vector<CK_BYTE> value;
};
struct attribute_rule_set {
    std::vector<attribute_override> overrides;
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, CK_ULONG>> second_lengths;
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, CK_ULONG>> first_lengths;
};
attribute_rule_set attribute_rules();

// The label override for a token whose real 32-byte label is `label`.
std::optional<std::string> label_override(const CK_UTF8CHAR (&label)[32]);

void record_sign_mechanism(CK_MECHANISM_TYPE mechanism);
void record_sign_data(const CK_BYTE *data, CK_ULONG length);
void record_digest_mechanism(CK_MECHANISM_TYPE mechanism);
void record_digest_data(const CK_BYTE *data, CK_ULONG length);

// Functions with behaviour of their own (the rest only forward).
CK_RV get_attribute_value(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                          CK_ATTRIBUTE_PTR attributes, CK_ULONG count);
CK_RV get_token_info(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info);
CK_RV get_slot_list(CK_BBOOL token_present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count);
CK_RV get_mechanism_list(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count);
CK_RV get_mechanism_info(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info);
CK_RV generate_key_pair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                        CK_ATTRIBUTE_PTR public_template, CK_ULONG public_count,
                        CK_ATTRIBUTE_PTR private_template, CK_ULONG private_count,
                        CK_OBJECT_HANDLE_PTR public_key, CK_OBJECT_HANDLE_PTR private_key);
CK_RV sign_init(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
CK_RV sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
           CK_ULONG_PTR signature_length);
CK_RV digest_init(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism);
CK_RV digest(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR out,
             CK_ULONG_PTR out_length);

// GOST emulation (p11shim_gost.cc): whether the object carries the GOST
// mark, and the public value X || Y of such a key.
bool is_gost_object(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);
std::optional<std::vector<CK_BYTE>> gost_public_value(CK_SESSION_HANDLE session,
                                                      CK_OBJECT_HANDLE object);

}  // namespace p11shim

#endif
