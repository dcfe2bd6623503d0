// Moving between a table's description and the database layer: the
// db_object_t of a table, the field lists and value sets of writes, clauses,
// and the conversion of one column between its member and a db_value_t.
#include "objects/object_description.h"

#include <array>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/owned.h"
#include "db/db_connection_private.h"
#include "db/owners.h"
#include "db/db_value_private.h"

namespace {

// Builds one field and adds it to the list, attaching the enumeration set only when one is given.
// On any failing step the field is freed here, as the list holds it only once
// db_object_field_list_add succeeds.
int add_field(db_object_field_list_t *list, const char *name, db_type_t type,
              const db_enum_t *enum_set) {
    db_object_field_t *field = db_object_field_new();
    if (field == nullptr) return DB_ERROR;
    if (db_object_field_set_name(field, name) != DB_OK ||
        db_object_field_set_type(field, type) != DB_OK ||
        (enum_set != nullptr && db_object_field_set_enum_set(field, enum_set) != DB_OK) ||
        db_object_field_list_add(list, field) != DB_OK) {
        db_object_field_free(field);
        return DB_ERROR;
    }
    return DB_OK;
}

// Text members hold a char pointer; the C form of a text column's value is
// that pointer.
const char *text_at(const void *source) {
    return *static_cast<const char *const *>(source);
}

}  // namespace

// Only the table's own columns, in table order, without "id" and "rev"; the owned pointer frees a
// partly built list when a field fails.
db_object_field_list_t *object_column_fields(const object_table &table) {
    db::object_field_list_ptr list(db_object_field_list_new());
    if (list == nullptr) return nullptr;
    for (const object_column &column : table.columns) {
        if (add_field(list.get(), column.name, column.type, column.enum_set) != DB_OK) {
            return nullptr;
        }
    }
    return list.release();
}

// The field list is "id" as primary key, "rev" as revision, then every column in table order. The
// description keeps the db_object and a kept use of the connection's row pool, both let go in
// object_release; a null connection or any failed step gives NULL, the owned pointers freeing what
// was built.
object_description *object_describe(const object_table &table, const db_connection_t *connection) {
    if (connection == nullptr) return nullptr;
    db::object_field_list_ptr fields(db_object_field_list_new());
    if (fields == nullptr || add_field(fields.get(), "id", DB_TYPE_PRIMARY_KEY, nullptr) != DB_OK ||
        add_field(fields.get(), "rev", DB_TYPE_REVISION, nullptr) != DB_OK) {
        return nullptr;
    }
    for (const object_column &column : table.columns) {
        if (add_field(fields.get(), column.name, column.type, column.enum_set) != DB_OK) {
            return nullptr;
        }
    }
    vlm::owned<db_object_t, db_object_free> object(db_object_new());
    if (object == nullptr || db_object_set_connection(object.get(), connection) != DB_OK ||
        db_object_set_table(object.get(), table.name) != DB_OK ||
        db_object_set_primary_key_name(object.get(), "id") != DB_OK ||
        db_object_set_object_field_list(object.get(), fields.release()) != DB_OK) {
        return nullptr;
    }
    object_description *description = new (std::nothrow) object_description;
    if (description == nullptr) return nullptr;
    description->object = object.release();
    description->row_pool = db_row_pool_keep(db_connection_row_pool(connection));
    return description;
}

namespace {

// Every record and list of a table on a connection describes it alike, and
// building a description takes some twenty allocations: more than many a
// small request costs. So each connection keeps the last description made
// of each table on it, as its attachment, and hands out one more use of it.
// The connection releases them when it is freed; a description still held
// by a record or list lives on with it.
struct description_cache {
    // table is compared by address, so each object_table is its own key; an unused slot has both
    // members null.
    struct entry {
        const object_table *table = nullptr;
        object_description *description = nullptr;
    };
    // At most sixteen tables are cached per connection; a seventeenth still gets a description
    // from object_shared_description, just not a cached one.
    std::array<entry, 16> entries;

    description_cache() = default;
    description_cache(const description_cache &) = delete;
    description_cache &operator=(const description_cache &) = delete;
    // Releases the cache's use of each description; empty slots hold null, which object_release
    // ignores.
    ~description_cache() {
        for (entry &e : entries) object_release(e.description);
    }
};

// The deleter handed to db_connection_attach, called with the attachment when the connection is
// freed.
void free_description_cache(void *cache) {
    delete static_cast<description_cache *>(cache);
}

// The connection's cache, made on first use; null when memory ran out.
description_cache *cache_of(const db_connection_t *connection) {
    // Any attachment of the connection is taken to be this cache. If attaching fails the new cache
    // is deleted and the caller describes without caching.
    void *attached = db_connection_attachment(connection);
    if (attached != nullptr) return static_cast<description_cache *>(attached);
    auto *cache = new (std::nothrow) description_cache;
    if (cache == nullptr) return nullptr;
    if (db_connection_attach(connection, cache, free_description_cache) != DB_OK) {
        delete cache;
        return nullptr;
    }
    return cache;
}

}  // namespace

object_description *object_shared_description(const object_table &table,
                                              const db_connection_t *connection) {
    if (connection == nullptr) return nullptr;
    description_cache *cache = cache_of(connection);
    if (cache == nullptr) return object_describe(table, connection);
    description_cache::entry *slot = nullptr;
    // Finds the slot of this table, else the first empty one: with slot 0 another table, slot 1
    // empty and slot 2 this table, slot becomes 1, then 2, and the loop stops. With every slot
    // held by other tables slot stays null.
    for (description_cache::entry &e : cache->entries) {
        if (e.table == &table || (slot == nullptr && e.table == nullptr)) {
            slot = &e;
            if (e.table == &table) break;
        }
    }
    // A description made before the connection had its backend has no pool
    // for its lists' records: made again once there is one.
    if (slot != nullptr && slot->table == &table &&
        slot->description->row_pool == db_connection_row_pool(connection)) {
        return object_keep(slot->description);
    }
    // The new description replaces the slot's old one, whose cache use is released; the cache
    // keeps a use of its own and the caller gets the use object_describe returned. On failure, or
    // with no slot, the cache is left as it was.
    object_description *description = object_describe(table, connection);
    if (description == nullptr || slot == nullptr) return description;
    object_release(slot->description);
    slot->table = &table;
    slot->description = object_keep(description);
    return description;
}

// A relaxed increment is enough: the caller already holds a use, so the description cannot be
// freed meanwhile. Null passes through.
object_description *object_keep(object_description *description) {
    if (description != nullptr) description->users.fetch_add(1, std::memory_order_relaxed);
    return description;
}

// The acquire-release decrement makes the thread dropping the last use see every other user's
// writes before it frees the db_object, the row pool use and the description.
void object_release(object_description *description) {
    if (description == nullptr) return;
    if (description->users.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        db_object_free(description->object);
        db_row_pool_release(description->row_pool);
        delete description;
    }
}

// source points at a member's C form: a db_value_t for reference columns, an integer for number
// and enumeration columns, a char pointer for text. A null text, another type or a value the
// enumeration conversion refuses gives DB_ERROR.
int object_put_value(const object_column &column, const void *source, db_value_t *value) {
    if (source == nullptr) return DB_ERROR;
    switch (column.type) {
        case DB_TYPE_ANY:
            return db_value_copy(value, static_cast<const db_value_t *>(source));
        case DB_TYPE_UINT32:
            return db_value_from_uint32(value, *static_cast<const uint32_t *>(source));
        case DB_TYPE_INT32:
            return db_value_from_int32(value, *static_cast<const int32_t *>(source));
        case DB_TYPE_ENUM:
            return db_value_from_enum_value(value, *static_cast<const int *>(source),
                                            column.enum_set);
        case DB_TYPE_TEXT:
            return text_at(source) != nullptr ? db_value_from_text(value, text_at(source))
                                              : DB_ERROR;
        default:
            return DB_ERROR;
    }
}

// Reference columns are DB_TYPE_ANY and their member is an object_reference, so the value comes
// from its id rather than the member itself.
int object_put_member(const object_column &column, object_record *record, db_value_t *value) {
    void *member = column.member(record);
    if (column.type == DB_TYPE_ANY) {
        return object_put_value(column, &static_cast<object_reference *>(member)->id, value);
    }
    return object_put_value(column, member, value);
}

// The reverse of object_put_member: the db_value_t is converted into the member's C form, a
// reference's id being copied whole.
int object_take_member(const object_column &column, object_record *record,
                       const db_value_t *value) {
    void *member = column.member(record);
    switch (column.type) {
        case DB_TYPE_ANY:
            return db_value_copy(&static_cast<object_reference *>(member)->id, value);
        // Inline: every column of every row read comes through here.
        case DB_TYPE_UINT32:
            return db_value_read_uint32(value, static_cast<uint32_t *>(member));
        case DB_TYPE_INT32:
            return db_value_read_int32(value, static_cast<int32_t *>(member));
        case DB_TYPE_ENUM:
            return db_value_to_enum_value(value, static_cast<int *>(member), column.enum_set);
        case DB_TYPE_TEXT:
            return db_value_to_text(value, static_cast<char **>(member));
        default:
            return DB_ERROR;
    }
}

// Value i is column i of the table, matching object_column_fields, with no id or rev. The first
// column without a value is named in a MISUSE error on the connection and the set is freed; the
// record is only read, the cast serving column.member.
db_value_set_t *object_write_values(const object_record *record) {
    const object_table &table = *record->table;
    const db_connection_t *connection = object_connection(record);
    vlm::owned<db_value_set_t, db_value_set_free> values(db_value_set_new(table.columns.size()));
    if (values == nullptr) {
        object_note_failure(connection, DB_ERROR_KIND_NO_MEMORY, "no memory for a write");
        return nullptr;
    }
    for (size_t i = 0; i < table.columns.size(); ++i) {
        if (object_put_member(table.columns[i], const_cast<object_record *>(record),
                              db_value_set_get(values.get(), i)) != DB_OK) {
            object_note_failure(connection, DB_ERROR_KIND_MISUSE,
                                "a record of \"%s\" without a value for column \"%s\" (unset, "
                                "or not of its enumeration)",
                                table.name, table.columns[i].name);
            return nullptr;
        }
    }
    return values.release();
}

// The message is cut to 299 characters and becomes the connection's last error; DB_ERROR is
// returned so callers can return the call directly.
int object_note_failure(const db_connection_t *connection, db_error_kind_t kind, const char *format,
                        ...) {
    char text[300];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    db_connection_set_last_error(connection, kind, text);
    return DB_ERROR;
}

// With no description there is no connection to note on, so only DB_ERROR is returned.
int unusable_lookup(const object_description *description, const char *table) {
    if (description == nullptr) return DB_ERROR;
    return object_note_failure(db_object_connection(description->object), DB_ERROR_KIND_MISUSE,
                               "a lookup of \"%s\" by a value that has no SQL form (unset, or "
                               "outside its enumeration)",
                               table);
}

// Stays DB_ERROR_KIND_NONE when the connection reports no kind.
db_error_kind_t object_last_kind(const db_connection_t *connection) {
    db_error_kind_t kind = DB_ERROR_KIND_NONE;
    db_connection_last_error(connection, &kind);
    return kind;
}

// A text id is returned as it is; a number is formatted into buffer, so id 42 gives "42", and 32
// bytes hold any int64 with its sign. A null record or an id that is neither gives "?".
const char *object_id_text(const object_record *record, char (&buffer)[32]) {
    const db_value_t *id = record != nullptr ? &record->id : nullptr;
    int64_t number = 0;
    if (id != nullptr && db_value_type(id) == DB_TYPE_TEXT) return db_value_text(id);
    if (id == nullptr || db_value_to_int64(id, &number) != DB_OK) return "?";
    std::snprintf(buffer, sizeof(buffer), "%" PRId64, number);
    return buffer;
}

// An equality clause on field with the given operator; its value is left for the caller to fill.
db_clause_t *object_equal_clause(const char *field, db_clause_operator_t clause_operator) {
    vlm::owned<db_clause_t, db_clause_free> clause(db_clause_new());
    if (clause == nullptr || db_clause_set_field(clause.get(), field) != DB_OK ||
        db_clause_set_type(clause.get(), DB_CLAUSE_EQUAL) != DB_OK ||
        db_clause_set_operator(clause.get(), clause_operator) != DB_OK) {
        return nullptr;
    }
    return clause.release();
}

// On success the list owns the clause, so the owned pointer lets go of it; on any failure the
// owned pointer frees it.
int object_add_clause(db_clause_list_t *clause_list, const char *field,
                      db_clause_operator_t clause_operator, const db_value_t *value) {
    vlm::owned<db_clause_t, db_clause_free> clause(object_equal_clause(field, clause_operator));
    if (clause == nullptr || db_value_copy(db_clause_get_value(clause.get()), value) != DB_OK ||
        db_clause_list_add(clause_list, clause.get()) != DB_OK) {
        return DB_ERROR;
    }
    clause.release();
    return DB_OK;
}

// Like object_add_clause, but the value comes from a member's C form through object_put_value, the
// operator is always AND, and the clause is returned while the list still owns it.
db_clause_t *object_clause(const object_column *column, db_clause_list_t *clause_list,
                           const void *source) {
    if (column == nullptr || clause_list == nullptr) return nullptr;
    vlm::owned<db_clause_t, db_clause_free> clause(
        object_equal_clause(column->name, DB_CLAUSE_OPERATOR_AND));
    if (clause == nullptr ||
        object_put_value(*column, source, db_clause_get_value(clause.get())) != DB_OK ||
        db_clause_list_add(clause_list, clause.get()) != DB_OK) {
        return nullptr;
    }
    return clause.release();
}

// A linear search by member address; NULL when the member is no column of the table.
const object_column *object_column_at(const object_table &table, member_address member) {
    for (const object_column &column : table.columns) {
        if (column.member == member) return &column;
    }
    return nullptr;
}

// Names are compared exactly with strcmp, so name must not be null.
const object_column *object_column_named(const object_table &table, const char *name) {
    for (const object_column &column : table.columns) {
        if (std::strcmp(column.name, name) == 0) return &column;
    }
    return nullptr;
}

const object_child *object_child_at(const object_table &table, cache_address cache) {
    for (const object_child &child : table.children) {
        if (child.cache == cache) return &child;
    }
    return nullptr;
}

// Walks until the entry without text that ends each enumeration table; a null set or an unknown
// value gives NULL.
const char *object_enum_text(const db_enum_t *enum_set, int value) {
    for (const db_enum_t *entry = enum_set; entry != nullptr && entry->text != nullptr; ++entry) {
        if (entry->value == value) return entry->text;
    }
    return nullptr;
}

// With no match *value is left as it was and DB_ERROR is returned.
int object_enum_value(const db_enum_t *enum_set, const char *text, int *value) {
    for (const db_enum_t *entry = enum_set; entry != nullptr && entry->text != nullptr; ++entry) {
        if (std::strcmp(entry->text, text) == 0) {
            *value = entry->value;
            return DB_OK;
        }
    }
    return DB_ERROR;
}

// The copy is made before the old text is freed, so a failed strdup leaves the member unchanged; a
// null text is refused.
int object_set_text(char **member, const char *text) {
    if (text == nullptr) return DB_ERROR;
    char *copy = strdup(text);
    if (copy == nullptr) return DB_ERROR;
    std::free(*member);
    *member = copy;
    return DB_OK;
}

// A null or empty value is refused, leaving the old id in place; otherwise the old id is reset
// before the copy.
int object_set_reference(object_reference *member, const db_value_t *value) {
    if (value == nullptr || db_value_not_empty(value) != DB_OK) return DB_ERROR;
    db_value_reset(&member->id);
    return db_value_copy(&member->id, value);
}
