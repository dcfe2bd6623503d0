// The policy and policy key importers: every element of a policy file as
// an administrator writes it, stored in SQLite and read back; the defaults
// and their messages; update mode reporting exactly what changed; and each
// way a bad element fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "objects/policy_import.h"
#include "tests/import/import_test.h"

namespace import_test {
namespace {

using strings = std::vector<std::string>;

// What policies.xml holds, in the order policy_fields lists it.
const struct {
    // Passed to policy_new_get_by_name and used as the trace label.
    const char *name;
    // The expected policy_fields output: five text fields, then the numbers in kPolicyNumbers
    // order.
    strings fields;
    strings keys;  // key_fields of each key, sorted
} kStoredPolicies[] = {
    {"default",
     {"name=\"default\"",
      "description=\"Default policy: NSEC3 with opt-out, KSK and ZSK on the token\"",
      "denial_type=1",
      "denial_salt=\"\"",
      "zone_soa_serial=\"unixtime\"",
      "signatures_resign=7200",
      "signatures_refresh=259200",
      "signatures_jitter=43200",
      "signatures_inception_offset=3600",
      "signatures_validity_default=1209600",
      "signatures_validity_denial=1209600",
      "signatures_validity_keyset=604800",
      "signatures_max_zone_ttl=86400",
      "denial_optout=1",
      "denial_ttl=3600",
      "denial_resalt=8640000",
      "denial_algorithm=1",
      "denial_iterations=5",
      "denial_salt_length=8",
      "denial_salt_last_change=0",
      "keys_ttl=3600",
      "keys_retire_safety=3600",
      "keys_publish_safety=3600",
      "keys_shared=0",
      "keys_purge_after=1209600",
      "zone_propagation_delay=9999",
      "zone_soa_ttl=3600",
      "zone_soa_minimum=3600",
      "parent_registration_delay=86400",
      "parent_propagation_delay=9999",
      "parent_ds_ttl=3600",
      "parent_soa_ttl=172800",
      "parent_soa_minimum=10800",
      "passthrough=0"},
     {"KSK algorithm=8 bits=2048 lifetime=31536000 repository=SoftHSM standby=0 manual=0 "
      "rfc5011=1 minimize=2",
      "ZSK algorithm=8 bits=1024 lifetime=7776000 repository=SoftHSM standby=1 manual=0 "
      "rfc5011=0 minimize=0"}},
    {"lab",
     {"name=\"lab\"",
      "description=\"Test zones: one combined key, NSEC\"",
      "denial_type=0",
      "denial_salt=\"\"",
      "zone_soa_serial=\"datecounter\"",
      "signatures_resign=1800",
      "signatures_refresh=86400",
      "signatures_jitter=3600",
      "signatures_inception_offset=3600",
      "signatures_validity_default=1209600",
      "signatures_validity_denial=2678400",
      "signatures_validity_keyset=0",
      "signatures_max_zone_ttl=86400",
      "denial_optout=0",
      "denial_ttl=0",
      "denial_resalt=0",
      "denial_algorithm=0",
      "denial_iterations=0",
      "denial_salt_length=0",
      "denial_salt_last_change=0",
      "keys_ttl=3600",
      "keys_retire_safety=3600",
      "keys_publish_safety=3600",
      "keys_shared=1",
      "keys_purge_after=0",
      "zone_propagation_delay=300",
      "zone_soa_ttl=300",
      "zone_soa_minimum=300",
      "parent_registration_delay=3600",
      "parent_propagation_delay=3600",
      "parent_ds_ttl=3600",
      "parent_soa_ttl=172800",
      "parent_soa_minimum=10800",
      "passthrough=0"},
     {"CSK algorithm=13 bits=256 lifetime=16070400 repository=SoftHSM standby=2 manual=1 "
      "rfc5011=0 minimize=4"}},
    {"archive",
     {"name=\"archive\"",
      "description=\"Zones served unsigned, serial kept\"",
      "denial_type=1",
      "denial_salt=\"\"",
      "zone_soa_serial=\"keep\"",
      "signatures_resign=0",
      "signatures_refresh=0",
      "signatures_jitter=0",
      "signatures_inception_offset=0",
      "signatures_validity_default=0",
      "signatures_validity_denial=0",
      "signatures_validity_keyset=0",
      "signatures_max_zone_ttl=86400",
      "denial_optout=0",
      "denial_ttl=0",
      "denial_resalt=0",
      "denial_algorithm=1",
      "denial_iterations=0",
      "denial_salt_length=0",
      "denial_salt_last_change=0",
      "keys_ttl=0",
      "keys_retire_safety=0",
      "keys_publish_safety=0",
      "keys_shared=0",
      "keys_purge_after=0",
      "zone_propagation_delay=0",
      "zone_soa_ttl=0",
      "zone_soa_minimum=0",
      "parent_registration_delay=0",
      "parent_propagation_delay=0",
      "parent_ds_ttl=0",
      "parent_soa_ttl=0",
      "parent_soa_minimum=0",
      "passthrough=1"},
     {"KSK algorithm=15 bits=0 lifetime=63072000 repository=SoftHSM standby=0 manual=0 "
      "rfc5011=0 minimize=4",
      "ZSK algorithm=15 bits=0 lifetime=31536000 repository=SoftHSM standby=0 manual=0 "
      "rfc5011=0 minimize=1"}},
};

// One line per key with its role and every field, so keys compare as strings. A null role prints
// "?" and a null repository prints "null", as for a key created without <Repository>.
std::string key_fields(const policy_key_t *key) {
    const char *role = policy_key_role_text(key);
    const char *repository = policy_key_repository(key);
    return std::string(role != nullptr ? role : "?") +
           " algorithm=" + std::to_string(policy_key_algorithm(key)) +
           " bits=" + std::to_string(policy_key_bits(key)) +
           " lifetime=" + std::to_string(policy_key_lifetime(key)) +
           " repository=" + (repository != nullptr ? repository : "null") +
           " standby=" + std::to_string(policy_key_standby(key)) +
           " manual=" + std::to_string(policy_key_manual_rollover(key)) +
           " rfc5011=" + std::to_string(policy_key_rfc5011(key)) +
           " minimize=" + std::to_string(policy_key_minimize(key));
}

strings stored_keys(const db_connection_t *connection, const policy_t *policy) {
    vlm::owned<policy_key_list_t, policy_key_list_free> list(
        policy_key_list_new_get_by_policy_id(connection, policy_id(policy)));
    strings keys;
    for (const policy_key_t *key = policy_key_list_next(list.get()); key != nullptr;
         key = policy_key_list_next(list.get())) {
        keys.push_back(key_fields(key));
    }
    // Sorting makes the comparison independent of the order the database lists keys. With the role
    // first, a KSK line sorts before a ZSK line.
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Imports `xml` into a new record; the record is kept for inspection.
struct imported {
    // Members are built in declaration order, so node exists before policy and both exist before
    // the import runs in the body. result holds the importer's 0 for success or 1 for refusal.
    explicit imported(const std::string &xml, const db_connection_t *connection)
        : node(xml), policy(policy_new(connection)) {
        result = policy_create_from_xml(policy.get(), node.get());
    }
    element node;
    policy_ptr policy;
    int result;
};

class PolicyImport : public testing::Test {
  protected:
    // Each test gets a fresh SQLite database; tests that need stored policies build their own with
    // database_with_policies.
    std::unique_ptr<objects_test::test_database> database_ = objects_test::make_sqlite_database();
    const db_connection_t *c_ = database_->connection();
};

TEST_F(PolicyImport, StoresEveryValueOfAPolicyFileAndItsKeys) {
    // A database filled by the list importer, so these checks cover what the whole import path
    // stores, read back by name.
    std::unique_ptr<objects_test::test_database> database = database_with_policies();
    for (const auto &expected : kStoredPolicies) {
        SCOPED_TRACE(expected.name);
        policy_ptr stored(policy_new_get_by_name(database->connection(), expected.name));
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(policy_fields(stored.get()), expected.fields);
        // Keys are found by the stored policy's id and compared as sorted lines.
        EXPECT_EQ(stored_keys(database->connection(), stored.get()), expected.keys);
    }
}

TEST_F(PolicyImport, AnElementWithOnlyANameGetsTheDefaultsAndTellsThem) {
    log_capture log;
    // A fresh record is the baseline: only the name may differ from it, so every default the
    // importer applies equals a new record's value.
    policy_ptr fresh(policy_new(c_));
    imported only_name("<Policy name=\"p\"/>", c_);
    ASSERT_EQ(only_name.result, 0);
    EXPECT_EQ(changed_fields(policy_fields(fresh.get()), policy_fields(only_name.policy.get())),
              strings{"name"});
    // Lines starting "- " are defaults taken for absent elements, told after the policy's name.
    EXPECT_EQ(log.lines(),
              (strings{"[policy_*_from_xml] policy p", "[policy_*_from_xml] - denial optout",
                       "[policy_*_from_xml] - keys shared keys",
                       "[policy_*_from_xml] - signatures max zone ttl",
                       "[policy_*_from_xml] - keys purge", "[policy_*_from_xml] - denial ttl"}));

    // Defaults are stored over whatever the record held.
    log.clear();
    element passthrough("<Policy name=\"p\"><Passthrough/></Policy>");
    // Values other than the defaults are set first, to show that a second import stores the
    // defaults over them.
    ASSERT_EQ(policy_set_denial_ttl(only_name.policy.get(), 5), DB_OK);
    ASSERT_EQ(policy_set_signatures_max_zone_ttl(only_name.policy.get(), 5), DB_OK);
    ASSERT_EQ(policy_create_from_xml(only_name.policy.get(), passthrough.get()), 0);
    EXPECT_EQ(policy_denial_ttl(only_name.policy.get()), 0u);
    // 86400 is the max zone ttl default, the value archive also has in kStoredPolicies.
    EXPECT_EQ(policy_signatures_max_zone_ttl(only_name.policy.get()), 86400u);
    EXPECT_EQ(policy_passthrough(only_name.policy.get()), 1u);
    // A present Passthrough is told with its value, not as a default.
    EXPECT_EQ(log.lines().back(), "[policy_*_from_xml] - passthrough set to 1");
}

TEST_F(PolicyImport, TellsEachValueAsItReadsIt) {
    log_capture log;
    imported policy(
        "<Policy name=\"p\"><Description>d</Description>"
        "<Signatures><Resign>PT1H</Resign><Validity><Keyset>P1D</Keyset></Validity></Signatures>"
        "<Denial><NSEC3><OptOut/><Hash><Iterations>3</Iterations><Salt length=\"4\"/></Hash>"
        "</NSEC3></Denial><Keys><ShareKeys/><KSK/></Keys>"
        "<Zone><SOA><Serial>keep</Serial></SOA></Zone><Parent><DS><TTL>PT1M</TTL></DS></Parent>"
        "</Policy>",
        c_);
    ASSERT_EQ(policy.result, 0);
    // Present values are told in document order as they are read. The defaults for the elements
    // this document lacks (max zone ttl, purge and denial ttl) follow them.
    EXPECT_EQ(
        log.lines(),
        (strings{
            "[policy_*_from_xml] policy p", "[policy_*_from_xml] description d",
            "[policy_*_from_xml] signature resign PT1H",
            "[policy_*_from_xml] signature validity keyset P1D", "[policy_*_from_xml] denial nsec3",
            "[policy_*_from_xml] denial optout", "[policy_*_from_xml] denial iterations 3",
            "[policy_*_from_xml] denial salt length 4", "[policy_*_from_xml] keys shared keys",
            "[policy_*_from_xml] zone soa serial keep", "[policy_*_from_xml] parent ds ttl PT1M",
            "[policy_*_from_xml] - signatures max zone ttl", "[policy_*_from_xml] - keys purge",
            "[policy_*_from_xml] - denial ttl"}));
}

// Values as read: periods in seconds of fixed-length months, numbers
// whole with the document's white space around them, the later of two
// elements.
TEST_F(PolicyImport, ConvertsValuesAsTheyAreWritten) {
    // Months count 31 days and years 365. P1Y2M3DT4H5M6S is 31536000 + 2 × 2678400 + 3 × 86400 + 4
    // × 3600 + 5 × 60 + 6 = 37166706 seconds. P136Y is 136 × 31536000 = 4288896000, which still
    // fits in 32 bits. P2W is 14 × 86400 = 1209600.
    const struct {
        const char *xml;
        const char *field;
    } cases[] = {
        {"<Signatures><Resign>PT3600S</Resign></Signatures>", "signatures_resign=3600"},
        {"<Signatures><Resign>P1M</Resign></Signatures>", "signatures_resign=2678400"},
        {"<Signatures><Resign>P2W</Resign></Signatures>", "signatures_resign=1209600"},
        {"<Signatures><Resign>P1Y2M3DT4H5M6S</Resign></Signatures>", "signatures_resign=37166706"},
        {"<Signatures><Resign>PT1H</Resign><Resign>PT2H</Resign></Signatures>",
         "signatures_resign=7200"},
        {"<Denial><NSEC><Whatever/></NSEC></Denial>", "denial_type=0"},
        {"<Denial><NSEC3><Hash><Iterations>\n +12 </Iterations></Hash></NSEC3></Denial>",
         "denial_iterations=12"},
        // The most a policy's periods hold.
        {"<Signatures><Resign>P136Y</Resign></Signatures>", "signatures_resign=4288896000"},
        {"<Denial><NSEC3><Hash><Algorithm>255</Algorithm><Iterations>65535</Iterations>"
         "<Salt length=\"255\">ignored</Salt></Hash></NSEC3></Denial>",
         "denial_salt_length=255"},
        {"<Description><![CDATA[<b>&</b>]]> &amp; more</Description>",
         "description=\"<b>&</b> & more\""},
        {"<!-- a comment --><Description>kept</Description>", "description=\"kept\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.xml);
        // Each fragment goes into a policy named p, and only its one field is looked for among all
        // the fields.
        imported policy(std::string("<Policy name=\"p\">") + c.xml + "</Policy>", c_);
        ASSERT_EQ(policy.result, 0);
        const strings fields = policy_fields(policy.policy.get());
        // Only that field is checked, so a case pins one conversion at a time: the later Resign
        // wins, NSEC ignores unknown children, and Salt text is ignored.
        EXPECT_NE(std::find(fields.begin(), fields.end(), c.field), fields.end());
    }
}

// Element names and serial words are compared case-sensitively ("signatures", "Keep"). A Salt
// needs its length, and Denial takes NSEC or NSEC3 but never both, in either order.
TEST_F(PolicyImport, RefusesBadElements) {
    const struct {
        const char *what;
        const char *xml;
    } cases[] = {
        {"no name", "<Policy><Description>d</Description></Policy>"},
        {"unknown element", "<Policy name=\"p\"><Signature/></Policy>"},
        {"small letters", "<Policy name=\"p\"><signatures/></Policy>"},
        {"unknown nested element",
         "<Policy name=\"p\"><Signatures><Resign>PT1H</Resign><Resalt>P1D</Resalt></Signatures>"
         "</Policy>"},
        {"unknown below NSEC3",
         "<Policy name=\"p\"><Denial><NSEC3><Salt/></NSEC3></Denial></Policy>"},
        {"unknown below Keys", "<Policy name=\"p\"><Keys><HSK/></Keys></Policy>"},
        {"TTL of the wrong parent", "<Policy name=\"p\"><Zone><TTL>PT1H</TTL></Zone></Policy>"},
        {"period without P",
         "<Policy name=\"p\"><Signatures><Resign>2H</Resign></Signatures></Policy>"},
        {"empty period", "<Policy name=\"p\"><Keys><Purge/></Keys></Policy>"},
        {"weeks with days",
         "<Policy name=\"p\"><Signatures><Jitter>P1DT2W</Jitter></Signatures></Policy>"},
        {"unknown serial",
         "<Policy name=\"p\"><Zone><SOA><Serial>weekly</Serial></SOA></Zone></Policy>"},
        {"serial in other case",
         "<Policy name=\"p\"><Zone><SOA><Serial>Keep</Serial></SOA></Zone></Policy>"},
        {"salt without length",
         "<Policy name=\"p\"><Denial><NSEC3><Hash><Salt/></Hash></NSEC3></Denial></Policy>"},
        {"hash algorithm 256",
         "<Policy name=\"p\"><Denial><NSEC3><Hash><Algorithm>256</Algorithm></Hash></NSEC3>"
         "</Denial></Policy>"},
        {"hash algorithm -1",
         "<Policy name=\"p\"><Denial><NSEC3><Hash><Algorithm>-1</Algorithm></Hash></NSEC3>"
         "</Denial></Policy>"},
        {"iterations 65536",
         "<Policy name=\"p\"><Denial><NSEC3><Hash><Iterations>65536</Iterations></Hash></NSEC3>"
         "</Denial></Policy>"},
        {"salt length 256",
         "<Policy name=\"p\"><Denial><NSEC3><Hash><Salt length=\"256\"/></Hash></NSEC3></Denial>"
         "</Policy>"},
        {"NSEC, then NSEC3", "<Policy name=\"p\"><Denial><NSEC/><NSEC3/></Denial></Policy>"},
        {"NSEC3, then NSEC", "<Policy name=\"p\"><Denial><NSEC3/><NSEC/></Denial></Policy>"},
        {"an empty name", "<Policy name=\"\"/>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // 1 is the importer's refusal result.
        EXPECT_EQ(imported(c.xml, c_).result, 1);
    }
    element name_only("<Policy name=\"p\"/>");
    int updated = 0;
    // A null record, a null element and, in update mode, a null flag pointer are each refused with
    // 1.
    EXPECT_EQ(policy_create_from_xml(nullptr, name_only.get()), 1);
    EXPECT_EQ(policy_create_from_xml(policy_ptr(policy_new(c_)).get(), nullptr), 1);
    EXPECT_EQ(policy_update_from_xml(nullptr, name_only.get(), &updated), 1);
    EXPECT_EQ(policy_update_from_xml(policy_ptr(policy_new(c_)).get(), name_only.get(), nullptr),
              1);
}

// Nothing is undone: what was stored before the failure stays, and
// update mode may already have reported a change.
TEST_F(PolicyImport, AFailureKeepsWhatWasStoredBeforeIt) {
    element bad("<Policy name=\"p\"><Description>d</Description><Bogus/></Policy>");
    policy_ptr policy(policy_new(c_));
    int updated = 0;
    // Update mode fails at <Bogus/> after name and description were already stored, so the flag
    // already reports a change.
    EXPECT_EQ(policy_update_from_xml(policy.get(), bad.get(), &updated), 1);
    EXPECT_EQ(updated, 1);
    EXPECT_STREQ(policy_name(policy.get()), "p");
    EXPECT_STREQ(policy_description(policy.get()), "d");
}

TEST_F(PolicyImport, UpdatingFromTheSameElementReportsNoChange) {
    document policies(read_document("policies.xml"));
    for (const char *name : {"default", "lab", "archive"}) {
        SCOPED_TRACE(name);
        policy_ptr policy(policy_new(c_));
        int updated = 0;
        ASSERT_EQ(policy_update_from_xml(policy.get(), policies.named("Policy", name), &updated),
                  0);
        // The first update into a new record changes it, so the flag is 1.
        EXPECT_EQ(updated, 1);
        const strings before = policy_fields(policy.get());
        ASSERT_EQ(policy_update_from_xml(policy.get(), policies.named("Policy", name), &updated),
                  0);
        // The same element again changes no field, and the call sets the flag back to 0.
        EXPECT_EQ(updated, 0);
        EXPECT_EQ(policy_fields(policy.get()), before);
    }
}

// A stored policy updated from the changed file: the flag and the fields
// that change are exactly those of the edit, and they are stored.
TEST_F(PolicyImport, UpdatingAStoredPolicyReportsExactlyTheChanges) {
    std::unique_ptr<objects_test::test_database> database = database_with_policies();
    const db_connection_t *connection = database->connection();
    document changed(read_document("policies-changed.xml"));
    const struct {
        const char *name;
        strings changes;
    } cases[] = {
        {"default",
         {"description", "zone_soa_serial", "signatures_resign", "denial_optout", "keys_shared",
          "keys_purge_after"}},
        // No OptOut, ShareKeys or Purge either: their defaults are no change.
        {"lab", {}},
        {"archive", {"passthrough"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        policy_ptr stored(policy_new_get_by_name(connection, c.name));
        ASSERT_NE(stored, nullptr);
        const strings before = policy_fields(stored.get());
        // Starts at -1 so the check below sees the flag written in either case.
        int updated = -1;
        ASSERT_EQ(policy_update_from_xml(stored.get(), changed.named("Policy", c.name), &updated),
                  0);
        // The flag is 1 exactly when some field changed.
        EXPECT_EQ(updated, c.changes.empty() ? 0 : 1);
        const strings after = policy_fields(stored.get());
        EXPECT_EQ(changed_fields(before, after), c.changes);
        // Stored and read back by name, so the changes reach the database, not only the record in
        // memory.
        ASSERT_EQ(policy_update(stored.get()), DB_OK);
        policy_ptr reread(policy_new_get_by_name(connection, c.name));
        ASSERT_NE(reread, nullptr);
        EXPECT_EQ(policy_fields(reread.get()), after);
    }
}

// Key elements ------------------------------------------------------------------

policy_key_ptr import_key(const db_connection_t *connection, const std::string &xml, int *result) {
    // The element lives only for this call; the key is read from it here and returned on its own.
    element node(xml);
    policy_key_ptr key(policy_key_new(connection));
    *result = policy_key_create_from_xml(key.get(), node.get());
    return key;
}

TEST_F(PolicyImport, KeysTakeTheirRoleAndDefaults) {
    const struct {
        const char *xml;
        // KSK with no roll type gives minimize 4 and ZSK gives 1, matching the defaults
        // KskDoubleSignature and ZskPrePublication told in the log test. Absent length gives bits
        // 0 and absent Repository gives null. KskDoubleRRset gives 0, ZskDoubleRRsig 2 and
        // CskSingleSignature 1. Of two roll types the later wins, and 4294967295 is the largest
        // standby.
        const char *key;
    } cases[] = {
        {"<KSK><Algorithm>8</Algorithm><Lifetime>P1D</Lifetime><Repository>r</Repository></KSK>",
         "KSK algorithm=8 bits=0 lifetime=86400 repository=r standby=0 manual=0 rfc5011=0 "
         "minimize=4"},
        {"<ZSK><Algorithm length=\"2048\">8</Algorithm><Lifetime>PT1H</Lifetime>"
         "<Repository>r</Repository></ZSK>",
         "ZSK algorithm=8 bits=2048 lifetime=3600 repository=r standby=0 manual=0 rfc5011=0 "
         "minimize=1"},
        {"<CSK><Algorithm>13</Algorithm><Lifetime>P1M</Lifetime><Repository>r</Repository>"
         "<RFC5011/><ManualRollover/><Standby>3</Standby></CSK>",
         "CSK algorithm=13 bits=0 lifetime=2678400 repository=r standby=3 manual=1 rfc5011=1 "
         "minimize=5"},
        {"<KSK><Algorithm>255</Algorithm><Lifetime>PT0S</Lifetime><KskRollType>KskDoubleRRset"
         "</KskRollType></KSK>",
         "KSK algorithm=255 bits=0 lifetime=0 repository=null standby=0 manual=0 rfc5011=0 "
         "minimize=0"},
        {"<ZSK><ZskRollType>ZskDoubleRRsig</ZskRollType><Algorithm>0</Algorithm>"
         "<Lifetime>P136Y</Lifetime></ZSK>",
         "ZSK algorithm=0 bits=0 lifetime=4288896000 repository=null standby=0 manual=0 rfc5011=0 "
         "minimize=2"},
        {"<CSK><CskRollType>CskSingleSignature</CskRollType><Algorithm> 13\n</Algorithm>"
         "<Lifetime>P1D</Lifetime><Standby>4294967295</Standby></CSK>",
         "CSK algorithm=13 bits=0 lifetime=86400 repository=null standby=4294967295 manual=0 "
         "rfc5011=0 minimize=1"},
        {"<CSK><CskRollType>CskDoubleDS</CskRollType><CskRollType>CskDoubleRRset</CskRollType>"
         "<Algorithm>13</Algorithm><Lifetime>P1D</Lifetime></CSK>",
         "CSK algorithm=13 bits=0 lifetime=86400 repository=null standby=0 manual=0 rfc5011=0 "
         "minimize=0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.xml);
        int result = -1;
        policy_key_ptr key = import_key(c_, c.xml, &result);
        ASSERT_EQ(result, 0);
        EXPECT_EQ(key_fields(key.get()), c.key);
    }

    // A ZSK's rfc5011 is left as it was.
    element zsk("<ZSK><Algorithm>8</Algorithm><Lifetime>P1D</Lifetime></ZSK>");
    policy_key_ptr key(policy_key_new(c_));
    // rfc5011 is set to 1 beforehand to show that a ZSK import leaves it alone; an <RFC5011/>
    // inside a ZSK is refused in the test below.
    ASSERT_EQ(policy_key_set_rfc5011(key.get(), 1), DB_OK);
    ASSERT_EQ(policy_key_create_from_xml(key.get(), zsk.get()), 0);
    EXPECT_EQ(policy_key_rfc5011(key.get()), 1u);
}

TEST_F(PolicyImport, KeysTellEachValueAndDefault) {
    log_capture log;
    int result = -1;
    import_key(
        c_, "<ZSK><Algorithm>8</Algorithm><Lifetime>P1D</Lifetime><Repository>r</Repository></ZSK>",
        &result);
    ASSERT_EQ(result, 0);
    import_key(
        c_, "<KSK><Algorithm length=\"2048\">8</Algorithm><Lifetime>P1Y</Lifetime><RFC5011/></KSK>",
        &result);
    ASSERT_EQ(result, 0);
    // Both keys write into one capture. Absent elements are told as defaults after the present
    // ones, and the KSK's length attribute is told before its algorithm value.
    EXPECT_EQ(
        log.lines(),
        (strings{"[policy_key_*_from_xml] ZSK", "[policy_key_*_from_xml] algorithm 8",
                 "[policy_key_*_from_xml] lifetime P1D", "[policy_key_*_from_xml] repository r",
                 "[policy_key_*_from_xml] - algorithm length", "[policy_key_*_from_xml] - standby",
                 "[policy_key_*_from_xml] - manual rollover",
                 "[policy_key_*_from_xml] - minimize default ZskPrePublication",
                 "[policy_key_*_from_xml] KSK", "[policy_key_*_from_xml] algorithm length 2048",
                 "[policy_key_*_from_xml] algorithm 8", "[policy_key_*_from_xml] lifetime P1Y",
                 "[policy_key_*_from_xml] rfc5011", "[policy_key_*_from_xml] - standby",
                 "[policy_key_*_from_xml] - manual rollover",
                 "[policy_key_*_from_xml] - minimize default KskDoubleSignature"}));
}

TEST_F(PolicyImport, RefusesBadKeyElements) {
    // Refused: an unknown or lower-case role, a roll type of another role or in the wrong case,
    // RFC5011 on a ZSK, algorithm 256, a lifetime without P, unknown or lower-case children, and a
    // key with only an algorithm or only a lifetime.
    const char *cases[] = {
        "<HSK/>",
        "<ksk/>",
        "<ZSK><KskRollType>KskDoubleRRset</KskRollType></ZSK>",
        "<ZSK><RFC5011/></ZSK>",
        "<KSK><KskRollType>KskDoubleRRSet</KskRollType></KSK>",
        "<CSK><CskRollType>ZskPrePublication</CskRollType></CSK>",
        "<KSK><Algorithm>256</Algorithm></KSK>",
        "<KSK><Lifetime>1Y</Lifetime></KSK>",
        "<KSK><Bits>2048</Bits></KSK>",
        "<KSK><Algorithm length=\"2048\">8</Algorithm><algorithm>8</algorithm></KSK>",
        "<KSK><Algorithm>8</Algorithm></KSK>",
        "<KSK><Lifetime>P1D</Lifetime></KSK>",
    };
    for (const char *xml : cases) {
        SCOPED_TRACE(xml);
        int result = -1;
        import_key(c_, xml, &result);
        EXPECT_EQ(result, 1);
    }
    element ksk("<KSK/>");
    // A null key and a null element are each refused with 1.
    EXPECT_EQ(policy_key_create_from_xml(nullptr, ksk.get()), 1);
    EXPECT_EQ(policy_key_create_from_xml(policy_key_ptr(policy_key_new(c_)).get(), nullptr), 1);
}

}  // namespace
}  // namespace import_test
