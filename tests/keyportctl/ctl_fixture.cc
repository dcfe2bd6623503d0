#include "tests/keyportctl/ctl_fixture.h"

#include <sqlite3.h>

#include "common/owned.h"
#include "tests/fixtures/temp_dir.h"

namespace ctl_test {

std::string sample(const char *name) {
    return std::string(VLM_SOURCE_DIR) + "/scripts/sample/" + name;
}

std::string repository_xml(const std::string &name, const std::string &label,
                           const std::optional<std::string> &pin, const std::string &extra) {
    std::string xml = "<Repository name=\"" + name + "\"><Module>" + vlm_test::softhsm_module() +
                      "</Module><TokenLabel>" + label + "</TokenLabel>";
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
    const vlm::owned<sqlite3, sqlite3_close> owner(db);
    ASSERT_EQ(opened, SQLITE_OK);
    char *error = nullptr;
    const int status = sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &error);
    const std::string message = error != nullptr ? error : "";
    sqlite3_free(error);
    ASSERT_EQ(status, SQLITE_OK) << message;
}

}  // namespace

void make_database(const std::string &path) {
    const ctl_run run = run_keyportctl({"--db", "file=" + path, "db", "init"});
    ASSERT_EQ(run.status, 0) << run.err;
}

json json_of(const ctl_run &run) {
    json parsed = json::parse(run.out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << "not JSON:\n" << run.out << run.err;
    return parsed.is_discarded() ? json() : parsed;
}

void KeyportctlTest::SetUp() {
    store_.init_token(kLabel, kPin);
    config_ = write("conf.xml", configuration_xml(repository_xml("default", kLabel, kPin)));
    database_ = path("keys.db");
    make_database(database_);
}

std::string KeyportctlTest::write(const std::string &name, const std::string &text) const {
    vlm_test::write_file(path(name), text);
    return path(name);
}

ctl_run KeyportctlTest::ctl(const std::vector<std::string> &args) const {
    std::vector<std::string> all = {"-c", config_, "--db", "file=" + database_};
    all.insert(all.end(), args.begin(), args.end());
    return run_keyportctl(all);
}

void KeyportctlTest::sql(const std::string &statements) const {
    exec_sql(database_, statements, SQLITE_OPEN_READWRITE);
}

std::string KeyportctlTest::database_bytes() const {
    return vlm_test::read_file(database_);
}

void KeyportctlTest::import_samples() const {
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
