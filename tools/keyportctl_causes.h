// The words keyportctl gives each kind of database failure: one message per
// cause, whichever command met it, so that a lock reads the same from an
// import and from a lookup. The kinds are the database layer's
// (db/db_error.h); every command that meets a failure of the database words
// it here.
#ifndef VLM_TOOLS_KEYPORTCTL_CAUSES_H
#define VLM_TOOLS_KEYPORTCTL_CAUSES_H

#include <string>

#include "db/db.h"

namespace keyportctl {

// What a message needs to know of the database besides the failure: how it
// is named ("k.db", "postgresql dbname=keys host=db") and how long a
// request waits for a lock.
struct database_name {
    std::string where;
    int timeout_seconds = 30;
};

// One line for a failure of this kind with the backend's text, e.g. "the
// database k.db is locked by another process (waited 1 s)".
std::string cause_words(const database_name &database, db_error_kind_t kind, const char *text);

// The words for the connection's last failure (db_connection_last_error).
std::string last_cause(const database_name &database, const db_connection_t *connection);

// Whether the connection's last request was a lookup that read without
// failure and found no row: the one case in which a missing record may be
// taken as absent.
bool found_nothing(const db_connection_t *connection);

}  // namespace keyportctl

#endif
