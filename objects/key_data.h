/* Key data: a key as one zone uses it (table "keyData"), its list, and the
 * helpers that find its key states.
 *
 * Conventions: see objects/object_types.h. */
#ifndef VLM_OBJECTS_KEY_DATA_H
#define VLM_OBJECTS_KEY_DATA_H

#include <stddef.h>
#include <stdint.h>

#include "objects/object_types.h"

#ifdef __cplusplus
extern "C" {
#endif

enum key_data_role { KEY_DATA_ROLE_KSK = 1, KEY_DATA_ROLE_ZSK = 2, KEY_DATA_ROLE_CSK = 3 };

enum key_data_ds_at_parent {
    KEY_DATA_DS_AT_PARENT_UNSUBMITTED = 0,
    KEY_DATA_DS_AT_PARENT_SUBMIT = 1,
    KEY_DATA_DS_AT_PARENT_SUBMITTED = 2,
    KEY_DATA_DS_AT_PARENT_SEEN = 3,
    KEY_DATA_DS_AT_PARENT_RETRACT = 4,
    KEY_DATA_DS_AT_PARENT_RETRACTED = 5
};

/* Role -1 (must be set before create), introducing 1, ds_at_parent
 * UNSUBMITTED. */
key_data_t *key_data_new(const db_connection_t *connection);
/* Only a record read from the database can be copied, and only into a
 * fresh one; the copy holds its own copies of the referenced records. */
key_data_t *key_data_new_copy(const key_data_t *key_data);
int key_data_copy(key_data_t *key_data, const key_data_t *from_key_data);
void key_data_free(key_data_t *key_data);
/* On failure the record is left partly filled. */
int key_data_from_result(key_data_t *key_data, const db_result_t *result);
/* Column by column, ignoring id and revision; NULL sorts first. */
int key_data_cmp(const key_data_t *key_data_a, const key_data_t *key_data_b);

const db_value_t *key_data_id(const key_data_t *key_data);
const db_value_t *key_data_zone_id(const key_data_t *key_data);
const db_value_t *key_data_hsm_key_id(const key_data_t *key_data);
uint32_t key_data_algorithm(const key_data_t *key_data);
uint32_t key_data_inception(const key_data_t *key_data);
int key_data_role(const key_data_t *key_data);
/* Text of the role ("KSK", "ZSK", "CSK"), NULL outside the table. */
const char *key_data_role_text(const key_data_t *key_data);
uint32_t key_data_introducing(const key_data_t *key_data);
uint32_t key_data_active_zsk(const key_data_t *key_data);
uint32_t key_data_publish(const key_data_t *key_data);
uint32_t key_data_active_ksk(const key_data_t *key_data);
int key_data_ds_at_parent(const key_data_t *key_data);
uint32_t key_data_keytag(const key_data_t *key_data);
uint32_t key_data_minimize(const key_data_t *key_data);

/* Foreign keys must be set values. Enumeration setters refuse -1; another
 * value outside the table makes create and update fail. */
int key_data_set_zone_id(key_data_t *key_data, const db_value_t *zone_id);
int key_data_set_hsm_key_id(key_data_t *key_data, const db_value_t *hsm_key_id);
int key_data_set_algorithm(key_data_t *key_data, uint32_t algorithm);
int key_data_set_inception(key_data_t *key_data, uint32_t inception);
int key_data_set_role(key_data_t *key_data, int role);
int key_data_set_introducing(key_data_t *key_data, uint32_t introducing);
int key_data_set_active_zsk(key_data_t *key_data, uint32_t active_zsk);
int key_data_set_publish(key_data_t *key_data, uint32_t publish);
int key_data_set_active_ksk(key_data_t *key_data, uint32_t active_ksk);
int key_data_set_ds_at_parent(key_data_t *key_data, int ds_at_parent);
int key_data_set_keytag(key_data_t *key_data, uint32_t keytag);
int key_data_set_minimize(key_data_t *key_data, uint32_t minimize);

/* Each appends "column = value" to the clause list, which owns the clause;
 * the clause is returned, or NULL. */
db_clause_t *key_data_zone_id_clause(db_clause_list_t *clause_list, const db_value_t *zone_id);
db_clause_t *key_data_hsm_key_id_clause(db_clause_list_t *clause_list,
                                        const db_value_t *hsm_key_id);
db_clause_t *key_data_role_clause(db_clause_list_t *clause_list, int role);
db_clause_t *key_data_ds_at_parent_clause(db_clause_list_t *clause_list, int ds_at_parent);
db_clause_t *key_data_keytag_clause(db_clause_list_t *clause_list, uint32_t keytag);

int key_data_create(key_data_t *key_data);
/* Reads fail when no row matches, leaving the record as it was. */
int key_data_get_by_id(key_data_t *key_data, const db_value_t *id);
int key_data_get_by_hsm_key_id(key_data_t *key_data, const db_value_t *hsm_key_id);
key_data_t *key_data_new_get_by_hsm_key_id(const db_connection_t *connection,
                                           const db_value_t *hsm_key_id);
int key_data_update(key_data_t *key_data);
int key_data_delete(key_data_t *key_data);
/* Rows matching the clause list (every row for NULL) into *count. */
int key_data_count(key_data_t *key_data, const db_clause_list_t *clause_list, size_t *count);

/* New copies of the referenced records, for the caller. */
zone_db_t *key_data_fetch_zone(const key_data_t *key_data);
hsm_key_t *key_data_fetch_hsm_key(const key_data_t *key_data);
/* Reads the HSM key into the record unless it already holds one. */
int key_data_load_hsm_key(key_data_t *key_data);
/* The HSM key the record holds or borrows from its list, or NULL. */
hsm_key_t *key_data_held_hsm_key(const key_data_t *key_data);
/* The key states of this key data, read on first use; owned by the record. */
key_state_list_t *key_data_key_states(key_data_t *key_data);
int key_data_load_key_states(key_data_t *key_data);

key_data_list_t *key_data_list_new(const db_connection_t *connection);
key_data_list_t *key_data_list_new_copy(const key_data_list_t *key_data_list);
int key_data_list_copy(key_data_list_t *key_data_list, const key_data_list_t *from_key_data_list);
void key_data_list_free(key_data_list_t *key_data_list);
/* Store mode: one record per row, valid until the next read or the free. */
int key_data_list_object_store(key_data_list_t *key_data_list);
/* Store mode, and every read then fetches the zones, HSM keys and key states
 * of all rows at once: items borrow their zone and HSM key, and each item's
 * key-state cache holds exactly its rows. */
int key_data_list_associated_fetch(key_data_list_t *key_data_list);
int key_data_list_get(key_data_list_t *key_data_list);
key_data_list_t *key_data_list_new_get(const db_connection_t *connection);
int key_data_list_get_by_clauses(key_data_list_t *key_data_list,
                                 const db_clause_list_t *clause_list);
key_data_list_t *key_data_list_new_get_by_clauses(const db_connection_t *connection,
                                                  const db_clause_list_t *clause_list);
int key_data_list_get_by_zone_id(key_data_list_t *key_data_list, const db_value_t *zone_id);
key_data_list_t *key_data_list_new_get_by_zone_id(const db_connection_t *connection,
                                                  const db_value_t *zone_id);
/* Borrowed records; NULL at the end. The first next after a read gives the
 * first row. */
key_data_t *key_data_list_begin(key_data_list_t *key_data_list);
key_data_t *key_data_list_next(key_data_list_t *key_data_list);
/* After a walk returned NULL: NULL when it ended at its last row, else why
 * it stopped, with its kind in *kind (may be NULL). */
const char *key_data_list_failure(const key_data_list_t *key_data_list, db_error_kind_t *kind);
/* New records for the caller, valid after the list is freed. */
key_data_t *key_data_list_get_begin(key_data_list_t *key_data_list);
key_data_t *key_data_list_get_next(key_data_list_t *key_data_list);
size_t key_data_list_size(const key_data_list_t *key_data_list);

/* Helpers built from the operations above. refresh reads the key states
 * again; find gives the cached key state of a type (reading the cache on
 * first use), the four forms below it one type each, and the copy forms a
 * new copy of it for the caller. */
int key_data_refresh_key_states(key_data_t *key_data);
key_state_t *key_data_find_key_state(key_data_t *key_data, int type);
key_state_t *key_data_ds_state(key_data_t *key_data);
key_state_t *key_data_rrsig_state(key_data_t *key_data);
key_state_t *key_data_dnskey_state(key_data_t *key_data);
key_state_t *key_data_rrsigdnskey_state(key_data_t *key_data);
key_state_t *key_data_copy_ds_state(key_data_t *key_data);
key_state_t *key_data_copy_rrsig_state(key_data_t *key_data);
key_state_t *key_data_copy_dnskey_state(key_data_t *key_data);
key_state_t *key_data_copy_rrsigdnskey_state(key_data_t *key_data);
/* What key_data_held_hsm_key gives. */
hsm_key_t *key_data_current_hsm_key(const key_data_t *key_data);

#ifdef __cplusplus
}
#endif

#endif
