// Internal to the object model: how the XML importers read an element node
// of a parsed libxml2 document. Texts come from xmlNodeGetContent and
// attributes from xmlGetProp, as a caller would expect, but only after a
// walk has measured what those calls would build: an entity reference kept
// in the document (the parser does not substitute entities unless told to)
// is expanded by them on every read, so a small document can otherwise
// make a single read allocate gigabytes. A value past the limits below
// counts as missing, which fails the import.
#ifndef VLM_OBJECTS_IMPORT_XML_H
#define VLM_OBJECTS_IMPORT_XML_H

#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>

#include "common/owned.h"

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

// The element's text content, or null when it cannot be read or would
// exceed the limits.
xml_text import_element_text(const xmlNode *element);
// The attribute's value, or null when the element has no such attribute
// or the value would exceed the limits.
xml_text import_attribute(const xmlNode *element, const char *name);
// Whether the element has the attribute, whatever its value.
bool has_attribute(const xmlNode *element, const char *name);

// Exact, case-sensitive names; only element nodes have one here.
bool is_element(const xmlNode *node);
bool is_element_named(const xmlNode *node, const char *name);
const char *element_name(const xmlNode *node);

// A number read as atoi reads it (leading white space, an optional sign,
// the digits up to the first other character, 0 without digits) and kept
// as its unsigned 32-bit pattern. A number beyond the 32-bit signed range
// stops at its end of that range, where atoi's result is undefined.
uint32_t import_integer(const char *text);
// A period text in seconds, truncated to 32 bits; false when it does not
// parse.
bool import_duration(const char *text, uint32_t *seconds);

#endif
