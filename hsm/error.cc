// The pending error of a context: first failure wins until hsm_get_error
// reads it. Also the names of PKCS#11 results.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hsm/internal.h"

namespace keyport {

namespace {

// A PKCS#11 result paired with the spelling of its constant; kRvNames is an array of these,
// searched in order by rv_name.
struct named_rv {
    CK_RV rv;
    const char *name;
};

// Stringizes its argument, so each entry's text is exactly the name of the constant it was built
// from.
#define KEYPORT_RV(name) \
    { name, #name }
// Every result of PKCS#11 3.0, under the names of p11-kit's header; the
// one table of them.
constexpr named_rv kRvNames[] = {
    KEYPORT_RV(CKR_OK),
    KEYPORT_RV(CKR_CANCEL),
    KEYPORT_RV(CKR_HOST_MEMORY),
    KEYPORT_RV(CKR_SLOT_ID_INVALID),
    KEYPORT_RV(CKR_GENERAL_ERROR),
    KEYPORT_RV(CKR_FUNCTION_FAILED),
    KEYPORT_RV(CKR_ARGUMENTS_BAD),
    KEYPORT_RV(CKR_NO_EVENT),
    KEYPORT_RV(CKR_NEED_TO_CREATE_THREADS),
    KEYPORT_RV(CKR_CANT_LOCK),
    KEYPORT_RV(CKR_ATTRIBUTE_READ_ONLY),
    KEYPORT_RV(CKR_ATTRIBUTE_SENSITIVE),
    KEYPORT_RV(CKR_ATTRIBUTE_TYPE_INVALID),
    KEYPORT_RV(CKR_ATTRIBUTE_VALUE_INVALID),
    KEYPORT_RV(CKR_ACTION_PROHIBITED),
    KEYPORT_RV(CKR_DATA_INVALID),
    KEYPORT_RV(CKR_DATA_LEN_RANGE),
    KEYPORT_RV(CKR_DEVICE_ERROR),
    KEYPORT_RV(CKR_DEVICE_MEMORY),
    KEYPORT_RV(CKR_DEVICE_REMOVED),
    KEYPORT_RV(CKR_ENCRYPTED_DATA_INVALID),
    KEYPORT_RV(CKR_ENCRYPTED_DATA_LEN_RANGE),
    KEYPORT_RV(CKR_FUNCTION_CANCELED),
    KEYPORT_RV(CKR_FUNCTION_NOT_PARALLEL),
    KEYPORT_RV(CKR_FUNCTION_NOT_SUPPORTED),
    KEYPORT_RV(CKR_KEY_HANDLE_INVALID),
    KEYPORT_RV(CKR_KEY_SIZE_RANGE),
    KEYPORT_RV(CKR_KEY_TYPE_INCONSISTENT),
    KEYPORT_RV(CKR_KEY_NOT_NEEDED),
    KEYPORT_RV(CKR_KEY_CHANGED),
    KEYPORT_RV(CKR_KEY_NEEDED),
    KEYPORT_RV(CKR_KEY_INDIGESTIBLE),
    KEYPORT_RV(CKR_KEY_FUNCTION_NOT_PERMITTED),
    KEYPORT_RV(CKR_KEY_NOT_WRAPPABLE),
    KEYPORT_RV(CKR_KEY_UNEXTRACTABLE),
    KEYPORT_RV(CKR_MECHANISM_INVALID),
    KEYPORT_RV(CKR_MECHANISM_PARAM_INVALID),
    KEYPORT_RV(CKR_OBJECT_HANDLE_INVALID),
    KEYPORT_RV(CKR_OPERATION_ACTIVE),
    KEYPORT_RV(CKR_OPERATION_NOT_INITIALIZED),
    KEYPORT_RV(CKR_PIN_INCORRECT),
    KEYPORT_RV(CKR_PIN_INVALID),
    KEYPORT_RV(CKR_PIN_LEN_RANGE),
    KEYPORT_RV(CKR_PIN_EXPIRED),
    KEYPORT_RV(CKR_PIN_LOCKED),
    KEYPORT_RV(CKR_SESSION_CLOSED),
    KEYPORT_RV(CKR_SESSION_COUNT),
    KEYPORT_RV(CKR_SESSION_HANDLE_INVALID),
    KEYPORT_RV(CKR_SESSION_PARALLEL_NOT_SUPPORTED),
    KEYPORT_RV(CKR_SESSION_READ_ONLY),
    KEYPORT_RV(CKR_SESSION_EXISTS),
    KEYPORT_RV(CKR_SESSION_READ_ONLY_EXISTS),
    KEYPORT_RV(CKR_SESSION_READ_WRITE_SO_EXISTS),
    KEYPORT_RV(CKR_SIGNATURE_INVALID),
    KEYPORT_RV(CKR_SIGNATURE_LEN_RANGE),
    KEYPORT_RV(CKR_TEMPLATE_INCOMPLETE),
    KEYPORT_RV(CKR_TEMPLATE_INCONSISTENT),
    KEYPORT_RV(CKR_TOKEN_NOT_PRESENT),
    KEYPORT_RV(CKR_TOKEN_NOT_RECOGNIZED),
    KEYPORT_RV(CKR_TOKEN_WRITE_PROTECTED),
    KEYPORT_RV(CKR_UNWRAPPING_KEY_HANDLE_INVALID),
    KEYPORT_RV(CKR_UNWRAPPING_KEY_SIZE_RANGE),
    KEYPORT_RV(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT),
    KEYPORT_RV(CKR_USER_ALREADY_LOGGED_IN),
    KEYPORT_RV(CKR_USER_NOT_LOGGED_IN),
    KEYPORT_RV(CKR_USER_PIN_NOT_INITIALIZED),
    KEYPORT_RV(CKR_USER_TYPE_INVALID),
    KEYPORT_RV(CKR_USER_ANOTHER_ALREADY_LOGGED_IN),
    KEYPORT_RV(CKR_USER_TOO_MANY_TYPES),
    KEYPORT_RV(CKR_WRAPPED_KEY_INVALID),
    KEYPORT_RV(CKR_WRAPPED_KEY_LEN_RANGE),
    KEYPORT_RV(CKR_WRAPPING_KEY_HANDLE_INVALID),
    KEYPORT_RV(CKR_WRAPPING_KEY_SIZE_RANGE),
    KEYPORT_RV(CKR_WRAPPING_KEY_TYPE_INCONSISTENT),
    KEYPORT_RV(CKR_RANDOM_SEED_NOT_SUPPORTED),
    KEYPORT_RV(CKR_RANDOM_NO_RNG),
    KEYPORT_RV(CKR_DOMAIN_PARAMS_INVALID),
    KEYPORT_RV(CKR_CURVE_NOT_SUPPORTED),
    KEYPORT_RV(CKR_BUFFER_TOO_SMALL),
    KEYPORT_RV(CKR_SAVED_STATE_INVALID),
    KEYPORT_RV(CKR_INFORMATION_SENSITIVE),
    KEYPORT_RV(CKR_STATE_UNSAVEABLE),
    KEYPORT_RV(CKR_CRYPTOKI_NOT_INITIALIZED),
    KEYPORT_RV(CKR_CRYPTOKI_ALREADY_INITIALIZED),
    KEYPORT_RV(CKR_MUTEX_BAD),
    KEYPORT_RV(CKR_MUTEX_NOT_LOCKED),
    KEYPORT_RV(CKR_NEW_PIN_MODE),
    KEYPORT_RV(CKR_NEXT_OTP),
    // Modules built on the OASIS headers return these five at 0x1b5-0x1b9;
    // p11-kit's header keeps an earlier draft's values (below), which modules
    // built on it return. Both are named.
    {0x1b5, "CKR_EXCEEDED_MAX_ITERATIONS"},
    {0x1b6, "CKR_FIPS_SELF_TEST_FAILED"},
    {0x1b7, "CKR_LIBRARY_LOAD_FAILED"},
    {0x1b8, "CKR_PIN_TOO_WEAK"},
    {0x1b9, "CKR_PUBLIC_KEY_INVALID"},
    KEYPORT_RV(CKR_EXCEEDED_MAX_ITERATIONS),
    KEYPORT_RV(CKR_FIPS_SELF_TEST_FAILED),
    KEYPORT_RV(CKR_LIBRARY_LOAD_FAILED),
    KEYPORT_RV(CKR_PIN_TOO_WEAK),
    KEYPORT_RV(CKR_PUBLIC_KEY_INVALID),
    KEYPORT_RV(CKR_FUNCTION_REJECTED),
    // New in 3.0; p11-kit's header lacks them.
    {0x201, "CKR_TOKEN_RESOURCE_EXCEEDED"},
    {0x202, "CKR_OPERATION_CANCEL_FAILED"},
    KEYPORT_RV(CKR_VENDOR_DEFINED),
};
#undef KEYPORT_RV

// rv_name returns this very pointer for any code missing from kRvNames, and check_rv compares
// pointers, not text, to tell an unnamed code from a named one.
constexpr const char *kUnknownResult = "Unknown error";

// Every text built here, including the copy hsm_get_error allocates, is bounded by the context's
// error_message array, so the joined "where: what" text is cut to the same size as the message
// alone.
constexpr size_t kMessageSize = sizeof(hsm_context::error_message);

}  // namespace

// The first matching entry wins, so where two entries carry the same value the earlier name is the
// one returned.
const char *rv_name(CK_RV rv) {
    for (const named_rv &entry : kRvNames) {
        if (entry.rv == rv) return entry.name;
    }
    return kUnknownResult;
}

// Gives kRvOk for CKR_OK and kRvFailed for anything else, so callers write `if (check_rv(...))
// return`. A null ctx, or one with an error already pending, still gets kRvFailed but records
// nothing, keeping the first failure's text.
int check_rv(hsm_context *ctx, CK_RV rv, const char *action) {
    if (rv == CKR_OK) return kRvOk;
    if (ctx != nullptr && ctx->error == 0) {
        // The pending code is 32 bits wide; vendor values keep their low bits.
        ctx->error = static_cast<int>(static_cast<uint32_t>(rv));
        ctx->error_where = action;
        const char *name = rv_name(rv);
        // A code without a name is shown whole: the pending code may have
        // lost its high bits, and a vendor's manual lists it by number.
        if (name == kUnknownResult) {
            // For example, rv 0x80000001 has no entry and becomes "Unknown error (0x80000001)".
            std::snprintf(ctx->error_message, kMessageSize, "%s (0x%lx)", name, rv);
        } else {
            std::snprintf(ctx->error_message, kMessageSize, "%s", name);
        }
    }
    return kRvFailed;
}

void record_out_of_memory(hsm_context *ctx, const memory_failure &failure) noexcept {
    // The message goes through "%s", so a percent sign in it is printed as it stands rather than
    // read as a conversion.
    hsm_ctx_set_error(ctx, kInternalFailure, failure.action, "%s", failure.message);
}

}  // namespace keyport

extern "C" {

// First failure wins: a null ctx or a pending error leaves everything unchanged, and the variadic
// arguments are then never read. The action pointer is stored, not copied, so it must stay valid
// until the error is read; the callers shown pass string literals.
void hsm_ctx_set_error(hsm_context *ctx, int error, const char *action, const char *message, ...) {
    if (ctx == nullptr || ctx->error != 0) return;
    ctx->error = error;
    ctx->error_where = action;
    if (message == nullptr) {
        // An empty message is later shown as "unknown error" by hsm_get_error.
        ctx->error_message[0] = '\0';
        return;
    }
    va_list args;
    va_start(args, message);
    // vsnprintf cuts the text to kMessageSize - 1 characters and always terminates it.
    std::vsnprintf(ctx->error_message, keyport::kMessageSize, message, args);
    va_end(args);
}

// A null ctx means the global context. The returned text is the caller's to free; when malloc
// fails, a strdup'd fixed text is returned instead, and strdup itself can give nullptr.
char *hsm_get_error(hsm_context *ctx) {
    if (ctx == nullptr) ctx = _hsm_ctx;
    if (ctx == nullptr || ctx->error == 0) return nullptr;
    // Clearing only the code lets the next failure be recorded; where and message stay in the
    // context and are read below before anything can overwrite them.
    ctx->error = 0;
    const char *where = ctx->error_where != nullptr ? ctx->error_where : "unknown()";
    const char *what = ctx->error_message[0] ? ctx->error_message : "unknown error";
    auto *text = static_cast<char *>(std::malloc(keyport::kMessageSize));
    if (text == nullptr) return strdup("keyport memory allocation failed");
    // Texts longer than the buffer are cut, as the message itself was.
    if (std::snprintf(text, keyport::kMessageSize, "%s: %s", where, what) < 0) text[0] = '\0';
    return text;
}

void hsm_print_error(hsm_context *ctx) {
    // Reading the error through hsm_get_error also clears it, so printing consumes the pending
    // error; text_ptr holds the allocated text for the rest of the call.
    keyport::text_ptr text(hsm_get_error(ctx));
    if (text == nullptr) {
        // Reached both when nothing is pending and when the fallback strdup failed.
        std::fputs("Unknown error\n", stderr);
        return;
    }
    std::fprintf(stderr, "%s\n", text.get());
}

}  // extern "C"
