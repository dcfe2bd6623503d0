// keyportctl's command line, and what bad input gets: a one-line error
// naming what and where, the right exit status, no output.
#include <gtest/gtest.h>

#include "tests/fixtures/temp_dir.h"
#include "tests/keyportctl/ctl_fixture.h"

namespace ctl_test {
namespace {

constexpr const char *kSubcommands[] = {
    "keys",         "generate", "remove", "dnskey",  "import-policies",
    "import-zones", "policies", "zones",  "db-keys", "audit"};

// Checks that the general help exits 0, writes nothing to standard error and starts with the usage
// line, that each subcommand has its own line in it, and that each subcommand answers help with
// its own usage even when -h comes before the name or an unknown option follows.
TEST(KeyportctlOptionsTest, EverySubcommandAnswersHelpOnStandardOutput) {
    const ctl_run general = run_keyportctl({"--help"});
    EXPECT_EQ(general.status, 0);
    EXPECT_EQ(general.err, "");
    // rfind with a start position of 0 can only match at position 0, so it returns 0 when the text
    // begins with the prefix and npos otherwise: a prefix test.
    EXPECT_EQ(general.out.rfind("usage: keyportctl ", 0), 0u) << general.out;
    for (const char *name : kSubcommands) {
        // The leading newline with two spaces and the trailing space pin the name to the start of
        // a listed line, so "keys" is not found inside "db-keys" and "zones" is not found inside
        // "import-zones".
        EXPECT_NE(general.out.find(std::string("\n  ") + name + " "), std::string::npos) << name;
        // --help wins wherever it stands, whatever else is wrong.
        for (const auto &args : {std::vector<std::string>{name, "--help"},
                                 std::vector<std::string>{"-h", name, "--no-such"}}) {
            // Each argument list runs in a separate keyportctl process, so one case's output
            // cannot leak into the next.
            const ctl_run run = run_keyportctl(args);
            EXPECT_EQ(run.status, 0) << name;
            EXPECT_EQ(run.err, "") << name;
            // The usage must carry the subcommand's name, e.g. "usage: keyportctl remove ", so "-h
            // remove --no-such" has to give the help of remove and not the general one.
            EXPECT_EQ(run.out.rfind(std::string("usage: keyportctl ") + name + " ", 0), 0u)
                << run.out;
            // Every subcommand's help lists the -c option, so the shared options appear in each
            // one and not only in the general help.
            EXPECT_NE(run.out.find("-c, --config FILE"), std::string::npos) << run.out;
        }
    }
}

// One command line that must be refused before anything is done, with the exact text it has to
// produce.
struct usage_case {
    std::vector<std::string> args;
    const char *error;  // the whole of standard error
};

// Every case must exit 2 with nothing on standard output. Errors found by the general parser point
// to "keyportctl --help", and errors found by a subcommand point to that subcommand's help. The
// cases also fix some rules: password and password_file count as the same entry, so giving both is
// reported as "password" given twice. A missing --db is reported for remove even though -c names
// conf.xml, so the complaint is about --db and not about that file.
TEST(KeyportctlOptionsTest, CommandLinesThatCannotBeUsedExitWithTwo) {
    const usage_case cases[] = {
        {{}, "keyportctl: no subcommand given (see keyportctl --help)\n"},
        {{"frobnicate"}, "keyportctl: unknown subcommand \"frobnicate\" (see keyportctl --help)\n"},
        {{"keys", "--nope"}, "keyportctl: unknown option --nope (see keyportctl --help)\n"},
        {{"keys", "-c"}, "keyportctl: -c needs a value (see keyportctl --help)\n"},
        {{"keys", "--json=yes"}, "keyportctl: --json takes no value (see keyportctl --help)\n"},
        {{"keys", "--bits", "5"},
         "keyportctl keys: does not take --bits (see keyportctl keys --help)\n"},
        {{"keys"},
         "keyportctl keys: needs -c FILE, the repository list (see keyportctl keys --help)\n"},
        {{"policies"},
         "keyportctl policies: needs --db file=PATH (or the entries of a PostgreSQL database) "
         "(see keyportctl policies --help)\n"},
        {{"--db", "nonsense", "zones"},
         "keyportctl zones: --db wants NAME=VALUE, not \"nonsense\" (see keyportctl zones "
         "--help)\n"},
        {{"--db", "colour=red", "zones"},
         "keyportctl zones: unknown database entry \"colour\" (backend, file, timeout, usleep, "
         "host, port, dbname, user, password, password_file, target_session_attrs) (see "
         "keyportctl zones --help)\n"},
        {{"--db", "backend=oracle", "zones"},
         "keyportctl zones: unknown backend \"oracle\" (sqlite or postgresql) (see keyportctl "
         "zones --help)\n"},
        {{"--db", "timeout=5", "zones"},
         "keyportctl zones: --db needs file=PATH for SQLite (see keyportctl zones --help)\n"},
        {{"--db", "file=a.db", "--db", "file=b.db", "zones"},
         "keyportctl zones: --db entry \"file\" is given twice (see keyportctl zones --help)\n"},
        {{"--db", "password=a", "--db", "password_file=b", "zones"},
         "keyportctl zones: --db entry \"password\" is given twice (see keyportctl zones "
         "--help)\n"},
        {{"--db", "file=a.db", "--db", "timeout=abc", "zones"},
         "keyportctl zones: --db timeout wants a whole number above 0, not \"abc\" (see "
         "keyportctl zones --help)\n"},
        {{"--db", "file=a.db", "--db", "timeout=-1", "zones"},
         "keyportctl zones: --db timeout wants a whole number above 0, not \"-1\" (see "
         "keyportctl zones --help)\n"},
        {{"generate", "--algorithm", "8", "--bits", "1024"},
         "keyportctl generate: needs --repository NAME (see keyportctl generate --help)\n"},
        {{"generate", "--repository", "default", "--algorithm", "eight"},
         "keyportctl generate: --algorithm wants a number from 0 to 255 (see keyportctl "
         "generate --help)\n"},
        {{"generate", "--repository", "default", "--algorithm", "8"},
         "keyportctl generate: needs --bits N for algorithm 8 (RSASHA256) (see keyportctl "
         "generate --help)\n"},
        {{"generate", "--repository", "default", "--algorithm", "13", "--bits", "256"},
         "keyportctl generate: algorithm 13 has a fixed size; --bits is for RSA and DSA (see "
         "keyportctl generate --help)\n"},
        {{"generate", "--repository", "default", "--algorithm", "13", "--policy", "default"},
         "keyportctl generate: --policy and --role go together (see keyportctl generate "
         "--help)\n"},
        {{"generate", "--repository", "default", "--algorithm", "13", "--policy", "default",
          "--role", "XSK"},
         "keyportctl generate: --role wants KSK, ZSK or CSK (see keyportctl generate --help)\n"},
        {{"remove"}, "keyportctl remove: needs its ID (see keyportctl remove --help)\n"},
        {{"remove", "ab", "cd"},
         "keyportctl remove: does not know what to do with \"cd\" (see keyportctl remove "
         "--help)\n"},
        {{"remove", "ab", "-c", "conf.xml"},
         "keyportctl remove: needs --db to check that no record uses the key (or --force) (see "
         "keyportctl remove --help)\n"},
        {{"dnskey", "ab", "--ds", "SHA1", "--owner", "example.com"},
         "keyportctl dnskey: --ds wants SHA256 or SHA384 (see keyportctl dnskey --help)\n"},
        {{"dnskey", "ab", "--ds", "sha256"},
         "keyportctl dnskey: --ds needs --owner, the zone the DS record is for (see keyportctl "
         "dnskey --help)\n"},
        {{"import-zones"},
         "keyportctl import-zones: needs its FILE (see keyportctl import-zones "
         "--help)\n"},
    };
    // The cases run in order, and each one starts with no token and no database.
    for (const usage_case &c : cases) {
        const ctl_run run = run_keyportctl(c.args);
        std::string line;
        // Joining the arguments with spaces labels a failing case. The empty command line gives an
        // empty label.
        for (const std::string &arg : c.args) line += arg + " ";
        EXPECT_EQ(run.status, 2) << line;
        EXPECT_EQ(run.err, c.error) << line;
        EXPECT_EQ(run.out, "") << line;
    }
}

// Each case gets the test's token and database; `args` may name files the
// case writes first.
struct bad_input_case {
    // A short name for the case, printed when one of its expectations fails.
    const char *what;
    std::vector<std::string> args;
    std::string error;  // the whole of standard error; {dir} is the test's folder
};

// Adds {dir} expansion to the shared fixture, so the expected messages can name files in the
// test's folder.
class KeyportctlBadInputTest : public KeyportctlTest {
  protected:
    // Each pass finds the first "{dir}" left and replaces its 5 characters with store_.dir(),
    // until none remain. For example, "{dir}/missing.xml" becomes the folder's path followed by
    // "/missing.xml".
    std::string expand(std::string text) const {
        for (size_t at; (at = text.find("{dir}")) != std::string::npos;) {
            text.replace(at, 5, store_.dir());
        }
        return text;
    }
};

// Each case must exit 1, write exactly one expected line to standard error and nothing to standard
// output. After all the cases, the token must still hold no key at all.
TEST_F(KeyportctlBadInputTest, EachGetsOneLineNamingWhatAndWhereAndStatusOne) {
    write("broken.xml", "<Configuration><RepositoryList>\n<Repository name=\"x\">\n");
    write("none.xml", "<Configuration><RepositoryList/></Configuration>\n");
    // The same token as in the test's configuration, but with a PIN it refuses.
    write("badpin.xml", configuration_xml(repository_xml("default", kLabel, "9999")));
    write("nolabel.xml", configuration_xml(repository_xml("default", "no-such-token", kPin)));
    // The configuration is otherwise valid, with the SoftHSM module path replaced by
    // path("missing.so"). No such file is ever written there.
    std::string nomodule = configuration_xml(repository_xml("default", kLabel, kPin));
    nomodule.replace(nomodule.find(vlm_test::softhsm_module()),
                     std::string(vlm_test::softhsm_module()).size(), path("missing.so"));
    write("nomodule.xml", nomodule);
    // An empty file opens as an empty SQLite database. The error is therefore the missing
    // databaseVersion table, not "file is not a database" as for text.db.
    write("empty.db", "");
    write("text.db", "not a database at all, but long enough to look like one's header\n");
    // The document stops inside <Policy>, which is what makes import-zones report the parse error
    // and import nothing.
    write("truncated.xml", "<ZoneList>\n  <Zone name=\"a.example\">\n    <Policy>");
    const std::string conf = config();
    const std::string db = "file=" + database();
    // The messages are compared after {dir} expansion. conf and the sample paths are joined in
    // directly. The remove case passes DEADBEEF, but the message names deadbeef, so IDs are
    // reported in lower case.
    const bad_input_case cases[] = {
        {"missing configuration",
         {"-c", "{dir}/missing.xml", "keys"},
         "keyportctl: cannot read the repository list {dir}/missing.xml: No such file or "
         "directory\n"},
        {"configuration that is a folder",
         {"-c", "{dir}", "keys"},
         "keyportctl: cannot read the repository list {dir}: it is a folder, not a regular file\n"},
        {"malformed configuration",
         {"-c", "{dir}/broken.xml", "keys"},
         "keyportctl: {dir}/broken.xml:3: Premature end of data in tag Repository line 2\n"},
        {"configuration without repositories",
         {"-c", "{dir}/none.xml", "keys"},
         "keyportctl: {dir}/none.xml: names no repository (Configuration/RepositoryList/"
         "Repository with a name, Module and TokenLabel)\n"},
        {"a token that refuses the PIN",
         {"-c", "{dir}/badpin.xml", "keys"},
         "keyportctl: cannot open the tokens of {dir}/badpin.xml: hsm_session_init(): "
         "Incorrect PIN for repository default\n"},
        {"a token label no slot has",
         {"-c", "{dir}/nolabel.xml", "keys"},
         "keyportctl: cannot open the tokens of {dir}/nolabel.xml: hsm_get_slot_id(): could not "
         "find token with the name no-such-token\n"},
        {"a module that does not load",
         {"-c", "{dir}/nomodule.xml", "keys"},
         "keyportctl: cannot open the tokens of {dir}/nomodule.xml: hsm_session_init(): PKCS#11 "
         "module load failed: {dir}/missing.so: No such file or directory\n"},
        {"unknown repository",
         {"-c", conf, "keys", "--repository", "elsewhere"},
         "keyportctl: no repository \"elsewhere\" in " + conf + "\n"},
        {"unknown repository to generate in",
         {"-c", conf, "generate", "--repository", "elsewhere", "--algorithm", "13"},
         "keyportctl: no repository \"elsewhere\" in " + conf + "\n"},
        {"unknown ID to remove",
         {"-c", conf, "remove", "--force", "DEADBEEF"},
         "keyportctl: no key deadbeef on the tokens of " + conf + "\n"},
        {"unknown ID for a DNSKEY",
         {"-c", conf, "dnskey", "deadbeef", "--algorithm", "8"},
         "keyportctl: no key deadbeef on the tokens of " + conf + "\n"},
        {"unknown algorithm",
         {"-c", conf, "generate", "--repository", "default", "--algorithm", "99"},
         "keyportctl: keyport makes no keys for DNSSEC algorithm 99 (it knows 1, 3, 5, 6, 7, 8, "
         "10, 12, 13, 14, 15, 16)\n"},
        {"missing database",
         {"--db", "file={dir}/missing.db", "zones"},
         "keyportctl: cannot open the database {dir}/missing.db: No such file or directory\n"},
        {"a PostgreSQL server that is not there",
         {"--db", "backend=postgresql", "--db", "host={dir}", "zones"},
         "keyportctl: cannot connect to the database postgresql host={dir}: connection to "
         "server on socket \"{dir}/.s.PGSQL.5432\" failed: No such file or directory; Is the "
         "server running locally and accepting connections on that socket?\n"},
        {"database without the schema",
         {"--db", "file={dir}/empty.db", "policies"},
         "keyportctl: the database {dir}/empty.db has no table \"databaseVersion\" (not made "
         "with keyportctl db init?)\n"},
        {"a file that is no database",
         {"--db", "file={dir}/text.db", "db-keys"},
         "keyportctl: cannot read or write the database {dir}/text.db: file is not a database "
         "(SQLite code 26)\n"},
        {"entries from a folder",
         {"--db", "@{dir}", "zones"},
         "keyportctl: cannot read the database entries file {dir}: it is a folder, not a "
         "regular file\n"},
        {"missing document",
         {"--db", db, "import-policies", "{dir}/missing.xml"},
         "keyportctl: cannot read {dir}/missing.xml: No such file or directory\n"},
        {"malformed document",
         {"--db", db, "import-zones", "{dir}/truncated.xml"},
         "keyportctl: {dir}/truncated.xml:3: Extra content at the end of the document; nothing "
         "was imported\n"},
        {"a zone list given as policies",
         {"--db", db, "import-policies", sample("zones.xml")},
         "keyportctl: " + sample("zones.xml") +
             ": the list holds an element other than <Policy> after 0 of them; nothing was "
             "imported\n"},
    };
    // Every case runs against the same fixture token and database, so the check after the loop
    // covers all of them together.
    for (const bad_input_case &c : cases) {
        std::vector<std::string> args;
        // The arguments are expanded too, so a bare "{dir}" becomes the folder itself, as in the
        // cases that pass a folder where a file is expected.
        for (const std::string &arg : c.args) args.push_back(expand(arg));
        const ctl_run run = run_keyportctl(args);
        EXPECT_EQ(run.status, 1) << c.what;
        EXPECT_EQ(run.err, expand(c.error)) << c.what;
        EXPECT_EQ(run.out, "") << c.what;
    }
    // Nothing was written anywhere: the token holds no key.
    EXPECT_EQ(json_of(ctl({"keys", "--json"})),
              json::parse(R"({"keys": [], "keys_without_id": {"default": 0}})"));
}

// A reader that closes its pipe early must not kill keyportctl through SIGPIPE. The command has to
// end with status 1 and a message instead.
TEST_F(KeyportctlBadInputTest, OutputThatCannotBeWrittenFailsTheRun) {
    // The sample documents go in first; the zones written below all name the policy default.
    import_samples();
    // Enough zones that the output outgrows what a pipe holds.
    std::string zones = "<ZoneList>\n";
    // 3000 zones, each listed on its own line of output, so the listing is far longer than the few
    // bytes the reader takes before it closes.
    for (int i = 0; i < 3000; ++i) {
        const std::string name = "zone" + std::to_string(i) + ".example";
        zones += "<Zone name=\"" + name + "\"><Policy>default</Policy><SignerConfiguration>/s/" +
                 name + "</SignerConfiguration><Adapters><Input><File>/u/" + name +
                 "</File></Input><Output><File>/o/" + name + "</File></Output></Adapters></Zone>\n";
    }
    // write returns the new file's path, which import-zones takes as its FILE.
    ASSERT_EQ(ctl({"import-zones", write("many.xml", zones + "</ZoneList>\n")}).status, 0);
    // The reader goes away after a few bytes: the program is not killed by
    // SIGPIPE, and says what happened.
    const ctl_run run =
        run_keyportctl_into_closed_pipe({"--db", "file=" + database(), "zones"}, 10);
    EXPECT_EQ(run.status, 1);
    // The exact message, with status 1 and not death by a signal, shows that the write error was
    // caught and reported.
    EXPECT_EQ(run.err, "keyportctl: cannot write the output: Broken pipe\n");
}

// A change made before the report could be written (standard output on a
// full disk) stands, and says so: the import's rows are in the database,
// the new key's ID reaches the user.
TEST_F(KeyportctlBadInputTest, AChangeMadeBeforeTheOutputFailedIsReported) {
    // Runs keyportctl through /bin/sh -c with the binary as $0, so "$@" holds the test's
    // arguments. exec replaces the shell, so the status seen is keyportctl's own. /dev/full fails
    // every write with "No space left on device".
    const auto onto_full_disk = [](std::vector<std::string> args) {
        args.insert(args.begin(), {"-c", "exec \"$0\" \"$@\" >/dev/full", VLM_KEYPORTCTL_PATH});
        return vlm_test::run_piped("/bin/sh", args);
    };
    // The import commits to the database, and only the report printed afterwards fails.
    const ctl_run imported =
        onto_full_disk({"--db", "file=" + database(), "import-policies", sample("policies.xml")});
    EXPECT_EQ(imported.status, 1);
    EXPECT_EQ(imported.err,
              "keyportctl: import committed; the report could not be written: No "
              "space left on device\n");
    // Two policies are in the database afterwards, read back by a normal run, so the failed report
    // did not undo the commit.
    EXPECT_EQ(json_of(ctl({"policies", "--json"}))["policies"].size(), 2u);

    // The key is generated on the token and recorded in the database before the report fails.
    const ctl_run made =
        onto_full_disk({"-c", config(), "--db", "file=" + database(), "generate", "--repository",
                        "default", "--algorithm", "13", "--policy", "default", "--role", "KSK"});
    EXPECT_EQ(made.status, 1);
    // Exactly one key is recorded: the one made by the run whose output failed.
    const json keys = json_of(ctl({"db-keys", "--json"}));
    ASSERT_EQ(keys["keys"].size(), 1u);
    // The test cannot know the new key's ID in advance, so it reads the ID from the database and
    // expects the error line to carry that same ID.
    EXPECT_EQ(made.err, "keyportctl: key " + keys["keys"][0]["id"].get<std::string>() +
                            " made and recorded; the report could not be written: No space left "
                            "on device\n");
}

}  // namespace
}  // namespace ctl_test
