// keyportctl end to end on the PostgreSQL backend: the test run's server,
// reached through an entries file as scripts/start-postgres.sh prints it.
#include <gtest/gtest.h>

#include "tests/fixtures/postgres_server.h"
#include "tests/keyportctl/ctl_fixture.h"

namespace ctl_test {
namespace {

// Fixture that runs keyportctl against the fixture's PostgreSQL database. Each test starts on
// tables that "db init" has just made, and pg() puts the configuration and the entries file in
// front of every command's own arguments.
class KeyportctlPostgresTest : public KeyportctlTest {
  protected:
    // The base SetUp runs first, then the entries file is built from the database's connection
    // entries, and then "db init" runs through pg(), so each test starts with the key database
    // already made.
    void SetUp() override {
        KeyportctlTest::SetUp();
        // The password stays in a file of its own, as the start script
        // leaves it.
        std::string entries = "# a database of the test run's server\nbackend=postgresql\n";
        // Each connection entry becomes one name=value line, except the password. For example,
        // ("password", "pw") turns into a line "password_file=<path>", and the private file at
        // that path holds "pw\n".
        for (const auto &[name, value] : database_.entries()) {
            if (name == "password") {
                entries += "password_file=" + write_private("password", value + "\n") + "\n";
            } else {
                entries += name + "=" + value + "\n";
            }
        }
        // The leading "@" makes --db take its entries from this file. ServerStopped instead passes
        // single name=value entries after separate --db flags.
        entries_ = "@" + write("entries", entries);
        const ctl_run made = pg({"db", "init"});
        // ASSERT stops the test here, so no command runs against a database whose tables were
        // never made.
        ASSERT_EQ(made.status, 0) << made.err;
    }

    // Any --db entries that a test puts in args (TablesLockedByAnotherSession adds "timeout=1")
    // come after the entries file on the command line.
    ctl_run pg(const std::vector<std::string> &args) const {
        std::vector<std::string> all = {"-c", config(), "--db", entries_};
        all.insert(all.end(), args.begin(), args.end());
        return run_keyportctl(all);
    }

    // The record-reading commands, for a key `id` the database records.
    static std::vector<std::vector<std::string>> reading_commands(const std::string &id) {
        // Both failure tests run every command in this list. They expect status 1, no standard
        // output and an unchanged token listing, so a command added here must fail before it
        // writes anything.
        return {{"remove", id},
                {"dnskey", id, "--ds", "SHA256", "--owner", "example.com"},
                {"generate", "--repository", "default", "--algorithm", "13", "--policy", "default",
                 "--role", "ZSK"},
                {"audit"},
                {"db-keys"},
                {"policies"},
                {"zones"},
                {"import-policies", sample("policies.xml")},
                {"import-zones", sample("zones.xml")}};
    }

    // The samples imported and a KSK of the default policy made; its ID.
    std::string prepare(const std::vector<std::string> &db) const {
        // The database arguments are passed in explicitly rather than through pg(), because
        // ServerStopped prepares a different database that it names entry by entry.
        for (const char *kind : {"policies", "zones"}) {
            std::vector<std::string> args = {"-c", config()};
            args.insert(args.end(), db.begin(), db.end());
            args.insert(args.end(), {std::string("import-") + kind,
                                     sample((std::string(kind) + ".xml").c_str())});
            const ctl_run run = run_keyportctl(args);
            EXPECT_EQ(run.status, 0) << run.err;
        }
        std::vector<std::string> args = {"-c", config()};
        args.insert(args.end(), db.begin(), db.end());
        args.insert(args.end(), {"generate", "--repository", "default", "--algorithm", "13",
                                 "--policy", "default", "--role", "KSK"});
        const ctl_run made = run_keyportctl(args);
        EXPECT_EQ(made.status, 0) << made.err;
        // Only the first 32 characters of generate's output are kept as the key ID, so the newline
        // after the ID is dropped.
        return made.out.substr(0, 32);
    }

    // The keys on the token, as keyportctl lists them.
    std::string token_keys() const {
        // This runs without --db. Its output, taken before and after the failing commands, shows
        // that they left the token alone.
        const ctl_run run = run_keyportctl({"-c", config(), "keys", "--json"});
        EXPECT_EQ(run.status, 0) << run.err;
        return run.out;
    }

    // Empty: keyportctl makes the key database.
    vlm_test::postgres_database database_{false};
    // Holds "@" plus the entries file's path, set in SetUp and used by every pg() call.
    std::string entries_;
};

TEST_F(KeyportctlPostgresTest, ImportGenerateAuditAndAFailedImport) {
    for (const auto &[command, file] :
         {std::pair{"import-policies", "policies.xml"}, std::pair{"import-zones", "zones.xml"}}) {
        const ctl_run run = pg({command, sample(file)});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
    }
    // The zones are imported a second time. rfind takes the last "zones: " line, which is the
    // summary, so any earlier per-zone lines are skipped; all three sample zones report as
    // unchanged.
    const ctl_run again = pg({"import-zones", sample("zones.xml")});
    EXPECT_EQ(again.out.substr(again.out.rfind("zones: ")),
              "zones: 0 created, 0 updated, 3 unchanged\n");

    const ctl_run made = pg({"generate", "--repository", "default", "--algorithm", "13", "--policy",
                             "default", "--role", "KSK"});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string id = made.out.substr(0, 32);
    const json keys = json_of(pg({"db-keys", "--json"}));
    // The one KSK made just above is the only record in the database, and it belongs to the
    // default policy.
    ASSERT_EQ(keys["keys"].size(), 1u);
    EXPECT_EQ(keys["keys"][0]["id"], id);
    EXPECT_EQ(keys["keys"][0]["policy"], "default");

    const ctl_run audit = pg({"audit", "--json"});
    EXPECT_EQ(audit.status, 0) << audit.err;
    const json found = json_of(audit);
    // A clean audit has one record and all four problem lists empty: 0 + 0 + 0 + 0 = 0.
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
    // The error quotes the zone element with the unknown policy. The zone count that follows stays
    // at the three sample zones, so new.example was not kept either.
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("<Zone name=\"x\">"), std::string::npos) << failed.err;
    EXPECT_EQ(json_of(pg({"zones", "--json"}))["zones"].size(), 3u);
}

// Used only to label failed expectations. For example, {"remove", "ab"} gives "remove ab " with a
// trailing space.
std::string joined(const std::vector<std::string> &args) {
    std::string line;
    for (const std::string &arg : args) line += arg + " ";
    return line;
}

// Another session holds every table the commands read: each fails on the
// lock after the timeout, never as if the record were absent.
TEST_F(KeyportctlPostgresTest, TablesLockedByAnotherSession) {
    // The samples and a KSK go into the fixture's own database, so the locked tables hold real
    // records and a command that treated a lock as "no record" would show up.
    const std::string id = prepare({"--db", entries_});
    const std::string before = token_keys();
    // The second session keeps its exclusive locks for as long as `lock` lives, which covers the
    // whole loop. The mixed-case names are quoted because PostgreSQL folds unquoted identifiers to
    // lower case.
    const vlm_test::postgres_session lock(
        database_.entries(),
        "LOCK TABLE \"policy\", \"policyKey\", \"zone\", \"hsmKey\" IN ACCESS EXCLUSIVE MODE");
    ASSERT_EQ(lock.error(), "");
    for (const std::vector<std::string> &command : reading_commands(id)) {
        // This entry follows the entries file, which is what makes each command give up after one
        // second; the expected message below says "waited 1 s".
        std::vector<std::string> args = {"--db", "timeout=1"};
        args.insert(args.end(), command.begin(), command.end());
        const ctl_run run = pg(args);
        EXPECT_EQ(run.status, 1) << joined(command) << run.err;
        EXPECT_EQ(run.out, "") << joined(command);
        EXPECT_NE(run.err.find("is locked by another process (waited 1 s)"), std::string::npos)
            << joined(command) << run.err;
    }
    EXPECT_EQ(token_keys(), before);
}

// The server is stopped: each command says it cannot connect.
TEST_F(KeyportctlPostgresTest, ServerStopped) {
    // A server object local to this test, which the test stops further down.
    vlm_test::postgres_server server;
    // A key database of its own beside the server's test database.
    vlm_test::postgres_entries admin = server.entries();
    // The admin entries point at the "postgres" database so that CREATE DATABASE can be issued; an
    // empty string from postgres_exec means it succeeded.
    admin["dbname"] = "postgres";
    ASSERT_EQ(vlm_test::postgres_exec(admin, "CREATE DATABASE keys"), "");
    // The entries go on the command line one by one. dbname is replaced by "keys", and the
    // password is skipped because it goes into its own file below.
    std::vector<std::string> db = {"--db", "backend=postgresql", "--db", "dbname=keys"};
    for (const auto &[name, value] : server.entries()) {
        if (name != "password" && name != "dbname")
            db.insert(db.end(), {"--db", name + "=" + value});
    }
    db.insert(db.end(),
              {"--db", "password_file=" +
                           write_private("stopped-password", server.entries().at("password"))});
    std::vector<std::string> init = db;
    init.insert(init.end(), {"db", "init"});
    const ctl_run made = run_keyportctl(init);
    ASSERT_EQ(made.status, 0) << made.err;
    // The samples and the KSK are recorded in the "keys" database through these same entries, so
    // the commands below have records to look for once the server is down.
    const std::string id = prepare(db);
    const std::string before = token_keys();
    // The server must be stopped before the loop; otherwise the commands would reach the database.
    ASSERT_TRUE(server.stop());
    for (const std::vector<std::string> &command : reading_commands(id)) {
        std::vector<std::string> args = {"-c", config()};
        args.insert(args.end(), db.begin(), db.end());
        args.insert(args.end(), command.begin(), command.end());
        const ctl_run run = run_keyportctl(args);
        EXPECT_EQ(run.status, 1) << joined(command) << run.err;
        EXPECT_EQ(run.out, "") << joined(command);
        // rfind with position 0 returns 0 only when the error output starts with this text, so the
        // check is for a prefix.
        EXPECT_EQ(run.err.rfind("keyportctl: cannot connect to the database postgresql ", 0), 0u)
            << joined(command) << run.err;
    }
    EXPECT_EQ(token_keys(), before);
}

}  // namespace
}  // namespace ctl_test
