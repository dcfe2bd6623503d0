// Keys on the tokens: listing, lookup by ID, the ID itself and removal.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <unordered_map>

#include "hsm/internal.h"
#include "hsm/key_record.h"
#include "hsm/session.h"

namespace keyport {

namespace {

constexpr CK_ULONG kFindBatch = 100;
constexpr uint64_t kMaxTableEntries = (uint64_t{1} << 61) - 1;
constexpr const char *kListAction = "hsm_list_keys_session_internal";
const memory_failure kKeysTableMemory{kListAction, "Error allocating memory for keys table (OOM)"};
// Results of hsm_remove_key, fixed by the API.
constexpr int kRemoved = 0;
constexpr int kRemoveNoKey = -1;
constexpr int kRemoveNoSession = -2;
constexpr int kRemovePrivateFailed = -3;
constexpr int kRemovePublicFailed = -4;

// The keys made so far; a failure halfway frees them all.
using key_list = std::vector<key_ptr>;

constexpr find_actions kListPrivate{"Find objects init", "Find first object", "Find objects final"};
constexpr find_actions kFindObject{"Find objects init", "Find object", "Find object final"};
constexpr size_t kNoLimit = SIZE_MAX;

// The objects matching `match` in the token's order, at most `limit`:
// C_FindObjectsInit, C_FindObjects in batches until the token has no more
// (or the limit is reached), C_FindObjectsFinal. nullopt after recording a
// failure; a failed search is still ended.
std::optional<std::vector<CK_OBJECT_HANDLE>> find_objects(hsm_context *ctx,
                                                          const hsm_session *session,
                                                          std::span<CK_ATTRIBUTE> match,
                                                          const find_actions &actions,
                                                          size_t limit = kNoLimit) {
    CK_FUNCTION_LIST_PTR p11 = session->module->functions;
    CK_RV rv = p11->C_FindObjectsInit(session->session, match.data(), match.size());
    if (rv == CKR_OPERATION_ACTIVE) {
        // A search whose C_FindObjectsFinal failed is still open on the
        // session, and would refuse every later one: end it and start again
        // once. Should that fail too, the first answer is the one recorded.
        (void)p11->C_FindObjectsFinal(session->session);
        if (p11->C_FindObjectsInit(session->session, match.data(), match.size()) == CKR_OK) {
            rv = CKR_OK;
        }
    }
    if (check_rv(ctx, rv, actions.init)) return std::nullopt;
    std::vector<CK_OBJECT_HANDLE> handles;
    while (handles.size() < limit) {
        CK_OBJECT_HANDLE batch[kFindBatch];
        const CK_ULONG room = std::min<size_t>(kFindBatch, limit - handles.size());
        CK_ULONG found = 0;
        rv = p11->C_FindObjects(session->session, batch, room, &found);
        if (check_rv(ctx, rv, actions.find)) {
            check_rv(ctx, p11->C_FindObjectsFinal(session->session), "Find objects cleanup");
            return std::nullopt;
        }
        if (found == 0) break;
        // A module claiming more than the room it was given is not read past it.
        found = std::min(found, room);
        if (handles.size() + found > kMaxTableEntries) {
            hsm_ctx_set_error(ctx, kInternalFailure, kListAction,
                              "Too much object handle returned by HSM to allocate key_handles");
            p11->C_FindObjectsFinal(session->session);
            return std::nullopt;
        }
        handles.insert(handles.end(), batch, batch + found);
    }
    if (check_rv(ctx, p11->C_FindObjectsFinal(session->session), actions.final)) {
        return std::nullopt;
    }
    return handles;
}

// The first object of the class with this ID, kNoObject when the token has
// none, or nullopt when the search failed (recorded): only a search that
// worked may say an object is missing.
constexpr CK_OBJECT_HANDLE kNoObject = 0;
std::optional<CK_OBJECT_HANDLE> find_object(hsm_context *ctx, const hsm_session *session,
                                            CK_OBJECT_CLASS object_class,
                                            std::span<const CK_BYTE> id) {
    CK_ATTRIBUTE match[] = {
        {CKA_CLASS, &object_class, sizeof object_class},
        {CKA_ID, const_cast<CK_BYTE *>(id.data()), id.size()},
    };
    const auto found = find_objects(ctx, session, match, kFindObject, 1);
    if (!found) return std::nullopt;
    return found->empty() ? kNoObject : found->front();
}

std::string id_key(const byte_vector &id) {
    return std::string(id.begin(), id.end());
}

// The public object of each ID, read in one pass over the token's public
// keys: a search per key would scan the whole token each time. The first
// object in the token's order wins, as a per-key search would find it.
// nullopt when the search or an ID read failed: the keys would otherwise be
// listed without public objects they have.
using public_key_map = std::unordered_map<std::string, CK_OBJECT_HANDLE>;
std::optional<public_key_map> public_keys_by_id(hsm_context *ctx, const hsm_session *session) {
    public_key_map by_id;
    auto handles = find_all(ctx, session, CKO_PUBLIC_KEY, kFindObject);
    if (!handles) return std::nullopt;
    by_id.reserve(handles->size());
    for (CK_OBJECT_HANDLE handle : *handles) {
        auto id = read_object_id(ctx, session, handle);
        if (!id) return std::nullopt;
        if (!id->empty()) by_id.emplace(id_key(*id), handle);
    }
    return by_id;
}

// The keys of one session; nullopt when a search or a read fails. A private
// key without an ID is another program's (keyport names every key it makes
// by ID): it is no key of this listing, and the others still are.
std::optional<key_list> list_session(hsm_context *ctx, const hsm_session *session) {
    auto found_private = find_all(ctx, session, CKO_PRIVATE_KEY, kListPrivate);
    if (!found_private) return std::nullopt;
    std::vector<CK_OBJECT_HANDLE> handles;
    std::vector<byte_vector> ids;
    handles.reserve(found_private->size());
    ids.reserve(found_private->size());
    for (CK_OBJECT_HANDLE handle : *found_private) {
        auto id = read_object_id(ctx, session, handle);
        if (!id) return std::nullopt;
        if (id->empty()) continue;
        handles.push_back(handle);
        ids.push_back(std::move(*id));
    }
    public_key_map public_keys;
    if (!handles.empty()) {
        auto found = public_keys_by_id(ctx, session);
        if (!found) return std::nullopt;
        public_keys = std::move(*found);
    }

    key_list keys;
    keys.reserve(handles.size());
    for (size_t i = 0; i < handles.size(); i++) {
        auto match = public_keys.find(id_key(ids[i]));
        key_ptr key(new_key(session->module->name, handles[i],
                            match == public_keys.end() ? 0 : match->second, ids[i],
                            session->generation));
        if (key == nullptr) {
            record_out_of_memory(ctx, kKeysTableMemory);
            return std::nullopt;
        }
        keys.push_back(std::move(key));
    }
    return keys;
}

bool hex_to_bytes(const char *text, byte_vector *bytes) {
    size_t length = std::strlen(text);
    if (length % 2 != 0) return false;
    bytes->resize(length / 2);
    for (size_t i = 0; i < bytes->size(); i++) {
        // Non-hex characters give -1; keep only the nibble so that such text
        // simply names an ID no key has.
        unsigned high = static_cast<unsigned>(ldns_hexdigit_to_int(text[2 * i])) & 0xF;
        unsigned low = static_cast<unsigned>(ldns_hexdigit_to_int(text[2 * i + 1])) & 0xF;
        (*bytes)[i] = static_cast<CK_BYTE>(high << 4 | low);
    }
    return true;
}

}  // namespace

std::optional<std::vector<CK_OBJECT_HANDLE>> find_all(hsm_context *ctx, const hsm_session *session,
                                                      CK_OBJECT_CLASS object_class,
                                                      const find_actions &actions) {
    CK_ATTRIBUTE match{CKA_CLASS, &object_class, sizeof object_class};
    return find_objects(ctx, session, std::span(&match, 1), actions);
}

std::optional<byte_vector> read_object_id(hsm_context *ctx, const hsm_session *session,
                                          CK_OBJECT_HANDLE object) {
    // A token that keeps no CKA_ID for the object answers "attribute type
    // invalid": the object has none, which is no failed read.
    return read_short_attribute(ctx, session, object, CKA_ID, "Get attr value", "Get attr value 2",
                                type_invalid::means_none);
}

void write_hex(std::span<const CK_BYTE> bytes, char *out) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (CK_BYTE byte : bytes) {
        *out++ = kDigits[byte >> 4];
        *out++ = kDigits[byte & 0xF];
    }
}

char *new_hex_text(std::span<const CK_BYTE> bytes) {
    auto *text = static_cast<char *>(std::malloc(bytes.size() * 2 + 1));
    if (text == nullptr) return nullptr;
    write_hex(bytes, text);
    text[bytes.size() * 2] = '\0';
    return text;
}

std::optional<key_handles> find_key_handles(hsm_context *ctx, const hsm_session *session,
                                            std::span<const CK_BYTE> id) {
    const auto private_handle = find_object(ctx, session, CKO_PRIVATE_KEY, id);
    if (!private_handle) return std::nullopt;
    if (*private_handle == kNoObject) return key_handles{};
    const auto public_handle = find_object(ctx, session, CKO_PUBLIC_KEY, id);
    if (!public_handle) return std::nullopt;
    return key_handles{*private_handle, *public_handle};
}

std::optional<key_ptr> key_from_private_handle(hsm_context *ctx, const hsm_session *session,
                                               CK_OBJECT_HANDLE handle) {
    auto id = read_object_id(ctx, session, handle);
    if (!id) return std::nullopt;
    if (id->empty()) return key_ptr();
    const auto public_handle = find_object(ctx, session, CKO_PUBLIC_KEY, *id);
    if (!public_handle) return std::nullopt;
    key_ptr key(new_key(session->module->name, handle, *public_handle, *id, session->generation));
    if (key == nullptr) throw std::bad_alloc();
    return key;
}

std::optional<key_ptr> find_key_by_id_bytes(hsm_context *ctx, std::span<const CK_BYTE> id) {
    for (uint64_t i = 0; i < ctx->session_total; i++) {
        hsm_session *session = ctx->sessions[i];
        if (session == nullptr) continue;
        if (usable_session(ctx, session, "hsm_find_key_by_id()") == nullptr) return std::nullopt;
        const auto handle = find_object(ctx, session, CKO_PRIVATE_KEY, id);
        if (!handle) return std::nullopt;
        if (*handle != kNoObject) return key_from_private_handle(ctx, session, *handle);
    }
    return key_ptr();
}

}  // namespace keyport

using namespace keyport;

extern "C" {

keyport_key **hsm_list_keys(hsm_context *ctx, size_t *count) {
    if (count != nullptr) *count = 0;
    if (ctx == nullptr) return nullptr;
    return guard_memory(ctx, kListAction, static_cast<keyport_key **>(nullptr), [&] {
        key_list all;
        for (uint64_t i = 0; i < ctx->session_total; i++) {
            if (usable_session(ctx, ctx->sessions[i], kListAction) == nullptr) continue;
            if (auto keys = list_session(ctx, ctx->sessions[i])) {
                all.insert(all.end(), std::make_move_iterator(keys->begin()),
                           std::make_move_iterator(keys->end()));
            }
        }
        return release_table<keyport_key>(ctx, all, count, kKeysTableMemory);
    });
}

keyport_key **hsm_list_keys_repository(hsm_context *ctx, size_t *count, const char *repository) {
    if (repository == nullptr) return nullptr;
    if (count != nullptr) *count = 0;
    if (ctx == nullptr) return nullptr;
    const hsm_session *session = hsm_find_repository_session(ctx, repository);
    if (session == nullptr) return nullptr;
    return guard_memory(ctx, kListAction, static_cast<keyport_key **>(nullptr), [&] {
        auto keys = list_session(ctx, session);
        return keys ? release_table<keyport_key>(ctx, *keys, count, kKeysTableMemory) : nullptr;
    });
}

keyport_key *hsm_find_key_by_id(hsm_context *ctx, const char *id) {
    if (ctx == nullptr || id == nullptr) return nullptr;
    return guard_memory(ctx, "hsm_find_key_by_id()", static_cast<keyport_key *>(nullptr), [&] {
        byte_vector bytes;
        if (!hex_to_bytes(id, &bytes)) return static_cast<keyport_key *>(nullptr);
        mutex_lock lock(&_hsm_ctx_mutex);
        std::optional<key_ptr> key = find_key_by_id_bytes(ctx, bytes);
        return key ? key->release() : nullptr;
    });
}

char *hsm_get_key_id(hsm_context *ctx, const keyport_key *key) {
    const hsm_session *session = hsm_session_of_key(ctx, key);
    if (session == nullptr) return nullptr;
    return guard_memory(ctx, "hsm_get_key_id()", static_cast<char *>(nullptr), [&] {
        const std::optional<keyport_key> current =
            current_key(ctx, session, key, "hsm_get_key_id()");
        if (!current) return static_cast<char *>(nullptr);
        auto id = read_object_id(ctx, session, current->private_handle);
        if (!id) return static_cast<char *>(nullptr);
        return new_hex_text(*id);
    });
}

int hsm_remove_key(hsm_context *ctx, keyport_key *key) {
    if (key == nullptr) return kRemoveNoKey;
    const hsm_session *session = hsm_session_of_key(ctx, key);
    if (session == nullptr) return kRemoveNoSession;
    return guard_memory(ctx, "hsm_remove_key()", kRemovePrivateFailed, [&] {
        // Handles of an earlier connection may name other objects now.
        const std::optional<keyport_key> current =
            current_key(ctx, session, key, "hsm_remove_key()");
        if (!current) return kRemovePrivateFailed;
        CK_FUNCTION_LIST_PTR p11 = session->module->functions;
        // The public object goes first: a stop between the two leaves the
        // private key, which every listing finds, rather than a public
        // object no listing shows.
        if (current->public_handle != 0) {
            if (check_rv(ctx, p11->C_DestroyObject(session->session, current->public_handle),
                         "Destroy public key")) {
                return kRemovePublicFailed;
            }
            clear_key_handles(key, false, true);
        }
        if (check_rv(ctx, p11->C_DestroyObject(session->session, current->private_handle),
                     "Destroy private key")) {
            return kRemovePrivateFailed;
        }
        clear_key_handles(key, true, false);
        return kRemoved;
    });
}

void keyport_key_free(keyport_key *key) {
    // Null is tolerated although callers must not pass it: freeing nothing
    // is the only sound answer.
    if (key == nullptr) return;
    if (free_key_record(key)) return;
    // A record the caller filled in itself.
    std::free(key->repository);
    std::free(key);
}

void keyport_key_list_free(keyport_key **keys, size_t count) {
    if (keys == nullptr) return;
    for (size_t i = 0; i < count; i++) keyport_key_free(keys[i]);
    std::free(keys);
}

}  // extern "C"
