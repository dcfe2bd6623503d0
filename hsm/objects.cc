// The inventory of key objects on the tokens, and the destruction of one
// object it names.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <unordered_map>

#include "hsm/internal.h"
#include "hsm/key_type.h"
#include "hsm/session.h"

namespace keyport {

namespace {

constexpr const char *kListAction = "hsm_list_objects()";
constexpr const char *kDestroyAction = "hsm_destroy_object()";
const memory_failure kObjectsMemory{kListAction, "Error allocating memory for objects table (OOM)"};
constexpr find_actions kFindKeyObjects{"Find objects init", "Find objects", "Find objects final"};
constexpr const char *kLabelAction = "Get attr value label";
constexpr const char *kLabelValueAction = "Get attr value label 2";
constexpr const char *kClassAction = "Get attr value class";

// The classes the inventory lists, in its order.
constexpr CK_OBJECT_CLASS kKeyClasses[] = {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY};

// Results of hsm_destroy_object, fixed by the API.
constexpr int kDestroyed = 0;
constexpr int kDestroyNoObject = -1;
constexpr int kDestroyNoSession = -2;
constexpr int kDestroyNotListed = -3;
constexpr int kDestroyFailed = -4;

void free_object(keyport_object *object) {
    std::free(object->repository);
    std::free(object->id);
    std::free(object->type_name);
    std::free(object->label);
    std::free(object);
}

using object_ptr = vlm::owned<keyport_object, free_object>;
using object_list = std::vector<object_ptr>;

// What tells one key object from another, besides its handle.
struct object_description {
    CK_OBJECT_HANDLE handle = 0;
    CK_OBJECT_CLASS object_class = 0;
    CK_KEY_TYPE key_type = 0;
    byte_vector id;     // empty: none
    byte_vector label;  // empty: none
};

// The type, ID and label of an object of a known class, or nullopt after
// recording a failed read.
std::optional<object_description> describe(hsm_context *ctx, const hsm_session *session,
                                           CK_OBJECT_HANDLE handle, CK_OBJECT_CLASS object_class) {
    const std::optional<CK_KEY_TYPE> key_type = read_object_key_type(ctx, session, handle);
    if (!key_type) return std::nullopt;
    std::optional<byte_vector> id = read_object_id(ctx, session, handle);
    if (!id) return std::nullopt;
    std::optional<byte_vector> label =
        read_short_attribute(ctx, session, handle, CKA_LABEL, kLabelAction, kLabelValueAction);
    if (!label) return std::nullopt;
    return object_description{handle, object_class, *key_type, std::move(*id), std::move(*label)};
}

// What a size function records when the object's values do not give a
// size (an attribute it lacks or hides, a value the library cannot take),
// as opposed to a token that failed.
bool size_unknown(int error) {
    return error == kInternalFailure || error == static_cast<int>(CKR_ATTRIBUTE_TYPE_INVALID) ||
           error == static_cast<int>(CKR_ATTRIBUTE_SENSITIVE);
}

// The size of `key` by its type's entry: 0 when the type is unknown or its
// values do not give it; nullopt after recording a failed read.
std::optional<unsigned long> key_size(hsm_context *ctx, const hsm_session *session,
                                      const key_type_entry *entry, const keyport_key &key) {
    if (entry == nullptr || (entry->size_needs_public && key.public_handle == 0)) return 0ul;
    // The size functions answer 0 for every reason alike and record it: a
    // context of their own tells an unknown size from a failed read.
    hsm_context reasons{};
    const unsigned long bits = entry->size(&reasons, session, &key);
    if (reasons.error == 0 || size_unknown(reasons.error)) return bits;
    hsm_ctx_set_error(ctx, reasons.error, reasons.error_where, "%s", reasons.error_message);
    return std::nullopt;
}

// A zero-terminated copy of a text attribute, for free(); nullptr when
// memory runs out.
char *new_text(const byte_vector &value) {
    auto *text = static_cast<char *>(std::malloc(value.size() + 1));
    if (text == nullptr) return nullptr;
    std::memcpy(text, value.data(), value.size());
    text[value.size()] = '\0';
    return text;
}

// The caller's record of an object; throws std::bad_alloc when memory
// runs out.
object_ptr new_object(const hsm_session *session, const object_description &object,
                      unsigned long bits) {
    object_ptr record(static_cast<keyport_object *>(std::calloc(1, sizeof(keyport_object))));
    if (record == nullptr) throw std::bad_alloc();
    record->repository = strdup(session->module->name);
    record->object_class = object.object_class;
    record->handle = object.handle;
    record->key_type = object.key_type;
    record->type_name = key_type_name(object.key_type, find_key_type(object.key_type));
    record->bits = bits;
    if (!object.id.empty()) record->id = new_hex_text(object.id);
    if (!object.label.empty()) record->label = new_text(object.label);
    if (record->repository == nullptr || record->type_name == nullptr ||
        (!object.id.empty() && record->id == nullptr) ||
        (!object.label.empty() && record->label == nullptr)) {
        throw std::bad_alloc();
    }
    return record;
}

// What pairs a private object with a public one: key type and ID.
std::string pair_key(const object_description &object) {
    std::string key(reinterpret_cast<const char *>(&object.key_type), sizeof object.key_type);
    key.append(object.id.begin(), object.id.end());
    return key;
}

// The key objects of one session, or nullopt after recording a failure.
std::optional<object_list> list_session(hsm_context *ctx, const hsm_session *session) {
    std::vector<object_description> objects;
    for (CK_OBJECT_CLASS object_class : kKeyClasses) {
        const auto handles = find_all(ctx, session, object_class, kFindKeyObjects);
        if (!handles) return std::nullopt;
        for (CK_OBJECT_HANDLE handle : *handles) {
            auto object = describe(ctx, session, handle, object_class);
            if (!object) return std::nullopt;
            objects.push_back(std::move(*object));
        }
    }
    // A private key is measured with its public object, the first of its
    // type and ID in the token's order, as hsm_get_key_info measures a key
    // hsm_list_keys gave.
    std::unordered_map<std::string, CK_OBJECT_HANDLE> public_objects;
    for (const object_description &object : objects) {
        if (object.object_class == CKO_PUBLIC_KEY && !object.id.empty()) {
            public_objects.emplace(pair_key(object), object.handle);
        }
    }

    object_list list;
    list.reserve(objects.size());
    for (const object_description &object : objects) {
        // A public object measures itself; the size functions read the
        // values of both kinds through the handles of a key.
        keyport_key key{session->module->name, object.handle, object.handle};
        if (object.object_class == CKO_PRIVATE_KEY) {
            const auto match =
                object.id.empty() ? public_objects.end() : public_objects.find(pair_key(object));
            key.public_handle = match == public_objects.end() ? 0 : match->second;
        }
        const auto bits = key_size(ctx, session, find_key_type(object.key_type), key);
        if (!bits) return std::nullopt;
        list.push_back(new_object(session, object, *bits));
    }
    return list;
}

// The sessions a listing reads: the named repository's, or every one of
// ctx. nullopt after recording an unknown repository or a session of an
// earlier connection.
std::optional<std::vector<const hsm_session *>> sessions_to_list(hsm_context *ctx,
                                                                 const char *repository) {
    std::vector<const hsm_session *> sessions;
    if (repository != nullptr) {
        const hsm_session *session = hsm_find_repository_session(ctx, repository);
        if (session == nullptr) return std::nullopt;
        sessions.push_back(session);
        return sessions;
    }
    for (uint64_t i = 0; i < ctx->session_total; i++) {
        if (ctx->sessions[i] == nullptr) continue;
        const hsm_session *session = usable_session(ctx, ctx->sessions[i], kListAction);
        if (session == nullptr) return std::nullopt;
        sessions.push_back(session);
    }
    return sessions;
}

bool same_text(const char *text, const byte_vector &value) {
    if (text == nullptr) return value.empty();
    return std::strlen(text) == value.size() && std::memcmp(text, value.data(), value.size()) == 0;
}

bool same_id(const char *hex, const byte_vector &id) {
    if (hex == nullptr) return id.empty();
    std::string text(id.size() * 2, '\0');
    write_hex(id, text.data());
    return text == hex;
}

// kDestroyed when the record's handle still names the object it describes;
// else kDestroyNotListed or kDestroyFailed, recorded.
int check_listed(hsm_context *ctx, const hsm_session *session, const keyport_object &record) {
    CK_OBJECT_CLASS object_class = 0;
    CK_ATTRIBUTE attribute{CKA_CLASS, &object_class, sizeof object_class};
    const CK_RV rv = session->module->functions->C_GetAttributeValue(session->session,
                                                                     record.handle, &attribute, 1);
    std::optional<object_description> object;
    if (rv != CKR_OBJECT_HANDLE_INVALID) {
        if (check_rv(ctx, rv, kClassAction)) return kDestroyFailed;
        if (attribute.ulValueLen == sizeof object_class && object_class == record.object_class) {
            object = describe(ctx, session, record.handle, object_class);
            if (!object) return kDestroyFailed;
        }
    }
    if (object && object->key_type == record.key_type && same_id(record.id, object->id) &&
        same_text(record.label, object->label)) {
        return kDestroyed;
    }
    hsm_ctx_set_error(ctx, kInternalFailure, kDestroyAction,
                      "Object %lu of repository %s is no longer the one listed", record.handle,
                      record.repository);
    return kDestroyNotListed;
}

}  // namespace

}  // namespace keyport

using namespace keyport;

extern "C" {

keyport_object **hsm_list_objects(hsm_context *ctx, const char *repository, size_t *count) {
    if (count != nullptr) *count = 0;
    if (ctx == nullptr || count == nullptr) return nullptr;
    return guard_memory(ctx, kObjectsMemory, static_cast<keyport_object **>(nullptr), [&] {
        const auto sessions = sessions_to_list(ctx, repository);
        if (!sessions) return static_cast<keyport_object **>(nullptr);
        object_list all;
        for (const hsm_session *session : *sessions) {
            auto objects = list_session(ctx, session);
            if (!objects) return static_cast<keyport_object **>(nullptr);
            all.insert(all.end(), std::make_move_iterator(objects->begin()),
                       std::make_move_iterator(objects->end()));
        }
        return release_table<keyport_object>(ctx, all, count, kObjectsMemory);
    });
}

int hsm_destroy_object(hsm_context *ctx, const keyport_object *object) {
    if (object == nullptr || object->repository == nullptr ||
        std::find(std::begin(kKeyClasses), std::end(kKeyClasses), object->object_class) ==
            std::end(kKeyClasses)) {
        return kDestroyNoObject;
    }
    if (ctx == nullptr) return kDestroyNoSession;
    const hsm_session *session = hsm_find_repository_session(ctx, object->repository);
    if (session == nullptr) return kDestroyNoSession;
    return guard_memory(ctx, kDestroyAction, kDestroyFailed, [&] {
        const int listed = check_listed(ctx, session, *object);
        if (listed != kDestroyed) return listed;
        if (check_rv(ctx,
                     session->module->functions->C_DestroyObject(session->session, object->handle),
                     "Destroy object")) {
            return kDestroyFailed;
        }
        return kDestroyed;
    });
}

void keyport_object_list_free(keyport_object **objects, size_t count) {
    if (objects == nullptr) return;
    for (size_t i = 0; i < count; i++) {
        if (objects[i] != nullptr) free_object(objects[i]);
    }
    std::free(objects);
}

}  // extern "C"
