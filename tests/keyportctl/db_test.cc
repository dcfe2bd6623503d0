// keyportctl db init, check, upgrade and copy on real SQLite files and on
// databases of the test run's PostgreSQL server: what each makes or finds,
// that refused work leaves a database as it was, and that rows (ids,
// references and full unsigned 32-bit values) survive an upgrade and a copy
// between the backends.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fixtures/temp_dir.h"
#include "tests/keyportctl/db_fixture.h"

namespace ctl_test {
namespace {

// The unique names a key database declares: in each case the first row
// and one differing in the name go in, a second row with the first one's
// name is refused, naming the index.
struct doubled_case {
    const char *table;
    // Only one of index and columns is read in a run, chosen by the postgres flag that
    // expect_names_held_once takes, since each backend words its refusal differently.
    const char *index;    // PostgreSQL names the index
    const char *columns;  // SQLite names the columns
    // Column values as SQL literals, quotes included, and without an id: the lambda in
    // expect_names_held_once adds the id, so the same map can go in twice under different ids.
    std::map<std::string, std::string> first;
    // Differs from first in the unique name only; for hsmKey the locator stays the same and only
    // the repository differs, so its going in shows the index spans both columns.
    std::map<std::string, std::string> differing;
};

// One case for each unique index in kDeclaredIndexes; the other tables declare no unique name and
// have no case here.
const doubled_case kDoubledCases[] = {
    {"policy", "policyName", "policy.name", {{"name", "'twice'"}}, {{"name", "'once'"}}},
    {"zone", "zoneName", "zone.name", {{"name", "'twice.example'"}}, {{"name", "'once.example'"}}},
    // A locator is held once per repository, not once in all.
    {"hsmKey",
     "hsmKeyRepositoryLocator",
     "hsmKey.repository, hsmKey.locator",
     {{"repository", "'a'"}, {"locator", "'0011'"}},
     {{"repository", "'b'"}, {"locator", "'0011'"}}},
};

// Runs the cases through `exec` (SQL on the database under test, "" or
// the database's message); `template_file` is a key database in an SQLite
// file whose tables give the INSERTs their columns.
void expect_names_held_once(const std::string &template_file,
                            const std::function<std::string(const std::string &)> &exec,
                            bool postgres) {
    // Each case inserts three rows in order, and the third is checked against the first two, so
    // the order of the three exec calls matters.
    for (const doubled_case &each : kDoubledCases) {
        // A failure names the table of the case it came from.
        SCOPED_TRACE(each.table);
        // values is taken by copy, so adding "id" leaves each.first untouched for its second use
        // as row 3.
        auto row = [&](const char *id, std::map<std::string, std::string> values) {
            values["id"] = id;
            return full_row(template_file, each.table, values);
        };
        // exec gives "" on success. The rows go in with ids 1 to 3, so those ids must be free in
        // the table: a clash would give a primary-key message that the find below does not match.
        EXPECT_EQ(exec(row("1", each.first)), "");
        EXPECT_EQ(exec(row("2", each.differing)), "");
        // Row 3 repeats row 1's values under a new id, so the unique index is the only thing that
        // can refuse it.
        const std::string refused = exec(row("3", each.first));
        // For hsmKey the two messages are "duplicate key value violates unique constraint
        // "hsmKeyRepositoryLocator"" and "UNIQUE constraint failed: hsmKey.repository,
        // hsmKey.locator".
        const std::string expected =
            postgres ? std::string("duplicate key value violates unique constraint \"") +
                           each.index + "\""
                     : std::string("UNIQUE constraint failed: ") + each.columns;
        // find rather than equality, so text around the database's message does not fail the
        // check; the whole message is streamed when it does fail.
        EXPECT_NE(refused.find(expected), std::string::npos) << refused;
    }
}

// Adds to the fixture a way to load a key database with every table in use, and a reader for its
// version row.
class KeyportctlDbTest : public KeyportctlDatabaseTest {
  protected:
    // Rows in every table of the key database in `file`: the samples as
    // keyportctl imports them (a zone then removed, leaving a gap in the
    // ids), and planted past it a key with its key data, state and
    // dependency, holding values above 2^31 in unsigned 32-bit columns and
    // a revision above 1. A database of an older version is raised to this
    // build's for the imports and set back.
    void fill(const std::string &file) const {
        // The version is kept as text and written back unchanged at the end, so a version 1 file
        // stays version 1 for the upgrade tests.
        const std::string version = version_of(file);
        // The imports below are refused on any version but 3, as OtherVersionsAreRefused shows, so
        // the file is raised for the while.
        ASSERT_EQ(sqlite_exec(file, "UPDATE databaseVersion SET version = 3"), "");
        // Policies go in before zones, as a zone names its policy.
        for (const auto &[command, list] : {std::pair{"import-policies", "policies.xml"},
                                            std::pair{"import-zones", "zones.xml"}}) {
            const ctl_run run = on(sqlite_at(file), {command, sample(list)});
            ASSERT_EQ(run.status, 0) << run.err;
        }
        // The ids 9, 10, 5, 4 and 3 are chosen past those the imports give. 2147483648 is 2^31,
        // the first value a signed 32-bit column cannot hold; 4294967295 is 2^32 - 1, the largest
        // unsigned 32-bit value; 4000000000 lies between them. The keyData row refers to key 9 and
        // zone 10, its state to keyData 5, and the dependency has keyData 5 at both ends.
        const std::string planted = full_row(file, "hsmKey",
                                             {{"id", "9"},
                                              {"rev", "3"},
                                              {"policyId", "2"},
                                              {"locator", "'00112233445566778899aabbccddeeff'"},
                                              {"state", "2"},
                                              {"bits", "2048"},
                                              {"algorithm", "8"},
                                              {"role", "1"},
                                              {"inception", "4000000000"},
                                              {"keyType", "1"},
                                              {"repository", "'default'"}}) +
                                    full_row(file, "zone",
                                             {{"id", "10"},
                                              {"policyId", "2"},
                                              {"name", "'big.example'"},
                                              {"ttlEndDs", "4294967295"},
                                              {"nextKskRoll", "2147483648"},
                                              {"inputAdapterType", "'File'"}}) +
                                    full_row(file, "keyData",
                                             {{"id", "5"},
                                              {"zoneId", "10"},
                                              {"hsmKeyId", "9"},
                                              {"algorithm", "8"},
                                              {"inception", "4294967295"},
                                              {"role", "1"},
                                              {"keytag", "65535"}}) +
                                    full_row(file, "keyState",
                                             {{"id", "4"},
                                              {"keyDataId", "5"},
                                              {"type", "2"},
                                              {"lastChange", "3000000000"},
                                              {"ttl", "4294967295"}}) +
                                    full_row(file, "keyDependency",
                                             {{"id", "3"},
                                              {"zoneId", "10"},
                                              {"fromKeyDataId", "5"},
                                              {"toKeyDataId", "5"},
                                              {"type", "1"}});
        // One script deletes, plants and sets the version back. The deleted zone is one the import
        // made, so ids of the later zones no longer run on without a gap, and the planted zone 10
        // lies past it.
        ASSERT_EQ(sqlite_exec(file, "DELETE FROM zone WHERE name = 'example.net';\n" + planted +
                                        "UPDATE databaseVersion SET version = " + version),
                  "");
    }

    // The version row's number, "" when there is none.
    static std::string version_of(const std::string &file) {
        // Takes the text before the first newline, that is the first row's value. With no row,
        // rows is "", find gives npos and substr(0, npos) gives "".
        const std::string rows = sqlite_rows(file, "SELECT version FROM databaseVersion");
        return rows.substr(0, rows.find('\n'));
    }
};

// Every index a key database declares, as db check and db upgrade name it.
const char *const kDeclaredIndexes[] = {
    "unique index \"policyName\" on policy (name)",
    "index \"policyKeyPolicyId\" on policyKey (policyId)",
    "index \"hsmKeyLocator\" on hsmKey (locator)",
    "unique index \"hsmKeyRepositoryLocator\" on hsmKey (repository, locator)",
    "index \"hsmKeyPolicyId\" on hsmKey (policyId)",
    "unique index \"zoneName\" on zone (name)",
    "index \"zonePolicyId\" on zone (policyId)",
    "index \"keyDataZoneId\" on keyData (zoneId)",
    "index \"keyDataHsmKeyId\" on keyData (hsmKeyId)",
    "index \"keyDependencyZoneId\" on keyDependency (zoneId)",
    "index \"keyDependencyFromKeyDataId\" on keyDependency (fromKeyDataId)",
    "index \"keyDependencyToKeyDataId\" on keyDependency (toKeyDataId)",
    "index \"keyStateKeyDataId\" on keyState (keyDataId)",
};

// Runs init on a path with no file yet and on a zero-byte file; both must come out as the same
// full key database.
TEST_F(KeyportctlDbTest, InitMakesTheSchemaInANewOrEmptyFile) {
    const std::string made = path("new.db");
    // write gives back the path of the file it made.
    const std::string empty = write("empty.db", "");
    for (const std::string &file : {made, empty}) {
        SCOPED_TRACE(file);
        const ctl_run init = on(sqlite_at(file), {"db", "init"});
        EXPECT_EQ(init.status, 0) << init.err;
        // The 8 tables are the ones InitRefusesAFileHoldingTables lists for a made database:
        // databaseVersion and the seven key tables.
        EXPECT_EQ(init.out, "made a key database of schema version 3 in " + file + ": 8 tables\n");
        const ctl_run check = on(sqlite_at(file), {"db", "check"});
        EXPECT_EQ(check.status, 0) << check.err;
        EXPECT_EQ(check.out, file + ": schema version 3\n" + file + ": matches the schema\n");
        // Read straight from the file with SQL, apart from what db check reports.
        EXPECT_EQ(version_of(file), "3");
    }
    // A file keyportctl makes is the operator's alone.
    struct stat status {};
    // Only the file keyportctl made is checked; the empty one was made by the test with a mode of
    // its own.
    ASSERT_EQ(stat(made.c_str(), &status), 0);
    // The mask drops the file-type bits, leaving the permissions: 0600 is read and write for the
    // owner and nothing for group or others.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(KeyportctlDbTest, InitRefusesAFileHoldingTables) {
    const std::string other = path("other.db");
    // A file that holds a table foreign to the key schema, so init must refuse tables it does not
    // know as well as its own.
    ASSERT_EQ(sqlite_exec(write("other.db", ""), "CREATE TABLE notes (x TEXT)"), "");
    const struct {
        std::string file;
        std::string tables;
    } cases[] = {
        {database(),
         "databaseVersion, hsmKey, keyData, keyDependency, keyState, policy, policyKey, zone"},
        {other, "notes"},
    };
    // One case is the fixture's full key database, the other the file with the single foreign
    // table; the listed names of each appear sorted by name in the message.
    for (const auto &[file, tables] : cases) {
        SCOPED_TRACE(file);
        // The bytes are read before init runs, so the comparison below shows that a refused init
        // wrote nothing to the file.
        const std::string before = vlm_test::read_file(file);
        const ctl_run init = on(sqlite_at(file), {"db", "init"});
        EXPECT_EQ(init.status, 1);
        EXPECT_EQ(init.out, "");
        EXPECT_EQ(init.err, "keyportctl: the database " + file + " holds tables already (" +
                                tables + "); db init makes a key database only in an empty one\n");
        EXPECT_EQ(vlm_test::read_file(file), before);
    }
}

// SQLite form of the unique-name cases, run on the fixture's database with SQLite's messages.
TEST_F(KeyportctlDbTest, MadeFileHoldsEachNameOnce) {
    expect_names_held_once(
        database(), [&](const std::string &sql) { return sqlite_exec(database(), sql); }, false);
}

// Each case damages a fresh database in one way, and db check must report exactly what is gone, in
// its own order, one line each.
TEST_F(KeyportctlDbTest, CheckNamesEverythingMissing) {
    const struct {
        const char *what;
        const char *sql;
        std::vector<std::string> missing;
    } cases[] = {
        // Its index goes with the table and is not named again.
        {"table dropped", "DROP TABLE \"keyState\"", {"table \"keyState\""}},
        {"table made again without a column",
         "CREATE TABLE k AS SELECT id, rev, keyDataId, type, state, lastChange, minimize FROM "
         "keyState; DROP TABLE keyState; ALTER TABLE k RENAME TO keyState; CREATE INDEX "
         "keyStateKeyDataId ON keyState (keyDataId)",
         {"column \"ttl\" of table \"keyState\""}},
        {"index dropped",
         "DROP INDEX \"hsmKeyRepositoryLocator\"",
         {"unique index \"hsmKeyRepositoryLocator\" on hsmKey (repository, locator)"}},
        {"unique index made plain",
         "DROP INDEX \"zoneName\"; CREATE INDEX \"zoneName\" ON zone (name)",
         {"unique index \"zoneName\" on zone (name)"}},
        {"index of another name but the same definition",
         "DROP INDEX \"keyDataZoneId\"; CREATE INDEX byZone ON keyData (zoneId)",
         {}},
        {"all at once",
         "DROP TABLE \"policyKey\"; ALTER TABLE hsmKey DROP COLUMN backup; DROP INDEX "
         "\"keyDependencyToKeyDataId\"; DROP INDEX policyName",
         {"unique index \"policyName\" on policy (name)", "table \"policyKey\"",
          "column \"backup\" of table \"hsmKey\"",
          "index \"keyDependencyToKeyDataId\" on keyDependency (toKeyDataId)"}},
    };
    // A counter gives each case its own file, so the damage of one case never reaches the next.
    int number = 0;
    for (const auto &[what, sql, missing] : cases) {
        SCOPED_TRACE(what);
        const std::string file = path("check" + std::to_string(++number) + ".db");
        // A full database of version 3, so only the case's SQL makes anything missing.
        make_database(file);
        ASSERT_EQ(sqlite_exec(file, sql), "");
        const ctl_run check = on(sqlite_at(file), {"db", "check"});
        std::string expected = file + ": schema version 3\n";
        // The expected lines follow the list's order, and out is compared whole, so the list must
        // keep the order db check reports in.
        for (const std::string &line : missing) expected += file + ": missing " + line + "\n";
        if (missing.empty()) expected += file + ": matches the schema\n";
        // db check exits with 1 when anything is missing and with 0 when nothing is.
        EXPECT_EQ(check.status, missing.empty() ? 0 : 1);
        EXPECT_EQ(check.out, expected);
        EXPECT_EQ(check.err, "");
    }
}

// db check reports an old version, a newer one and a missing version row, each with status 1.
TEST_F(KeyportctlDbTest, CheckTellsTheVersion) {
    const std::string old = path("old.db");
    make_version_1(old);
    const std::string newer = database();
    // Raises the fixture's own database to 99, beyond the 3 this build knows.
    ASSERT_EQ(sqlite_exec(newer, "UPDATE databaseVersion SET version = 99"), "");
    const std::string none = path("none.db");
    make_database(none);
    // Leaves the table in place but without its single row.
    ASSERT_EQ(sqlite_exec(none, "DELETE FROM databaseVersion"), "");
    const struct {
        std::string file;
        std::string out;
    } cases[] = {
        // The unique names are what version 1 lacks.
        {old, old + ": schema version 1 (this keyportctl works on 3: run keyportctl db upgrade)\n" +
                  old + ": missing unique index \"policyName\" on policy (name)\n" + old +
                  ": missing unique index \"hsmKeyRepositoryLocator\" on hsmKey (repository, "
                  "locator)\n" +
                  old + ": missing unique index \"zoneName\" on zone (name)\n"},
        {newer, newer + ": schema version 99 (newer than this keyportctl knows, 3)\n"},
        {none, none + ": the database " + none + " holds 0 rows in \"databaseVersion\", not one\n"},
    };
    // In all three cases db check exits with 1.
    for (const auto &[file, out] : cases) {
        SCOPED_TRACE(file);
        const ctl_run check = on(sqlite_at(file), {"db", "check"});
        EXPECT_EQ(check.status, 1);
        EXPECT_EQ(check.out, out);
    }
}

// Each case is a version 1 file with every table filled by fill, and some indexes changed; db
// upgrade must keep every row, make only what is missing, and leave a database that check accepts.
TEST_F(KeyportctlDbTest, UpgradeKeepsEveryRowAndMakesWhatIsMissing) {
    // The declared list as a vector, for the case in which every index has to be made.
    const std::vector<std::string> every_index(std::begin(kDeclaredIndexes),
                                               std::end(kDeclaredIndexes));
    const struct {
        const char *what;
        const char *sql;
        std::vector<std::string> made;
    } cases[] = {
        // Plain indexes of the declared names are made unique; the others
        // are kept.
        {"as scripts/make-testdb.sh makes it",
         "",
         {"unique index \"policyName\" on policy (name)",
          "unique index \"hsmKeyRepositoryLocator\" on hsmKey (repository, locator)",
          "unique index \"zoneName\" on zone (name)"}},
        {"without its indexes",
         "DROP INDEX policyName; DROP INDEX zoneName; DROP INDEX zonePolicyId; DROP INDEX "
         "policyKeyPolicyId; DROP INDEX hsmKeyPolicyId; DROP INDEX hsmKeyLocator; DROP INDEX "
         "keyDataZoneId; DROP INDEX keyDataHsmKeyId; DROP INDEX keyStateKeyDataId; DROP INDEX "
         "keyDependencyZoneId; DROP INDEX keyDependencyFromKeyDataId; DROP INDEX "
         "keyDependencyToKeyDataId",
         every_index},
        // An index of the same definition under another name is kept, and
        // a unique one of the operator's own stands for the declared one.
        {"with indexes of other names",
         "DROP INDEX keyDataZoneId; CREATE INDEX byZone ON keyData (zoneId); DROP INDEX zoneName; "
         "CREATE UNIQUE INDEX zoneByName ON zone (name)",
         {"unique index \"policyName\" on policy (name)",
          "unique index \"hsmKeyRepositoryLocator\" on hsmKey (repository, locator)"}},
    };
    int number = 0;
    for (const auto &[what, sql, made] : cases) {
        SCOPED_TRACE(what);
        // One file per case, numbered from 1, so cases share no state.
        const std::string file = path("v1-" + std::to_string(++number) + ".db");
        make_version_1(file);
        // fill sets the version back to 1 once it is done, so the file is still one the upgrade
        // has to raise.
        fill(file);
        // The first case has an empty script, which leaves the file as make_version_1 made it.
        ASSERT_EQ(sqlite_exec(file, sql), "");
        // Rows and index names are taken after the case's SQL and before the upgrade, to be
        // compared after it.
        const std::string rows = sqlite_key_rows(file);
        const std::string indexes =
            sqlite_rows(file, "SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name");

        const ctl_run upgrade = on(sqlite_at(file), {"db", "upgrade"});
        EXPECT_EQ(upgrade.status, 0) << upgrade.err;
        // Step 3 counts 0 keys: the only HSM key is the planted one, of algorithm 8, whose key
        // type 1 stays as it is.
        std::string expected = "step 2: indexes, and names held once\n";
        for (const std::string &index : made) expected += "  made the " + index + "\n";
        expected +=
            "step 3: key types beyond RSA\n"
            "  set the key type of 0 HSM keys from their algorithms\n"
            "the database " +
            file + " is of schema version 3 now\n";
        EXPECT_EQ(upgrade.out, expected);
        // Every row of every key table, ids included, reads the same after the upgrade.
        EXPECT_EQ(sqlite_key_rows(file), rows);
        EXPECT_EQ(version_of(file), "3");
        // Nothing the database held was dropped but what was made anew.
        const std::string after =
            sqlite_rows(file, "SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name");
        std::istringstream held(indexes);
        // Every index name from before must still be there; the newline appended keeps a name from
        // passing by matching the start of a longer one.
        for (std::string name; std::getline(held, name);) {
            EXPECT_NE(after.find(name + "\n"), std::string::npos) << name;
        }
        const ctl_run check = on(sqlite_at(file), {"db", "check"});
        EXPECT_EQ(check.status, 0) << check.out;
        // The object model reads the upgraded rows, and a second upgrade
        // has nothing to do.
        const ctl_run keys = on(sqlite_at(file), {"db-keys", "--json"});
        EXPECT_EQ(keys.status, 0) << keys.err;
        // The planted inception of 4000000000, above 2^31, comes back whole through the object
        // model after the upgrade.
        EXPECT_EQ(json_of(keys)["keys"][0]["inception"], 4000000000u);
        // The second run finds version 3 and prints one line, with no steps.
        const ctl_run again = on(sqlite_at(file), {"db", "upgrade"});
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(again.out, "the database " + file + " is of schema version 3 already\n");
    }
}

// Records held RSA as their key type whatever their key; the step to 3
// gives each the type of its algorithm.
TEST_F(KeyportctlDbTest, UpgradeGivesEachKeyTheTypeOfItsAlgorithm) {
    // A version 1 file filled by fill, so the planted key 9 of algorithm 8 is also there.
    const std::string file = path("v1.db");
    make_version_1(file);
    fill(file);
    std::string planted;
    // Five keys with ids 30 to 34, all planted with key type 1 and rev 1, one for each algorithm
    // number given.
    for (const auto &[id, algorithm] :
         {std::pair{"30", "13"}, std::pair{"31", "15"}, std::pair{"32", "3"}, std::pair{"33", "12"},
          std::pair{"34", "200"}}) {
        planted += full_row(file, "hsmKey",
                            {{"id", id},
                             {"rev", "1"},
                             {"policyId", "2"},
                             {"locator", std::string("'") + id + "'"},
                             {"state", "1"},
                             {"role", "2"},
                             {"algorithm", algorithm},
                             {"keyType", "1"},
                             {"repository", "'default'"}});
    }
    // All five go in one script before the upgrade.
    ASSERT_EQ(sqlite_exec(file, planted), "");
    const ctl_run upgrade = on(sqlite_at(file), {"db", "upgrade"});
    EXPECT_EQ(upgrade.status, 0) << upgrade.err;
    // 4 is the four keys of ids 30 to 33; key 34, of an algorithm with no type, and key 9 are not
    // counted.
    EXPECT_NE(upgrade.out.find("step 3: key types beyond RSA\n"
                               "  set the key type of 4 HSM keys from their algorithms\n"),
              std::string::npos)
        << upgrade.out;
    // ECDSA, EdDSA, DSA and GOST; an algorithm keyport makes no key for,
    // and the RSA key, keep what they held.
    EXPECT_EQ(sqlite_rows(file, "SELECT id, keyType, rev FROM hsmKey WHERE id >= 9 ORDER BY id"),
              "9|1|3\n30|3|2\n31|4|2\n32|2|2\n33|5|2\n34|1|1\n");
}

TEST_F(KeyportctlDbTest, UpgradeRefusesNamesHeldTwiceAndChangesNothing) {
    // Version 1 has no unique indexes, so the same name can be held twice and step 2 has to find
    // it.
    const std::string file = path("v1.db");
    make_version_1(file);
    fill(file);
    // Policy 20 repeats the sample policy "classic"; zones 21 to 23 all hold "x.example"; hsmKey
    // 24 repeats the repository and locator of key 9 that fill planted.
    ASSERT_EQ(
        sqlite_exec(file, full_row(file, "policy", {{"id", "20"}, {"name", "'classic'"}}) +
                              full_row(file, "zone", {{"id", "21"}, {"name", "'x.example'"}}) +
                              full_row(file, "zone", {{"id", "22"}, {"name", "'x.example'"}}) +
                              full_row(file, "zone", {{"id", "23"}, {"name", "'x.example'"}}) +
                              full_row(file, "hsmKey",
                                       {{"id", "24"},
                                        {"repository", "'default'"},
                                        {"locator", "'00112233445566778899aabbccddeeff'"}}) +
                              // Another repository may hold the locator.
                              full_row(file, "hsmKey",
                                       {{"id", "25"},
                                        {"repository", "'other'"},
                                        {"locator", "'00112233445566778899aabbccddeeff'"}})),
        "");
    // The bytes are read before the upgrade, to show below that a refused upgrade writes nothing.
    const std::string before = vlm_test::read_file(file);

    const ctl_run upgrade = on(sqlite_at(file), {"db", "upgrade"});
    EXPECT_EQ(upgrade.status, 1);
    // Only the heading of step 2 is printed: the names are checked before any index is made.
    EXPECT_EQ(upgrade.out, "step 2: indexes, and names held once\n");
    // The groups come as policy, hsmKey, zone, each with all its ids. Key 25 is not listed, its
    // repository being another. The count of 3 is of names, one per group, not of the four extra
    // rows.
    EXPECT_EQ(upgrade.err,
              "keyportctl: policy name \"classic\" held 2 times (ids 2, 20)\n"
              "keyportctl: hsmKey repository, locator \"default\", "
              "\"00112233445566778899aabbccddeeff\" held 2 times (ids 9, 24)\n"
              "keyportctl: zone name \"x.example\" held 3 times (ids 21, 22, 23)\n"
              "keyportctl: the database " +
                  file +
                  " holds 3 names twice or more (listed above); nothing was changed: remove or "
                  "rename them, then upgrade again\n");
    // Same bytes as before: no index, no row and no version changed.
    EXPECT_EQ(vlm_test::read_file(file), before);

    // Once the operator has removed them, the upgrade goes through.
    ASSERT_EQ(sqlite_exec(file,
                          "DELETE FROM policy WHERE id = 20; DELETE FROM zone WHERE id IN (22, "
                          "23); DELETE FROM hsmKey WHERE id = 24"),
              "");
    const ctl_run again = on(sqlite_at(file), {"db", "upgrade"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(version_of(file), "3");
}

// Every subcommand that reads the database refuses one of another version
// before it changes anything, on the database or on the token.
TEST_F(KeyportctlDbTest, OtherVersionsAreRefused) {
    // Neither file is filled: the refusal must come before any lookup, so empty tables are enough.
    const std::string old = path("old.db");
    make_version_1(old);
    const std::string newer = path("newer.db");
    make_database(newer);
    ASSERT_EQ(sqlite_exec(newer, "UPDATE databaseVersion SET version = 99"), "");
    // The locator that fill plants; remove and dnskey are refused by version before they look for
    // it.
    const std::string id = "00112233445566778899aabbccddeeff";
    // Each subcommand here reads the database; some of them would also write to it or to the
    // token.
    const std::vector<std::vector<std::string>> commands = {
        {"policies"},
        {"zones", "--json"},
        {"db-keys"},
        {"import-policies", sample("policies.xml")},
        {"import-zones", sample("zones.xml")},
        {"audit"},
        {"generate", "--repository", "default", "--algorithm", "13", "--policy", "default",
         "--role", "KSK"},
        {"remove", id},
        {"dnskey", id},
    };
    // Lists the token's keys before and after, so a generate or remove that reached the token
    // before its refusal would show.
    const std::string tokens_before = run_keyportctl({"-c", config(), "keys"}).out;
    const struct {
        std::string file;
        std::string refusal;
    } versions[] = {
        {old, "keyportctl: the database " + old +
                  " is of schema version 1; this keyportctl works on version 3: run keyportctl "
                  "db upgrade first\n"},
        {newer, "keyportctl: the database " + newer +
                    " is of schema version 99, newer than this keyportctl knows (3): use a "
                    "keyportctl of that version\n"},
    };
    // Every command gets the same refusal on the same file, with nothing on standard output.
    for (const auto &[file, refusal] : versions) {
        const std::string before = vlm_test::read_file(file);
        for (const std::vector<std::string> &command : commands) {
            SCOPED_TRACE(file + " " + command[0]);
            const ctl_run run = on(sqlite_at(file), command);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, refusal);
        }
        // After all nine commands the file holds the same bytes as before.
        EXPECT_EQ(vlm_test::read_file(file), before);
    }
    EXPECT_EQ(run_keyportctl({"-c", config(), "keys"}).out, tokens_before);

    // Neither upgrade nor copy takes a database newer than they know.
    const ctl_run upgrade = on(sqlite_at(newer), {"db", "upgrade"});
    EXPECT_EQ(upgrade.status, 1);
    EXPECT_EQ(upgrade.err, versions[1].refusal);
    // copy names its databases by --from and --to, not by sqlite_at, and its refusal ends without
    // the advice the other commands give.
    const ctl_run copy =
        run_keyportctl({"db", "copy", "--from", "file=" + newer, "--to", "file=" + database()});
    EXPECT_EQ(copy.status, 1);
    EXPECT_EQ(copy.err, "keyportctl: the database " + newer +
                            " is of schema version 99, newer than this keyportctl knows (3)\n");
    // The refused commands left the version as it was.
    EXPECT_EQ(version_of(newer), "99");
}

// The cases that need the test run's PostgreSQL server.
class KeyportctlPostgresDbTest : public KeyportctlDbTest {
  protected:
    // The second of the db args, passed as the value of --from or --to; at throws
    // std::out_of_range when there are fewer than two.
    static std::string entry_of(const db_args &db) { return db.at(1); }

    // A PostgreSQL database at version 1 (the project's test schema) holds
    // the samples, imported with its version raised for the while.
    void fill_version_1(const vlm_test::postgres_database &pg, const db_args &db) const {
        // The imports refuse version 1, so the version row is raised for the while and set back to
        // 1 once they are done.
        ASSERT_EQ(pg.exec("UPDATE \"databaseVersion\" SET version = 3"), "");
        for (const auto &[command, list] : {std::pair{"import-policies", "policies.xml"},
                                            std::pair{"import-zones", "zones.xml"}}) {
            const ctl_run run = on(db, {command, sample(list)});
            ASSERT_EQ(run.status, 0) << run.err;
        }
        ASSERT_EQ(pg.exec("UPDATE \"databaseVersion\" SET version = 1"), "");
    }

    // Index names in the current schema, sorted, one a line, "" when there are none. Names ending
    // in "pkey" are left out, which leaves out PostgreSQL's default names for primary-key indexes.
    static std::string indexes_of(const vlm_test::postgres_entries &entries) {
        return postgres_rows(entries,
                             "SELECT indexname FROM pg_indexes WHERE schemaname = current_schema() "
                             "AND indexname NOT LIKE '%pkey' ORDER BY indexname");
    }
};

// init on an empty PostgreSQL database, then the same unique-name cases as on SQLite, with
// PostgreSQL's messages.
TEST_F(KeyportctlPostgresDbTest, InitMakesTheSchemaHoldingEachNameOnce) {
    const vlm_test::postgres_database pg(false);
    const db_args db = postgres_at(pg, "pg");
    const ctl_run init = on(db, {"db", "init"});
    ASSERT_EQ(init.status, 0) << init.err;
    const ctl_run check = on(db, {"db", "check"});
    EXPECT_EQ(check.status, 0) << check.err;
    // find, since each line begins with the database's location, which this test does not know.
    EXPECT_NE(check.out.find(": matches the schema\n"), std::string::npos) << check.out;
    EXPECT_EQ(postgres_rows(pg.entries(), "SELECT version FROM \"databaseVersion\""), "3\n");
    // database() only supplies the SQLite table shapes that give the INSERTs their columns; the
    // SQL runs on the PostgreSQL database.
    expect_names_held_once(
        database(), [&](const std::string &sql) { return pg.exec(sql); }, true);

    // A second init finds the tables it made.
    const ctl_run again = on(db, {"db", "init"});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find(" holds tables already (databaseVersion, hsmKey, keyData, "
                             "keyDependency, keyState, policy, policyKey, zone)"),
              std::string::npos)
        << again.err;
}

// A database with one foreign table must be refused, and init must not add its own tables next to
// it.
TEST_F(KeyportctlPostgresDbTest, InitRefusesADatabaseHoldingTables) {
    const vlm_test::postgres_database pg(false);
    ASSERT_EQ(pg.exec("CREATE TABLE notes (x text)"), "");
    const ctl_run init = on(postgres_at(pg, "pg"), {"db", "init"});
    EXPECT_EQ(init.status, 1);
    EXPECT_NE(init.err.find(" holds tables already (notes); db init makes a key database only "
                            "in an empty one"),
              std::string::npos)
        << init.err;
    // notes is still the only table: init made nothing before refusing.
    EXPECT_EQ(postgres_rows(pg.entries(),
                            "SELECT table_name FROM information_schema.tables WHERE table_schema "
                            "= current_schema()"),
              "notes\n");
}

// Several kinds of damage at once on PostgreSQL: a table, a column, a unique index, and a unique
// index made plain under its declared name.
TEST_F(KeyportctlPostgresDbTest, CheckNamesEverythingMissing) {
    const vlm_test::postgres_database pg(false);
    const db_args db = postgres_at(pg, "pg");
    ASSERT_EQ(on(db, {"db", "init"}).status, 0);
    ASSERT_EQ(pg.exec("DROP TABLE \"keyState\"; ALTER TABLE zone DROP COLUMN \"ttlEndRs\"; DROP "
                      "INDEX \"hsmKeyRepositoryLocator\"; DROP INDEX \"policyName\"; CREATE "
                      "INDEX \"policyName\" ON policy (name)"),
              "");
    const ctl_run check = on(db, {"db", "check"});
    EXPECT_EQ(check.status, 1);
    // The text before the first ": " is the name db check gives the database, so the expected
    // lines can be built from it.
    const std::string where = check.out.substr(0, check.out.find(": "));
    // rfind from position 0 returns 0 only when out starts with the prefix.
    EXPECT_EQ(where.rfind("postgresql dbname=", 0), 0u) << check.out;
    // Out is compared whole, so this order is the one db check reports in: the unique indexes,
    // then the column, then the table.
    EXPECT_EQ(check.out,
              where + ": schema version 3\n" + where +
                  ": missing unique index \"policyName\" on policy (name)\n" + where +
                  ": missing unique index \"hsmKeyRepositoryLocator\" on hsmKey (repository, "
                  "locator)\n" +
                  where + ": missing column \"ttlEndRs\" of table \"zone\"\n" + where +
                  ": missing table \"keyState\"\n");
}

// fill_version_1 leaves the samples in a version 1 PostgreSQL database, which db upgrade must
// raise to 3 without losing a row.
TEST_F(KeyportctlPostgresDbTest, UpgradeFromVersion1) {
    const vlm_test::postgres_database pg;
    const db_args db = postgres_at(pg, "pg");
    fill_version_1(pg, db);
    const std::string rows = postgres_key_rows(pg.entries());
    // Makes sure the import reached the database, so the row comparison below has rows to compare.
    ASSERT_NE(rows.find("|example.org|"), std::string::npos) << rows;

    // Before the upgrade, an ordinary subcommand refuses version 1.
    const ctl_run refused = on(db, {"zones"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("run keyportctl db upgrade first"), std::string::npos);

    const ctl_run upgrade = on(db, {"db", "upgrade"});
    ASSERT_EQ(upgrade.status, 0) << upgrade.err;
    // The test schema has no indexes: each is made.
    for (const char *index : kDeclaredIndexes) {
        EXPECT_NE(upgrade.out.find(std::string("  made the ") + index + "\n"), std::string::npos)
            << index;
    }
    EXPECT_EQ(postgres_key_rows(pg.entries()), rows);
    EXPECT_EQ(postgres_rows(pg.entries(), "SELECT version FROM \"databaseVersion\""), "3\n");
    const ctl_run check = on(db, {"db", "check"});
    EXPECT_EQ(check.status, 0) << check.out;
    const ctl_run zones = on(db, {"zones", "--json"});
    EXPECT_EQ(zones.status, 0) << zones.err;
    // The 3 zones of the sample list, read through the object model.
    EXPECT_EQ(json_of(zones)["zones"].size(), 3u);
}

TEST_F(KeyportctlPostgresDbTest, UpgradeRefusesNamesHeldTwice) {
    const vlm_test::postgres_database pg;
    const db_args db = postgres_at(pg, "pg");
    fill_version_1(pg, db);
    // A zone whose name repeats a sample zone; version 1 holds no unique index, so it goes in.
    ASSERT_EQ(pg.exec(full_row(database(), "zone", {{"id", "1000"}, {"name", "'example.com'"}})),
              "");
    const std::string rows = postgres_key_rows(pg.entries());

    const ctl_run upgrade = on(db, {"db", "upgrade"});
    EXPECT_EQ(upgrade.status, 1);
    // Only the first line is compared, as the text after it names the database's location.
    EXPECT_EQ(upgrade.err.substr(0, upgrade.err.find('\n') + 1),
              "keyportctl: zone name \"example.com\" held 2 times (ids 1, 1000)\n");
    // 1 name: the single zone name held twice.
    EXPECT_NE(upgrade.err.find(" holds 1 names twice or more (listed above); nothing was changed"),
              std::string::npos)
        << upgrade.err;
    // The refusal left rows, version and indexes as they were: version 1, and still no index
    // besides the primary keys.
    EXPECT_EQ(postgres_key_rows(pg.entries()), rows);
    EXPECT_EQ(postgres_rows(pg.entries(), "SELECT version FROM \"databaseVersion\""), "1\n");
    EXPECT_EQ(indexes_of(pg.entries()), "");
}

// SQLite to PostgreSQL, back into another file and from there into a
// second PostgreSQL database: every row as it was, ids and references
// included. (SQLite holds an unsigned 32-bit value as its 32 bits, so a
// copied file may hold -1 where the planted row held 4294967295: the same
// number to the object model, and the same again once back in
// PostgreSQL.) Then the copy takes new records with ids after the copied
// ones.
TEST_F(KeyportctlPostgresDbTest, CopyBothWaysKeepsEveryRow) {
    // The fixture's SQLite file gets the samples and the planted rows, and is the source of every
    // copy here.
    fill(database());
    const std::string rows = sqlite_key_rows(database());
    const vlm_test::postgres_database pg(false);
    const db_args db = postgres_at(pg, "pg");
    // copy takes as its target only a key database that init has made.
    ASSERT_EQ(on(db, {"db", "init"}).status, 0);

    const ctl_run there =
        run_keyportctl({"db", "copy", "--from", "file=" + database(), "--to", entry_of(db)});
    ASSERT_EQ(there.status, 0) << there.err;
    // One count line per table, with parents before the tables that refer to them; the last line
    // names the source and target and is checked apart.
    EXPECT_EQ(there.out.substr(0, there.out.find("copied ")),
              "policy: 2 rows\npolicyKey: 4 rows\nhsmKey: 1 rows\nzone: 3 rows\nkeyData: 1 rows\n"
              "keyDependency: 1 rows\nkeyState: 1 rows\n");
    // Same rows, ids and references, in PostgreSQL as in the file.
    EXPECT_EQ(postgres_key_rows(pg.entries()), rows);
    const ctl_run check = on(db, {"db", "check"});
    EXPECT_EQ(check.status, 0) << check.out;
    // db check gives the target's name, which the last line of the copy output must also use.
    const std::string where = check.out.substr(0, check.out.find(": "));
    EXPECT_EQ(there.out.substr(there.out.rfind("copied ")),
              "copied " + database() + " into " + where + "\n");

    const std::string back = path("back.db");
    // The way back also goes into a file that was made and is empty.
    make_database(back);
    const ctl_run home =
        run_keyportctl({"db", "copy", "--from", entry_of(db), "--to", "file=" + back});
    ASSERT_EQ(home.status, 0) << home.err;
    // Same counts as the first copy, with source and target swapped in the last line.
    EXPECT_EQ(home.out, there.out.substr(0, there.out.find("copied ")) + "copied " + where +
                            " into " + back + "\n");
    // The object model reads each copy as it read the first file.
    for (const char *listing : {"db-keys", "policies", "zones"}) {
        SCOPED_TRACE(listing);
        const json first = json_of(on(sqlite_at(database()), {listing, "--json"}));
        EXPECT_EQ(json_of(on(db, {listing, "--json"})), first);
        EXPECT_EQ(json_of(on(sqlite_at(back), {listing, "--json"})), first);
    }
    // The file copy may hold the 32 bits of 4000000000 as a negative number, yet the object model
    // must still read 4000000000.
    EXPECT_EQ(json_of(on(sqlite_at(back), {"db-keys", "--json"}))["keys"][0]["inception"],
              4000000000u);
    const vlm_test::postgres_database again(false);
    const db_args again_db = postgres_at(again, "again");
    ASSERT_EQ(on(again_db, {"db", "init"}).status, 0);
    // From the copied file into a second PostgreSQL database: the rows must match the first file,
    // as the test's comment says.
    const ctl_run round =
        run_keyportctl({"db", "copy", "--from", "file=" + back, "--to", entry_of(again_db)});
    ASSERT_EQ(round.status, 0) << round.err;
    EXPECT_EQ(postgres_key_rows(again.entries()), rows);

    // New records on the PostgreSQL copy: a policy with its two keys and
    // a zone, numbered on from the largest ids copied.
    std::string policies = vlm_test::read_file(sample("policies.xml"));
    // 14 is the length of name="default", which becomes name="added".
    policies.replace(policies.find("name=\"default\""), 14, "name=\"added\"");
    // Erases from the "classic" policy up to the closing tag, so the imported file holds only the
    // renamed policy.
    policies.erase(policies.find("<Policy name=\"classic\">"),
                   policies.find("</KASP>") - policies.find("<Policy name=\"classic\">"));
    const ctl_run policy = on(db, {"import-policies", write("added.xml", policies)});
    EXPECT_EQ(policy.status, 0) << policy.err;
    // Only the first line is checked: it must say the policy was created and not matched to one of
    // the copied ones.
    EXPECT_EQ(policy.out.substr(0, policy.out.find('\n')), "policy added: created");
    const ctl_run zone =
        on(db, {"import-zones",
                write("zone.xml",
                      "<ZoneList><Zone name=\"added.example\"><Policy>added</Policy>"
                      "<SignerConfiguration>/s</SignerConfiguration><Adapters><Input><File>/i"
                      "</File></Input><Output><File>/o</File></Output></Adapters></Zone>"
                      "</ZoneList>\n")});
    EXPECT_EQ(zone.status, 0) << zone.err;
    // The copy held policies 1 and 2, so the new one is 3; its keys come after the 4 copied policy
    // keys, as 5 and 6.
    EXPECT_EQ(postgres_rows(pg.entries(), "SELECT id FROM policy WHERE name = 'added'"), "3\n");
    EXPECT_EQ(postgres_rows(pg.entries(),
                            "SELECT k.id FROM \"policyKey\" k JOIN policy p ON p.id = "
                            "k.\"policyId\" WHERE p.name = 'added' ORDER BY k.id"),
              "5\n6\n");
    // The new zone is 11, past the copied zone 10, although only 3 zones were copied: ids go on
    // from the largest copied id, not from the count.
    EXPECT_EQ(postgres_rows(pg.entries(),
                            "SELECT z.id, p.id FROM zone z JOIN policy p ON p.id = z.\"policyId\" "
                            "WHERE z.name = 'added.example'"),
              "11|3\n");
}

TEST_F(KeyportctlPostgresDbTest, CopyRefusesATargetThatIsNotAnEmptyKeyDatabase) {
    // The same filled file is the source in every case below.
    fill(database());
    const vlm_test::postgres_database full(false);
    const db_args full_db = postgres_at(full, "full");
    ASSERT_EQ(on(full_db, {"db", "init"}).status, 0);
    // Copying once into full_db leaves it with rows, which is what its case is about.
    ASSERT_EQ(
        run_keyportctl({"db", "copy", "--from", "file=" + database(), "--to", entry_of(full_db)})
            .status,
        0);
    const vlm_test::postgres_database bare(false);
    const db_args bare_db = postgres_at(bare, "bare");
    const std::string old = path("old.db");
    make_version_1(old);
    const std::string rows = path("rows.db");
    make_database(rows);
    // A row in keyState alone, the last table in the copy's order, so the check for rows must
    // reach every table and not stop at the first empty one.
    ASSERT_EQ(sqlite_exec(rows, full_row(rows, "keyState", {{"id", "1"}})), "");

    // state reads the target before and after the copy; any change it can see fails the case.
    const struct {
        const char *what;
        std::string to;
        std::string refusal;
        std::function<std::string()> state;
    } cases[] = {
        {"a PostgreSQL database with rows", entry_of(full_db), " holds rows in \"policy\" already",
         [&] { return postgres_key_rows(full.entries()); }},
        {"a file with rows in its last table", "file=" + rows,
         " holds rows in \"keyState\" already", [&] { return vlm_test::read_file(rows); }},
        {"a PostgreSQL database without tables", entry_of(bare_db),
         " has no table \"databaseVersion\" (not made with keyportctl db init?)",
         [&] { return postgres_rows(bare.entries(), "SELECT count(*) FROM pg_class"); }},
        {"a file of version 1", "file=" + old,
         " is of schema version 1; copy into one made by keyportctl db init (version 3)",
         [&] { return vlm_test::read_file(old); }},
    };
    // Each case must be refused with status 1, nothing on standard output and the target
    // unchanged.
    for (const auto &[what, to, refusal, state] : cases) {
        SCOPED_TRACE(what);
        const std::string before = state();
        const ctl_run copy =
            run_keyportctl({"db", "copy", "--from", "file=" + database(), "--to", to});
        EXPECT_EQ(copy.status, 1);
        EXPECT_EQ(copy.out, "");
        EXPECT_NE(copy.err.find(refusal), std::string::npos) << copy.err;
        EXPECT_EQ(state(), before);
    }
}

// A source the target's schema refuses half-way (a name held twice, from a
// database of version 1) leaves the target without a row.
TEST_F(KeyportctlPostgresDbTest, CopyThatFailsHalfWayCopiesNothing) {
    const std::string old = path("old.db");
    make_version_1(old);
    // fill on a version 1 file, whose lack of unique indexes lets a second "example.org" go in.
    fill(old);
    ASSERT_EQ(sqlite_exec(old, full_row(old, "zone", {{"id", "30"}, {"name", "'example.org'"}})),
              "");
    const vlm_test::postgres_database pg(false);
    const db_args db = postgres_at(pg, "pg");
    ASSERT_EQ(on(db, {"db", "init"}).status, 0);
    const ctl_run copy =
        run_keyportctl({"db", "copy", "--from", "file=" + old, "--to", entry_of(db)});
    EXPECT_EQ(copy.status, 1);
    // The source has four zone rows, the three fill leaves and the duplicate, whose id 30 is the
    // largest; the target's unique index refuses the duplicate.
    EXPECT_NE(copy.err.find("cannot copy row 4 of \"zone\""), std::string::npos) << copy.err;
    // Every table is empty, including policy, policyKey and hsmKey, whose rows come before zone in
    // the copy.
    EXPECT_EQ(postgres_key_rows(pg.entries()),
              "policy:\npolicyKey:\nhsmKey:\nzone:\nkeyData:\nkeyDependency:\nkeyState:\n");
    // Nothing half-made stands in the way of the next copy either.
    ASSERT_EQ(sqlite_exec(old, "DELETE FROM zone WHERE id = 30"), "");
    const ctl_run again =
        run_keyportctl({"db", "copy", "--from", "file=" + old, "--to", entry_of(db)});
    EXPECT_EQ(again.status, 0) << again.err;
    // Row for row, the target now matches the source file.
    EXPECT_EQ(postgres_key_rows(pg.entries()), sqlite_key_rows(old));
}

}  // namespace
}  // namespace ctl_test
