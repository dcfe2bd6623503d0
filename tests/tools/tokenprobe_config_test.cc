// The repository configuration file of tokenprobe: which repositories it
// yields, in which order, with which settings, and what an unreadable file
// gives.
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/tools/probe_fixture.h"

namespace vlm_test {
namespace {

// Every run prints this first, whatever the configuration.
constexpr const char *kStart = "Starting HSM lib test\n";
// A run whose open failed still reaches hsm_close and prints this.
constexpr const char *kDone = "all done! hsm_close result: 0\n";
// A run whose open failed goes through, then says so in its status.
constexpr int kOpenFailed = 1;

// One row of the table. args are added after -c path. extractable says whether exactly one private
// key is expected on probe-token and what its CKA_EXTRACTABLE must be.
struct config_case {
    const char *name;
    std::optional<std::string> file;  // nullopt: the file does not exist
    std::vector<std::string> args;    // besides -c
    int status;
    std::string out;  // templates, see matches_template
    std::string err;
    std::optional<bool> extractable;  // of the one private key made, if any
};

// The session count printed after a successful open. The session templates that follow must add up
// to it.
std::string opened(int sessions) {
    return std::string(kStart) + "hsm_open result: 0\nCTX Sessions: " + std::to_string(sessions) +
           "\n";
}

// The open result is printed as given. No session is listed, and the run still goes on to
// hsm_close.
std::string failed_open(const char *result) {
    return std::string(kStart) + "hsm_open result: " + result + "\nCTX Sessions: 0\n" + kDone;
}

// public_handle is "{n}" when a public key object was made and "NULL" when it was skipped.
std::string created_key(const std::string &public_handle) {
    return "\nCreated key!\n" + key_template("default", public_handle) + "\n" + kDone;
}

// Test names and failure messages show the case by its name.
void PrintTo(const config_case &c, std::ostream *os) {
    *os << c.name;
}

// label and pin repeat the fixture's kLabel and kPin, because the test later reads keys with those
// constants. The two must stay equal.
std::vector<config_case> config_cases() {
    const std::string label = "probe-token";
    const std::string pin = "1234";
    const std::string default_session = session_template("default", label);
    // Shared by the three cases where no usable repository is read: missing file, non-XML file,
    // and no RepositoryList.
    const std::string no_repository = failed_open("268435461");
    // Expectations by case. Two repositories list B's session before A's, and -g fails because
    // none is named "default". A repository without a TokenLabel or without a name is left out. A
    // repeated TokenLabel or PIN takes the later value. Whitespace around a label is kept, so no
    // token matches it. SkipPublicKey skips the public key even when its text is "false".
    // AllowExtraction makes the key extractable.
    return {
        // libxml2 names the unreadable file on standard error first.
        {"MissingFile",
         std::nullopt,
         {},
         kOpenFailed,
         no_repository,
         "{any}hsm_open2(): No repositories found\n",
         std::nullopt},
        {"NotXml",
         "this is not XML\n",
         {},
         kOpenFailed,
         no_repository,
         "{any}hsm_open2(): No repositories found\n",
         std::nullopt},
        {"NoRepositoryList",
         "<?xml version=\"1.0\"?>\n<Configuration/>\n",
         {},
         kOpenFailed,
         no_repository,
         "hsm_open2(): No repositories found\n",
         std::nullopt},
        {"TwoRepositoriesLastAttachedFirst",
         configuration_xml(repository_xml("A", "token-a", pin) +
                           repository_xml("B", "token-b", pin)),
         {"-g"},
         1,
         opened(2) + session_template("B", "token-b") + session_template("A", "token-a") +
             "Error creating key, bad token name?\n",
         "hsm_find_repository_session(): Can't find repository: default\n",
         std::nullopt},
        {"IncompleteRepositoriesLeftOut",
         configuration_xml("<Repository name=\"nolabel\"><Module>" + std::string(softhsm_module()) +
                           "</Module><PIN>1234</PIN></Repository>\n"
                           "<Repository><Module>" +
                           softhsm_module() + "</Module><TokenLabel>" + label +
                           "</TokenLabel><PIN>1234</PIN></Repository>\n" +
                           repository_xml("default", label, pin)),
         {},
         0,
         opened(1) + default_session + kDone,
         "",
         std::nullopt},
        {"LaterElementWins",
         configuration_xml(
             repository_xml("default", "no-such-token", "0000",
                            "<TokenLabel>" + label + "</TokenLabel><PIN>" + pin + "</PIN>")),
         {},
         0,
         opened(1) + default_session + kDone,
         "",
         std::nullopt},
        {"TextTakenUntrimmed",
         configuration_xml(repository_xml("default", "\n  " + label + "\n", pin)),
         {},
         kOpenFailed,
         failed_open("268435457"),
         "hsm_get_slot_id(): could not find token with the name \n  " + label + "\n\n",
         std::nullopt},
        {"WrongPin",
         configuration_xml(repository_xml("default", label, "0000")),
         {},
         kOpenFailed,
         failed_open("268435458"),
         "hsm_session_init(): Incorrect PIN for repository default\n",
         std::nullopt},
        {"GenerateKeepsPublicKeyNotExtractable",
         configuration_xml(repository_xml("default", label, pin)),
         {"-g"},
         0,
         opened(1) + default_session + created_key("{n}"),
         "",
         false},
        {"EmptySkipPublicKey",
         configuration_xml(repository_xml("default", label, pin, "<SkipPublicKey/>")),
         {"-g"},
         0,
         opened(1) + default_session + created_key("NULL"),
         "",
         false},
        {"SkipPublicKeyFalseStillSkips",
         configuration_xml(
             repository_xml("default", label, pin, "<SkipPublicKey>false</SkipPublicKey>")),
         {"-g"},
         0,
         opened(1) + default_session + created_key("NULL"),
         "",
         false},
        {"AllowExtraction",
         configuration_xml(repository_xml("default", label, pin, "<AllowExtraction/>")),
         {"-g"},
         0,
         opened(1) + default_session + created_key("{n}"),
         "",
         true},
    };
}

// Also makes token-a and token-b with the same PIN, which the two-repository case opens.
class TokenprobeConfigTest : public TokenprobeTest,
                             public ::testing::WithParamInterface<config_case> {
  protected:
    void SetUp() override {
        TokenprobeTest::SetUp();
        store_.init_token("token-a", kPin);
        store_.init_token("token-b", kPin);
    }
};

// path is named even when no file is written, so the MissingFile case points tokenprobe at a file
// that does not exist.
TEST_P(TokenprobeConfigTest, ReadsRepositoriesAsWritten) {
    const config_case &c = GetParam();
    std::string path = store_.dir() + "/probe.xml";
    if (c.file) write_config("probe.xml", *c.file);
    std::vector<std::string> args = {"-c", path};
    args.insert(args.end(), c.args.begin(), c.args.end());

    probe_run run = run_tokenprobe(args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_TRUE(matches_template(c.out, run.out)) << "stdout:\n" << run.out;
    EXPECT_TRUE(matches_template(c.err, run.err)) << "stderr:\n" << run.err;

    // Only probe-token is read. A case without an extractable value expects no private key there
    // at all.
    std::vector<key_flags> keys = private_key_flags(kLabel, kPin);
    if (!c.extractable) {
        EXPECT_TRUE(keys.empty());
        return;
    }
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].extractable, *c.extractable);
    // Each generated private key must be sensitive, whatever the extraction setting.
    EXPECT_TRUE(keys[0].sensitive);
}

// Uses the case's name as the test name.
INSTANTIATE_TEST_SUITE_P(Cases, TokenprobeConfigTest, ::testing::ValuesIn(config_cases()),
                         [](const auto &test) { return std::string(test.param.name); });

// A PIN kept apart from the list, in a private file beside it; a file that
// others may read is refused in one line and no token opens.
TEST_F(TokenprobeTest, ReadsThePinFromAPinFile) {
    // No PIN element; the PIN comes only from the file named by PINFile.
    const std::string config = write_config(
        "probe.xml", configuration_xml(repository_xml("default", kLabel, std::nullopt,
                                                      "<PINFile>probe.pin</PINFile>")));
    // The PIN is written with a trailing line feed. The first run still opens, so that line feed
    // does not spoil the PIN.
    const std::string pin_file = write_config("probe.pin", std::string(kPin) + "\n");
    // Only owner_read is set, so the file's mode is 0400.
    std::filesystem::permissions(pin_file, std::filesystem::perms::owner_read);
    const probe_run with_pin = run_tokenprobe({"-c", config});
    EXPECT_EQ(with_pin.status, 0) << with_pin.err;
    EXPECT_TRUE(
        matches_template(opened(1) + session_template("default", kLabel) + kDone, with_pin.out))
        << with_pin.out;

    // Adding group read turns 0400 into 0440, the mode the refusal message must name.
    std::filesystem::permissions(pin_file, std::filesystem::perms::group_read,
                                 std::filesystem::perm_options::add);
    const probe_run refused = run_tokenprobe({"-c", config});
    EXPECT_EQ(refused.status, kOpenFailed);
    // {any} covers whatever comes before the message on its line. The refusal is followed by the
    // same "No repositories found" line as an unreadable configuration.
    EXPECT_TRUE(matches_template("{any}: repository \"default\": the PIN file " + pin_file +
                                     " is open to its group or others (mode 0440); permissions "
                                     "should be u=rw (0600) or less: chmod 600 " +
                                     pin_file + "\nhsm_open2(): No repositories found\n",
                                 refused.err))
        << refused.err;
}

}  // namespace
}  // namespace vlm_test
