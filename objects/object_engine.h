// Internal to the object model: the generic operations over a table's
// description (object_table.h), written once for all eight types, and the
// typed helpers from which each type's one-line C wrappers are made.
//
// Status results are DB_OK or DB_ERROR, pointer results null on failure;
// nothing logs and nothing throws. Records and lists are those of
// object_table.h: the C record types interconvert with their header
// (as_record, as_type), and every C list type names an object_list.
#ifndef VLM_OBJECTS_OBJECT_ENGINE_H
#define VLM_OBJECTS_OBJECT_ENGINE_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "common/owned.h"
#include "objects/object_table.h"

// Records --------------------------------------------------------------------

// A new record on `connection` holding the table's initial values.
object_record *object_new(const object_table &table, const db_connection_t *connection);
void object_free(object_record *record);
// A new record sharing the source's description, holding a copy of it.
object_record *object_new_copy(const object_record *record);
// Only a record read from the database copies, and only into a fresh one.
int object_copy(object_record *to, const object_record *from);
int object_from_result(object_record *record, const db_result_t *result);
int object_cmp(const object_record *a, const object_record *b);
// Empties id, revision and foreign keys, drops associations and child
// caches, frees every text (left null) and puts the numbers and enumerations
// back to their initial values; the description stays.
void object_reset(object_record *record);

int object_create(const object_record *record);
int object_update(const object_record *record);
int object_delete(const object_record *record);
int object_count(const object_record *record, const db_clause_list_t *clause_list, size_t *count);
int object_get_by_id(object_record *record, const db_value_t *id);

// `source` points at a value in the column's C form (object_table.h; a
// db_value_t for a foreign key, a char pointer for a text). Null, or an
// empty foreign key, fails.
int object_put_value(const object_column &column, const void *source, db_value_t *value);
db_clause_t *object_clause(const object_column *column, db_clause_list_t *clause_list,
                           const void *source);
int object_get_by(object_record *record, const object_column *column, const void *source);
object_record *object_new_get_by(const object_table &table, const db_connection_t *connection,
                                 const object_column *column, const void *source);

// The record a foreign key references: a new copy for the caller
// (object_fetch), the record's own copy made on demand (object_load), or
// whichever the record holds (object_held).
object_record *object_fetch(const object_record *record, const object_column *column);
int object_load(object_record *record, const object_column *column);
object_record *object_held(const object_record *record, const object_column *column);

// A child cache, read on first use (object_children) or again (object_load_children).
object_list *object_children(object_record *record, const object_child *child);
int object_load_children(object_record *record, const object_child *child);

// The connection a record was made on.
const db_connection_t *object_connection(const object_record *record);
// The record of the first row `clause_list` reads; further rows are ignored.
int object_get_by_clauses(object_record *record, const db_clause_list_t *clause_list);

// The column of `table` with that name; null when it has none.
const object_column *object_column_named(const object_table &table, const char *name);
// The column or child cache of `table` at that member; null when it has none.
const object_column *object_column_at(const object_table &table, member_address member);
const object_child *object_child_at(const object_table &table, cache_address cache);

// Text of the first entry with `value`, or null.
const char *object_enum_text(const db_enum_t *enum_set, int value);
// Value of the first entry whose text is exactly `text`.
int object_enum_value(const db_enum_t *enum_set, const char *text, int *value);

// Lists ----------------------------------------------------------------------

object_list *object_list_new(const object_table &table, const db_connection_t *connection);
void object_list_free(object_list *list);
object_list *object_list_new_copy(const object_list *list);
int object_list_copy(object_list *to, const object_list *from);
int object_list_object_store(object_list *list);
// Turns the associated fetch on, in store mode (only items are linked).
int object_list_associated_fetch(object_list *list);

// Every row for a null clause list.
int object_list_get(object_list *list, const db_clause_list_t *clause_list);
int object_list_get_by_clauses(object_list *list, const db_clause_list_t *clause_list);
int object_list_get_by(object_list *list, const object_column *column, const void *source);
// New list read with the clauses (every row for a null clause list).
object_list *object_list_new_get(const object_table &table, const db_connection_t *connection,
                                 const db_clause_list_t *clause_list);
object_list *object_list_new_get_by_clauses(const object_table &table,
                                            const db_connection_t *connection,
                                            const db_clause_list_t *clause_list);
object_list *object_list_new_get_by(const object_table &table, const db_connection_t *connection,
                                    const object_column *column, const void *source);

object_record *object_list_begin(object_list *list);
object_record *object_list_next(object_list *list);
object_record *object_list_get_begin(object_list *list);
object_record *object_list_get_next(object_list *list);
size_t object_list_size(const object_list *list);
// After a walk returned null: null when it ended at its last item, else why
// it stopped (a row that does not parse, no memory), its kind in *kind.
const char *object_list_failure(const object_list *list, db_error_kind_t *kind);

// The associated fetch, run by every read while the flag is set.
int object_list_fetch_associated(object_list *list);

// Typed helpers for the C wrappers ---------------------------------------------

template <typename Type>
object_record *as_record(Type *record) {
    return reinterpret_cast<object_record *>(record);
}
template <typename Type>
const object_record *as_record(const Type *record) {
    return reinterpret_cast<const object_record *>(record);
}
template <typename Type>
Type *as_type(object_record *record) {
    return reinterpret_cast<Type *>(record);
}
template <typename Type>
object_list *as_list(Type *list) {
    return reinterpret_cast<object_list *>(list);
}
template <typename Type>
const object_list *as_list(const Type *list) {
    return reinterpret_cast<const object_list *>(list);
}
template <typename Type>
Type *as_list_type(object_list *list) {
    return reinterpret_cast<Type *>(list);
}

template <auto Member>
const object_column *column_at(const object_table &table) {
    return object_column_at(table, &member_of<Member>);
}

// A getter: the member, or 0, null or an empty value's absence for a null
// record. Foreign keys give their db_value_t.
template <auto Member, typename Record>
auto object_get(const Record *record) {
    using type = member_type<Member>;
    if constexpr (std::is_same_v<type, object_reference>) {
        return record != nullptr ? &(record->*Member).id : nullptr;
    } else if constexpr (std::is_same_v<type, char *>) {
        return record != nullptr ? static_cast<const char *>(record->*Member) : nullptr;
    } else {
        return record != nullptr ? record->*Member : type{};
    }
}

// Enumeration getters give -1, the invalid value, for a null record.
template <auto Member, typename Record>
int object_get_enum(const Record *record) {
    static_assert(std::is_same_v<member_type<Member>, int>);
    return record != nullptr ? record->*Member : -1;
}

int object_set_text(char **member, const char *text);
int object_set_reference(object_reference *member, const db_value_t *value);

// A setter. Numbers are stored as given; a text is copied (null fails, and
// the old text stays when the copy cannot be made); a foreign key must be a
// set value. Associations are left as they are.
template <auto Member, typename Record, typename Value>
int object_set(Record *record, Value value) {
    using type = member_type<Member>;
    if (record == nullptr) return DB_ERROR;
    if constexpr (std::is_same_v<type, object_reference>) {
        return object_set_reference(&(record->*Member), value);
    } else if constexpr (std::is_same_v<type, char *>) {
        return object_set_text(&(record->*Member), value);
    } else {
        static_assert(std::is_same_v<type, Value>, "a number of the member's type");
        record->*Member = value;
        return DB_OK;
    }
}

// Enumeration setters refuse -1 and store any other value unchecked: a value
// outside the table fails later, at create or update.
template <auto Member, typename Record>
int object_set_enum(Record *record, int value) {
    static_assert(std::is_same_v<member_type<Member>, int>);
    if (record == nullptr || value == -1) return DB_ERROR;
    record->*Member = value;
    return DB_OK;
}

// Sets an enumeration by the exact, case-sensitive text of its entry; with
// no such entry the member stays as it was.
template <auto Member, typename Record>
int object_set_enum_text(Record *record, const db_enum_t *enum_set, const char *text) {
    static_assert(std::is_same_v<member_type<Member>, int>);
    if (record == nullptr || text == nullptr) return DB_ERROR;
    return object_enum_value(enum_set, text, &(record->*Member));
}

// The value in the column's C form that object_put_value reads.
template <auto Member, typename Value>
const void *source_of(const Value &value) {
    using type = member_type<Member>;
    if constexpr (std::is_same_v<type, object_reference>) {
        static_assert(std::is_same_v<Value, const db_value_t *>);
        return value;
    } else if constexpr (std::is_same_v<type, char *>) {
        static_assert(std::is_same_v<Value, const char *>);
        return &value;
    } else {
        static_assert(std::is_same_v<type, Value>);
        return &value;
    }
}

template <auto Member, typename Value>
db_clause_t *object_clause(const object_table &table, db_clause_list_t *clause_list, Value value) {
    return object_clause(column_at<Member>(table), clause_list, source_of<Member>(value));
}

template <auto Member, typename Record, typename Value>
int object_get_by(Record *record, Value value) {
    if (record == nullptr) return DB_ERROR;
    const object_record *header = as_record(record);
    return object_get_by(as_record(record), column_at<Member>(*header->table),
                         source_of<Member>(value));
}

template <auto Member, typename Record, typename Value>
Record *object_new_get_by(const object_table &table, const db_connection_t *connection,
                          Value value) {
    return as_type<Record>(
        object_new_get_by(table, connection, column_at<Member>(table), source_of<Member>(value)));
}

template <auto Member, typename List, typename Value>
int object_list_get_by(List *list, Value value) {
    if (list == nullptr) return DB_ERROR;
    object_list *generic = as_list(list);
    return object_list_get_by(generic, column_at<Member>(*generic->table),
                              source_of<Member>(value));
}

template <auto Member, typename List, typename Value>
List *object_list_new_get_by(const object_table &table, const db_connection_t *connection,
                             Value value) {
    return as_list_type<List>(object_list_new_get_by(table, connection, column_at<Member>(table),
                                                     source_of<Member>(value)));
}

// Associated records by the foreign key at Member; Referenced is the C type
// of the record it references.
template <auto Member, typename Referenced, typename Record>
Referenced *object_fetch(const Record *record) {
    if (record == nullptr) return nullptr;
    const object_record *header = as_record(record);
    return as_type<Referenced>(object_fetch(header, column_at<Member>(*header->table)));
}

template <auto Member, typename Record>
int object_load(Record *record) {
    if (record == nullptr) return DB_ERROR;
    object_record *header = as_record(record);
    return object_load(header, column_at<Member>(*header->table));
}

template <auto Member, typename Referenced, typename Record>
Referenced *object_held(const Record *record) {
    if (record == nullptr) return nullptr;
    const object_record *header = as_record(record);
    return as_type<Referenced>(object_held(header, column_at<Member>(*header->table)));
}

template <auto Cache, typename List, typename Record>
List *object_children(Record *record) {
    if (record == nullptr) return nullptr;
    object_record *header = as_record(record);
    return as_list_type<List>(
        object_children(header, object_child_at(*header->table, &cache_of<Cache>)));
}

template <auto Cache, typename Record>
int object_load_children(Record *record) {
    if (record == nullptr) return DB_ERROR;
    object_record *header = as_record(record);
    return object_load_children(header, object_child_at(*header->table, &cache_of<Cache>));
}

// Owners of the engine's records and lists.
using object_record_ptr = vlm::owned<object_record, object_free>;
using object_list_ptr = vlm::owned<object_list, object_list_free>;

#endif
