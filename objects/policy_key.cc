// "policyKey": one key role of a policy.
#include "objects/policy_key.h"

#include "objects/object_engine.h"

// The record's memory: header carries id and revision, and each remaining field is bound to one
// column of table policyKey through kColumns.
struct policy_key {
    object_record header;  // id, rev
    // Foreign key to the owning policy row; it must hold a set value before create.
    object_reference policy;
    // A policy_key_role value, or -1 on a new record until a role is set; it is an int so that -1
    // fits.
    int role;
    uint32_t algorithm;
    uint32_t bits;
    uint32_t lifetime;
    // Text copied by its setter; like policy and role, it must be set before create.
    char *repository;
    uint32_t standby;
    uint32_t manual_rollover;
    uint32_t rfc5011;
    uint32_t minimize;
};

namespace {

// Role names used by the role column and by policy_key_role_text; the empty entry ends the table.
// For example, role 2 reads as "ZSK", while -1 or 4 matches no entry and gives NULL.
constexpr db_enum_t kRoles[] = {
    {"KSK", POLICY_KEY_ROLE_KSK}, {"ZSK", POLICY_KEY_ROLE_ZSK}, {"CSK", POLICY_KEY_ROLE_CSK}, {}};

// Each entry binds a struct member, by member pointer, to its column name. The -1 given to role is
// the value a new record starts with; the role setter refuses it, so a role must be set
// explicitly.
constexpr object_column kColumns[] = {
    reference<&policy_key::policy>("policyId", kPolicyTable),
    enumeration<&policy_key::role>("role", kRoles, -1),
    column<&policy_key::algorithm>("algorithm"),
    column<&policy_key::bits>("bits"),
    column<&policy_key::lifetime>("lifetime"),
    column<&policy_key::repository>("repository"),
    column<&policy_key::standby>("standby"),
    column<&policy_key::manual_rollover>("manualRollover"),
    column<&policy_key::rfc5011>("rfc5011"),
    column<&policy_key::minimize>("minimize"),
};

}  // namespace

// constinit makes the table constant-initialised, so it is ready before any dynamic initialiser in
// another file uses it. The flags enable the create, delete, copy and store-mode entry points
// below.
constinit const object_table kPolicyKeyTable =
    table<policy_key>("policyKey", kColumns, {}, kCreate | kDelete | kCopy | kStoreMode);

using list_t = policy_key_list_t;

extern "C" {

// Each function below only converts between the public types and the engine's generic record or
// list and forwards the call, so column handling comes from kPolicyKeyTable, which is bound here.
policy_key_t *policy_key_new(const db_connection_t *connection) {
    return as_type<policy_key>(object_new(kPolicyKeyTable, connection));
}
policy_key_t *policy_key_new_copy(const policy_key_t *r) {
    return as_type<policy_key>(object_new_copy(as_record(r)));
}
int policy_key_copy(policy_key_t *r, const policy_key_t *from) {
    return object_copy(as_record(r), as_record(from));
}
void policy_key_free(policy_key_t *r) {
    object_free(as_record(r));
}
int policy_key_from_result(policy_key_t *r, const db_result_t *result) {
    return object_from_result(as_record(r), result);
}
void policy_key_reset(policy_key_t *r) {
    object_reset(as_record(r));
}
int policy_key_cmp(const policy_key_t *a, const policy_key_t *b) {
    return object_cmp(as_record(a), as_record(b));
}
const db_value_t *policy_key_policy_id(const policy_key_t *r) {
    return object_get<&policy_key::policy>(r);
}
int policy_key_role(const policy_key_t *r) {
    return object_get_enum<&policy_key::role>(r);
}
uint32_t policy_key_algorithm(const policy_key_t *r) {
    return object_get<&policy_key::algorithm>(r);
}
uint32_t policy_key_bits(const policy_key_t *r) {
    return object_get<&policy_key::bits>(r);
}
uint32_t policy_key_lifetime(const policy_key_t *r) {
    return object_get<&policy_key::lifetime>(r);
}
const char *policy_key_repository(const policy_key_t *r) {
    return object_get<&policy_key::repository>(r);
}
uint32_t policy_key_standby(const policy_key_t *r) {
    return object_get<&policy_key::standby>(r);
}
uint32_t policy_key_manual_rollover(const policy_key_t *r) {
    return object_get<&policy_key::manual_rollover>(r);
}
uint32_t policy_key_rfc5011(const policy_key_t *r) {
    return object_get<&policy_key::rfc5011>(r);
}
uint32_t policy_key_minimize(const policy_key_t *r) {
    return object_get<&policy_key::minimize>(r);
}
// Reads the same stored role as policy_key_role and looks it up in kRoles.
const char *policy_key_role_text(const policy_key_t *r) {
    return object_enum_text(kRoles, object_get_enum<&policy_key::role>(r));
}
int policy_key_set_policy_id(policy_key_t *r, const db_value_t *v) {
    return object_set<&policy_key::policy>(r, v);
}
// Refuses -1; any other value outside kRoles is stored and only makes create fail.
int policy_key_set_role(policy_key_t *r, int v) {
    return object_set_enum<&policy_key::role>(r, v);
}
int policy_key_set_algorithm(policy_key_t *r, uint32_t v) {
    return object_set<&policy_key::algorithm>(r, v);
}
int policy_key_set_bits(policy_key_t *r, uint32_t v) {
    return object_set<&policy_key::bits>(r, v);
}
int policy_key_set_lifetime(policy_key_t *r, uint32_t v) {
    return object_set<&policy_key::lifetime>(r, v);
}
int policy_key_set_repository(policy_key_t *r, const char *v) {
    return object_set<&policy_key::repository>(r, v);
}
int policy_key_set_standby(policy_key_t *r, uint32_t v) {
    return object_set<&policy_key::standby>(r, v);
}
int policy_key_set_manual_rollover(policy_key_t *r, uint32_t v) {
    return object_set<&policy_key::manual_rollover>(r, v);
}
int policy_key_set_rfc5011(policy_key_t *r, uint32_t v) {
    return object_set<&policy_key::rfc5011>(r, v);
}
int policy_key_set_minimize(policy_key_t *r, uint32_t v) {
    return object_set<&policy_key::minimize>(r, v);
}
int policy_key_create(policy_key_t *r) {
    return object_create(as_record(r));
}
int policy_key_get_by_id(policy_key_t *r, const db_value_t *id) {
    return object_get_by_id(as_record(r), id);
}
int policy_key_delete(policy_key_t *r) {
    return object_delete(as_record(r));
}
list_t *policy_key_list_new(const db_connection_t *c) {
    return as_list_type<list_t>(object_list_new(kPolicyKeyTable, c));
}
list_t *policy_key_list_new_copy(const list_t *l) {
    return as_list_type<list_t>(object_list_new_copy(as_list(l)));
}
int policy_key_list_copy(list_t *l, const list_t *from) {
    return object_list_copy(as_list(l), as_list(from));
}
void policy_key_list_free(list_t *l) {
    object_list_free(as_list(l));
}
int policy_key_list_object_store(list_t *l) {
    return object_list_object_store(as_list(l));
}
int policy_key_list_associated_fetch(list_t *l) {
    return object_list_associated_fetch(as_list(l));
}
int policy_key_list_get_by_clauses(list_t *l, const db_clause_list_t *clauses) {
    return object_list_get_by_clauses(as_list(l), clauses);
}
// Selects the rows whose policyId equals v, using the column bound to the policy member.
int policy_key_list_get_by_policy_id(list_t *l, const db_value_t *v) {
    return object_list_get_by<&policy_key::policy>(l, v);
}
// Builds a list for the table and runs the same policyId selection in one call.
list_t *policy_key_list_new_get_by_policy_id(const db_connection_t *c, const db_value_t *v) {
    return object_list_new_get_by<&policy_key::policy, list_t>(kPolicyKeyTable, c, v);
}
// The records given by begin and next belong to the list and are replaced by its next read.
policy_key_t *policy_key_list_begin(list_t *l) {
    return as_type<policy_key>(object_list_begin(as_list(l)));
}
policy_key_t *policy_key_list_next(list_t *l) {
    return as_type<policy_key>(object_list_next(as_list(l)));
}
const char *policy_key_list_failure(const list_t *l, db_error_kind_t *kind) {
    return object_list_failure(as_list(l), kind);
}
// Unlike begin and next, this returns a new record the caller owns, and it stays valid after the
// list is freed.
policy_key_t *policy_key_list_get_next(list_t *l) {
    return as_type<policy_key>(object_list_get_next(as_list(l)));
}
size_t policy_key_list_size(const list_t *l) {
    return object_list_size(as_list(l));
}

}  // extern "C"
