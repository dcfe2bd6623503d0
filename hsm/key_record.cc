// The records behind the keys keyport hands out, and their refresh after a
// reconnect.
#include "hsm/key_record.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

namespace keyport {

namespace {

struct key_record {
    keyport_key key{};  // the caller's pointer is this member's address
    byte_vector id;
    uint64_t generation = 0;
};

// Which keys are records, and the lock over every record's handles and
// generation: several threads may use one cached key, and a refresh
// rewrites its handles in place.
struct key_registry {
    std::mutex mutex;
    std::unordered_set<const keyport_key *> records;
};

key_registry &registry() {
    static key_registry instance;
    return instance;
}

key_record *record_of(const keyport_key *key) {
    // key is the record's first member.
    return reinterpret_cast<key_record *>(const_cast<keyport_key *>(key));
}

// Looks the key up again on the session; its record is updated in place.
// Caller holds the registry's lock.
bool refresh(hsm_context *ctx, const hsm_session *session, key_record *record, const char *action) {
    const std::optional<key_handles> found = find_key_handles(ctx, session, record->id);
    if (!found) return false;
    if (found->private_handle == 0) {
        std::string text(record->id.size() * 2, '\0');
        write_hex(record->id, text.data());
        hsm_ctx_set_error(ctx, kInternalFailure, action,
                          "Key %s is no longer on the token of repository %s", text.c_str(),
                          session->module->name);
        return false;
    }
    record->key.private_handle = found->private_handle;
    record->key.public_handle = found->public_handle;
    record->generation = session->generation;
    return true;
}

}  // namespace

keyport_key *new_key(const char *repository, CK_OBJECT_HANDLE private_handle,
                     CK_OBJECT_HANDLE public_handle, std::span<const CK_BYTE> id,
                     uint64_t generation) {
    try {
        auto record = std::make_unique<key_record>();
        record->id.assign(id.begin(), id.end());
        record->generation = generation;
        record->key.private_handle = private_handle;
        record->key.public_handle = public_handle;
        record->key.repository = strdup(repository != nullptr ? repository : "");
        if (record->key.repository == nullptr) return nullptr;
        key_registry &keys = registry();
        std::lock_guard lock(keys.mutex);
        keys.records.insert(&record->key);
        return &record.release()->key;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

bool free_key_record(keyport_key *key) {
    key_registry &keys = registry();
    {
        std::lock_guard lock(keys.mutex);
        if (keys.records.erase(key) == 0) return false;
    }
    std::free(key->repository);
    delete record_of(key);
    return true;
}

std::optional<keyport_key> current_key(hsm_context *ctx, const hsm_session *session,
                                       const keyport_key *key, const char *action) {
    key_registry &keys = registry();
    std::lock_guard lock(keys.mutex);
    if (!keys.records.contains(key)) return *key;
    key_record *record = record_of(key);
    if (record->generation != session->generation && !refresh(ctx, session, record, action)) {
        return std::nullopt;
    }
    return record->key;
}

void clear_key_handles(keyport_key *key, bool private_gone, bool public_gone) {
    std::lock_guard lock(registry().mutex);
    if (private_gone) key->private_handle = 0;
    if (public_gone) key->public_handle = 0;
}

}  // namespace keyport
