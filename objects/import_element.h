// Internal to the object model: the element importers of policy_import.h
// and zone_import.h with the reason of a refusal, for the list importer
// (import_list.h). The C entry points call the same code without one.
//
// Each returns true when the element was read into the record and false
// after filling `why` (when given) with the reason. `updated` is null in
// create mode; in update mode it is set to 1 when a field was stored (the
// caller compares the records to learn whether the row would change). They
// may throw std::bad_alloc while wording a reason; the C entry points and
// the list importer catch it.
#ifndef VLM_OBJECTS_IMPORT_ELEMENT_H
#define VLM_OBJECTS_IMPORT_ELEMENT_H

#include <libxml/tree.h>

#include "objects/import_xml.h"
#include "objects/objects.h"

bool import_policy_element(policy_t *policy, const xmlNode *node, int *updated,
                           import_refusal *why);
bool import_policy_key_element(policy_key_t *policy_key, const xmlNode *node, import_refusal *why);
// A Policy that names no stored policy is refused; a lookup that fails is
// the database's failure.
bool import_zone_element(zone_db_t *zone, const xmlNode *node, int *updated, import_refusal *why);

#endif
