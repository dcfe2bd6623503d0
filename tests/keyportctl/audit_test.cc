// audit: the database's HSM keys against every key object on the token,
// clean and with each kind of finding, and the exit status each one sets.
#include <gtest/gtest.h>

#include <functional>

#include <p11-kit/pkcs11.h>

#include "tests/keyportctl/ctl_fixture.h"

namespace ctl_test {
namespace {

class KeyportctlAuditTest : public KeyportctlTest {
  protected:
    // The keys every sample policy names, generated with --policy; their IDs.
    std::vector<std::string> generate_policy_keys() const {
        std::vector<std::string> ids;
        for (const auto &[policy, role, algorithm] :
             {std::tuple{"default", "KSK", "13"}, std::tuple{"default", "ZSK", "13"},
              std::tuple{"classic", "KSK", "8"}, std::tuple{"classic", "ZSK", "8"}}) {
            ids.push_back(generate({"--repository", "default", "--algorithm", algorithm, "--policy",
                                    policy, "--role", role}));
        }
        return ids;
    }
    // Generated without --policy, the key sits on the token with no database record to know it,
    // which the audit reports as an orphan.
    std::string loose_key() const {
        return generate({"--repository", "default", "--algorithm", "13"});
    }
};

// The baseline with every finding list empty; tests merge the counts and repository list into it
// with update.
constexpr const char *kNothingFound = R"({"missing": [], "orphans": [], "stray_public": [],
    "unfinished": [], "mismatched": [], "backup_not_done": [], "unchecked": [],
    "not_managed": [], "same_token": {}, "keys_without_id": {"default": 0}})";

TEST_F(KeyportctlAuditTest, DatabaseAndTokenThatAgreeAreClean) {
    import_samples();
    generate_policy_keys();
    const ctl_run text = ctl({"audit"});
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.err, "");
    // Four policy keys, each recorded and each on the token, give a clean summary and exit status
    // 0.
    EXPECT_EQ(text.out, "audit: 4 records, 4 token keys in 1 token: all match\n");

    const ctl_run run = ctl({"audit", "--json"});
    EXPECT_EQ(run.status, 0);
    json expected = json::parse(kNothingFound);
    expected.update(json::parse(R"({"records": 4, "token_keys": 4, "repositories": ["default"]})"));
    EXPECT_EQ(json_of(run), expected);
}

TEST_F(KeyportctlAuditTest, EachKindOfFindingIsReportedAndAMissingKeyExitsWithThree) {
    import_samples();
    // Every finding below is built on top of the four policy keys.
    const std::vector<std::string> ids = generate_policy_keys();
    // default's KSK leaves the token behind the database's back.
    ASSERT_EQ(run_keyportctl({"-c", config(), "remove", "--force", ids[0]}).status, 0);
    const std::string orphan = loose_key();
    // A removal stopped between its two objects: the public one is left.
    const std::string stray = loose_key();
    destroy_key_object(stray, CKO_PRIVATE_KEY);
    // Another program's key on the shared token.
    const std::string foreign = loose_key();
    relabel_key(foreign, "their key");
    // classic's ZSK is recorded with the wrong size; classic's KSK is in
    // use without its backup; default's ZSK was being removed.
    sql("UPDATE hsmKey SET bits = 2048 WHERE locator = '" + ids[3] +
        "';"
        "UPDATE hsmKey SET state = 2, backup = 1 WHERE locator = '" +
        ids[2] +
        "';"
        "UPDATE hsmKey SET state = 4 WHERE locator = '" +
        ids[1] + "'");
    // A record of a repository the configuration lacks.
    sql("INSERT INTO hsmKey (rev, policyId, locator, state, bits, algorithm, role, inception, "
        "isRevoked, keyType, repository, backup) SELECT 1, id, 'abcdef', 1, 256, 13, 2, 0, 0, 3, "
        "'elsewhere', 0 FROM policy WHERE name = 'default'");

    const ctl_run run = ctl({"audit", "--json"});
    // A missing key sets exit status 3 even with every other kind of finding present.
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.err, "");
    json expected = json::parse(R"({"records": 5, "token_keys": 5, "repositories": ["default"],
        "same_token": {},
        "missing": [{"repository": "default", "policy": "default", "role": "KSK",
                     "algorithm": 13, "bits": 256}],
        "orphans": [{"repository": "default", "algorithm": "ECDSA", "bits": 256,
                     "public_key": true}],
        "stray_public": [{"repository": "default", "algorithm": "ECDSA", "bits": 256}],
        "unfinished": [{"repository": "default", "policy": "default", "role": "ZSK",
                        "algorithm": 13, "bits": 256, "objects_left": 2}],
        "mismatched": [{"repository": "default", "policy": "classic", "role": "ZSK",
                        "algorithm": 8, "bits": 2048, "key_type": "RSA",
                        "expected": {"algorithm": "RSA", "bits": 2048},
                        "token": {"algorithm": "RSA", "bits": 1024}}],
        "backup_not_done": [{"repository": "default", "policy": "classic", "role": "KSK",
                             "algorithm": 8, "bits": 2048}],
        "unchecked": [{"repository": "elsewhere", "id": "abcdef", "policy": "default",
                       "role": "ZSK", "algorithm": 13, "bits": 256}],
        "not_managed": [{"repository": "default", "algorithm": "ECDSA", "bits": 256,
                         "class": "private", "label": "their key"}],
        "keys_without_id": {"default": 0}})");
    // Key IDs are made at run time, so they are filled into the parsed expectation afterwards; the
    // stray public key's label is its own ID.
    expected["missing"][0]["id"] = ids[0];
    expected["orphans"][0]["id"] = orphan;
    expected["stray_public"][0]["id"] = stray;
    expected["stray_public"][0]["label"] = stray;
    expected["unfinished"][0]["id"] = ids[1];
    expected["mismatched"][0]["id"] = ids[3];
    expected["backup_not_done"][0]["id"] = ids[2];
    expected["not_managed"][0]["id"] = foreign;
    EXPECT_EQ(json_of(run), expected);

    const ctl_run text = ctl({"audit"});
    EXPECT_EQ(text.status, 3);
    // The text output lists no line for the differing or unchecked record; those appear only in
    // the summary counts.
    for (const std::string &line :
         {"missing    default     " + ids[0] +
              "  policy default, KSK, algorithm 13, 256 bits: no token holds it\n",
          "orphan     default     " + orphan + "  ECDSA, 256 bits: no record knows it\n",
          "stray public  default     " + stray + "  ECDSA public key, 256 bits, label \"" + stray +
              "\": its private key is gone\n",
          "unfinished    default     " + ids[1] +
              "  policy default, ZSK, algorithm 13, 256 bits: removal cut short, 2 objects left "
              "on the token\n",
          "backup        default     " + ids[2] +
              "  policy classic, KSK, algorithm 8, 2048 bits: in use, its backup not done\n",
          "not managed   default     " + foreign +
              "  ECDSA private key, 256 bits, label \"their key\": another program's object\n",
          std::string("audit: 5 records, 5 token keys in 1 token: 1 missing, 1 orphan, 1 stray "
                      "public, 1 unfinished, 1 differs, 1 backup not done, 1 unchecked, 1 not "
                      "managed\n")}) {
        // The table's columns are as wide as their widest cell.
        std::string squeezed;
        // Runs of spaces collapse to one in both the expected line and the output, so "missing
        // default" becomes "missing default" and the check holds whatever widths the run-time IDs
        // give the columns.
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] == ' ' && i > 0 && line[i - 1] == ' ') continue;
            squeezed += line[i];
        }
        std::string out;
        for (size_t i = 0; i < text.out.size(); ++i) {
            if (text.out[i] == ' ' && i > 0 && text.out[i - 1] == ' ') continue;
            out += text.out[i];
        }
        // On failure the squeezed line and the whole output are printed to show what was searched.
        EXPECT_NE(out.find(squeezed), std::string::npos) << squeezed << "\nin\n" << text.out;
    }
}

// Without a missing key, every finding but another program's objects and
// records of repositories the configuration lacks asks for tidying up.
TEST_F(KeyportctlAuditTest, EachFindingAloneSetsItsStatus) {
    import_samples();
    const std::vector<std::string> ids = generate_policy_keys();
    struct finding {
        const char *name;
        // make creates one finding and undo removes it; both lambdas share loose by reference, so
        // undo acts on the key its make just created.
        std::function<void()> make;
        std::function<void()> undo;
        int status;
    };
    std::string loose;
    const std::vector<finding> findings = {
        {"orphan", [&] { loose = loose_key(); },
         [&] {
             // A fatal assertion inside the lambda returns only from the lambda, not from the
             // test, so the later clean audit still runs.
             ASSERT_EQ(run_keyportctl({"-c", config(), "remove", "--force", loose}).status, 0);
         },
         4},
        {"stray public",
         [&] {
             loose = loose_key();
             destroy_key_object(loose, CKO_PRIVATE_KEY);
         },
         [&] { destroy_key_object(loose, CKO_PUBLIC_KEY); }, 4},
        {"foreign public",
         [&] {
             loose = loose_key();
             relabel_key(loose, "theirs");
             // Destroying the private object of a relabelled key leaves a public key with another
             // program's label, which asks for no tidying up.
             destroy_key_object(loose, CKO_PRIVATE_KEY);
         },
         [&] { destroy_key_object(loose, CKO_PUBLIC_KEY); }, 0},
        {"another program's key",
         [&] {
             loose = loose_key();
             relabel_key(loose, "theirs");
         },
         [&] {
             ASSERT_EQ(run_keyportctl({"-c", config(), "remove", "--force", loose}).status, 0);
         },
         0},
        {"unfinished", [&] { sql("UPDATE hsmKey SET state = 4 WHERE locator = '" + ids[0] + "'"); },
         [&] { sql("UPDATE hsmKey SET state = 1 WHERE locator = '" + ids[0] + "'"); }, 4},
        {"differs", [&] { sql("UPDATE hsmKey SET keyType = 1 WHERE locator = '" + ids[0] + "'"); },
         [&] { sql("UPDATE hsmKey SET keyType = 3 WHERE locator = '" + ids[0] + "'"); }, 4},
        {"backup",
         [&] { sql("UPDATE hsmKey SET state = 3, backup = 2 WHERE locator = '" + ids[0] + "'"); },
         [&] { sql("UPDATE hsmKey SET backup = 3 WHERE locator = '" + ids[0] + "'"); }, 4},
        {"unchecked",
         [&] {
             sql("INSERT INTO hsmKey (rev, policyId, locator, state, bits, algorithm, role, "
                 "inception, isRevoked, keyType, repository, backup) SELECT 1, id, 'abcdef', 1, "
                 "256, 13, 2, 0, 0, 3, 'elsewhere', 0 FROM policy WHERE name = 'default'");
         },
         [&] { sql("DELETE FROM hsmKey WHERE locator = 'abcdef'"); }, 0},
    };
    for (const finding &each : findings) {
        each.make();
        const ctl_run run = ctl({"audit"});
        EXPECT_EQ(run.status, each.status) << each.name << "\n" << run.out << run.err;
        each.undo();
        const ctl_run clean = ctl({"audit"});
        // A clean audit after each undo makes every finding start from an agreeing database and
        // token; the assertion stops the loop if one does not.
        ASSERT_EQ(clean.status, 0) << "after " << each.name << "\n" << clean.out << clean.err;
    }
}

TEST_F(KeyportctlAuditTest, AlgorithmMismatchIsADifference) {
    import_samples();
    const std::vector<std::string> ids = generate_policy_keys();
    // The record says ECDSA P-384 for an RSA key.
    sql("UPDATE hsmKey SET algorithm = 14 WHERE locator = '" + ids[2] + "'");
    const ctl_run run = ctl({"audit", "--json"});
    EXPECT_EQ(run.status, 4);
    const json found = json_of(run);
    ASSERT_EQ(found["mismatched"].size(), 1u);
    EXPECT_EQ(found["mismatched"][0]["id"], ids[2]);
    // The expected size comes from the recorded algorithm, not from the bits column, which still
    // reads 2048.
    EXPECT_EQ(found["mismatched"][0]["expected"],
              json::parse(R"({"algorithm": "ECDSA", "bits": 384})"));
    EXPECT_EQ(found["mismatched"][0]["token"],
              json::parse(R"({"algorithm": "RSA", "bits": 2048})"));
}

TEST_F(KeyportctlAuditTest, ATokenUnderTwoNamesIsListedOnce) {
    import_samples();
    const std::vector<std::string> ids = generate_policy_keys();
    const std::string both =
        write("both.xml", configuration_xml(repository_xml("default", kLabel, kPin) +
                                            repository_xml("again", kLabel, kPin)));
    // A key recorded under the second name is the first name's key.
    sql("UPDATE hsmKey SET repository = 'again' WHERE locator = '" + ids[1] + "'");
    const ctl_run audit =
        run_keyportctl({"-c", both, "--db", "file=" + database(), "audit", "--json"});
    EXPECT_EQ(audit.status, 0) << audit.out << audit.err;
    const json found = json_of(audit);
    // The shared token's keys are counted once, four rather than eight, and only the first name is
    // listed, the second mapped to it in same_token.
    EXPECT_EQ(found["token_keys"], 4);
    EXPECT_EQ(found["repositories"], json::parse(R"(["default"])"));
    EXPECT_EQ(found["same_token"], json::parse(R"({"again": "default"})"));

    const ctl_run keys = run_keyportctl({"-c", both, "keys", "--json"});
    EXPECT_EQ(keys.status, 0);
    // Listing keys under either name shows the same four keys.
    EXPECT_EQ(json_of(keys)["keys"].size(), 4u);
    const ctl_run again = run_keyportctl({"-c", both, "keys", "--repository", "again", "--json"});
    EXPECT_EQ(json_of(again)["keys"].size(), 4u);

    // One name twice in the list is refused.
    const std::string twice =
        write("twice.xml", configuration_xml(repository_xml("default", kLabel, kPin) +
                                             repository_xml("default", "other", kPin)));
    const ctl_run refused = run_keyportctl({"-c", twice, "keys"});
    EXPECT_EQ(refused.status, 1);
    // A configuration naming one repository twice is refused with status 1 before any listing is
    // made.
    EXPECT_EQ(refused.err, "keyportctl: " + twice + " names repository \"default\" twice\n");
}

}  // namespace
}  // namespace ctl_test
