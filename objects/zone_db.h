/* Zones: a zone under a policy (table "zone"), its list, and the helpers for
 * its name, key data and key dependencies.
 *
 * Conventions: see objects/object_types.h. */
#ifndef VLM_OBJECTS_ZONE_DB_H
#define VLM_OBJECTS_ZONE_DB_H

#include <stddef.h>
#include <stdint.h>

#include "objects/object_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Both adapter types "File"; policy, name, signconf path and both adapter
 * URIs must be set before create. */
zone_db_t *zone_db_new(const db_connection_t *connection);
zone_db_t *zone_db_new_copy(const zone_db_t *zone);
int zone_db_copy(zone_db_t *zone, const zone_db_t *from_zone);
void zone_db_free(zone_db_t *zone);
/* On failure the record is left partly filled. */
int zone_db_from_result(zone_db_t *zone, const db_result_t *result);

const db_value_t *zone_db_id(const zone_db_t *zone);
const db_value_t *zone_db_policy_id(const zone_db_t *zone);
const char *zone_db_name(const zone_db_t *zone);
uint32_t zone_db_signconf_needs_writing(const zone_db_t *zone);
const char *zone_db_signconf_path(const zone_db_t *zone);
int32_t zone_db_next_change(const zone_db_t *zone);
uint32_t zone_db_ttl_end_ds(const zone_db_t *zone);
uint32_t zone_db_ttl_end_dk(const zone_db_t *zone);
uint32_t zone_db_ttl_end_rs(const zone_db_t *zone);
uint32_t zone_db_roll_ksk_now(const zone_db_t *zone);
uint32_t zone_db_roll_zsk_now(const zone_db_t *zone);
uint32_t zone_db_roll_csk_now(const zone_db_t *zone);
const char *zone_db_input_adapter_type(const zone_db_t *zone);
const char *zone_db_input_adapter_uri(const zone_db_t *zone);
const char *zone_db_output_adapter_type(const zone_db_t *zone);
const char *zone_db_output_adapter_uri(const zone_db_t *zone);
uint32_t zone_db_next_ksk_roll(const zone_db_t *zone);
uint32_t zone_db_next_zsk_roll(const zone_db_t *zone);
uint32_t zone_db_next_csk_roll(const zone_db_t *zone);

/* Foreign keys must be set values; texts are copied; next_change is signed. */
int zone_db_set_policy_id(zone_db_t *zone, const db_value_t *policy_id);
int zone_db_set_name(zone_db_t *zone, const char *name);
int zone_db_set_signconf_needs_writing(zone_db_t *zone, uint32_t signconf_needs_writing);
int zone_db_set_signconf_path(zone_db_t *zone, const char *signconf_path);
int zone_db_set_next_change(zone_db_t *zone, int32_t next_change);
int zone_db_set_ttl_end_ds(zone_db_t *zone, uint32_t ttl_end_ds);
int zone_db_set_ttl_end_dk(zone_db_t *zone, uint32_t ttl_end_dk);
int zone_db_set_ttl_end_rs(zone_db_t *zone, uint32_t ttl_end_rs);
int zone_db_set_roll_ksk_now(zone_db_t *zone, uint32_t roll_ksk_now);
int zone_db_set_roll_zsk_now(zone_db_t *zone, uint32_t roll_zsk_now);
int zone_db_set_roll_csk_now(zone_db_t *zone, uint32_t roll_csk_now);
int zone_db_set_input_adapter_type(zone_db_t *zone, const char *input_adapter_type);
int zone_db_set_input_adapter_uri(zone_db_t *zone, const char *input_adapter_uri);
int zone_db_set_output_adapter_type(zone_db_t *zone, const char *output_adapter_type);
int zone_db_set_output_adapter_uri(zone_db_t *zone, const char *output_adapter_uri);
int zone_db_set_next_ksk_roll(zone_db_t *zone, uint32_t next_ksk_roll);
int zone_db_set_next_zsk_roll(zone_db_t *zone, uint32_t next_zsk_roll);
int zone_db_set_next_csk_roll(zone_db_t *zone, uint32_t next_csk_roll);

/* Each appends "column = value" to the clause list, which owns the clause;
 * the clause is returned, or NULL. */
db_clause_t *zone_db_policy_id_clause(db_clause_list_t *clause_list, const db_value_t *policy_id);

int zone_db_create(zone_db_t *zone);
/* Reads fail when no row matches, leaving the record as it was. */
int zone_db_get_by_id(zone_db_t *zone, const db_value_t *id);
int zone_db_get_by_name(zone_db_t *zone, const char *name);
zone_db_t *zone_db_new_get_by_name(const db_connection_t *connection, const char *name);
int zone_db_update(zone_db_t *zone);
int zone_db_delete(zone_db_t *zone);
/* Rows matching the clause list (every row for NULL) into *count. */
int zone_db_count(zone_db_t *zone, const db_clause_list_t *clause_list, size_t *count);
/* A new copy of the zone's policy, for the caller. */
policy_t *zone_db_fetch_policy(const zone_db_t *zone);

zone_list_db_t *zone_list_db_new(const db_connection_t *connection);
zone_list_db_t *zone_list_db_new_copy(const zone_list_db_t *zone_list);
int zone_list_db_copy(zone_list_db_t *zone_list, const zone_list_db_t *from_zone_list);
void zone_list_db_free(zone_list_db_t *zone_list);
/* Store mode: one record per row, valid until the next read or the free. */
int zone_list_db_object_store(zone_list_db_t *zone_list);
/* Store mode, and every read then fetches the policies of all rows at once
 * (items borrow them) and each zone's key data and key dependencies into its
 * two caches. */
int zone_list_db_associated_fetch(zone_list_db_t *zone_list);
int zone_list_db_get(zone_list_db_t *zone_list);
zone_list_db_t *zone_list_db_new_get(const db_connection_t *connection);
int zone_list_db_get_by_clauses(zone_list_db_t *zone_list, const db_clause_list_t *clause_list);
int zone_list_db_get_by_policy_id(zone_list_db_t *zone_list, const db_value_t *policy_id);
zone_list_db_t *zone_list_db_new_get_by_policy_id(const db_connection_t *connection,
                                                  const db_value_t *policy_id);
/* Borrowed records; NULL at the end. The first next after a read gives the
 * first row. */
zone_db_t *zone_list_db_begin(zone_list_db_t *zone_list);
zone_db_t *zone_list_db_next(zone_list_db_t *zone_list);
/* After a walk returned NULL: NULL when it ended at its last row, else why
 * it stopped, with its kind in *kind (may be NULL). */
const char *zone_list_db_failure(const zone_list_db_t *zone_list_db, db_error_kind_t *kind);
/* New records for the caller, valid after the list is freed. */
zone_db_t *zone_list_db_get_next(zone_list_db_t *zone_list);
size_t zone_list_db_size(const zone_list_db_t *zone_list);

/* Helpers built from the operations above. name_by_id gives a new copy of the
 * name of the zone with that id (the caller frees it with free()), NULL when
 * none matches; the fetches give new lists of the zone's key data and key
 * dependencies, NULL for a zone that was never read. */
char *zone_db_name_by_id(const db_connection_t *connection, const db_value_t *id);
key_data_list_t *zone_db_fetch_key_data(const zone_db_t *zone);
key_dependency_list_t *zone_db_fetch_key_dependencies(const zone_db_t *zone);

#ifdef __cplusplus
}
#endif

#endif
