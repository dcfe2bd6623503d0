// Tables, indexes and the catalog, for the layers above that make, check
// and upgrade a database (keyportctl's db commands): they describe what a
// database should hold, the layer writes it in its backend's SQL and reads
// back what a database holds. The object model itself never creates,
// alters or drops a table. Failures are recorded on the connection as any
// request's are (db_error.h); nothing is thrown.
#ifndef VLM_DB_SCHEMA_H
#define VLM_DB_SCHEMA_H

#include <string>
#include <vector>

#include "db/db.h"

// One column. DB_TYPE_PRIMARY_KEY is the id the database gives new rows,
// DB_TYPE_ANY a reference to another table's id; the other number types
// take 64 bits, so that unsigned 32-bit values keep their number.
struct db_column_definition {
    std::string name;
    db_type_t type = DB_TYPE_EMPTY;
    bool not_null = false;
};

struct db_index_definition {
    std::string name;
    std::vector<std::string> columns;
    bool unique = false;
};

struct db_table_definition {
    std::string name;
    std::vector<db_column_definition> columns;
    std::vector<db_index_definition> indexes;
};

// An index as a database holds it.
struct db_catalog_index {
    std::string name;
    std::string table;
    std::vector<std::string> columns;
    bool unique = false;
};

// What a database holds: its tables with their columns in order, and its
// indexes (not those a primary key makes by itself).
struct db_catalog {
    std::vector<std::pair<std::string, std::vector<std::string>>> tables;
    std::vector<db_catalog_index> indexes;

    const std::vector<std::string> *columns_of(const std::string &table) const;
};

// Makes the table (without its indexes), or one index of `table`; drops an
// index by name.
int db_schema_create_table(const db_connection_t *connection, const db_table_definition &table);
int db_schema_create_index(const db_connection_t *connection, const std::string &table,
                           const db_index_definition &index);
int db_schema_drop_index(const db_connection_t *connection, const std::string &name);
// Reads what the database holds into *catalog.
int db_schema_read_catalog(const db_connection_t *connection, db_catalog *catalog);
// After rows were written with their ids given: the ids the database gives
// new rows of `table` continue after the largest one stored.
int db_schema_continue_ids(const db_connection_t *connection, const std::string &table);

// Whether the database takes no writes: a file opened read-only, a
// PostgreSQL server in recovery (a standby).
int db_schema_read_only(const db_connection_t *connection, bool *read_only);

// A standby as the primary sees it.
struct db_standby_state {
    std::string name;        // its application_name
    std::string state;       // "streaming", "catchup", ...
    std::string sync;        // "sync", "async", "potential" or "quorum"
    long long behind = -1;   // bytes the primary wrote that it has not replayed; -1 unknown
    std::string replay_lag;  // as the server writes an interval; "" when none is known
};

// Which server answered a connection, and where it stands.
struct db_server_state {
    // The server that answered, as messages name it ("\"/run/pg\" port
    // 5432"); "" for a file.
    std::string server;
    bool primary = true;  // takes writes
    // A primary's standbys. Without the right to see them (a role that is
    // neither superuser nor member of pg_read_all_stats), their positions
    // are unknown.
    std::vector<db_standby_state> standbys;
    // On a standby: bytes received and not yet replayed (-1 unknown), and
    // how long ago the last transaction it replayed was committed.
    long long unreplayed = -1;
    std::string replay_delay;
};

// Fills *state for the connection: for a file, only whether it takes
// writes.
int db_schema_server_state(const db_connection_t *connection, db_server_state *state);

// The statements db_schema_create_table and db_schema_create_index run, in
// the connection's dialect; "" without a backend that writes SQL.
std::string db_schema_table_text(const db_connection_t *connection,
                                 const db_table_definition &table);
std::string db_schema_index_text(const db_connection_t *connection, const std::string &table,
                                 const db_index_definition &index);

#endif
