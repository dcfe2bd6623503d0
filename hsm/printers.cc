// Diagnostic output on standard output: the context, its sessions and their
// tokens.
#include <cstdio>

#include "hsm/internal.h"
#include "hsm/session.h"

extern "C" {

// Prints the session count, then each slot's pointer followed by that session's details. A null
// context prints nothing. Null entries among the first session_total slots print only their
// address, because hsm_print_session returns on null.
void hsm_print_ctx(hsm_context *ctx) {
    if (ctx == nullptr) return;
    std::printf("CTX Sessions: %lu\n", static_cast<unsigned long>(ctx->session_total));
    for (uint64_t i = 0; i < ctx->session_total; i++) {
        std::printf("\tSession at %p\n", static_cast<void *>(ctx->sessions[i]));
        hsm_print_session(ctx->sessions[i]);
    }
}

// The module is dereferenced without a check, so any non-null session passed here must have its
// module set.
void hsm_print_session(hsm_session *session) {
    if (session == nullptr) return;
    const hsm_module *module = session->module;
    std::printf("\t\tmodule at %p (sym %p)\n", static_cast<const void *>(module),
                static_cast<void *>(module->functions));
    std::printf("\t\tmodule path: %s\n", module->path);
    std::printf("\t\trepository name: %s\n", module->name);
    std::printf("\t\ttoken label: %s\n", module->token_label);
    std::printf("\t\tsess handle: %u\n", static_cast<unsigned>(session->session));
}

// Stops at the first repository whose slot or token info cannot be read and prints nothing for the
// ones after it. The cause is left recorded in ctx by find_slot_by_label or check_rv.
void hsm_print_tokeninfo(hsm_context *ctx) {
    if (ctx == nullptr) return;
    for (uint64_t i = 0; i < ctx->session_total; i++) {
        const hsm_module *module = ctx->sessions[i]->module;
        CK_SLOT_ID slot = 0;
        if (keyport::find_slot_by_label(ctx, module, &slot) != HSM_RC_OK) return;
        CK_TOKEN_INFO info;
        if (keyport::check_rv(ctx, module->functions->C_GetTokenInfo(slot, &info),
                              "C_GetTokenInfo")) {
            return;
        }
        // A blank line goes only between repositories, not before the first.
        if (i > 0) std::printf("\n");
        std::printf("Repository: %s\n", module->name);
        std::printf("\tModule:        %s\n", module->path);
        std::printf("\tSlot:          %lu\n", slot);
        // CK_TOKEN_INFO text fields are space-padded and not NUL-terminated, so the precision
        // bounds each read to the field's width: 32 bytes for label and manufacturer, 16 for model
        // and serial.
        std::printf("\tToken Label:   %.*s\n", 32, reinterpret_cast<const char *>(info.label));
        std::printf("\tManufacturer:  %.*s\n", 32,
                    reinterpret_cast<const char *>(info.manufacturerID));
        std::printf("\tModel:         %.*s\n", 16, reinterpret_cast<const char *>(info.model));
        std::printf("\tSerial:        %.*s\n", 16,
                    reinterpret_cast<const char *>(info.serialNumber));
    }
}

}  // extern "C"
