// The list importer (import_list.h), the one call keyportctl, the fuzz
// targets and the benchmark drive: what it creates and updates and what it
// reports of each element, the values and elements it refuses with their
// reasons, and a failed read that must not pass for a missing record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "objects/import_list.h"
#include "tests/import/import_test.h"

namespace import_test {
namespace {

using strings = std::vector<std::string>;

// One import through the list call: its result, its report and each
// element as "name outcome", as the listener heard them.
struct list_result {
    // Holds DB_ERROR until run() stores the list call's return value.
    int status = DB_ERROR;
    import_report report;
    strings elements;
};

void note_element(const import_entry &entry, void *context) {
    // Indexed by the outcome's integer value, so this order must match outcomes 0 to 3 as created,
    // updated, unchanged, refused. An entry named "lab" whose outcome is unchanged gives "lab
    // unchanged".
    static constexpr const char *kWords[] = {"created", "updated", "unchanged", "refused"};
    // context is the strings vector that run() passes in import_options.
    static_cast<strings *>(context)->push_back(entry.name + " " +
                                               kWords[static_cast<int>(entry.outcome)]);
}

// A policy every store takes; each case below spoils one piece of it.
constexpr const char *kGoodPolicy =
    "<Policy name=\"p\"><Description>d</Description>"
    "<Signatures><Resign>PT2H</Resign></Signatures>"
    "<Denial><NSEC3><Hash><Algorithm>1</Algorithm><Iterations>5</Iterations>"
    "<Salt length=\"8\"/></Hash></NSEC3></Denial>"
    "<Keys><KSK><Algorithm length=\"2048\">8</Algorithm><Lifetime>P1Y</Lifetime>"
    "<Repository>r</Repository><Standby>0</Standby></KSK></Keys>"
    "<Zone><SOA><Serial>keep</Serial></SOA></Zone></Policy>";

// A zone that stores once a policy named "default" exists; each zone case below spoils one piece
// of it.
constexpr const char *kGoodZone =
    "<Zone name=\"z\"><Policy>default</Policy><SignerConfiguration>/s</SignerConfiguration>"
    "<Adapters><Input><File>/i</File></Input><Output><File>/o</File></Output></Adapters></Zone>";

// `text` with `from` replaced by `to`, once.
std::string spoiled(const std::string &text, const std::string &from, const std::string &to) {
    std::string result = text;
    const size_t at = result.find(from);
    // A `from` that is not in the text fails the test and leaves the text unchanged. A case whose
    // substitution misses therefore cannot pass for a refusal.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) result.replace(at, from.size(), to);
    return result;
}

class ListImport : public testing::Test {
  protected:
    list_result import_policies(const std::string &text) { return run(text, import_policy_list); }
    list_result import_zones(const std::string &text) { return run(text, import_zone_list); }
    // Counts rows through the shared row-id helper.
    size_t rows(const char *table) { return objects_test::row_ids(c_, table).size(); }
    // Every row of the tables an import writes, with its revision.
    strings revisions() {
        strings all;
        for (const char *table : {"policy", "policyKey", "zone"}) {
            // Each row is prefixed with its table, as in "policy1:1", so rows of different tables
            // with the same id stay apart.
            for (const std::string &row : row_revisions(c_, table)) all.push_back(table + row);
        }
        return all;
    }

    // A fresh SQLite database for each test. It is built before c_ because members are initialised
    // in declaration order.
    std::unique_ptr<objects_test::test_database> database_ = objects_test::make_sqlite_database();
    const db_connection_t *c_ = database_->connection();

  private:
    using list_call = int (*)(const db_connection_t *, const char *, size_t, const import_options &,
                              import_report *);
    list_result run(const std::string &text, list_call call) {
        list_result result;
        // The listener's context points into result.elements, so each element's outcome is
        // appended in the order the importer reports it.
        result.status = call(c_, text.data(), text.size(),
                             import_options{note_element, &result.elements}, &result.report);
        return result;
    }
};

TEST_F(ListImport, CreatesThenUpdatesWhatChanged) {
    list_result policies = import_policies(read_document("policies.xml"));
    ASSERT_EQ(policies.status, DB_OK) << policies.report.failure.why.reason;
    // The listener hears the policies in document order.
    EXPECT_EQ(policies.elements, (strings{"default created", "lab created", "archive created"}));
    EXPECT_EQ(policies.report.created, 3u);
    // Five keys: two for default, one for lab and two for archive, as the expected tables in the
    // policy tests list them.
    EXPECT_EQ(policies.report.policy_keys, 5u);
    EXPECT_FALSE(policies.report.failed);
    const list_result zones = import_zones(read_document("zones.xml"));
    ASSERT_EQ(zones.status, DB_OK) << zones.report.failure.why.reason;
    EXPECT_EQ(zones.report.created, 3u);
    // Three zones whose policies now exist, and the five stored keys, confirm that the counts in
    // the reports match the tables.
    EXPECT_EQ(rows("policy"), 3u);
    EXPECT_EQ(rows("policyKey"), 5u);
    EXPECT_EQ(rows("zone"), 3u);

    // "lab" is as it was; "archive" is no longer passed through.
    policies = import_policies(read_document("policies-changed.xml"));
    ASSERT_EQ(policies.status, DB_OK) << policies.report.failure.why.reason;
    // default and archive now differ from their stored rows; lab does not.
    EXPECT_EQ(policies.elements, (strings{"default updated", "lab unchanged", "archive updated"}));
    // No key differs in this file, so no key set is written again.
    EXPECT_EQ(policies.report.policy_keys, 0u);
    policy_ptr archive(policy_new_get_by_name(c_, "archive"));
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(policy_passthrough(archive.get()), 0u);
    EXPECT_EQ(rows("policy"), 3u);

    // A key that differs replaces the policy's whole set.
    const std::string larger =
        spoiled(read_document("policies-changed.xml"), "<Algorithm length=\"1024\">",
                "<Algorithm length=\"1280\">");
    // Only one of default's keys changes here. default is updated and its two keys are written
    // again, while the key table keeps five rows: the old set is replaced, not added to.
    policies = import_policies(larger);
    ASSERT_EQ(policies.status, DB_OK) << policies.report.failure.why.reason;
    EXPECT_EQ(policies.elements,
              (strings{"default updated", "lab unchanged", "archive unchanged"}));
    EXPECT_EQ(policies.report.policy_keys, 2u);
    EXPECT_EQ(rows("policyKey"), 5u);

    // An empty list succeeds and touches nothing.
    EXPECT_EQ(import_policies("<PolicyList/>").status, DB_OK);
}

// Updated means the stored row now differs: an element read again, or one
// that sets a field twice and ends where it began, is unchanged and keeps
// its revision.
TEST_F(ListImport, AnUnchangedDocumentChangesNoRevision) {
    // Three Resign elements end at the value they started from, so on a second import this policy
    // must come out unchanged.
    const std::string twice =
        "<PolicyList>" +
        spoiled(kGoodPolicy, "<Resign>PT2H</Resign>",
                "<Resign>PT2H</Resign><Resign>PT1H</Resign><Resign>PT2H</Resign>") +
        "</PolicyList>";
    // Each document is imported once first, so the snapshot below holds the revisions after
    // creation.
    for (const std::string &document : {read_document("policies.xml"), twice}) {
        ASSERT_EQ(import_policies(document).status, DB_OK);
    }
    ASSERT_EQ(import_zones(read_document("zones.xml")).status, DB_OK);
    const strings before = revisions();

    list_result again = import_policies(read_document("policies.xml"));
    ASSERT_EQ(again.status, DB_OK) << again.report.failure.why.reason;
    EXPECT_EQ(again.elements, (strings{"default unchanged", "lab unchanged", "archive unchanged"}));
    again = import_policies(twice);
    EXPECT_EQ(again.elements, strings{"p unchanged"});
    again = import_zones(read_document("zones.xml"));
    EXPECT_EQ(again.elements, (strings{"example.net unchanged", "lab.example.net unchanged",
                                       "old.example.net unchanged"}));
    // The report's unchanged count matches the three zones the listener heard.
    EXPECT_EQ(again.report.unchanged, 3u);
    // No row of policy, policyKey or zone was written again: every id and revision is as it was.
    EXPECT_EQ(revisions(), before);
}

// what labels the trace, document is the full list text, and reason is the exact text the report
// must carry.
struct refusal_case {
    const char *what;
    std::string document;
    const char *reason;
};

// Each bad value or missing element is refused with the element, the value
// and the rule, before anything of that element is written.
TEST_F(ListImport, RefusesBadValuesAndMissingElementsStoringNothing) {
    // Wraps the good policy, spoiled once, in a one-element list.
    const auto policy = [](const char *from, const char *to) {
        return "<PolicyList>" + spoiled(kGoodPolicy, from, to) + "</PolicyList>";
    };
    // Each case changes one piece of kGoodPolicy, and each reason names that field's range. For
    // example, 65536 Iterations is one past 65535, and P137Y passes the 4294967295-second limit
    // that P136Y (4288896000 seconds) stays under.
    const refusal_case cases[] = {
        {"letters", policy("<Iterations>5<", "<Iterations>abc<"),
         "<Iterations> \"abc\" is not a whole number from 0 to 65535"},
        {"no digits", policy("<Iterations>5<", "<Iterations><"),
         "<Iterations> \"\" is not a whole number from 0 to 65535"},
        {"digits, then more", policy("<Iterations>5<", "<Iterations>13junk<"),
         "<Iterations> \"13junk\" is not a whole number from 0 to 65535"},
        {"beyond 32 bits signed", policy("<Iterations>5<", "<Iterations>3000000000<"),
         "<Iterations> \"3000000000\" is not a whole number from 0 to 65535"},
        {"iterations 65536", policy("<Iterations>5<", "<Iterations>65536<"),
         "<Iterations> \"65536\" is not a whole number from 0 to 65535"},
        {"hash algorithm 256", policy("<Algorithm>1<", "<Algorithm>256<"),
         "<Algorithm> \"256\" is not a whole number from 0 to 255"},
        {"negative salt length", policy("length=\"8\"", "length=\"-1\""),
         "<Salt> length \"-1\" is not a whole number from 0 to 255"},
        {"negative key length", policy("length=\"2048\"", "length=\"-1\""),
         "<Algorithm> length \"-1\" is not a whole number from 0 to 4294967295"},
        {"key algorithm in words", policy(">8</Algorithm>", ">eight</Algorithm>"),
         "<Algorithm> \"eight\" is not a whole number from 0 to 255"},
        {"negative standby", policy("<Standby>0<", "<Standby>-5<"),
         "<Standby> \"-5\" is not a whole number from 0 to 4294967295"},
        {"standby beyond 32 bits", policy("<Standby>0<", "<Standby>4294967296<"),
         "<Standby> \"4294967296\" is not a whole number from 0 to 4294967295"},
        {"a lifetime of 200 years", policy("<Lifetime>P1Y<", "<Lifetime>P200Y<"),
         "<Lifetime> \"P200Y\" is longer than 4294967295 seconds (about 136 years), the most a "
         "policy key's lifetime holds"},
        {"a resign period of 137 years", policy("<Resign>PT2H<", "<Resign>P137Y<"),
         "<Resign> \"P137Y\" is longer than 4294967295 seconds (about 136 years), the most a "
         "policy's signature resign holds"},
        {"a negative period", policy("<Resign>PT2H<", "<Resign>-PT5S<"),
         "<Resign> \"-PT5S\" is a negative period, which a policy's signature resign cannot be"},
        {"a period that does not parse", policy("<Resign>PT2H<", "<Resign>soon<"),
         "<Resign> \"soon\" is not a period such as PT3600S or P1D"},
        {"a key without algorithm", policy("<Algorithm length=\"2048\">8</Algorithm>", ""),
         "<KSK> has no <Algorithm>, which every key needs"},
        {"a key without lifetime", policy("<Lifetime>P1Y</Lifetime>", ""),
         "<KSK> has no <Lifetime>, which every key needs"},
        {"a key without repository", policy("<Repository>r</Repository>", ""),
         "<KSK> has no <Repository>, which every stored key needs"},
        {"a roll type of another role",
         policy("<Standby>0</Standby>", "<ZskRollType>ZskPrePublication</ZskRollType>"),
         "<ZskRollType> is not an element of <KSK>"},
        {"NSEC and NSEC3", policy("<Denial><NSEC3>", "<Denial><NSEC/><NSEC3>"),
         "<Denial> holds both <NSEC> and <NSEC3>, and a policy uses one"},
        {"no description", policy("<Description>d</Description>", ""),
         "has no <Description>, which every stored policy needs"},
        {"an unknown serial", policy("<Serial>keep<", "<Serial>weekly<"),
         "<Serial> \"weekly\" is not one of counter, datecounter, unixtime, keep"},
        {"an empty name", policy("name=\"p\"", "name=\"\""), "has an empty name"},
        {"no name", policy(" name=\"p\"", ""), "has no name attribute"},
        {"an unknown element", policy("<Description>", "<Signature/><Description>"),
         "<Signature> is not an element of <Policy>"},
    };
    for (const refusal_case &c : cases) {
        SCOPED_TRACE(c.what);
        const list_result result = import_policies(c.document);
        EXPECT_EQ(result.status, DB_ERROR);
        ASSERT_TRUE(result.report.failed);
        EXPECT_EQ(result.report.failure.why.reason, c.reason);
        // A refusal of content carries no database error kind.
        EXPECT_EQ(result.report.failure.why.kind, DB_ERROR_KIND_NONE);
        EXPECT_EQ(result.report.failure.position, 1u);
        EXPECT_EQ(result.report.failure.line, 1);
        // The refused element is still reported to the listener, exactly once.
        EXPECT_EQ(result.elements.size(), 1u);
        // Nothing of the refused policy is written, neither its row nor its keys.
        EXPECT_EQ(rows("policy"), 0u);
        EXPECT_EQ(rows("policyKey"), 0u);
    }
    // The unspoiled policy stores, so each refusal above came from its one change.
    ASSERT_EQ(import_policies("<PolicyList>" + std::string(kGoodPolicy) + "</PolicyList>").status,
              DB_OK)
        << "the unspoiled policy is stored";
}

TEST_F(ListImport, RefusesBadZonesStoringNothing) {
    // The good zone names "default", which must be stored first; otherwise every case would fail
    // on that lookup instead.
    ASSERT_EQ(import_policies(read_document("policies.xml")).status, DB_OK);
    const auto zone = [](const char *from, const char *to) {
        return "<ZoneList>" + spoiled(kGoodZone, from, to) + "</ZoneList>";
    };
    const refusal_case cases[] = {
        {"a policy not stored", zone(">default<", ">nosuch<"),
         "<Policy> \"nosuch\" names no stored policy"},
        {"an empty name", zone("name=\"z\"", "name=\"\""), "has an empty name"},
        {"no signer configuration", zone("<SignerConfiguration>/s</SignerConfiguration>", ""),
         "has no <SignerConfiguration>, which every stored zone needs"},
        {"no output", zone("<Output><File>/o</File></Output>", ""),
         "has no <Adapters><Output>, which every stored zone needs"},
        {"an adapter without type", zone("<File>/i</File>", "<Adapter>/i</Adapter>"),
         "<Adapter> has no type attribute"},
        {"an unknown adapter", zone("<File>/o</File>", "<Pipe>/o</Pipe>"),
         "<Pipe> is not an element of <Output>"},
    };
    for (const refusal_case &c : cases) {
        SCOPED_TRACE(c.what);
        const list_result result = import_zones(c.document);
        EXPECT_EQ(result.status, DB_ERROR);
        EXPECT_EQ(result.report.failure.why.reason, c.reason);
        EXPECT_EQ(result.report.failure.why.kind, DB_ERROR_KIND_NONE);
        // No zone row is written for any refused case.
        EXPECT_EQ(rows("zone"), 0u);
    }
}

// A stored policy read over by a document that spoils one of its keys:
// refused, and neither the policy nor its keys change.
TEST_F(ListImport, ARefusedUpdateLeavesTheStoredRecordsAlone) {
    ASSERT_EQ(import_policies(read_document("policies.xml")).status, DB_OK);
    // A snapshot of every row's revision before the refused update.
    const strings before = revisions();
    const list_result result = import_policies(spoiled(
        read_document("policies-changed.xml"), "<Standby>1</Standby>", "<Standby>-1</Standby>"));
    EXPECT_EQ(result.status, DB_ERROR);
    EXPECT_EQ(result.elements, strings{"default refused"});
    EXPECT_EQ(result.report.failure.name, "default");
    EXPECT_EQ(result.report.failure.why.reason,
              "<Standby> \"-1\" is not a whole number from 0 to 4294967295");
    // Neither the policy nor its keys got a new revision.
    EXPECT_EQ(revisions(), before);
    policy_ptr stored(policy_new_get_by_name(c_, "default"));
    ASSERT_NE(stored, nullptr);
    // The stored resign is still 7200 seconds.
    EXPECT_EQ(policy_signatures_resign(stored.get()), 7200u) << "PT2H, not the changed PT1H";
}

// A stored row that cannot be read makes the lookup by its name fail: that
// is the database's failure, never a sign that no such record is stored,
// which would add a second policy of the name, or name the zone's policy
// missing.
TEST_F(ListImport, AFailedLookupIsNotAMissingRecord) {
    // A row holding only rev and name: the lookup by name finds it but cannot read it as a policy.
    ASSERT_TRUE(database_->exec("INSERT INTO policy (rev, name) VALUES (1, 'p')"));
    const list_result policy =
        import_policies("<PolicyList>" + std::string(kGoodPolicy) + "</PolicyList>");
    EXPECT_EQ(policy.status, DB_ERROR);
    EXPECT_EQ(policy.report.failure.why.reason, "cannot be looked up by name");
    // The failure carries a database error kind, not content's none and not not-found, along with
    // the database's own text.
    EXPECT_NE(policy.report.failure.why.kind, DB_ERROR_KIND_NONE);
    EXPECT_NE(policy.report.failure.why.kind, DB_ERROR_KIND_NOT_FOUND);
    EXPECT_FALSE(policy.report.failure.why.database_text.empty());
    // Still one row: the failed lookup did not lead to inserting a second "p".
    EXPECT_EQ(rows("policy"), 1u);

    const list_result zone = import_zones(
        spoiled("<ZoneList>" + std::string(kGoodZone) + "</ZoneList>", ">default<", ">p<"));
    EXPECT_EQ(zone.status, DB_ERROR);
    EXPECT_EQ(zone.report.failure.why.reason, "<Policy> \"p\" cannot be looked up");
    EXPECT_EQ(zone.report.failure.why.kind, policy.report.failure.why.kind);
    EXPECT_EQ(rows("zone"), 0u);
}

TEST_F(ListImport, RefusesDocumentsThatAreNotLists) {
    const struct {
        const char *what;
        const char *text;
        const char *reason;
    } cases[] = {
        {"nothing", "", nullptr},
        {"not XML", "Policy name=default", nullptr},
        {"unclosed", "<PolicyList><Policy name=\"a\"><Description>d</Description></Policy>",
         nullptr},
        {"another element", "<PolicyList><Zone name=\"a\"/></PolicyList>",
         "the list holds an element other than <Policy> after 0 of them"},
    };
    // A null reason means only a non-empty reason is required, because the parser's own wording is
    // not pinned.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const list_result result = import_policies(c.text);
        EXPECT_EQ(result.status, DB_ERROR);
        ASSERT_TRUE(result.report.failed);
        // Position 0: the failure lies in the document itself, before any element.
        EXPECT_EQ(result.report.failure.position, 0u);
        EXPECT_FALSE(result.report.failure.why.reason.empty());
        if (c.reason != nullptr) {
            EXPECT_EQ(result.report.failure.why.reason, c.reason);
        }
    }
    // With no policies stored, the first zone is refused for its policy and no zone is written.
    EXPECT_EQ(import_zones(read_document("zones.xml")).report.failure.why.reason,
              "<Policy> \"default\" names no stored policy");
    EXPECT_EQ(rows("policy"), 0u);
    EXPECT_EQ(rows("zone"), 0u);
}

// Nothing is undone on failure; a transaction around the call is.
TEST_F(ListImport, ATransactionMakesAFailedImportLeaveNothing) {
    ASSERT_EQ(import_policies(read_document("policies.xml")).status, DB_OK);
    const std::string zones = read_document("zones.xml");
    // Keeps the zones before old.example.net, replaces that zone with one naming a policy that is
    // not stored, and then closes the list.
    const std::string broken = zones.substr(0, zones.find("<Zone name=\"old.example.net\">")) +
                               "<Zone name=\"old.example.net\"><Policy>gone</Policy></Zone>"
                               "</ZoneList>";
    EXPECT_EQ(import_zones(broken).status, DB_ERROR);
    // The two zones before the failing one stay stored, because the importer undoes nothing.
    EXPECT_EQ(rows("zone"), 2u);

    ASSERT_EQ(database_->exec("DELETE FROM zone"), true);
    // The same import inside a transaction, rolled back after the failure, leaves the zone table
    // empty.
    ASSERT_EQ(db_connection_transaction_begin(c_), DB_OK);
    EXPECT_EQ(import_zones(broken).status, DB_ERROR);
    ASSERT_EQ(db_connection_transaction_rollback(c_), DB_OK);
    EXPECT_EQ(rows("zone"), 0u);
}

}  // namespace
}  // namespace import_test
