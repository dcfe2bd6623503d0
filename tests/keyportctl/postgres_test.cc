// keyportctl end to end on the PostgreSQL backend: the test run's server,
// reached through an entries file as scripts/start-postgres.sh prints it.
#include <gtest/gtest.h>

#include "tests/fixtures/postgres_server.h"
#include "tests/keyportctl/ctl_fixture.h"

namespace ctl_test {
namespace {

class KeyportctlPostgresTest : public KeyportctlTest {
  protected:
    void SetUp() override {
        KeyportctlTest::SetUp();
        // The password stays in a file of its own, as the start script
        // leaves it.
        std::string entries = "# a database of the test run's server\nbackend=postgresql\n";
        for (const auto &[name, value] : database_.entries()) {
            if (name == "password") {
                entries += "password_file=" + write("password", value + "\n") + "\n";
            } else {
                entries += name + "=" + value + "\n";
            }
        }
        entries_ = "@" + write("entries", entries);
    }

    ctl_run pg(const std::vector<std::string> &args) const {
        std::vector<std::string> all = {"-c", config(), "--db", entries_};
        all.insert(all.end(), args.begin(), args.end());
        return run_keyportctl(all);
    }

    vlm_test::postgres_database database_;
    std::string entries_;
};

TEST_F(KeyportctlPostgresTest, ImportGenerateAuditAndAFailedImport) {
    for (const auto &[command, file] :
         {std::pair{"import-policies", "policies.xml"}, std::pair{"import-zones", "zones.xml"}}) {
        const ctl_run run = pg({command, sample(file)});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
    }
    const ctl_run again = pg({"import-zones", sample("zones.xml")});
    EXPECT_EQ(again.out.substr(again.out.rfind("zones: ")),
              "zones: 0 created, 0 updated, 3 unchanged\n");

    const ctl_run made = pg({"generate", "--repository", "default", "--algorithm", "13", "--policy",
                             "default", "--role", "KSK"});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string id = made.out.substr(0, 32);
    const json keys = json_of(pg({"db-keys", "--json"}));
    ASSERT_EQ(keys["keys"].size(), 1u);
    EXPECT_EQ(keys["keys"][0]["id"], id);
    EXPECT_EQ(keys["keys"][0]["policy"], "default");

    const ctl_run audit = pg({"audit", "--json"});
    EXPECT_EQ(audit.status, 0) << audit.err;
    const json found = json_of(audit);
    EXPECT_EQ(found["records"], 1);
    EXPECT_EQ(found["missing"].size() + found["orphans"].size() + found["mismatched"].size() +
                  found["unchecked"].size(),
              0u);

    // A new zone, then one whose policy is not stored: neither stays.
    const ctl_run failed =
        pg({"import-zones", write("bad.xml",
                                  "<ZoneList>\n<Zone name=\"new.example\"><Policy>default"
                                  "</Policy><SignerConfiguration>/s</SignerConfiguration>"
                                  "<Adapters><Input><File>/i</File></Input><Output><File>/o"
                                  "</File></Output></Adapters></Zone>\n<Zone name=\"x\">"
                                  "<Policy>nosuch</Policy></Zone>\n</ZoneList>\n")});
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("<Zone name=\"x\">"), std::string::npos) << failed.err;
    EXPECT_EQ(json_of(pg({"zones", "--json"}))["zones"].size(), 3u);
}

}  // namespace
}  // namespace ctl_test
