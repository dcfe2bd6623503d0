// adopt, purge and backup: taking a token's key into the database, tidying
// up what the audit finds, and the backup states of recorded keys.
#include <gtest/gtest.h>

#include <p11-kit/pkcs11.h>

#include "tests/keyportctl/ctl_fixture.h"

namespace ctl_test {
namespace {

// Fixture that imports the sample policies and zones before each test. loose() makes keys on the
// token through generate without --policy, and the tests treat those keys as having no database
// record.
class KeyportctlTidyTest : public KeyportctlTest {
  protected:
    void SetUp() override {
        KeyportctlTest::SetUp();
        import_samples();
    }
    std::string loose(const std::vector<std::string> &args) const {
        std::vector<std::string> all = {"--repository", "default"};
        all.insert(all.end(), args.begin(), args.end());
        return generate(all);
    }
    size_t token_key_count() const { return json_of(ctl({"keys", "--json"}))["keys"].size(); }
};

TEST_F(KeyportctlTidyTest, AdoptRecordsAKeyThatFitsThePolicy) {
    // These two keys are made without a policy, so at this point the database records only
    // `recorded`.
    const std::string ecdsa = loose({"--algorithm", "13"});
    const std::string rsa = loose({"--algorithm", "8", "--bits", "1024"});
    const std::string recorded = generate(
        {"--repository", "default", "--algorithm", "13", "--policy", "default", "--role", "KSK"});
    struct refusal {
        std::string id;
        const char *policy;
        const char *role;
        std::string message;
    };
    // Five refusals, covering a wrong algorithm, too few bits, a key already recorded, an unknown
    // key ID and an unknown policy. Each must exit 1 with exactly one error line.
    for (const refusal &each : std::vector<refusal>{
             {rsa, "default", "ZSK",
              "key " + rsa +
                  " (RSA, 1024 bits) does not fit the ZSK of policy \"default\" in repository "
                  "\"default\"; its algorithm 13 wants ECDSA keys"},
             {rsa, "classic", "KSK",
              "key " + rsa +
                  " (RSA, 1024 bits) does not fit the KSK of policy \"classic\" in repository "
                  "\"default\"; its algorithm 8 wants 2048 bits"},
             {recorded, "default", "KSK",
              "the database " + database() + " records key " + recorded +
                  " already (repository \"default\")"},
             {"00ff", "default", "KSK", "no key 00ff on the tokens of " + config()},
             {ecdsa, "nonesuch", "KSK", "no policy \"nonesuch\" in the database " + database()},
         }) {
        const ctl_run run = ctl({"adopt", each.id, "--policy", each.policy, "--role", each.role});
        EXPECT_EQ(run.status, 1) << each.message;
        EXPECT_EQ(run.err, "keyportctl: " + each.message + "\n");
    }
    // After every refusal the database still holds only the one recorded key, so no refused adopt
    // left a record behind.
    EXPECT_EQ(json_of(ctl({"db-keys", "--json"}))["keys"].size(), 1u);

    // The 1024-bit RSA key that the classic KSK refused is accepted as the classic ZSK. On success
    // adopt prints the ID and a newline.
    for (const auto &[id, policy, role] :
         {std::tuple{ecdsa, "default", "ZSK"}, std::tuple{rsa, "classic", "ZSK"}}) {
        const ctl_run adopted = ctl({"adopt", id, "--policy", policy, "--role", role});
        EXPECT_EQ(adopted.status, 0) << adopted.err;
        EXPECT_EQ(adopted.out, id + "\n");
    }
    const ctl_run audit = ctl({"audit", "--json"});
    EXPECT_EQ(audit.status, 0) << audit.out;
    // The audit counts 3 records: the recorded KSK plus the two adopted keys.
    EXPECT_EQ(json_of(audit)["records"], 3);
}

TEST_F(KeyportctlTidyTest, PurgeFinishesRemovalsAndTakesOnlyWhatKeyportMade) {
    const std::string kept = generate(
        {"--repository", "default", "--algorithm", "13", "--policy", "default", "--role", "KSK"});
    // A removal marked and stopped before the token; one stopped after it.
    const std::string marked = generate(
        {"--repository", "default", "--algorithm", "13", "--policy", "default", "--role", "ZSK"});
    const std::string gone = generate(
        {"--repository", "default", "--algorithm", "13", "--policy", "default", "--role", "ZSK"});
    // Both records get this state, and then remove --force runs on `gone` only. That leaves
    // `marked` with its record and both token objects, and `gone` with only a record, which is how
    // the plan below lists them.
    sql("UPDATE hsmKey SET state = 4 WHERE locator IN ('" + marked + "', '" + gone + "')");
    ASSERT_EQ(run_keyportctl({"-c", config(), "remove", "--force", gone}).status, 0);
    const std::string stray = loose({"--algorithm", "13"});
    // With its private object destroyed, `stray` keeps only its public object, which the plan
    // offers to destroy.
    destroy_key_object(stray, CKO_PRIVATE_KEY);
    const std::string foreign = loose({"--algorithm", "13"});
    // After the relabel, purge keeps this public key as foreign even though its private key is
    // gone.
    relabel_key(foreign, "theirs");
    destroy_key_object(foreign, CKO_PRIVATE_KEY);
    const std::string orphan = loose({"--algorithm", "13"});
    // The database bytes and the token listing are saved here so the bare purge below can be shown
    // to change neither.
    const std::string bytes = database_bytes();
    const std::string keys = ctl({"keys", "--json"}).out;

    // The plan destroys three objects: marked's public and private keys and stray's public key.
    // Record deletions are not in that count, which is why the refusal below says "3 objects".
    const std::string plan = "would destroy public key " + marked +
                             " in default\n"
                             "would destroy private key " +
                             marked +
                             " in default\n"
                             "would delete the record of key " +
                             marked +
                             " in default\n"
                             "would delete the record of key " +
                             gone +
                             " in default\n"
                             "would destroy public key " +
                             stray +
                             " in default\n"
                             "kept foreign public key " +
                             foreign +
                             " in default: labelled \"theirs\" by another program\n"
                             "kept orphan private key " +
                             orphan + " in default (purge --orphans destroys it)\n";
    const ctl_run dry = ctl({"purge", "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    // Unfinished removals come in the order of their records.
    std::string expected_plan = plan;
    EXPECT_EQ(dry.out, expected_plan);

    // Without --yes or --dry-run, purge refuses with status 1 and leaves both the database and the
    // token as they were.
    const ctl_run held_back = ctl({"purge"});
    EXPECT_EQ(held_back.status, 1);
    EXPECT_EQ(held_back.err,
              "keyportctl: 3 objects would be destroyed; nothing was: give --yes to destroy "
              "them, or --dry-run to only list them\n");
    EXPECT_EQ(database_bytes(), bytes);
    EXPECT_EQ(ctl({"keys", "--json"}).out, keys);

    const ctl_run purged = ctl({"purge", "--yes"});
    EXPECT_EQ(purged.status, 0) << purged.err;
    EXPECT_NE(purged.out.find("destroyed public key " + stray + " in default\n"), std::string::npos)
        << purged.out;
    const ctl_run after = ctl({"audit", "--json"});
    // After the purge the audit exits 4, because the orphan and the foreign key are still there;
    // the unfinished removals and the stray public key are gone.
    EXPECT_EQ(after.status, 4) << after.out;
    const json found = json_of(after);
    EXPECT_EQ(found["orphans"].size(), 1u);
    EXPECT_EQ(found["unfinished"].size(), 0u);
    EXPECT_EQ(found["stray_public"].size(), 0u);
    EXPECT_EQ(found["not_managed"].size(), 1u);

    // Even with --orphans the foreign key is kept, and both of the orphan's objects are destroyed.
    const ctl_run orphans = ctl({"purge", "--orphans", "--yes"});
    EXPECT_EQ(orphans.status, 0) << orphans.err;
    EXPECT_EQ(orphans.out, "kept foreign public key " + foreign +
                               " in default: labelled \"theirs\" by another program\n"
                               "destroyed public key " +
                               orphan +
                               " in default\n"
                               "destroyed private key " +
                               orphan + " in default\n");
    // With only `kept` left, the audit exits 0 and the token listing holds just that one key.
    EXPECT_EQ(ctl({"audit"}).status, 0);
    const json left = json_of(ctl({"keys", "--json"}));
    ASSERT_EQ(left["keys"].size(), 1u);
    EXPECT_EQ(left["keys"][0]["id"], kept);
}

TEST_F(KeyportctlTidyTest, BackupsMoveFromRequiredToPreparedToDone) {
    const std::string backed =
        write("backed.xml",
              configuration_xml(repository_xml("default", kLabel, kPin, "<RequireBackup/>")));
    // The ID is the output with its last character, the newline, dropped.
    const auto make = [&](const char *role) {
        const ctl_run run =
            run_keyportctl({"-c", backed, "--db", "file=" + database(), "generate", "--repository",
                            "default", "--algorithm", "13", "--policy", "default", "--role", role});
        EXPECT_EQ(run.status, 0) << run.err;
        return run.out.substr(0, run.out.size() - 1);
    };
    const std::string first = make("KSK");
    // Maps each key ID to the backup state that "backup list --json" reports for it.
    const auto states = [&] {
        std::map<std::string, std::string> by_id;
        const json listed = json_of(ctl({"backup", "list", "--json"}));
        for (const json &key : listed["keys"]) {
            by_id[key["id"]] = key["backup"];
        }
        return by_id;
    };
    EXPECT_EQ(states(), (std::map<std::string, std::string>{{first, "Required"}}));

    const ctl_run prepared = ctl({"backup", "prepare"});
    EXPECT_EQ(prepared.status, 0) << prepared.err;
    EXPECT_EQ(prepared.out, first + "\n");
    // A key made after the copy was taken is not in it: done leaves it.
    const std::string second = make("ZSK");
    const ctl_run done = ctl({"backup", "done"});
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.out, first + "\n");
    EXPECT_EQ(states(),
              (std::map<std::string, std::string>{{first, "Done"}, {second, "Required"}}));
    // When no key is prepared, done prints nothing.
    EXPECT_EQ(ctl({"backup", "done"}).out, "");

    // In use without its backup: the audit asks for it.
    sql("UPDATE hsmKey SET state = 2 WHERE locator = '" + second + "'");
    // Once `second` is in this state without a backup, the audit exits 4. It exits 0 again only
    // after a prepare and done cycle covers that key.
    EXPECT_EQ(ctl({"audit"}).status, 4);
    ASSERT_EQ(ctl({"backup", "prepare"}).status, 0);
    ASSERT_EQ(ctl({"backup", "done"}).status, 0);
    EXPECT_EQ(ctl({"audit"}).status, 0);

    const ctl_run text = ctl({"backup", "list"});
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("BACKUP"), std::string::npos);
    // "rewind" is not a backup subcommand, so it gives status 2.
    EXPECT_EQ(ctl({"backup", "rewind"}).status, 2);
}

}  // namespace
}  // namespace ctl_test
