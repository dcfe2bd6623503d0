// Internal to the database layer: where why the last request failed is
// kept. One state belongs to a backend handle; its connection, its backend
// and every read still open share it, since a read may end (and fail) after
// the request that opened it returned, and may outlive its connection.
// A state is used by one thread at a time, like its connection; only the
// count of its users is shared between threads (a list may be freed from
// another thread).
#ifndef VLM_DB_ERROR_STATE_H
#define VLM_DB_ERROR_STATE_H

#include <cstdarg>

#include "db/db_error.h"

struct db_error_state;

// A new state with one user and no failure; NULL when memory ran out.
db_error_state *db_error_state_new(void);
// One more user; returns the state (NULL stays NULL).
db_error_state *db_error_state_keep(db_error_state *state);
// One user less; the last frees it. NULL does nothing.
void db_error_state_release(db_error_state *state);

// Forgets the failure: the kind becomes DB_ERROR_KIND_NONE.
void db_error_state_clear(db_error_state *state);
// Records a failure: the kind and a printf-style text, cut to one line of
// at most a few hundred bytes. Always returns DB_ERROR, for `return
// db_error_state_set(...)`. NULL does nothing.
int db_error_state_set(db_error_state *state, db_error_kind_t kind, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int db_error_state_set_v(db_error_state *state, db_error_kind_t kind, const char *format,
                         va_list arguments) __attribute__((format(printf, 3, 0)));
// Records `kind` with the kind's name as text unless a failure is already
// recorded: for the levels that only know that something below failed.
int db_error_state_fallback(db_error_state *state, db_error_kind_t kind);

db_error_kind_t db_error_state_kind(const db_error_state *state);
// "" when no failure is recorded; never NULL.
const char *db_error_state_text(const db_error_state *state);

#endif
