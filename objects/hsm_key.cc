// "hsmKey": a key held in an HSM repository.
#include "objects/hsm_key.h"

#include "objects/object_engine.h"

// Maps the hsmKey table onto a C record and offers it through a C interface that forwards every
// call to the generic object engine. Each field below is bound to its column by member pointer in
// kColumns, and the enumeration fields are translated through the name tables. kHsmKeyTable
// gathers the columns, the indexes and the operations the table allows. Each extern "C" function
// casts the typed record or list to the engine's generic form, calls the matching engine function
// and casts any result back. The header, which no column entry names, carries the id and revision
// that reads, updates and deletes work from.
struct hsm_key {
    object_record header;  // id, rev
    object_reference policy;
    char *locator;
    int state;
    uint32_t bits;
    uint32_t algorithm;
    int role;
    uint32_t inception;
    uint32_t is_revoked;
    int key_type;
    char *repository;
    int backup;
};

namespace {

// Name tables for the four enumeration columns, each closed by an empty entry. States, roles and
// key types number from 1, while backups number from 0.
constexpr db_enum_t kStates[] = {{"UNUSED", HSM_KEY_STATE_UNUSED},
                                 {"PRIVATE", HSM_KEY_STATE_PRIVATE},
                                 {"SHARED", HSM_KEY_STATE_SHARED},
                                 {"DELETE", HSM_KEY_STATE_DELETE},
                                 {}};

constexpr db_enum_t kRoles[] = {
    {"KSK", HSM_KEY_ROLE_KSK}, {"ZSK", HSM_KEY_ROLE_ZSK}, {"CSK", HSM_KEY_ROLE_CSK}, {}};

constexpr db_enum_t kKeyTypes[] = {
    {"RSA", HSM_KEY_KEY_TYPE_RSA},     {"DSA", HSM_KEY_KEY_TYPE_DSA},
    {"ECDSA", HSM_KEY_KEY_TYPE_ECDSA}, {"EdDSA", HSM_KEY_KEY_TYPE_EDDSA},
    {"GOST", HSM_KEY_KEY_TYPE_GOST},   {}};

// The texts differ from the enumerator names: HSM_KEY_BACKUP_BACKUP_REQUESTED reads "Prepared".
// These are the strings that hsm_key_backup_text hands out.
constexpr db_enum_t kBackups[] = {{"Not Required", HSM_KEY_BACKUP_NO_BACKUP},
                                  {"Required", HSM_KEY_BACKUP_BACKUP_REQUIRED},
                                  {"Prepared", HSM_KEY_BACKUP_BACKUP_REQUESTED},
                                  {"Done", HSM_KEY_BACKUP_BACKUP_DONE},
                                  {}};

// Binds each field to its column name and gives a default where one is named: 2048 bits, algorithm
// 1, and the stated enumeration values. Inception and isRevoked take no default here. policyId is
// a reference into the policy table.
constexpr object_column kColumns[] = {
    reference<&hsm_key::policy>("policyId", kPolicyTable),
    column<&hsm_key::locator>("locator"),
    enumeration<&hsm_key::state>("state", kStates, HSM_KEY_STATE_UNUSED),
    column<&hsm_key::bits>("bits", 2048),
    column<&hsm_key::algorithm>("algorithm", 1),
    enumeration<&hsm_key::role>("role", kRoles, HSM_KEY_ROLE_ZSK),
    column<&hsm_key::inception>("inception"),
    column<&hsm_key::is_revoked>("isRevoked"),
    enumeration<&hsm_key::key_type>("keyType", kKeyTypes, HSM_KEY_KEY_TYPE_RSA),
    column<&hsm_key::repository>("repository"),
    enumeration<&hsm_key::backup>("backup", kBackups, HSM_KEY_BACKUP_NO_BACKUP),
};

// Keys are found by locator; a token holds each locator once, so a key
// database holds each pair of repository and locator once.
constexpr object_index kIndexes[] = {{{"locator", nullptr}, false},
                                     {{"repository", "locator"}, true}};

}  // namespace

// Built at compile time from the struct, its columns and its indexes. The flags allow create,
// update, delete, count, copy and store mode on this table.
constinit const object_table kHsmKeyTable = table<hsm_key>(
    "hsmKey", kColumns, {}, kCreate | kUpdate | kDelete | kCount | kCopy | kStoreMode, kIndexes);

using list_t = hsm_key_list_t;

extern "C" {

// The engine makes a generic record bound to the connection and kHsmKeyTable. as_type turns it
// back into the typed pointer.
hsm_key_t *hsm_key_new(const db_connection_t *connection) {
    return as_type<hsm_key>(object_new(kHsmKeyTable, connection));
}
hsm_key_t *hsm_key_new_copy(const hsm_key_t *r) {
    return as_type<hsm_key>(object_new_copy(as_record(r)));
}
int hsm_key_copy(hsm_key_t *r, const hsm_key_t *from) {
    return object_copy(as_record(r), as_record(from));
}
void hsm_key_free(hsm_key_t *r) {
    object_free(as_record(r));
}
// Fills the record from one database result row, column by column as kColumns lists them.
int hsm_key_from_result(hsm_key_t *r, const db_result_t *result) {
    return object_from_result(as_record(r), result);
}
// Read straight from the header instead of through object_get. A null record gives null; otherwise
// the pointer points into the record and stays valid only while the record lives.
const db_value_t *hsm_key_id(const hsm_key_t *r) {
    return r != nullptr ? &r->header.id : nullptr;
}
const db_value_t *hsm_key_policy_id(const hsm_key_t *r) {
    return object_get<&hsm_key::policy>(r);
}
const char *hsm_key_locator(const hsm_key_t *r) {
    return object_get<&hsm_key::locator>(r);
}
int hsm_key_state(const hsm_key_t *r) {
    return object_get_enum<&hsm_key::state>(r);
}
uint32_t hsm_key_bits(const hsm_key_t *r) {
    return object_get<&hsm_key::bits>(r);
}
uint32_t hsm_key_algorithm(const hsm_key_t *r) {
    return object_get<&hsm_key::algorithm>(r);
}
int hsm_key_role(const hsm_key_t *r) {
    return object_get_enum<&hsm_key::role>(r);
}
uint32_t hsm_key_inception(const hsm_key_t *r) {
    return object_get<&hsm_key::inception>(r);
}
const char *hsm_key_repository(const hsm_key_t *r) {
    return object_get<&hsm_key::repository>(r);
}
int hsm_key_key_type(const hsm_key_t *r) {
    return object_get_enum<&hsm_key::key_type>(r);
}
int hsm_key_backup(const hsm_key_t *r) {
    return object_get_enum<&hsm_key::backup>(r);
}
// Takes the current backup number and looks it up in kBackups. For example,
// HSM_KEY_BACKUP_BACKUP_DONE, which is 3, gives "Done".
const char *hsm_key_backup_text(const hsm_key_t *r) {
    return object_enum_text(kBackups, object_get_enum<&hsm_key::backup>(r));
}
int hsm_key_set_policy_id(hsm_key_t *r, const db_value_t *v) {
    return object_set<&hsm_key::policy>(r, v);
}
int hsm_key_set_locator(hsm_key_t *r, const char *v) {
    return object_set<&hsm_key::locator>(r, v);
}
int hsm_key_set_state(hsm_key_t *r, int v) {
    return object_set_enum<&hsm_key::state>(r, v);
}
int hsm_key_set_bits(hsm_key_t *r, uint32_t v) {
    return object_set<&hsm_key::bits>(r, v);
}
int hsm_key_set_algorithm(hsm_key_t *r, uint32_t v) {
    return object_set<&hsm_key::algorithm>(r, v);
}
int hsm_key_set_role(hsm_key_t *r, int v) {
    return object_set_enum<&hsm_key::role>(r, v);
}
int hsm_key_set_inception(hsm_key_t *r, uint32_t v) {
    return object_set<&hsm_key::inception>(r, v);
}
int hsm_key_set_key_type(hsm_key_t *r, int v) {
    return object_set_enum<&hsm_key::key_type>(r, v);
}
int hsm_key_set_repository(hsm_key_t *r, const char *v) {
    return object_set<&hsm_key::repository>(r, v);
}
int hsm_key_set_backup(hsm_key_t *r, int v) {
    return object_set_enum<&hsm_key::backup>(r, v);
}
// Each clause helper passes a member pointer, so the engine takes the column from kColumns. Only
// these nine columns can be filtered this way; locator and inception have no helper.
db_clause_t *hsm_key_policy_id_clause(db_clause_list_t *list, const db_value_t *v) {
    return object_clause<&hsm_key::policy>(kHsmKeyTable, list, v);
}
db_clause_t *hsm_key_state_clause(db_clause_list_t *list, int v) {
    return object_clause<&hsm_key::state>(kHsmKeyTable, list, v);
}
db_clause_t *hsm_key_bits_clause(db_clause_list_t *list, uint32_t v) {
    return object_clause<&hsm_key::bits>(kHsmKeyTable, list, v);
}
db_clause_t *hsm_key_algorithm_clause(db_clause_list_t *list, uint32_t v) {
    return object_clause<&hsm_key::algorithm>(kHsmKeyTable, list, v);
}
db_clause_t *hsm_key_role_clause(db_clause_list_t *list, int v) {
    return object_clause<&hsm_key::role>(kHsmKeyTable, list, v);
}
// isRevoked can be filtered on here even though this file gives it neither a getter nor a setter.
db_clause_t *hsm_key_is_revoked_clause(db_clause_list_t *list, uint32_t v) {
    return object_clause<&hsm_key::is_revoked>(kHsmKeyTable, list, v);
}
db_clause_t *hsm_key_key_type_clause(db_clause_list_t *list, int v) {
    return object_clause<&hsm_key::key_type>(kHsmKeyTable, list, v);
}
db_clause_t *hsm_key_repository_clause(db_clause_list_t *list, const char *v) {
    return object_clause<&hsm_key::repository>(kHsmKeyTable, list, v);
}
db_clause_t *hsm_key_backup_clause(db_clause_list_t *list, int v) {
    return object_clause<&hsm_key::backup>(kHsmKeyTable, list, v);
}
// Writes a new row from the record's fields through the generic engine.
int hsm_key_create(hsm_key_t *r) {
    return object_create(as_record(r));
}
int hsm_key_get_by_id(hsm_key_t *r, const db_value_t *id) {
    return object_get_by_id(as_record(r), id);
}
// Matches on the locator column, the one kIndexes indexes alone.
int hsm_key_get_by_locator(hsm_key_t *r, const char *v) {
    return object_get_by<&hsm_key::locator>(r, v);
}
// Makes the record against kHsmKeyTable and runs the locator lookup in one call. The caller owns
// what is returned.
hsm_key_t *hsm_key_new_get_by_locator(const db_connection_t *c, const char *v) {
    return object_new_get_by<&hsm_key::locator, hsm_key>(kHsmKeyTable, c, v);
}
int hsm_key_update(hsm_key_t *r) {
    return object_update(as_record(r));
}
int hsm_key_delete(hsm_key_t *r) {
    return object_delete(as_record(r));
}
// The clause list is passed through unchanged, together with the count's destination.
int hsm_key_count(hsm_key_t *r, const db_clause_list_t *clauses, size_t *count) {
    return object_count(as_record(r), clauses, count);
}
// The list is made for kHsmKeyTable on the connection, and as_list_type gives back the typed list.
list_t *hsm_key_list_new(const db_connection_t *c) {
    return as_list_type<list_t>(object_list_new(kHsmKeyTable, c));
}
list_t *hsm_key_list_new_copy(const list_t *l) {
    return as_list_type<list_t>(object_list_new_copy(as_list(l)));
}
int hsm_key_list_copy(list_t *l, const list_t *from) {
    return object_list_copy(as_list(l), as_list(from));
}
void hsm_key_list_free(list_t *l) {
    object_list_free(as_list(l));
}
// Switches the list so that each row becomes its own record.
int hsm_key_list_object_store(list_t *l) {
    return object_list_object_store(as_list(l));
}
int hsm_key_list_associated_fetch(list_t *l) {
    return object_list_associated_fetch(as_list(l));
}
int hsm_key_list_get_by_clauses(list_t *l, const db_clause_list_t *clauses) {
    return object_list_get_by_clauses(as_list(l), clauses);
}
list_t *hsm_key_list_new_get_by_clauses(const db_connection_t *c, const db_clause_list_t *clauses) {
    return as_list_type<list_t>(object_list_new_get_by_clauses(kHsmKeyTable, c, clauses));
}
// Selects by the policyId column, the reference to the policy table.
int hsm_key_list_get_by_policy_id(list_t *l, const db_value_t *v) {
    return object_list_get_by<&hsm_key::policy>(l, v);
}
list_t *hsm_key_list_new_get_by_policy_id(const db_connection_t *c, const db_value_t *v) {
    return object_list_new_get_by<&hsm_key::policy, list_t>(kHsmKeyTable, c, v);
}
// begin and next return records the list lends. get_begin and get_next, further down, hand the
// caller records of its own.
hsm_key_t *hsm_key_list_begin(list_t *l) {
    return as_type<hsm_key>(object_list_begin(as_list(l)));
}
hsm_key_t *hsm_key_list_next(list_t *l) {
    return as_type<hsm_key>(object_list_next(as_list(l)));
}
// After a walk, this reports the list's stored failure text and writes its kind through the given
// pointer.
const char *hsm_key_list_failure(const list_t *l, db_error_kind_t *kind) {
    return object_list_failure(as_list(l), kind);
}
hsm_key_t *hsm_key_list_get_begin(list_t *l) {
    return as_type<hsm_key>(object_list_get_begin(as_list(l)));
}
hsm_key_t *hsm_key_list_get_next(list_t *l) {
    // Each call advances the same cursor that hsm_key_list_next uses, through the engine's get
    // variant.
    return as_type<hsm_key>(object_list_get_next(as_list(l)));
}

}  // extern "C"
