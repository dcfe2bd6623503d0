/* Key states: the state of one kind of record of a key (table "keyState")
 * and its list.
 *
 * Conventions: see objects/object_types.h. */
#ifndef VLM_OBJECTS_KEY_STATE_H
#define VLM_OBJECTS_KEY_STATE_H

#include <stddef.h>
#include <stdint.h>

#include "objects/object_types.h"

#ifdef __cplusplus
extern "C" {
#endif

enum key_state_type {
    KEY_STATE_TYPE_DS = 0,
    KEY_STATE_TYPE_RRSIG = 1,
    KEY_STATE_TYPE_DNSKEY = 2,
    KEY_STATE_TYPE_RRSIGDNSKEY = 3
};

enum key_state_state {
    KEY_STATE_STATE_HIDDEN = 0,
    KEY_STATE_STATE_RUMOURED = 1,
    KEY_STATE_STATE_OMNIPRESENT = 2,
    KEY_STATE_STATE_UNRETENTIVE = 3,
    KEY_STATE_STATE_NA = 4
};

/* Type -1 (must be set before create), state HIDDEN. */
key_state_t *key_state_new(const db_connection_t *connection);
key_state_t *key_state_new_copy(const key_state_t *key_state);
int key_state_copy(key_state_t *key_state, const key_state_t *from_key_state);
void key_state_free(key_state_t *key_state);
/* On failure the record is left partly filled. */
int key_state_from_result(key_state_t *key_state, const db_result_t *result);

const db_value_t *key_state_key_data_id(const key_state_t *key_state);
int key_state_type(const key_state_t *key_state);
int key_state_state(const key_state_t *key_state);
uint32_t key_state_last_change(const key_state_t *key_state);
uint32_t key_state_minimize(const key_state_t *key_state);
uint32_t key_state_ttl(const key_state_t *key_state);
/* Text of the type ("DS", "RRSIG", ...), NULL outside the table. */
const char *key_state_type_text(const key_state_t *key_state);
/* Text of the state ("hidden", "rumoured", ...), NULL outside the table. */
const char *key_state_state_text(const key_state_t *key_state);

/* Foreign keys must be set values. Enumeration setters refuse -1; another
 * value outside the table makes create and update fail. */
int key_state_set_key_data_id(key_state_t *key_state, const db_value_t *key_data_id);
int key_state_set_type(key_state_t *key_state, int type);
int key_state_set_state(key_state_t *key_state, int state);
int key_state_set_last_change(key_state_t *key_state, uint32_t last_change);
int key_state_set_minimize(key_state_t *key_state, uint32_t minimize);
int key_state_set_ttl(key_state_t *key_state, uint32_t ttl);

/* Each appends "column = value" to the clause list, which owns the clause;
 * the clause is returned, or NULL. */
db_clause_t *key_state_key_data_id_clause(db_clause_list_t *clause_list,
                                          const db_value_t *key_data_id);

int key_state_create(key_state_t *key_state);
/* Reads fail when no row matches, leaving the record as it was. */
int key_state_get_by_id(key_state_t *key_state, const db_value_t *id);
int key_state_update(key_state_t *key_state);
int key_state_delete(key_state_t *key_state);

key_state_list_t *key_state_list_new(const db_connection_t *connection);
key_state_list_t *key_state_list_new_copy(const key_state_list_t *key_state_list);
int key_state_list_copy(key_state_list_t *key_state_list,
                        const key_state_list_t *from_key_state_list);
void key_state_list_free(key_state_list_t *key_state_list);
/* Store mode: one record per row, valid until the next read or the free. */
int key_state_list_object_store(key_state_list_t *key_state_list);
/* Store mode, and every read then fetches the records the rows reference
 * at once (their key data); items borrow them. */
int key_state_list_associated_fetch(key_state_list_t *key_state_list);
int key_state_list_get_by_clauses(key_state_list_t *key_state_list,
                                  const db_clause_list_t *clause_list);
int key_state_list_get_by_key_data_id(key_state_list_t *key_state_list,
                                      const db_value_t *key_data_id);
key_state_list_t *key_state_list_new_get_by_key_data_id(const db_connection_t *connection,
                                                        const db_value_t *key_data_id);
/* Borrowed records; NULL at the end. The first next after a read gives the
 * first row. */
key_state_t *key_state_list_begin(key_state_list_t *key_state_list);
key_state_t *key_state_list_next(key_state_list_t *key_state_list);
/* After a walk returned NULL: NULL when it ended at its last row, else why
 * it stopped, with its kind in *kind (may be NULL). */
const char *key_state_list_failure(const key_state_list_t *key_state_list, db_error_kind_t *kind);
/* New records for the caller, valid after the list is freed. */
key_state_t *key_state_list_get_begin(key_state_list_t *key_state_list);
key_state_t *key_state_list_get_next(key_state_list_t *key_state_list);

#ifdef __cplusplus
}
#endif

#endif
