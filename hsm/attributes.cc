// The two-step PKCS#11 attribute read: lengths first, then the values into
// buffers of exactly those lengths.
#include "hsm/internal.h"

namespace keyport {

bool read_attributes(hsm_context *ctx, const hsm_session *session, CK_OBJECT_HANDLE object,
                     std::span<const AttributeRead> reads, const char *length_action,
                     const char *value_action) {
    if (session == nullptr || session->module == nullptr || reads.empty()) return false;
    CK_FUNCTION_LIST_PTR p11 = session->module->functions;

    std::vector<CK_ATTRIBUTE> attributes(reads.size());
    for (size_t i = 0; i < reads.size(); i++)
        attributes[i] = CK_ATTRIBUTE{reads[i].type, nullptr, 0};
    CK_RV rv =
        p11->C_GetAttributeValue(session->session, object, attributes.data(), attributes.size());
    if (check_rv(ctx, rv, length_action)) return false;

    std::vector<CK_ULONG> lengths(reads.size());
    for (size_t i = 0; i < reads.size(); i++) {
        lengths[i] = attributes[i].ulValueLen;
        if (lengths[i] == CK_UNAVAILABLE_INFORMATION) {
            hsm_ctx_set_error(ctx, -1, length_action, "Attribute 0x%lx is not available",
                              reads[i].type);
            return false;
        }
        reads[i].value->assign(lengths[i], 0);
        attributes[i].pValue = reads[i].value->empty() ? nullptr : reads[i].value->data();
    }
    // Empty values need no second round trip.
    bool all_empty = true;
    for (CK_ULONG length : lengths) all_empty = all_empty && length == 0;
    if (all_empty) return true;

    rv = p11->C_GetAttributeValue(session->session, object, attributes.data(), attributes.size());
    if (check_rv(ctx, rv, value_action)) return false;
    for (size_t i = 0; i < reads.size(); i++) {
        // A module that now claims more than the buffer it was given cannot
        // be trusted with the bytes it wrote; a shorter value is kept short.
        if (attributes[i].ulValueLen > lengths[i]) {
            hsm_ctx_set_error(ctx, -1, value_action,
                              "HSM returned two different lengths for attribute 0x%lx",
                              reads[i].type);
            return false;
        }
        reads[i].value->resize(attributes[i].ulValueLen);
    }
    return true;
}

std::optional<Bytes> read_attribute(hsm_context *ctx, const hsm_session *session,
                                    CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                                    const char *length_action, const char *value_action) {
    Bytes value;
    const AttributeRead read{type, &value};
    if (!read_attributes(ctx, session, object, std::span(&read, 1), length_action, value_action))
        return std::nullopt;
    return value;
}

}  // namespace keyport
