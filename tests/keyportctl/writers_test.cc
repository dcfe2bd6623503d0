// Several keyportctl processes writing one key database at once, as
// operators on several hosts would: imports of overlapping lists, inits
// and upgrades. Each process either does all of its work or fails on the
// lock having changed nothing; every name ends up stored once, and the
// schema is made and raised once. The lock wait is short, so that whether
// a process waits long enough varies from run to run; the checks hold
// either way. (A second more on PostgreSQL, where the wait also bounds
// connecting.)
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/temp_dir.h"
#include "tests/keyportctl/db_fixture.h"

namespace ctl_test {
namespace {

constexpr int kWriters = 4;
constexpr int kZonesPerList = 200;
constexpr int kPoliciesPerList = 30;
constexpr const char *kLocked = "is locked by another process";

// Each of `commands` in a process of its own, all started at once.
std::vector<ctl_run> run_at_once(const std::vector<std::vector<std::string>> &commands) {
    std::vector<ctl_run> runs(commands.size());
    std::vector<std::thread> threads;
    threads.reserve(commands.size());
    for (size_t i = 0; i < commands.size(); ++i) {
        threads.emplace_back([&, i] { runs[i] = run_keyportctl(commands[i]); });
    }
    for (std::thread &thread : threads) thread.join();
    return runs;
}

std::string joined(const std::vector<std::string> &args) {
    std::string line;
    for (const std::string &arg : args) line += arg + " ";
    return line;
}

class KeyportctlWritersTest : public KeyportctlDatabaseTest {
  protected:
    // List i holds the zones i * 100 ... i * 100 + 199 of the policy
    // "base", each the same in every list that holds it.
    std::string zone_list(int i) const {
        std::string xml = "<ZoneList>\n";
        for (int zone = i * kZonesPerList / 2; zone < i * kZonesPerList / 2 + kZonesPerList;
             ++zone) {
            const std::string name = "z" + std::to_string(zone) + ".example";
            xml += "<Zone name=\"" + name + "\"><Policy>base</Policy><SignerConfiguration>/s/" +
                   name + "</SignerConfiguration><Adapters><Input><File>/i/" + name +
                   "</File></Input><Output><File>/o/" + name +
                   "</File></Output></Adapters></Zone>\n";
        }
        return write("zones" + std::to_string(i) + ".xml", xml + "</ZoneList>\n");
    }

    // The sample's policy "default" under each of `names`.
    std::string policy_list(const std::string &file, const std::vector<std::string> &names) const {
        const std::string sample_text = vlm_test::read_file(sample("policies.xml"));
        const size_t start = sample_text.find("<Policy name=\"default\">");
        const size_t end = sample_text.find("</Policy>", start) + 9;
        const std::string policy = sample_text.substr(start, end - start);
        std::string xml = "<KASP>\n";
        for (const std::string &name : names) {
            xml += "<Policy name=\"" + name + "\">" + policy.substr(23) + "\n";
        }
        return write(file, xml + "</KASP>\n");
    }

    // List i holds the policies i * 15 ... i * 15 + 29.
    std::string policy_list(int i) const {
        std::vector<std::string> names;
        for (int policy = i * kPoliciesPerList / 2;
             policy < i * kPoliciesPerList / 2 + kPoliciesPerList; ++policy) {
            names.push_back("p" + std::to_string(policy));
        }
        return policy_list("policies" + std::to_string(i) + ".xml", names);
    }

    // keyportctl on `db` with a short lock wait.
    std::vector<std::string> command(const db_args &db,
                                     const std::vector<std::string> &args) const {
        std::vector<std::string> all = {"-c", config()};
        all.insert(all.end(), db.begin(), db.end());
        all.insert(all.end(), {"--db", "timeout=" + std::to_string(timeout_)});
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }

    // Four imports of policies and four of zones at once, the lists
    // overlapping by half; then the ones that met the lock once more.
    // `rows` runs a query on the database: the counts of each name.
    void overlapping_imports(const db_args &db,
                             const std::function<std::string(const std::string &)> &rows) const {
        const ctl_run base = on(db, {"import-policies", policy_list("base.xml", {"base"})});
        ASSERT_EQ(base.status, 0) << base.err;
        std::vector<std::vector<std::string>> commands;
        for (int i = 0; i < kWriters; ++i) {
            commands.push_back(command(db, {"import-policies", policy_list(i)}));
            commands.push_back(command(db, {"import-zones", zone_list(i)}));
        }
        const std::vector<ctl_run> runs = run_at_once(commands);

        // What the committed imports created, by kind.
        std::map<std::string, size_t> created;
        // The report's last line: "KIND: N created, 0 updated, M unchanged".
        auto count = [&](const std::vector<std::string> &args, const ctl_run &run) {
            const std::string &out = run.out;
            const size_t start = out.rfind('\n', out.size() >= 2 ? out.size() - 2 : 0);
            std::istringstream line(out.substr(start == std::string::npos ? 0 : start + 1));
            std::string kind;
            size_t made = 0;
            size_t updated = 0;
            size_t unchanged = 0;
            std::string created_word, updated_word, unchanged_word;
            line >> kind >> made >> created_word >> updated >> updated_word >> unchanged >>
                unchanged_word;
            ASSERT_TRUE(line && (kind == "policies:" || kind == "zones:") &&
                        created_word == "created," && updated == 0 && updated_word == "updated," &&
                        unchanged_word == "unchanged")
                << joined(args) << out;
            kind.pop_back();
            const size_t listed = kind == "zones" ? kZonesPerList : kPoliciesPerList;
            EXPECT_EQ(made + unchanged, listed) << joined(args);
            created[kind] += made;
        };
        std::vector<size_t> locked;
        for (size_t i = 0; i < runs.size(); ++i) {
            SCOPED_TRACE(joined(commands[i]));
            if (runs[i].status == 0) {
                EXPECT_EQ(runs[i].err, "");
                count(commands[i], runs[i]);
                continue;
            }
            // A process that did not get the lock in time says so and
            // reports nothing.
            EXPECT_EQ(runs[i].status, 1);
            EXPECT_NE(runs[i].err.find(kLocked), std::string::npos) << runs[i].err;
            EXPECT_EQ(runs[i].out, "");
            locked.push_back(i);
        }
        for (size_t i : locked) {
            const ctl_run again = run_keyportctl(commands[i]);
            ASSERT_EQ(again.status, 0) << joined(commands[i]) << again.err;
            count(commands[i], again);
        }

        // Each name was created by exactly one process and is held once.
        const size_t zones = kZonesPerList / 2 * (kWriters + 1);
        const size_t policies = kPoliciesPerList / 2 * (kWriters + 1);
        EXPECT_EQ(created["zones"], zones);
        EXPECT_EQ(created["policies"], policies);
        EXPECT_EQ(rows("SELECT count(*), count(DISTINCT name) FROM zone"),
                  std::to_string(zones) + "|" + std::to_string(zones) + "\n");
        EXPECT_EQ(rows("SELECT count(*), count(DISTINCT name) FROM policy"),
                  std::to_string(policies + 1) + "|" + std::to_string(policies + 1) + "\n");
        // An unchanged policy keeps its keys rather than gaining copies.
        EXPECT_EQ(rows("SELECT count(*) FROM \"policyKey\""),
                  std::to_string(2 * (policies + 1)) + "\n");
        const ctl_run listed = on(db, {"zones", "--json"});
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_EQ(json_of(listed)["zones"].size(), zones);
    }

    // Four inits of one empty database at once: one makes it, the others
    // find it made (or wait in vain for the lock) and change nothing.
    void concurrent_inits(const db_args &db) const {
        std::vector<std::vector<std::string>> commands(kWriters, command(db, {"db", "init"}));
        const std::vector<ctl_run> runs = run_at_once(commands);
        int made = 0;
        for (const ctl_run &run : runs) {
            if (run.status == 0) {
                ++made;
                continue;
            }
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, "");
            EXPECT_TRUE(run.err.find(" holds tables already (") != std::string::npos ||
                        run.err.find(kLocked) != std::string::npos)
                << run.err;
        }
        EXPECT_EQ(made, 1);
        const ctl_run check = on(db, {"db", "check"});
        EXPECT_EQ(check.status, 0) << check.out;
    }

    // Four upgrades of one database of version 1 at once: each step runs
    // once, in whichever process holds the lock then; the others find it
    // run (or wait in vain for the lock).
    void concurrent_upgrades(const db_args &db) const {
        std::vector<std::vector<std::string>> commands(kWriters, command(db, {"db", "upgrade"}));
        const std::vector<ctl_run> runs = run_at_once(commands);
        std::map<std::string, int> steps;
        for (const ctl_run &run : runs) {
            std::istringstream lines(run.out);
            for (std::string line; std::getline(lines, line);) {
                if (line.rfind("step ", 0) == 0) ++steps[line.substr(0, line.find(':'))];
            }
            if (run.status == 0) {
                EXPECT_NE(run.out.find(" is of schema version 3 "), std::string::npos) << run.out;
            } else {
                EXPECT_EQ(run.status, 1);
                EXPECT_NE(run.err.find(kLocked), std::string::npos) << run.err;
            }
        }
        EXPECT_EQ(steps, (std::map<std::string, int>{{"step 2", 1}, {"step 3", 1}}));
        const ctl_run check = on(db, {"db", "check"});
        EXPECT_EQ(check.status, 0) << check.out;
    }

    int timeout_ = 1;
};

TEST_F(KeyportctlWritersTest, OverlappingImportsStoreEachNameOnce) {
    overlapping_imports(sqlite_at(database()),
                        [&](const std::string &query) { return sqlite_rows(database(), query); });
}

TEST_F(KeyportctlWritersTest, ConcurrentInitsMakeOneDatabase) {
    const std::string file = write("new.db", "");
    concurrent_inits(sqlite_at(file));
    EXPECT_EQ(sqlite_rows(file, "SELECT version FROM databaseVersion"), "3\n");
}

TEST_F(KeyportctlWritersTest, ConcurrentUpgradesRunTheStepOnce) {
    const std::string file = path("old.db");
    make_version_1(file);
    concurrent_upgrades(sqlite_at(file));
}

class KeyportctlPostgresWritersTest : public KeyportctlWritersTest {
  protected:
    KeyportctlPostgresWritersTest() { timeout_ = 2; }
};

TEST_F(KeyportctlPostgresWritersTest, OverlappingImportsStoreEachNameOnce) {
    const vlm_test::postgres_database pg(false);
    const db_args db = postgres_at(pg, "pg");
    const ctl_run init = on(db, {"db", "init"});
    ASSERT_EQ(init.status, 0) << init.err;
    overlapping_imports(
        db, [&](const std::string &query) { return postgres_rows(pg.entries(), query); });
}

TEST_F(KeyportctlPostgresWritersTest, ConcurrentInitsMakeOneDatabase) {
    const vlm_test::postgres_database pg(false);
    concurrent_inits(postgres_at(pg, "pg"));
    EXPECT_EQ(postgres_rows(pg.entries(), "SELECT version FROM \"databaseVersion\""), "3\n");
}

TEST_F(KeyportctlPostgresWritersTest, ConcurrentUpgradesRunTheStepOnce) {
    const vlm_test::postgres_database pg;
    concurrent_upgrades(postgres_at(pg, "pg"));
}

}  // namespace
}  // namespace ctl_test
