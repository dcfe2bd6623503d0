/* Policy import: fills a policy from its Policy element, and a policy key
 * from one KSK, ZSK or CSK element, of a document parsed with libxml2.
 *
 * Conventions
 * - Ownership: the importers only read the element and only call the
 *   record's setters. The document, the record and storing it stay the
 *   caller's; finding the elements in the document is too.
 * - NULL arguments never crash: the import fails.
 * - Results: 0 on success, 1 on failure. A failure returns at once and
 *   undoes nothing: fields stored before it keep their new values, and in
 *   update mode *updated may already be 1. The caller decides whether to
 *   store or discard the record.
 * - Failures: an element name not in its place (names are case-sensitive),
 *   a missing or empty name, a missing length or text, an unknown roll type
 *   or serial mode, a setter that refuses its value, a Denial holding both
 *   NSEC and NSEC3, and a KSK, ZSK or CSK without Algorithm or without
 *   Lifetime. Numbers are read whole (decimal digits, an optional '+', white
 *   space around them, nothing else) and refused outside their range: 0 to
 *   255 for a hash algorithm, salt length or key algorithm, 0 to 65535 for
 *   hash iterations, 0 to 4294967295 for key bits and standby. Periods are
 *   refused when they do not parse, when they are negative (a '-' anywhere)
 *   and when they exceed 4294967295 seconds (about 136 years). A text or
 *   attribute whose entity references would expand past 64 KiB is refused,
 *   so that a hostile document cannot make a read allocate without bound.
 *   The list importer (import_list.h) tells the reason of each refusal.
 * - Every step is logged at deep-debug level only ("[policy_*_from_xml]"
 *   and "[policy_key_*_from_xml]" lines).
 * - Threads: no shared state; use each record from one thread at a time.
 *   The document must not change while it is read. */
#ifndef VLM_OBJECTS_POLICY_IMPORT_H
#define VLM_OBJECTS_POLICY_IMPORT_H

#include <libxml/tree.h>

#include "objects/policy.h"
#include "objects/policy_key.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Stores every value the element holds, then the defaults of the elements
 * it lacks. Policy keys below Keys are left to policy_key_create_from_xml. */
int policy_create_from_xml(policy_t *policy, xmlNodePtr policy_node);
/* Stores only the values, defaults included, that differ from the
 * record's; *updated is 0, or 1 when any field changed. */
int policy_update_from_xml(policy_t *policy, xmlNodePtr policy_node, int *updated);
/* The role from the element's own name, then its children and the key
 * defaults. The policy id is left to the caller. */
int policy_key_create_from_xml(policy_key_t *policy_key, xmlNodePtr key_node);

#ifdef __cplusplus
}
#endif

#endif
