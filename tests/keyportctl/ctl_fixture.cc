/*
 * Sets up each keyportctl test and holds the helpers its tests call. SetUp initializes the SoftHSM
 * token with kLabel and kPin, writes a configuration naming that token with its PIN, and makes an
 * empty key database through keyportctl itself. Every later ctl call then runs against that pair
 * of files. generate, import_samples and make_database check a run's exit status and output before
 * the test goes on. Changes made past keyportctl go through SQLite for rows and through a PKCS#11
 * user session for key objects, so tests can plant states that keyportctl itself would not leave.
 */
#include "tests/keyportctl/ctl_fixture.h"

#include <sqlite3.h>

#include <filesystem>

#include "common/owned.h"
#include "tests/fixtures/cryptoki.h"
#include "tests/fixtures/temp_dir.h"

namespace ctl_test {

std::string sample(const char *name) {
    // The prefix is the source tree path that the build defines as VLM_SOURCE_DIR;
    // sample("zones.xml") gives that path followed by "/scripts/sample/zones.xml".
    return std::string(VLM_SOURCE_DIR) + "/scripts/sample/" + name;
}

std::string repository_xml(const std::string &name, const std::string &label,
                           const std::optional<std::string> &pin, const std::string &extra,
                           const std::string &module) {
    // Values are pasted in as given, without XML escaping, so each must be plain text. `extra` is
    // appended after the optional PIN, so any elements it holds end up inside this Repository.
    std::string xml = "<Repository name=\"" + name + "\"><Module>" + module +
                      "</Module><TokenLabel>" + label + "</TokenLabel>";
    // nullopt writes no PIN element at all, while an empty string writes an empty one.
    if (pin) xml += "<PIN>" + *pin + "</PIN>";
    return xml + extra + "</Repository>\n";
}

std::string configuration_xml(const std::string &repositories) {
    return "<?xml version=\"1.0\"?>\n<Configuration>\n<RepositoryList>\n" + repositories +
           "</RepositoryList>\n</Configuration>\n";
}

namespace {

// Runs SQL on the file, made when `flags` allow it.
void exec_sql(const std::string &path, const std::string &statements, int flags) {
    sqlite3 *db = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    // The owner takes the handle before the status check because sqlite3_open_v2 can hand back a
    // handle even when it fails, and that handle still has to be closed when the assertion returns
    // early.
    const vlm::owned<sqlite3, sqlite3_close> owner(db);
    ASSERT_EQ(opened, SQLITE_OK);
    char *error = nullptr;
    const int status = sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &error);
    // The message is copied before sqlite3_free releases it, so the assertion below can still
    // print it.
    const std::string message = error != nullptr ? error : "";
    sqlite3_free(error);
    ASSERT_EQ(status, SQLITE_OK) << message;
}

}  // namespace

void make_database(const std::string &path) {
    // This runs without -c, so only the database argument reaches keyportctl.
    const ctl_run run = run_keyportctl({"--db", "file=" + path, "db", "init"});
    ASSERT_EQ(run.status, 0) << run.err;
}

json json_of(const ctl_run &run) {
    // With exceptions turned off, bad input yields a discarded value instead of a throw. Such a
    // value is swapped for a null json so that callers never see a discarded value.
    json parsed = json::parse(run.out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << "not JSON:\n" << run.out << run.err;
    return parsed.is_discarded() ? json() : parsed;
}

void KeyportctlTest::SetUp() {
    store_.init_token(kLabel, kPin);
    // The token is initialized first, and the PIN goes into the configuration so that runs use it
    // from there.
    config_ = write("conf.xml", configuration_xml(repository_xml("default", kLabel, kPin)));
    database_ = path("keys.db");
    make_database(database_);
}

namespace {

// Calls `change` with a user session on the fixture's token and each
// object of key `id` (of `object_class`, or of either key class for 0);
// fails the test when there is none.
template <typename Change>
void each_key_object(const std::string &label, const std::string &pin, const std::string &id,
                     CK_OBJECT_CLASS object_class, Change change) {
    vlm_test::cryptoki_module module(vlm_test::softhsm_module());
    ASSERT_TRUE(module.ok());
    const std::optional<CK_SLOT_ID> slot = module.find_token(label);
    ASSERT_TRUE(slot.has_value());
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(module.open_user_session(*slot, pin, &session), CKR_OK);
    std::vector<CK_BYTE> bytes;
    // Each pair of hex digits becomes one byte, so "0a1b" gives {0x0a, 0x1b}. A trailing odd digit
    // is dropped, and stoul throws on a pair that is not hex.
    for (size_t i = 0; i + 1 < id.size(); i += 2) {
        bytes.push_back(static_cast<CK_BYTE>(std::stoul(id.substr(i, 2), nullptr, 16)));
    }
    CK_FUNCTION_LIST_PTR p11 = module.get();
    size_t changed = 0;
    // Private keys are searched before public ones. An object_class of 0 lets both classes through
    // the filter below.
    for (CK_OBJECT_CLASS each : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
        if (object_class != 0 && each != object_class) continue;
        CK_ATTRIBUTE find[] = {{CKA_CLASS, &each, sizeof(each)},
                               {CKA_ID, bytes.data(), bytes.size()}};
        ASSERT_EQ(p11->C_FindObjectsInit(session, find, 2), CKR_OK);
        // Only the first 8 matches of each class are fetched, so at most 16 objects are changed.
        CK_OBJECT_HANDLE handles[8];
        CK_ULONG found = 0;
        ASSERT_EQ(p11->C_FindObjects(session, handles, 8, &found), CKR_OK);
        // The search is ended before `change` runs, so no find operation is still open on the
        // session while objects are destroyed or relabeled.
        ASSERT_EQ(p11->C_FindObjectsFinal(session), CKR_OK);
        for (CK_ULONG i = 0; i < found; ++i) {
            EXPECT_EQ(change(p11, session, handles[i]), CKR_OK);
            ++changed;
        }
    }
    // `changed` counts every object handed to `change`, whether or not the call returned CKR_OK.
    EXPECT_GT(changed, 0u) << "no object of key " << id;
    p11->C_CloseSession(session);
}

}  // namespace

void KeyportctlTest::destroy_key_object(const std::string &id, unsigned long object_class) const {
    each_key_object(kLabel, kPin, id, object_class,
                    [](CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session,
                       CK_OBJECT_HANDLE object) { return p11->C_DestroyObject(session, object); });
}

void KeyportctlTest::relabel_key(const std::string &id, const std::string &label) const {
    each_key_object(
        kLabel, kPin, id, 0,
        [&](CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
            // The copy gives the attribute a non-const buffer. The label goes in without a
            // terminator, since its length is given separately.
            std::string text = label;
            CK_ATTRIBUTE attribute = {CKA_LABEL, text.data(), text.size()};
            return p11->C_SetAttributeValue(session, object, &attribute, 1);
        });
}

std::string KeyportctlTest::write(const std::string &name, const std::string &text) const {
    // The path is built again for the return value and names the same file that was written.
    vlm_test::write_file(path(name), text);
    return path(name);
}

std::string KeyportctlTest::write_private(const std::string &name, const std::string &text) const {
    const std::string file = write(name, text);
    // The permissions are replaced, not added to, leaving 0600 whatever the file had before.
    std::filesystem::permissions(
        file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return file;
}

ctl_run KeyportctlTest::ctl(const std::vector<std::string> &args) const {
    // The fixture's configuration and database come first, and the test's own arguments follow
    // them.
    std::vector<std::string> all = {"-c", config_, "--db", "file=" + database_};
    all.insert(all.end(), args.begin(), args.end());
    return run_keyportctl(all);
}

void KeyportctlTest::sql(const std::string &statements) const {
    // SQLITE_OPEN_CREATE is left out, so a missing database file fails the test instead of being
    // made empty.
    exec_sql(database_, statements, SQLITE_OPEN_READWRITE);
}

std::string KeyportctlTest::database_bytes() const {
    return vlm_test::read_file(database_);
}

void KeyportctlTest::import_samples() const {
    // Policies are imported before zones, and the first failing run returns from the helper
    // without trying the next.
    for (const auto &[command, file] :
         {std::pair{"import-policies", "policies.xml"}, std::pair{"import-zones", "zones.xml"}}) {
        const ctl_run run = ctl({command, sample(file)});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
    }
}

std::string KeyportctlTest::generate(const std::vector<std::string> &args) const {
    std::vector<std::string> all = {"generate"};
    all.insert(all.end(), args.begin(), args.end());
    const ctl_run run = ctl(all);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // One line: the new key's ID.
    if (run.status != 0 || run.out.size() != 33 || run.out.back() != '\n') {
        ADD_FAILURE() << "generate printed: " << run.out;
        return "";
    }
    return run.out.substr(0, 32);
}

}  // namespace ctl_test
