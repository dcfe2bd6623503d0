/* HSM keys: a key held in an HSM repository (table "hsmKey"), its list,
 * and the helpers for its backup text and the keys matching a policy key.
 *
 * Conventions: see objects/object_types.h. */
#ifndef VLM_OBJECTS_HSM_KEY_H
#define VLM_OBJECTS_HSM_KEY_H

#include <stddef.h>
#include <stdint.h>

#include "objects/object_types.h"

#ifdef __cplusplus
extern "C" {
#endif

enum hsm_key_state {
    HSM_KEY_STATE_UNUSED = 1,
    HSM_KEY_STATE_PRIVATE = 2,
    HSM_KEY_STATE_SHARED = 3,
    HSM_KEY_STATE_DELETE = 4
};

enum hsm_key_role { HSM_KEY_ROLE_KSK = 1, HSM_KEY_ROLE_ZSK = 2, HSM_KEY_ROLE_CSK = 3 };

/* The numbers are stored: fixed, never reused. */
enum hsm_key_key_type {
    HSM_KEY_KEY_TYPE_RSA = 1,
    HSM_KEY_KEY_TYPE_DSA = 2,
    HSM_KEY_KEY_TYPE_ECDSA = 3,
    HSM_KEY_KEY_TYPE_EDDSA = 4,
    HSM_KEY_KEY_TYPE_GOST = 5
};

enum hsm_key_backup {
    HSM_KEY_BACKUP_NO_BACKUP = 0,
    HSM_KEY_BACKUP_BACKUP_REQUIRED = 1,
    HSM_KEY_BACKUP_BACKUP_REQUESTED = 2,
    HSM_KEY_BACKUP_BACKUP_DONE = 3
};

/* State UNUSED, 2048 bits, algorithm 1, role ZSK, key type RSA, backup
 * NO_BACKUP; policy, locator and repository must be set before create. */
hsm_key_t *hsm_key_new(const db_connection_t *connection);
hsm_key_t *hsm_key_new_copy(const hsm_key_t *hsm_key);
int hsm_key_copy(hsm_key_t *hsm_key, const hsm_key_t *from_hsm_key);
void hsm_key_free(hsm_key_t *hsm_key);
/* On failure the record is left partly filled. */
int hsm_key_from_result(hsm_key_t *hsm_key, const db_result_t *result);

const db_value_t *hsm_key_id(const hsm_key_t *hsm_key);
const db_value_t *hsm_key_policy_id(const hsm_key_t *hsm_key);
const char *hsm_key_locator(const hsm_key_t *hsm_key);
int hsm_key_state(const hsm_key_t *hsm_key);
uint32_t hsm_key_bits(const hsm_key_t *hsm_key);
uint32_t hsm_key_algorithm(const hsm_key_t *hsm_key);
int hsm_key_role(const hsm_key_t *hsm_key);
uint32_t hsm_key_inception(const hsm_key_t *hsm_key);
const char *hsm_key_repository(const hsm_key_t *hsm_key);
int hsm_key_key_type(const hsm_key_t *hsm_key);
int hsm_key_backup(const hsm_key_t *hsm_key);
/* Text of the backup value ("Not Required", "Required", "Prepared",
 * "Done"), NULL outside the table. */
const char *hsm_key_backup_text(const hsm_key_t *hsm_key);

/* Foreign keys must be set values; texts are copied. Enumeration setters
 * refuse -1; another value outside the table makes create and update fail. */
int hsm_key_set_policy_id(hsm_key_t *hsm_key, const db_value_t *policy_id);
int hsm_key_set_locator(hsm_key_t *hsm_key, const char *locator);
int hsm_key_set_state(hsm_key_t *hsm_key, int state);
int hsm_key_set_bits(hsm_key_t *hsm_key, uint32_t bits);
int hsm_key_set_algorithm(hsm_key_t *hsm_key, uint32_t algorithm);
int hsm_key_set_role(hsm_key_t *hsm_key, int role);
int hsm_key_set_inception(hsm_key_t *hsm_key, uint32_t inception);
int hsm_key_set_key_type(hsm_key_t *hsm_key, int key_type);
int hsm_key_set_repository(hsm_key_t *hsm_key, const char *repository);
int hsm_key_set_backup(hsm_key_t *hsm_key, int backup);

/* Each appends "column = value" to the clause list, which owns the clause;
 * the clause is returned, or NULL. */
db_clause_t *hsm_key_policy_id_clause(db_clause_list_t *clause_list, const db_value_t *policy_id);
db_clause_t *hsm_key_state_clause(db_clause_list_t *clause_list, int state);
db_clause_t *hsm_key_bits_clause(db_clause_list_t *clause_list, uint32_t bits);
db_clause_t *hsm_key_algorithm_clause(db_clause_list_t *clause_list, uint32_t algorithm);
db_clause_t *hsm_key_role_clause(db_clause_list_t *clause_list, int role);
db_clause_t *hsm_key_is_revoked_clause(db_clause_list_t *clause_list, uint32_t is_revoked);
db_clause_t *hsm_key_key_type_clause(db_clause_list_t *clause_list, int key_type);
db_clause_t *hsm_key_repository_clause(db_clause_list_t *clause_list, const char *repository);
db_clause_t *hsm_key_backup_clause(db_clause_list_t *clause_list, int backup);

int hsm_key_create(hsm_key_t *hsm_key);
/* Reads fail when no row matches, leaving the record as it was. */
int hsm_key_get_by_id(hsm_key_t *hsm_key, const db_value_t *id);
int hsm_key_get_by_locator(hsm_key_t *hsm_key, const char *locator);
hsm_key_t *hsm_key_new_get_by_locator(const db_connection_t *connection, const char *locator);
int hsm_key_update(hsm_key_t *hsm_key);
/* Deletes the row, guarded by its revision as an update is. */
int hsm_key_delete(hsm_key_t *hsm_key);
/* Rows matching the clause list (every row for NULL) into *count. */
int hsm_key_count(hsm_key_t *hsm_key, const db_clause_list_t *clause_list, size_t *count);

hsm_key_list_t *hsm_key_list_new(const db_connection_t *connection);
hsm_key_list_t *hsm_key_list_new_copy(const hsm_key_list_t *hsm_key_list);
int hsm_key_list_copy(hsm_key_list_t *hsm_key_list, const hsm_key_list_t *from_hsm_key_list);
void hsm_key_list_free(hsm_key_list_t *hsm_key_list);
/* Store mode: one record per row, valid until the next read or the free. */
int hsm_key_list_object_store(hsm_key_list_t *hsm_key_list);
/* Store mode, and every read then fetches the records the rows reference
 * at once (their policies); items borrow them. */
int hsm_key_list_associated_fetch(hsm_key_list_t *hsm_key_list);
int hsm_key_list_get_by_clauses(hsm_key_list_t *hsm_key_list, const db_clause_list_t *clause_list);
hsm_key_list_t *hsm_key_list_new_get_by_clauses(const db_connection_t *connection,
                                                const db_clause_list_t *clause_list);
int hsm_key_list_get_by_policy_id(hsm_key_list_t *hsm_key_list, const db_value_t *policy_id);
hsm_key_list_t *hsm_key_list_new_get_by_policy_id(const db_connection_t *connection,
                                                  const db_value_t *policy_id);
/* Borrowed records; NULL at the end. The first next after a read gives the
 * first row. */
hsm_key_t *hsm_key_list_begin(hsm_key_list_t *hsm_key_list);
hsm_key_t *hsm_key_list_next(hsm_key_list_t *hsm_key_list);
/* After a walk returned NULL: NULL when it ended at its last row, else why
 * it stopped, with its kind in *kind (may be NULL). */
const char *hsm_key_list_failure(const hsm_key_list_t *hsm_key_list, db_error_kind_t *kind);
/* New records for the caller, valid after the list is freed. */
hsm_key_t *hsm_key_list_get_begin(hsm_key_list_t *hsm_key_list);
hsm_key_t *hsm_key_list_get_next(hsm_key_list_t *hsm_key_list);

/* The keys whose policy, algorithm, bits and repository match the policy
 * key's, whatever their role; NULL for a policy key without repository. */
hsm_key_list_t *hsm_key_list_new_get_by_policy_key(const policy_key_t *policy_key);

#ifdef __cplusplus
}
#endif

#endif
