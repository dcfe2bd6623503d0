// Internal to the database layer: what a backend does for db_schema.h and
// for a writer's transaction, reached through its table of operations
// (db_backend_functions.schema). The layer writes the statements; the
// backend runs them and reads its catalog.
#ifndef VLM_DB_SCHEMA_PRIVATE_H
#define VLM_DB_SCHEMA_PRIVATE_H

#include "db/db_schema.h"

struct db_schema_functions {
    // Begins a transaction that holds the database's write lock from its
    // start, so that a second writer waits (up to the timeout) before it
    // reads, rather than failing half-way or writing a row twice.
    int (*transaction_begin_write)(void *data);
    // Runs one statement that takes no values and returns no rows.
    int (*execute)(void *data, const char *sql);
    int (*read_catalog)(void *data, db_catalog *catalog);
    // After explicit ids were written into `table`; may do nothing.
    int (*continue_ids)(void *data, const char *table);
    // Whether the database takes no writes (a read-only file, a standby).
    int (*read_only)(void *data, bool *read_only);
    // Which server answered and where it stands; NULL for a backend that
    // has no servers (read_only tells the rest).
    int (*server_state)(void *data, db_server_state *state);
};

// `text` between `quote` characters, each inner one doubled: a name
// ('"') or a string literal ('\'') of SQL, as both backends write them.
std::string db_schema_quoted(const std::string &text, char quote = '"');

extern const db_schema_functions kDbSqliteSchemaFunctions;
extern const db_schema_functions kDbPostgresqlSchemaFunctions;

#endif
