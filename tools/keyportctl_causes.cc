/*
 * Turns a failure kind from the database layer, plus the backend's text, into one sentence that
 * names the database by its where string. cause_words does the wording. last_cause fetches the
 * connection's last error and hands it to cause_words. found_nothing reads that same error only to
 * tell a missing record apart from every other outcome.
 */
#include "tools/keyportctl_causes.h"

#include "tools/keyportctl_output.h"

namespace keyportctl {

std::string cause_words(const database_name &database, db_error_kind_t kind, const char *text) {
    const char *where = database.where.c_str();
    // A null or empty backend text is replaced by the kind's own name, so a message that prints a
    // detail never ends in an empty colon or empty parentheses.
    const std::string detail = text != nullptr && text[0] != '\0' ? text : db_error_kind_name(kind);
    switch (kind) {
        // The kinds none, busy, lock timeout, no memory and revision leave the backend text out of
        // their message.
        case DB_ERROR_KIND_NONE:
            return format("the database %s failed without saying why", where);
        case DB_ERROR_KIND_NOT_FOUND:
            return format("the database %s holds no such record (%s)", where, detail.c_str());
        case DB_ERROR_KIND_BUSY:
            return format("the database %s is locked by another process", where);
        case DB_ERROR_KIND_LOCK_TIMEOUT:
            // The wait shown is timeout_seconds, which is 30 unless a --db timeout entry set it;
            // for example, timeout=5 gives "(waited 5 s)".
            return format("the database %s is locked by another process (waited %d s)", where,
                          database.timeout_seconds);
        case DB_ERROR_KIND_CONSTRAINT:
            return format("the database %s refused the change: %s", where, detail.c_str());
        case DB_ERROR_KIND_CONNECTION_LOST:
            return format("the connection to the database %s was lost: %s", where, detail.c_str());
        case DB_ERROR_KIND_UNREACHABLE:
            return format("cannot connect to the database %s: %s", where, detail.c_str());
        case DB_ERROR_KIND_IO:
            return format("cannot read or write the database %s: %s", where, detail.c_str());
        case DB_ERROR_KIND_NO_MEMORY:
            return "out of memory";
        case DB_ERROR_KIND_MISUSE:
            return format("the database %s refused a request: %s", where, detail.c_str());
        case DB_ERROR_KIND_REVISION:
            return format(
                "another writer changed the database %s at the same time; run the command again",
                where);
        case DB_ERROR_KIND_SCHEMA:
            return format("the database %s lacks a table or column keyportctl needs (%s)", where,
                          detail.c_str());
        case DB_ERROR_KIND_READ_ONLY:
            return format("the database %s takes no writes (%s)", where, detail.c_str());
        case DB_ERROR_KIND_BAD_ROW:
            return format("the database %s holds a record that cannot be read: %s", where,
                          detail.c_str());
        // OTHER, and any value that no case names, falls through to the generic sentence after the
        // switch.
        case DB_ERROR_KIND_OTHER:
            break;
    }
    return format("the database %s failed: %s", where, detail.c_str());
}

std::string last_cause(const database_name &database, const db_connection_t *connection) {
    // Because kind starts at NONE, the "failed without saying why" wording applies unless the call
    // sets the kind.
    db_error_kind_t kind = DB_ERROR_KIND_NONE;
    const char *text = db_connection_last_error(connection, &kind);
    return cause_words(database, kind, text);
}

bool found_nothing(const db_connection_t *connection) {
    db_error_kind_t kind = DB_ERROR_KIND_NONE;
    // Only the kind is wanted here and the returned text is ignored; every kind other than
    // NOT_FOUND, including NONE, answers false.
    db_connection_last_error(connection, &kind);
    return kind == DB_ERROR_KIND_NOT_FOUND;
}

}  // namespace keyportctl
