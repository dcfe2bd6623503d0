// Owners of the C records keyport and its C++ callers (the library itself,
// tokenprobe and the tests) handle: what the keyport API hands out, and the
// ldns records around it. Each frees with the C library's own free
// function, so that an early return (or a failed test assertion) leaks
// nothing. Not installed.
#ifndef KEYPORT_OWNERS_H
#define KEYPORT_OWNERS_H

// Standard headers first: ldns's common.h defines bool macros otherwise.
#include <cstddef>
#include <cstdlib>

#include "common/owned.h"
#include "hsm/keyport.h"

namespace keyport {

using context_ptr = vlm::owned<hsm_context, hsm_destroy_context>;
using repository_ptr = vlm::owned<hsm_repository, hsm_repository_free>;
using key_ptr = vlm::owned<keyport_key, keyport_key_free>;
using key_info_ptr = vlm::owned<keyport_key_info, keyport_key_info_free>;
using sign_params_ptr = vlm::owned<hsm_sign_params, hsm_sign_params_free>;
using rr_ptr = vlm::owned<ldns_rr, ldns_rr_free>;
using rr_list_ptr = vlm::owned<ldns_rr_list, ldns_rr_list_deep_free>;
using rdf_ptr = vlm::owned<ldns_rdf, ldns_rdf_deep_free>;
using buffer_ptr = vlm::owned<ldns_buffer, ldns_buffer_free>;

// Texts handed out to be freed with free(): error texts and key IDs, and
// ldns's printed forms.
inline void free_text(char *text) {
    std::free(text);
}
using text_ptr = vlm::owned<char, free_text>;

// A key table as hsm_list_keys gives it: keyport_key_list_free needs the
// count as well as the table.
struct key_table {
    keyport_key **keys = nullptr;
    size_t count = 0;

    key_table() = default;
    key_table(const key_table &) = delete;
    key_table &operator=(const key_table &) = delete;
    ~key_table() { keyport_key_list_free(keys, count); }
};

// An inventory as hsm_list_objects gives it, freed the same way.
struct object_table {
    keyport_object **objects = nullptr;
    size_t count = 0;

    object_table() = default;
    object_table(const object_table &) = delete;
    object_table &operator=(const object_table &) = delete;
    ~object_table() { keyport_object_list_free(objects, count); }
};

}  // namespace keyport

#endif
