// A private SoftHSM token, its repository list and a fresh SQLite key
// database for each keyportctl test, and the helpers the tests share.
#ifndef VLM_TESTS_KEYPORTCTL_CTL_FIXTURE_H
#define VLM_TESTS_KEYPORTCTL_CTL_FIXTURE_H

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fixtures/softhsm_fixture.h"
#include "tests/keyportctl/ctl_runner.h"

namespace ctl_test {

using json = nlohmann::json;

// scripts/sample/NAME, the main job's policy and zone lists.
std::string sample(const char *name);

// One <Repository> element on a SoftHSM token (through `module`: our test
// module forwards to it); without a PIN element when pin is nullopt.
std::string repository_xml(const std::string &name, const std::string &label,
                           const std::optional<std::string> &pin, const std::string &extra = "",
                           const std::string &module = vlm_test::softhsm_module());
// A whole repository list around such elements.
std::string configuration_xml(const std::string &repositories);

// A fresh key database in an SQLite file, made by keyportctl db init.
void make_database(const std::string &path);

// Parsed standard output of a run; fails the test (and gives null) when it
// is not one JSON document.
json json_of(const ctl_run &run);

class KeyportctlTest : public vlm_test::SoftHsmTest {
  protected:
    static constexpr const char *kLabel = "ctl-token";
    static constexpr const char *kPin = "1234";

    void SetUp() override;

    // A file in the test's folder.
    std::string path(const std::string &name) const { return store_.dir() + "/" + name; }
    // Writes a file into the test's folder; its path.
    std::string write(const std::string &name, const std::string &text) const;
    // The same, readable by its owner alone, as a file of a password or PIN
    // must be.
    std::string write_private(const std::string &name, const std::string &text) const;

    const std::string &config() const { return config_; }
    const std::string &database() const { return database_; }

    // keyportctl -c CONFIG --db file=DATABASE ARGS...
    ctl_run ctl(const std::vector<std::string> &args) const;

    // Runs SQL on the database file directly, past keyportctl, to plant
    // or change rows; fails the test when it fails.
    void sql(const std::string &statements) const;
    // The database file's bytes: a rolled-back import leaves them as they
    // were.
    std::string database_bytes() const;

    // Past keyportctl, as a stop half-way or another program leaves a token:
    // destroys the object of `object_class` (CKO_PRIVATE_KEY or
    // CKO_PUBLIC_KEY) of key `id` on the fixture's token, or gives every
    // object of the key another label. Fails the test when there is none.
    void destroy_key_object(const std::string &id, unsigned long object_class) const;
    void relabel_key(const std::string &id, const std::string &label) const;

    // Imports the sample policies (and zones); fails the test otherwise.
    void import_samples() const;
    // generate with these arguments; the printed ID, or "" after failing
    // the test.
    std::string generate(const std::vector<std::string> &args) const;

  private:
    std::string config_;
    std::string database_;
};

}  // namespace ctl_test

#endif
