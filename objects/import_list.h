// Internal to the object model: the one importer of whole policy and zone
// list documents. keyportctl's import-policies and import-zones, the fuzz
// targets, the import benchmark and the importer tests all call it.
//
// A list document is a root element of any name whose element children are
// all Policy elements (a policy list) or all Zone elements (a zone list).
// It is read as a stream: each child is expanded, imported, stored and
// released before the next is read, so memory stays that of one element
// however long the list.
//
// Each element is created when no record of its name is stored, and
// otherwise read over the stored record, which is written back only when
// the row would differ: re-importing an unchanged document reports every
// element unchanged and changes no row or revision. A policy's keys have no
// name: the stored set is replaced as a whole when the element's differs.
// Only a lookup that read without failure and found no row counts as
// absent; a lookup that failed stops the import with the database's cause.
//
// libxml2 is told to read the document alone: XML_PARSE_NONET (no network),
// and neither XML_PARSE_NOENT nor XML_PARSE_DTDLOAD, so that no external
// DTD or entity is loaded, no file is opened and entities stay references
// (the importers bound what those references expand to). libxml2 writes
// nothing of its own while a list is read: every error it raises goes to a
// handler that keeps the first one, and the report says what the parser
// said there, never quoting the document.
//
// The import stops at the first element refused, whether by a rule of the
// document or by a failure of the database, and undoes nothing: callers that
// want all or nothing (keyportctl does) wrap the call in a transaction.
// Nothing is thrown; running out of memory is reported as a refusal of kind
// DB_ERROR_KIND_NO_MEMORY.
#ifndef VLM_OBJECTS_IMPORT_LIST_H
#define VLM_OBJECTS_IMPORT_LIST_H

#include <libxml/parser.h>

#include <cstddef>
#include <string>

#include "common/xml_errors.h"
#include "db/db.h"
#include "objects/import_xml.h"

constexpr int kImportParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

enum class import_outcome { created, updated, unchanged, refused };

// One element of a list as the importer dealt with it.
struct import_entry {
    std::string name;  // its name attribute; "" when it has none
    // Its line in the document; 0 when libxml2 cannot tell (past 65534).
    long line = 0;
    size_t position = 0;  // its place in the list, from 1
    import_outcome outcome = import_outcome::refused;
    import_refusal why;  // refused only
};

struct import_options {
    // Called with each element once it went through or was refused, in
    // document order; the entry is reused for the next element.
    void (*on_element)(const import_entry &entry, void *context) = nullptr;
    void *context = nullptr;
};

struct import_report {
    size_t created = 0;
    size_t updated = 0;
    size_t unchanged = 0;
    size_t policy_keys = 0;  // keys written, by creates and replaced sets
    // Set when the import failed: the element refused, or, with position
    // 0, the document itself (it does not parse, or holds an element of
    // another kind), in which case `line` and `why.reason` are where and
    // what the parser or the list got wrong.
    bool failed = false;
    import_entry failure;
};

// Called with each list element in document order; DB_OK goes on.
using list_element_visit = int (*)(xmlNode *element, void *context);

// The first error libxml2 raised while a document was read.
using document_error = vlm::xml_error;

// Walks the root's element children, each of which must be named
// `element_name`: any other, a document that does not parse, or a visit
// that fails ends the walk with DB_ERROR. While it runs, libxml2 prints
// nothing on this thread; its first error goes to `error` when given.
int walk_list_document(const char *data, size_t size, const char *element_name,
                       list_element_visit visit, void *context, document_error *error = nullptr);

// Each Policy, then each KSK, ZSK and CSK element of its Keys, for the
// policy's id. DB_OK when every element went through; DB_ERROR otherwise,
// with the reason in the report (which may be null).
int import_policy_list(const db_connection_t *connection, const char *data, size_t size,
                       const import_options &options, import_report *report);

// Each Zone, whose policy is found by name.
int import_zone_list(const db_connection_t *connection, const char *data, size_t size,
                     const import_options &options, import_report *report);

#endif
