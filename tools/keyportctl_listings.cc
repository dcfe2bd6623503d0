// policies, zones, db-keys and backup: what the database holds, and the
// backup states of its keys.
#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tools/keyportctl_commands.h"
#include "tools/keyportctl_database.h"
#include "tools/keyportctl_json.h"
#include "tools/keyportctl_output.h"

namespace keyportctl {

namespace {

// Turns a null text from the database accessors into an empty one, so the table cells and format
// calls below are given a string rather than a null pointer.
const char *text_or_empty(const char *text) {
    return text != nullptr ? text : "";
}

// Looks up a policy's name by the id_key of its id, giving "?" when the map has no entry for that
// id. The returned pointer points into the map's string, so it is valid only while the map is
// unchanged.
const char *policy_of(const std::unordered_map<std::string, std::string> &names,
                      const db_value_t *id) {
    const auto found = names.find(id_key(id));
    return found != names.end() ? found->second.c_str() : "?";
}

// Reports the failure with the cause the open database recorded. It returns fail's status, so
// callers can return it directly.
int unreadable(const open_database &database, const char *what) {
    return fail(format("cannot read the %s: %s", what, database.cause().c_str()));
}

// Same message, with a cause the caller supplies, such as the text walk_failure returns.
int unreadable(const char *what, const std::string &why) {
    return fail(format("cannot read the %s: %s", what, why.c_str()));
}

// The HSM keys: every one, or those in one backup state (in store mode, so
// that they can be updated as the walk goes); null after saying why they
// cannot be read.
hsm_key_list_ptr read_keys(const open_database &database, std::optional<int> backup = {}) {
    hsm_key_list_ptr keys(hsm_key_list_new(database.connection()));
    clause_list_ptr clauses(db_clause_list_new());
    // The backup-state clause and store mode are used only when a state is given. Any failing
    // step, including the fetch itself, is reported once as "HSM keys" and yields null, so callers
    // only need to return kFailure.
    if (keys == nullptr || clauses == nullptr ||
        (backup && (hsm_key_backup_clause(clauses.get(), *backup) == nullptr ||
                    hsm_key_list_object_store(keys.get()) != DB_OK)) ||
        hsm_key_list_get_by_clauses(keys.get(), clauses.get()) != DB_OK) {
        unreadable(database, "HSM keys");
        return nullptr;
    }
    return keys;
}

// The zones of a policy, counted by the database.
bool count_zones(const db_connection_t *connection, const db_value_t *policy, size_t &count) {
    zone_ptr zone(zone_db_new(connection));
    clause_list_ptr clauses(db_clause_list_new());
    // Short-circuits on the first step that fails and returns false. The caller then treats the
    // count as unread.
    return zone != nullptr && clauses != nullptr &&
           zone_db_policy_id_clause(clauses.get(), policy) != nullptr &&
           zone_db_count(zone.get(), clauses.get(), &count) == DB_OK;
}

// Writes one policy key as a JSON object; the members appear in the output in the order written
// here.
void write_policy_key_json(json_writer &json, const policy_key_t *key) {
    json.begin_object();
    json.member("role", policy_key_role_text(key));
    json.member("algorithm", policy_key_algorithm(key));
    json.member("bits", policy_key_bits(key));
    json.member("lifetime", policy_key_lifetime(key));
    json.member("repository", policy_key_repository(key));
    json.member("standby", policy_key_standby(key));
    json.end_object();
}

// A listing on standard output: the JSON document {"NAME": [...]} with
// --json, else a table under its headings.
class listing {
  public:
    // In JSON mode the wrapper object, its key and the opening of the array are written at
    // construction, so each row goes straight into the array. finish must come after the last row:
    // it closes both and ends the document, or prints the table.
    listing(const invocation &command, const char *name, std::vector<std::string> headings)
        : as_json_(command.has("--json")), json_(stdout), table_(std::move(headings)) {
        if (as_json_) {
            json_.begin_object();
            json_.key(name);
            json_.begin_array();
        }
    }
    bool as_json() const { return as_json_; }
    json_writer &json() { return json_; }
    text_table &table() { return table_; }

    int finish() {
        if (as_json_) {
            json_.end_array();
            json_.end_object();
            json_.finish();
        } else {
            table_.print(stdout);
        }
        return kSuccess;
    }

  private:
    bool as_json_;
    json_writer json_;
    text_table table_;
};

}  // namespace

// Lists each policy with its zone count and its keys. In a table, a policy gets one row per key,
// or one row of dashes when it has no keys.
int run_policies(const invocation &command) {
    open_database database;
    // Opens only the tables this listing reads; any status other than kSuccess from open is
    // returned unchanged.
    if (const int status = database.open(command, {table::policy, table::policy_key, table::zone});
        status != kSuccess) {
        return status;
    }
    const db_connection_t *connection = database.connection();
    policy_list_ptr policies(policy_list_new_get(connection));
    if (policies == nullptr) return unreadable(database, "policies");
    listing out(
        command, "policies",
        {"POLICY", "ZONES", "ROLE", "ALGORITHM", "BITS", "LIFETIME", "REPOSITORY", "DESCRIPTION"});
    json_writer &json = out.json();
    for (const policy_t *policy = policy_list_next(policies.get()); policy != nullptr;
         policy = policy_list_next(policies.get())) {
        // Filled by count_zones. A failed count stops the whole listing rather than showing a
        // wrong number.
        size_t zones = 0;
        policy_key_list_ptr keys(
            policy_key_list_new_get_by_policy_id(connection, policy_id(policy)));
        if (keys == nullptr || !count_zones(connection, policy_id(policy), zones)) {
            return unreadable(database, "policies");
        }
        // Walked once before anything of the policy is shown: a key that
        // cannot be read must not leave the policy shown without it.
        for (const policy_key_t *key = policy_key_list_begin(keys.get()); key != nullptr;
             key = policy_key_list_next(keys.get())) {
        }
        // walk_failure tells whether the walk above stopped on an error rather than at the end of
        // the list. Its cause is reported as one about the policy keys.
        if (auto why = walk_failure<policy_key_list_failure>(database, keys.get())) {
            return unreadable("policy keys", *why);
        }
        const char *name = text_or_empty(policy_name(policy));
        const char *description = text_or_empty(policy_description(policy));
        if (out.as_json()) {
            json.begin_object();
            json.member("name", name);
            json.member("description", description);
            // size_t is widened to uint64_t for the JSON writer's member call.
            json.member("zones", static_cast<uint64_t>(zones));
            json.key("keys");
            json.begin_array();
            // Starts again from the first key, which the checking walk above had already passed.
            for (const policy_key_t *key = policy_key_list_begin(keys.get()); key != nullptr;
                 key = policy_key_list_next(keys.get())) {
                write_policy_key_json(json, key);
            }
            json.end_array();
            json.end_object();
            continue;
        }
        // Records whether the policy has any key. For example, a policy with no keys and 3 zones
        // gets the single row NAME, 3, -, -, -, -, -, DESCRIPTION.
        bool any = false;
        for (const policy_key_t *key = policy_key_list_begin(keys.get()); key != nullptr;
             key = policy_key_list_next(keys.get())) {
            any = true;
            out.table().add({name, std::to_string(zones), text_or_empty(policy_key_role_text(key)),
                             std::to_string(policy_key_algorithm(key)),
                             std::to_string(policy_key_bits(key)),
                             std::to_string(policy_key_lifetime(key)),
                             text_or_empty(policy_key_repository(key)), description});
        }
        if (!any)
            out.table().add({name, std::to_string(zones), "-", "-", "-", "-", "-", description});
    }
    // A null from policy_list_next ends the loop either way; this asks whether it ended on an
    // error. Without --json nothing has been printed yet, so a failed walk shows no partial table.
    if (auto why = walk_failure<policy_list_failure>(database, policies.get())) {
        return unreadable("policies", *why);
    }
    return out.finish();
}

// Lists each zone with its policy's name, its input and output adapters and its signconf path.
int run_zones(const invocation &command) {
    open_database database;
    if (const int status = database.open(command, {table::policy, table::zone});
        status != kSuccess) {
        return status;
    }
    std::unordered_map<std::string, std::string> policies;
    // The policy names are read first, keyed by id, so each zone can show its policy's name
    // instead of an id.
    if (std::string why; !read_policy_names(database, policies, &why)) {
        return unreadable("policies", why);
    }
    zone_list_ptr zones(zone_list_db_new_get(database.connection()));
    if (zones == nullptr) return unreadable(database, "zones");
    listing out(command, "zones", {"ZONE", "POLICY", "INPUT", "OUTPUT", "SIGNCONF"});
    json_writer &json = out.json();
    for (const zone_db_t *zone = zone_list_db_next(zones.get()); zone != nullptr;
         zone = zone_list_db_next(zones.get())) {
        const char *policy = policy_of(policies, zone_db_policy_id(zone));
        if (!out.as_json()) {
            // Each adapter's type and URI are joined with one space. For example, type File and
            // URI /z gives "File /z"; a missing part is left blank.
            out.table().add({text_or_empty(zone_db_name(zone)), policy,
                             format("%s %s", text_or_empty(zone_db_input_adapter_type(zone)),
                                    text_or_empty(zone_db_input_adapter_uri(zone))),
                             format("%s %s", text_or_empty(zone_db_output_adapter_type(zone)),
                                    text_or_empty(zone_db_output_adapter_uri(zone))),
                             text_or_empty(zone_db_signconf_path(zone))});
            continue;
        }
        json.begin_object();
        // JSON members take the accessors' values directly, not through text_or_empty as the table
        // cells do.
        json.member("name", zone_db_name(zone));
        json.member("policy", policy);
        json.member("signconf", zone_db_signconf_path(zone));
        json.key("input");
        json.begin_object();
        json.member("type", zone_db_input_adapter_type(zone));
        json.member("uri", zone_db_input_adapter_uri(zone));
        json.end_object();
        json.key("output");
        json.begin_object();
        json.member("type", zone_db_output_adapter_type(zone));
        json.member("uri", zone_db_output_adapter_uri(zone));
        json.end_object();
        json.end_object();
    }
    if (auto why = walk_failure<zone_list_db_failure>(database, zones.get())) {
        return unreadable("zones", *why);
    }
    return out.finish();
}

// Lists every HSM key in the database with its policy's name, role, algorithm, size, repository,
// locator and state.
int run_db_keys(const invocation &command) {
    open_database database;
    if (const int status = database.open(command, {table::policy, table::hsm_key});
        status != kSuccess) {
        return status;
    }
    std::unordered_map<std::string, std::string> policies;
    if (std::string why; !read_policy_names(database, policies, &why)) {
        return unreadable("policies", why);
    }
    hsm_key_list_ptr keys = read_keys(database);
    // read_keys has already reported why, so only the failure status is left to return.
    if (keys == nullptr) return kFailure;
    listing out(command, "keys",
                {"POLICY", "ROLE", "ALGORITHM", "BITS", "REPOSITORY", "ID", "STATE"});
    json_writer &json = out.json();
    for (const hsm_key_t *key = hsm_key_list_next(keys.get()); key != nullptr;
         key = hsm_key_list_next(keys.get())) {
        const char *policy = policy_of(policies, hsm_key_policy_id(key));
        if (!out.as_json()) {
            out.table().add(
                {policy, role_text(hsm_key_role(key)), std::to_string(hsm_key_algorithm(key)),
                 std::to_string(hsm_key_bits(key)), text_or_empty(hsm_key_repository(key)),
                 text_or_empty(hsm_key_locator(key)), state_text(hsm_key_state(key))});
            continue;
        }
        json.begin_object();
        json.member("repository", hsm_key_repository(key));
        json.member("id", hsm_key_locator(key));
        json.member("policy", policy);
        json.member("role", role_text(hsm_key_role(key)));
        json.member("algorithm", hsm_key_algorithm(key));
        json.member("bits", hsm_key_bits(key));
        json.member("state", state_text(hsm_key_state(key)));
        // The backup state and the inception are written only in JSON; the table has no columns
        // for them.
        json.member("backup", hsm_key_backup_text(key));
        json.member("inception", hsm_key_inception(key));
        json.end_object();
    }
    if (auto why = walk_failure<hsm_key_list_failure>(database, keys.get())) {
        return unreadable("HSM keys", *why);
    }
    return out.finish();
}

namespace {

// Reads every key, then shows them grouped by backup state.
int list_backups(const invocation &command, const open_database &database) {
    std::unordered_map<std::string, std::string> policies;
    if (std::string why; !read_policy_names(database, policies, &why)) {
        return unreadable("policies", why);
    }
    hsm_key_list_ptr keys = read_keys(database);
    if (keys == nullptr) return kFailure;
    // Keeps each key's numeric backup state next to its text cells, so rows are sorted by the
    // state's value rather than its text.
    struct row {
        int backup;
        std::vector<std::string> cells;
    };
    std::vector<row> rows;
    for (const hsm_key_t *key = hsm_key_list_next(keys.get()); key != nullptr;
         key = hsm_key_list_next(keys.get())) {
        rows.push_back(
            {hsm_key_backup(key),
             {text_or_empty(hsm_key_backup_text(key)), text_or_empty(hsm_key_repository(key)),
              text_or_empty(hsm_key_locator(key)), policy_of(policies, hsm_key_policy_id(key)),
              role_text(hsm_key_role(key)), state_text(hsm_key_state(key))}});
    }
    // The walk is checked before sorting and before the listing is built, so an incomplete read
    // prints nothing.
    if (auto why = walk_failure<hsm_key_list_failure>(database, keys.get())) {
        return unreadable("HSM keys", *why);
    }
    // By backup state, in the order a key goes through them.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const row &a, const row &b) { return a.backup < b.backup; });
    // The sort above is stable, so keys in the same state keep the order they were read in. The
    // listing is built only after the rows are complete.
    listing out(command, "keys", {"BACKUP", "REPOSITORY", "ID", "POLICY", "ROLE", "STATE"});
    for (const row &each : rows) {
        if (!out.as_json()) {
            out.table().add(each.cells);
            continue;
        }
        json_writer &json = out.json();
        json.begin_object();
        // The cell indexes follow the order in which the cells were pushed: backup, repository,
        // id, policy, role, state.
        json.member("backup", each.cells[0]);
        json.member("repository", each.cells[1]);
        json.member("id", each.cells[2]);
        json.member("policy", each.cells[3]);
        json.member("role", each.cells[4]);
        json.member("state", each.cells[5]);
        json.end_object();
    }
    return out.finish();
}

// Moves every key in backup state `from` to `to` in one writer's
// transaction and prints each ID; a key in any other state stays as it is.
int move_backups(const open_database &database, int from, int to, const char *done) {
    // The keys are read inside the transaction, so the read and every update belong to one unit of
    // work.
    transaction work(database.connection());
    if (!work.begun()) return fail("cannot begin: " + database.cause());
    // Passing a state selects only the keys in that state and uses store mode, which the updates
    // below need.
    hsm_key_list_ptr keys = read_keys(database, from);
    if (keys == nullptr) return kFailure;
    std::vector<std::string> moved;
    for (hsm_key_t *key = hsm_key_list_next(keys.get()); key != nullptr;
         key = hsm_key_list_next(keys.get())) {
        const char *id = text_or_empty(hsm_key_locator(key));
        // On the first key that fails to update, this returns before commit, so the transaction is
        // never committed.
        if (hsm_key_set_backup(key, to) != DB_OK || hsm_key_update(key) != DB_OK) {
            return fail(format("cannot update key %s: %s; nothing was changed", id,
                               database.cause().c_str()));
        }
        // The locator is copied into a std::string, and the IDs are printed only after the commit
        // succeeds.
        moved.push_back(id);
    }
    if (auto why = walk_failure<hsm_key_list_failure>(database, keys.get())) {
        return unreadable("HSM keys", *why);
    }
    if (!work.commit()) return fail("cannot commit: " + database.cause());
    // Noted only when at least one key moved. For example, two keys moved by prepare give "2 keys
    // prepared for backup".
    if (!moved.empty()) note_change_made(format("%zu keys %s", moved.size(), done));
    for (const std::string &id : moved) print_line(stdout, id);
    return kSuccess;
}

}  // namespace

int run_backup(const invocation &command) {
    const std::string &action = command.operands.front();
    // The action is checked before the database is opened, so an unknown action is rejected
    // without opening it.
    if (action != "list" && action != "prepare" && action != "done") {
        return usage_error(command.command,
                           format("unknown action \"%s\" (list, prepare or done)", action.c_str()));
    }
    // The two moving actions print bare IDs, so --json is refused for them before anything is
    // opened.
    if (action != "list" && command.has("--json")) {
        return usage_error(command.command, "only list takes --json");
    }
    open_database database;
    if (const int status = database.open(command, {table::policy, table::hsm_key});
        status != kSuccess) {
        return status;
    }
    if (action == "list") return list_backups(command, database);
    // prepare moves keys from required to requested, and done moves them from requested to done. A
    // key still in the required state is not touched by done.
    if (action == "prepare") {
        return move_backups(database, HSM_KEY_BACKUP_BACKUP_REQUIRED,
                            HSM_KEY_BACKUP_BACKUP_REQUESTED, "prepared for backup");
    }
    return move_backups(database, HSM_KEY_BACKUP_BACKUP_REQUESTED, HSM_KEY_BACKUP_BACKUP_DONE,
                        "backed up");
}

}  // namespace keyportctl
