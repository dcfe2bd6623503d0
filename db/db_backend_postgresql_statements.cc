/*
 * Keeps up to kCapacity SQL texts with their server-side names in a fixed array of slots, found by
 * hash, length and a byte compare. On a miss in find, the caller takes a slot from victim and then
 * fills it. Both find and fill stamp the shared uses_ counter, which victim compares to pick the
 * least recently used slot. Names come from a separate counter that clear never resets.
 */
#include "db/db_backend_postgresql_statements.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// FNV-1a: cheap, and a mismatch is settled by comparing the texts.
uint64_t text_hash(const char *text, size_t *length) {
    uint64_t hash = 14695981039346656037ull;
    const char *at = text;
    for (; *at != '\0'; ++at) {
        hash ^= static_cast<unsigned char>(*at);
        hash *= 1099511628211ull;
    }
    *length = static_cast<size_t>(at - text);
    return hash;
}

}  // namespace

db_backend_postgresql_statements::slot *db_backend_postgresql_statements::find(const char *sql) {
    size_t length = 0;
    const uint64_t hash = text_hash(sql, &length);
    for (slot &place : slots_) {
        // Hash and length are compared first, so memcmp runs only on slots that already match
        // both.
        if (place.text != nullptr && place.hash == hash && place.length == length &&
            std::memcmp(place.text, sql, length) == 0) {
            place.last_use = ++uses_;
            return &place;
        }
    }
    return nullptr;
}

db_backend_postgresql_statements::slot *db_backend_postgresql_statements::victim() {
    slot *oldest = &slots_[0];
    for (slot &place : slots_) {
        // An empty slot wins at once; its last_use is 0 after being reset.
        if (place.text == nullptr) return &place;
        if (place.last_use < oldest->last_use) oldest = &place;
    }
    return oldest;
}

bool db_backend_postgresql_statements::fill(slot *place, const char *sql) {
    size_t length = 0;
    const uint64_t hash = text_hash(sql, &length);
    // The copy is made before the slot is emptied, so a failed allocation leaves the slot's old
    // statement in place.
    char *copy = static_cast<char *>(std::malloc(length + 1));
    if (copy == nullptr) return false;
    std::memcpy(copy, sql, length + 1);
    empty(place);
    place->text = copy;
    place->length = length;
    place->hash = hash;
    place->last_use = ++uses_;
    // Because names_ only grows, a recycled slot never gets a name used before: the third fill
    // yields vlm_3.
    std::snprintf(place->name, sizeof(place->name), "vlm_%llu",
                  static_cast<unsigned long long>(++names_));
    return true;
}

void db_backend_postgresql_statements::empty(slot *place) {
    std::free(place->text);
    *place = slot{};
}

void db_backend_postgresql_statements::clear() {
    for (slot &place : slots_) empty(&place);
}

size_t db_backend_postgresql_statements::size() const {
    size_t count = 0;
    for (const slot &place : slots_) count += place.text != nullptr;
    return count;
}
