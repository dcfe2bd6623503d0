// PKCS#11 module records and their binding through C_GetFunctionList.
#include "hsm/module.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

namespace keyport {

namespace {

char *copy_text(const char *text) {
    return text != nullptr ? strdup(text) : nullptr;
}

}  // namespace

hsm_module *module_new(const char *repository, const char *token_label, const char *path,
                       const hsm_module_settings *settings) {
    module_ptr module(static_cast<hsm_module *>(std::calloc(1, sizeof(hsm_module))));
    if (module == nullptr) return nullptr;
    module->number = 0;
    module->name = copy_text(repository);
    module->token_label = copy_text(token_label);
    module->path = copy_text(path);
    bool complete = (module->name != nullptr || repository == nullptr) &&
                    (module->token_label != nullptr || token_label == nullptr) &&
                    (module->path != nullptr || path == nullptr);
    if (settings != nullptr) {
        module->settings =
            static_cast<hsm_module_settings *>(std::malloc(sizeof(hsm_module_settings)));
        if (module->settings != nullptr) {
            *module->settings = *settings;
        } else {
            complete = false;
        }
    }
    if (!complete) return nullptr;
    return module.release();
}

bool module_load(hsm_context *ctx, hsm_module *module) {
    // An empty path would make dlopen hand back the program itself, whose
    // dependencies may well export a C_GetFunctionList of their own.
    const bool has_path = module->path != nullptr && module->path[0] != '\0';
    void *library = has_path ? dlopen(module->path, RTLD_NOW) : nullptr;
    void *symbol = library != nullptr ? dlsym(library, "C_GetFunctionList") : nullptr;
    if (symbol == nullptr) {
        hsm_ctx_set_error(ctx, HSM_RC_MODULE_LOAD, "hsm_session_init()",
                          "PKCS#11 module load failed: %s",
                          module->path != nullptr ? module->path : "(null)");
        return false;
    }
    module->library = library;
    // Some modules answer with an error code yet fill the list; the list
    // pointer is what counts.
    module->functions = nullptr;
    reinterpret_cast<CK_C_GetFunctionList>(symbol)(&module->functions);
    if (module->functions == nullptr) {
        hsm_ctx_set_error(ctx, HSM_RC_MODULE_LOAD, "hsm_session_init()",
                          "PKCS#11 module load failed: %s", module->path);
        return false;
    }
    return true;
}

void module_free(hsm_module *module) {
    if (module == nullptr) return;
    std::free(module->name);
    std::free(module->token_label);
    std::free(module->path);
    std::free(module->settings);
    std::free(module);
}

}  // namespace keyport
