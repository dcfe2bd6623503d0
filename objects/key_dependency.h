/* Key dependencies: a dependency of one key on another within a zone
 * (table "keyDependency") and its list.
 *
 * Conventions: see objects/object_types.h. */
#ifndef VLM_OBJECTS_KEY_DEPENDENCY_H
#define VLM_OBJECTS_KEY_DEPENDENCY_H

#include <stddef.h>
#include <stdint.h>

#include "objects/object_types.h"

#ifdef __cplusplus
extern "C" {
#endif

enum key_dependency_type {
    KEY_DEPENDENCY_TYPE_DS = 0,
    KEY_DEPENDENCY_TYPE_RRSIG = 1,
    KEY_DEPENDENCY_TYPE_DNSKEY = 2,
    KEY_DEPENDENCY_TYPE_RRSIGDNSKEY = 3
};

/* Type -1 (must be set before create). */
key_dependency_t *key_dependency_new(const db_connection_t *connection);
key_dependency_t *key_dependency_new_copy(const key_dependency_t *key_dependency);
int key_dependency_copy(key_dependency_t *key_dependency,
                        const key_dependency_t *from_key_dependency);
void key_dependency_free(key_dependency_t *key_dependency);
/* On failure the record is left partly filled. */
int key_dependency_from_result(key_dependency_t *key_dependency, const db_result_t *result);

const db_value_t *key_dependency_zone_id(const key_dependency_t *key_dependency);
const db_value_t *key_dependency_from_key_data_id(const key_dependency_t *key_dependency);
const db_value_t *key_dependency_to_key_data_id(const key_dependency_t *key_dependency);
int key_dependency_type(const key_dependency_t *key_dependency);

/* Foreign keys must be set values. The type setter refuses -1; another value
 * outside the table makes create fail. */
int key_dependency_set_zone_id(key_dependency_t *key_dependency, const db_value_t *zone_id);
int key_dependency_set_from_key_data_id(key_dependency_t *key_dependency,
                                        const db_value_t *from_key_data_id);
int key_dependency_set_to_key_data_id(key_dependency_t *key_dependency,
                                      const db_value_t *to_key_data_id);
int key_dependency_set_type(key_dependency_t *key_dependency, int type);

int key_dependency_create(key_dependency_t *key_dependency);
/* Reads fail when no row matches, leaving the record as it was. */
int key_dependency_get_by_id(key_dependency_t *key_dependency, const db_value_t *id);
int key_dependency_delete(key_dependency_t *key_dependency);
/* A new copy of the key data "fromKeyDataId" names, for the caller. */
key_data_t *key_dependency_fetch_from_key_data(const key_dependency_t *key_dependency);

key_dependency_list_t *key_dependency_list_new(const db_connection_t *connection);
key_dependency_list_t *key_dependency_list_new_copy(
    const key_dependency_list_t *key_dependency_list);
int key_dependency_list_copy(key_dependency_list_t *key_dependency_list,
                             const key_dependency_list_t *from_key_dependency_list);
void key_dependency_list_free(key_dependency_list_t *key_dependency_list);
/* Store mode: one record per row, valid until the next read or the free. */
int key_dependency_list_object_store(key_dependency_list_t *key_dependency_list);
/* Store mode, and every read then fetches the records the rows reference
 * at once (zones, and the key data of both "fromKeyDataId" and
 * "toKeyDataId"); items borrow them. */
int key_dependency_list_associated_fetch(key_dependency_list_t *key_dependency_list);
int key_dependency_list_get_by_clauses(key_dependency_list_t *key_dependency_list,
                                       const db_clause_list_t *clause_list);
int key_dependency_list_get_by_zone_id(key_dependency_list_t *key_dependency_list,
                                       const db_value_t *zone_id);
key_dependency_list_t *key_dependency_list_new_get_by_zone_id(const db_connection_t *connection,
                                                              const db_value_t *zone_id);
/* Borrowed records; NULL at the end. The first next after a read gives the
 * first row. */
key_dependency_t *key_dependency_list_begin(key_dependency_list_t *key_dependency_list);
key_dependency_t *key_dependency_list_next(key_dependency_list_t *key_dependency_list);
/* After a walk returned NULL: NULL when it ended at its last row, else why
 * it stopped, with its kind in *kind (may be NULL). */
const char *key_dependency_list_failure(const key_dependency_list_t *key_dependency_list,
                                        db_error_kind_t *kind);
/* New records for the caller, valid after the list is freed. */
key_dependency_t *key_dependency_list_get_begin(key_dependency_list_t *key_dependency_list);
key_dependency_t *key_dependency_list_get_next(key_dependency_list_t *key_dependency_list);
size_t key_dependency_list_size(const key_dependency_list_t *key_dependency_list);

#ifdef __cplusplus
}
#endif

#endif
