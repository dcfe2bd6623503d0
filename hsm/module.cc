// PKCS#11 module records and their binding through C_GetFunctionList.
#include "hsm/module.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace keyport {

namespace {

char *copy_text(const char *text) {
    return text != nullptr ? strdup(text) : nullptr;
}

// dlerror's text without the "PATH: " it starts with, so that the message
// names the path once.
const char *without_path(const char *error, const char *path) {
    if (error == nullptr) return "dlopen failed";
    const size_t length = std::strlen(path);
    if (std::strncmp(error, path, length) == 0 && std::strncmp(error + length, ": ", 2) == 0) {
        return error + length + 2;
    }
    return error;
}

}  // namespace

hsm_module *module_new(const char *repository, const char *token_label, const char *path,
                       const hsm_module_settings *settings, const char *pin) {
    module_ptr module(static_cast<hsm_module *>(std::calloc(1, sizeof(hsm_module))));
    if (module == nullptr) return nullptr;
    module->number = 0;
    module->name = copy_text(repository);
    module->token_label = copy_text(token_label);
    module->path = copy_text(path);
    module->pin = copy_text(pin);
    // Kept out of swap where the system allows; it is kept for as long as
    // the module lives. A refusal (no right to lock memory) is no failure.
    if (module->pin != nullptr) mlock(module->pin, std::strlen(module->pin) + 1);
    bool complete = (module->name != nullptr || repository == nullptr) &&
                    (module->token_label != nullptr || token_label == nullptr) &&
                    (module->path != nullptr || path == nullptr) &&
                    (module->pin != nullptr || pin == nullptr);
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
    const char *path = module->path;
    auto failed = [&](const char *reason) {
        hsm_ctx_set_error(ctx, HSM_RC_MODULE_LOAD, "hsm_session_init()",
                          "PKCS#11 module load failed: %s: %s", path != nullptr ? path : "(null)",
                          reason);
        return false;
    };
    // An empty path would make dlopen hand back the program itself, whose
    // dependencies may well export a C_GetFunctionList of their own.
    if (path == nullptr || path[0] == '\0') return failed("no module path");
    // A path with a slash is opened as it is, so it must be a file dlopen
    // can read to its end: a FIFO or a device would block it for ever. A
    // bare name is left to dlopen's search.
    if (std::strchr(path, '/') != nullptr) {
        struct stat status;
        if (stat(path, &status) != 0) return failed(std::strerror(errno));
        if (!S_ISREG(status.st_mode)) return failed("not a regular file");
    }
    // Closed again unless the module is bound.
    vlm::owned<void, dlclose> library(dlopen(path, RTLD_NOW));
    if (library == nullptr) return failed(without_path(dlerror(), path));
    void *symbol = dlsym(library.get(), "C_GetFunctionList");
    if (symbol == nullptr) return failed("no C_GetFunctionList in the module");
    // Some modules answer with an error code yet fill the list; the list
    // pointer is what counts.
    module->functions = nullptr;
    reinterpret_cast<CK_C_GetFunctionList>(symbol)(&module->functions);
    if (module->functions == nullptr) return failed("C_GetFunctionList gave no function list");
    module->library = library.release();
    return true;
}

void module_free(hsm_module *module) {
    if (module == nullptr) return;
    std::free(module->name);
    std::free(module->token_label);
    std::free(module->path);
    std::free(module->settings);
    if (module->pin != nullptr) {
        const size_t length = std::strlen(module->pin);
        explicit_bzero(module->pin, length);
        munlock(module->pin, length + 1);
        std::free(module->pin);
    }
    std::free(module);
}

}  // namespace keyport
