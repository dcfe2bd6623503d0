// The SQLite backend: engine set-up, connections, transactions, the busy
// wait shared by all connections of the process, and the backend registry.
#include "db/db_backend_sqlite.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "common/log.h"
#include "db/db_backend_private.h"
#include "db/db_backend_sqlite_private.h"
#include "db/db_schema_private.h"
#include "db/owners.h"

namespace {

constexpr int kDefaultTimeout = 30;
constexpr long kDefaultUsleep = 200000;

// What a busy handler answers SQLite: try the locked database again, or
// give up and let the request fail as busy.
constexpr int kBusyRetry = 1;
constexpr int kBusyGiveUp = 0;

// Atomic so that backends made in several threads may read it safely; set
// up the first backend before starting threads all the same.
std::atomic<bool> engine_initialized{false};

// Every busy connection of the process waits on this condition; resetting
// or finalizing any statement wakes them all, since that may have released
// a lock.
pthread_mutex_t busy_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t busy_condition = PTHREAD_COND_INITIALIZER;

// The busy wait measures real elapsed time: time_now may be fixed to
// another moment for the whole program, and a wait measured on a fixed
// clock would never run out.
int64_t wall_seconds() {
    return static_cast<int64_t>(std::time(nullptr));
}

// Replaced only by tests, which must reach dates no real run reaches yet.
std::atomic<db_backend_sqlite_clock_t> timeout_clock{wall_seconds};

int64_t timeout_seconds() {
    return timeout_clock.load()();
}

int64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Marks the start of a statement, which a wait on a replaced clock counts
// from.
void start_clock(db_backend_sqlite_t *backend) {
    backend->time = timeout_seconds();
    backend->waited_out = false;
}

// Whether a busy connection may wait on.
bool time_left(const db_backend_sqlite_t *backend) {
    if (timeout_clock.load() != wall_seconds) {
        return timeout_seconds() < backend->time + backend->timeout;
    }
    return monotonic_ms() - backend->started_ms < int64_t{backend->timeout} * 1000;
}

db_backend_sqlite_t *backend_of(void *data) {
    return static_cast<db_backend_sqlite_t *>(data);
}

// A positive number from a configuration entry, or the default.
long positive_setting(const db_configuration_list_t *configuration_list, const char *name,
                      long default_value) {
    const db_configuration_t *entry = db_configuration_list_find(configuration_list, name);
    if (entry == nullptr || entry->value == nullptr) return default_value;
    const int value = std::atoi(entry->value);
    return value < 1 ? default_value : value;
}

// The kind of failure a result code stands for. An error without a finer
// code is told by SQLite's message: a missing table or column is the
// schema's fault, not the request's.
db_error_kind_t kind_of(int code, const char *message, bool waited_out) {
    switch (code & 0xff) {
        case SQLITE_BUSY:
            return waited_out ? DB_ERROR_KIND_LOCK_TIMEOUT : DB_ERROR_KIND_BUSY;
        case SQLITE_LOCKED:
            return DB_ERROR_KIND_BUSY;
        case SQLITE_CONSTRAINT:
            return DB_ERROR_KIND_CONSTRAINT;
        case SQLITE_IOERR:
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_FULL:
        case SQLITE_CANTOPEN:
        case SQLITE_PROTOCOL:
        case SQLITE_NOLFS:
            return DB_ERROR_KIND_IO;
        case SQLITE_NOMEM:
            return DB_ERROR_KIND_NO_MEMORY;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return DB_ERROR_KIND_READ_ONLY;
        case SQLITE_MISUSE:
        case SQLITE_RANGE:
            return DB_ERROR_KIND_MISUSE;
        case SQLITE_ERROR:
            if (message != nullptr && (std::strncmp(message, "no such table", 13) == 0 ||
                                       std::strncmp(message, "no such column", 14) == 0 ||
                                       std::strstr(message, " has no column named ") != nullptr)) {
                return DB_ERROR_KIND_SCHEMA;
            }
            return DB_ERROR_KIND_OTHER;
        default:
            return DB_ERROR_KIND_OTHER;
    }
}

// Runs one statement that returns no rows (the transaction statements).
int run_simple(db_backend_sqlite_t *backend, const char *sql) {
    db::owned_statement statement = db_backend_sqlite_prepare(backend, sql);
    if (statement == nullptr) return DB_ERROR;
    return db_backend_sqlite_run_step(backend, statement.get()) == SQLITE_DONE ? DB_OK : DB_ERROR;
}

// Ends the open transaction with `sql` (a commit or a rollback). The flag
// follows SQLite rather than the statement's result: a commit that fails on
// an I/O error or a full disk has been rolled back by SQLite itself, and the
// transaction is over although the commit failed, while a commit that
// fails because the database is busy leaves it open. A transaction that
// SQLite rolled back before is ended without a statement: the commit fails
// and the rollback gives `when_lost`.
int end_transaction(void *data, const char *sql, int when_lost) {
    db_backend_sqlite_t *backend = db_backend_sqlite_usable(data);
    if (backend == nullptr) return DB_ERROR;
    if (!backend->transaction) {
        return db_error_state_set(backend->error, DB_ERROR_KIND_MISUSE, "no transaction is open");
    }
    if (db_backend_sqlite_transaction_lost(backend)) {
        backend->transaction = 0;
        if (when_lost != DB_OK) {
            db_error_state_set(backend->error, DB_ERROR_KIND_IO,
                               "SQLite rolled the transaction back after an I/O error or a full "
                               "disk");
        }
        return when_lost;
    }
    const int status = run_simple(backend, sql);
    if (backend->db != nullptr && sqlite3_get_autocommit(backend->db)) backend->transaction = 0;
    return status;
}

}  // namespace

int db_backend_sqlite_fail(db_backend_sqlite_t *backend, int code) {
    if (backend == nullptr) return DB_ERROR;
    // The connection's own code is the finer one when it describes the
    // same failure; a code without a connection stands alone.
    int extended = code;
    const char *message = sqlite3_errstr(code);
    if (backend->db != nullptr && (sqlite3_errcode(backend->db) & 0xff) == (code & 0xff)) {
        extended = sqlite3_extended_errcode(backend->db);
        message = sqlite3_errmsg(backend->db);
    }
    const db_error_kind_t kind = kind_of(extended, message, backend->waited_out);
    if (kind == DB_ERROR_KIND_LOCK_TIMEOUT) {
        return db_error_state_set(backend->error, kind, "%s (SQLite code %d; waited %d s)", message,
                                  extended, backend->timeout);
    }
    return db_error_state_set(backend->error, kind, "%s (SQLite code %d)", message, extended);
}

db_backend_sqlite_t *db_backend_sqlite_usable(void *data) {
    return data != nullptr && engine_initialized.load() ? backend_of(data) : nullptr;
}

bool db_backend_sqlite_transaction_lost(const db_backend_sqlite_t *backend) {
    return backend->transaction && backend->db != nullptr && sqlite3_get_autocommit(backend->db);
}

int db_backend_sqlite_prepare_sql(db_backend_sqlite_t *backend, sqlite3_stmt **statement,
                                  const char *sql) {
    if (backend == nullptr || backend->db == nullptr || statement == nullptr ||
        *statement != nullptr || sql == nullptr) {
        return DB_ERROR;
    }
    db_backend_sqlite_note_statement(backend, sql);
    const int status = sqlite3_prepare_v2(backend->db, sql, -1, statement, nullptr);
    if (status != SQLITE_OK) {
        vlm_log_info("DB prepare SQL %s", sql);
        vlm_log_crit("DB prepare Err %d", status);
        db_backend_sqlite_fail(backend, status);
        if (*statement != nullptr) sqlite3_finalize(*statement);
        *statement = nullptr;
        return DB_ERROR;
    }
    // An empty text prepares to no statement at all.
    if (*statement == nullptr) {
        return db_error_state_set(backend->error, DB_ERROR_KIND_MISUSE, "an empty SQL text");
    }
    return DB_OK;
}

void db_backend_sqlite_note_statement(db_backend_sqlite_t *backend, const char *sql) {
    vlm_log_debug("%s", sql);
    start_clock(backend);
}

db::owned_statement db_backend_sqlite_prepare(db_backend_sqlite_t *backend, const char *sql) {
    if (backend == nullptr) return {};
    if (backend->db == nullptr) {
        db_error_state_set(backend->error, DB_ERROR_KIND_MISUSE, "not connected");
        return {};
    }
    if (backend->statements != nullptr) {
        return {backend->statements, backend->statements->take(backend, sql)};
    }
    sqlite3_stmt *statement = nullptr;
    if (db_backend_sqlite_prepare_sql(backend, &statement, sql) != DB_OK) return {};
    return {nullptr, statement};
}

int db_backend_sqlite_run_step(db_backend_sqlite_t *backend, sqlite3_stmt *statement) {
    if (backend == nullptr || statement == nullptr) return kStepNotRun;
    start_clock(backend);
    const int status = sqlite3_step(statement);
    if (status != SQLITE_ROW && status != SQLITE_DONE) db_backend_sqlite_fail(backend, status);
    return status;
}

void db_backend_sqlite_release(db_backend_sqlite_statements *statements, sqlite3_stmt *statement) {
    if (statement == nullptr) return;
    if (statements != nullptr) {
        statements->give_back(statement);
        return;
    }
    sqlite3_finalize(statement);
    db_backend_sqlite_wake_waiters();
}

void db_backend_sqlite_wake_waiters(void) {
    pthread_cond_broadcast(&busy_condition);
}

int db_backend_sqlite_busy_handler(void *data, int count) {
    db_backend_sqlite_t *backend = backend_of(data);
    if (backend == nullptr) return kBusyGiveUp;
    // The wait starts at the first call for a lock, which spares every step
    // that meets no lock a clock reading.
    if (count == 0) backend->started_ms = monotonic_ms();
    vlm_log_deep_debug("db_backend_sqlite_busy_handler: Database busy, waiting...");
    if (pthread_mutex_lock(&busy_mutex) != 0) {
        vlm_log_error("db_backend_sqlite_busy_handler: Mutex error");
        return kBusyGiveUp;
    }
    struct timespec deadline;
    if (clock_gettime(CLOCK_REALTIME, &deadline) != 0) {
        pthread_mutex_unlock(&busy_mutex);
        return kBusyGiveUp;
    }
    deadline.tv_nsec += backend->usleep * 1000;
    if (deadline.tv_nsec > 999999999) {
        deadline.tv_sec += deadline.tv_nsec / 1000000000;
        deadline.tv_nsec %= 1000000000;
    }
    const int status = pthread_cond_timedwait(&busy_condition, &busy_mutex, &deadline);
    int answer = kBusyGiveUp;
    if (status == 0) {
        answer = kBusyRetry;
    } else if (status == ETIMEDOUT) {
        answer = time_left(backend) ? kBusyRetry : kBusyGiveUp;
        backend->waited_out = answer == kBusyGiveUp;
    } else {
        vlm_log_error("db_backend_sqlite_busy_handler: pthread_cond_timedwait() error %d", status);
    }
    if (answer == kBusyRetry) {
        vlm_log_deep_debug("db_backend_sqlite_busy_handler: Woke up, checking database...");
    }
    pthread_mutex_unlock(&busy_mutex);
    return answer;
}

void db_backend_sqlite_set_test_clock(db_backend_sqlite_clock_t clock) {
    timeout_clock.store(clock != nullptr ? clock : wall_seconds);
}

int db_backend_sqlite_initialize(void *data) {
    if (data == nullptr) return DB_ERROR;
    if (engine_initialized.load()) return DB_OK;
    if (sqlite3_initialize() != SQLITE_OK) return DB_ERROR;
    engine_initialized.store(true);
    return DB_OK;
}

int db_backend_sqlite_shutdown(void *data) {
    if (data == nullptr) return DB_ERROR;
    if (engine_initialized.load()) {
        if (sqlite3_shutdown() != SQLITE_OK) return DB_ERROR;
        engine_initialized.store(false);
    }
    return DB_OK;
}

int db_backend_sqlite_connect(void *data, const db_configuration_list_t *configuration_list) {
    db_backend_sqlite_t *backend = db_backend_sqlite_usable(data);
    if (backend == nullptr || backend->db != nullptr || configuration_list == nullptr) {
        return DB_ERROR;
    }
    const db_configuration_t *file = db_configuration_list_find(configuration_list, "file");
    if (file == nullptr || file->value == nullptr) {
        return db_error_state_set(backend->error, DB_ERROR_KIND_MISUSE,
                                  "the configuration names no \"file\"");
    }

    backend->timeout =
        static_cast<int>(positive_setting(configuration_list, "timeout", kDefaultTimeout));
    backend->usleep = positive_setting(configuration_list, "usleep", kDefaultUsleep);

    // Existing files only: a missing database is a configuration error, not
    // something to paper over with an empty file.
    sqlite3 *db = nullptr;
    const int opened =
        sqlite3_open_v2(file->value, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (opened != SQLITE_OK) {
        const char *message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(opened);
        db_error_state_set(backend->error, kind_of(opened, message, false),
                           "cannot open %s: %s (SQLite code %d)", file->value, message, opened);
        sqlite3_close(db);
        return DB_ERROR;
    }
    const int status = sqlite3_busy_handler(db, db_backend_sqlite_busy_handler, backend);
    if (status != SQLITE_OK) {
        vlm_log_error("db_backend_sqlite: sqlite3_busy_handler() error %d", status);
        sqlite3_close(db);
        return DB_ERROR;
    }
    backend->db = db;
    return DB_OK;
}

int db_backend_sqlite_disconnect(void *data) {
    db_backend_sqlite_t *backend = db_backend_sqlite_usable(data);
    if (backend == nullptr || backend->db == nullptr) return DB_ERROR;
    if (backend->transaction) db_backend_sqlite_transaction_rollback(backend);
    // Parked statements would keep the connection open; one still taken by
    // a read makes the close fail, as it should.
    if (backend->statements != nullptr) backend->statements->finalize_parked();
    if (const int closed = sqlite3_close(backend->db); closed != SQLITE_OK) {
        return db_backend_sqlite_fail(backend, closed);
    }
    backend->db = nullptr;
    // Whatever the rollback said, the transaction ended with the connection.
    backend->transaction = 0;
    return DB_OK;
}

int db_backend_sqlite_free(void *data) {
    db_backend_sqlite_t *backend = backend_of(data);
    if (backend == nullptr) return DB_ERROR;
    if (backend->db != nullptr && db_backend_sqlite_disconnect(backend) != DB_OK) {
        // A read still holds a statement: let SQLite close the connection
        // when that statement is finalized instead of leaking it.
        sqlite3_close_v2(backend->db);
        backend->db = nullptr;
    }
    // The reads still open finalize their statements when they end, and
    // the last of them frees the cache.
    if (backend->statements != nullptr) backend->statements->orphan();
    db_error_state_release(backend->error);
    db_row_pool_release(backend->rows);
    std::free(backend);
    return DB_OK;
}

int db_backend_sqlite_begin(void *data, const char *sql) {
    db_backend_sqlite_t *backend = db_backend_sqlite_usable(data);
    if (backend == nullptr) return DB_ERROR;
    if (backend->transaction) {
        return db_error_state_set(backend->error, DB_ERROR_KIND_MISUSE,
                                  "a transaction is open already");
    }
    if (run_simple(backend, sql) != DB_OK) return DB_ERROR;
    backend->transaction = 1;
    return DB_OK;
}

int db_backend_sqlite_transaction_begin(void *data) {
    return db_backend_sqlite_begin(data, "BEGIN TRANSACTION");
}

int db_backend_sqlite_transaction_commit(void *data) {
    return end_transaction(data, "COMMIT TRANSACTION", DB_ERROR);
}

int db_backend_sqlite_transaction_rollback(void *data) {
    // What the rollback was to undo, SQLite has undone already.
    return end_transaction(data, "ROLLBACK TRANSACTION", DB_OK);
}

namespace {

const db_backend_functions_t kSqliteFunctions = {
    .initialize_function = db_backend_sqlite_initialize,
    .shutdown_function = db_backend_sqlite_shutdown,
    .connect_function = db_backend_sqlite_connect,
    .disconnect_function = db_backend_sqlite_disconnect,
    .create_function = db_backend_sqlite_create,
    .read_function = db_backend_sqlite_read,
    .update_function = db_backend_sqlite_update,
    .delete_function = db_backend_sqlite_delete,
    .count_function = db_backend_sqlite_count,
    .free_function = db_backend_sqlite_free,
    .transaction_begin_function = db_backend_sqlite_transaction_begin,
    .transaction_commit_function = db_backend_sqlite_transaction_commit,
    .transaction_rollback_function = db_backend_sqlite_transaction_rollback,
    .dialect = &kDbSqliteDialect,
    .schema = &kDbSqliteSchemaFunctions,
};

}  // namespace

extern "C" {

db_backend_handle_t *db_backend_sqlite_handle_new(void) {
    db::backend_handle_ptr owned_handle(db_backend_handle_new());
    db_backend_handle_t *handle = owned_handle.get();
    if (handle == nullptr) return nullptr;
    auto *backend = static_cast<db_backend_sqlite_t *>(std::calloc(1, sizeof(db_backend_sqlite_t)));
    if (backend == nullptr) return nullptr;
    backend->statements = new (std::nothrow) db_backend_sqlite_statements;
    if (backend->statements == nullptr) {
        std::free(backend);
        return nullptr;
    }
    db_backend_handle_use_functions(handle, &kSqliteFunctions);
    db_backend_handle_set_data(handle, backend);
    backend->error = db_error_state_keep(handle->error_state);
    backend->rows = db_row_pool_keep(handle->row_pool);
    return owned_handle.release();
}

}  // extern "C"
