// Owners of the object model's records and lists for its C++ callers (the
// importers, keyportctl, the tests and the fuzz targets): each frees with the
// type's own free function, so that an early return (or a failed test
// assertion) leaks nothing. Not installed.
#ifndef VLM_OBJECTS_OWNERS_H
#define VLM_OBJECTS_OWNERS_H

#include "common/owned.h"
#include "objects/objects.h"

namespace objects {

using database_version_ptr = vlm::owned<database_version_t, database_version_free>;
using hsm_key_ptr = vlm::owned<hsm_key_t, hsm_key_free>;
using hsm_key_list_ptr = vlm::owned<hsm_key_list_t, hsm_key_list_free>;
using key_data_ptr = vlm::owned<key_data_t, key_data_free>;
using key_data_list_ptr = vlm::owned<key_data_list_t, key_data_list_free>;
using key_dependency_ptr = vlm::owned<key_dependency_t, key_dependency_free>;
using key_state_ptr = vlm::owned<key_state_t, key_state_free>;
using key_state_list_ptr = vlm::owned<key_state_list_t, key_state_list_free>;
using policy_ptr = vlm::owned<policy_t, policy_free>;
using policy_list_ptr = vlm::owned<policy_list_t, policy_list_free>;
using policy_key_ptr = vlm::owned<policy_key_t, policy_key_free>;
using policy_key_list_ptr = vlm::owned<policy_key_list_t, policy_key_list_free>;
using zone_ptr = vlm::owned<zone_db_t, zone_db_free>;
using zone_list_ptr = vlm::owned<zone_list_db_t, zone_list_db_free>;

}  // namespace objects

#endif
