// Internal to the object model: reading whole policy and zone list
// documents into the database, for the programs and tests that need more
// than one element at a time (the fuzz targets, the import benchmark, the
// importer tests).
//
// A list document is a root element of any name whose element children are
// all Policy elements (a policy list) or all Zone elements (a zone list).
// It is read as a stream: each child is expanded, imported, stored and
// released before the next is read, so memory stays that of one element
// however long the list.
//
// libxml2 is told to read the document alone: XML_PARSE_NONET (no network),
// and neither XML_PARSE_NOENT nor XML_PARSE_DTDLOAD, so that no external
// DTD or entity is loaded, no file is opened and entities stay references
// (the importers bound what those references expand to). Parse errors are
// not printed (XML_PARSE_NOERROR, XML_PARSE_NOWARNING): the result says
// the document failed.
//
// Results are DB_OK or DB_ERROR; nothing is undone on failure, so callers
// that want all or nothing wrap the call in a transaction.
#ifndef VLM_OBJECTS_IMPORT_LIST_H
#define VLM_OBJECTS_IMPORT_LIST_H

#include <libxml/parser.h>

#include <cstddef>

#include "db/db.h"

constexpr int kImportParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

struct import_counts {
    size_t policies = 0;
    size_t policy_keys = 0;
    size_t zones = 0;
};

// Called with each list element in document order; DB_OK goes on.
using list_element_visit = int (*)(xmlNode *element, void *context);

// Walks the root's element children, each of which must be named
// `element_name`: any other, a document that does not parse, or a visit
// that fails ends the walk with DB_ERROR.
int walk_list_document(const char *data, size_t size, const char *element_name,
                       list_element_visit visit, void *context);

// Each Policy is imported (policy_create_from_xml) and created, read back
// by its name for its id, and each KSK, ZSK and CSK element of its Keys is
// imported (policy_key_create_from_xml) and created under that id. A name
// already stored fails, since the keys would join the wrong policy.
int import_policy_list(const db_connection_t *connection, const char *data, size_t size,
                       import_counts *counts);

// Each Zone is imported (zone_create_from_xml, which finds its policy by
// name) and created.
int import_zone_list(const db_connection_t *connection, const char *data, size_t size,
                     import_counts *counts);

#endif
