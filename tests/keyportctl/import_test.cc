// import-policies and import-zones on a real SQLite file: what each record
// became, what the listings then show, and documents that fail half-way
// leaving the database as it was, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/fixtures/temp_dir.h"
#include "tests/keyportctl/ctl_fixture.h"

namespace ctl_test {
namespace {

// Adds two helpers to the shared keyportctl fixture. One builds an altered copy of the sample
// policy list. The other runs an import that must succeed and checks the exact report it prints.
class KeyportctlImportTest : public KeyportctlTest {
  protected:
    // The sample policy list with `from` replaced by `to` (once).
    std::string changed_policies(const std::string &name, const std::string &from,
                                 const std::string &to) const {
        std::string text = vlm_test::read_file(sample("policies.xml"));
        // Only the first match is replaced. If `from` is absent, the EXPECT fails but the
        // unchanged sample is still written, so the test then fails on the import's report as
        // well.
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        // The string `write` returns is what the tests pass on as the file argument of an import.
        return write(name, text);
    }

    // Success means exit status 0, nothing on stderr and stdout equal to the whole report. An
    // extra line, a different order or a different count fails the check.
    void expect_import(const std::string &command, const std::string &file,
                       const std::string &report) const {
        // The command and the file are the only arguments given; `ctl` supplies the rest of the
        // command line.
        const ctl_run run = ctl({command, file});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, report);
    }
};

// This is the `policies --json` listing expected after the samples are imported. `zones` counts
// the stored zones naming each policy: default has 2 (example.com, example.net) and classic has 1
// (example.org). Lifetimes are in seconds: 31536000 is 365 × 86400 and 7776000 is 90 × 86400.
constexpr const char *kPoliciesJson = R"({"policies": [
  {"name": "default", "description": "ECDSA P-256 KSK and ZSK, NSEC3", "zones": 2, "keys": [
    {"role": "KSK", "algorithm": 13, "bits": 256, "lifetime": 31536000, "repository": "default",
     "standby": 0},
    {"role": "ZSK", "algorithm": 13, "bits": 256, "lifetime": 7776000, "repository": "default",
     "standby": 0}]},
  {"name": "classic",
   "description": "RSA/SHA-256 KSK of 2048 bits and ZSK of 1024 bits, NSEC", "zones": 1, "keys": [
    {"role": "KSK", "algorithm": 8, "bits": 2048, "lifetime": 31536000, "repository": "default",
     "standby": 0},
    {"role": "ZSK", "algorithm": 8, "bits": 1024, "lifetime": 7776000, "repository": "default",
     "standby": 0}]}]})";

// This is the `zones --json` listing expected after the samples are imported, with each adapter
// split into type and uri. For example.net, input and output are both DNS and point at the same
// file.
constexpr const char *kZonesJson = R"({"zones": [
  {"name": "example.com", "policy": "default",
   "signconf": "/var/lib/signer/signconf/example.com.xml",
   "input": {"type": "File", "uri": "/var/lib/signer/unsigned/example.com"},
   "output": {"type": "File", "uri": "/var/lib/signer/signed/example.com"}},
  {"name": "example.net", "policy": "default",
   "signconf": "/var/lib/signer/signconf/example.net.xml",
   "input": {"type": "DNS", "uri": "/etc/signer/addns.xml"},
   "output": {"type": "DNS", "uri": "/etc/signer/addns.xml"}},
  {"name": "example.org", "policy": "classic",
   "signconf": "/var/lib/signer/signconf/example.org.xml",
   "input": {"type": "File", "uri": "/var/lib/signer/unsigned/example.org"},
   "output": {"type": "File", "uri": "/var/lib/signer/signed/example.org"}}]})";

// The first import creates every record. The repeat must report each one unchanged and leave the
// database file identical byte for byte, so even rewriting a row with equal values would fail.
TEST_F(KeyportctlImportTest, SamplesCreateThenReimportChangesNothing) {
    expect_import("import-policies", sample("policies.xml"),
                  "policy default: created\npolicy classic: created\n"
                  "policies: 2 created, 0 updated, 0 unchanged\n");
    expect_import(
        "import-zones", sample("zones.xml"),
        "zone example.com: created\nzone example.net: created\nzone example.org: created\n"
        "zones: 3 created, 0 updated, 0 unchanged\n");
    // The outputs are compared as parsed JSON, so spacing and object key order do not matter, but
    // array order does.
    EXPECT_EQ(json_of(ctl({"policies", "--json"})), json::parse(kPoliciesJson));
    EXPECT_EQ(json_of(ctl({"zones", "--json"})), json::parse(kZonesJson));

    // The snapshot is taken after the first import, so it covers only what the repeated imports
    // might write.
    const std::string before = database_bytes();
    expect_import("import-policies", sample("policies.xml"),
                  "policy default: unchanged\npolicy classic: unchanged\n"
                  "policies: 0 created, 0 updated, 2 unchanged\n");
    expect_import("import-zones", sample("zones.xml"),
                  "zone example.com: unchanged\nzone example.net: unchanged\n"
                  "zone example.org: unchanged\nzones: 0 created, 0 updated, 3 unchanged\n");
    EXPECT_EQ(database_bytes(), before);
}

// Each column is padded to its widest cell plus two spaces; the last column is not padded. For
// example, POLICY takes 7 ("default") + 2 = 9 characters. Each policy key gets its own row,
// repeating the policy's name, zone count and description.
TEST_F(KeyportctlImportTest, ListingsAsTables) {
    import_samples();
    const ctl_run policies = ctl({"policies"});
    EXPECT_EQ(policies.status, 0);
    EXPECT_EQ(
        policies.out,
        "POLICY   ZONES  ROLE  ALGORITHM  BITS  LIFETIME  REPOSITORY  DESCRIPTION\n"
        "default  2      KSK   13         256   31536000  default     ECDSA P-256 KSK and "
        "ZSK, NSEC3\n"
        "default  2      ZSK   13         256   7776000   default     ECDSA P-256 KSK and "
        "ZSK, NSEC3\n"
        "classic  1      KSK   8          2048  31536000  default     RSA/SHA-256 KSK of 2048 "
        "bits and ZSK of 1024 bits, NSEC\n"
        "classic  1      ZSK   8          1024  7776000   default     RSA/SHA-256 KSK of 2048 "
        "bits and ZSK of 1024 bits, NSEC\n");
    const ctl_run zones = ctl({"zones"});
    EXPECT_EQ(zones.status, 0);
    // Only the header line of the zones table is compared whole. The substring up to and including
    // the first newline is that header.
    EXPECT_EQ(zones.out.substr(0, zones.out.find('\n') + 1),
              "ZONE         POLICY   INPUT                                      OUTPUT             "
              "                      SIGNCONF\n");
    // A row's adapter cell is its type and uri joined by one space. The leading newline makes sure
    // the row is found at the start of a line.
    EXPECT_NE(zones.out.find("\nexample.net  default  DNS /etc/signer/addns.xml                  "
                             "DNS /etc/signer/addns.xml                /var/lib/signer/signconf/"
                             "example.net.xml\n"),
              std::string::npos)
        << zones.out;
}

TEST_F(KeyportctlImportTest, ChangedPoliciesAreUpdatedAndTheirKeySetReplaced) {
    // Both tests below start from the two stored sample policies and three zones.
    import_samples();
    // Only the key set differs: the ZSK grows.
    expect_import("import-policies",
                  changed_policies("keys.xml", "<Algorithm length=\"1024\">8",
                                   "<Algorithm length=\"1280\">8"),
                  "policy default: unchanged\npolicy classic: updated\n"
                  "policies: 0 created, 1 updated, 1 unchanged\n");
    // The expectation is the sample listing with only classic's ZSK (policies[1], keys[1]) raised
    // from 1024 to 1280 bits.
    json expected = json::parse(kPoliciesJson);
    expected["policies"][1]["keys"][1]["bits"] = 1280;
    json policies = json_of(ctl({"policies", "--json"}));
    // The set was replaced, not added to: still two keys, in any order.
    ASSERT_EQ(policies["policies"][1]["keys"].size(), 2u);
    // The stored order of the replacement key set is not fixed. Swapping puts the KSK first,
    // matching kPoliciesJson.
    auto &keys = policies["policies"][1]["keys"];
    if (keys[0]["role"] == "ZSK") std::swap(keys[0], keys[1]);
    // Equality of the whole document also shows that default and both zone counts were left as
    // they were.
    EXPECT_EQ(policies, expected);

    // Only a field of the policy differs.
    expect_import(
        "import-policies",
        changed_policies("description.xml", "ECDSA P-256 KSK and ZSK, NSEC3", "P-256 keys"),
        "policy default: updated\npolicy classic: updated\n"
        "policies: 0 created, 2 updated, 0 unchanged\n");
    // changed_policies starts again from the sample, whose classic ZSK has 1024 bits. That undoes
    // the 1280 stored above, which is why classic is reported updated alongside default.
    EXPECT_EQ(json_of(ctl({"policies", "--json"}))["policies"][0]["description"], "P-256 keys");
}

TEST_F(KeyportctlImportTest, ChangedZoneIsUpdatedAndANewOneCreated) {
    import_samples();
    std::string zones = vlm_test::read_file(sample("zones.xml"));
    // "signconf/example.org.xml" is 24 characters, so only that path's tail is rewritten.
    zones.replace(zones.find("signconf/example.org.xml"), 24, "signconf/org.xml");
    // Replacing the 11-character "</ZoneList>" appends example.info as the last zone and closes
    // the list again.
    zones.replace(zones.find("</ZoneList>"), 11,
                  "<Zone name=\"example.info\"><Policy>classic</Policy>"
                  "<SignerConfiguration>/s</SignerConfiguration><Adapters><Input><File>/in</File>"
                  "</Input><Output><File>/out</File></Output></Adapters></Zone></ZoneList>");
    // The report follows document order, with the new zone last.
    expect_import("import-zones", write("zones.xml", zones),
                  "zone example.com: unchanged\nzone example.net: unchanged\n"
                  "zone example.org: updated\nzone example.info: created\n"
                  "zones: 1 created, 1 updated, 2 unchanged\n");
    const json listed = json_of(ctl({"zones", "--json"}));
    ASSERT_EQ(listed["zones"].size(), 4u);
    // example.info sorts before example.net yet is listed fourth. The listing therefore keeps the
    // order in which zones were stored, not name order.
    EXPECT_EQ(listed["zones"][2]["signconf"], "/var/lib/signer/signconf/org.xml");
    EXPECT_EQ(listed["zones"][3]["name"], "example.info");
}

TEST_F(KeyportctlImportTest, JsonStaysParseableWhateverTheTextsHold) {
    import_samples();
    // Quotes, a backslash, control characters, UTF-8 and a byte that is not
    // UTF-8, as a database text may hold them.
    sql("UPDATE policy SET description = 'say \"hi\" \\ ' || char(9) || char(10) || char(7) || "
        "'é😀' || CAST(X'FF' AS TEXT) || '!' WHERE name = 'default'");
    const ctl_run run = ctl({"policies", "--json"});
    EXPECT_EQ(run.status, 0);
    // The JSON writer escapes tab, newline and bell, which parse back to the same bytes. The lone
    // 0xFF byte comes back as U+FFFD (EF BF BD in UTF-8), so the output stays valid UTF-8.
    EXPECT_EQ(json_of(run)["policies"][0]["description"], "say \"hi\" \\ \t\n\x07é😀\xEF\xBF\xBD!");
}

// One import expected to fail. `what` labels the failures, `command` is the import to run and
// `document` is the XML written to the file. `error` is the exact stderr, with "{file}" standing
// for the written path.
struct half_way_case {
    const char *what;
    const char *command;
    std::string document;
    std::string error;  // {file} is the document's path
};

TEST_F(KeyportctlImportTest, ADocumentFailingHalfWayChangesNothing) {
    import_samples();
    // A valid new zone. Placed before the failing record, it would show up in the listing if the
    // import stored part of the document.
    const std::string good_zone =
        "<Zone name=\"new.example\"><Policy>default</Policy><SignerConfiguration>/s"
        "</SignerConfiguration><Adapters><Input><File>/i</File></Input><Output><File>/o</File>"
        "</Output></Adapters></Zone>\n";
    // A valid change to an existing zone (example.com moved to classic). Like good_zone, it must
    // not survive the failure that follows.
    const std::string changed_zone =
        "<Zone name=\"example.com\"><Policy>classic</Policy><SignerConfiguration>/s"
        "</SignerConfiguration><Adapters><Input><File>/i</File></Input><Output><File>/o</File>"
        "</Output></Adapters></Zone>\n";
    std::string policies = vlm_test::read_file(sample("policies.xml"));
    // The first policy changes, a new one follows, then one that is broken.
    policies.replace(policies.find("ECDSA P-256 KSK and ZSK, NSEC3"), 30, "changed");
    // Replacing the 7-character "</KASP>" appends a valid new policy, then one whose Resign period
    // does not parse, then the closing tag.
    policies.replace(policies.find("</KASP>"), 7,
                     "<Policy name=\"extra\"><Description>x</Description><Denial><NSEC/></Denial>"
                     "<Keys/><Zone><SOA><Serial>keep</Serial></SOA></Zone></Policy>\n"
                     "<Policy name=\"broken\">\n<Description>y</Description>\n<Signatures>"
                     "<Resign>soon</Resign></Signatures></Policy>\n</KASP>\n");
    // The newlines before `"broken"` plus one give the 1-based line of `<Policy name="broken">`.
    // The error must cite that line.
    const int broken_line =
        1 + static_cast<int>(
                std::count(policies.begin(), policies.begin() + policies.find("\"broken\""), '\n'));
    const half_way_case cases[] = {
        {"a policy with a period that does not parse", "import-policies", policies,
         "keyportctl: {file}:" + std::to_string(broken_line) +
             ": <Policy name=\"broken\"> <Resign> \"soon\" is not a period such as PT3600S or "
             "P1D; nothing was imported\n"},
        {"a stored policy's key with a lifetime too long", "import-policies",
         [&] {
             std::string text = vlm_test::read_file(sample("policies.xml"));
             // "<Lifetime>P1Y<" is 14 characters, so only the first P1Y in the sample becomes
             // P200Y. 200 years exceeds the 4294967295-second limit, which is about 136 years.
             text.replace(text.find("<Lifetime>P1Y<"), 14, "<Lifetime>P200Y<");
             return text;
         }(),
         "keyportctl: {file}:8: <Policy name=\"default\"> <Lifetime> \"P200Y\" is longer than "
         "4294967295 seconds (about 136 years), the most a policy key's lifetime holds; nothing "
         "was imported\n"},
        {"a zone whose policy is not stored", "import-zones",
         "<ZoneList>\n" + changed_zone + good_zone +
             "<Zone name=\"lost.example\"><Policy>nosuch</Policy><SignerConfiguration>/s"
             "</SignerConfiguration><Adapters><Input><File>/i</File></Input><Output><File>/o"
             "</File></Output></Adapters></Zone>\n</ZoneList>\n",
         "keyportctl: {file}:4: <Zone name=\"lost.example\"> <Policy> \"nosuch\" names no stored "
         "policy; nothing was imported\n"},
        {"a zone without adapters", "import-zones",
         "<ZoneList>\n" + good_zone +
             "<Zone name=\"bare.example\"><Policy>default</Policy></Zone>\n</ZoneList>\n",
         "keyportctl: {file}:3: <Zone name=\"bare.example\"> has no <SignerConfiguration>, which "
         "every stored zone needs; nothing was imported\n"},
        {"a document cut short", "import-zones",
         "<ZoneList>\n" + changed_zone + good_zone + "<Zone",
         "keyportctl: {file}:4: Couldn't find end of Start Tag Zone; nothing was imported\n"},
        {"an element of the other list", "import-zones",
         "<ZoneList>\n" + good_zone + "<Policy name=\"x\"/>\n</ZoneList>\n",
         "keyportctl: {file}: the list holds an element other than <Zone> after 1 of them; "
         "nothing was imported\n"},
    };
    // The listings are kept as dumped text so that a later difference shows as a plain string
    // mismatch.
    const std::string policies_before = json_of(ctl({"policies", "--json"})).dump();
    const std::string zones_before = json_of(ctl({"zones", "--json"})).dump();
    const std::string bytes_before = database_bytes();
    // Every case writes to the same file name, overwriting the previous document.
    for (const half_way_case &c : cases) {
        const std::string file = write("half-way.xml", c.document);
        const ctl_run run = ctl({c.command, file});
        EXPECT_EQ(run.status, 1) << c.what;
        EXPECT_EQ(run.out, "") << c.what;
        std::string error = c.error;
        // "{file}" is 6 characters, and only its first occurrence is replaced. Each error holds it
        // once.
        error.replace(error.find("{file}"), 6, file);
        EXPECT_EQ(run.err, error) << c.what;
        // The bytes are checked after every case, so a case that changed the database cannot go
        // unnoticed behind a later one.
        EXPECT_EQ(database_bytes(), bytes_before) << c.what;
    }
    EXPECT_EQ(json_of(ctl({"policies", "--json"})).dump(), policies_before);
    EXPECT_EQ(json_of(ctl({"zones", "--json"})).dump(), zones_before);
}

// A stored row that cannot be read fails the lookup of its name: the
// import stops with the database's cause in keyportctl's words instead of
// storing a second policy of that name.
TEST_F(KeyportctlImportTest, AFailedLookupStopsWithTheDatabaseCause) {
    // The sample import leaves a policy row to copy.
    import_samples();
    // A whole row but for a serial mode outside its enumeration.
    sql("CREATE TEMP TABLE copied AS SELECT * FROM policy WHERE name = 'default';"
        "UPDATE copied SET id = NULL, name = 'extra', zoneSoaSerial = 99;"
        "INSERT INTO policy SELECT * FROM copied;");
    // The snapshot is taken after the tampering, so it includes the unreadable row; the failed
    // import must leave even that untouched.
    const std::string bytes_before = database_bytes();
    // The document's only policy has the same name as the unreadable row, so the import must look
    // that name up.
    const std::string file =
        write("extra.xml",
              "<KASP>\n<Policy name=\"extra\"><Description>x</Description><Denial><NSEC/></Denial>"
              "<Zone><SOA><Serial>keep</Serial></SOA></Zone></Policy>\n</KASP>\n");
    const ctl_run run = ctl({"import-policies", file});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    const std::string start = "keyportctl: " + file +
                              ":2: <Policy name=\"extra\"> cannot be looked up by name: the "
                              "database " +
                              database() + " holds a record that cannot be read: ";
    // Only the start and the end are fixed, since the database's own cause in between is not.
    EXPECT_EQ(run.err.substr(0, start.size()), start) << run.err;
    const std::string end = "; nothing was imported\n";
    // The size test comes first so that `size() - end.size()` cannot wrap around when stderr is
    // shorter than the tail.
    EXPECT_TRUE(run.err.size() > end.size() &&
                run.err.compare(run.err.size() - end.size(), end.size(), end) == 0)
        << run.err;
    EXPECT_EQ(database_bytes(), bytes_before);
}

}  // namespace
}  // namespace ctl_test
