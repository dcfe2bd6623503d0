// Names, labels and reasons that hold control characters, bytes that are
// not UTF-8 or backslashes: in the text output every row and every line
// stays one line, escaped so that "\n" can only mean a newline in the value,
// while the JSON output gives the value back; and a document libxml2 cannot
// read leaves one line on standard error, keyportctl's own.
#include <gtest/gtest.h>

#include <p11-kit/pkcs11.h>

#include <string>
#include <vector>

#include "tests/keyportctl/ctl_fixture.h"

namespace ctl_test {
namespace {

// What an XML attribute can carry by character reference (a forged row of
// db-keys after a newline, a tab, a carriage return, the C1 control NEL and
// a backslash)...
constexpr const char *kNameXml =
    "evil&#10;default  KSK  13  256  default  deadbeef  unused&#9;&#13;&#133;\\";
constexpr const char *kNameRaw =
    "evil\ndefault  KSK  13  256  default  deadbeef  unused\t\r\xC2\x85\\";
// ...and, written into the database past XML 1.0, every other control
// character (NUL ends a C string anywhere) and a byte that is not UTF-8.
constexpr const char *kRestSql =
    "char(1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, "
    "28, 29, 30, 31, 127) || CAST(X'FF' AS TEXT)";
constexpr const char *kRestRaw =
    "\x01\x02\x03\x04\x05\x06\x07\x08\x0B\x0C\x0E\x0F\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19"
    "\x1A\x1B\x1C\x1D\x1E\x1F\x7F";
// The JSON writer gives U+FFFD for the byte that is not UTF-8.
constexpr const char *kRestJson = "\xEF\xBF\xBD";
// Both parts as a table or report line shows them.
constexpr const char *kNameShown =
    R"(evil\ndefault  KSK  13  256  default  deadbeef  unused\t\r\xc2\x85\\)"
    R"(\x01\x02\x03\x04\x05\x06\x07\x08\x0b\x0c\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19)"
    R"(\x1a\x1b\x1c\x1d\x1e\x1f\x7f\xff)";

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The code points before `at` in a UTF-8 text.
size_t column_of(const std::string &text, size_t at) {
    size_t column = 0;
    for (size_t i = 0; i < at && i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
    }
    return column;
}

class KeyportctlEscapeTest : public KeyportctlTest {
  protected:
    // Exactly `rows` lines under the header, and `shown` in one of them.
    static void expect_table(const ctl_run &run, size_t rows, const std::string &shown) {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        ASSERT_FALSE(run.out.empty());
        EXPECT_EQ(run.out.back(), '\n');
        EXPECT_EQ(lines_of(run.out).size(), rows + 1) << run.out;
        EXPECT_NE(run.out.find(shown), std::string::npos) << run.out;
    }
};

TEST_F(KeyportctlEscapeTest, ListingsShowEachRowOnOneLineAndJsonTheValue) {
    import_samples();
    const std::string policy_file = write(
        "evil-policy.xml",
        std::string("<KASP>\n<Policy name=\"") + kNameXml +
            "\"><Description>d&#10;forged</Description><Denial><NSEC/></Denial><Keys><KSK>"
            "<Algorithm length=\"256\">13</Algorithm><Lifetime>P1Y</Lifetime><Repository>default"
            "</Repository><Standby>0</Standby></KSK></Keys><Zone><SOA><Serial>keep</Serial></SOA>"
            "</Zone></Policy>\n</KASP>\n");
    const ctl_run imported = ctl({"import-policies", policy_file});
    EXPECT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(imported.out, std::string("policy ") +
                                R"(evil\ndefault  KSK  13  256  default  deadbeef  unused\t\r)"
                                R"(\xc2\x85\\: created)"
                                "\npolicies: 1 created, 0 updated, 0 unchanged\n");
    const std::string zone_file =
        write("evil-zones.xml",
              std::string("<ZoneList>\n") +
                  "<Zone name=\"zone&#10;forged.example&#9;&#13;&#133;\\\"><Policy>default</Policy>"
                  "<SignerConfiguration>/s</SignerConfiguration><Adapters><Input><File>/i</File>"
                  "</Input><Output><File>/o</File></Output></Adapters></Zone>\n"
                  "<Zone name=\"zoné.example\"><Policy>default</Policy><SignerConfiguration>/s"
                  "</SignerConfiguration><Adapters><Input><File>/i</File></Input><Output><File>/o"
                  "</File></Output></Adapters></Zone>\n</ZoneList>\n");
    ASSERT_EQ(ctl({"import-zones", zone_file}).status, 0);
    // The forged name is the one the policy's key is recorded under.
    generate(
        {"--repository", "default", "--algorithm", "13", "--policy", kNameRaw, "--role", "KSK"});
    sql(std::string("UPDATE policy SET name = name || ") + kRestSql + " WHERE name LIKE 'evil%';" +
        "UPDATE zone SET name = name || " + kRestSql +
        " WHERE name LIKE 'zone' || char(10) || '%'");

    // The samples' four keys, then the forged policy's.
    expect_table(ctl({"policies"}), 5, std::string(kNameShown) + "  0      KSK");
    const json policies = json_of(ctl({"policies", "--json"}));
    ASSERT_EQ(policies["policies"].size(), 3u);
    EXPECT_EQ(policies["policies"][2]["name"], std::string(kNameRaw) + kRestRaw + kRestJson);
    EXPECT_EQ(policies["policies"][2]["description"], "d\nforged");

    const ctl_run zones = ctl({"zones"});
    expect_table(zones, 5,
                 R"(zone\nforged.example\t\r\xc2\x85\\)"
                 R"(\x01\x02\x03\x04\x05\x06\x07\x08\x0b\x0c\x0e\x0f\x10\x11\x12\x13\x14\x15)"
                 R"(\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x7f\xff  default)");
    // Columns are counted in characters: "é" takes one, as on a terminal.
    for (const std::string &line : lines_of(zones.out)) {
        const size_t policy = line.find(line.rfind("ZONE", 0) == 0 ? "  POLICY" : "  ");
        ASSERT_NE(policy, std::string::npos) << line;
        EXPECT_EQ(column_of(line, line.find_first_not_of(' ', policy)),
                  column_of(zones.out, zones.out.find("POLICY")))
            << line;
    }
    const json listed = json_of(ctl({"zones", "--json"}));
    ASSERT_EQ(listed["zones"].size(), 5u);
    EXPECT_EQ(listed["zones"][3]["name"],
              std::string("zone\nforged.example\t\r\xC2\x85\\") + kRestRaw + kRestJson);
    EXPECT_EQ(listed["zones"][4]["name"], "zoné.example");

    const ctl_run keys = ctl({"db-keys"});
    expect_table(keys, 1, std::string(kNameShown) + "  KSK");
    EXPECT_EQ(json_of(ctl({"db-keys", "--json"}))["keys"][0]["policy"],
              std::string(kNameRaw) + kRestRaw + kRestJson);
}

// A label another program gave: the audit's table and purge's report show
// it escaped, each finding on its line.
TEST_F(KeyportctlEscapeTest, AuditAndPurgeKeepLabelsOnTheirLine) {
    const std::string id = generate({"--repository", "default", "--algorithm", "13"});
    destroy_key_object(id, CKO_PRIVATE_KEY);
    relabel_key(id, "theirs\nkeyportctl: forged\x01\x7F\xFF\\");
    const std::string shown = R"("theirs\nkeyportctl: forged\x01\x7f\xff\\")";

    const ctl_run audit = ctl({"audit"});
    EXPECT_EQ(audit.status, 0) << audit.err;
    // The header, the finding and the summary.
    EXPECT_EQ(lines_of(audit.out).size(), 3u) << audit.out;
    EXPECT_NE(audit.out.find("label " + shown), std::string::npos) << audit.out;
    EXPECT_EQ(json_of(ctl({"audit", "--json"}))["not_managed"][0]["label"],
              "theirs\nkeyportctl: forged\x01\x7F\xEF\xBF\xBD\\");

    const ctl_run purge = ctl({"purge", "--dry-run"});
    EXPECT_EQ(purge.status, 0) << purge.err;
    EXPECT_EQ(purge.out, "kept foreign public key " + id + " in default: labelled " + shown +
                             " by another program\n");
}

// Whatever the document or the command line holds, a failure is one line on
// standard error: libxml2 says nothing of its own, quotes no part of the
// document, and what keyportctl quotes is escaped.
TEST_F(KeyportctlEscapeTest, AFailedImportIsOneLineOnStandardError) {
    import_samples();
    const std::string policy_tail =
        "</Description><Denial><NSEC/></Denial><Zone><SOA><Serial>keep</Serial></SOA></Zone>"
        "</Policy>\n</KASP>\n";
    const struct {
        const char *what;
        std::string name;  // of the file, in the test's folder
        std::string document;
        std::string error;  // {file} is the document's path
    } cases[] = {
        {"a 50 MB description", "huge.xml",
         "<KASP>\n<Policy name=\"p\">\n<Description>" + std::string(50 * 1024 * 1024, 'x') +
             policy_tail,
         "keyportctl: {file}:3: xmlSAX2Characters: huge text node; nothing was imported\n"},
        {"an end tag that does not match", "mismatch.xml",
         "<KASP>\n<Policy name=\"p\">\n<Description>d</Descr>" + policy_tail,
         "keyportctl: {file}:3: Opening and ending tag mismatch: Description line 3 and Descr; "
         "nothing was imported\n"},
        {"a refused policy's name", "refused.xml",
         "<KASP>\n<Policy name=\"p&#10;keyportctl: forged&#9;\\\"><Description>d</Description>"
         "<Signatures><Resign>soon</Resign></Signatures></Policy>\n</KASP>\n",
         "keyportctl: {file}:2: <Policy name=\"p\\nkeyportctl: forged\\t\\\\\"> <Resign> \"soon\" "
         "is not a period such as PT3600S or P1D; nothing was imported\n"},
        {"a file's name", "no\nsuch\\", "",
         "keyportctl: cannot read {file}: No such file or directory\n"},
    };
    const std::string bytes_before = database_bytes();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = c.document.empty() ? path(c.name) : write(c.name, c.document);
        const ctl_run run = ctl({"import-policies", file});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        std::string shown_file;
        for (const char ch : file) {
            shown_file += ch == '\n' ? "\\n" : ch == '\\' ? "\\\\" : std::string(1, ch);
        }
        std::string error = c.error;
        error.replace(error.find("{file}"), 6, shown_file);
        EXPECT_EQ(run.err, error);
        EXPECT_EQ(database_bytes(), bytes_before);
    }
}

}  // namespace
}  // namespace ctl_test
