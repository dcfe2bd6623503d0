// The database the importer fuzz targets store into: the project's schema
// (scripts/testdb.sql) in a fresh SQLite file, made once per process in
// /dev/shm when there is one and removed at exit. Every input runs inside a
// transaction that is rolled back, so each starts from the same rows and no
// input waits for the disk.
#ifndef VLM_FUZZ_IMPORT_FUZZ_H
#define VLM_FUZZ_IMPORT_FUZZ_H

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "db/db.h"
#include "objects/import_list.h"

namespace import_fuzz {

// A broken promise is a finding like a sanitizer report: abort, so that
// libFuzzer keeps the input.
inline void expect(bool holds, const char *target, const char *promise) {
    if (holds) return;
    std::fprintf(stderr, "%s: %s\n", target, promise);
    std::abort();
}

struct database {
    std::string folder;
    std::string file;
    db_configuration_list_t *configuration_list = nullptr;
    db_connection_t *connection = nullptr;
};

inline database &the_database() {
    static database instance;
    return instance;
}

inline void remove_database() {
    database &d = the_database();
    db_connection_free(d.connection);
    db_configuration_list_free(d.configuration_list);
    unlink(d.file.c_str());
    rmdir(d.folder.c_str());
}

inline void add_setting(db_configuration_list_t *list, const char *name, const char *value) {
    db_configuration_t *entry = db_configuration_new();
    expect(entry != nullptr && db_configuration_set_name(entry, name) == DB_OK &&
               db_configuration_set_value(entry, value) == DB_OK &&
               db_configuration_list_add(list, entry) == DB_OK,
           "import fuzz", "cannot configure the database");
}

// The schema's path from this file's: <root>/fuzz/import_fuzz.h.
inline std::string schema_path() {
    std::string path = __FILE__;
    path.resize(path.rfind("/fuzz/"));
    return path + "/scripts/testdb.sql";
}

// Makes the database and returns its connection; `seed_sql` runs after the
// schema. Ends the process when anything fails.
inline const db_connection_t *open_database(const char *seed_sql) {
    database &d = the_database();
    char folder[] = "/dev/shm/vlm-import-fuzz.XXXXXX";
    char fallback[] = "/tmp/vlm-import-fuzz.XXXXXX";
    const char *made = access("/dev/shm", W_OK) == 0 ? mkdtemp(folder) : nullptr;
    if (made == nullptr) made = mkdtemp(fallback);
    expect(made != nullptr, "import fuzz", "cannot make a folder");
    d.folder = made;
    d.file = d.folder + "/import.db";
    std::atexit(remove_database);

    FILE *schema_file = std::fopen(schema_path().c_str(), "rb");
    expect(schema_file != nullptr, "import fuzz", "cannot open scripts/testdb.sql");
    std::string schema;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, schema_file)) > 0;) {
        schema.append(buffer, n);
    }
    std::fclose(schema_file);
    sqlite3 *raw = nullptr;
    const bool made_schema =
        sqlite3_open_v2(d.file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) == SQLITE_OK &&
        sqlite3_exec(raw, schema.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK &&
        (seed_sql == nullptr ||
         sqlite3_exec(raw, seed_sql, nullptr, nullptr, nullptr) == SQLITE_OK);
    sqlite3_close(raw);
    expect(made_schema, "import fuzz", "cannot make the database");

    d.configuration_list = db_configuration_list_new();
    expect(d.configuration_list != nullptr, "import fuzz", "cannot configure the database");
    add_setting(d.configuration_list, "backend", "sqlite");
    add_setting(d.configuration_list, "file", d.file.c_str());
    d.connection = db_connection_new();
    expect(d.connection != nullptr &&
               db_connection_set_configuration_list(d.connection, d.configuration_list) == DB_OK &&
               db_connection_setup(d.connection) == DB_OK &&
               db_connection_connect(d.connection) == DB_OK,
           "import fuzz", "cannot connect to the database");
    return d.connection;
}

// One input's work, rolled back whatever it stored.
template <typename Work>
void in_transaction(const db_connection_t *connection, Work work) {
    expect(db_connection_transaction_begin(connection) == DB_OK, "import fuzz", "cannot begin");
    work();
    expect(db_connection_transaction_rollback(connection) == DB_OK, "import fuzz",
           "cannot roll back");
}

using list_call = int (*)(const db_connection_t *, const char *, size_t, const import_options &,
                          import_report *);

// The names of the elements a pass went through, and whether one came twice.
struct seen_names {
    std::set<std::string> names;
    bool repeated = false;
};

inline void note_name(const import_entry &entry, void *context) {
    if (entry.outcome == import_outcome::refused) return;
    seen_names &seen = *static_cast<seen_names *>(context);
    if (!seen.names.insert(entry.name).second) seen.repeated = true;
}

// The report agrees with the result: a failure says why and where.
inline void check_report(int status, const import_report &report, const char *target) {
    expect((status == DB_OK) == !report.failed, target, "the result and the report disagree");
    if (!report.failed) return;
    expect(report.failure.outcome == import_outcome::refused, target,
           "a failure that is not a refusal");
    expect(!report.failure.why.reason.empty() || report.failure.why.kind != DB_ERROR_KIND_NONE,
           target, "a refusal without a reason");
}

// The document imported twice into one database through `call`, the list
// importer keyportctl runs: the first pass creates, the second reads each
// element over what the first stored. A document that went through once
// goes through again creating nothing, and, when no name repeats in it,
// changing nothing either.
inline void import_twice(const db_connection_t *connection, const char *text, size_t size,
                         list_call call, const char *target) {
    seen_names first_names;
    import_report first;
    const int first_status =
        call(connection, text, size, import_options{note_name, &first_names}, &first);
    check_report(first_status, first, target);
    if (first_status != DB_OK) return;
    import_report second;
    const int second_status = call(connection, text, size, import_options{}, &second);
    check_report(second_status, second, target);
    expect(second_status == DB_OK, target, "a second import fails where the first went through");
    expect(second.created == 0, target, "a second import creates a record");
    expect(second.updated + second.unchanged == first.created + first.updated + first.unchanged,
           target, "a second import goes through another number of elements");
    expect(first_names.repeated || second.updated == 0, target,
           "a second import of a document without repeated names updates a record");
    expect(first_names.repeated || second.policy_keys == 0, target,
           "a second import of a document without repeated names replaces keys");
}

}  // namespace import_fuzz

#endif
