// Internal to the SQLite backend: the prepared statements a connection keeps
// for reuse. Preparing costs more than running a small request, so each
// request takes the statement of its SQL text from here and gives it back
// when it ends, reset and with its bindings cleared.
//
// One parked statement per text, at most kCapacity of them, the least
// recently used going first. A request whose text is already taken by an
// open read gets a statement of its own, finalized when it is given back.
// Parked statements hold no lock (they are reset) and are finalized when
// the connection is closed; statements still taken then (open reads) are
// finalized when they come back.
#ifndef VLM_DB_BACKEND_SQLITE_STATEMENTS_H
#define VLM_DB_BACKEND_SQLITE_STATEMENTS_H

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <utility>

struct db_backend_sqlite;

class db_backend_sqlite_statements {
  public:
    static constexpr size_t kCapacity = 64;

    db_backend_sqlite_statements() = default;
    db_backend_sqlite_statements(const db_backend_sqlite_statements &) = delete;
    db_backend_sqlite_statements &operator=(const db_backend_sqlite_statements &) = delete;

    // The statement of `sql` on the backend's connection: the parked one,
    // or one prepared now through db_backend_sqlite_prepare_sql (which logs
    // a refusal). NULL when preparing fails. Either way the text is logged
    // and the backend's time stamped as a prepare would.
    sqlite3_stmt *take(db_backend_sqlite *backend, const char *sql);
    // Ends the use of a statement that take gave: resets it and clears its
    // bindings, so that it holds no lock and no old value, and parks it; a
    // statement that has no place here is finalized instead. Wakes every
    // busy wait of the process either way.
    void give_back(sqlite3_stmt *statement);

    // Finalizes every parked statement, before the connection closes.
    void finalize_parked();
    // For a connection closed while statements are still taken: from now
    // on every statement given back is finalized, and the last one frees
    // the cache. Frees it at once when none is taken.
    void orphan();

    // Statements taken and not yet given back.
    size_t taken() const { return taken_; }
    // For tests: the number of statements parked, and whether one of `sql`
    // is among them.
    size_t parked() const;
    bool parks(const char *sql) const;

  private:
    struct slot {
        uint64_t hash = 0;
        char *text = nullptr;  // owned copy; NULL for an empty slot
        size_t length = 0;
        sqlite3_stmt *statement = nullptr;
        uint64_t last_use = 0;  // the use counter at its last take
        bool is_parked = false;
    };

    const slot *find(uint64_t hash, const char *sql, size_t length) const;
    slot *find(uint64_t hash, const char *sql, size_t length) {
        return const_cast<slot *>(std::as_const(*this).find(hash, sql, length));
    }
    // An empty slot, or the least recently used parked one emptied; NULL
    // when every slot holds a taken statement.
    slot *free_slot();
    void empty(slot &place);

    slot slots_[kCapacity];
    uint64_t uses_ = 0;
    size_t taken_ = 0;
    bool orphaned_ = false;
};

#endif
