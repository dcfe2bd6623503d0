// Every command that reads records, run while the database cannot be read:
// locked by another connection for the whole command, or from the
// command's first PKCS#11 call on (after it opened the database, before it
// read the record). Each exits 1 naming the lock, prints nothing it did not
// read, and leaves the token as it was: a failed read is never taken for a
// missing record.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "common/owned.h"
#include "tests/keyportctl/ctl_fixture.h"
#include "tests/p11shim/p11shim_client.h"

namespace ctl_test {
namespace {

constexpr const char *kLocked = "is locked by another process (waited 1 s)";

class KeyportctlUnavailableTest : public KeyportctlTest {
  protected:
    void SetUp() override {
        KeyportctlTest::SetUp();
        import_samples();
        ksk_ = generate({"--repository", "default", "--algorithm", "13", "--policy", "default",
                         "--role", "KSK"});
        ASSERT_FALSE(ksk_.empty());
        // The same token, reached through the test module.
        shim_config_ = write(
            "shim.xml", configuration_xml("<Repository name=\"default\"><Module>" + shim_.path() +
                                          "</Module><TokenLabel>" + kLabel + "</TokenLabel><PIN>" +
                                          kPin + "</PIN></Repository>\n"));
    }

    // The keys on the token, as keyportctl lists them.
    std::string token_keys() const {
        const ctl_run run = run_keyportctl({"-c", config(), "keys", "--json"});
        EXPECT_EQ(run.status, 0) << run.err;
        return run.out;
    }

    // keyportctl on the repository list `conf` with a one-second lock wait.
    static ctl_run run_on(const std::string &conf, const std::string &database,
                          const std::vector<std::string> &args) {
        std::vector<std::string> all = {"-c",   conf,       "--db", "file=" + database,
                                        "--db", "timeout=1"};
        all.insert(all.end(), args.begin(), args.end());
        return run_keyportctl(all);
    }

    struct command {
        std::vector<std::string> args;
        bool uses_token;
    };
    std::vector<command> commands() const {
        return {
            {{"remove", ksk_}, true},
            {{"dnskey", ksk_, "--ds", "SHA256", "--owner", "example.com"}, true},
            {{"generate", "--repository", "default", "--algorithm", "13", "--policy", "default",
              "--role", "ZSK"},
             true},
            {{"audit"}, true},
            {{"db-keys"}, false},
            {{"policies"}, false},
            {{"zones"}, false},
            {{"import-policies", sample("policies.xml")}, false},
            {{"import-zones", sample("zones.xml")}, false},
            {{"adopt", ksk_, "--policy", "default", "--role", "KSK"}, true},
            {{"purge", "--orphans", "--yes"}, true},
            {{"backup", "list"}, false},
            {{"backup", "prepare"}, false},
        };
    }

    vlm_test::p11shim_client shim_;
    std::string ksk_;
    std::string shim_config_;
};

std::string joined(const std::vector<std::string> &args) {
    std::string line;
    for (const std::string &arg : args) line += arg + " ";
    return line;
}

TEST_F(KeyportctlUnavailableTest, ALockHeldForTheWholeCommand) {
    const std::string before = token_keys();
    const std::string bytes = database_bytes();
    for (const command &each : commands()) {
        sqlite3 *opened = nullptr;
        ASSERT_EQ(sqlite3_open_v2(database().c_str(), &opened, SQLITE_OPEN_READWRITE, nullptr),
                  SQLITE_OK);
        const vlm::owned<sqlite3, sqlite3_close> lock(opened);
        ASSERT_EQ(sqlite3_exec(opened, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        const ctl_run run = run_on(config(), database(), each.args);
        EXPECT_EQ(run.status, 1) << joined(each.args) << run.err;
        EXPECT_EQ(run.out, "") << joined(each.args);
        EXPECT_EQ(run.err, "keyportctl: the database " + database() + " " + kLocked + "\n")
            << joined(each.args);
    }
    EXPECT_EQ(token_keys(), before);
    EXPECT_EQ(database_bytes(), bytes);
}

TEST_F(KeyportctlUnavailableTest, ALockTakenAtTheFirstTokenCall) {
    const std::string before = token_keys();
    const std::string bytes = database_bytes();
    const vlm_test::p11shim_script script(path("lock.script"), {"lock-sqlite * 1 " + database()});
    for (const command &each : commands()) {
        if (!each.uses_token) {
            continue;
        }
        const ctl_run run = run_on(shim_config_, database(), each.args);
        EXPECT_EQ(run.status, 1) << joined(each.args) << run.err;
        EXPECT_EQ(run.out, "") << joined(each.args);
        EXPECT_NE(run.err.find(kLocked), std::string::npos) << joined(each.args) << run.err;
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
    }
    EXPECT_EQ(token_keys(), before);
    EXPECT_EQ(database_bytes(), bytes);
}

// A policy key row that cannot be read (a role outside its enumeration,
// written past the tool):
// the listing fails rather than showing the policy without keys, and a
// re-import fails rather than adding the keys a second time.
TEST_F(KeyportctlUnavailableTest, ARowThatCannotBeReadFailsTheCommand) {
    sql("UPDATE policyKey SET role = 99 WHERE role = 1");
    const std::string bytes = database_bytes();
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"policies", "--json"},
          {"policies"},
          {"import-policies", sample("policies.xml")},
          {"generate", "--repository", "default", "--algorithm", "13", "--policy", "default",
           "--role", "ZSK"}}) {
        const ctl_run run = ctl(args);
        EXPECT_EQ(run.status, 1) << joined(args) << run.out;
        // JSON is streamed: what went out before the failure stays, but no
        // policy is shown without the keys that could not be read.
        EXPECT_EQ(run.out.find("\"keys\""), std::string::npos) << joined(args) << run.out;
        if (args.back() != "--json") {
            EXPECT_EQ(run.out, "") << joined(args);
        }
        EXPECT_NE(run.err.find("holds a record that cannot be read"), std::string::npos)
            << joined(args) << run.err;
        EXPECT_NE(run.err.find("\"policyKey\""), std::string::npos) << joined(args) << run.err;
    }
    EXPECT_EQ(database_bytes(), bytes);
}

}  // namespace
}  // namespace ctl_test
