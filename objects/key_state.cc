// "keyState": the state of one kind of record of a key.
#include "objects/key_state.h"

#include "objects/object_engine.h"

// The layout the engine reads and writes: header holds id and revision, key_data the id of the
// owning key data row, type and state key_state enumeration values, and the last three fields
// plain 32-bit columns.
struct key_state {
    object_record header;  // id, rev
    object_reference key_data;
    int type;
    int state;
    uint32_t last_change;
    uint32_t minimize;
    uint32_t ttl;
};

namespace {

// Same texts and values as the key dependency types, but tied to key_state_type; the empty entry
// ends the walk in object_enum_text and object_enum_value.
constexpr db_enum_t kTypes[] = {{"DS", KEY_STATE_TYPE_DS},
                                {"RRSIG", KEY_STATE_TYPE_RRSIG},
                                {"DNSKEY", KEY_STATE_TYPE_DNSKEY},
                                {"RRSIGDNSKEY", KEY_STATE_TYPE_RRSIGDNSKEY},
                                {}};

// The column stores these texts as written, lowercase except "NA"; key_state_state_text returns
// them, so state 4 gives "NA".
constexpr db_enum_t kStates[] = {{"hidden", KEY_STATE_STATE_HIDDEN},
                                 {"rumoured", KEY_STATE_STATE_RUMOURED},
                                 {"omnipresent", KEY_STATE_STATE_OMNIPRESENT},
                                 {"unretentive", KEY_STATE_STATE_UNRETENTIVE},
                                 {"NA", KEY_STATE_STATE_NA},
                                 {}};

// Order here fixes the order of written values and of the field list after "id" and "rev". A new
// record starts with type -1, which has no entry in kTypes, and state KEY_STATE_STATE_HIDDEN, so
// the type, unlike the state, must be set before create.
constexpr object_column kColumns[] = {
    reference<&key_state::key_data>("keyDataId", kKeyDataTable),
    enumeration<&key_state::type>("type", kTypes, -1),
    enumeration<&key_state::state>("state", kStates, KEY_STATE_STATE_HIDDEN),
    column<&key_state::last_change>("lastChange"),
    column<&key_state::minimize>("minimize"),
    column<&key_state::ttl>("ttl"),
};

}  // namespace

// Unlike keyDependency, the flags include kUpdate, matching key_state_update below; no child lists
// are declared.
constinit const object_table kKeyStateTable =
    table<key_state>("keyState", kColumns, {}, kCreate | kUpdate | kDelete | kCopy | kStoreMode);

using list_t = key_state_list_t;

extern "C" {

key_state_t *key_state_new(const db_connection_t *connection) {
    return as_type<key_state>(object_new(kKeyStateTable, connection));
}
key_state_t *key_state_new_copy(const key_state_t *r) {
    return as_type<key_state>(object_new_copy(as_record(r)));
}
int key_state_copy(key_state_t *r, const key_state_t *from) {
    return object_copy(as_record(r), as_record(from));
}
void key_state_free(key_state_t *r) {
    object_free(as_record(r));
}
int key_state_from_result(key_state_t *r, const db_result_t *result) {
    return object_from_result(as_record(r), result);
}
const db_value_t *key_state_key_data_id(const key_state_t *r) {
    return object_get<&key_state::key_data>(r);
}
int key_state_type(const key_state_t *r) {
    return object_get_enum<&key_state::type>(r);
}
int key_state_state(const key_state_t *r) {
    return object_get_enum<&key_state::state>(r);
}
uint32_t key_state_last_change(const key_state_t *r) {
    return object_get<&key_state::last_change>(r);
}
uint32_t key_state_minimize(const key_state_t *r) {
    return object_get<&key_state::minimize>(r);
}
uint32_t key_state_ttl(const key_state_t *r) {
    return object_get<&key_state::ttl>(r);
}
// Looks the type up in kTypes: type 2 gives "DNSKEY", while -1 or any value without an entry gives
// NULL.
const char *key_state_type_text(const key_state_t *r) {
    return object_enum_text(kTypes, object_get_enum<&key_state::type>(r));
}
// Looks the state up in kStates: state 1 gives "rumoured", and a value without an entry gives
// NULL.
const char *key_state_state_text(const key_state_t *r) {
    return object_enum_text(kStates, object_get_enum<&key_state::state>(r));
}
int key_state_set_key_data_id(key_state_t *r, const db_value_t *v) {
    return object_set<&key_state::key_data>(r, v);
}
int key_state_set_type(key_state_t *r, int v) {
    return object_set_enum<&key_state::type>(r, v);
}
int key_state_set_state(key_state_t *r, int v) {
    return object_set_enum<&key_state::state>(r, v);
}
int key_state_set_last_change(key_state_t *r, uint32_t v) {
    return object_set<&key_state::last_change>(r, v);
}
int key_state_set_minimize(key_state_t *r, uint32_t v) {
    return object_set<&key_state::minimize>(r, v);
}
int key_state_set_ttl(key_state_t *r, uint32_t v) {
    return object_set<&key_state::ttl>(r, v);
}
// The column is found from the key_data member in kKeyStateTable, so the clause tests "keyDataId";
// the returned clause stays owned by the list.
db_clause_t *key_state_key_data_id_clause(db_clause_list_t *list, const db_value_t *v) {
    return object_clause<&key_state::key_data>(kKeyStateTable, list, v);
}
// Create and update write every column of kColumns, so the key data id and the type must be set
// first, and a state without an entry in kStates makes them fail.
int key_state_create(key_state_t *r) {
    return object_create(as_record(r));
}
int key_state_get_by_id(key_state_t *r, const db_value_t *id) {
    return object_get_by_id(as_record(r), id);
}
int key_state_update(key_state_t *r) {
    return object_update(as_record(r));
}
int key_state_delete(key_state_t *r) {
    return object_delete(as_record(r));
}
list_t *key_state_list_new(const db_connection_t *c) {
    return as_list_type<list_t>(object_list_new(kKeyStateTable, c));
}
list_t *key_state_list_new_copy(const list_t *l) {
    return as_list_type<list_t>(object_list_new_copy(as_list(l)));
}
int key_state_list_copy(list_t *l, const list_t *from) {
    return object_list_copy(as_list(l), as_list(from));
}
void key_state_list_free(list_t *l) {
    object_list_free(as_list(l));
}
int key_state_list_object_store(list_t *l) {
    return object_list_object_store(as_list(l));
}
int key_state_list_associated_fetch(list_t *l) {
    return object_list_associated_fetch(as_list(l));
}
int key_state_list_get_by_clauses(list_t *l, const db_clause_list_t *clauses) {
    return object_list_get_by_clauses(as_list(l), clauses);
}
// Selects rows by "keyDataId", the key data the states belong to.
int key_state_list_get_by_key_data_id(list_t *l, const db_value_t *v) {
    return object_list_get_by<&key_state::key_data>(l, v);
}
list_t *key_state_list_new_get_by_key_data_id(const db_connection_t *c, const db_value_t *v) {
    return object_list_new_get_by<&key_state::key_data, list_t>(kKeyStateTable, c, v);
}
// begin and next return records owned by the list, valid until its next read or free in store
// mode; get_begin and get_next return new records the caller frees with key_state_free.
key_state_t *key_state_list_begin(list_t *l) {
    return as_type<key_state>(object_list_begin(as_list(l)));
}
key_state_t *key_state_list_next(list_t *l) {
    return as_type<key_state>(object_list_next(as_list(l)));
}
const char *key_state_list_failure(const list_t *l, db_error_kind_t *kind) {
    return object_list_failure(as_list(l), kind);
}
key_state_t *key_state_list_get_begin(list_t *l) {
    return as_type<key_state>(object_list_get_begin(as_list(l)));
}
key_state_t *key_state_list_get_next(list_t *l) {
    return as_type<key_state>(object_list_get_next(as_list(l)));
}

}  // extern "C"
