// Key databases beside the fixture's own: more SQLite files, databases of
// the test run's PostgreSQL server reached through an entries file as
// scripts/start-postgres.sh leaves one, and direct SQL on SQLite files to
// plant rows or break a schema past keyportctl.
#ifndef VLM_TESTS_KEYPORTCTL_DB_FIXTURE_H
#define VLM_TESTS_KEYPORTCTL_DB_FIXTURE_H

#include <map>
#include <string>
#include <vector>

#include "tests/fixtures/postgres_server.h"
#include "tests/keyportctl/ctl_fixture.h"

namespace ctl_test {

// keyportctl's --db arguments for one database.
using db_args = std::vector<std::string>;

// Runs SQL on an SQLite file; "" on success, else SQLite's message.
std::string sqlite_exec(const std::string &path, const std::string &statements);
// The rows of `query`, one line each, the columns parted by '|' (NULL as
// "NULL"); fails the test when the query fails.
std::string sqlite_rows(const std::string &path, const std::string &query);
// Every row of every table of a key database, table by table in id order:
// what a copy or an upgrade must keep. The version row is left out.
std::string sqlite_key_rows(const std::string &path);
// sqlite_rows and sqlite_key_rows on a PostgreSQL database, in the same
// form: a copy between the backends gives the same text.
std::string postgres_rows(const vlm_test::postgres_entries &entries, const std::string &query);
std::string postgres_key_rows(const vlm_test::postgres_entries &entries);
// An INSERT of one row of `table` that gives every column the file's table
// has (as PRAGMA table_info lists them): `values` by column name as SQL
// literals, 0 or '' for the rest, so that the object model can read the row
// back.
std::string full_row(const std::string &path, const std::string &table,
                     const std::map<std::string, std::string> &values);

class KeyportctlDatabaseTest : public KeyportctlTest {
  protected:
    static db_args sqlite_at(const std::string &file) { return {"--db", "file=" + file}; }
    // An entries file for `database` (the password in a file of its own),
    // named after `name` in the test's folder.
    db_args postgres_at(const vlm_test::postgres_database &database, const std::string &name) const;

    // keyportctl -c CONFIG DB... ARGS...
    ctl_run on(const db_args &db, const std::vector<std::string> &args) const;
    // A version-1 database at `path`, made by scripts/make-testdb.sh run
    // as a program; fails the test otherwise.
    void make_version_1(const std::string &path) const;
};

}  // namespace ctl_test

#endif
