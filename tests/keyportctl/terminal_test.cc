// keyportctl on a terminal: the progress line of long work, and the PIN
// prompt for a repository without a PIN. (Runs on pipes, in the other
// tests, show that neither reaches a script.)
#include <gtest/gtest.h>

#include "hsm/keyport.h"
#include "tests/keyportctl/ctl_fixture.h"

namespace ctl_test {
namespace {

constexpr const char *kEraseToEnd = "\033[K";

std::string zone_list(int count) {
    std::string zones = "<ZoneList>\n";
    for (int i = 0; i < count; ++i) {
        const std::string name = "zone" + std::to_string(i) + ".example";
        zones += "<Zone name=\"" + name + "\"><Policy>default</Policy><SignerConfiguration>/s/" +
                 name + "</SignerConfiguration><Adapters><Input><File>/u/" + name +
                 "</File></Input><Output><File>/o/" + name + "</File></Output></Adapters></Zone>\n";
    }
    return zones + "</ZoneList>\n";
}

using KeyportctlTerminalTest = KeyportctlTest;

TEST_F(KeyportctlTerminalTest, LongWorkShowsAProgressLineThatIsGoneAtTheEnd) {
    import_samples();
    const std::string zones = write("zones.xml", zone_list(2000));
    const std::string db = "file=" + database();
    const terminal_run imported =
        run_keyportctl_on_terminal({"--db", db, "import-zones", zones}, {});
    EXPECT_EQ(imported.status, 0) << imported.output;
    // The line is written over in place and erased before the report.
    const size_t progress = imported.output.find("\rimport: ");
    ASSERT_NE(progress, std::string::npos) << imported.output;
    EXPECT_NE(imported.output.find(" zones read" + std::string(kEraseToEnd), progress),
              std::string::npos);
    const size_t erased = imported.output.rfind(std::string("\r") + kEraseToEnd);
    const size_t report = imported.output.find("zone zone0.example: created");
    ASSERT_NE(report, std::string::npos);
    EXPECT_LT(erased, report);

    generate(
        {"--repository", "default", "--algorithm", "13", "--policy", "default", "--role", "KSK"});
    const terminal_run audited =
        run_keyportctl_on_terminal({"-c", config(), "--db", db, "audit"}, {});
    EXPECT_EQ(audited.status, 0) << audited.output;
    EXPECT_NE(audited.output.find("\raudit: "), std::string::npos) << audited.output;
    EXPECT_NE(audited.output.find("audit: 1 record, 1 token key in 1 token: all match"),
              std::string::npos)
        << audited.output;
}

// The prompt and the PIN store behind it are shared by every process of
// the machine: CTest runs these under the resource lock "pinstore", and
// each removes the store.
class KeyportctlPinTest : public KeyportctlTest {
  protected:
    void SetUp() override {
        KeyportctlTest::SetUp();
        ASSERT_EQ(hsm_logout_pin(), HSM_RC_OK);
        no_pin_ =
            write("nopin.xml", configuration_xml(repository_xml("default", kLabel, std::nullopt)));
    }
    void TearDown() override { EXPECT_EQ(hsm_logout_pin(), HSM_RC_OK); }

    std::string no_pin_;
};

TEST_F(KeyportctlPinTest, APinTypedOnTheTerminalOpensTheToken) {
    const terminal_run run = run_keyportctl_on_terminal(
        {"-c", no_pin_, "generate", "--repository", "default", "--algorithm", "13"}, {kPin});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.prompts, 1);
    EXPECT_NE(run.output.find("Enter PIN for token default: "), std::string::npos);
    // The PIN itself never shows.
    EXPECT_EQ(run.output.find(kPin), std::string::npos) << run.output;
    EXPECT_EQ(json_of(ctl({"keys", "--json"}))["keys"].size(), 1u);
}

TEST_F(KeyportctlPinTest, RefusedPinsEndWithOneLineAndStatusOne) {
    const terminal_run run =
        run_keyportctl_on_terminal({"-c", no_pin_, "keys"}, {"0000", "1111", "2222"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.prompts, 3);
    EXPECT_NE(run.output.find("keyportctl: cannot open the tokens of " + no_pin_ +
                              ": hsm_session_init(): Incorrect PIN for repository default\r\n"),
              std::string::npos)
        << run.output;
}

}  // namespace
}  // namespace ctl_test
