/* The key-and-policy object model: every record and list type. */
#ifndef VLM_OBJECTS_OBJECTS_H
#define VLM_OBJECTS_OBJECTS_H

#include "objects/object_types.h"
#include "objects/hsm_key.h"
#include "objects/key_data.h"
#include "objects/key_state.h"
#include "objects/key_dependency.h"
#include "objects/policy.h"
#include "objects/policy_key.h"
#include "objects/database_version.h"
#include "objects/zone_db.h"

#endif
