// keyportctl on a PostgreSQL primary with a synchronous standby, both
// listed in its entries: an import cut by the primary's crash and the
// standby's promotion is on the new primary whole or not at all, and
// running it again completes it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/fixtures/postgres_server.h"
#include "tests/keyportctl/db_fixture.h"

namespace ctl_test {
namespace {

constexpr int kZones = 20000;

class KeyportctlFailoverTest : public KeyportctlDatabaseTest {
  protected:
    // The pair's entries in a file, the password in a file of its own.
    db_args pair_at(const vlm_test::postgres_pair &pair) const {
        std::string entries = "backend=postgresql\ntimeout=20\n";
        for (const auto &[entry, value] : pair.entries()) {
            entries += entry == "password"
                           ? "password_file=" + write_private("pair.password", value + "\n") + "\n"
                           : entry + "=" + value + "\n";
        }
        return {"--db", "@" + write("pair.entries", entries)};
    }

    std::string zone_list() const {
        std::string xml = "<ZoneList>\n";
        for (int zone = 0; zone < kZones; ++zone) {
            const std::string name = "z" + std::to_string(zone) + ".example";
            xml += "<Zone name=\"" + name + "\"><Policy>default</Policy><SignerConfiguration>/s/" +
                   name + "</SignerConfiguration><Adapters><Input><File>/i/" + name +
                   "</File></Input><Output><File>/o/" + name +
                   "</File></Output></Adapters></Zone>\n";
        }
        return write("zones.xml", xml + "</ZoneList>\n");
    }
};

TEST_F(KeyportctlFailoverTest, ImportCutByAFailoverIsWholeOrAbsentAndCompletesWhenRunAgain) {
    vlm_test::postgres_pair pair(false);
    const db_args db = pair_at(pair);
    ASSERT_EQ(on(db, {"db", "init"}).status, 0);
    const ctl_run policies = on(db, {"import-policies", sample("policies.xml")});
    ASSERT_EQ(policies.status, 0) << policies.err;
    const std::string zones = zone_list();
    const ctl_run before = on(db, {"db", "status"});
    EXPECT_EQ(before.status, 0) << before.err;
    EXPECT_NE(before.out.find("answered by \"" + pair.dir() + "/a/socket\" port"),
              std::string::npos)
        << before.out;
    EXPECT_NE(before.out.find("the primary (takes writes)"), std::string::npos) << before.out;
    EXPECT_NE(before.out.find("standby \"standby\": streaming, synchronous, "), std::string::npos)
        << before.out;

    ctl_run cut;
    std::thread importer([&] { cut = on(db, {"import-zones", zones}); });
    // The import holds the writers' lock from its first statement to its
    // commit: the crash comes inside its transaction.
    const auto started = std::chrono::steady_clock::now();
    while (postgres_rows(pair.server("a"),
                         "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'") != "1\n" &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(60)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(pair.crash("a"));
    ASSERT_TRUE(pair.promote());
    importer.join();
    RecordProperty("import_cut", cut.status != 0 ? "yes" : "no");

    const std::string count = "SELECT count(*), count(DISTINCT \"name\") FROM \"zone\"";
    const std::string stored = postgres_rows(pair.server("b"), count);
    if (cut.status == 0) {
        // It committed before the crash, and the standby held it.
        EXPECT_EQ(stored, std::to_string(kZones) + "|" + std::to_string(kZones) + "\n");
    } else {
        EXPECT_NE(cut.err.find("was lost"), std::string::npos) << cut.err;
        EXPECT_TRUE(stored == "0|0\n" ||
                    stored == std::to_string(kZones) + "|" + std::to_string(kZones) + "\n")
            << stored;
    }
    const ctl_run after = on(db, {"db", "status"});
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_NE(after.out.find("answered by \"" + pair.dir() + "/b/socket\" port"), std::string::npos)
        << after.out;
    EXPECT_NE(after.out.find("no standby follows it"), std::string::npos) << after.out;

    const ctl_run again = on(db, {"import-zones", zones});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(postgres_rows(pair.server("b"), count),
              std::to_string(kZones) + "|" + std::to_string(kZones) + "\n");
}

}  // namespace
}  // namespace ctl_test
