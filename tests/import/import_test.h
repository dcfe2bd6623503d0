// Shared pieces of the importer tests: the documents in documents/, parsed
// the way every reader of policy and zone lists here parses them (no
// network, no entity substitution, no DTD loading), a capture of the
// importers' deep-debug lines, and a database with stored policies.
#ifndef VLM_TESTS_IMPORT_IMPORT_TEST_H
#define VLM_TESTS_IMPORT_IMPORT_TEST_H

#include <libxml/tree.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/owned.h"
#include "objects/objects.h"
#include "objects/owners.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/objects/object_database.h"

namespace import_test {

using objects::policy_key_ptr;
using objects::policy_ptr;
using objects::zone_ptr;

// The text of documents/<name>.
std::string read_document(const std::string &name);

// A parsed document; null root when the text does not parse.
class document {
  public:
    explicit document(const std::string &text);
    xmlNode *root() const;
    // The first element child of `parent` with that name and, when given,
    // that "name" attribute; null when there is none.
    static xmlNode *child(const xmlNode *parent, const char *element,
                          const char *name_attribute = nullptr);
    // The element of the root's `element` children whose "name" is `name`.
    xmlNode *named(const char *element, const char *name) const {
        return child(root(), element, name);
    }

  private:
    vlm::owned<xmlDoc, xmlFreeDoc> doc_;
};

// A document of one element, for the importers' edge cases.
class element {
  public:
    explicit element(const std::string &xml) : document_(xml) {}
    xmlNode *get() const { return document_.root(); }

  private:
    document document_;
};

// The deep-debug lines the importers write while it lives, without their
// time and program prefix.
class log_capture {
  public:
    log_capture();
    ~log_capture();
    std::vector<std::string> lines() const;
    // Forgets what was written so far.
    void clear();

  private:
    vlm_test::TempDir dir_;
    std::string path_;
    size_t skip_ = 0;
};

// Every readable field of a policy as "name=value" texts, in column order,
// so that two states can be compared field by field.
std::vector<std::string> policy_fields(const policy_t *policy);
// The names of the fields whose values differ between two such lists.
std::vector<std::string> changed_fields(const std::vector<std::string> &before,
                                        const std::vector<std::string> &after);

// A fresh SQLite database on the project schema holding the policies of
// documents/policies.xml, imported through the list importer.
std::unique_ptr<objects_test::test_database> database_with_policies();

// Each row of `table` as "id:revision", in id order: what an import that
// changes nothing must leave as it was.
std::vector<std::string> row_revisions(const db_connection_t *connection, const char *table);

// The id of a stored policy as a number; -1 when there is none.
long long stored_policy_id(const db_connection_t *connection, const char *name);
long long id_number(const db_value_t *id);

}  // namespace import_test

#endif
