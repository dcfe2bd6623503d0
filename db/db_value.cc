// Typed values and value sets.
#include "db/db_value.h"

#include "db/owners.h"
#include "db/db_record_private.h"
#include "db/db_value_private.h"

#include <cstdlib>
#include <cstring>

namespace {

// Three-way result of two ordered numbers, -1, 0 or 1.
template <typename T>
int three_way(T a, T b) {
    // Compares instead of subtracting, so no difference can overflow or wrap:
    // three_way<uint32_t>(1, 2) gives -1, whereas 1u - 2u would be a large positive number.
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Walks the set up to its first entry whose text is NULL, which ends the set; a NULL set finds
// nothing. When two entries share a value, the earlier one wins.
const db_enum_t *find_enum_by_value(const db_enum_t *enum_set, int value) {
    for (const db_enum_t *entry = enum_set; (entry != nullptr) && entry->text != nullptr; ++entry) {
        if (entry->value == value) return entry;
    }
    return nullptr;
}

// The same walk, but matched on text with strcmp, so `text` must not be NULL;
// db_value_to_enum_value checks this before calling.
const db_enum_t *find_enum_by_text(const db_enum_t *enum_set, const char *text) {
    for (const db_enum_t *entry = enum_set; (entry != nullptr) && entry->text != nullptr; ++entry) {
        if (std::strcmp(entry->text, text) == 0) return entry;
    }
    return nullptr;
}

// Setting operations all start from an empty value and leave it empty on
// failure, so a half-set value can never escape.
bool settable(const db_value_t *value) {
    // A NULL value counts as not settable, so every db_value_from_* answers DB_ERROR for it
    // without touching anything.
    return value != nullptr && value->type == DB_TYPE_EMPTY;
}

// Capacity classes of value sets: one allocation per set, sized to the
// smallest class that holds the request, keeps the allocator's size classes
// few and reusable when rows of different widths come and go.
constexpr size_t kCapacityClasses[] = {4, 8, 12, 16, 24, 32, 64, 128};
constexpr size_t kMaxValueSetSize = DB_VALUE_SET_MAX_SIZE;

// Picks the smallest class that holds `size`: 5 gives 8, 13 gives 16 and 100 gives 128. A size
// past the last class falls back to kMaxValueSetSize.
size_t capacity_class(size_t size) {
    for (size_t capacity : kCapacityClasses) {
        if (size <= capacity) return capacity;
    }
    return kMaxValueSetSize;
}

// db_value_set_place puts the values right after the header in one block, so the header's size
// must keep that address aligned for db_value_t.
static_assert(sizeof(db_value_set_t) % alignof(db_value_t) == 0,
              "values must follow the set header without padding");

}  // namespace

extern "C" {

db_value_t *db_value_new(void) {
    // All zero is exactly the empty value: type 0, no text, all numbers 0.
    return db_new_zeroed<db_value_t>();
}

// Only the text is owned; enum_text points into the caller's enum set and is not freed.
void db_value_free(db_value_t *value) {
    if (value == nullptr) return;
    std::free(value->text);
    std::free(value);
}

// Assigning a zeroed value also clears the primary key mark, so a reset value is the same as a new
// one.
void db_value_reset(db_value_t *value) {
    if (value == nullptr) return;
    std::free(value->text);
    *value = db_value_t{};
}

// The struct assignment copies the type, every number and the primary key mark. Text is then
// duplicated; if the duplicate fails, `to` is reset, so it is never left half set.
int db_value_copy(db_value_t *to, const db_value_t *from) {
    if (!settable(to) || from == nullptr || from->type == DB_TYPE_EMPTY) return DB_ERROR;
    if (from->type == DB_TYPE_TEXT && from->text == nullptr) return DB_ERROR;
    *to = *from;
    if (from->type == DB_TYPE_TEXT) {
        to->text = strdup(from->text);
        if (to->text == nullptr) {
            db_value_reset(to);
            return DB_ERROR;
        }
    } else {
        // For a non-text type, any text pointer in `from` is cleared, so the two values never
        // share one allocation.
        to->text = nullptr;
    }
    return DB_OK;
}

// Two empty values compare as 0, and an empty value sorts before any other: empty against INT32 5
// gives -1. The PRIMARY_KEY, ANY and REVISION types reach the default case and fail.
int db_value_cmp(const db_value_t *value_a, const db_value_t *value_b, int *result) {
    if (value_a == nullptr || value_b == nullptr || result == nullptr) return DB_ERROR;
    const db_type_t a = value_a->type;
    const db_type_t b = value_b->type;
    if (a == DB_TYPE_EMPTY || b == DB_TYPE_EMPTY) {
        *result = (a == b) ? 0 : (a == DB_TYPE_EMPTY ? -1 : 1);
        return DB_OK;
    }
    if (a == b) {
        switch (a) {
            case DB_TYPE_INT32:
                *result = three_way(value_a->int32, value_b->int32);
                return DB_OK;
            case DB_TYPE_UINT32:
                *result = three_way(value_a->uint32, value_b->uint32);
                return DB_OK;
            case DB_TYPE_INT64:
                *result = three_way(value_a->int64, value_b->int64);
                return DB_OK;
            case DB_TYPE_UINT64:
                *result = three_way(value_a->uint64, value_b->uint64);
                return DB_OK;
            case DB_TYPE_ENUM:
                *result = three_way(value_a->enum_value, value_b->enum_value);
                return DB_OK;
            case DB_TYPE_TEXT:
                if (value_a->text == nullptr || value_b->text == nullptr) return DB_ERROR;
                *result = std::strcmp(value_a->text, value_b->text);
                return DB_OK;
            default:
                return DB_ERROR;
        }
    }
    // Across widths only within the same signedness.
    if (a == DB_TYPE_INT32 && b == DB_TYPE_INT64) {
        *result = three_way<db_type_int64_t>(value_a->int32, value_b->int64);
    } else if (a == DB_TYPE_INT64 && b == DB_TYPE_INT32) {
        *result = three_way<db_type_int64_t>(value_a->int64, value_b->int32);
    } else if (a == DB_TYPE_UINT32 && b == DB_TYPE_UINT64) {
        *result = three_way<db_type_uint64_t>(value_a->uint32, value_b->uint64);
    } else if (a == DB_TYPE_UINT64 && b == DB_TYPE_UINT32) {
        *result = three_way<db_type_uint64_t>(value_a->uint64, value_b->uint32);
    } else {
        // Any other mix of types fails, such as INT32 with UINT32 or TEXT with ENUM.
        return DB_ERROR;
    }
    return DB_OK;
}

// A NULL value reports EMPTY, the same as an unset one.
db_type_t db_value_type(const db_value_t *value) {
    return value != nullptr ? value->type : DB_TYPE_EMPTY;
}

// The pointer points inside the value, so it is good only until the value is reset or freed.
const db_type_int32_t *db_value_int32(const db_value_t *value) {
    return value != nullptr && value->type == DB_TYPE_INT32 ? &value->int32 : nullptr;
}

const db_type_uint32_t *db_value_uint32(const db_value_t *value) {
    return value != nullptr && value->type == DB_TYPE_UINT32 ? &value->uint32 : nullptr;
}

const db_type_int64_t *db_value_int64(const db_value_t *value) {
    return value != nullptr && value->type == DB_TYPE_INT64 ? &value->int64 : nullptr;
}

const db_type_uint64_t *db_value_uint64(const db_value_t *value) {
    return value != nullptr && value->type == DB_TYPE_UINT64 ? &value->uint64 : nullptr;
}

const char *db_value_text(const db_value_t *value) {
    return value != nullptr && value->type == DB_TYPE_TEXT ? value->text : nullptr;
}

int db_value_enum_value(const db_value_t *value, int *enum_value) {
    if (value == nullptr || enum_value == nullptr || value->type != DB_TYPE_ENUM) return DB_ERROR;
    *enum_value = value->enum_value;
    return DB_OK;
}

// Answers DB_OK or DB_ERROR rather than a truth value, so callers compare the result with DB_OK.
int db_value_not_empty(const db_value_t *value) {
    return value != nullptr && value->type != DB_TYPE_EMPTY ? DB_OK : DB_ERROR;
}

// Any non-empty, non-enum type may carry the mark. Only db_value_reset clears it, and
// db_value_copy carries it over.
int db_value_set_primary_key(db_value_t *value) {
    if (value == nullptr || value->type == DB_TYPE_EMPTY || value->type == DB_TYPE_ENUM) {
        return DB_ERROR;
    }
    value->primary_key = 1;
    return DB_OK;
}

int db_value_to_int32(const db_value_t *value, db_type_int32_t *to_int32) {
    return db_value_read_int32(value, to_int32);
}

int db_value_to_uint32(const db_value_t *value, db_type_uint32_t *to_uint32) {
    return db_value_read_uint32(value, to_uint32);
}

// Reads no other width: an INT32 value fails here even though it would fit.
int db_value_to_int64(const db_value_t *value, db_type_int64_t *to_int64) {
    if (value == nullptr || to_int64 == nullptr || value->type != DB_TYPE_INT64) return DB_ERROR;
    *to_int64 = value->int64;
    return DB_OK;
}

int db_value_to_uint64(const db_value_t *value, db_type_uint64_t *to_uint64) {
    if (value == nullptr || to_uint64 == nullptr || value->type != DB_TYPE_UINT64) return DB_ERROR;
    *to_uint64 = value->uint64;
    return DB_OK;
}

// Requiring *to_text to be NULL means a string the caller already holds there is never
// overwritten.
int db_value_to_text(const db_value_t *value, char **to_text) {
    if (value == nullptr || to_text == nullptr || *to_text != nullptr ||
        value->type != DB_TYPE_TEXT || value->text == nullptr) {
        return DB_ERROR;
    }
    char *copy = strdup(value->text);
    if (copy == nullptr) return DB_ERROR;
    *to_text = copy;
    return DB_OK;
}

// An ENUM or INT32 value must be one of the set's values, and a TEXT value must equal an entry's
// text. In each case the stored result is the entry's value, and *to_int is untouched when nothing
// matches.
int db_value_to_enum_value(const db_value_t *value, int *to_int, const db_enum_t *enum_set) {
    if (value == nullptr || to_int == nullptr || enum_set == nullptr) return DB_ERROR;
    const db_enum_t *entry = nullptr;
    switch (value->type) {
        case DB_TYPE_ENUM:
            entry = find_enum_by_value(enum_set, value->enum_value);
            break;
        case DB_TYPE_TEXT:
            if (value->text != nullptr) entry = find_enum_by_text(enum_set, value->text);
            break;
        case DB_TYPE_INT32:
            entry = find_enum_by_value(enum_set, value->int32);
            break;
        default:
            break;
    }
    if (entry == nullptr) return DB_ERROR;
    *to_int = entry->value;
    return DB_OK;
}

int db_value_from_int32(db_value_t *value, db_type_int32_t from_int32) {
    if (!settable(value)) return DB_ERROR;
    // The type is written last, so a failed setter leaves the value EMPTY.
    value->int32 = from_int32;
    value->type = DB_TYPE_INT32;
    return DB_OK;
}

int db_value_from_uint32(db_value_t *value, db_type_uint32_t from_uint32) {
    if (!settable(value)) return DB_ERROR;
    value->uint32 = from_uint32;
    value->type = DB_TYPE_UINT32;
    return DB_OK;
}

int db_value_from_int64(db_value_t *value, db_type_int64_t from_int64) {
    if (!settable(value)) return DB_ERROR;
    value->int64 = from_int64;
    value->type = DB_TYPE_INT64;
    return DB_OK;
}

int db_value_from_uint64(db_value_t *value, db_type_uint64_t from_uint64) {
    if (!settable(value)) return DB_ERROR;
    value->uint64 = from_uint64;
    value->type = DB_TYPE_UINT64;
    return DB_OK;
}

int db_value_from_text(db_value_t *value, const char *from_text) {
    if (!settable(value) || from_text == nullptr) return DB_ERROR;
    // If strdup fails, the type is still EMPTY and the text NULL, so the value stays settable.
    value->text = strdup(from_text);
    if (value->text == nullptr) return DB_ERROR;
    value->type = DB_TYPE_TEXT;
    return DB_OK;
}

int db_value_from_text_length(db_value_t *value, const char *from_text, size_t size) {
    // A zero size fails. strndup stops early at a NUL: "abc" with size 2 stores "ab", and with
    // size 5 it stores "abc".
    if (!settable(value) || from_text == nullptr || !size) return DB_ERROR;
    value->text = strndup(from_text, size);
    if (value->text == nullptr) return DB_ERROR;
    value->type = DB_TYPE_TEXT;
    return DB_OK;
}

int db_value_from_enum_value(db_value_t *value, int enum_value, const db_enum_t *enum_set) {
    if (!settable(value) || enum_set == nullptr) return DB_ERROR;
    const db_enum_t *entry = find_enum_by_value(enum_set, enum_value);
    if (entry == nullptr) return DB_ERROR;
    // enum_text is borrowed from enum_set, which must therefore outlive the value.
    value->enum_value = entry->value;
    value->enum_text = entry->text;
    value->type = DB_TYPE_ENUM;
    return DB_OK;
}

db_value_set_t *db_value_set_new(size_t size) {
    // block_size is 0 for a size of 0 or above the maximum, which makes this answer NULL.
    const size_t bytes = db_value_set_block_size(size);
    if (!bytes) return nullptr;
    // Not calloc: a read makes one set per row, and calloc skips the
    // allocator's per-thread cache.
    void *block = std::malloc(bytes);
    return block != nullptr ? db_value_set_place(block, size) : nullptr;
}

db_value_set_t *db_value_set_clone(const db_value_set_t *from_value_set) {
    if (from_value_set == nullptr) return nullptr;
    // The new set has the same size, with every value starting empty.
    db::value_set_ptr value_set(db_value_set_new(from_value_set->size));
    if (value_set == nullptr) return nullptr;
    for (size_t i = 0; i < from_value_set->size; ++i) {
        const db_value_t *from = &from_value_set->values[i];
        // Empty values are skipped because db_value_copy refuses an empty source; the copy's slot
        // is already empty.
        if (from->type == DB_TYPE_EMPTY) continue;
        if (db_value_copy(&value_set->values[i], from) != DB_OK) return nullptr;
    }
    // The set goes to the caller only after every copy has succeeded.
    return value_set.release();
}

void db_value_set_free(db_value_set_t *value_set) {
    if (value_set == nullptr) return;
    // The texts must be freed before the block, since the values live inside it.
    db_value_set_release(value_set);
    std::free(value_set);
}

size_t db_value_set_size(const db_value_set_t *value_set) {
    return value_set != nullptr ? value_set->size : 0;
}

const db_value_t *db_value_set_at(const db_value_set_t *value_set, size_t at) {
    return value_set != nullptr && at < value_set->size ? &value_set->values[at] : nullptr;
}

db_value_t *db_value_set_get(db_value_set_t *value_set, size_t at) {
    return value_set != nullptr && at < value_set->size ? &value_set->values[at] : nullptr;
}

}  // extern "C"

// Rounds up to the capacity class: 10 values take the header plus 12 values' bytes.
size_t db_value_set_block_size(size_t size) {
    if (!size || size > kMaxValueSetSize) return 0;
    return sizeof(db_value_set_t) + capacity_class(size) * sizeof(db_value_t);
}

// Header plus exactly `size` values, with no rounding to a capacity class.
size_t db_value_set_exact_size(size_t size) {
    if (!size || size > kMaxValueSetSize) return 0;
    return sizeof(db_value_set_t) + size * sizeof(db_value_t);
}

db_value_set_t *db_value_set_place(void *block, size_t size) {
    // Header and values share the block; all-zero bytes are empty values.
    // The capacity beyond `size` is never reached, so it stays as it is.
    std::memset(block, 0, sizeof(db_value_set_t) + size * sizeof(db_value_t));
    // The header sits at the start of the block, and the values pointer is set to the bytes right
    // after it.
    auto *value_set = static_cast<db_value_set_t *>(block);
    value_set->values =
        reinterpret_cast<db_value_t *>(static_cast<char *>(block) + sizeof(db_value_set_t));
    value_set->size = size;
    return value_set;
}

// Frees the texts but leaves the values' members as they are. It takes no NULL check, so callers
// such as db_value_set_free test for NULL first.
void db_value_set_release(db_value_set_t *value_set) {
    for (size_t i = 0; i < value_set->size; ++i) {
        if (value_set->values[i].text != nullptr) std::free(value_set->values[i].text);
    }
}
