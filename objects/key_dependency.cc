// "keyDependency": a dependency of one key on another within a zone.
#include "objects/key_dependency.h"

#include "objects/object_engine.h"

// The record layout the engine works on: header comes first and carries the row's id and revision,
// each object_reference holds the id of the row it names, and type holds a key_dependency_type
// value, -1 until set.
struct key_dependency {
    object_record header;  // id, rev
    object_reference zone;
    object_reference from_key_data;
    object_reference to_key_data;
    int type;
};

namespace {

// Maps the text stored in the "type" column to its enumeration value; the empty entry ends the
// table, since object_enum_text stops at the first entry without text.
constexpr db_enum_t kTypes[] = {{"DS", KEY_DEPENDENCY_TYPE_DS},
                                {"RRSIG", KEY_DEPENDENCY_TYPE_RRSIG},
                                {"DNSKEY", KEY_DEPENDENCY_TYPE_DNSKEY},
                                {"RRSIGDNSKEY", KEY_DEPENDENCY_TYPE_RRSIGDNSKEY},
                                {}};

// Column order is the order of the written value set and of the field list after "id" and "rev",
// since both are built by walking this array. Each reference names the table its id points into,
// and the type starts at -1, which has no entry in kTypes.
constexpr object_column kColumns[] = {
    reference<&key_dependency::zone>("zoneId", kZoneTable),
    reference<&key_dependency::from_key_data>("fromKeyDataId", kKeyDataTable),
    reference<&key_dependency::to_key_data>("toKeyDataId", kKeyDataTable),
    enumeration<&key_dependency::type>("type", kTypes, -1),
};

}  // namespace

// The flags offer create, delete, copy and store mode but not kUpdate, and no update function is
// given below; the empty braces give the table no child lists. constinit makes it statically
// initialized, so other files' static code can already refer to it.
constinit const object_table kKeyDependencyTable =
    table<key_dependency>("keyDependency", kColumns, {}, kCreate | kDelete | kCopy | kStoreMode);

using list_t = key_dependency_list_t;

extern "C" {

key_dependency_t *key_dependency_new(const db_connection_t *connection) {
    return as_type<key_dependency>(object_new(kKeyDependencyTable, connection));
}
key_dependency_t *key_dependency_new_copy(const key_dependency_t *r) {
    return as_type<key_dependency>(object_new_copy(as_record(r)));
}
int key_dependency_copy(key_dependency_t *r, const key_dependency_t *from) {
    return object_copy(as_record(r), as_record(from));
}
void key_dependency_free(key_dependency_t *r) {
    object_free(as_record(r));
}
int key_dependency_from_result(key_dependency_t *r, const db_result_t *result) {
    return object_from_result(as_record(r), result);
}
const db_value_t *key_dependency_zone_id(const key_dependency_t *r) {
    return object_get<&key_dependency::zone>(r);
}
const db_value_t *key_dependency_from_key_data_id(const key_dependency_t *r) {
    return object_get<&key_dependency::from_key_data>(r);
}
const db_value_t *key_dependency_to_key_data_id(const key_dependency_t *r) {
    return object_get<&key_dependency::to_key_data>(r);
}
int key_dependency_type(const key_dependency_t *r) {
    return object_get_enum<&key_dependency::type>(r);
}
int key_dependency_set_zone_id(key_dependency_t *r, const db_value_t *v) {
    return object_set<&key_dependency::zone>(r, v);
}
int key_dependency_set_from_key_data_id(key_dependency_t *r, const db_value_t *v) {
    return object_set<&key_dependency::from_key_data>(r, v);
}
int key_dependency_set_to_key_data_id(key_dependency_t *r, const db_value_t *v) {
    return object_set<&key_dependency::to_key_data>(r, v);
}
int key_dependency_set_type(key_dependency_t *r, int v) {
    return object_set_enum<&key_dependency::type>(r, v);
}
// Create writes every column of kColumns, so the zone id, both key data ids and the type must all
// be set first.
int key_dependency_create(key_dependency_t *r) {
    return object_create(as_record(r));
}
int key_dependency_get_by_id(key_dependency_t *r, const db_value_t *id) {
    return object_get_by_id(as_record(r), id);
}
int key_dependency_delete(key_dependency_t *r) {
    return object_delete(as_record(r));
}
// The record is read through kKeyDataTable, the table the fromKeyDataId column names; the caller
// frees it with key_data_free.
key_data_t *key_dependency_fetch_from_key_data(const key_dependency_t *r) {
    return object_fetch<&key_dependency::from_key_data, key_data_t>(r);
}
list_t *key_dependency_list_new(const db_connection_t *c) {
    return as_list_type<list_t>(object_list_new(kKeyDependencyTable, c));
}
list_t *key_dependency_list_new_copy(const list_t *l) {
    return as_list_type<list_t>(object_list_new_copy(as_list(l)));
}
int key_dependency_list_copy(list_t *l, const list_t *from) {
    return object_list_copy(as_list(l), as_list(from));
}
void key_dependency_list_free(list_t *l) {
    object_list_free(as_list(l));
}
int key_dependency_list_object_store(list_t *l) {
    return object_list_object_store(as_list(l));
}
int key_dependency_list_associated_fetch(list_t *l) {
    return object_list_associated_fetch(as_list(l));
}
int key_dependency_list_get_by_clauses(list_t *l, const db_clause_list_t *clauses) {
    return object_list_get_by_clauses(as_list(l), clauses);
}
// The lookup goes through the zone member's column, so it selects rows by "zoneId".
int key_dependency_list_get_by_zone_id(list_t *l, const db_value_t *v) {
    return object_list_get_by<&key_dependency::zone>(l, v);
}
list_t *key_dependency_list_new_get_by_zone_id(const db_connection_t *c, const db_value_t *v) {
    return object_list_new_get_by<&key_dependency::zone, list_t>(kKeyDependencyTable, c, v);
}
// begin and next hand out records the list keeps; key_dependency_list_get_begin and get_next hand
// out new ones the caller frees with key_dependency_free.
key_dependency_t *key_dependency_list_begin(list_t *l) {
    return as_type<key_dependency>(object_list_begin(as_list(l)));
}
key_dependency_t *key_dependency_list_next(list_t *l) {
    return as_type<key_dependency>(object_list_next(as_list(l)));
}
const char *key_dependency_list_failure(const list_t *l, db_error_kind_t *kind) {
    return object_list_failure(as_list(l), kind);
}
key_dependency_t *key_dependency_list_get_begin(list_t *l) {
    return as_type<key_dependency>(object_list_get_begin(as_list(l)));
}
key_dependency_t *key_dependency_list_get_next(list_t *l) {
    return as_type<key_dependency>(object_list_get_next(as_list(l)));
}
size_t key_dependency_list_size(const list_t *l) {
    return object_list_size(as_list(l));
}

}  // extern "C"
