#include "objects/import_list.h"

#include <libxml/xmlreader.h>

#include <algorithm>
#include <cstring>

#include "common/owned.h"
#include "objects/import_xml.h"
#include "objects/objects.h"
#include "objects/policy_import.h"
#include "objects/zone_import.h"
#include "objects/owners.h"

namespace {

using reader_ptr = vlm::owned<xmlTextReader, xmlFreeTextReader>;

struct list_run {
    const db_connection_t *connection;
    import_counts *counts;
};

bool is_key_element(const xmlNode *node) {
    return is_element_named(node, "KSK") || is_element_named(node, "ZSK") ||
           is_element_named(node, "CSK");
}

int import_policy_keys(const list_run &run, const xmlNode *policy_node, const policy_t *stored) {
    for (const xmlNode *keys = policy_node->children; keys != nullptr; keys = keys->next) {
        if (!is_element_named(keys, "Keys")) continue;
        for (xmlNode *node = keys->children; node != nullptr; node = node->next) {
            if (!is_key_element(node)) continue;
            objects::policy_key_ptr key(policy_key_new(run.connection));
            if (key == nullptr || policy_key_set_policy_id(key.get(), policy_id(stored)) != DB_OK ||
                policy_key_create_from_xml(key.get(), node) != 0 ||
                policy_key_create(key.get()) != DB_OK) {
                return DB_ERROR;
            }
            ++run.counts->policy_keys;
        }
    }
    return DB_OK;
}

int import_policy_element(xmlNode *element, void *context) {
    const list_run &run = *static_cast<const list_run *>(context);
    objects::policy_ptr policy(policy_new(run.connection));
    if (policy == nullptr || policy_create_from_xml(policy.get(), element) != 0) return DB_ERROR;
    const char *name = policy_name(policy.get());
    if (objects::policy_ptr(policy_new_get_by_name(run.connection, name)) != nullptr ||
        policy_create(policy.get()) != DB_OK) {
        return DB_ERROR;
    }
    // Create leaves the record without the id the database gave the row.
    objects::policy_ptr stored(policy_new_get_by_name(run.connection, name));
    if (stored == nullptr) return DB_ERROR;
    ++run.counts->policies;
    return import_policy_keys(run, element, stored.get());
}

int import_zone_element(xmlNode *element, void *context) {
    const list_run &run = *static_cast<const list_run *>(context);
    objects::zone_ptr zone(zone_db_new(run.connection));
    if (zone == nullptr || zone_create_from_xml(zone.get(), element) != 0 ||
        zone_db_create(zone.get()) != DB_OK) {
        return DB_ERROR;
    }
    ++run.counts->zones;
    return DB_OK;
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
                const char *element_name, list_element_visit visit, import_counts *counts) {
    if (connection == nullptr) return DB_ERROR;
    import_counts ignored;
    list_run run{connection, counts != nullptr ? counts : &ignored};
    return walk_list_document(data, size, element_name, visit, &run);
}

}  // namespace

int walk_list_document(const char *data, size_t size, const char *element_name,
                       list_element_visit visit, void *context) {
    if (data == nullptr || element_name == nullptr || visit == nullptr) return DB_ERROR;
    memory_input input{data, size};
    reader_ptr reader(
        xmlReaderForIO(read_piece, end_input, &input, nullptr, nullptr, kImportParseOptions));
    if (reader == nullptr) return DB_ERROR;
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
    return status == 0 ? DB_OK : DB_ERROR;
}

int import_policy_list(const db_connection_t *connection, const char *data, size_t size,
                       import_counts *counts) {
    return import_list(connection, data, size, "Policy", import_policy_element, counts);
}

int import_zone_list(const db_connection_t *connection, const char *data, size_t size,
                     import_counts *counts) {
    return import_list(connection, data, size, "Zone", import_zone_element, counts);
}
