/* The record and list types of the key-and-policy object model, one pair
 * per table, opaque to callers. Each type's header (hsm_key.h, key_data.h,
 * key_state.h, key_dependency.h, policy.h, policy_key.h,
 * database_version.h, zone_db.h) declares its operations; objects.h
 * includes them all.
 *
 * Conventions, for every header of the object model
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
 * - Not found is not failed: after a lookup (*_get_by_*, *_new_get_by_*,
 *   *_fetch_*, *_load_*) that fails, db_connection_last_error on the
 *   record's connection says DB_ERROR_KIND_NOT_FOUND only when the read
 *   went through and matched no row; any other kind means the read itself
 *   failed (a locked database, a lost connection, a row that does not
 *   parse: DB_ERROR_KIND_BAD_ROW, naming the table, the id and the column).
 *   A list read that fails gives NULL or DB_ERROR with the cause. When a
 *   walk (*_list_begin, *_list_next, *_list_get_begin, *_list_get_next)
 *   returns NULL, *_list_failure says whether it ended at the last row
 *   (NULL) or stopped at a row that could not be made into a record (the
 *   cause): a list keeps this itself, since it may be walked on another
 *   thread than its connection's.
 * - Threads: records and lists hold no locks; use each from one thread at a
 *   time. */
#ifndef VLM_OBJECTS_OBJECT_TYPES_H
#define VLM_OBJECTS_OBJECT_TYPES_H

#include "db/db.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct hsm_key hsm_key_t;
typedef struct hsm_key_list hsm_key_list_t;
typedef struct key_data key_data_t;
typedef struct key_data_list key_data_list_t;
typedef struct key_state key_state_t;
typedef struct key_state_list key_state_list_t;
typedef struct key_dependency key_dependency_t;
typedef struct key_dependency_list key_dependency_list_t;
typedef struct policy policy_t;
typedef struct policy_list policy_list_t;
typedef struct policy_key policy_key_t;
typedef struct policy_key_list policy_key_list_t;
typedef struct database_version database_version_t;
typedef struct database_version_list database_version_list_t;
typedef struct zone_db zone_db_t;
typedef struct zone_list_db zone_list_db_t;

#ifdef __cplusplus
}
#endif

#endif
