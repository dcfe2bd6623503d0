// Public points of EC and Edwards keys, read from CKA_EC_POINT and taken out
// of their DER wrapper.
#include "hsm/ec_point.h"

namespace keyport {

namespace {

constexpr CK_BYTE kOctetString = 0x04;
constexpr CK_BYTE kUncompressed = 0x04;

struct point_reader {
    const char *action;
    const char *length_mismatch;
    bool uncompressed;
};

constexpr point_reader kEcdsa{
    "hsm_get_key_ecdsa_value()",
    "HSM returned two different length for a same CKA_EC_POINT. Abnormal behaviour detected.",
    true};
constexpr point_reader kEddsa{
    "hsm_get_key_eddsa_value()",
    "HSM returned two different length for the same CKA_EC_POINT. Abnormal behaviour detected.",
    false};

std::optional<byte_vector> read_point(hsm_context *ctx, const hsm_session *session,
                                      const keyport_key *key, const point_reader &reader) {
    if (session == nullptr || key == nullptr) return std::nullopt;
    const exact_length exact{reader.action, reader.length_mismatch};
    std::optional<byte_vector> der = guard_memory(
        ctx, {reader.action, "Error allocating memory for value"}, std::optional<byte_vector>(),
        [&] {
            return read_attribute(ctx, session, key->public_handle, CKA_EC_POINT,
                                  "C_GetAttributeValue", "get attribute value", &exact);
        });
    if (!der) return std::nullopt;
    std::span<const CK_BYTE> content;
    if (const char *problem = unwrap_point(*der, reader.uncompressed, &content);
        problem != nullptr) {
        hsm_ctx_set_error(ctx, kInternalFailure, reader.action, "%s", problem);
        return std::nullopt;
    }
    // The content runs to the end of the value: drop what precedes it in
    // place rather than copy it into a second buffer.
    der->erase(der->begin(), der->begin() + (content.data() - der->data()));
    return der;
}

}  // namespace

const char *unwrap_point(std::span<const CK_BYTE> der, bool uncompressed,
                         std::span<const CK_BYTE> *content) {
    if (der.size() < 2) return "The DER value is too short";
    if (der[0] != kOctetString) return "Invalid identifier octet in the DER value";
    size_t offset = 2;
    if (der[1] == 0x80) return "Indefinite length is not supported in DER values";
    if (der[1] > 0x80) offset += der[1] & 0x7F;
    // The declared length is not checked against the value, but length
    // octets that run past its end leave no content at all.
    if (offset > der.size() || der.size() - offset < 2) return "The value is too short";
    std::span<const CK_BYTE> rest = der.subspan(offset);
    if (uncompressed) {
        if (rest[0] != kUncompressed) return "The value is not uncompressed";
        rest = rest.subspan(1);
    }
    *content = rest;
    return nullptr;
}

std::optional<byte_vector> get_key_ecdsa_value(hsm_context *ctx, const hsm_session *session,
                                               const keyport_key *key) {
    return read_point(ctx, session, key, kEcdsa);
}

std::optional<byte_vector> get_key_eddsa_value(hsm_context *ctx, const hsm_session *session,
                                               const keyport_key *key) {
    return read_point(ctx, session, key, kEddsa);
}

}  // namespace keyport
