// keyportctl on a terminal: the progress line of long work, and the PIN
// prompt for a repository without a PIN; and the PIN from a pipe or from
// nothing at all, as a script or a cron job gives it. (Runs on pipes, in
// the other tests, show that the progress line never reaches a script.)
#include <gtest/gtest.h>

#include "hsm/keyport.h"
#include "tests/keyportctl/ctl_fixture.h"
#include "tests/p11shim/p11shim_client.h"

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

TEST_F(KeyportctlPinTest, StandardInputAtItsEndTriesNoLogin) {
    // As a cron job runs it: no terminal, nothing on standard input. An
    // empty PIN tried three times would use up a token's retries.
    // Through the test module, which counts the calls: a repository with a
    // PIN (attached first, being last in the list) shows the counting works.
    const std::string shim_config = write(
        "shim.xml",
        configuration_xml(repository_xml("default", kLabel, std::nullopt, "", VLM_P11SHIM_PATH) +
                          repository_xml("pinned", kLabel, kPin, "", VLM_P11SHIM_PATH)));
    const vlm_test::p11shim_script script(path("count.script"), {"count " + path("calls")});
    const ctl_run run = run_keyportctl({"-c", shim_config, "keys"}, "");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("keyportctl: no PIN for token default: hsm_prompt_pin_stderr(): No PIN "
                           "given: standard input ended; give it on standard input, in " +
                           shim_config +
                           " (<PIN> or <PINFile>), or log in with \"vlm-hsmutil login\" first\n"),
              std::string::npos)
        << run.err;
    auto calls = vlm_test::p11shim_counted_calls(path("calls"));
    EXPECT_EQ(calls["C_Login"], 1u);
}

TEST_F(KeyportctlPinTest, APinOnStandardInputLeavesTheOutputToTheResults) {
    const ctl_run run = run_keyportctl({"-c", no_pin_, "keys", "--json"}, std::string(kPin) + "\n");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(json_of(run).contains("keys")) << run.out;
    EXPECT_NE(run.err.find("Enter PIN for token default: "), std::string::npos) << run.err;
}

TEST_F(KeyportctlPinTest, LogoutForgetsTheTypedPin) {
    ASSERT_EQ(run_keyportctl({"-c", no_pin_, "keys"}, std::string(kPin) + "\n").status, 0);
    // Kept in the store: the next run needs no PIN.
    const ctl_run kept = run_keyportctl({"-c", no_pin_, "keys"}, "");
    EXPECT_EQ(kept.status, 0) << kept.err;

    const ctl_run logout = run_keyportctl({"logout"});
    EXPECT_EQ(logout.status, 0) << logout.err;
    EXPECT_EQ(logout.err, "");
    const ctl_run forgotten = run_keyportctl({"-c", no_pin_, "keys"}, "");
    EXPECT_EQ(forgotten.status, 1);
    EXPECT_NE(forgotten.err.find("keyportctl: no PIN for token default"), std::string::npos)
        << forgotten.err;
    // Logging out of no store is no failure.
    EXPECT_EQ(run_keyportctl({"logout"}).status, 0);
}

}  // namespace
}  // namespace ctl_test
