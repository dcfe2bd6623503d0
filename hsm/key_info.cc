// What a key is: its type, its size in bits, and the printed description.
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hsm/internal.h"
#include "hsm/key_record.h"
#include "hsm/key_type.h"

namespace keyport {

namespace {

constexpr const char *kTypeAction = "Get attr value algorithm type";
// Room for the decimal number of an unknown type; longer ones are cut.
constexpr size_t kTypeNumberRoom = 16;

// A CK_ULONG attribute read in one call; 0 when unreadable or empty.
CK_ULONG read_ulong(hsm_context *ctx, const hsm_session *session, CK_OBJECT_HANDLE object,
                    CK_ATTRIBUTE_TYPE type, const char *action) {
    CK_ULONG value = 0;
    CK_ATTRIBUTE attribute{type, &value, sizeof value};
    if (!get_attribute_values(ctx, session, object, std::span(&attribute, 1), action)) return 0;
    if (static_cast<CK_LONG>(attribute.ulValueLen) <= 0) return 0;
    return value;
}

// The bit length of a big-endian unsigned value.
unsigned long significant_bits(const byte_vector &value) {
    unsigned long bits = 8 * value.size();
    for (CK_BYTE byte : value) {
        bits -= std::countl_zero(byte);
        if (byte != 0) break;
    }
    return bits;
}

}  // namespace

char *key_type_name(CK_KEY_TYPE type, const key_type_entry *entry) {
    if (entry != nullptr) return strdup(entry->name);
    auto *name = static_cast<char *>(std::malloc(kTypeNumberRoom));
    if (name != nullptr && std::snprintf(name, kTypeNumberRoom, "%lu", type) < 0) name[0] = '\0';
    return name;
}

unsigned long rsa_key_size(hsm_context *ctx, const hsm_session *session, const keyport_key *key) {
    if (key->public_handle != 0) {
        return read_ulong(ctx, session, key->public_handle, CKA_MODULUS_BITS, kTypeAction);
    }
    // The size is 0 when the modulus cannot be read, for want of memory too.
    return guard_memory(
        ctx, {"hsm_get_key_size_rsa()", "Error allocating memory for modulus"}, 0ul, [&] {
            auto modulus =
                read_attribute(ctx, session, key->private_handle, CKA_MODULUS,
                               "Could not get the size of the modulus of the private key",
                               "Could not get the modulus of the private key");
            return modulus ? significant_bits(*modulus) : 0ul;
        });
}

unsigned long dsa_key_size(hsm_context *ctx, const hsm_session *session, const keyport_key *key) {
    // The length of the prime is all it takes: no value read.
    CK_ATTRIBUTE prime{CKA_PRIME, nullptr, 0};
    if (!get_attribute_values(ctx, session, key->private_handle, std::span(&prime, 1),
                              "Could not get the size of the prime of the private key")) {
        return 0;
    }
    if (prime.ulValueLen == CK_UNAVAILABLE_INFORMATION) return 0;
    return 8 * prime.ulValueLen;
}

unsigned long ecdsa_key_size(hsm_context *ctx, const hsm_session *session, const keyport_key *key) {
    auto point = get_key_ecdsa_value(ctx, session, key);
    // The uncompressed point holds both coordinates: half of it is one.
    return point ? 4 * point->size() : 0;
}

unsigned long eddsa_key_size(hsm_context *ctx, const hsm_session *session, const keyport_key *key) {
    auto point = get_key_eddsa_value(ctx, session, key);
    if (!point) return 0;
    if (point->size() == 32) return 255;
    if (point->size() == 57) return 448;
    return 0;
}

unsigned long gost_key_size(hsm_context *, const hsm_session *, const keyport_key *) {
    return 512;
}

CK_KEY_TYPE key_type_of(hsm_context *ctx, const hsm_session *session, const keyport_key *key) {
    return read_ulong(ctx, session, key->private_handle, CKA_KEY_TYPE, kTypeAction);
}

std::optional<CK_KEY_TYPE> read_key_type(hsm_context *ctx, const hsm_session *session,
                                         const keyport_key *key) {
    return read_object_key_type(ctx, session, key->private_handle);
}

std::optional<CK_KEY_TYPE> read_object_key_type(hsm_context *ctx, const hsm_session *session,
                                                CK_OBJECT_HANDLE object) {
    CK_KEY_TYPE type = 0;
    CK_ATTRIBUTE attribute{CKA_KEY_TYPE, &type, sizeof type};
    if (!get_attribute_values(ctx, session, object, std::span(&attribute, 1), kTypeAction)) {
        return std::nullopt;
    }
    // An empty value is no type either; unlike a failed read it records
    // nothing of its own, so it is taken as CKK_RSA as before.
    if (static_cast<CK_LONG>(attribute.ulValueLen) <= 0) return CKK_RSA;
    return type;
}

}  // namespace keyport

using namespace keyport;

extern "C" {

keyport_key_info *hsm_get_key_info(hsm_context *ctx, const keyport_key *given) {
    const hsm_session *session = hsm_session_of_key(ctx, given);
    if (session == nullptr) return nullptr;
    // Handles of an earlier connection may name other objects now.
    const std::optional<keyport_key> current =
        guard_memory(ctx, "hsm_get_key_info()", std::optional<keyport_key>(),
                     [&] { return current_key(ctx, session, given, "hsm_get_key_info()"); });
    if (!current) return nullptr;
    const keyport_key *key = &*current;
    key_info_ptr info(static_cast<keyport_key_info *>(std::calloc(1, sizeof(keyport_key_info))));
    if (info == nullptr) return nullptr;
    info->id = hsm_get_key_id(ctx, key);
    if (info->id == nullptr) info->id = strdup("");
    info->key_type = key_type_of(ctx, session, key);
    const key_type_entry *entry = find_key_type(info->key_type);
    info->bits = entry != nullptr ? entry->size(ctx, session, key) : 0;
    info->type_name = key_type_name(info->key_type, entry);
    if (info->id == nullptr || info->type_name == nullptr) return nullptr;
    return info.release();
}

void keyport_key_info_free(keyport_key_info *info) {
    if (info == nullptr) return;
    std::free(info->id);
    std::free(info->type_name);
    std::free(info);
}

void hsm_print_key(hsm_context *ctx, keyport_key *key) {
    if (key == nullptr) {
        std::printf("key: <void>\n");
        return;
    }
    key_info_ptr info(hsm_get_key_info(ctx, key));
    if (info == nullptr) {
        std::printf("key: hsm_get_key_info() returned NULL\n");
        return;
    }
    std::printf("key:\n");
    std::printf("\tprivkey handle: %u\n", static_cast<unsigned>(key->private_handle));
    if (key->public_handle != 0) {
        std::printf("\tpubkey handle: %u\n", static_cast<unsigned>(key->public_handle));
    } else {
        std::printf("\tpubkey handle: %s\n", "NULL");
    }
    std::printf("\trepository: %s\n", key->repository);
    std::printf("\talgorithm: %s\n", info->type_name);
    std::printf("\tsize: %lu\n", info->bits);
    std::printf("\tid: %s\n", info->id);
}

}  // extern "C"
