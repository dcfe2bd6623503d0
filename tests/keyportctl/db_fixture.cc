/*
 * Reads and writes key databases past keyportctl for the database tests. sqlite_rows and
 * postgres_rows render query results as the same pipe-separated text, and the *_key_rows functions
 * dump every record table in id order in that form. A dump from one file or backend can therefore
 * be compared string for string with another. full_row asks SQLite for a table's columns and
 * builds an INSERT that fills each of them. KeyportctlDatabaseTest builds --db arguments for
 * SQLite files or PostgreSQL entries files and runs keyportctl with them against the fixture's
 * configuration.
 */
#include "tests/keyportctl/db_fixture.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <functional>
#include <vector>

#include "common/owned.h"
#include "tests/fixtures/temp_dir.h"

namespace ctl_test {

namespace {

using database_ptr = vlm::owned<sqlite3, sqlite3_close>;
using statement_ptr = vlm::owned<sqlite3_stmt, sqlite3_finalize>;
using pg_connection_ptr = vlm::owned<PGconn, PQfinish>;
using pg_result_ptr = vlm::owned<PGresult, PQclear>;

// The tables of a key database that hold its records.
constexpr const char *kRecordTables[] = {"policy",  "policyKey",     "hsmKey",  "zone",
                                         "keyData", "keyDependency", "keyState"};

database_ptr open_file(const std::string &path) {
    sqlite3 *db = nullptr;
    // Opening without SQLITE_OPEN_CREATE makes a missing file an error.
    const int opened = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    database_ptr owner(db);
    EXPECT_EQ(opened, SQLITE_OK) << path;
    // When opening fails, the owner is dropped, which closes the handle sqlite3_open_v2 may have
    // left, and callers receive null.
    return opened == SQLITE_OK ? std::move(owner) : nullptr;
}

// Calls visit for each row of `query` on an open file; false after
// failing the test.
bool each_row(sqlite3 *db, const std::string &query,
              const std::function<void(sqlite3_stmt *)> &visit) {
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db, query.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << query << ": " << sqlite3_errmsg(db);
        return false;
    }
    const statement_ptr statement(raw);
    int status = SQLITE_ROW;
    while ((status = sqlite3_step(raw)) == SQLITE_ROW) visit(raw);
    if (status != SQLITE_DONE) {
        ADD_FAILURE() << query << ": " << sqlite3_errmsg(db);
        return false;
    }
    return true;
}

// The names are wrapped in double quotes but embedded quotes are not doubled, so each name must be
// plain.
std::string quoted_name(const std::string &name) {
    return "\"" + name + "\"";
}

}  // namespace

std::string sqlite_exec(const std::string &path, const std::string &statements) {
    const database_ptr db = open_file(path);
    // An open failure has already failed the test in open_file, and it is also returned as the
    // message.
    if (db == nullptr) return "cannot open " + path;
    char *error = nullptr;
    const int status = sqlite3_exec(db.get(), statements.c_str(), nullptr, nullptr, &error);
    // "failed" stands in when SQLite reports an error without a message.
    const std::string message = error != nullptr ? error : "failed";
    sqlite3_free(error);
    return status == SQLITE_OK ? "" : message;
}

std::string sqlite_rows(const std::string &path, const std::string &query) {
    const database_ptr db = open_file(path);
    std::string rows;
    // An unopened file gives "", the same as a query with no rows, but the test has already
    // failed.
    if (db == nullptr) return rows;
    each_row(db.get(), query, [&](sqlite3_stmt *statement) {
        // sqlite3_column_text turns numbers into text and returns null for SQL NULL. A row (1,
        // NULL, 'x') becomes "1|NULL|x\n".
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
            const unsigned char *text = sqlite3_column_text(statement, i);
            rows += (i > 0 ? "|" : "");
            rows += text != nullptr ? reinterpret_cast<const char *>(text) : "NULL";
        }
        rows += "\n";
    });
    return rows;
}

std::string sqlite_key_rows(const std::string &path) {
    std::string rows;
    for (const char *table : kRecordTables) {
        // Each table's block starts with its name and a colon, as in "policy:\n", and every table
        // listed must have an "id" column.
        rows += std::string(table) + ":\n" +
                sqlite_rows(path, "SELECT * FROM " + quoted_name(table) + " ORDER BY \"id\"");
    }
    return rows;
}

std::string postgres_rows(const vlm_test::postgres_entries &entries, const std::string &query) {
    std::vector<const char *> keywords;
    std::vector<const char *> values;
    for (const auto &[name, value] : entries) {
        keywords.push_back(name.c_str());
        values.push_back(value.c_str());
    }
    // PQconnectdbParams reads both arrays up to a null entry, and expand_dbname 0 keeps a dbname
    // value from being read as a connection string.
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    const pg_connection_ptr connection(PQconnectdbParams(keywords.data(), values.data(), 0));
    if (PQstatus(connection.get()) != CONNECTION_OK) {
        ADD_FAILURE() << PQerrorMessage(connection.get());
        return {};
    }
    const pg_result_ptr result(PQexec(connection.get(), query.c_str()));
    // Only queries that return rows give PGRES_TUPLES_OK, so a statement without a result set is
    // reported as a failure here.
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
        ADD_FAILURE() << query << ": " << PQresultErrorMessage(result.get());
        return {};
    }
    std::string rows;
    for (int row = 0; row < PQntuples(result.get()); ++row) {
        for (int column = 0; column < PQnfields(result.get()); ++column) {
            rows += column > 0 ? "|" : "";
            // PQgetvalue gives "" for NULL, so the null flag is checked to match the "NULL" that
            // sqlite_rows writes.
            rows += PQgetisnull(result.get(), row, column) != 0
                        ? "NULL"
                        : PQgetvalue(result.get(), row, column);
        }
        rows += "\n";
    }
    return rows;
}

std::string postgres_key_rows(const vlm_test::postgres_entries &entries) {
    std::string rows;
    for (const char *table : kRecordTables) {
        rows += std::string(table) + ":\n" +
                postgres_rows(entries, "SELECT * FROM " + quoted_name(table) + " ORDER BY \"id\"");
    }
    return rows;
}

std::string full_row(const std::string &path, const std::string &table,
                     const std::map<std::string, std::string> &values) {
    const database_ptr db = open_file(path);
    std::string columns;
    std::string literals;
    size_t given = 0;
    if (db != nullptr) {
        each_row(
            db.get(), "PRAGMA table_info(" + quoted_name(table) + ")",
            [&](sqlite3_stmt *statement) {
                const std::string name =
                    reinterpret_cast<const char *>(sqlite3_column_text(statement, 1));
                const unsigned char *type = sqlite3_column_text(statement, 2);
                // A declared type containing "TEXT" gets '' and any other gets 0. A column
                // declared VARCHAR or without a type therefore gets 0.
                const bool text = type != nullptr &&
                                  std::string(reinterpret_cast<const char *>(type)).find("TEXT") !=
                                      std::string::npos;
                const auto value = values.find(name);
                // `given` counts the columns that found a value, so a key in `values` that matches
                // no column leaves it short of values.size().
                given += value != values.end() ? 1 : 0;
                columns += (columns.empty() ? "" : ", ") + quoted_name(name);
                // For a table with columns id INTEGER and name TEXT and values {"id": "7"}, this
                // yields ("id", "name") and (7, '').
                literals += (literals.empty() ? "" : ", ") + (value != values.end() ? value->second
                                                              : text                ? "''"
                                                                                    : "0");
            });
    }
    // A value for a column the table lacks is a mistake of the test.
    EXPECT_EQ(given, values.size()) << "a column of " << table << " is misnamed";
    // When the file cannot be opened, both lists are empty and the statement reads INSERT INTO "t"
    // () VALUES ();.
    return "INSERT INTO " + quoted_name(table) + " (" + columns + ") VALUES (" + literals + ");\n";
}

db_args KeyportctlDatabaseTest::postgres_at(const vlm_test::postgres_database &database,
                                            const std::string &name) const {
    // Every entry is copied as NAME=VALUE except the password. The password is written to an
    // owner-only file with a trailing newline, and a password_file entry naming that file takes
    // its place.
    std::string entries = "# a database of the test run's server\nbackend=postgresql\n";
    for (const auto &[entry, value] : database.entries()) {
        entries += entry == "password"
                       ? "password_file=" + write_private(name + ".password", value + "\n") + "\n"
                       : entry + "=" + value + "\n";
    }
    // The leading "@" makes keyportctl read the entries from the file that follows.
    return {"--db", "@" + write(name + ".entries", entries)};
}

ctl_run KeyportctlDatabaseTest::on(const db_args &db, const std::vector<std::string> &args) const {
    // Like ctl, but with the given database arguments in place of the fixture's own database.
    std::vector<std::string> all = {"-c", config()};
    all.insert(all.end(), db.begin(), db.end());
    all.insert(all.end(), args.begin(), args.end());
    return run_keyportctl(all);
}

void KeyportctlDatabaseTest::make_version_1(const std::string &path) const {
    // The script runs through /bin/bash with the target path as its only argument.
    const ctl_run made = vlm_test::run_piped(
        "/bin/bash", {std::string(VLM_SOURCE_DIR) + "/scripts/make-testdb.sh", path});
    ASSERT_EQ(made.status, 0) << made.err;
}

}  // namespace ctl_test
