// The readers of whole policy and zone lists (import_list.h): what they
// count and store, and the documents they refuse.
#include <gtest/gtest.h>

#include <string>

#include "objects/import_list.h"
#include "tests/import/import_test.h"

namespace import_test {
namespace {

class ListImport : public testing::Test {
  protected:
    int import_policies(const std::string &text, import_counts *counts = nullptr) {
        return import_policy_list(c_, text.data(), text.size(), counts);
    }
    int import_zones(const std::string &text, import_counts *counts = nullptr) {
        return import_zone_list(c_, text.data(), text.size(), counts);
    }
    size_t rows(const char *table) { return objects_test::row_ids(c_, table).size(); }

    std::unique_ptr<objects_test::test_database> database_ = objects_test::make_sqlite_database();
    const db_connection_t *c_ = database_->connection();
};

TEST_F(ListImport, CountsWhatItStores) {
    import_counts counts;
    ASSERT_EQ(import_policies(read_document("policies.xml"), &counts), DB_OK);
    EXPECT_EQ(counts.policies, 3u);
    EXPECT_EQ(counts.policy_keys, 5u);
    ASSERT_EQ(import_zones(read_document("zones.xml"), &counts), DB_OK);
    EXPECT_EQ(counts.zones, 3u);
    EXPECT_EQ(rows("policy"), 3u);
    EXPECT_EQ(rows("policyKey"), 5u);
    EXPECT_EQ(rows("zone"), 3u);
    EXPECT_EQ(import_policies("<PolicyList/>"), DB_OK);
}

// A name already stored would give the keys of the second policy to the
// first, since the id is read back by name.
TEST_F(ListImport, RefusesAPolicyNameAlreadyStored) {
    ASSERT_EQ(import_policies(read_document("policies.xml")), DB_OK);
    EXPECT_EQ(import_policies(read_document("policies.xml")), DB_ERROR);
    EXPECT_EQ(rows("policy"), 3u);
}

TEST_F(ListImport, RefusesDocumentsThatAreNotLists) {
    const struct {
        const char *what;
        const char *text;
    } cases[] = {
        {"nothing", ""},
        {"not XML", "Policy name=default"},
        {"unclosed", "<PolicyList><Policy name=\"a\"><Description>d</Description></Policy>"},
        {"another element", "<PolicyList><Zone name=\"a\"/></PolicyList>"},
        {"a policy the importer refuses",
         "<PolicyList><Policy><Description/></Policy></PolicyList>"},
        {"a policy that cannot be stored", "<PolicyList><Policy name=\"a\"/></PolicyList>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(import_policies(c.text), DB_ERROR);
    }
    EXPECT_EQ(import_zones(read_document("zones.xml")), DB_ERROR) << "no policies are stored";
    EXPECT_EQ(rows("policy"), 0u);
    EXPECT_EQ(rows("zone"), 0u);
}

// Nothing is undone on failure; a transaction around the call is.
TEST_F(ListImport, ATransactionMakesAFailedImportLeaveNothing) {
    ASSERT_EQ(import_policies(read_document("policies.xml")), DB_OK);
    const std::string zones = read_document("zones.xml");
    const std::string broken = zones.substr(0, zones.find("<Zone name=\"old.example.net\">")) +
                               "<Zone name=\"old.example.net\"><Policy>gone</Policy></Zone>"
                               "</ZoneList>";
    EXPECT_EQ(import_zones(broken), DB_ERROR);
    EXPECT_EQ(rows("zone"), 2u);

    ASSERT_EQ(database_->exec("DELETE FROM zone"), true);
    ASSERT_EQ(db_connection_transaction_begin(c_), DB_OK);
    EXPECT_EQ(import_zones(broken), DB_ERROR);
    ASSERT_EQ(db_connection_transaction_rollback(c_), DB_OK);
    EXPECT_EQ(rows("zone"), 0u);
}

}  // namespace
}  // namespace import_test
