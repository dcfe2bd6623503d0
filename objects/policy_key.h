/* Policy keys: one key role of a policy (table "policyKey"), its list, and
 * the lookup by policy and role.
 *
 * Conventions: see objects/object_types.h. */
#ifndef VLM_OBJECTS_POLICY_KEY_H
#define VLM_OBJECTS_POLICY_KEY_H

#include <stddef.h>
#include <stdint.h>

#include "objects/object_types.h"

#ifdef __cplusplus
extern "C" {
#endif

enum policy_key_role { POLICY_KEY_ROLE_KSK = 1, POLICY_KEY_ROLE_ZSK = 2, POLICY_KEY_ROLE_CSK = 3 };

/* Role -1; policy, role and repository must be set before create. */
policy_key_t *policy_key_new(const db_connection_t *connection);
policy_key_t *policy_key_new_copy(const policy_key_t *policy_key);
int policy_key_copy(policy_key_t *policy_key, const policy_key_t *from_policy_key);
void policy_key_free(policy_key_t *policy_key);
/* On failure the record is left partly filled. */
int policy_key_from_result(policy_key_t *policy_key, const db_result_t *result);
/* Back to a new record's values, keeping its connection. */
void policy_key_reset(policy_key_t *policy_key);
/* Column by column, ignoring id and revision; NULL sorts first. */
int policy_key_cmp(const policy_key_t *policy_key_a, const policy_key_t *policy_key_b);

const db_value_t *policy_key_policy_id(const policy_key_t *policy_key);
int policy_key_role(const policy_key_t *policy_key);
uint32_t policy_key_algorithm(const policy_key_t *policy_key);
uint32_t policy_key_bits(const policy_key_t *policy_key);
uint32_t policy_key_lifetime(const policy_key_t *policy_key);
const char *policy_key_repository(const policy_key_t *policy_key);
uint32_t policy_key_standby(const policy_key_t *policy_key);
uint32_t policy_key_manual_rollover(const policy_key_t *policy_key);
uint32_t policy_key_rfc5011(const policy_key_t *policy_key);
uint32_t policy_key_minimize(const policy_key_t *policy_key);
/* Text of the role ("KSK", "ZSK", "CSK"), NULL outside the table. */
const char *policy_key_role_text(const policy_key_t *policy_key);

/* Foreign keys must be set values; texts are copied. The role setter refuses
 * -1; another value outside the table makes create fail. */
int policy_key_set_policy_id(policy_key_t *policy_key, const db_value_t *policy_id);
int policy_key_set_role(policy_key_t *policy_key, int role);
int policy_key_set_algorithm(policy_key_t *policy_key, uint32_t algorithm);
int policy_key_set_bits(policy_key_t *policy_key, uint32_t bits);
int policy_key_set_lifetime(policy_key_t *policy_key, uint32_t lifetime);
int policy_key_set_repository(policy_key_t *policy_key, const char *repository);
int policy_key_set_standby(policy_key_t *policy_key, uint32_t standby);
int policy_key_set_manual_rollover(policy_key_t *policy_key, uint32_t manual_rollover);
int policy_key_set_rfc5011(policy_key_t *policy_key, uint32_t rfc5011);
int policy_key_set_minimize(policy_key_t *policy_key, uint32_t minimize);

int policy_key_create(policy_key_t *policy_key);
/* Reads fail when no row matches, leaving the record as it was. */
int policy_key_get_by_id(policy_key_t *policy_key, const db_value_t *id);
int policy_key_delete(policy_key_t *policy_key);

policy_key_list_t *policy_key_list_new(const db_connection_t *connection);
policy_key_list_t *policy_key_list_new_copy(const policy_key_list_t *policy_key_list);
int policy_key_list_copy(policy_key_list_t *policy_key_list,
                         const policy_key_list_t *from_policy_key_list);
void policy_key_list_free(policy_key_list_t *policy_key_list);
/* Store mode: one record per row, valid until the next read or the free. */
int policy_key_list_object_store(policy_key_list_t *policy_key_list);
/* Store mode, and every read then fetches the records the rows reference
 * at once (their policies); items borrow them. */
int policy_key_list_associated_fetch(policy_key_list_t *policy_key_list);
int policy_key_list_get_by_clauses(policy_key_list_t *policy_key_list,
                                   const db_clause_list_t *clause_list);
int policy_key_list_get_by_policy_id(policy_key_list_t *policy_key_list,
                                     const db_value_t *policy_id);
policy_key_list_t *policy_key_list_new_get_by_policy_id(const db_connection_t *connection,
                                                        const db_value_t *policy_id);
/* Borrowed records; NULL at the end. The first next after a read gives the
 * first row. */
policy_key_t *policy_key_list_begin(policy_key_list_t *policy_key_list);
policy_key_t *policy_key_list_next(policy_key_list_t *policy_key_list);
/* After a walk returned NULL: NULL when it ended at its last row, else why
 * it stopped, with its kind in *kind (may be NULL). */
const char *policy_key_list_failure(const policy_key_list_t *policy_key_list,
                                    db_error_kind_t *kind);
/* New records for the caller, valid after the list is freed. */
policy_key_t *policy_key_list_get_next(policy_key_list_t *policy_key_list);
size_t policy_key_list_size(const policy_key_list_t *policy_key_list);

/* The one policy key with this policy and role (further rows are ignored);
 * a role of 0 fails at once, one outside the table when the clause is built. */
int policy_key_get_by_policy_id_and_role(policy_key_t *policy_key, const db_value_t *policy_id,
                                         int role);
policy_key_t *policy_key_new_get_by_policy_id_and_role(const db_connection_t *connection,
                                                       const db_value_t *policy_id, int role);

#ifdef __cplusplus
}
#endif

#endif
