// The zone importer: one walk for both modes, with the zone's policy held
// while the element is read so that repeated Policy elements naming the
// same policy read the database once.
#include "objects/zone_import.h"

#include <cstring>

#include "common/log.h"
#include "common/memory.h"
#include "common/owned.h"
#include "objects/import_element.h"
#include "objects/import_xml.h"
#include "objects/object_engine.h"
#include "objects/owners.h"
#include "objects/policy.h"

namespace {

// Both values are the return codes of the C entry points. kImportFailed also serves as the value
// guard_memory returns when memory runs out.
constexpr int kImportOk = 0;
constexpr int kImportFailed = 1;

using text_getter = const char *(*)(const zone_db_t *);
using text_setter = int (*)(zone_db_t *, const char *);

// The state of one import. It is passed to every step, so the policy read for one Policy element
// is still held when the next one is applied.
struct zone_run {
    zone_db_t *zone;
    int *updated;  // null in create mode
    // Both C entry points pass null here; refusals are then only signalled through the false
    // return.
    import_refusal *why;
    // Owns the policy read for the zone. It is released when the run goes out of scope.
    objects::policy_ptr policy;
};

// Marks a change only in update mode; in create mode there is nothing to report.
void note_change(const zone_run &run) {
    if (run.updated != nullptr) *run.updated = 1;
}

// Update mode stores, and counts as a change, only a text that differs.
bool store_text(const zone_run &run, const char *element, text_getter get, text_setter set,
                const char *value) {
    const char *current = get(run.zone);
    // The write is skipped only when all three hold: update mode, an existing value, and a
    // byte-equal value. Example: a stored name equal to the element's name returns here and leaves
    // *updated untouched. A null current value always falls through to the setter.
    if (run.updated != nullptr && current != nullptr && std::strcmp(current, value) == 0) {
        return true;
    }
    // A refused setter is reported as out of memory, with the element name attached.
    if (set(run.zone, value) != DB_OK) return refuse_no_memory(run.why, element, "set");
    note_change(run);
    return true;
}

// A lookup that found no row is the document's fault; any other failure
// is the database's, and must not read as a missing policy.
bool policy_not_read(const zone_run &run, const char *name) {
    const db_connection_t *connection = object_connection(as_record(run.zone));
    // Decides between the two refusals by asking the connection whether the last read simply
    // matched no row.
    if (found_nothing(connection)) {
        return refuse(run.why, "<Policy> %s names no stored policy", quoted(name).c_str());
    }
    return refuse_database(run.why, connection, "<Policy> %s cannot be looked up",
                           quoted(name).c_str());
}

bool apply_policy(zone_run &run, const xmlNode *node) {
    // A null text ends the import; the refusal record was handed to take_text.
    const xml_text name = take_text(node, run.why);
    if (name == nullptr) return false;
    // The first Policy element allocates the policy on the zone's own connection and reads it by
    // name.
    if (run.policy == nullptr) {
        run.policy.reset(policy_new(object_connection(as_record(run.zone))));
        if (run.policy == nullptr) return refuse_no_memory(run.why, "Policy", "read");
        if (policy_get_by_name(run.policy.get(), text_of(name)) != DB_OK) {
            return policy_not_read(run, text_of(name));
        }
    } else if (const char *held = policy_name(run.policy.get());
               held == nullptr || std::strcmp(held, text_of(name)) != 0) {
        // Only reached when the held policy has a different name, or none. A repeated Policy
        // element with the same name reuses the held record without touching the database.
        if (policy_get_by_name(run.policy.get(), text_of(name)) != DB_OK) {
            return policy_not_read(run, text_of(name));
        }
    }
    vlm_log_deep_debug("[zone_*_from_xml] policy %s", text_of(name));
    const db_value_t *policy_id = ::policy_id(run.policy.get());
    // In update mode the zone's current policy id is compared first. *updated is raised only when
    // the ids differ, although the id is always written below.
    if (run.updated != nullptr) {
        int order = 0;
        if (db_value_cmp(zone_db_policy_id(run.zone), policy_id, &order) != DB_OK) {
            return refuse(run.why, "<Policy> %s cannot be compared with the zone's policy",
                          quoted(text_of(name)).c_str());
        }
        if (order != 0) note_change(run);
    }
    // The setter's failure is turned into a memory refusal; success short-circuits the or.
    return zone_db_set_policy_id(run.zone, policy_id) == DB_OK ||
           refuse_no_memory(run.why, "Policy", "set");
}

bool apply_signconf_path(const zone_run &run, const xmlNode *node) {
    const xml_text path = take_text(node, run.why);
    if (path == nullptr) return false;
    vlm_log_deep_debug("[zone_*_from_xml] signconf path %s", text_of(path));
    return store_text(run, "SignerConfiguration", zone_db_signconf_path, zone_db_set_signconf_path,
                      text_of(path));
}

// Input and Output differ only in the fields they fill.
struct adapter_side {
    // The element and label strings are only used in messages and log lines. The four function
    // pointers choose which pair of zone fields a side writes.
    const char *element;
    const char *label;
    text_getter get_type;
    text_setter set_type;
    text_getter get_uri;
    text_setter set_uri;
};

// Each side pairs an element name with its accessors. apply_adapters picks one entry by element
// name.
constexpr adapter_side kAdapterSides[] = {
    {"Input", "input", zone_db_input_adapter_type, zone_db_set_input_adapter_type,
     zone_db_input_adapter_uri, zone_db_set_input_adapter_uri},
    {"Output", "output", zone_db_output_adapter_type, zone_db_set_output_adapter_type,
     zone_db_output_adapter_uri, zone_db_set_output_adapter_uri},
};

// A File element is an adapter of the type "File"; an Adapter element
// names its type in the attribute "type". The type is stored before the
// text, the uri, is read.
bool apply_adapter(const zone_run &run, const adapter_side &side, const xmlNode *node) {
    // Stays null for a File element; type_text below then falls back to "File".
    xml_text type;
    if (is_element_named(node, "Adapter")) {
        type = take_attribute(node, "type", run.why);
        if (type == nullptr) return false;
    } else if (!is_element_named(node, "File")) {
        vlm_log_deep_debug("[zone_*_from_xml] unknown %s", element_name(node));
        return refuse(run.why, "<%s> is not an element of <%s>", element_name(node), side.element);
    }
    const char *type_text = type != nullptr ? text_of(type) : "File";
    vlm_log_deep_debug("[zone_*_from_xml] %s adapter type %s", side.label, type_text);
    // The type is stored before the uri is read. A missing uri therefore leaves the new type
    // stored, since a failure undoes nothing.
    if (!store_text(run, element_name(node), side.get_type, side.set_type, type_text)) {
        return false;
    }
    const xml_text uri = take_text(node, run.why);
    if (uri == nullptr) return false;
    vlm_log_deep_debug("[zone_*_from_xml] %s adapter uri %s", side.label, text_of(uri));
    return store_text(run, element_name(node), side.get_uri, side.set_uri, text_of(uri));
}

// Non-element children, such as whitespace text, are skipped at both levels. Every element under
// Input or Output is applied in turn, so a later one overwrites the fields an earlier one set.
bool apply_adapters(const zone_run &run, const xmlNode *adapters) {
    for (const xmlNode *side_node = adapters->children; side_node != nullptr;
         side_node = side_node->next) {
        if (!is_element(side_node)) continue;
        const adapter_side *side = nullptr;
        // No break is needed: the two element names differ, so at most one candidate matches.
        for (const adapter_side &candidate : kAdapterSides) {
            if (is_element_named(side_node, candidate.element)) side = &candidate;
        }
        if (side == nullptr) {
            vlm_log_deep_debug("[zone_*_from_xml] unknown %s", element_name(side_node));
            return refuse(run.why, "<%s> is not an element of <Adapters>", element_name(side_node));
        }
        for (const xmlNode *node = side_node->children; node != nullptr; node = node->next) {
            if (is_element(node) && !apply_adapter(run, *side, node)) return false;
        }
    }
    return true;
}

// Each known child element is dispatched to its handler; any other element name refuses the
// import.
bool apply_zone_element(zone_run &run, const xmlNode *node) {
    if (is_element_named(node, "Policy")) return apply_policy(run, node);
    if (is_element_named(node, "SignerConfiguration")) return apply_signconf_path(run, node);
    if (is_element_named(node, "Adapters")) return apply_adapters(run, node);
    vlm_log_deep_debug("[zone_*_from_xml] unknown %s", element_name(node));
    return refuse(run.why, "<%s> is not an element of <Zone>", element_name(node));
}

}  // namespace

// The held policy is released when the run ends, whatever the outcome.
bool import_zone_element(zone_db_t *zone, const xmlNode *node, int *updated, import_refusal *why) {
    // Null arguments refuse before any field is touched.
    if (zone == nullptr || node == nullptr) return refuse(why, "nothing to import");
    zone_run run{zone, updated, why, nullptr};
    // The zone's name is read from the element itself, through take_list_name.
    const xml_text name = take_list_name(node, why);
    if (name == nullptr) return false;
    vlm_log_deep_debug("[zone_*_from_xml] zone %s", text_of(name));
    // The name is stored before any child is read, so a later failure still leaves the new name in
    // the record.
    if (!store_text(run, "Zone", zone_db_name, zone_db_set_name, text_of(name))) return false;
    // Children are applied in document order, and the first refusal stops the walk.
    for (const xmlNode *child = node->children; child != nullptr; child = child->next) {
        if (is_element(child) && !apply_zone_element(run, child)) return false;
    }
    return true;
}

extern "C" {

// Passing null for updated selects create mode: every text is stored and no change is tracked.
int zone_create_from_xml(zone_db_t *zone, xmlNodePtr zone_node) {
    return vlm::guard_memory(kImportFailed, [&] {
        return import_zone_element(zone, zone_node, nullptr, nullptr) ? kImportOk : kImportFailed;
    });
}

int zone_update_from_xml(zone_db_t *zone, xmlNodePtr zone_node, int *updated) {
    // A null flag is refused before anything is written. Otherwise the flag starts at 0, so only
    // fields that actually change raise it.
    if (updated == nullptr) return kImportFailed;
    *updated = 0;
    return vlm::guard_memory(kImportFailed, [&] {
        return import_zone_element(zone, zone_node, updated, nullptr) ? kImportOk : kImportFailed;
    });
}

}  // extern "C"
