#include "objects/import_list.h"

#include <libxml/xmlreader.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "common/owned.h"
#include "objects/import_element.h"
#include "objects/object_engine.h"
#include "objects/objects.h"
#include "objects/owners.h"

namespace {

using objects::policy_key_list_ptr;
using objects::policy_key_ptr;
using objects::policy_ptr;
using objects::zone_ptr;
using reader_ptr = vlm::owned<xmlTextReader, xmlFreeTextReader>;

// Lines past this are not told apart by libxml2 without XML_PARSE_BIG_LINES,
// which the list reader does not ask for.
constexpr long kLastTrueLine = 65534;

struct list_run {
    const db_connection_t *connection;
    const char *element_name;  // "Policy", "Zone"
    const import_options &options;
    import_report &report;
    // The element being imported, reused from one to the next.
    import_entry entry;
};

void begin_entry(list_run &run, const xmlNode *element) {
    import_entry &entry = run.entry;
    ++entry.position;
    const long line = xmlGetLineNo(element);
    entry.line = line > 0 && line <= kLastTrueLine ? line : 0;
    // The name as written; the importers judge it.
    const xml_text name = take_attribute(element, "name", nullptr);
    entry.name = name != nullptr ? text_of(name) : "";
    entry.why.reason.clear();
    entry.why.kind = DB_ERROR_KIND_NONE;
    entry.why.database_text.clear();
}

int finish(list_run &run, import_outcome outcome) {
    run.entry.outcome = outcome;
    switch (outcome) {
        case import_outcome::created:
            ++run.report.created;
            break;
        case import_outcome::updated:
            ++run.report.updated;
            break;
        case import_outcome::unchanged:
            ++run.report.unchanged;
            break;
        case import_outcome::refused:
            break;
    }
    if (run.options.on_element != nullptr) run.options.on_element(run.entry, run.options.context);
    if (outcome != import_outcome::refused) return DB_OK;
    run.report.failed = true;
    std::swap(run.report.failure, run.entry);
    return DB_ERROR;
}

int refused(list_run &run) {
    return finish(run, import_outcome::refused);
}

// The stored record of the element's name, or null. A lookup that fails
// is refused with the database's cause: taking it for "not stored" would
// create a second record of the name.
template <typename Owner, typename Lookup>
bool look_up(list_run &run, Lookup lookup, Owner &stored) {
    // An element without a usable name goes on to be refused by its importer.
    if (run.entry.name.empty()) return true;
    stored.reset(lookup(run.connection, run.entry.name.c_str()));
    return stored != nullptr || found_nothing(run.connection) ||
           refuse_database(&run.entry.why, run.connection, "cannot be looked up by name");
}

// A write with the database's cause when it fails. The connection's last
// failure is cleared first, so that a write the object model refuses
// before asking the database is not blamed on the request before it.
template <typename Record>
bool write(list_run &run, int (*operation)(Record *), Record *record, const char *what) {
    db_connection_set_last_error(run.connection, DB_ERROR_KIND_NONE, nullptr);
    return operation(record) == DB_OK ||
           refuse_database(&run.entry.why, run.connection, "%s", what);
}

template <typename Record>
bool differs(const Record *a, const Record *b) {
    return object_cmp(as_record(a), as_record(b)) != 0;
}

// What the object model needs of a record before it is created, named by
// the element that gives it, so that a missing one is the document's fault
// and not a write that fails without a cause.
template <typename Record>
struct record_need {
    const char *element;
    bool (*present)(const Record *record);
};

// `element` names the record's element when it is not the list element.
template <typename Record, size_t N>
bool has_needs(list_run &run, const record_need<Record> (&needs)[N], const Record *record,
               const char *element, const char *kind) {
    for (const record_need<Record> &need : needs) {
        if (need.present(record)) continue;
        if (element == nullptr) {
            return refuse(&run.entry.why, "has no %s, which every stored %s needs", need.element,
                          kind);
        }
        return refuse(&run.entry.why, "<%s> has no %s, which every stored %s needs", element,
                      need.element, kind);
    }
    return true;
}

constexpr record_need<policy_t> kPolicyNeeds[] = {
    {"<Description>", [](const policy_t *p) { return policy_description(p) != nullptr; }},
    {"<Denial> with <NSEC> or <NSEC3>",
     [](const policy_t *p) { return policy_denial_type(p) >= 0; }},
    {"<Zone><SOA><Serial>",
     [](const policy_t *p) { return policy_zone_soa_serial_text(p) != nullptr; }},
};

constexpr record_need<policy_key_t> kPolicyKeyNeeds[] = {
    {"<Repository>", [](const policy_key_t *k) { return policy_key_repository(k) != nullptr; }},
};

constexpr record_need<zone_db_t> kZoneNeeds[] = {
    {"<Policy>",
     [](const zone_db_t *z) { return db_value_not_empty(zone_db_policy_id(z)) == DB_OK; }},
    {"<SignerConfiguration>",
     [](const zone_db_t *z) { return zone_db_signconf_path(z) != nullptr; }},
    {"<Adapters><Input>",
     [](const zone_db_t *z) { return zone_db_input_adapter_uri(z) != nullptr; }},
    {"<Adapters><Output>",
     [](const zone_db_t *z) { return zone_db_output_adapter_uri(z) != nullptr; }},
};

bool is_key_element(const xmlNode *node) {
    return is_element_named(node, "KSK") || is_element_named(node, "ZSK") ||
           is_element_named(node, "CSK");
}

// The policy keys the element names, read before anything is written so
// that a refused key leaves the policy as it was.
bool keys_of_element(list_run &run, const xmlNode *policy_node, std::vector<policy_key_ptr> &keys) {
    for (const xmlNode *group = policy_node->children; group != nullptr; group = group->next) {
        if (!is_element_named(group, "Keys")) continue;
        for (const xmlNode *node = group->children; node != nullptr; node = node->next) {
            if (!is_key_element(node)) continue;
            policy_key_ptr key(policy_key_new(run.connection));
            if (key == nullptr) throw std::bad_alloc();
            if (!import_policy_key_element(key.get(), node, &run.entry.why) ||
                !has_needs(run, kPolicyKeyNeeds, key.get(), element_name(node), "key")) {
                return false;
            }
            keys.push_back(std::move(key));
        }
    }
    return true;
}

void sort_keys(std::vector<policy_key_ptr> &keys) {
    std::sort(keys.begin(), keys.end(), [](const policy_key_ptr &a, const policy_key_ptr &b) {
        return policy_key_cmp(a.get(), b.get()) < 0;
    });
}

bool same_keys(std::vector<policy_key_ptr> &a, std::vector<policy_key_ptr> &b) {
    if (a.size() != b.size()) return false;
    sort_keys(a);
    sort_keys(b);
    for (size_t i = 0; i < a.size(); ++i) {
        if (policy_key_cmp(a[i].get(), b[i].get()) != 0) return false;
    }
    return true;
}

// Policy keys have neither a name nor an update: the stored set is
// replaced as a whole when it differs from the element's; `replaced` says
// whether it did.
bool store_keys(list_run &run, const policy_t *stored, bool exists,
                std::vector<policy_key_ptr> &wanted, bool &replaced) {
    for (const policy_key_ptr &key : wanted) {
        if (policy_key_set_policy_id(key.get(), policy_id(stored)) != DB_OK) {
            throw std::bad_alloc();
        }
    }
    std::vector<policy_key_ptr> present;
    if (exists) {
        policy_key_list_ptr list(policy_fetch_policy_keys(stored));
        if (list == nullptr) {
            return refuse_database(&run.entry.why, run.connection, "cannot have its keys read");
        }
        while (policy_key_t *key = policy_key_list_get_next(list.get())) present.emplace_back(key);
        // A key that could not be read would stay beside the new set.
        db_error_kind_t kind = DB_ERROR_KIND_NONE;
        if (const char *failure = policy_key_list_failure(list.get(), &kind); failure != nullptr) {
            db_connection_set_last_error(run.connection, kind, failure);
            return refuse_database(&run.entry.why, run.connection, "cannot have its keys read");
        }
    }
    replaced = !same_keys(wanted, present);
    if (!replaced) return true;
    for (const policy_key_ptr &key : present) {
        if (!write(run, policy_key_delete, key.get(), "cannot have its old keys removed")) {
            return false;
        }
    }
    for (const policy_key_ptr &key : wanted) {
        if (!write(run, policy_key_create, key.get(), "cannot have its keys stored")) return false;
        ++run.report.policy_keys;
    }
    return true;
}

// Everything the document says is checked before the first write.
int import_policy(xmlNode *element, void *context) {
    list_run &run = *static_cast<list_run *>(context);
    begin_entry(run, element);
    import_refusal *why = &run.entry.why;
    policy_ptr stored;
    if (!look_up(run, policy_new_get_by_name, stored)) return refused(run);
    const bool exists = stored != nullptr;
    policy_ptr incoming;
    int updated = 0;
    if (!exists) {
        incoming.reset(policy_new(run.connection));
        if (incoming == nullptr) throw std::bad_alloc();
        if (!import_policy_element(incoming.get(), element, nullptr, why)) return refused(run);
    } else {
        incoming.reset(policy_new_copy(stored.get()));
        if (incoming == nullptr) throw std::bad_alloc();
        if (!import_policy_element(incoming.get(), element, &updated, why)) return refused(run);
    }
    // A wrong value is told before a missing element.
    std::vector<policy_key_ptr> wanted;
    if (!keys_of_element(run, element, wanted) ||
        (!exists && !has_needs(run, kPolicyNeeds, incoming.get(), nullptr, "policy"))) {
        return refused(run);
    }

    // A field set twice in the document may end where it began.
    const bool changed = updated != 0 && differs(stored.get(), incoming.get());
    if (!exists) {
        if (!write(run, policy_create, incoming.get(), "cannot be stored")) return refused(run);
        // Create leaves the record without the id the row was given.
        stored.reset(policy_new_get_by_name(run.connection, policy_name(incoming.get())));
        if (stored == nullptr) {
            refuse_database(why, run.connection, "cannot be read back once stored");
            return refused(run);
        }
    } else if (changed && !write(run, policy_update, incoming.get(), "cannot be stored")) {
        return refused(run);
    }
    bool replaced = false;
    if (!store_keys(run, stored.get(), exists, wanted, replaced)) return refused(run);
    return finish(run, !exists               ? import_outcome::created
                       : changed || replaced ? import_outcome::updated
                                             : import_outcome::unchanged);
}

int import_zone(xmlNode *element, void *context) {
    list_run &run = *static_cast<list_run *>(context);
    begin_entry(run, element);
    import_refusal *why = &run.entry.why;
    zone_ptr stored;
    if (!look_up(run, zone_db_new_get_by_name, stored)) return refused(run);
    if (stored == nullptr) {
        zone_ptr zone(zone_db_new(run.connection));
        if (zone == nullptr) throw std::bad_alloc();
        if (!import_zone_element(zone.get(), element, nullptr, why) ||
            !has_needs(run, kZoneNeeds, zone.get(), nullptr, "zone") ||
            !write(run, zone_db_create, zone.get(), "cannot be stored")) {
            return refused(run);
        }
        return finish(run, import_outcome::created);
    }
    zone_ptr before(zone_db_new_copy(stored.get()));
    if (before == nullptr) throw std::bad_alloc();
    int updated = 0;
    if (!import_zone_element(stored.get(), element, &updated, why)) return refused(run);
    const bool changed = updated != 0 && differs(before.get(), stored.get());
    if (changed && !write(run, zone_db_update, stored.get(), "cannot be stored")) {
        return refused(run);
    }
    return finish(run, changed ? import_outcome::updated : import_outcome::unchanged);
}

// Why the walk stopped when no element was refused: the parser's first
// error, or an element of another kind.
void document_failed(list_run &run, const document_error &error) {
    import_entry &failure = run.report.failure;
    run.report.failed = true;
    failure.position = 0;
    failure.outcome = import_outcome::refused;
    if (error.seen) {
        failure.line = error.line;
        if (error.out_of_memory) {
            failure.why.kind = DB_ERROR_KIND_NO_MEMORY;
        } else {
            failure.why.reason = error.message;
        }
        return;
    }
    failure.line = 0;
    refuse(&failure.why, "the list holds an element other than <%s> after %zu of them",
           run.element_name, run.entry.position);
}

// The document handed to the reader in pieces: a reader made for memory
// would first copy the whole of it.
struct memory_input {
    const char *data;
    size_t size;
    size_t position = 0;
};

int read_piece(void *context, char *buffer, int length) {
    memory_input &input = *static_cast<memory_input *>(context);
    const size_t piece = std::min(input.size - input.position, static_cast<size_t>(length));
    std::memcpy(buffer, input.data + input.position, piece);
    input.position += piece;
    return static_cast<int>(piece);
}

int end_input(void *) {
    return 0;
}

int import_list(const db_connection_t *connection, const char *data, size_t size,
                const char *element_name, list_element_visit visit, const import_options &options,
                import_report *report) {
    import_report ignored;
    import_report &out = report != nullptr ? *report : ignored;
    out = import_report{};
    list_run run{connection, element_name, options, out, {}};
    try {
        if (connection == nullptr) {
            out.failed = true;
            refuse(&out.failure.why, "no database connection");
            return DB_ERROR;
        }
        document_error error;
        if (walk_list_document(data, size, element_name, visit, &run, &error) == DB_OK) {
            return DB_OK;
        }
        if (!out.failed) document_failed(run, error);
    } catch (const std::bad_alloc &) {
        // The element being imported, if any, is the one refused; nothing
        // here may allocate.
        if (!out.failed) std::swap(out.failure, run.entry);
        out.failed = true;
        out.failure.outcome = import_outcome::refused;
        out.failure.why.reason.clear();
        out.failure.why.kind = DB_ERROR_KIND_NO_MEMORY;
        out.failure.why.database_text.clear();
    }
    return DB_ERROR;
}

}  // namespace

int walk_list_document(const char *data, size_t size, const char *element_name,
                       list_element_visit visit, void *context, document_error *error) {
    if (data == nullptr || element_name == nullptr || visit == nullptr) return DB_ERROR;
    document_error ignored;
    document_error &first = error != nullptr ? *error : ignored;
    first = document_error{};
    // Made before the reader and so outliving it: freeing the reader may
    // still raise an error.
    vlm::xml_error_capture capture(first);
    memory_input input{data, size};
    reader_ptr reader(
        xmlReaderForIO(read_piece, end_input, &input, nullptr, nullptr, kImportParseOptions));
    if (reader == nullptr) {
        // libxml2 makes a reader of any input; only memory can fail it.
        first.seen = true;
        first.out_of_memory = true;
        return DB_ERROR;
    }
    xmlTextReaderSetStructuredErrorHandler(reader.get(), vlm::keep_first_xml_error, &first);
    int status = xmlTextReaderRead(reader.get());
    while (status == 1) {
        if (xmlTextReaderNodeType(reader.get()) != XML_READER_TYPE_ELEMENT ||
            xmlTextReaderDepth(reader.get()) != 1) {
            status = xmlTextReaderRead(reader.get());
            continue;
        }
        // The subtree lives until the reader moves past it.
        xmlNode *element = xmlTextReaderExpand(reader.get());
        if (!is_element_named(element, element_name) || visit(element, context) != DB_OK) {
            return DB_ERROR;
        }
        status = xmlTextReaderNext(reader.get());
    }
    if (status == 0) return DB_OK;
    if (!first.seen) {
        first.seen = true;
        first.line = xmlTextReaderGetParserLineNumber(reader.get());
        first.message = "the XML reader stopped without giving a reason";
    }
    return DB_ERROR;
}

int import_policy_list(const db_connection_t *connection, const char *data, size_t size,
                       const import_options &options, import_report *report) {
    return import_list(connection, data, size, "Policy", import_policy, options, report);
}

int import_zone_list(const db_connection_t *connection, const char *data, size_t size,
                     const import_options &options, import_report *report) {
    return import_list(connection, data, size, "Zone", import_zone, options, report);
}
