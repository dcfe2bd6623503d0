// Internal to the PostgreSQL backend: the statements a connection keeps
// prepared on the server. Parsing and planning a statement costs the
// server about as much as running a small request, so each SQL text is
// prepared once per connection and then only executed.
//
// At most kCapacity statements, the least recently used giving way first
// (the backend deallocates it on the server before its slot is reused).
// The server forgets them all when the connection ends, so does the cache.
#ifndef VLM_DB_BACKEND_POSTGRESQL_STATEMENTS_H
#define VLM_DB_BACKEND_POSTGRESQL_STATEMENTS_H

#include <cstddef>
#include <cstdint>

class db_backend_postgresql_statements {
  public:
    static constexpr size_t kCapacity = 64;

    struct slot {
        uint64_t hash = 0;
        char *text = nullptr;  // owned copy; NULL for an empty slot
        size_t length = 0;
        uint64_t last_use = 0;
        char name[24] = {};  // the server-side name
    };

    db_backend_postgresql_statements() = default;
    ~db_backend_postgresql_statements() { clear(); }
    db_backend_postgresql_statements(const db_backend_postgresql_statements &) = delete;
    db_backend_postgresql_statements &operator=(const db_backend_postgresql_statements &) = delete;

    // The slot holding the statement of `sql`, marked as just used; NULL
    // when it is not prepared.
    slot *find(const char *sql);
    // Where the next statement goes: an empty slot, or else the least
    // recently used one, which the caller deallocates on the server and
    // empties first.
    slot *victim();
    // Records `sql` in the empty slot under a name not used before on this
    // connection; false when memory for the copy is out.
    bool fill(slot *place, const char *sql);
    void empty(slot *place);
    // Forgets every statement, for a connection that has ended.
    void clear();
    size_t size() const;

  private:
    slot slots_[kCapacity];
    uint64_t uses_ = 0;
    uint64_t names_ = 0;
};

#endif
