// Internal to the SQLite backend: how it writes SQL, its private data, the
// state of an open read, and the operations its table holds. Reachable
// from tests.
#ifndef VLM_DB_BACKEND_SQLITE_PRIVATE_H
#define VLM_DB_BACKEND_SQLITE_PRIVATE_H

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>

#include "db/db_backend.h"
#include "db/db_backend_sqlite_statements.h"
#include "db/db_error_state.h"
#include "db/db_row_memory_private.h"
#include "db/db_sql_private.h"

// How the SQLite backend writes SQL: names as the objects give them, "?"
// for every value, each text in a buffer of 4096 bytes on the stack. Its
// number of values is left to the default: SQLite takes 999 or more.
inline constexpr db_sql_dialect kDbSqliteDialect = {
    .names = db_sql_names::bare,
    .placeholders = db_sql_placeholders::question_mark,
    .not_equal = "!=",
    .text_size = 4096,
    .parameters = 0,
    // A new row of an INTEGER PRIMARY KEY gets one more than the largest.
    .id_type = "INTEGER PRIMARY KEY",
    .reference_type = "INTEGER",
    .number_type = "INTEGER",
    .text_type = "TEXT",
};

struct db_backend_sqlite {
    sqlite3 *db;  // NULL while disconnected
    // 1 from a successful begin until the transaction ends: by a commit or
    // rollback, or by a failed commit that SQLite answered by rolling back.
    int transaction;
    int timeout;   // seconds a busy connection keeps waiting
    int64_t time;  // start of the last prepare or step, in seconds since the epoch
    // When the busy handler first met the current lock, on the monotonic
    // clock in milliseconds, which the wait is measured on unless a test
    // replaced the clock: whole seconds would end a wait of N seconds after
    // anything above N - 1.
    int64_t started_ms;
    long usleep;  // microseconds of one busy wait
    // The connection's statements kept for reuse; made with the backend.
    // Outlives it while a read of a freed backend still holds a statement.
    db_backend_sqlite_statements *statements;
    // Why the last request failed; the handle's, shared (db_error_state.h).
    db_error_state *error;
    // The memory kept for the next reads; the handle's, shared
    // (db_row_memory_private.h).
    db_row_pool *rows;
    // Set by the busy handler when it gave up because the timeout ran out,
    // so that the failure reads as a lock held too long, not a plain busy.
    bool waited_out;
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
    // Where the statement goes back when the read ends: the backend may be
    // freed before its last read.
    db_backend_sqlite_statements *statements;
    // Where a row that fails is recorded; kept until the read ends.
    db_error_state *error;
    int rows;  // rows handed out so far, for messages
    // Cuts the rows; its chunks go with their last row, which may outlive
    // the read.
    db_row_arena arena;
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
// Begins a transaction with `sql` (BEGIN TRANSACTION, or BEGIN IMMEDIATE
// TRANSACTION for a writer).
int db_backend_sqlite_begin(void *data, const char *sql);
int db_backend_sqlite_transaction_commit(void *data);
int db_backend_sqlite_transaction_rollback(void *data);

// The backend behind `data` once the engine is initialized, else NULL:
// every operation but initialize, shutdown and free needs both.
db_backend_sqlite_t *db_backend_sqlite_usable(void *data);
// Whether SQLite rolled back the open transaction by itself, as it does when
// a statement in it fails on an I/O error or a full disk. Requests then fail
// until the caller ends the transaction: run anyway, they would commit one
// by one, outside the transaction the caller believes open, whose commit
// then fails.
bool db_backend_sqlite_transaction_lost(const db_backend_sqlite_t *backend);

// Prepares `sql` into the empty slot *statement; fails when disconnected,
// when the slot is taken, or when SQLite refuses the text (logged).
int db_backend_sqlite_prepare_sql(db_backend_sqlite_t *backend, sqlite3_stmt **statement,
                                  const char *sql);
// What every request does with its text, whether its statement is prepared
// or reused: logs it (debug) and stamps the backend's time.
void db_backend_sqlite_note_statement(db_backend_sqlite_t *backend, const char *sql);
// What db_backend_sqlite_run_step gives without backend or statement:
// neither SQLITE_ROW nor SQLITE_DONE, so every caller takes it as failure.
constexpr int kStepNotRun = 2;
// sqlite3_step, noting the time for the busy handler; kStepNotRun without
// backend or statement. A result other than a row or the end is recorded
// as the request's failure (db_backend_sqlite_fail).
int db_backend_sqlite_run_step(db_backend_sqlite_t *backend, sqlite3_stmt *statement);
// Records why SQLite refused a request: the kind that `code` (a result code,
// primary or extended) stands for, with SQLite's message and code. Returns
// DB_ERROR.
int db_backend_sqlite_fail(db_backend_sqlite_t *backend, int code);
// Ends a request's use of its statement: gives it back to `statements`
// (reset, bindings cleared, parked for the next request with its text), or
// without a cache finalizes it. Wakes every busy wait of the process.
void db_backend_sqlite_release(db_backend_sqlite_statements *statements, sqlite3_stmt *statement);
// Wakes every connection of the process waiting in the busy handler: a
// statement was reset or finalized, which may have released a lock.
void db_backend_sqlite_wake_waiters(void);

namespace db {

// The statement of one request, released with db_backend_sqlite_release
// when its owner goes: every request releases its statement on every path.
class owned_statement {
  public:
    owned_statement() = default;
    owned_statement(db_backend_sqlite_statements *statements, sqlite3_stmt *statement)
        : statements_(statements), statement_(statement) {}
    owned_statement(owned_statement &&other) noexcept
        : statements_(other.statements_), statement_(other.release()) {}
    owned_statement &operator=(owned_statement &&other) noexcept {
        if (this != &other) {
            reset();
            statements_ = other.statements_;
            statement_ = other.release();
        }
        return *this;
    }
    ~owned_statement() { reset(); }

    sqlite3_stmt *get() const { return statement_; }
    db_backend_sqlite_statements *statements() const { return statements_; }
    // Releases the statement now.
    void reset() {
        if (statement_ != nullptr) db_backend_sqlite_release(statements_, release());
    }
    // The caller releases it from now on.
    sqlite3_stmt *release() {
        sqlite3_stmt *statement = statement_;
        statement_ = nullptr;
        return statement;
    }
    bool operator==(std::nullptr_t) const { return statement_ == nullptr; }

  private:
    db_backend_sqlite_statements *statements_ = nullptr;
    sqlite3_stmt *statement_ = nullptr;
};

}  // namespace db

// The statement of `sql` for one request: the connection's parked one, or
// one prepared now; empty when db_backend_sqlite_prepare_sql fails.
db::owned_statement db_backend_sqlite_prepare(db_backend_sqlite_t *backend, const char *sql);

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
