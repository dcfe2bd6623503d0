// Placeholder: forwards the function list of SoftHSM unchanged.
#include <dlfcn.h>

#include <p11-kit/pkcs11.h>

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    static void *library = dlopen(VLM_SOFTHSM_MODULE, RTLD_NOW);
    if (library == nullptr) return CKR_GENERAL_ERROR;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
    return get ? get(list) : CKR_GENERAL_ERROR;
}
