/*
 * Gives the importer tests their shared helpers. It reads fixture documents and parses them with
 * the importers' own parse options. It finds child elements by name and "name" attribute, keeps
 * the bracketed messages the logger writes after a remembered byte offset, and turns a policy into
 * comparable "name=value" texts. It also lists each row of a table with its revision. log_capture
 * points the logger at its own temporary file in the constructor, reads only past the offset that
 * clear() records, and resets the logger in its destructor. database_with_policies and
 * row_revisions work on the SQLite test database through the list importer and the generic
 * db_object reader.
 */
#include "tests/import/import_test.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/log.h"
#include "objects/import_list.h"
#include "objects/import_xml.h"

namespace import_test {

std::string read_document(const std::string &name) {
    const std::string text = vlm_test::read_file(std::string(VLM_IMPORT_DOCUMENTS) + "/" + name);
    // An empty or unreadable file records a test failure but still returns the empty text, so the
    // caller goes on and fails at its own checks.
    EXPECT_FALSE(text.empty()) << "cannot read documents/" << name;
    return text;
}

// xmlReadMemory takes an int length, so the size is cast. A text that does not parse leaves doc_
// null, which root() reports as a null root.
document::document(const std::string &text)
    : doc_(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                         kImportParseOptions)) {}

xmlNode *document::root() const {
    return doc_ != nullptr ? xmlDocGetRootElement(doc_.get()) : nullptr;
}

xmlNode *document::child(const xmlNode *parent, const char *element, const char *name_attribute) {
    if (parent == nullptr) return nullptr;
    // Only direct children are walked. Text, comment and other non-element nodes are skipped, so
    // white space between elements never matches, and the first match in document order wins.
    for (xmlNode *node = parent->children; node != nullptr; node = node->next) {
        if (node->type != XML_ELEMENT_NODE || !xmlStrEqual(node->name, BAD_CAST element)) continue;
        if (name_attribute == nullptr) return node;
        const xml_text name(xmlGetProp(node, BAD_CAST "name"));
        // An element without a "name" attribute yields null here and is passed over whenever a
        // name was asked for.
        if (name != nullptr && std::strcmp(text_of(name), name_attribute) == 0) return node;
    }
    return nullptr;
}

log_capture::log_capture() : path_(dir_.file("import.log")) {
    // Verbosity is the level minus 2: level 8 writes deep-debug lines.
    vlm_log_init("import_test", 0, path_.c_str(), 6);
    // Records the file's size right after the logger is set up, so lines() starts from that point.
    clear();
}

log_capture::~log_capture() {
    // Resets the logger when the capture ends, so later code no longer writes into this capture's
    // file.
    vlm_log_reset();
}

std::vector<std::string> log_capture::lines() const {
    std::vector<std::string> found;
    const std::string text = vlm_test::read_file(path_);
    // Reading starts at skip_, the byte count that clear() recorded, so only text written since
    // then is split into lines.
    size_t start = skip_;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        // "[<time>] import_test[<priority>] <word>: <message>"
        const size_t message = line.find(": [");
        // Lines without ": [" are dropped. For the rest, the text from the bracket on is kept, so
        // a line ending in "debug: [policy_*_from_xml] policy p" yields "[policy_*_from_xml]
        // policy p".
        if (message != std::string::npos) found.push_back(line.substr(message + 2));
        // A last line without a newline ends at text.size(), and end + 1 then stops the loop.
        start = end + 1;
    }
    return found;
}

void log_capture::clear() {
    // Marks everything now in the file as already seen; the whole file is read because the offset
    // is a byte count.
    skip_ = vlm_test::read_file(path_).size();
}

namespace {

// Pairs a column name with the getter that reads it, so all the unsigned fields print from one
// loop.
struct number_field {
    const char *name;
    uint32_t (*get)(const policy_t *);
};

// Printed after the five text-like fields, in exactly this order. The expected field lists in the
// policy tests follow the same order.
constexpr number_field kPolicyNumbers[] = {
    {"signatures_resign", policy_signatures_resign},
    {"signatures_refresh", policy_signatures_refresh},
    {"signatures_jitter", policy_signatures_jitter},
    {"signatures_inception_offset", policy_signatures_inception_offset},
    {"signatures_validity_default", policy_signatures_validity_default},
    {"signatures_validity_denial", policy_signatures_validity_denial},
    {"signatures_validity_keyset", policy_signatures_validity_keyset},
    {"signatures_max_zone_ttl", policy_signatures_max_zone_ttl},
    {"denial_optout", policy_denial_optout},
    {"denial_ttl", policy_denial_ttl},
    {"denial_resalt", policy_denial_resalt},
    {"denial_algorithm", policy_denial_algorithm},
    {"denial_iterations", policy_denial_iterations},
    {"denial_salt_length", policy_denial_salt_length},
    {"denial_salt_last_change", policy_denial_salt_last_change},
    {"keys_ttl", policy_keys_ttl},
    {"keys_retire_safety", policy_keys_retire_safety},
    {"keys_publish_safety", policy_keys_publish_safety},
    {"keys_shared", policy_keys_shared},
    {"keys_purge_after", policy_keys_purge_after},
    {"zone_propagation_delay", policy_zone_propagation_delay},
    {"zone_soa_ttl", policy_zone_soa_ttl},
    {"zone_soa_minimum", policy_zone_soa_minimum},
    {"parent_registration_delay", policy_parent_registration_delay},
    {"parent_propagation_delay", policy_parent_propagation_delay},
    {"parent_ds_ttl", policy_parent_ds_ttl},
    {"parent_soa_ttl", policy_parent_soa_ttl},
    {"parent_soa_minimum", policy_parent_soa_minimum},
    {"passthrough", policy_passthrough},
};

std::string text_or_null(const char *text) {
    // A non-null string is quoted and a null one prints as the bare word null, so an empty string
    // ("") and a missing value never compare equal.
    return text != nullptr ? std::string("\"") + text + "\"" : "null";
}

}  // namespace

std::vector<std::string> policy_fields(const policy_t *policy) {
    // Text fields come first, then the numbers from kPolicyNumbers, so two equal vectors mean
    // every listed field matches.
    std::vector<std::string> fields = {
        "name=" + text_or_null(policy_name(policy)),
        "description=" + text_or_null(policy_description(policy)),
        "denial_type=" + std::to_string(policy_denial_type(policy)),
        "denial_salt=" + text_or_null(policy_denial_salt(policy)),
        "zone_soa_serial=" + text_or_null(policy_zone_soa_serial_text(policy)),
    };
    for (const number_field &field : kPolicyNumbers) {
        fields.push_back(std::string(field.name) + "=" + std::to_string(field.get(policy)));
    }
    return fields;
}

std::vector<std::string> changed_fields(const std::vector<std::string> &before,
                                        const std::vector<std::string> &after) {
    std::vector<std::string> changed;
    // Fields are compared by position, so both lists must come from policy_fields; surplus entries
    // of a longer list are ignored. For "denial_ttl=0" against "denial_ttl=5", the name before '='
    // gives "denial_ttl".
    for (size_t i = 0; i < before.size() && i < after.size(); ++i) {
        if (before[i] != after[i]) changed.push_back(before[i].substr(0, before[i].find('=')));
    }
    return changed;
}

std::unique_ptr<objects_test::test_database> database_with_policies() {
    std::unique_ptr<objects_test::test_database> database = objects_test::make_sqlite_database();
    const std::string policies = read_document("policies.xml");
    import_report report;
    // EXPECT rather than ASSERT lets the helper return the database even when the import fails,
    // and the report's reason is printed with that failure.
    EXPECT_EQ(
        import_policy_list(database->connection(), policies.data(), policies.size(), {}, &report),
        DB_OK)
        << report.failure.why.reason;
    // policies.xml holds three policies, and each must be newly created on an empty database.
    EXPECT_EQ(report.created, 3u);
    return database;
}

long long id_number(const db_value_t *id) {
    db_type_int64_t wide = 0;
    db_type_int32_t narrow = 0;
    // The id may be stored in either width: the 64-bit reading is tried first, then the 32-bit
    // one. -1 marks a value that neither reading accepts.
    if (db_value_to_int64(id, &wide) == DB_OK) return wide;
    if (db_value_to_int32(id, &narrow) == DB_OK) return narrow;
    return -1;
}

std::vector<std::string> row_revisions(const db_connection_t *connection, const char *table) {
    // A bare db_object that declares only the id and rev columns lets any table be read without
    // its own object type.
    vlm::owned<db_object_t, db_object_free> object(db_object_new());
    db_object_field_list_t *fields = db_object_field_list_new();
    for (const auto &[name, type] :
         {std::pair{"id", DB_TYPE_PRIMARY_KEY}, std::pair{"rev", DB_TYPE_REVISION}}) {
        db_object_field_t *field = db_object_field_new();
        EXPECT_EQ(db_object_field_set_name(field, name), DB_OK);
        EXPECT_EQ(db_object_field_set_type(field, type), DB_OK);
        EXPECT_EQ(db_object_field_list_add(fields, field), DB_OK);
    }
    EXPECT_EQ(db_object_set_connection(object.get(), connection), DB_OK);
    EXPECT_EQ(db_object_set_table(object.get(), table), DB_OK);
    EXPECT_EQ(db_object_set_primary_key_name(object.get(), "id"), DB_OK);
    EXPECT_EQ(db_object_set_object_field_list(object.get(), fields), DB_OK);
    vlm::owned<db_result_list_t, db_result_list_free> rows(
        db_object_read(object.get(), nullptr, nullptr));
    EXPECT_NE(rows, nullptr) << table;
    std::vector<std::pair<long long, long long>> found;
    while (const db_result_t *row = db_result_list_next(rows.get())) {
        const db_value_set_t *values = db_result_value_set(row);
        // Column 0 is id and column 1 is rev, the order in which the fields were added above.
        found.emplace_back(id_number(db_value_set_at(values, 0)),
                           id_number(db_value_set_at(values, 1)));
    }
    // Sorting by id, then revision, removes any dependence on the order the database returns rows.
    // Two snapshots therefore compare equal only when the same rows carry the same revisions.
    std::sort(found.begin(), found.end());
    std::vector<std::string> texts;
    for (const auto &[id, revision] : found) {
        // A row with id 2 and revision 3 gives "2:3".
        texts.push_back(std::to_string(id) + ":" + std::to_string(revision));
    }
    return texts;
}

long long stored_policy_id(const db_connection_t *connection, const char *name) {
    policy_ptr policy(policy_new_get_by_name(connection, name));
    // A name that is not found gives -1, the same value id_number returns for an id it cannot
    // read.
    return policy != nullptr ? id_number(policy_id(policy.get())) : -1;
}

}  // namespace import_test
