// The PostgreSQL backend's schema operations: DDL, the catalog read from
// information_schema and pg_index, and identities continued after copied
// ids. (A writer's transaction is in db_backend_postgresql.cc, beside the
// other transactions.)
#include <cstdlib>
#include <string>

#include "db/db_backend_postgresql_private.h"
#include "db/db_schema_private.h"

namespace {

// Copies exactly PQgetlength bytes rather than stopping at a NUL. For a SQL NULL, libpq gives an
// empty string of length 0, so a NULL cell reads as "".
std::string text_of(const PGresult *result, int row, int column) {
    return std::string(PQgetvalue(result, row, column),
                       static_cast<size_t>(PQgetlength(result, row, column)));
}

// Runs one statement with no parameters as a write. Success means only that a result came back; no
// rows or counts are looked at.
int execute(void *data, const char *sql) {
    db_backend_postgresql_t *backend = db_backend_postgresql_usable(data);
    if (backend == nullptr) return DB_ERROR;
    return db_backend_postgresql_run_simple(backend, sql, db_pg_request::write) != nullptr
               ? DB_OK
               : DB_ERROR;
}

// Fills the catalog from two queries: the columns of each table, then the columns of each declared
// index. It appends to whatever the catalog already holds and clears nothing. If either query
// fails it returns DB_ERROR, possibly after the column entries are already in.
int read_catalog(void *data, db_catalog *catalog) {
    db_backend_postgresql_t *backend = db_backend_postgresql_usable(data);
    if (backend == nullptr) return DB_ERROR;
    const db::pg_result_ptr columns(db_backend_postgresql_run_simple(
        backend,
        "SELECT table_name, column_name FROM information_schema.columns WHERE table_schema = "
        "current_schema() ORDER BY table_name, ordinal_position",
        db_pg_request::read));
    if (columns == nullptr) return DB_ERROR;
    for (int row = 0; row < PQntuples(columns.get()); ++row) {
        const std::string table = text_of(columns.get(), row, 0);
        // A new table entry starts only when the name differs from the last one. This groups
        // correctly only because the query sorts by table_name; without that order, one table
        // would be split into several entries.
        if (catalog->tables.empty() || catalog->tables.back().first != table) {
            catalog->tables.emplace_back(table, std::vector<std::string>{});
        }
        // Columns arrive in ordinal_position order, so each table's list keeps its declared column
        // order.
        catalog->tables.back().second.push_back(text_of(columns.get(), row, 1));
    }
    // One row per column of an index, in the index's order; the primary
    // key's own index is not a declared one.
    const db::pg_result_ptr indexes(db_backend_postgresql_run_simple(
        backend,
        "SELECT i.relname, t.relname, x.indisunique, a.attname FROM pg_index x"
        " JOIN pg_class i ON i.oid = x.indexrelid JOIN pg_class t ON t.oid = x.indrelid"
        " JOIN pg_namespace n ON n.oid = t.relnamespace"
        " JOIN LATERAL unnest(x.indkey) WITH ORDINALITY AS k(attnum, position) ON true"
        " JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = k.attnum"
        " WHERE n.nspname = current_schema() AND NOT x.indisprimary"
        " ORDER BY i.relname, k.position",
        db_pg_request::read));
    if (indexes == nullptr) return DB_ERROR;
    for (int row = 0; row < PQntuples(indexes.get()); ++row) {
        const std::string name = text_of(indexes.get(), row, 0);
        // Same grouping as the tables, keyed on the index name and relying on ORDER BY i.relname.
        // The table and the uniqueness flag are taken from the first row of each index.
        if (catalog->indexes.empty() || catalog->indexes.back().name != name) {
            catalog->indexes.push_back(
                {name, text_of(indexes.get(), row, 1), {}, text_of(indexes.get(), row, 2) == "t"});
        }
        catalog->indexes.back().columns.push_back(text_of(indexes.get(), row, 3));
    }
    return DB_OK;
}

// For ids 1, 5 and 9 this calls setval(…, 10, false), so the next identity value is 10. An empty
// table gives setval(…, 1, false). The table name is quoted as an identifier and then again as a
// string literal. pg_get_serial_sequence takes the identifier's text as its argument, so a table
// ab is passed as '"ab"'.
int continue_ids(void *data, const char *table) {
    db_backend_postgresql_t *backend = db_backend_postgresql_usable(data);
    if (backend == nullptr) return DB_ERROR;
    // The identity's next value is one past the largest id stored (1 for
    // an empty table), as it would be had the rows come in one by one.
    const std::string sql =
        "SELECT setval(pg_get_serial_sequence(" + db_schema_quoted(db_schema_quoted(table), '\'') +
        ", 'id'), COALESCE(max(\"id\"), 0) + 1, false) FROM " + db_schema_quoted(table);
    return db_backend_postgresql_run_simple(backend, sql.c_str(), db_pg_request::write) != nullptr
               ? DB_OK
               : DB_ERROR;
}

// The answer is true only for exactly one row reading "t". Any other result shape counts as
// writable.
int read_only(void *data, bool *answer) {
    db_backend_postgresql_t *backend = db_backend_postgresql_usable(data);
    if (backend == nullptr) return DB_ERROR;
    // A standby is in recovery for as long as it follows a primary.
    const db::pg_result_ptr result(db_backend_postgresql_run_simple(
        backend, "SELECT pg_is_in_recovery()", db_pg_request::read));
    if (result == nullptr) return DB_ERROR;
    *answer = PQntuples(result.get()) == 1 && text_of(result.get(), 0, 0) == "t";
    return DB_OK;
}

// Returns -1 for SQL NULL. strtoll has no end check here, so text that is not a number reads as 0.
long long number_or_unknown(const PGresult *result, int row, int column) {
    if (PQgetisnull(result, row, column)) return -1;
    return std::strtoll(PQgetvalue(result, row, column), nullptr, 10);
}

// Asks the server whether it is in recovery, then fills a fresh state one of two ways. A standby
// reports how far replay lags behind what it received. A primary reports one entry per connected
// standby.
int server_state(void *data, db_server_state *state) {
    db_backend_postgresql_t *backend = db_backend_postgresql_usable(data);
    if (backend == nullptr) return DB_ERROR;
    const db::pg_result_ptr recovery(db_backend_postgresql_run_simple(
        backend, "SELECT pg_is_in_recovery()", db_pg_request::read));
    // The connection is checked before PQhost and PQport read the host and port from it.
    if (recovery == nullptr || backend->connection == nullptr) return DB_ERROR;
    *state = db_server_state{};
    state->server =
        std::string("\"") + PQhost(backend->connection) + "\" port " + PQport(backend->connection);
    // Anything other than a single "t" counts as a primary, so an unclear answer takes the primary
    // path.
    state->primary = PQntuples(recovery.get()) != 1 || text_of(recovery.get(), 0, 0) != "t";
    if (!state->primary) {
        const db::pg_result_ptr standby(db_backend_postgresql_run_simple(
            backend,
            "SELECT pg_wal_lsn_diff(pg_last_wal_receive_lsn(), pg_last_wal_replay_lsn())::bigint,"
            " COALESCE((now() - pg_last_xact_replay_timestamp())::text, '')",
            db_pg_request::read));
        // A standby's lag query must return exactly one row. Its NULL lag becomes -1 and its
        // unknown delay becomes "".
        if (standby == nullptr || PQntuples(standby.get()) != 1) return DB_ERROR;
        state->unreplayed = number_or_unknown(standby.get(), 0, 0);
        state->replay_delay = text_of(standby.get(), 0, 1);
        return DB_OK;
    }
    const db::pg_result_ptr standbys(db_backend_postgresql_run_simple(
        backend,
        "SELECT application_name, COALESCE(state, ''), COALESCE(sync_state, ''),"
        " pg_wal_lsn_diff(pg_current_wal_lsn(), replay_lsn)::bigint,"
        " COALESCE(replay_lag::text, '') FROM pg_stat_replication ORDER BY application_name",
        db_pg_request::read));
    if (standbys == nullptr) return DB_ERROR;
    // Standbys are listed in application_name order, and each NULL byte lag becomes -1.
    for (int row = 0; row < PQntuples(standbys.get()); ++row) {
        state->standbys.push_back({text_of(standbys.get(), row, 0), text_of(standbys.get(), row, 1),
                                   text_of(standbys.get(), row, 2),
                                   number_or_unknown(standbys.get(), row, 3),
                                   text_of(standbys.get(), row, 4)});
    }
    return DB_OK;
}

}  // namespace

// The schema layer reaches this backend only through this table. Every entry takes the backend as
// its void pointer and checks it with db_backend_postgresql_usable.
const db_schema_functions kDbPostgresqlSchemaFunctions = {
    .transaction_begin_write = db_backend_postgresql_transaction_begin_write,
    .execute = execute,
    .read_catalog = read_catalog,
    .continue_ids = continue_ids,
    .read_only = read_only,
    .server_state = server_state,
};
