// The prepared statements a connection of the SQLite backend keeps for
// reuse.
#include "db/db_backend_sqlite_statements.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>

#include "db/db_backend_sqlite_private.h"

namespace {

uint64_t hash_text(const char *sql, size_t length) {
    return std::hash<std::string_view>{}(std::string_view(sql, length));
}

// Whether a statement whose last run ended in `status` (what sqlite3_reset
// reports) may run again. Busy and constraint failures say nothing about
// the statement itself. Any other error may come from SQLite failing to
// prepare it again after the schema changed (a table or column gone): such
// a statement goes, so that the next request prepares its text anew and a
// refusal is reported as the prepare failure it is.
bool reusable_after(int status) {
    switch (status & 0xff) {
        case SQLITE_OK:
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_CONSTRAINT:
            return true;
        default:
            return false;
    }
}

}  // namespace

sqlite3_stmt *db_backend_sqlite_statements::take(db_backend_sqlite *backend, const char *sql) {
    if (backend == nullptr || backend->db == nullptr || sql == nullptr) return nullptr;
    const size_t length = std::strlen(sql);
    const uint64_t hash = hash_text(sql, length);
    slot *found = find(hash, sql, length);
    if (found != nullptr && found->is_parked) {
        db_backend_sqlite_note_statement(backend, sql);
        found->is_parked = false;
        found->last_use = ++uses_;
        ++taken_;
        return found->statement;
    }
    sqlite3_stmt *statement = nullptr;
    if (db_backend_sqlite_prepare_sql(backend, &statement, sql) != DB_OK) return nullptr;
    ++taken_;
    // A text already taken by an open read gets a statement of its own,
    // which has no place here and is finalized when given back.
    if (found != nullptr) return statement;
    slot *place = free_slot();
    if (place == nullptr) return statement;
    place->text = static_cast<char *>(std::malloc(length + 1));
    if (place->text == nullptr) return statement;
    std::memcpy(place->text, sql, length + 1);
    place->hash = hash;
    place->length = length;
    place->statement = statement;
    place->last_use = ++uses_;
    place->is_parked = false;
    return statement;
}

void db_backend_sqlite_statements::give_back(sqlite3_stmt *statement) {
    if (statement == nullptr) return;
    // Reset first: until then a statement that stopped before its last row
    // keeps its read lock, and every other connection would wait on it.
    const int status = sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    slot *place = nullptr;
    for (slot &candidate : slots_) {
        if (candidate.statement == statement) {
            place = &candidate;
            break;
        }
    }
    if (place != nullptr && !orphaned_ && reusable_after(status)) {
        place->is_parked = true;
    } else if (place != nullptr) {
        empty(*place);
    } else {
        sqlite3_finalize(statement);
    }
    --taken_;
    db_backend_sqlite_wake_waiters();
    if (orphaned_ && taken_ == 0) delete this;
}

void db_backend_sqlite_statements::finalize_parked() {
    // Parked statements are reset and hold no lock: nobody to wake.
    for (slot &place : slots_) {
        if (place.statement != nullptr && place.is_parked) empty(place);
    }
}

void db_backend_sqlite_statements::orphan() {
    finalize_parked();
    if (taken_ == 0) {
        delete this;
        return;
    }
    orphaned_ = true;
}

size_t db_backend_sqlite_statements::parked() const {
    size_t count = 0;
    for (const slot &place : slots_) {
        if (place.statement != nullptr && place.is_parked) ++count;
    }
    return count;
}

bool db_backend_sqlite_statements::parks(const char *sql) const {
    const size_t length = std::strlen(sql);
    const slot *found = find(hash_text(sql, length), sql, length);
    return found != nullptr && found->is_parked;
}

const db_backend_sqlite_statements::slot *db_backend_sqlite_statements::find(uint64_t hash,
                                                                             const char *sql,
                                                                             size_t length) const {
    for (const slot &place : slots_) {
        if (place.text != nullptr && place.hash == hash && place.length == length &&
            std::memcmp(place.text, sql, length) == 0) {
            return &place;
        }
    }
    return nullptr;
}

db_backend_sqlite_statements::slot *db_backend_sqlite_statements::free_slot() {
    slot *oldest = nullptr;
    for (slot &place : slots_) {
        if (place.text == nullptr) return &place;
        if (place.is_parked && (oldest == nullptr || place.last_use < oldest->last_use)) {
            oldest = &place;
        }
    }
    if (oldest != nullptr) empty(*oldest);
    return oldest;
}

void db_backend_sqlite_statements::empty(slot &place) {
    sqlite3_finalize(place.statement);
    std::free(place.text);
    place = slot{};
}
