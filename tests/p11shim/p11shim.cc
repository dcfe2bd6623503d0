// Our test PKCS#11 module: a function list whose every entry counts the
// call, fails it when a rule says so, and otherwise forwards it to SoftHSM 2
// (VLM_SOFTHSM_MODULE). A few entries add behaviour of their own; see
// p11shim.h for the control functions and the GOST emulation.
#include <dlfcn.h>

#include <mutex>
#include <tuple>

#include "tests/p11shim/p11shim_internal.h"

namespace p11shim {
namespace {

CK_FUNCTION_LIST *real_list = nullptr;

// A real token whose C_OpenSession or C_*Init fails has opened nothing;
// SoftHSM, whose call succeeded before its result was replaced, has. Close
// or end it again. Ending a sign or digest operation takes a call of its
// own: any answer but CKR_BUFFER_TOO_SMALL ends it.
template <function_id Id, typename... Args>
void undo(Args... args) {
    auto arguments = std::make_tuple(args...);
    if constexpr (Id == function_id::C_OpenSession) {
        real().C_CloseSession(*std::get<4>(arguments));
    } else if constexpr (Id == function_id::C_FindObjectsInit) {
        real().C_FindObjectsFinal(std::get<0>(arguments));
    } else if constexpr (Id == function_id::C_SignInit || Id == function_id::C_DigestInit) {
        CK_BYTE data[32] = {};
        CK_BYTE out[2048];
        CK_ULONG length = sizeof out;
        if constexpr (Id == function_id::C_SignInit) {
            real().C_Sign(std::get<0>(arguments), data, sizeof data, out, &length);
        } else {
            real().C_Digest(std::get<0>(arguments), data, sizeof data, out, &length);
        }
    }
}

// The call as the rules have it: failed at once, or made and its result
// replaced, or made.
template <function_id Id, typename Call, typename... Args>
CK_RV run(Call &&call, Args... args) {
    const injected rules = enter(Id);
    if (rules.fail) return *rules.fail;
    const CK_RV rv = call(args...);
    if (!rules.replace) return rv;
    if (rv == CKR_OK) undo<Id>(args...);
    return *rules.replace;
}

// Deduces a function's parameters from its CK_C_* pointer type, so one
// template forwards every entry of the list.
template <typename F>
struct forwarded;

template <typename... Args>
struct forwarded<CK_RV (*)(Args...)> {
    template <function_id Id, auto Member>
    static CK_RV call(Args... args) {
        return run<Id>([](Args... a) { return (real().*Member)(a...); }, args...);
    }
};

// Entries with behaviour of their own still count and fail like the rest.
template <typename F>
struct checked;

template <typename... Args>
struct checked<CK_RV (*)(Args...)> {
    template <function_id Id, CK_RV (*Handler)(Args...)>
    static CK_RV call(Args... args) {
        return run<Id>(Handler, args...);
    }
};

CK_RV get_function_list(CK_FUNCTION_LIST_PTR_PTR list);

#define P11SHIM_FORWARD(name) forwarded<CK_##name>::call<function_id::name, &CK_FUNCTION_LIST::name>
#define P11SHIM_OWN(name, handler) checked<CK_##name>::call<function_id::name, handler>

CK_FUNCTION_LIST function_list = {
    {2, 40},
    P11SHIM_FORWARD(C_Initialize),
    P11SHIM_FORWARD(C_Finalize),
    P11SHIM_FORWARD(C_GetInfo),
    get_function_list,
    P11SHIM_OWN(C_GetSlotList, get_slot_list),
    P11SHIM_FORWARD(C_GetSlotInfo),
    P11SHIM_OWN(C_GetTokenInfo, get_token_info),
    P11SHIM_OWN(C_GetMechanismList, get_mechanism_list),
    P11SHIM_OWN(C_GetMechanismInfo, get_mechanism_info),
    P11SHIM_FORWARD(C_InitToken),
    P11SHIM_FORWARD(C_InitPIN),
    P11SHIM_FORWARD(C_SetPIN),
    P11SHIM_FORWARD(C_OpenSession),
    P11SHIM_FORWARD(C_CloseSession),
    P11SHIM_FORWARD(C_CloseAllSessions),
    P11SHIM_FORWARD(C_GetSessionInfo),
    P11SHIM_FORWARD(C_GetOperationState),
    P11SHIM_FORWARD(C_SetOperationState),
    P11SHIM_FORWARD(C_Login),
    P11SHIM_FORWARD(C_Logout),
    P11SHIM_FORWARD(C_CreateObject),
    P11SHIM_FORWARD(C_CopyObject),
    P11SHIM_FORWARD(C_DestroyObject),
    P11SHIM_FORWARD(C_GetObjectSize),
    P11SHIM_OWN(C_GetAttributeValue, get_attribute_value),
    P11SHIM_FORWARD(C_SetAttributeValue),
    P11SHIM_FORWARD(C_FindObjectsInit),
    P11SHIM_FORWARD(C_FindObjects),
    P11SHIM_FORWARD(C_FindObjectsFinal),
    P11SHIM_FORWARD(C_EncryptInit),
    P11SHIM_FORWARD(C_Encrypt),
    P11SHIM_FORWARD(C_EncryptUpdate),
    P11SHIM_FORWARD(C_EncryptFinal),
    P11SHIM_FORWARD(C_DecryptInit),
    P11SHIM_FORWARD(C_Decrypt),
    P11SHIM_FORWARD(C_DecryptUpdate),
    P11SHIM_FORWARD(C_DecryptFinal),
    P11SHIM_OWN(C_DigestInit, digest_init),
    P11SHIM_OWN(C_Digest, digest),
    P11SHIM_FORWARD(C_DigestUpdate),
    P11SHIM_FORWARD(C_DigestKey),
    P11SHIM_FORWARD(C_DigestFinal),
    P11SHIM_OWN(C_SignInit, sign_init),
    P11SHIM_OWN(C_Sign, sign),
    P11SHIM_FORWARD(C_SignUpdate),
    P11SHIM_FORWARD(C_SignFinal),
    P11SHIM_FORWARD(C_SignRecoverInit),
    P11SHIM_FORWARD(C_SignRecover),
    P11SHIM_FORWARD(C_VerifyInit),
    P11SHIM_FORWARD(C_Verify),
    P11SHIM_FORWARD(C_VerifyUpdate),
    P11SHIM_FORWARD(C_VerifyFinal),
    P11SHIM_FORWARD(C_VerifyRecoverInit),
    P11SHIM_FORWARD(C_VerifyRecover),
    P11SHIM_FORWARD(C_DigestEncryptUpdate),
    P11SHIM_FORWARD(C_DecryptDigestUpdate),
    P11SHIM_FORWARD(C_SignEncryptUpdate),
    P11SHIM_FORWARD(C_DecryptVerifyUpdate),
    P11SHIM_FORWARD(C_GenerateKey),
    P11SHIM_OWN(C_GenerateKeyPair, generate_key_pair),
    P11SHIM_FORWARD(C_WrapKey),
    P11SHIM_FORWARD(C_UnwrapKey),
    P11SHIM_FORWARD(C_DeriveKey),
    P11SHIM_FORWARD(C_SeedRandom),
    P11SHIM_FORWARD(C_GenerateRandom),
    P11SHIM_FORWARD(C_GetFunctionStatus),
    P11SHIM_FORWARD(C_CancelFunction),
    P11SHIM_FORWARD(C_WaitForSlotEvent),
};

CK_RV get_function_list(CK_FUNCTION_LIST_PTR_PTR list) {
    if (auto rv = enter(function_id::C_GetFunctionList).fail) return *rv;
    if (list == nullptr) return CKR_ARGUMENTS_BAD;
    if (!load_real()) return CKR_GENERAL_ERROR;
    *list = &function_list;
    return CKR_OK;
}

}  // namespace

bool load_real() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Kept loaded for the life of the process: SoftHSM does not take
        // well to being unloaded and loaded again.
        void *library = dlopen(VLM_SOFTHSM_MODULE, RTLD_NOW | RTLD_NODELETE);
        if (library == nullptr) return;
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
        CK_FUNCTION_LIST_PTR list = nullptr;
        if (get != nullptr && get(&list) == CKR_OK) real_list = list;
    });
    return real_list != nullptr;
}

CK_FUNCTION_LIST &real() {
    return *real_list;
}

}  // namespace p11shim

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(
    CK_FUNCTION_LIST_PTR_PTR list) {
    return p11shim::get_function_list(list);
}
