// "keyData": a key as one zone uses it.
#include "objects/key_data.h"

#include "objects/object_engine.h"

// The record behind key_data_t. kColumns binds each member to a keyData column by member pointer,
// while header holds the id and revision, which kColumns does not list.
struct key_data {
    object_record header;  // id, rev
    // Stored as zoneId, a reference into kZoneTable.
    object_reference zone;
    // Stored as hsmKeyId, a reference into kHsmKeyTable; it is also the member that the by-hsm-key
    // lookups match on.
    object_reference hsm_key;
    uint32_t algorithm;
    uint32_t inception;
    // Held as an int and stored by name through kRoles.
    int role;
    uint32_t introducing;
    uint32_t should_revoke;
    uint32_t standby;
    uint32_t active_zsk;
    uint32_t publish;
    uint32_t active_ksk;
    // Held as an int and stored by name through kDsAtParent.
    int ds_at_parent;
    uint32_t keytag;
    uint32_t minimize;
    // The key states whose keyDataId column refers to this key, as kChildren declares.
    object_list *key_states;
};

namespace {

// The stored names of the roles, closed by an empty entry; key_data_role_text looks a role's name
// up here.
constexpr db_enum_t kRoles[] = {
    {"KSK", KEY_DATA_ROLE_KSK}, {"ZSK", KEY_DATA_ROLE_ZSK}, {"CSK", KEY_DATA_ROLE_CSK}, {}};

// The stored names of the DS states at the parent, closed by an empty entry like kRoles.
constexpr db_enum_t kDsAtParent[] = {{"unsubmitted", KEY_DATA_DS_AT_PARENT_UNSUBMITTED},
                                     {"submit", KEY_DATA_DS_AT_PARENT_SUBMIT},
                                     {"submitted", KEY_DATA_DS_AT_PARENT_SUBMITTED},
                                     {"seen", KEY_DATA_DS_AT_PARENT_SEEN},
                                     {"retract", KEY_DATA_DS_AT_PARENT_RETRACT},
                                     {"retracted", KEY_DATA_DS_AT_PARENT_RETRACTED},
                                     {}};

// Each entry binds one member to its column name. The references also name the table they point
// to, and the enumerations name the table of stored names their member uses.
constexpr object_column kColumns[] = {
    reference<&key_data::zone>("zoneId", kZoneTable),
    reference<&key_data::hsm_key>("hsmKeyId", kHsmKeyTable),
    column<&key_data::algorithm>("algorithm"),
    column<&key_data::inception>("inception"),
    enumeration<&key_data::role>("role", kRoles, -1),
    column<&key_data::introducing>("introducing", 1),
    column<&key_data::should_revoke>("shouldRevoke"),
    column<&key_data::standby>("standby"),
    column<&key_data::active_zsk>("activeZsk"),
    column<&key_data::publish>("publish"),
    column<&key_data::active_ksk>("activeKsk"),
    enumeration<&key_data::ds_at_parent>("dsAtParent", kDsAtParent,
                                         KEY_DATA_DS_AT_PARENT_UNSUBMITTED),
    column<&key_data::keytag>("keytag"),
    column<&key_data::minimize>("minimize"),
};

// The one child collection: key states, linked to this key through their keyDataId column.
constexpr object_child kChildren[] = {
    child<&key_data::key_states>(kKeyStateTable, "keyDataId"),
};

}  // namespace

// constinit makes the table initialized statically, so it is ready before any dynamic initializer
// of another file can use it. The flags passed are kCreate, kUpdate, kDelete, kCount, kCopy and
// kStoreMode.
constinit const object_table kKeyDataTable = table<key_data>(
    "keyData", kColumns, kChildren, kCreate | kUpdate | kDelete | kCount | kCopy | kStoreMode);

using list_t = key_data_list_t;

extern "C" {

// A new record bound to kKeyDataTable on the connection, returned as key_data_t.
key_data_t *key_data_new(const db_connection_t *connection) {
    return as_type<key_data>(object_new(kKeyDataTable, connection));
}
// The copy is taken through the generic record, and the result is cast back to key_data_t.
key_data_t *key_data_new_copy(const key_data_t *k) {
    return as_type<key_data>(object_new_copy(as_record(k)));
}
int key_data_copy(key_data_t *k, const key_data_t *from) {
    return object_copy(as_record(k), as_record(from));
}
void key_data_free(key_data_t *k) {
    object_free(as_record(k));
}
int key_data_from_result(key_data_t *k, const db_result_t *result) {
    return object_from_result(as_record(k), result);
}
int key_data_cmp(const key_data_t *a, const key_data_t *b) {
    return object_cmp(as_record(a), as_record(b));
}

// The id sits in the header, not among the columns, so it is read directly; a null record gives a
// null id.
const db_value_t *key_data_id(const key_data_t *k) {
    return k != nullptr ? &k->header.id : nullptr;
}
// Returns the zone member's value as a db_value_t pointer, through the member pointer rather than
// a column name.
const db_value_t *key_data_zone_id(const key_data_t *k) {
    return object_get<&key_data::zone>(k);
}
const db_value_t *key_data_hsm_key_id(const key_data_t *k) {
    return object_get<&key_data::hsm_key>(k);
}
uint32_t key_data_algorithm(const key_data_t *k) {
    return object_get<&key_data::algorithm>(k);
}
uint32_t key_data_inception(const key_data_t *k) {
    return object_get<&key_data::inception>(k);
}
// The role is read from the role member as an int.
int key_data_role(const key_data_t *k) {
    return object_get_enum<&key_data::role>(k);
}
// Looks up the role that key_data_role returns among the names in kRoles.
const char *key_data_role_text(const key_data_t *k) {
    return object_enum_text(kRoles, key_data_role(k));
}
uint32_t key_data_introducing(const key_data_t *k) {
    return object_get<&key_data::introducing>(k);
}
uint32_t key_data_active_zsk(const key_data_t *k) {
    return object_get<&key_data::active_zsk>(k);
}
uint32_t key_data_publish(const key_data_t *k) {
    return object_get<&key_data::publish>(k);
}
uint32_t key_data_active_ksk(const key_data_t *k) {
    return object_get<&key_data::active_ksk>(k);
}
int key_data_ds_at_parent(const key_data_t *k) {
    return object_get_enum<&key_data::ds_at_parent>(k);
}
uint32_t key_data_keytag(const key_data_t *k) {
    return object_get<&key_data::keytag>(k);
}
uint32_t key_data_minimize(const key_data_t *k) {
    return object_get<&key_data::minimize>(k);
}

// Each setter passes its member's pointer to the generic object_set or object_set_enum and returns
// that call's result.
int key_data_set_zone_id(key_data_t *k, const db_value_t *v) {
    return object_set<&key_data::zone>(k, v);
}
int key_data_set_hsm_key_id(key_data_t *k, const db_value_t *v) {
    return object_set<&key_data::hsm_key>(k, v);
}
int key_data_set_algorithm(key_data_t *k, uint32_t v) {
    return object_set<&key_data::algorithm>(k, v);
}
int key_data_set_inception(key_data_t *k, uint32_t v) {
    return object_set<&key_data::inception>(k, v);
}
int key_data_set_role(key_data_t *k, int v) {
    return object_set_enum<&key_data::role>(k, v);
}
int key_data_set_introducing(key_data_t *k, uint32_t v) {
    return object_set<&key_data::introducing>(k, v);
}
int key_data_set_active_zsk(key_data_t *k, uint32_t v) {
    return object_set<&key_data::active_zsk>(k, v);
}
int key_data_set_publish(key_data_t *k, uint32_t v) {
    return object_set<&key_data::publish>(k, v);
}
int key_data_set_active_ksk(key_data_t *k, uint32_t v) {
    return object_set<&key_data::active_ksk>(k, v);
}
int key_data_set_ds_at_parent(key_data_t *k, int v) {
    return object_set_enum<&key_data::ds_at_parent>(k, v);
}
int key_data_set_keytag(key_data_t *k, uint32_t v) {
    return object_set<&key_data::keytag>(k, v);
}
int key_data_set_minimize(key_data_t *k, uint32_t v) {
    return object_set<&key_data::minimize>(k, v);
}

// Each clause builder adds to the list a condition on its member's column in kKeyDataTable, with
// the given value.
db_clause_t *key_data_zone_id_clause(db_clause_list_t *list, const db_value_t *v) {
    return object_clause<&key_data::zone>(kKeyDataTable, list, v);
}
db_clause_t *key_data_hsm_key_id_clause(db_clause_list_t *list, const db_value_t *v) {
    return object_clause<&key_data::hsm_key>(kKeyDataTable, list, v);
}
db_clause_t *key_data_role_clause(db_clause_list_t *list, int v) {
    return object_clause<&key_data::role>(kKeyDataTable, list, v);
}
db_clause_t *key_data_ds_at_parent_clause(db_clause_list_t *list, int v) {
    return object_clause<&key_data::ds_at_parent>(kKeyDataTable, list, v);
}
db_clause_t *key_data_keytag_clause(db_clause_list_t *list, uint32_t v) {
    return object_clause<&key_data::keytag>(kKeyDataTable, list, v);
}

// Create, lookup by id, update, delete and count all act on the generic record behind k.
int key_data_create(key_data_t *k) {
    return object_create(as_record(k));
}
int key_data_get_by_id(key_data_t *k, const db_value_t *id) {
    return object_get_by_id(as_record(k), id);
}
// Fills k from a row whose hsmKeyId equals v, found through the hsm_key member.
int key_data_get_by_hsm_key_id(key_data_t *k, const db_value_t *v) {
    return object_get_by<&key_data::hsm_key>(k, v);
}
// Like key_data_get_by_hsm_key_id, but into a new key_data record made on connection c.
key_data_t *key_data_new_get_by_hsm_key_id(const db_connection_t *c, const db_value_t *v) {
    return object_new_get_by<&key_data::hsm_key, key_data>(kKeyDataTable, c, v);
}
int key_data_update(key_data_t *k) {
    return object_update(as_record(k));
}
int key_data_delete(key_data_t *k) {
    return object_delete(as_record(k));
}
int key_data_count(key_data_t *k, const db_clause_list_t *clauses, size_t *count) {
    return object_count(as_record(k), clauses, count);
}

// Fetches the record that the zone reference points to, as a zone_db_t.
zone_db_t *key_data_fetch_zone(const key_data_t *k) {
    return object_fetch<&key_data::zone, zone_db_t>(k);
}
hsm_key_t *key_data_fetch_hsm_key(const key_data_t *k) {
    return object_fetch<&key_data::hsm_key, hsm_key_t>(k);
}
// The load and held calls for the hsm key go through the same hsm_key member as the fetch above.
int key_data_load_hsm_key(key_data_t *k) {
    return object_load<&key_data::hsm_key>(k);
}
hsm_key_t *key_data_held_hsm_key(const key_data_t *k) {
    return object_held<&key_data::hsm_key, hsm_key_t>(k);
}
// Gives the key_states child list as a key_state_list_t; key_data_load_key_states goes through the
// same member.
key_state_list_t *key_data_key_states(key_data_t *k) {
    return object_children<&key_data::key_states, key_state_list_t>(k);
}
int key_data_load_key_states(key_data_t *k) {
    return object_load_children<&key_data::key_states>(k);
}

// A list over kKeyDataTable on connection c, cast to key_data_list_t.
list_t *key_data_list_new(const db_connection_t *c) {
    return as_list_type<list_t>(object_list_new(kKeyDataTable, c));
}
list_t *key_data_list_new_copy(const list_t *l) {
    return as_list_type<list_t>(object_list_new_copy(as_list(l)));
}
int key_data_list_copy(list_t *l, const list_t *from) {
    return object_list_copy(as_list(l), as_list(from));
}
void key_data_list_free(list_t *l) {
    object_list_free(as_list(l));
}
int key_data_list_object_store(list_t *l) {
    return object_list_object_store(as_list(l));
}
int key_data_list_associated_fetch(list_t *l) {
    return object_list_associated_fetch(as_list(l));
}
// Passes nullptr as the second argument of object_list_get, as key_data_list_new_get does to
// object_list_new_get.
int key_data_list_get(list_t *l) {
    return object_list_get(as_list(l), nullptr);
}
list_t *key_data_list_new_get(const db_connection_t *c) {
    return as_list_type<list_t>(object_list_new_get(kKeyDataTable, c, nullptr));
}
int key_data_list_get_by_clauses(list_t *l, const db_clause_list_t *clauses) {
    return object_list_get_by_clauses(as_list(l), clauses);
}
list_t *key_data_list_new_get_by_clauses(const db_connection_t *c,
                                         const db_clause_list_t *clauses) {
    return as_list_type<list_t>(object_list_new_get_by_clauses(kKeyDataTable, c, clauses));
}
// Selects the rows whose zoneId equals v, found through the zone member.
int key_data_list_get_by_zone_id(list_t *l, const db_value_t *v) {
    return object_list_get_by<&key_data::zone>(l, v);
}
list_t *key_data_list_new_get_by_zone_id(const db_connection_t *c, const db_value_t *v) {
    return object_list_new_get_by<&key_data::zone, list_t>(kKeyDataTable, c, v);
}
// Begin and next step through the list's records, cast back to key_data_t.
key_data_t *key_data_list_begin(list_t *l) {
    return as_type<key_data>(object_list_begin(as_list(l)));
}
key_data_t *key_data_list_next(list_t *l) {
    return as_type<key_data>(object_list_next(as_list(l)));
}
// Returns the text of the list's failure and sets kind through the pointer given.
const char *key_data_list_failure(const list_t *l, db_error_kind_t *kind) {
    return object_list_failure(as_list(l), kind);
}
// The get_begin and get_next pair calls object_list_get_begin and object_list_get_next, apart from
// begin and next.
key_data_t *key_data_list_get_begin(list_t *l) {
    return as_type<key_data>(object_list_get_begin(as_list(l)));
}
key_data_t *key_data_list_get_next(list_t *l) {
    return as_type<key_data>(object_list_get_next(as_list(l)));
}
size_t key_data_list_size(const list_t *l) {
    return object_list_size(as_list(l));
}

}  // extern "C"
