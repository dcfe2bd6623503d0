// Operations made of the template ones: the lookups that users of the
// records need beyond a table's own reads.
#include <cstdlib>
#include <cstring>

#include "common/owned.h"
#include "objects/object_engine.h"
#include "objects/objects.h"
#include "db/owners.h"

namespace {

// The connection a record was made with, read through its common header; callers test it before
// running a query on it.
template <typename Type>
const db_connection_t *connection_of(const Type *record) {
    return object_connection(as_record(record));
}

// An id counts only when present and not empty; the fetches below give nullptr rather than query
// with a record that has none.
bool has_id(const db_value_t *id) {
    return id != nullptr && db_value_not_empty(id) == DB_OK;
}

}  // namespace

extern "C" {

// Keys whose policy, algorithm, bits and repository equal the policy key's. nullptr when the
// policy key or its connection is missing, or when any clause cannot be made; clause_list_ptr
// frees the clauses on every return.
hsm_key_list_t *hsm_key_list_new_get_by_policy_key(const policy_key_t *policy_key) {
    if (policy_key == nullptr || connection_of(policy_key) == nullptr) return nullptr;
    db::clause_list_ptr clauses(db_clause_list_new());
    // The role is no part of the match.
    if (clauses == nullptr ||
        hsm_key_policy_id_clause(clauses.get(), policy_key_policy_id(policy_key)) == nullptr ||
        hsm_key_algorithm_clause(clauses.get(), policy_key_algorithm(policy_key)) == nullptr ||
        hsm_key_bits_clause(clauses.get(), policy_key_bits(policy_key)) == nullptr ||
        hsm_key_repository_clause(clauses.get(), policy_key_repository(policy_key)) == nullptr) {
        return nullptr;
    }
    return hsm_key_list_new_get_by_clauses(connection_of(policy_key), clauses.get());
}

// A plain alias: the key states are read again from the database.
int key_data_refresh_key_states(key_data_t *key_data) {
    return key_data_load_key_states(key_data);
}

// The first state of the given type in the key data's list, found by a walk from
// key_state_list_begin, so the walk also moves that list's position; nullptr when no state has the
// type.
key_state_t *key_data_find_key_state(key_data_t *key_data, int type) {
    key_state_list_t *key_states = key_data_key_states(key_data);
    for (key_state_t *key_state = key_state_list_begin(key_states); key_state != nullptr;
         key_state = key_state_list_next(key_states)) {
        if (key_state_type(key_state) == type) return key_state;
    }
    return nullptr;
}

key_state_t *key_data_ds_state(key_data_t *key_data) {
    return key_data_find_key_state(key_data, KEY_STATE_TYPE_DS);
}
key_state_t *key_data_rrsig_state(key_data_t *key_data) {
    return key_data_find_key_state(key_data, KEY_STATE_TYPE_RRSIG);
}
key_state_t *key_data_dnskey_state(key_data_t *key_data) {
    return key_data_find_key_state(key_data, KEY_STATE_TYPE_DNSKEY);
}
key_state_t *key_data_rrsigdnskey_state(key_data_t *key_data) {
    return key_data_find_key_state(key_data, KEY_STATE_TYPE_RRSIGDNSKEY);
}

// These return a new record that the caller owns, copied from the state found by the matching
// lookup above.
key_state_t *key_data_copy_ds_state(key_data_t *key_data) {
    return key_state_new_copy(key_data_ds_state(key_data));
}
key_state_t *key_data_copy_rrsig_state(key_data_t *key_data) {
    return key_state_new_copy(key_data_rrsig_state(key_data));
}
key_state_t *key_data_copy_dnskey_state(key_data_t *key_data) {
    return key_state_new_copy(key_data_dnskey_state(key_data));
}
key_state_t *key_data_copy_rrsigdnskey_state(key_data_t *key_data) {
    return key_state_new_copy(key_data_rrsigdnskey_state(key_data));
}

hsm_key_t *key_data_current_hsm_key(const key_data_t *key_data) {
    return key_data_held_hsm_key(key_data);
}

// nullptr for a missing policy or one without an id, so a policy that was never read or created
// runs no query.
policy_key_list_t *policy_fetch_policy_keys(const policy_t *policy) {
    if (policy == nullptr || !has_id(policy_id(policy))) return nullptr;
    return policy_key_list_new_get_by_policy_id(connection_of(policy), policy_id(policy));
}

// Role 0 is refused. Two clauses, policyId and role, go through the table's named columns, and the
// engine fills policy_key with the row they match.
int policy_key_get_by_policy_id_and_role(policy_key_t *policy_key, const db_value_t *policy_id,
                                         int role) {
    if (policy_key == nullptr || policy_id == nullptr || role == 0) return DB_ERROR;
    db::clause_list_ptr clauses(db_clause_list_new());
    if (clauses == nullptr ||
        object_clause(object_column_named(kPolicyKeyTable, "policyId"), clauses.get(), policy_id) ==
            nullptr ||
        object_clause(object_column_named(kPolicyKeyTable, "role"), clauses.get(), &role) ==
            nullptr) {
        return DB_ERROR;
    }
    return object_get_by_clauses(as_record(policy_key), clauses.get());
}

// The new record is freed on any failure, a missing row included, so the caller gets a record that
// was found or nullptr.
policy_key_t *policy_key_new_get_by_policy_id_and_role(const db_connection_t *connection,
                                                       const db_value_t *policy_id, int role) {
    if (connection == nullptr || policy_id == nullptr || role == 0) return nullptr;
    policy_key_t *policy_key = policy_key_new(connection);
    if (policy_key_get_by_policy_id_and_role(policy_key, policy_id, role) != DB_OK) {
        policy_key_free(policy_key);
        return nullptr;
    }
    return policy_key;
}

// The version is read before the second next, because that call frees the first record. One row
// holding 5 gives 5; a second row gives 0. `owned` frees the list on every return.
uint32_t database_version_get_version(const db_connection_t *connection) {
    vlm::owned<database_version_list_t, database_version_list_free> versions(
        database_version_list_new_get(connection));
    const database_version_t *first = database_version_list_next(versions.get());
    // No row, or one that cannot be read: no version known.
    if (first == nullptr) return 0;
    const uint32_t version = database_version_version(first);
    // A second row makes the version unknown.
    return database_version_list_next(versions.get()) == nullptr ? version : 0;
}

// strdup copies the name because the zone record, and with it its name, is freed on return; the
// caller frees the copy with free. nullptr when no zone has the id.
char *zone_db_name_by_id(const db_connection_t *connection, const db_value_t *id) {
    if (connection == nullptr || id == nullptr) return nullptr;
    vlm::owned<zone_db_t, zone_db_free> zone(zone_db_new(connection));
    if (zone_db_get_by_id(zone.get(), id) != DB_OK) return nullptr;
    return strdup(zone_db_name(zone.get()));
}

// nullptr for a missing zone or one without an id; otherwise a list of the key data whose zone id
// matches.
key_data_list_t *zone_db_fetch_key_data(const zone_db_t *zone) {
    if (zone == nullptr || !has_id(zone_db_id(zone))) return nullptr;
    return key_data_list_new_get_by_zone_id(connection_of(zone), zone_db_id(zone));
}

key_dependency_list_t *zone_db_fetch_key_dependencies(const zone_db_t *zone) {
    if (zone == nullptr || !has_id(zone_db_id(zone))) return nullptr;
    return key_dependency_list_new_get_by_zone_id(connection_of(zone), zone_db_id(zone));
}

}  // extern "C"
