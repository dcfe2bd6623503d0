// Loading and unloading of PKCS#11 modules. Internal to keyport.
#ifndef KEYPORT_MODULE_H
#define KEYPORT_MODULE_H

#include "hsm/internal.h"

namespace keyport {

// A module record with owned copies of the texts, the settings and the PIN
// to keep for reconnecting (settings and pin may be null), not yet loaded;
// nullptr when memory runs out.
hsm_module *module_new(const char *repository, const char *token_label, const char *path,
                       const hsm_module_settings *settings, const char *pin);

// dlopen (RTLD_NOW) and C_GetFunctionList. A path with a slash must name a
// regular file (or a link to one): dlopen would wait for ever on a FIFO. On
// failure records HSM_RC_MODULE_LOAD in ctx, with the path and the reason
// (stat's or dlerror's, a missing C_GetFunctionList), and returns false.
bool module_load(hsm_context *ctx, hsm_module *module);

// Frees the record and its copies (the PIN wiped); the shared object stays
// loaded.
void module_free(hsm_module *module);

// Owns a module record until it is handed to a session.
using module_ptr = vlm::owned<hsm_module, module_free>;

}  // namespace keyport

#endif
