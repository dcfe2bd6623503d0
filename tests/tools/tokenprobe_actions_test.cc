// The actions of tokenprobe on a real token: generate, find, sign (the
// printed RRSIG is verified against the printed DNSKEY), delete, random.
#include <gtest/gtest.h>

#include "tests/tools/probe_fixture.h"

namespace vlm_test {
namespace {

// hsm_close returned 0. This line ends every run that reaches the end.
constexpr const char *kDone = "all done! hsm_close result: 0\n";
// {n} takes only decimal digits, so each drawn number must print as an unsigned decimal.
constexpr const char *kRandom = "random 32: {n}\nrandom 64: {n}\n";
// RRset (two A records), RRSIG, DNSKEY.
constexpr const char *kRecords = "{line}\n{line}\n{line}\n{line}\n";

class TokenprobeActionsTest : public TokenprobeTest {
  protected:
    // Exactly one session, the "default" repository on the fixture token.
    std::string opened() {
        return "Starting HSM lib test\nhsm_open result: 0\nCTX Sessions: 1\n" +
               session_template("default", kLabel);
    }
    std::string key() { return key_template("default"); }
    // The literal "0x" before {ptr} means the text must show 0x followed by a pointer in %p form.
    std::string found_first_key() {
        return "Found 1 keys\n\nFound key!\n" + key() + "Using key ID: {hex}\nptr: 0x{ptr}\n";
    }
    std::string signed_block() { return "\nSigning with:\n" + key() + "\n" + kRecords; }
    std::string deleted_block() { return "\nDelete key:\n" + key() + "Deleted key. Result: 0\n\n"; }

    // Puts -c and a freshly written default.xml ahead of the given options. The config file is
    // rewritten each call.
    probe_run probe(std::vector<std::string> args) {
        args.insert(args.begin(), {"-c", default_config()});
        return run_tokenprobe(args);
    }

    // The ASSERT only leaves this helper. The caller's test goes on, but the failure is still
    // recorded.
    void expect_signature_verifies(const std::string &out) {
        record_lines records = printed_records(out);
        ASSERT_EQ(records.rrset.size(), 2u) << out;
        EXPECT_EQ(verify_printed_signature(records), "") << out;
    }
};

TEST_F(TokenprobeActionsTest, RandomAlonePrintsOnlyTheTwoNumbers) {
    probe_run run = probe({"-r"});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(matches_template(opened() + kRandom + kDone, run.out)) << run.out;
    EXPECT_EQ(run.err, "");
}

TEST_F(TokenprobeActionsTest, NoKeyOnTheTokenEndsTheRun) {
    // Each of these options needs a key, and a fresh token has none. The run must exit 1 and print
    // nothing after the failed lookup.
    for (const char *option : {"-s", "-d", "-sdr"}) {
        SCOPED_TRACE(option);
        probe_run run = probe({option});
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(
            matches_template(opened() + "Found 0 keys\nFailed to find useful key\n", run.out))
            << run.out;
        EXPECT_EQ(run.err, "");
    }
}

// The actions run as generate, sign, delete, random whatever the order of
// the options; the generated key is the one signed with and deleted.
class TokenprobeFullPassTest : public TokenprobeActionsTest,
                               public ::testing::WithParamInterface<std::vector<std::string>> {};

// One expected text for both option orders. The order of actions comes from the program, not from
// the command line.
TEST_P(TokenprobeFullPassTest, GeneratesSignsDeletesAndDraws) {
    probe_run run = probe(GetParam());
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(matches_template(opened() + "\nCreated key!\n" + key() + "\n" + signed_block() +
                                     deleted_block() + kRandom + kDone,
                                 run.out))
        << run.out;
    EXPECT_EQ(run.err, "");
    expect_signature_verifies(run.out);
    EXPECT_TRUE(private_key_flags(kLabel, kPin).empty()) << "the key was deleted";
}

INSTANTIATE_TEST_SUITE_P(OptionOrders, TokenprobeFullPassTest,
                         ::testing::Values(std::vector<std::string>{"-gsdr"},
                                           std::vector<std::string>{"-r", "-d", "-s", "-g"}),
                         [](const auto &test) { return test.index == 0 ? "Joined" : "Reversed"; });

TEST_F(TokenprobeActionsTest, FindsAnExistingKeyToSignWithAndDelete) {
    probe_run generated = probe({"-g"});
    ASSERT_EQ(generated.status, 0) << generated.out << generated.err;
    // The key id is taken as the 32 characters after "\tid: " in the -g output. It is then looked
    // for in the later runs.
    size_t id_at = generated.out.find("\tid: ");
    ASSERT_NE(id_at, std::string::npos);
    std::string id = generated.out.substr(id_at + 5, 32);

    probe_run signed_run = probe({"-s"});
    EXPECT_EQ(signed_run.status, 0);
    EXPECT_TRUE(
        matches_template(opened() + found_first_key() + signed_block() + kDone, signed_run.out))
        << signed_run.out;
    EXPECT_NE(signed_run.out.find("Using key ID: " + id + "\n"), std::string::npos);
    EXPECT_EQ(signed_run.err, "");
    expect_signature_verifies(signed_run.out);
    // Signing alone leaves exactly one private key, the one made by -g.
    EXPECT_EQ(private_key_flags(kLabel, kPin).size(), 1u) << "signing keeps the key";

    probe_run removed = probe({"-sd"});
    EXPECT_EQ(removed.status, 0);
    EXPECT_TRUE(matches_template(
        opened() + found_first_key() + signed_block() + deleted_block() + kDone, removed.out))
        << removed.out;
    EXPECT_EQ(removed.err, "");
    expect_signature_verifies(removed.out);
    // After -sd the same key is gone, so -d deleted the key that was found.
    EXPECT_TRUE(private_key_flags(kLabel, kPin).empty());
}

}  // namespace
}  // namespace vlm_test
