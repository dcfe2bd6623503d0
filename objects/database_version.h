/* The database version (table "databaseVersion"): its record, its list,
 * which only streams, and the version of a database.
 *
 * Conventions: see objects/object_types.h. */
#ifndef VLM_OBJECTS_DATABASE_VERSION_H
#define VLM_OBJECTS_DATABASE_VERSION_H

#include <stddef.h>
#include <stdint.h>

#include "objects/object_types.h"

#ifdef __cplusplus
extern "C" {
#endif

database_version_t *database_version_new(const db_connection_t *connection);
void database_version_free(database_version_t *database_version);
/* On failure the record is left partly filled. */
int database_version_from_result(database_version_t *database_version, const db_result_t *result);

uint32_t database_version_version(const database_version_t *database_version);

database_version_list_t *database_version_list_new(const db_connection_t *connection);
void database_version_list_free(database_version_list_t *database_version_list);
int database_version_list_get(database_version_list_t *database_version_list);
database_version_list_t *database_version_list_new_get(const db_connection_t *connection);
/* Borrowed records; NULL at the end. The first next after a read gives the
 * first row. */
/* Each call frees the record it gave before and makes a new one. */
database_version_t *database_version_list_next(database_version_list_t *database_version_list);
/* After a walk returned NULL: NULL when it ended at its last row, else why
 * it stopped, with its kind in *kind (may be NULL). */
const char *database_version_list_failure(const database_version_list_t *database_version_list,
                                          db_error_kind_t *kind);

/* The version the one row of "databaseVersion" holds; 0 when the table has
 * no row or more than one, or cannot be read. */
uint32_t database_version_get_version(const db_connection_t *connection);

#ifdef __cplusplus
}
#endif

#endif
