// audit: the database's HSM keys against the token, clean and with each
// kind of finding.
#include <gtest/gtest.h>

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
};

TEST_F(KeyportctlAuditTest, DatabaseAndTokenThatAgreeAreClean) {
    import_samples();
    const std::vector<std::string> ids = generate_policy_keys();
    const ctl_run text = ctl({"audit"});
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.err, "");
    EXPECT_EQ(text.out, "audit: 4 records, 4 token keys in 1 repository: all match\n");

    const ctl_run run = ctl({"audit", "--json"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(json_of(run), json::parse(R"({"records": 4, "token_keys": 4,
        "repositories": ["default"], "missing": [], "orphans": [], "mismatched": [],
        "unchecked": []})"));
}

TEST_F(KeyportctlAuditTest, EachKindOfFindingIsReportedAndAMissingKeyExitsWithThree) {
    import_samples();
    const std::vector<std::string> ids = generate_policy_keys();
    // default's KSK leaves the token behind the database's back.
    ASSERT_EQ(ctl({"remove", "--force", ids[0]}).status, 0);
    // A key no record knows.
    const std::string orphan = generate({"--repository", "default", "--algorithm", "14"});
    // classic's ZSK is recorded with the wrong size.
    sql("UPDATE hsmKey SET bits = 2048 WHERE locator = '" + ids[3] + "'");
    // A record of a repository the configuration lacks.
    sql("INSERT INTO hsmKey (rev, policyId, locator, state, bits, algorithm, role, inception, "
        "isRevoked, keyType, repository, backup) SELECT 1, id, 'abcdef', 1, 256, 13, 2, 0, 0, 1, "
        "'elsewhere', 0 FROM policy WHERE name = 'default'");

    const ctl_run run = ctl({"audit", "--json"});
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.err, "");
    json expected = json::parse(R"({"records": 5, "token_keys": 4, "repositories": ["default"],
        "missing": [{"repository": "default", "policy": "default", "role": "KSK",
                     "algorithm": 13, "bits": 256}],
        "orphans": [{"repository": "default", "algorithm": "ECDSA", "bits": 384,
                     "public_key": true}],
        "mismatched": [{"repository": "default", "policy": "classic", "role": "ZSK",
                        "algorithm": 8, "bits": 2048,
                        "expected": {"algorithm": "RSA", "bits": 2048},
                        "token": {"algorithm": "RSA", "bits": 1024}}],
        "unchecked": [{"repository": "elsewhere", "id": "abcdef", "policy": "default",
                       "role": "ZSK", "algorithm": 13, "bits": 256}]})");
    expected["missing"][0]["id"] = ids[0];
    expected["orphans"][0]["id"] = orphan;
    expected["mismatched"][0]["id"] = ids[3];
    EXPECT_EQ(json_of(run), expected);

    const ctl_run text = ctl({"audit"});
    EXPECT_EQ(text.status, 3);
    EXPECT_EQ(text.out,
              "FINDING    REPOSITORY  ID                                DETAIL\n"
              "missing    default     " +
                  ids[0] +
                  "  policy default, KSK, algorithm 13, 256 bits: no token holds it\n"
                  "orphan     default     " +
                  orphan +
                  "  ECDSA, 384 bits: no record knows it\n"
                  "differs    default     " +
                  ids[3] +
                  "  policy classic, ZSK, algorithm 8, 2048 bits: the token holds RSA, 1024 "
                  "bits, not RSA, 2048 bits\n"
                  "unchecked  elsewhere   abcdef                            policy default, ZSK, "
                  "algorithm 13, 256 bits: repository not in " +
                  config() +
                  "\n"
                  "audit: 5 records, 4 token keys in 1 repository: 1 missing, 1 orphan, 1 "
                  "differs, 1 unchecked\n");
}

TEST_F(KeyportctlAuditTest, AlgorithmMismatchAndOrphansWithoutAMissingKeyExitZero) {
    import_samples();
    const std::vector<std::string> ids = generate_policy_keys();
    // The record says ECDSA P-384 for an RSA key.
    sql("UPDATE hsmKey SET algorithm = 14 WHERE locator = '" + ids[2] + "'");
    generate({"--repository", "default", "--algorithm", "8", "--bits", "1024"});
    const ctl_run run = ctl({"audit", "--json"});
    EXPECT_EQ(run.status, 0);
    const json found = json_of(run);
    EXPECT_EQ(found["missing"].size(), 0u);
    EXPECT_EQ(found["orphans"].size(), 1u);
    ASSERT_EQ(found["mismatched"].size(), 1u);
    EXPECT_EQ(found["mismatched"][0]["id"], ids[2]);
    EXPECT_EQ(found["mismatched"][0]["expected"],
              json::parse(R"({"algorithm": "ECDSA", "bits": 384})"));
    EXPECT_EQ(found["mismatched"][0]["token"],
              json::parse(R"({"algorithm": "RSA", "bits": 2048})"));
}

}  // namespace
}  // namespace ctl_test
