// Owners of the database layer's records for its C++ users (the layer
// itself, the object model, keyportctl and the tests): each frees its record
// with the layer's own free function, so that no path leaks one.
#ifndef VLM_DB_OWNERS_H
#define VLM_DB_OWNERS_H

#include <cstdlib>

#include "common/owned.h"
#include "db/db.h"

namespace db {

using backend_ptr = vlm::owned<db_backend_t, db_backend_free>;
using backend_handle_ptr = vlm::owned<db_backend_handle_t, db_backend_handle_free>;
using clause_ptr = vlm::owned<db_clause_t, db_clause_free>;
using clause_list_ptr = vlm::owned<db_clause_list_t, db_clause_list_free>;
using configuration_ptr = vlm::owned<db_configuration_t, db_configuration_free>;
using configuration_list_ptr = vlm::owned<db_configuration_list_t, db_configuration_list_free>;
using connection_ptr = vlm::owned<db_connection_t, db_connection_free>;
using object_ptr = vlm::owned<db_object_t, db_object_free>;
using object_field_ptr = vlm::owned<db_object_field_t, db_object_field_free>;
using object_field_list_ptr = vlm::owned<db_object_field_list_t, db_object_field_list_free>;
using result_ptr = vlm::owned<db_result_t, db_result_free>;
using result_list_ptr = vlm::owned<db_result_list_t, db_result_list_free>;
using value_ptr = vlm::owned<db_value_t, db_value_free>;
using value_set_ptr = vlm::owned<db_value_set_t, db_value_set_free>;
// Texts the layer hands out (db_value_to_text) are freed with free().
using text_ptr = vlm::owned<char, std::free>;

}  // namespace db

#endif
