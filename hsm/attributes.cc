// Attribute reads: one C_GetAttributeValue call with its failure recorded,
// the two-step read built on it, lengths first, then the values into
// buffers of exactly those lengths, and the one-call read of short values.
#include "hsm/internal.h"

namespace keyport {

namespace {

// IDs are usually 16 or 20 bytes and labels short: one read into a buffer
// of this size serves them, longer values fall back to the two-step read.
constexpr size_t kShortValue = 64;

}  // namespace

bool get_attribute_values(hsm_context *ctx, const hsm_session *session, CK_OBJECT_HANDLE object,
                          std::span<CK_ATTRIBUTE> attributes, const char *action) {
    const CK_RV rv = session->module->functions->C_GetAttributeValue(
        session->session, object, attributes.data(), attributes.size());
    return check_rv(ctx, rv, action) == kRvOk;
}

bool read_attributes(hsm_context *ctx, const hsm_session *session, CK_OBJECT_HANDLE object,
                     std::span<const attribute_read> reads, const char *length_action,
                     const char *value_action, const exact_length *exact) {
    if (session == nullptr || session->module == nullptr || reads.empty()) return false;

    std::vector<CK_ATTRIBUTE> attributes(reads.size());
    for (size_t i = 0; i < reads.size(); i++) {
        attributes[i] = CK_ATTRIBUTE{reads[i].type, nullptr, 0};
    }
    if (!get_attribute_values(ctx, session, object, attributes, length_action)) return false;

    std::vector<CK_ULONG> lengths(reads.size());
    for (size_t i = 0; i < reads.size(); i++) {
        lengths[i] = attributes[i].ulValueLen;
        if (lengths[i] == CK_UNAVAILABLE_INFORMATION) {
            if (exact == nullptr) {
                hsm_ctx_set_error(ctx, kInternalFailure, length_action,
                                  "Attribute 0x%lx is not available", reads[i].type);
                return false;
            }
            lengths[i] = 0;
        }
        reads[i].value->assign(lengths[i], 0);
        attributes[i].pValue = reads[i].value->empty() ? nullptr : reads[i].value->data();
        attributes[i].ulValueLen = lengths[i];
    }
    // Empty values need no second round trip.
    bool all_empty = true;
    for (CK_ULONG length : lengths) all_empty = all_empty && length == 0;
    if (all_empty) return true;

    if (!get_attribute_values(ctx, session, object, attributes, value_action)) return false;
    for (size_t i = 0; i < reads.size(); i++) {
        const CK_ULONG length = attributes[i].ulValueLen;
        if (exact != nullptr && length != lengths[i]) {
            hsm_ctx_set_error(ctx, kInternalFailure, exact->action, "%s", exact->message);
            return false;
        }
        // A module that now claims more than the buffer it was given cannot
        // be trusted with the bytes it wrote; a shorter value is kept short.
        if (length > lengths[i]) {
            hsm_ctx_set_error(ctx, kInternalFailure, value_action,
                              "HSM returned two different lengths for attribute 0x%lx",
                              reads[i].type);
            return false;
        }
        reads[i].value->resize(length);
    }
    return true;
}

std::optional<byte_vector> read_attribute(hsm_context *ctx, const hsm_session *session,
                                          CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                                          const char *length_action, const char *value_action,
                                          const exact_length *exact) {
    byte_vector value;
    const attribute_read read{type, &value};
    if (!read_attributes(ctx, session, object, std::span(&read, 1), length_action, value_action,
                         exact)) {
        return std::nullopt;
    }
    return value;
}

std::optional<byte_vector> read_short_attribute(hsm_context *ctx, const hsm_session *session,
                                                CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                                                const char *action, const char *second_action,
                                                type_invalid invalid) {
    CK_BYTE buffer[kShortValue];
    CK_ATTRIBUTE attribute{type, buffer, sizeof buffer};
    const CK_RV rv =
        session->module->functions->C_GetAttributeValue(session->session, object, &attribute, 1);
    // Lengths below 1, taken as signed, mean the object has no value.
    const bool none = static_cast<CK_LONG>(attribute.ulValueLen) < 1;
    // A module claiming more than the buffer it filled gets the two-step
    // read, which checks its answers.
    if (rv == CKR_BUFFER_TOO_SMALL ||
        (rv == CKR_OK && !none && attribute.ulValueLen > sizeof buffer)) {
        return read_attribute(ctx, session, object, type, action, second_action);
    }
    if (rv == CKR_ATTRIBUTE_TYPE_INVALID && invalid == type_invalid::means_none) {
        return byte_vector{};
    }
    if (check_rv(ctx, rv, action)) return std::nullopt;
    if (none) return byte_vector{};
    return byte_vector(buffer, buffer + attribute.ulValueLen);
}

}  // namespace keyport
