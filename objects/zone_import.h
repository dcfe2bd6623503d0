/* Zone import: fills a zone from its Zone element of a document parsed with
 * libxml2, with the zone's policy looked up by name in the database.
 *
 * Conventions
 * - Ownership: the importers only read the element, read the named policy
 *   on the connection the zone record was made on, and call the zone's
 *   setters. The document, the record and storing it stay the caller's.
 * - NULL arguments never crash: the import fails.
 * - Results: 0 on success, 1 on failure. A failure returns at once and
 *   undoes nothing: fields stored before it keep their new values, and in
 *   update mode *updated may already be 1.
 * - Failures: an element name not in its place (names are case-sensitive),
 *   a missing or empty name, a missing adapter type or text, a policy that
 *   is not stored under the name given, a lookup of the policy that fails
 *   (a failed read never passes for a missing policy), a setter that
 *   refuses its value. A text or attribute whose entity references would
 *   expand past 64 KiB is refused. The list importer (import_list.h) tells
 *   the reason of each refusal.
 * - No defaults: fields without an element keep their values.
 * - Every step is logged at deep-debug level only ("[zone_*_from_xml]"
 *   lines).
 * - Threads: no shared state; use each record, and its connection, from
 *   one thread at a time. The document must not change while it is read. */
#ifndef VLM_OBJECTS_ZONE_IMPORT_H
#define VLM_OBJECTS_ZONE_IMPORT_H

#include <libxml/tree.h>

#include "objects/zone_db.h"

#ifdef __cplusplus
extern "C" {
#endif

int zone_create_from_xml(zone_db_t *zone, xmlNodePtr zone_node);
/* Stores only the values that differ from the record's; *updated is 0, or
 * 1 when any field changed. */
int zone_update_from_xml(zone_db_t *zone, xmlNodePtr zone_node, int *updated);

#ifdef __cplusplus
}
#endif

#endif
