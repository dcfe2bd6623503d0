// keyportctl's side of the key database's schema: its version, and making,
// checking, upgrading and copying a database from the object model's
// declarations (objects/object_schema.h), written in each backend's SQL by
// the database layer (db/db_schema.h).
#ifndef VLM_TOOLS_KEYPORTCTL_SCHEMA_H
#define VLM_TOOLS_KEYPORTCTL_SCHEMA_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/keyportctl_database.h"

namespace keyportctl {

// The version the database's "databaseVersion" row holds, or why it cannot
// be told (a failed read, no row, more than one).
struct schema_version {
    std::optional<uint32_t> version;
    std::string why;
};
schema_version read_schema_version(const open_database &database);
// "the database D is of schema version V, newer than this keyportctl knows
// (K)", for a version above this build's.
std::string newer_than_known(const open_database &database, uint32_t version);

// Makes every table and index and the version row in a database without
// tables, in one transaction; kSuccess, or kFailure after saying why (a
// database that holds tables names them).
int init_schema(const open_database &database);

// What `db check` found: the database's version, whether it takes writes,
// and every declared table, column or index it lacks.
struct schema_report {
    schema_version version;
    bool read_only = false;
    std::vector<std::string> missing;
};
// kSuccess with the report filled, or kFailure after saying why the
// database could not be read.
int check_schema(const open_database &database, schema_report &report);

// Runs the steps from the database's version to this build's, each in one
// writer's transaction, printing each step; kSuccess, or kFailure after
// saying why (rows that break a name held once are listed, and nothing is
// changed).
int upgrade_schema(const open_database &database);

// Copies every row of every table from `from` into `to`, a database made by
// `db init` that holds no rows yet, keeping ids, in one transaction on `to`;
// then checks the counts. Prints a line per table.
int copy_database(const open_database &from, const open_database &to);

}  // namespace keyportctl

#endif
