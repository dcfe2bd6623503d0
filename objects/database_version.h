/* The database version (table "databaseVersion"): its record, its list,
 * which only streams, and the version of a database.
 *
 * Conventions (shared by every header of the object model)
 * - Ownership: records and lists returned by *_new, *_new_copy, *_new_get*,
 *   *_list_get_begin, *_list_get_next and *_fetch_* are the caller's, freed
 *   with the type's *_free (which accepts NULL). Records from *_list_begin
 *   and *_list_next, held associations and child caches stay with the list
 *   or record they came from; a stream-mode list reuses its one record for
 *   every row. Setters copy texts and values; getters hand out the record's
 *   own.
 * - NULL arguments never crash: status functions fail, pointer getters give
 *   NULL, number getters 0 and enumeration getters -1 (the invalid value).
 * - Results: DB_OK (0) or DB_ERROR (1); NULL for a failed pointer result.
 *   Nothing is logged.
 * - Records are unsaved until read: create writes a row but leaves the id
 *   empty; update and delete need a record read from the database and fail
 *   once its revision is stale (read it again after an update).
 * - Threads: records and lists hold no locks; use each from one thread at a
 *   time. */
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

/* The version the one row of "databaseVersion" holds; 0 when the table has
 * no row or more than one, or cannot be read. */
uint32_t database_version_get_version(const db_connection_t *connection);

#ifdef __cplusplus
}
#endif

#endif
