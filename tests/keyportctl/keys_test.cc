// keys, generate and remove on a real token, and the HSM key records
// generate --policy leaves in the database.
#include <gtest/gtest.h>

#include "tests/keyportctl/ctl_fixture.h"

namespace ctl_test {
namespace {

using KeyportctlKeysTest = KeyportctlTest;

// Starts on an empty token, then lists two generated keys both as a table and as JSON.
TEST_F(KeyportctlKeysTest, KeysListsWhatGenerateMadeAsTableAndJson) {
    const ctl_run empty = ctl({"keys"});
    EXPECT_EQ(empty.status, 0);
    // With no keys, the ID column is as wide as its header plus two spaces.
    EXPECT_EQ(empty.out, "REPOSITORY  ID  ALGORITHM  BITS  PUBLIC\n");
    EXPECT_EQ(empty.err, "");

    // `generate` returns the new key's ID, and an empty ID fails the ASSERTs below.
    const std::string rsa =
        generate({"--repository", "default", "--algorithm", "8", "--bits", "1024"});
    // No `--bits` is given here. The listing shows 384 bits for this algorithm-14 ECDSA key.
    const std::string ecdsa = generate({"--repository", "default", "--algorithm", "14"});
    ASSERT_FALSE(rsa.empty());
    ASSERT_FALSE(ecdsa.empty());

    const ctl_run listed = ctl({"keys", "--json"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.err, "");
    // `keys_without_id` counts, per repository, key objects that have no ID. Both generated keys
    // have IDs, so the count is 0.
    json expected = json::parse(R"({"keys": [
        {"repository": "default", "algorithm": "RSA", "bits": 1024, "public_key": true},
        {"repository": "default", "algorithm": "ECDSA", "bits": 384, "public_key": true}],
        "keys_without_id": {"default": 0}})");
    expected["keys"][0]["id"] = rsa;
    expected["keys"][1]["id"] = ecdsa;
    // Sorted by ID.
    if (ecdsa < rsa) std::swap(expected["keys"][0], expected["keys"][1]);
    EXPECT_EQ(json_of(listed), expected);

    const ctl_run table = ctl({"keys"});
    EXPECT_EQ(table.status, 0);
    // The ID column is as wide as a 32-character ID plus two spaces, which is why the header's
    // "ID" is followed by 32 spaces.
    const std::string rsa_line = "default     " + rsa + "  RSA        1024  yes\n";
    const std::string ecdsa_line = "default     " + ecdsa + "  ECDSA      384   yes\n";
    EXPECT_EQ(table.out, "REPOSITORY  ID                                ALGORITHM  BITS  PUBLIC\n" +
                             (rsa < ecdsa ? rsa_line + ecdsa_line : ecdsa_line + rsa_line));
}

TEST_F(KeyportctlKeysTest, RepositoryChoosesTheTokenThatMakesAndListsTheKey) {
    // The second token lives in the same store as the fixture's token, under another label, with
    // the same PIN.
    store_.init_token("second-token", kPin);
    const std::string two =
        write("two.xml", configuration_xml(repository_xml("default", kLabel, kPin) +
                                           repository_xml("second", "second-token", kPin)));
    // Every run uses the two-repository configuration instead of the fixture's default one.
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"-c", two});
        return run_keyportctl(args);
    };
    const ctl_run made = run({"generate", "--repository", "second", "--algorithm", "13"});
    ASSERT_EQ(made.status, 0) << made.err;
    // The ID is taken as the first 32 characters of generate's output.
    const std::string id = made.out.substr(0, 32);

    // Filtering on "second" finds the key, and filtering on "default" does not. The unfiltered
    // listing finds it exactly once, so the key was made on the second token only.
    const json second = json_of(run({"keys", "--repository", "second", "--json"}));
    ASSERT_EQ(second["keys"].size(), 1u);
    EXPECT_EQ(second["keys"][0]["id"], id);
    EXPECT_EQ(second["keys"][0]["repository"], "second");
    EXPECT_EQ(json_of(run({"keys", "--repository", "default", "--json"}))["keys"].size(), 0u);
    EXPECT_EQ(json_of(run({"keys", "--json"}))["keys"].size(), 1u);
}

TEST_F(KeyportctlKeysTest, GenerateWithPolicyRecordsTheKeyTheAuditNeeds) {
    // The policies and their keys must be stored before `--policy` can name them.
    import_samples();
    const std::string ksk = generate(
        {"--repository", "default", "--algorithm", "13", "--policy", "default", "--role", "KSK"});
    // The size of an RSA key comes from the policy's key of that role.
    const std::string zsk = generate(
        {"--repository", "default", "--algorithm", "8", "--policy", "classic", "--role", "zsk"});
    ASSERT_FALSE(ksk.empty());
    ASSERT_FALSE(zsk.empty());

    json records = json_of(ctl({"db-keys", "--json"}));
    ASSERT_EQ(records["keys"].size(), 2u);
    // Inception is the time of generation, so it is checked only for its type and then removed
    // before the exact comparison.
    for (json &record : records["keys"]) {
        EXPECT_TRUE(record["inception"].is_number_unsigned());
        record.erase("inception");
    }
    // The expectation lists the records in the order the keys were made, each unused and needing
    // no backup.
    json expected = json::parse(R"({"keys": [
        {"repository": "default", "policy": "default", "role": "KSK", "algorithm": 13,
         "bits": 256, "state": "unused", "backup": "Not Required"},
        {"repository": "default", "policy": "classic", "role": "ZSK", "algorithm": 8,
         "bits": 1024, "state": "unused", "backup": "Not Required"}]})");
    expected["keys"][0]["id"] = ksk;
    expected["keys"][1]["id"] = zsk;
    EXPECT_EQ(records, expected);

    const json keys = json_of(ctl({"keys", "--json"}));
    ASSERT_EQ(keys["keys"].size(), 2u);
    for (const json &key : keys["keys"]) {
        // The token's own bit count for each key matches its policy's key of that role.
        EXPECT_EQ(key["bits"], key["id"] == ksk ? 256 : 1024);
    }

    const ctl_run table = ctl({"db-keys"});
    EXPECT_EQ(table.out,
              "POLICY   ROLE  ALGORITHM  BITS  REPOSITORY  ID                           "
              "     STATE\n"
              "default  KSK   13         256   default     " +
                  ksk + "  unused\nclassic  ZSK   8          1024  default     " + zsk +
                  "  unused\n");
}

TEST_F(KeyportctlKeysTest, APolicyThatCannotTakeTheKeyCostsNoKey) {
    import_samples();
    struct refusal {
        std::vector<std::string> args;
        std::string error;
    };
    // Each case is refused for a different reason. The policy is unknown, it has no key of that
    // algorithm, it has no key of that size, or it has no key of that role.
    const refusal cases[] = {
        {{"--algorithm", "13", "--policy", "nosuch", "--role", "KSK"},
         "keyportctl: no policy \"nosuch\" in the database " + database() + "\n"},
        {{"--algorithm", "8", "--policy", "default", "--role", "KSK"},
         "keyportctl: policy \"default\" names no KSK of algorithm 8 in repository \"default\"\n"},
        {{"--algorithm", "8", "--bits", "4096", "--policy", "classic", "--role", "KSK"},
         "keyportctl: policy \"classic\" names no KSK of algorithm 8 of 4096 bits in repository "
         "\"default\"\n"},
        {{"--algorithm", "13", "--policy", "default", "--role", "CSK"},
         "keyportctl: policy \"default\" names no CSK of algorithm 13 in repository \"default\"\n"},
    };
    // A refusal exits with status 1 and one line on stderr, with nothing on stdout.
    for (const refusal &c : cases) {
        std::vector<std::string> args = {"generate", "--repository", "default"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ctl_run run = ctl(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.error);
        EXPECT_EQ(run.out, "");
    }
    // Both listings are empty, so each refusal came before any key was made or recorded.
    EXPECT_EQ(json_of(ctl({"keys", "--json"}))["keys"].size(), 0u);
    EXPECT_EQ(json_of(ctl({"db-keys", "--json"}))["keys"].size(), 0u);
}

// A policy length the key cannot have is refused before anything is made,
// naming the size the key can have; the token's own range is the last word.
TEST_F(KeyportctlKeysTest, APolicyLengthTheKeyCannotHaveCostsNoKey) {
    import_samples();
    // These SQL updates bypass the import checks. Role 1 is the KSK and role 2 the ZSK, matching
    // the cases below. Default's ZSK keeps its 256 bits.
    sql("UPDATE policyKey SET bits = 9999 WHERE algorithm = 13 AND role = 1;"
        "UPDATE policyKey SET bits = 70000 WHERE algorithm = 8 AND role = 1;"
        "UPDATE policyKey SET bits = 20000 WHERE algorithm = 8 AND role = 2;");
    // The three cases are checked at different stages. ECDSAP256SHA256 allows only 256 bits. 70000
    // is above keyportctl's 65536 cap. 20000 passes that cap but falls outside the token's 512 to
    // 16384 range, so the token itself refuses it.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--algorithm", "13", "--policy", "default", "--role", "KSK"},
         "keyportctl: policy \"default\" gives its KSK of algorithm 13 a length of 9999 bits, but "
         "ECDSAP256SHA256 keys have 256\n"},
        {{"--algorithm", "8", "--policy", "classic", "--role", "KSK"},
         "keyportctl: policy \"classic\" gives its KSK of algorithm 8 a length of 70000 bits, "
         "above the most keyportctl makes (65536)\n"},
        {{"--algorithm", "8", "--policy", "classic", "--role", "ZSK"},
         "keyportctl: cannot make the key in repository \"default\": generate key pair: key size "
         "20000 bits is outside the token's range of 512 to 16384 bits for RSA\n"},
    };
    for (const auto &[args, error] : cases) {
        std::vector<std::string> all = {"generate", "--repository", "default"};
        all.insert(all.end(), args.begin(), args.end());
        const ctl_run run = ctl(all);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, error);
        EXPECT_EQ(run.out, "");
    }
    // Even the case refused by the token leaves no key on it and no record.
    EXPECT_EQ(json_of(ctl({"keys", "--json"}))["keys"].size(), 0u);
    EXPECT_EQ(json_of(ctl({"db-keys", "--json"}))["keys"].size(), 0u);
}

TEST_F(KeyportctlKeysTest, RemoveRefusesARecordedKeyUnlessForced) {
    import_samples();
    // This key has no record, while the next key is recorded under default's ZSK.
    const std::string loose = generate({"--repository", "default", "--algorithm", "13"});
    const std::string recorded = generate(
        {"--repository", "default", "--algorithm", "13", "--policy", "default", "--role", "ZSK"});

    // Removing a key with no record needs no `--force` and prints the ID removed.
    const ctl_run removed = ctl({"remove", loose});
    EXPECT_EQ(removed.status, 0);
    EXPECT_EQ(removed.out, loose + "\n");
    EXPECT_EQ(removed.err, "");

    const ctl_run refused = ctl({"remove", recorded});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "keyportctl: the database " + database() + " records key " + recorded +
                               " (ZSK of policy \"default\"); --force removes it and its record\n");
    // After the refusal the recorded key is still on the token.
    json keys = json_of(ctl({"keys", "--json"}));
    ASSERT_EQ(keys["keys"].size(), 1u);
    EXPECT_EQ(keys["keys"][0]["id"], recorded);

    // IDs are taken in either letter case; the record goes with the key.
    std::string upper = recorded;
    // Upper-casing the ID checks that `remove` matches IDs without regard to letter case.
    for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const ctl_run forced = ctl({"remove", "--force", upper});
    EXPECT_EQ(forced.status, 0);
    // The ID is printed as it is stored, in lower case, not as it was typed.
    EXPECT_EQ(forced.out, recorded + "\n");
    EXPECT_EQ(forced.err, "");
    EXPECT_EQ(json_of(ctl({"keys", "--json"}))["keys"].size(), 0u);
    EXPECT_EQ(json_of(ctl({"db-keys", "--json"}))["keys"].size(), 0u);
    // The audit passes because the forced removal left neither a key nor a record behind.
    EXPECT_EQ(ctl({"audit"}).status, 0);
}

TEST_F(KeyportctlKeysTest, AForcedRemovalCutShortIsFinishedByTheNext) {
    import_samples();
    const std::vector<std::string> policy_key = {"--repository", "default", "--algorithm", "13",
                                                 "--policy",     "default", "--role",      "ZSK"};
    // Stopped after the mark, with the key still on the token; and stopped
    // after the key left the token, with only the marked record left.
    const std::string on_token = generate(policy_key);
    const std::string off_token = generate(policy_key);
    // Both records are put in state 4, as a forced removal cut short after its mark would leave
    // them.
    sql("UPDATE hsmKey SET state = 4 WHERE locator IN ('" + on_token + "', '" + off_token + "')");
    // This run takes off_token off the token, leaving its marked record, the second state the
    // comment above describes.
    ASSERT_EQ(run_keyportctl({"-c", config(), "remove", "--force", off_token}).status, 0);

    // One forced removal finishes each case, whether the key is still on the token or only its
    // record is left.
    for (const std::string &id : {on_token, off_token}) {
        const ctl_run finished = ctl({"remove", "--force", id});
        EXPECT_EQ(finished.status, 0) << finished.err;
        EXPECT_EQ(finished.out, id + "\n");
    }
    EXPECT_EQ(json_of(ctl({"keys", "--json"}))["keys"].size(), 0u);
    EXPECT_EQ(json_of(ctl({"db-keys", "--json"}))["keys"].size(), 0u);

    // A key neither token nor database knows is still no key.
    const ctl_run none = ctl({"remove", "--force", on_token});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "keyportctl: no key " + on_token + " on the tokens of " + config() + "\n");
}

}  // namespace
}  // namespace ctl_test
