// The zone importer against a database holding the policies of
// policies.xml: a zone list as an administrator writes it, stored and read
// back with each zone on the policy it names; the messages; update mode;
// and each way a bad element fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "objects/import_list.h"
#include "objects/zone_import.h"
#include "tests/import/import_test.h"

namespace import_test {
namespace {

using strings = std::vector<std::string>;

// Wraps non-null text in double quotes and turns a null pointer into the bare word null, so an
// empty value ("" quoted) and an unset one (null) compare as different strings; for example "z"
// becomes "\"z\"".
std::string text_or_null(const char *text) {
    return text != nullptr ? std::string("\"") + text + "\"" : "null";
}

// What the importer may fill, and the id of the zone's policy.
strings zone_fields(const zone_db_t *zone) {
    // The order of this list is relied on elsewhere: index 1 is always the policy entry, which
    // tests read back and compare with "policy=" plus an id. A zone with no policy reads as
    // policy=-1.
    return {"name=" + text_or_null(zone_db_name(zone)),
            "policy=" + std::to_string(id_number(zone_db_policy_id(zone))),
            "signconf_path=" + text_or_null(zone_db_signconf_path(zone)),
            "input_type=" + text_or_null(zone_db_input_adapter_type(zone)),
            "input_uri=" + text_or_null(zone_db_input_adapter_uri(zone)),
            "output_type=" + text_or_null(zone_db_output_adapter_type(zone)),
            "output_uri=" + text_or_null(zone_db_output_adapter_uri(zone))};
}

// Each test gets its own database holding the sample policies; members initialize in declaration
// order, so database_ must stay above c_ and c_ above the two id lookups that use it.
class ZoneImport : public testing::Test {
  protected:
    // Imports `xml` into `zone`, a new record unless given.
    int import(const std::string &xml, zone_ptr &zone) {
        // The parsed node is held in a local so it outlives the create call that reads it.
        element node(xml);
        // The record is taken by reference so the caller keeps it and can inspect its fields after
        // the call; a fresh one is bound to this test's connection.
        if (zone == nullptr) zone.reset(zone_db_new(c_));
        // Returns 0 when the element is accepted and 1 when it is refused, as the tests below
        // expect.
        return zone_create_from_xml(zone.get(), node.get());
    }

    std::unique_ptr<objects_test::test_database> database_ = database_with_policies();
    const db_connection_t *c_ = database_->connection();
    // Policy ids are kept as strings because expected field lists compare against "policy="
    // followed by the id text.
    const std::string default_id_ = std::to_string(stored_policy_id(c_, "default"));
    const std::string lab_id_ = std::to_string(stored_policy_id(c_, "lab"));
};

TEST_F(ZoneImport, StoresAZoneListWithEachZoneOnItsPolicy) {
    const std::string zones = read_document("zones.xml");
    import_report report;
    // On failure the importer's stated reason is printed with the assertion.
    ASSERT_EQ(import_zone_list(c_, zones.data(), zones.size(), {}, &report), DB_OK)
        << report.failure.why.reason;
    // zones.xml holds three zones, each on a different policy.
    EXPECT_EQ(report.created, 3u);
    const std::string archive_id = std::to_string(stored_policy_id(c_, "archive"));
    const struct {
        const char *name;
        strings fields;
    } cases[] = {
        {"example.net",
         {"name=\"example.net\"", "policy=" + default_id_,
          "signconf_path=\"/var/lib/signer/signconf/example.net.xml\"", "input_type=\"File\"",
          "input_uri=\"/var/lib/signer/unsigned/example.net\"", "output_type=\"File\"",
          "output_uri=\"/var/lib/signer/signed/example.net\""}},
        {"lab.example.net",
         {"name=\"lab.example.net\"", "policy=" + lab_id_,
          "signconf_path=\"/var/lib/signer/signconf/lab.example.net.xml\"", "input_type=\"DNS\"",
          "input_uri=\"/etc/signer/addns-lab.xml\"", "output_type=\"DNS\"",
          "output_uri=\"/etc/signer/addns-lab.xml\""}},
        {"old.example.net",
         {"name=\"old.example.net\"", "policy=" + archive_id,
          "signconf_path=\"/var/lib/signer/signconf/old.example.net.xml\"", "input_type=\"File\"",
          "input_uri=\"/var/lib/signer/unsigned/old.example.net\"", "output_type=\"File\"",
          "output_uri=\"/var/lib/signer/signed/old.example.net\""}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Reading back by name checks what reached the database, not what the importer held in
        // memory.
        zone_ptr stored(zone_db_new_get_by_name(c_, c.name));
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(zone_fields(stored.get()), c.fields);
        // The zone reaches its policy through the stored identity.
        policy_ptr policy(zone_db_fetch_policy(stored.get()));
        ASSERT_NE(policy, nullptr);
        // Strips the seven characters of "policy=" from the expected entry, so "policy=3" leaves
        // "3", and checks that the fetched policy has that id.
        EXPECT_EQ(std::to_string(id_number(policy_id(policy.get()))),
                  c.fields[1].substr(std::string("policy=").size()));
    }
}

TEST_F(ZoneImport, AnElementWithOnlyANameChangesOnlyTheName) {
    zone_ptr zone;
    ASSERT_EQ(import("<Zone name=\"z\"/>", zone), 0);
    // A fresh record starts with both adapter types "File", no paths and policy -1; only the name
    // differs after the import, so omitted elements leave fields untouched.
    EXPECT_EQ(zone_fields(zone.get()),
              (strings{"name=\"z\"", "policy=-1", "signconf_path=null", "input_type=\"File\"",
                       "input_uri=null", "output_type=\"File\"", "output_uri=null"}));
}

TEST_F(ZoneImport, TellsEachValueAsItReadsIt) {
    log_capture log;
    zone_ptr zone;
    // The input uses the File shorthand, which yields type File, while the output names its type
    // with the type attribute, so both forms are logged.
    ASSERT_EQ(import("<Zone name=\"z\"><Policy>lab</Policy><SignerConfiguration>s"
                     "</SignerConfiguration><Adapters><Input><File>in</File></Input><Output>"
                     "<Adapter type=\"DNS\">out</Adapter></Output></Adapters></Zone>",
                     zone),
              0);
    // One line per value, in the order the importer reads them: name, policy, signconf path, then
    // type before uri for input and for output.
    EXPECT_EQ(log.lines(), (strings{"[zone_*_from_xml] zone z", "[zone_*_from_xml] policy lab",
                                    "[zone_*_from_xml] signconf path s",
                                    "[zone_*_from_xml] input adapter type File",
                                    "[zone_*_from_xml] input adapter uri in",
                                    "[zone_*_from_xml] output adapter type DNS",
                                    "[zone_*_from_xml] output adapter uri out"}));
}

TEST_F(ZoneImport, TheLastOfRepeatedElementsWins) {
    zone_ptr zone;
    // Policy appears three times and Input has two adapters; the later of each overwrites the
    // earlier.
    ASSERT_EQ(import("<Zone name=\"z\"><Policy>default</Policy><Policy>lab</Policy>"
                     "<Policy>lab</Policy><Adapters><Input><File>a</File>"
                     "<Adapter type=\"DNS\">b</Adapter></Input></Adapters></Zone>",
                     zone),
              0);
    EXPECT_EQ(zone_fields(zone.get())[1], "policy=" + lab_id_);
    EXPECT_STREQ(zone_db_input_adapter_type(zone.get()), "DNS");
    EXPECT_STREQ(zone_db_input_adapter_uri(zone.get()), "b");
}

TEST_F(ZoneImport, RefusesBadElements) {
    const struct {
        const char *what;
        const char *xml;
    } cases[] = {
        {"no name", "<Zone><Policy>default</Policy></Zone>"},
        {"a policy not stored", "<Zone name=\"z\"><Policy>nightly</Policy></Zone>"},
        {"a policy in other case", "<Zone name=\"z\"><Policy>Default</Policy></Zone>"},
        {"a known, then an unknown policy",
         "<Zone name=\"z\"><Policy>default</Policy><Policy>nightly</Policy></Zone>"},
        {"an adapter without type",
         "<Zone name=\"z\"><Adapters><Input><Adapter>x</Adapter></Input></Adapters></Zone>"},
        {"an Adapters child other than Input or Output",
         "<Zone name=\"z\"><Adapters><Pipe/></Adapters></Zone>"},
        {"an unknown adapter",
         "<Zone name=\"z\"><Adapters><Output><Pipe>x</Pipe></Output></Adapters></Zone>"},
        {"an unknown element", "<Zone name=\"z\"><Signconf>s</Signconf></Zone>"},
        {"small letters", "<Zone name=\"z\"><policy>default</policy></Zone>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        zone_ptr zone;
        // Every case must be refused, including an unknown policy after a known one, so a match
        // earlier in the element does not carry past a later lookup; policy names and element
        // names are matched case by case.
        EXPECT_EQ(import(c.xml, zone), 1);
    }
    element zone_node("<Zone name=\"z\"/>");
    EXPECT_EQ(zone_create_from_xml(nullptr, zone_node.get()), 1);
    // The temporary record lives until the end of the full expression, so it is valid during the
    // call.
    EXPECT_EQ(zone_create_from_xml(zone_ptr(zone_db_new(c_)).get(), nullptr), 1);
    // Update also refuses when given no place to report whether anything changed.
    EXPECT_EQ(zone_update_from_xml(zone_ptr(zone_db_new(c_)).get(), zone_node.get(), nullptr), 1);
}

TEST_F(ZoneImport, UpdatingReportsOnlyRealChanges) {
    document zones(read_document("zones.xml"));
    zone_ptr zone(zone_db_new(c_));
    ASSERT_EQ(zone_create_from_xml(zone.get(), zones.named("Zone", "example.net")), 0);
    ASSERT_EQ(zone_db_create(zone.get()), DB_OK);
    zone_ptr stored(zone_db_new_get_by_name(c_, "example.net"));
    ASSERT_NE(stored, nullptr);

    // Starting at -1 makes a call that never writes the flag fail the check for 0.
    int updated = -1;
    // Applying the same element the record was created from counts as no change.
    ASSERT_EQ(zone_update_from_xml(stored.get(), zones.named("Zone", "example.net"), &updated), 0);
    EXPECT_EQ(updated, 0);

    // Each element changes exactly one field; the input uri in the last case equals the stored
    // one, so only the type differs.
    const struct {
        const char *xml;
        const char *changed;
    } cases[] = {
        {"<Zone name=\"example.net\"><Policy>lab</Policy></Zone>", "policy"},
        {"<Zone name=\"example.net\"><SignerConfiguration>/tmp/s.xml</SignerConfiguration></Zone>",
         "signconf_path"},
        {"<Zone name=\"example.org\"/>", "name"},
        {"<Zone name=\"example.net\"><Adapters><Input><Adapter type=\"DNS\">"
         "/var/lib/signer/unsigned/example.net</Adapter></Input></Adapters></Zone>",
         "input_type"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.xml);
        // Each case works on a fresh copy so changes do not accumulate across cases.
        zone_ptr copy(zone_db_new_copy(stored.get()));
        ASSERT_NE(copy, nullptr);
        const strings before = zone_fields(copy.get());
        element node(c.xml);
        ASSERT_EQ(zone_update_from_xml(copy.get(), node.get(), &updated), 0);
        EXPECT_EQ(updated, 1);
        // The list of differing fields must be just the one named by the case.
        EXPECT_EQ(changed_fields(before, zone_fields(copy.get())), strings{c.changed});
    }

    // Stored, the update reads back as it was made.
    element to_lab("<Zone name=\"example.net\"><Policy>lab</Policy></Zone>");
    ASSERT_EQ(zone_update_from_xml(stored.get(), to_lab.get(), &updated), 0);
    // The in-memory update is only visible to a reread after it is written back.
    ASSERT_EQ(zone_db_update(stored.get()), DB_OK);
    zone_ptr reread(zone_db_new_get_by_name(c_, "example.net"));
    ASSERT_NE(reread, nullptr);
    EXPECT_EQ(zone_fields(reread.get()), zone_fields(stored.get()));
    EXPECT_EQ(zone_fields(reread.get())[1], "policy=" + lab_id_);
}

}  // namespace
}  // namespace import_test
