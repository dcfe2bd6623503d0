// keyportctl's side of the key database: the connection --db describes,
// the check that it holds the schema, transactions, and the policy names
// behind the ids other records hold.
#ifndef VLM_TOOLS_KEYPORTCTL_DATABASE_H
#define VLM_TOOLS_KEYPORTCTL_DATABASE_H

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/owned.h"
#include "db/db.h"
#include "objects/objects.h"
#include "objects/owners.h"
#include "tools/keyportctl_causes.h"
#include "tools/keyportctl_options.h"

namespace keyportctl {

// The tables keyportctl reads and writes.
enum class table { policy, policy_key, zone, hsm_key };

class open_database {
  public:
    open_database() = default;
    ~open_database();
    open_database(const open_database &) = delete;
    open_database &operator=(const open_database &) = delete;

    // Connects as --db says, checks that the database is of the schema
    // version this build knows and that each of `tables` can be read.
    // kSuccess, or kFailure (kUsage for a --db the command line got wrong,
    // or none) after saying why.
    int open(const invocation &command, std::initializer_list<table> tables);
    // Connects as `entries` say (--db's forms, for the command in
    // messages), whatever the database holds; for the db commands. With
    // make_file a missing SQLite file is made, empty and for the user
    // alone.
    int open_entries(const invocation &command, const std::vector<std::string> &entries,
                     bool make_file = false);

    const db_connection_t *connection() const { return connection_; }
    // The database in messages: its file, or "postgresql dbname=... host=...".
    const std::string &where() const { return name_.where; }
    // What the messages of failure causes need (keyportctl_causes.h).
    const database_name &name() const { return name_; }
    // The words for the last request's failure: "the database k.db is
    // locked by another process (waited 1 s)".
    std::string cause() const { return last_cause(name_, connection_); }

  private:
    int connect(const invocation &command, const std::vector<std::string> &entries, bool make_file);
    int add_entry(const std::string &command, const std::string &entry, const std::string &origin);
    int read_entries_file(const std::string &command, const std::string &path);

    // The entries by name; a name given twice is refused.
    std::map<std::string, std::string> entries_;
    db_configuration_list_t *configuration_ = nullptr;
    db_connection_t *connection_ = nullptr;
    database_name name_;
};

// A writer's transaction, begun on construction when it can be
// (db_connection_transaction_begin_write: it holds the database's write
// lock from its start, so that a second writer waits rather than both
// writing on what each read); rolled back on destruction unless committed,
// so that a failure anywhere leaves the database as it was.
class transaction {
  public:
    explicit transaction(const db_connection_t *connection);
    ~transaction();
    transaction(const transaction &) = delete;
    transaction &operator=(const transaction &) = delete;

    bool begun() const { return begun_; }
    bool commit();

  private:
    const db_connection_t *connection_;
    bool begun_ = false;
};

// A record id as a map key: ids come back as whichever integer type the
// backend gives.
std::string id_key(const db_value_t *id);

// Every policy's name by id; false after putting why they cannot be read
// into *why.
bool read_policy_names(const open_database &database,
                       std::unordered_map<std::string, std::string> &names, std::string *why);

// After a walk over `list` returned NULL: nullopt when it ended at its last
// row, else the words for why it stopped. failure_of is the list type's
// *_list_failure.
template <auto failure_of, typename List>
std::optional<std::string> walk_failure(const open_database &database, const List *list) {
    db_error_kind_t kind = DB_ERROR_KIND_NONE;
    const char *text = failure_of(list, &kind);
    if (text == nullptr) return std::nullopt;
    return cause_words(database.name(), kind, text);
}

using clause_list_ptr = vlm::owned<db_clause_list_t, db_clause_list_free>;
using objects::hsm_key_list_ptr;
using objects::hsm_key_ptr;
using objects::policy_key_list_ptr;
using objects::policy_key_ptr;
using objects::policy_list_ptr;
using objects::policy_ptr;
using objects::zone_list_ptr;
using objects::zone_ptr;

// Texts of the hsmKey enumerations for output.
const char *role_text(int role);
const char *state_text(int state);

}  // namespace keyportctl

#endif
