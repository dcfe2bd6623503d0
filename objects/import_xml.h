// Internal to the object model: how the XML importers read an element node
// of a parsed libxml2 document, and how they say why they refuse one.
//
// Texts come from xmlNodeGetContent and attributes from xmlGetProp, as a
// caller would expect, but only after a walk has measured what those calls
// would build: an entity reference kept in the document (the parser does
// not substitute entities unless told to) is expanded by them on every
// read, so a small document can otherwise make a single read allocate
// gigabytes. A value past the limits below is refused.
#ifndef VLM_OBJECTS_IMPORT_XML_H
#define VLM_OBJECTS_IMPORT_XML_H

#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/log.h"
#include "common/owned.h"
#include "db/db.h"

// No value an importer reads (names, paths, periods, numbers, a
// description) comes near these.
constexpr size_t kMaxImportTextBytes = 64 * 1024;
constexpr size_t kMaxImportTextNodes = 4096;
// Element nesting and entity references inside one value.
constexpr int kMaxImportTextDepth = 64;

// xmlFree is a variable of libxml2, not a function an owner can name.
void free_xml_text(xmlChar *text);
using xml_text = vlm::owned<xmlChar, free_xml_text>;

inline const char *text_of(const xml_text &text) {
    return reinterpret_cast<const char *>(text.get());
}

// Why an importer refused an element. The reason names the element at
// fault, the value and the rule ("<Standby> \"-5\" is not a whole number
// from 0 to 4294967295"); a reason about the list element itself (a Policy,
// a Zone) leaves its name out ("has an empty name"), since whoever shows
// the refusal names that element first. When the database failed, `reason`
// says what was asked of it and `kind` and `database_text` are what
// db_connection_last_error gave then; DB_ERROR_KIND_NONE means the document
// is at fault. Running out of memory is DB_ERROR_KIND_NO_MEMORY, whose
// reason is empty when memory ran out before it could be worded.
struct import_refusal {
    std::string reason;
    db_error_kind_t kind = DB_ERROR_KIND_NONE;
    std::string database_text;
};

// Each fills `why` when it is given and returns false, so that a failing
// step reads `return refuse(why, ...)`. Nothing is formatted without `why`,
// which the C entry points pass as null.
bool refuse(import_refusal *why, const char *format, ...) VLM_PRINTF(2, 3);
// With the connection's last failure as the cause.
bool refuse_database(import_refusal *why, const db_connection_t *connection, const char *format,
                     ...) VLM_PRINTF(3, 4);
// Memory ran out while `element` was read or set ("<Description> cannot
// be set"): the setters of the records refuse only when they cannot copy a
// text.
bool refuse_no_memory(import_refusal *why, const char *element, const char *step);

// Whether the connection's last request was a lookup that read without
// failure and found no row: the one case in which a record may be taken as
// absent. Any other failure of a lookup is a failed read.
bool found_nothing(const db_connection_t *connection);

// A value as a reason quotes it: in double quotes, cut after 64 bytes,
// control characters shown as '?'.
std::string quoted(const char *text);

// The element's text content; null after refusing it when it cannot be
// read or would exceed the limits.
xml_text take_text(const xmlNode *element, import_refusal *why);
// The attribute's value; null after refusing it when the element has no
// such attribute or the value would exceed the limits.
xml_text take_attribute(const xmlNode *element, const char *name, import_refusal *why);
// The name attribute of a list element (a Policy, a Zone); null after
// refusing it when it is missing, too long or empty.
xml_text take_list_name(const xmlNode *element, import_refusal *why);
// Whether the element has the attribute, whatever its value.
bool has_attribute(const xmlNode *element, const char *name);

// Exact, case-sensitive names; only element nodes have one here.
bool is_element(const xmlNode *node);
bool is_element_named(const xmlNode *node, const char *name);
const char *element_name(const xmlNode *node);

// Where a value was read, for its refusal: the element, and the attribute
// when the value is one.
struct value_place {
    const xmlNode *element;
    const char *attribute = nullptr;
};

// `text` read whole as a number from 0 to `most`: decimal digits with an
// optional '+', white space around them allowed (the document's layout),
// nothing else. Anything else is refused: "<Standby> \"-5\" is not a whole
// number from 0 to 4294967295".
bool take_number(const char *text, value_place place, uint32_t most, uint32_t *number,
                 import_refusal *why);
// `text` read as a period (common/duration.h, months of 31 days) in
// seconds. Refused when it does not parse, when it is negative (a '-'
// anywhere: the period parser reads signed fields, and a leading sign it
// skips), and when it is longer than a 32-bit column holds; `owner` and
// `field` name the field for that refusal ("a policy key's", "lifetime").
bool take_period(const char *text, const xmlNode *element, const char *owner, const char *field,
                 uint32_t *seconds, import_refusal *why);

#endif
