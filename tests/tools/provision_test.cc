// scripts/provision-token.sh: a private token and a configuration that
// tokenprobe can use at once, and a second run that changes nothing.
#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/fixtures/temp_dir.h"
#include "tests/tools/probe_fixture.h"

namespace vlm_test {
namespace {

int mode_of(const std::string &path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? static_cast<int>(status.st_mode & 07777) : -1;
}

// Points SOFTHSM2_CONF at the provisioned store for this test's children.
class conf_guard {
  public:
    explicit conf_guard(const std::string &conf) { setenv("SOFTHSM2_CONF", conf.c_str(), 1); }
    ~conf_guard() { unsetenv("SOFTHSM2_CONF"); }
};

TEST(ProvisionTokenTest, MakesAWorkingTokenAndKeepsItOnASecondRun) {
    TempDir state;
    const std::string script = std::string(VLM_SOURCE_DIR) + "/scripts/provision-token.sh";
    ASSERT_EQ(run_command(script + " " + state.path() + " >/dev/null"), 0);

    const std::string pin = read_file(state.file("token.pin"));
    const std::string config = read_file(state.file("conf.xml"));
    ASSERT_GE(pin.size(), 16u);
    EXPECT_EQ(mode_of(state.file("token.pin")), 0600);
    EXPECT_EQ(mode_of(state.file("token.so-pin")), 0600);
    EXPECT_EQ(mode_of(state.file("conf.xml")), 0600) << "it holds the PIN";
    EXPECT_NE(config.find("<Repository name=\"default\">"), std::string::npos);
    EXPECT_NE(config.find("<PIN>" + pin + "</PIN>"), std::string::npos);

    conf_guard conf(state.file("softhsm/softhsm2.conf"));
    probe_run generated = run_tokenprobe({"-c", state.file("conf.xml"), "-g"});
    ASSERT_EQ(generated.status, 0) << generated.out << generated.err;

    // Run again: same PIN, same configuration, the token and its key kept.
    ASSERT_EQ(run_command(script + " " + state.path() + " >/dev/null"), 0);
    EXPECT_EQ(read_file(state.file("token.pin")), pin);
    EXPECT_EQ(read_file(state.file("conf.xml")), config);
    EXPECT_EQ(private_key_flags("keyport-main", pin).size(), 1u);

    probe_run pass = run_tokenprobe({"-c", state.file("conf.xml"), "-sdr"});
    EXPECT_EQ(pass.status, 0) << pass.out << pass.err;
    EXPECT_EQ(pass.err, "");
    EXPECT_EQ(verify_printed_signature(printed_records(pass.out)), "") << pass.out;
    EXPECT_TRUE(private_key_flags("keyport-main", pin).empty());
}

}  // namespace
}  // namespace vlm_test
