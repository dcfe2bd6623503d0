// Why the last request failed: kinds, their names, and the shared state.
#include "db/db_error_state.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

// users starts at 1 for the creator. keep and release move it, and the last release deletes the
// state.
struct db_error_state {
    std::atomic<int> users{1};
    db_error_kind_t kind = DB_ERROR_KIND_NONE;
    // One line: a backend's message with its code, or a layer's own words.
    char text[400] = "";
};

namespace {

// The array is indexed by the kind's number. DB_ERROR_KIND_OTHER is shown as "failed".
constexpr const char *kKindNames[] = {
    "none",        "not found", "busy",      "lock timeout", "constraint", "connection lost",
    "unreachable", "I/O error", "no memory", "misuse",       "revision",   "schema",
    "read-only",   "bad row",   "failed",
};
// This ties the array's length to the enum, so adding a kind without a name fails to compile.
static_assert(sizeof(kKindNames) / sizeof(kKindNames[0]) == DB_ERROR_KIND_OTHER + 1,
              "a name for every kind");

// Backend messages may carry line ends and tabs (PostgreSQL's do); the
// state keeps one line, each run of blanks one space.
void flatten(char *text) {
    // to never runs ahead of from, so the rewrite in place never reads a byte it has already
    // overwritten. For example, "a\n\t b " becomes "a b".
    char *to = text;
    bool blank = false;
    for (const char *from = text; *from != '\0'; ++from) {
        const bool is_blank = *from == '\n' || *from == '\r' || *from == '\t' || *from == ' ';
        if (is_blank && blank) continue;
        *to++ = is_blank ? ' ' : *from;
        blank = is_blank;
    }
    while (to > text && to[-1] == ' ') --to;
    *to = '\0';
}

}  // namespace

extern "C" const char *db_error_kind_name(db_error_kind_t kind) {
    // The cast to unsigned turns a negative number into a large one, which falls outside the array
    // and gives "unknown".
    const auto index = static_cast<unsigned>(kind);
    return index < sizeof(kKindNames) / sizeof(kKindNames[0]) ? kKindNames[index] : "unknown";
}

db_error_state *db_error_state_new(void) {
    return new (std::nothrow) db_error_state;
}

db_error_state *db_error_state_keep(db_error_state *state) {
    // A relaxed increment is enough because the caller already holds a user. acq_rel on the
    // decrement lets the last user see every other user's writes before delete.
    if (state != nullptr) state->users.fetch_add(1, std::memory_order_relaxed);
    return state;
}

void db_error_state_release(db_error_state *state) {
    if (state != nullptr && state->users.fetch_sub(1, std::memory_order_acq_rel) == 1) delete state;
}

void db_error_state_clear(db_error_state *state) {
    if (state == nullptr) return;
    state->kind = DB_ERROR_KIND_NONE;
    state->text[0] = '\0';
}

int db_error_state_set_v(db_error_state *state, db_error_kind_t kind, const char *format,
                         va_list arguments) {
    if (state == nullptr) return DB_ERROR;
    state->kind = kind;
    // vsnprintf cuts the text to 399 bytes plus the terminator. flatten then reduces it to one
    // line.
    std::vsnprintf(state->text, sizeof(state->text), format, arguments);
    flatten(state->text);
    // DB_ERROR is returned always, so a caller can write `return db_error_state_set(...)`.
    return DB_ERROR;
}

int db_error_state_set(db_error_state *state, db_error_kind_t kind, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    db_error_state_set_v(state, kind, format, arguments);
    va_end(arguments);
    return DB_ERROR;
}

int db_error_state_fallback(db_error_state *state, db_error_kind_t kind) {
    // An earlier, more specific cause is kept. Only an empty state gets the kind's name.
    if (state != nullptr && state->kind == DB_ERROR_KIND_NONE) {
        db_error_state_set(state, kind, "%s", db_error_kind_name(kind));
    }
    return DB_ERROR;
}

db_error_kind_t db_error_state_kind(const db_error_state *state) {
    return state != nullptr ? state->kind : DB_ERROR_KIND_NONE;
}

const char *db_error_state_text(const db_error_state *state) {
    return state != nullptr ? state->text : "";
}
