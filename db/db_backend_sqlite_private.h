// Internal to the SQLite backend: its private data, the state of an open
// read, and the operations its handle holds. Reachable from tests.
#ifndef VLM_DB_BACKEND_SQLITE_PRIVATE_H
#define VLM_DB_BACKEND_SQLITE_PRIVATE_H

#include <sqlite3.h>

#include <cstdint>

#include "common/owned.h"
#include "db/db_backend.h"

struct db_backend_sqlite {
    sqlite3 *db;      // NULL while disconnected
    int transaction;  // 1 between a successful begin and its commit or rollback
    int timeout;      // seconds a busy connection keeps waiting
    int64_t time;     // start of the last prepare or step, in seconds since the epoch
    long usleep;      // microseconds of one busy wait
};
typedef struct db_backend_sqlite db_backend_sqlite_t;

// One open read, handed to its result list as next data.
struct db_backend_sqlite_statement {
    db_backend_sqlite_t *backend;
    sqlite3_stmt *statement;
    int field_count;
    const db_object_t *object;  // borrowed; its field list decides the columns
    // Set once a step gave no row or a row failed: SQLite would restart a
    // finished statement on the next step, and the rows after a failed one
    // must not appear as if nothing was lost.
    int done;
};
typedef struct db_backend_sqlite_statement db_backend_sqlite_statement_t;

int db_backend_sqlite_initialize(void *data);
int db_backend_sqlite_shutdown(void *data);
int db_backend_sqlite_connect(void *data, const db_configuration_list_t *configuration_list);
int db_backend_sqlite_disconnect(void *data);
int db_backend_sqlite_create(void *data, const db_object_t *object,
                             const db_object_field_list_t *object_field_list,
                             const db_value_set_t *value_set);
db_result_list_t *db_backend_sqlite_read(void *data, const db_object_t *object,
                                         const db_join_list_t *join_list,
                                         const db_clause_list_t *clause_list);
int db_backend_sqlite_update(void *data, const db_object_t *object,
                             const db_object_field_list_t *object_field_list,
                             const db_value_set_t *value_set, const db_clause_list_t *clause_list);
int db_backend_sqlite_delete(void *data, const db_object_t *object,
                             const db_clause_list_t *clause_list);
int db_backend_sqlite_count(void *data, const db_object_t *object, const db_join_list_t *join_list,
                            const db_clause_list_t *clause_list, size_t *count);
int db_backend_sqlite_free(void *data);
int db_backend_sqlite_transaction_begin(void *data);
int db_backend_sqlite_transaction_commit(void *data);
int db_backend_sqlite_transaction_rollback(void *data);

// The backend behind `data` once the engine is initialized, else NULL:
// every operation but initialize, shutdown and free needs both.
db_backend_sqlite_t *db_backend_sqlite_usable(void *data);

// Prepares `sql` into the empty slot *statement; fails when disconnected,
// when the slot is taken, or when SQLite refuses the text (logged).
int db_backend_sqlite_prepare_sql(db_backend_sqlite_t *backend, sqlite3_stmt **statement,
                                  const char *sql);
// What db_backend_sqlite_run_step gives without backend or statement:
// neither SQLITE_ROW nor SQLITE_DONE, so every caller takes it as failure.
constexpr int kStepNotRun = 2;
// sqlite3_step, noting the time for the busy handler; kStepNotRun without
// backend or statement.
int db_backend_sqlite_run_step(db_backend_sqlite_t *backend, sqlite3_stmt *statement);
// Finalizes the statement and wakes every busy wait of the process.
void db_backend_sqlite_release(sqlite3_stmt *statement);

// A prepared statement, released with db_backend_sqlite_release when its
// owner goes: every request releases its statement on every path.
namespace db {
using owned_statement = vlm::owned<sqlite3_stmt, db_backend_sqlite_release>;
}
// The prepared statement of `sql`; empty when db_backend_sqlite_prepare_sql
// fails.
db::owned_statement db_backend_sqlite_prepare(db_backend_sqlite_t *backend, const char *sql);

// Binds the clause values from parameter *index on, advancing it.
int db_backend_sqlite_bind_clauses(sqlite3_stmt *statement, const db_clause_list_t *clause_list,
                                   int *index);
// The next function of the result lists that read returns.
db_result_t *db_backend_sqlite_fetch_row(void *data, int finish);
// Installed for every connection with the backend as data.
int db_backend_sqlite_busy_handler(void *data, int count);

// Test-only: replaces the clock (seconds since the epoch) that stamps
// `time` and that the busy handler checks the timeout against; NULL
// restores the real clock. The wait between two checks stays on the real
// clock whatever this returns.
typedef int64_t (*db_backend_sqlite_clock_t)(void);
void db_backend_sqlite_set_test_clock(db_backend_sqlite_clock_t clock);

#endif
