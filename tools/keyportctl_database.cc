/*
 * Builds and checks the key database connection from --db entries, each given directly as
 * NAME=VALUE or read from an @FILE. add_entry validates and stores each entry, read_entries_file
 * feeds a file's lines to add_entry, and connect turns the stored entries into a configuration
 * list and a live connection. open adds the schema version check and per-table checks on top of
 * connect. transaction holds a write lock that is rolled back unless committed. The remaining
 * helpers turn ids and hsmKey enumerations into text and gather policy names by id.
 */
#include "tools/keyportctl_database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "objects/object_schema.h"
#include "tools/keyportctl_output.h"
#include "tools/checked_file.h"
#include "tools/keyportctl_schema.h"
#include "tools/secret.h"

namespace keyportctl {

namespace {

// These are the ten names accepted as they are given. password_file is absent because add_entry
// handles it and stores it as password.
constexpr const char *kEntryNames[] = {
    "backend", "file",   "timeout", "usleep",   "host",
    "port",    "dbname", "user",    "password", "target_session_attrs"};

bool known_entry(const std::string &name) {
    for (const char *known : kEntryNames) {
        if (name == known) return true;
    }
    return false;
}

// The entries whose value is a number of seconds or microseconds: a text
// that is not one would be taken as the default without a word.
bool numeric_entry(const std::string &name) {
    return name == "timeout" || name == "usleep";
}

// Drops every trailing CR and LF, so an entries file saved with CRLF endings gives the same values
// as one with LF endings.
void strip_line_end(std::string &line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
}

// Each table's reader, asked for the row with id 0, which no row has: it
// fails only when the table (or a column) is not there.
template <typename List, auto make, auto read, auto release>
bool readable(const db_connection_t *connection, const db_clause_list_t *clauses) {
    // The owned wrapper frees the list on every return. The result is true only when the list was
    // made and the read by clauses returned DB_OK, whether or not any row matched.
    vlm::owned<List, release> list(make(connection));
    return list != nullptr && read(list.get(), clauses) == DB_OK;
}

// Builds the clause id = 0 and reads one table with it, so only a missing table or column, or some
// other backend failure, makes the result false. The caller reads the failure kind afterwards to
// tell which it was.
bool table_readable(const db_connection_t *connection, table which) {
    clause_list_ptr clauses(db_clause_list_new());
    db_clause_t *clause = db_clause_new();
    if (clauses == nullptr || clause == nullptr) {
        db_clause_free(clause);
        return false;
    }
    if (db_clause_set_field(clause, "id") != DB_OK ||
        db_clause_set_type(clause, DB_CLAUSE_EQUAL) != DB_OK ||
        db_value_from_int32(db_clause_get_value(clause), 0) != DB_OK ||
        db_clause_list_add(clauses.get(), clause) != DB_OK) {
        // On each of these paths the clause never reached the list, so it is freed here, while the
        // list itself goes with clauses.
        db_clause_free(clause);
        return false;
    }
    switch (which) {
        case table::policy:
            return readable<policy_list_t, policy_list_new, policy_list_get_by_clauses,
                            policy_list_free>(connection, clauses.get());
        case table::policy_key:
            return readable<policy_key_list_t, policy_key_list_new, policy_key_list_get_by_clauses,
                            policy_key_list_free>(connection, clauses.get());
        case table::zone:
            return readable<zone_list_db_t, zone_list_db_new, zone_list_db_get_by_clauses,
                            zone_list_db_free>(connection, clauses.get());
        case table::hsm_key:
            return readable<hsm_key_list_t, hsm_key_list_new, hsm_key_list_get_by_clauses,
                            hsm_key_list_free>(connection, clauses.get());
    }
    // Reached only for a value outside the four enumerators.
    return false;
}

// Gives the names used in open's "lacks table" message, and "?" for a value outside the
// enumeration.
const char *table_name(table which) {
    switch (which) {
        case table::policy:
            return "policy";
        case table::policy_key:
            return "policyKey";
        case table::zone:
            return "zone";
        case table::hsm_key:
            return "hsmKey";
    }
    return "?";
}

}  // namespace

open_database::~open_database() {
    // The connection borrows the configuration list.
    db_connection_free(connection_);
    // The order matters: the list is freed only after the connection that uses it.
    db_configuration_list_free(configuration_);
}

int open_database::add_entry(const std::string &command, const std::string &entry,
                             const std::string &origin) {
    // equals == 0 rejects an empty name such as "=x". An empty value is allowed, so "user=" stores
    // an empty user.
    const size_t equals = entry.find('=');
    if (equals == std::string::npos || equals == 0) {
        const std::string message = format("--db wants NAME=VALUE, not \"%s\"", entry.c_str());
        // origin is empty for entries from the command line, which gives a usage error. For file
        // lines origin is "path:line", which gives a plain failure prefixed with that place.
        return origin.empty() ? usage_error(command, message) : fail(origin + ": " + message);
    }
    std::string name = entry.substr(0, equals);
    std::string value = entry.substr(equals + 1);
    auto refuse = [&](const std::string &message) {
        return origin.empty() ? usage_error(command, message) : fail(origin + ": " + message);
    };
    // password_file is checked for duplicates under the name password, so giving both password=...
    // and password_file=... is refused as one entry given twice.
    const std::string stored_name = name == "password_file" ? "password" : name;
    if (entries_.count(stored_name) != 0) {
        // Two values of one entry: which one was meant cannot be told.
        return refuse(format("--db entry \"%s\" is given twice", stored_name.c_str()));
    }
    // Runs only for timeout and usleep. For example, timeout=0 or timeout=5s is refused here.
    if (numeric_entry(name) && !parse_number(value, 1, INT32_MAX)) {
        return refuse(format("--db %s wants a whole number above 0, not \"%s\"", name.c_str(),
                             value.c_str()));
    }
    if (name == "password_file") {
        // The password stays out of the command line and out of ps.
        checked_file::failure why;
        const std::optional<secret::text> password =
            checked_file::read_secret(value, "password file", why);
        if (!password) return fail(checked_file::failure_words(why));
        // The secret from the file lands in the plain map string; connect wipes that copy once the
        // configuration list holds its own.
        value = password->view();
        name = "password";
    } else if (!known_entry(name)) {
        return refuse(format(
            "unknown database entry \"%s\" (backend, file, timeout, usleep, host, port, dbname, "
            "user, password, password_file, target_session_attrs)",
            name.c_str()));
    }
    // Reached only for a known name or a password read from a file.
    entries_[name] = value;
    return kSuccess;
}

int open_database::read_entries_file(const std::string &command, const std::string &path) {
    checked_file::failure why;
    bool open_to_others = false;
    // The reader sets open_to_others when others may read the file; this matters only for lines
    // that carry a password.
    std::optional<std::string> text = checked_file::read_document(
        path, "database entries file", checked_file::kDocumentLimit, why, &open_to_others);
    if (!text) return fail(checked_file::failure_words(why));
    std::string line;
    int number = 0;
    int status = kSuccess;
    for (size_t at = 0; status == kSuccess && at < text->size();) {
        // A last line with no newline ends at the text's end; at then moves past the size and the
        // loop stops.
        const size_t end = std::min(text->find('\n', at), text->size());
        line.assign(*text, at, end - at);
        at = end + 1;
        // The count goes up before any skipping, so blank and comment lines still advance the
        // number shown in "path:N" messages.
        ++number;
        strip_line_end(line);
        const size_t start = line.find_first_not_of(" \t");
        // Blank lines, and lines whose first non-blank character is #, are skipped.
        if (start == std::string::npos || line[start] == '#') continue;
        // A password written in the file makes it a file of a secret.
        if (open_to_others && line.compare(start, 9, "password=") == 0) {
            checked_file::refuse_open_to_others(why, "database entries file (holding a password)");
            status = fail(checked_file::failure_words(why));
        } else {
            status = add_entry(command, line.substr(start), format("%s:%d", path.c_str(), number));
        }
    }
    // Both buffers may hold a password line, so they are wiped on every way out of the loop,
    // success or failure.
    secret::wipe(line);
    secret::wipe(*text);
    return status;
}

int open_database::open(const invocation &command, std::initializer_list<table> tables) {
    // make_file is false, so open never creates a missing SQLite file.
    if (const int status = connect(command, command.db_entries, false); status != kSuccess) {
        return status;
    }
    // A database older or newer than kSchemaVersion is refused before any table is touched; the db
    // commands use open_entries, which skips this check.
    const schema_version held = read_schema_version(*this);
    if (!held.version) return fail(held.why);
    if (*held.version > kSchemaVersion) {
        return fail(newer_than_known(*this, *held.version) + ": use a keyportctl of that version");
    }
    if (*held.version < kSchemaVersion) {
        return fail(
            format("the database %s is of schema version %u; this keyportctl works on "
                   "version %u: run keyportctl db upgrade first",
                   name_.where.c_str(), *held.version, kSchemaVersion));
    }
    // Only the tables the command named are probed, in the order given, and the first unreadable
    // one ends the open.
    for (table which : tables) {
        if (table_readable(connection_, which)) continue;
        db_error_kind_t kind = DB_ERROR_KIND_NONE;
        db_connection_last_error(connection_, &kind);
        // A schema-kind failure is reported as a missing table with its name. Any other kind, such
        // as a lock or a lost connection, gets the general cause words.
        if (kind == DB_ERROR_KIND_SCHEMA) {
            return fail(format("the database %s lacks table \"%s\" (not made from the schema?): %s",
                               name_.where.c_str(), table_name(which),
                               db_connection_last_error(connection_, nullptr)));
        }
        return fail(cause());
    }
    return kSuccess;
}

int open_database::open_entries(const invocation &command, const std::vector<std::string> &entries,
                                bool make_file) {
    return connect(command, entries, make_file);
}

int open_database::connect(const invocation &command, const std::vector<std::string> &entries,
                           bool make_file) {
    // With no entries at all there is no database to name, so this is a usage error rather than a
    // failure.
    if (entries.empty()) {
        return usage_error(command.command,
                           "needs --db file=PATH (or the entries of a PostgreSQL database)");
    }
    for (const std::string &entry : entries) {
        // An entry starting with @ names an entries file; for example, "@keys.conf" reads that
        // file. Any other entry is parsed as NAME=VALUE with no origin.
        const int status = entry.rfind('@', 0) == 0
                               ? read_entries_file(command.command, entry.substr(1))
                               : add_entry(command.command, entry, "");
        if (status != kSuccess) return status;
    }
    // emplace leaves an explicit backend entry alone and supplies sqlite only when none was given.
    entries_.emplace("backend", "sqlite");
    const std::string &backend = entries_["backend"];
    if (backend == "sqlite") {
        const auto file = entries_.find("file");
        if (file == entries_.end()) {
            return usage_error(command.command, "--db needs file=PATH for SQLite");
        }
        name_.where = file->second;
        if (make_file) {
            // The key database is the operator's alone to read.
            const int made = ::open(name_.where.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (made < 0) {
                return fail(format("cannot make the database %s: %s", name_.where.c_str(),
                                   std::strerror(errno)));
            }
            ::close(made);
        }
        // SQLite would say no more than that it cannot open the file.
        struct stat status {};
        // Checked even for an existing file, so that a missing file or a permission problem is
        // reported with the system's own reason.
        if (stat(name_.where.c_str(), &status) != 0) {
            return fail(format("cannot open the database %s: %s", name_.where.c_str(),
                               std::strerror(errno)));
        }
    } else if (backend == "postgresql") {
        // For example, dbname=keys and host=db give "postgresql dbname=keys host=db". The order is
        // always dbname, host, port, whatever order the entries came in.
        name_.where = "postgresql";
        for (const char *name : {"dbname", "host", "port"}) {
            if (const auto value = entries_.find(name); value != entries_.end()) {
                name_.where += format(" %s=%s", name, value->second.c_str());
            }
        }
    } else {
        return usage_error(command.command, format("unknown backend \"%s\" (sqlite or postgresql)",
                                                   backend.c_str()));
    }

    // The connection keeps its own copy, wiped when it goes.
    const auto forget_password = [this] {
        if (const auto password = entries_.find("password"); password != entries_.end()) {
            secret::wipe(password->second);
        }
    };
    configuration_ = db_configuration_list_new();
    if (configuration_ == nullptr) return fail("out of memory");
    // entries_ is a std::map, so the configuration list is built in name order, with backend first
    // among the names used here.
    for (const auto &[name, value] : entries_) {
        db_configuration_t *configuration = db_configuration_new();
        if (configuration == nullptr ||
            db_configuration_set_name(configuration, name.c_str()) != DB_OK ||
            db_configuration_set_value(configuration, value.c_str()) != DB_OK ||
            db_configuration_list_add(configuration_, configuration) != DB_OK) {
            db_configuration_free(configuration);
            // The password is wiped on this failure path too, before the early return.
            forget_password();
            return fail("out of memory");
        }
    }
    forget_password();
    if (const auto timeout = entries_.find("timeout"); timeout != entries_.end()) {
        // add_entry has refused any timeout that is not a whole number from 1 to INT32_MAX, so the
        // parse here yields a value.
        name_.timeout_seconds = static_cast<int>(*parse_number(timeout->second, 1, INT32_MAX));
    }
    connection_ = db_connection_new();
    if (connection_ == nullptr ||
        db_connection_set_configuration_list(connection_, configuration_) != DB_OK ||
        db_connection_setup(connection_) != DB_OK) {
        return fail(format("cannot open the database %s: out of memory", name_.where.c_str()));
    }
    // A refused connection is described from the connection's own last error, such as an
    // unreachable host.
    if (db_connection_connect(connection_) != DB_OK) return fail(cause());
    return kSuccess;
}

transaction::transaction(const db_connection_t *connection) : connection_(connection) {
    // A failed begin leaves begun_ false. Callers check begun(), because commit then returns false
    // and the destructor does nothing.
    begun_ = db_connection_transaction_begin_write(connection_) == DB_OK;
}

transaction::~transaction() {
    if (begun_) db_connection_transaction_rollback(connection_);
}

bool transaction::commit() {
    if (!begun_) return false;
    // begun_ is cleared before the commit call, so a failed commit is not followed by a rollback
    // from the destructor.
    begun_ = false;
    return db_connection_transaction_commit(connection_) == DB_OK;
}

// Integer ids of every width become decimal text, so an id read as int32 7 and one read as int64 7
// both become the key "7". A null id or any other type gives an empty key.
std::string id_key(const db_value_t *id) {
    if (id == nullptr) return {};
    switch (db_value_type(id)) {
        case DB_TYPE_INT32:
            return std::to_string(*db_value_int32(id));
        case DB_TYPE_UINT32:
            return std::to_string(*db_value_uint32(id));
        case DB_TYPE_INT64:
            return std::to_string(*db_value_int64(id));
        case DB_TYPE_UINT64:
            return std::to_string(*db_value_uint64(id));
        case DB_TYPE_TEXT:
            return db_value_text(id);
        default:
            return {};
    }
}

bool read_policy_names(const open_database &database,
                       std::unordered_map<std::string, std::string> &names, std::string *why) {
    policy_list_ptr policies(policy_list_new_get(database.connection()));
    if (policies == nullptr) {
        *why = database.cause();
        return false;
    }
    // A policy without a name is stored under its id with an empty name, and a later row with the
    // same id key replaces the earlier one.
    for (const policy_t *policy = policy_list_next(policies.get()); policy != nullptr;
         policy = policy_list_next(policies.get())) {
        names[id_key(policy_id(policy))] =
            policy_name(policy) != nullptr ? policy_name(policy) : "";
    }
    // The walk ends on a null row both at the end of the list and on a failure; walk_failure tells
    // the two apart.
    if (auto failure = walk_failure<policy_list_failure>(database, policies.get())) {
        *why = *failure;
        return false;
    }
    return true;
}

// Any role other than KSK, ZSK or CSK prints as "?"; state_text below does the same for unknown
// states.
const char *role_text(int role) {
    switch (role) {
        case HSM_KEY_ROLE_KSK:
            return "KSK";
        case HSM_KEY_ROLE_ZSK:
            return "ZSK";
        case HSM_KEY_ROLE_CSK:
            return "CSK";
        default:
            return "?";
    }
}

const char *state_text(int state) {
    switch (state) {
        case HSM_KEY_STATE_UNUSED:
            return "unused";
        case HSM_KEY_STATE_PRIVATE:
            return "private";
        case HSM_KEY_STATE_SHARED:
            return "shared";
        case HSM_KEY_STATE_DELETE:
            return "delete";
        default:
            return "?";
    }
}

}  // namespace keyportctl
