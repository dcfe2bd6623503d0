/* Policies: a signing policy (table "policy"), its list, its zone cache and
 * its policy keys.
 *
 * Conventions: see objects/object_types.h. */
#ifndef VLM_OBJECTS_POLICY_H
#define VLM_OBJECTS_POLICY_H

#include <stddef.h>
#include <stdint.h>

#include "objects/object_types.h"

#ifdef __cplusplus
extern "C" {
#endif

enum policy_denial_type { POLICY_DENIAL_TYPE_NSEC = 0, POLICY_DENIAL_TYPE_NSEC3 = 1 };

enum policy_zone_soa_serial {
    POLICY_ZONE_SOA_SERIAL_COUNTER = 0,
    POLICY_ZONE_SOA_SERIAL_DATECOUNTER = 1,
    POLICY_ZONE_SOA_SERIAL_UNIXTIME = 2,
    POLICY_ZONE_SOA_SERIAL_KEEP = 3
};

/* Max zone TTL 86400, denial salt "" (an empty text), denial type and
 * serial mode -1: set name, description, denial type and serial mode before
 * create. */
policy_t *policy_new(const db_connection_t *connection);
policy_t *policy_new_copy(const policy_t *policy);
int policy_copy(policy_t *policy, const policy_t *from_policy);
void policy_free(policy_t *policy);
/* On failure the record is left partly filled. */
int policy_from_result(policy_t *policy, const db_result_t *result);

const db_value_t *policy_id(const policy_t *policy);
const char *policy_name(const policy_t *policy);
const char *policy_description(const policy_t *policy);
uint32_t policy_signatures_resign(const policy_t *policy);
uint32_t policy_signatures_refresh(const policy_t *policy);
uint32_t policy_signatures_jitter(const policy_t *policy);
uint32_t policy_signatures_inception_offset(const policy_t *policy);
uint32_t policy_signatures_validity_default(const policy_t *policy);
uint32_t policy_signatures_validity_denial(const policy_t *policy);
uint32_t policy_signatures_validity_keyset(const policy_t *policy);
uint32_t policy_signatures_max_zone_ttl(const policy_t *policy);
int policy_denial_type(const policy_t *policy);
uint32_t policy_denial_optout(const policy_t *policy);
uint32_t policy_denial_ttl(const policy_t *policy);
uint32_t policy_denial_resalt(const policy_t *policy);
uint32_t policy_denial_algorithm(const policy_t *policy);
uint32_t policy_denial_iterations(const policy_t *policy);
uint32_t policy_denial_salt_length(const policy_t *policy);
const char *policy_denial_salt(const policy_t *policy);
uint32_t policy_denial_salt_last_change(const policy_t *policy);
uint32_t policy_keys_ttl(const policy_t *policy);
uint32_t policy_keys_retire_safety(const policy_t *policy);
uint32_t policy_keys_publish_safety(const policy_t *policy);
uint32_t policy_keys_shared(const policy_t *policy);
uint32_t policy_keys_purge_after(const policy_t *policy);
uint32_t policy_zone_propagation_delay(const policy_t *policy);
uint32_t policy_zone_soa_ttl(const policy_t *policy);
uint32_t policy_zone_soa_minimum(const policy_t *policy);
uint32_t policy_parent_registration_delay(const policy_t *policy);
uint32_t policy_parent_propagation_delay(const policy_t *policy);
uint32_t policy_parent_ds_ttl(const policy_t *policy);
uint32_t policy_parent_soa_ttl(const policy_t *policy);
uint32_t policy_parent_soa_minimum(const policy_t *policy);
uint32_t policy_passthrough(const policy_t *policy);
/* Text of the serial mode ("counter", "datecounter", "unixtime", "keep"), NULL
 * outside the table or before one is set. */
const char *policy_zone_soa_serial_text(const policy_t *policy);

/* Texts are copied. The denial type setter refuses -1; another value outside
 * the table makes create and update fail. The serial mode is set by its
 * exact, case-sensitive text only. */
int policy_set_name(policy_t *policy, const char *name);
int policy_set_description(policy_t *policy, const char *description);
int policy_set_signatures_resign(policy_t *policy, uint32_t signatures_resign);
int policy_set_signatures_refresh(policy_t *policy, uint32_t signatures_refresh);
int policy_set_signatures_jitter(policy_t *policy, uint32_t signatures_jitter);
int policy_set_signatures_inception_offset(policy_t *policy, uint32_t signatures_inception_offset);
int policy_set_signatures_validity_default(policy_t *policy, uint32_t signatures_validity_default);
int policy_set_signatures_validity_denial(policy_t *policy, uint32_t signatures_validity_denial);
int policy_set_signatures_validity_keyset(policy_t *policy, uint32_t signatures_validity_keyset);
int policy_set_signatures_max_zone_ttl(policy_t *policy, uint32_t signatures_max_zone_ttl);
int policy_set_denial_type(policy_t *policy, int denial_type);
int policy_set_denial_optout(policy_t *policy, uint32_t denial_optout);
int policy_set_denial_ttl(policy_t *policy, uint32_t denial_ttl);
int policy_set_denial_resalt(policy_t *policy, uint32_t denial_resalt);
int policy_set_denial_algorithm(policy_t *policy, uint32_t denial_algorithm);
int policy_set_denial_iterations(policy_t *policy, uint32_t denial_iterations);
int policy_set_denial_salt_length(policy_t *policy, uint32_t denial_salt_length);
int policy_set_denial_salt(policy_t *policy, const char *denial_salt);
int policy_set_denial_salt_last_change(policy_t *policy, uint32_t denial_salt_last_change);
int policy_set_keys_ttl(policy_t *policy, uint32_t keys_ttl);
int policy_set_keys_retire_safety(policy_t *policy, uint32_t keys_retire_safety);
int policy_set_keys_publish_safety(policy_t *policy, uint32_t keys_publish_safety);
int policy_set_keys_shared(policy_t *policy, uint32_t keys_shared);
int policy_set_keys_purge_after(policy_t *policy, uint32_t keys_purge_after);
int policy_set_zone_propagation_delay(policy_t *policy, uint32_t zone_propagation_delay);
int policy_set_zone_soa_ttl(policy_t *policy, uint32_t zone_soa_ttl);
int policy_set_zone_soa_minimum(policy_t *policy, uint32_t zone_soa_minimum);
int policy_set_parent_registration_delay(policy_t *policy, uint32_t parent_registration_delay);
int policy_set_parent_propagation_delay(policy_t *policy, uint32_t parent_propagation_delay);
int policy_set_parent_ds_ttl(policy_t *policy, uint32_t parent_ds_ttl);
int policy_set_parent_soa_ttl(policy_t *policy, uint32_t parent_soa_ttl);
int policy_set_parent_soa_minimum(policy_t *policy, uint32_t parent_soa_minimum);
int policy_set_passthrough(policy_t *policy, uint32_t passthrough);
int policy_set_zone_soa_serial_text(policy_t *policy, const char *zone_soa_serial);

/* Each appends "column = value" to the clause list, which owns the clause;
 * the clause is returned, or NULL. */
db_clause_t *policy_denial_type_clause(db_clause_list_t *clause_list, int denial_type);

int policy_create(policy_t *policy);
/* Reads fail when no row matches, leaving the record as it was. */
int policy_get_by_id(policy_t *policy, const db_value_t *id);
int policy_get_by_name(policy_t *policy, const char *name);
policy_t *policy_new_get_by_name(const db_connection_t *connection, const char *name);
int policy_update(policy_t *policy);
int policy_delete(policy_t *policy);
/* The zones of this policy, read on first use and owned by the record;
 * load reads them again. */
zone_list_db_t *policy_zones(policy_t *policy);
int policy_load_zones(policy_t *policy);

policy_list_t *policy_list_new(const db_connection_t *connection);
policy_list_t *policy_list_new_copy(const policy_list_t *policy_list);
int policy_list_copy(policy_list_t *policy_list, const policy_list_t *from_policy_list);
void policy_list_free(policy_list_t *policy_list);
/* Store mode: one record per row, valid until the next read or the free. */
int policy_list_object_store(policy_list_t *policy_list);
/* Store mode, and every read then fetches the policy keys, zones and HSM
 * keys of all rows at once, into each policy's caches. */
int policy_list_associated_fetch(policy_list_t *policy_list);
int policy_list_get(policy_list_t *policy_list);
policy_list_t *policy_list_new_get(const db_connection_t *connection);
int policy_list_get_by_clauses(policy_list_t *policy_list, const db_clause_list_t *clause_list);
policy_list_t *policy_list_new_get_by_clauses(const db_connection_t *connection,
                                              const db_clause_list_t *clause_list);
/* Borrowed records; NULL at the end. The first next after a read gives the
 * first row. */
policy_t *policy_list_begin(policy_list_t *policy_list);
policy_t *policy_list_next(policy_list_t *policy_list);
/* After a walk returned NULL: NULL when it ended at its last row, else why
 * it stopped, with its kind in *kind (may be NULL). */
const char *policy_list_failure(const policy_list_t *policy_list, db_error_kind_t *kind);
/* New records for the caller, valid after the list is freed. */
policy_t *policy_list_get_next(policy_list_t *policy_list);

/* A new list of the policy's keys for the caller; NULL for a policy that was
 * never read. */
policy_key_list_t *policy_fetch_policy_keys(const policy_t *policy);

#ifdef __cplusplus
}
#endif

#endif
