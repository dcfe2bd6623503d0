/* The record and list types of the key-and-policy object model, one pair
 * per table, opaque to callers. Each type's header (hsm_key.h, key_data.h,
 * key_state.h, key_dependency.h, policy.h, policy_key.h,
 * database_version.h, zone_db.h) declares its operations; objects.h
 * includes them all. Status results are DB_OK and DB_ERROR of db/db_error.h. */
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
