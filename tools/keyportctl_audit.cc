// audit: the database's HSM keys against the key objects the tokens hold, in
// three steps: collect (each configured token listed once, then every
// record), compare, print.
#include "tools/keyportctl_audit.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "hsm/dnssec_algorithms.h"
#include "tools/keyportctl_commands.h"
#include "tools/keyportctl_database.h"
#include "tools/keyportctl_json.h"
#include "tools/keyportctl_output.h"
#include "tools/keyportctl_tokens.h"

namespace keyportctl {

namespace {

// Joins token and ID with a NUL byte between them, so pairs that concatenate alike stay apart:
// token "a" with ID "bc" gives "a\0bc", while token "ab" with ID "c" gives "ab\0c". Both compare
// passes build their keys here, so both sides of each lookup use the same form.
std::string lookup_key(const std::string &token, const std::string &id) {
    std::string key = token;
    key += '\0';
    key += id;
    return key;
}

// Reads every HSM key record, with its policy's name, into `into`.
// kSuccess, or kFailure after saying why.
int collect_records(const open_database &database,
                    const std::unordered_map<std::string, std::string> &policies,
                    progress_line &progress, collected &into) {
    // total comes from hsm_key_count and only feeds the progress text. The loop reads however many
    // rows the list yields, whatever total says.
    size_t total = 0;
    hsm_key_ptr counter(hsm_key_new(database.connection()));
    hsm_key_list_ptr records(hsm_key_list_new(database.connection()));
    // A new clause list with no clause added. It is the filter handed to
    // hsm_key_list_get_by_clauses below.
    clause_list_ptr every_row(db_clause_list_new());
    // A failed allocation, count or listing ends the read before any record is taken.
    // database.cause() supplies the reason.
    if (counter == nullptr || records == nullptr || every_row == nullptr ||
        hsm_key_count(counter.get(), nullptr, &total) != DB_OK ||
        hsm_key_list_get_by_clauses(records.get(), every_row.get()) != DB_OK) {
        return fail("cannot read the HSM keys: " + database.cause());
    }
    // hsm_key_list_next returns nullptr at the end of the list and also when the walk stops early.
    // That is why walk_failure is asked after the loop.
    for (const hsm_key_t *key = hsm_key_list_next(records.get()); key != nullptr;
         key = hsm_key_list_next(records.get())) {
        // The text is built inside a lambda handed to update. size() + 1 counts the record now
        // being read, so the first row shows "1 of N".
        progress.update([&] {
            return format("audit: %zu of %zu records read", into.records.size() + 1, total);
        });
        recorded_key record;
        // A null repository or locator becomes an empty string rather than failing. The locator is
        // lowercased before compare joins it with the token name into a lookup key.
        record.repository = hsm_key_repository(key) != nullptr ? hsm_key_repository(key) : "";
        record.id = lowercase(hsm_key_locator(key) != nullptr ? hsm_key_locator(key) : "");
        // A policy ID missing from the map gives the policy "?" instead of a failure.
        const auto policy = policies.find(id_key(hsm_key_policy_id(key)));
        record.policy = policy != policies.end() ? policy->second : "?";
        record.role = hsm_key_role(key);
        record.state = hsm_key_state(key);
        record.backup = hsm_key_backup(key);
        record.key_type = hsm_key_key_type(key);
        record.algorithm = hsm_key_algorithm(key);
        record.bits = hsm_key_bits(key);
        into.records.push_back(std::move(record));
    }
    // Cleared before the walk's outcome is checked, so the progress line is gone on both returns
    // below.
    progress.clear();
    // Without this check, a walk cut short would look like fewer records. compare would then
    // report the unread keys' token objects as orphans.
    if (auto why = walk_failure<hsm_key_list_failure>(database, records.get())) {
        return fail("cannot read the HSM keys: " + *why);
    }
    return kSuccess;
}

// The differences between a recorded key and the token's key: empty when
// they agree.
std::optional<mismatch> differs(const recorded_key &record, const token_object &token) {
    // For an unknown algorithm the wanted type is "?". Such a record then differs unless the token
    // object's type is "?" too.
    const keyport::dnssec_algorithm *algorithm = keyport::find_dnssec_algorithm(record.algorithm);
    const std::string wanted_type = algorithm != nullptr ? keyport::key_type_name(*algorithm) : "?";
    // A fixed-size algorithm fixes the size; the record's is the policy's
    // word for it.
    const unsigned long wanted_bits =
        algorithm != nullptr && algorithm->fixed_bits != 0 ? algorithm->fixed_bits : record.bits;
    // Three checks must all hold: the token type matches the algorithm, the bits match, and the
    // record's own key_type names the same type as the token. A token key with the right type and
    // size still differs when the record's key_type names another type.
    if (token.type == wanted_type && token.bits == wanted_bits &&
        recorded_key_type_name(record.key_type) == token.type) {
        return std::nullopt;
    }
    // Holds pointers to the record and the token object. They stay valid only while the collected
    // data they came from lives.
    return mismatch{&record, &token, wanted_type, wanted_bits};
}

// Only the PRIVATE and SHARED states count as in use for the backup check.
bool in_use(const recorded_key &record) {
    return record.state == HSM_KEY_STATE_PRIVATE || record.state == HSM_KEY_STATE_SHARED;
}

// Both "required" and "requested" count as not done.
bool backup_not_done(const recorded_key &record) {
    return record.backup == HSM_KEY_BACKUP_BACKUP_REQUIRED ||
           record.backup == HSM_KEY_BACKUP_BACKUP_REQUESTED;
}

}  // namespace

// Policies are read first because collect_records needs them to name each record's policy. The
// token list and inventory come next, and the records last. Any failure returns before the later
// reads.
int collect(const open_database &database, const open_tokens &tokens, collected &into) {
    std::unordered_map<std::string, std::string> policies;
    if (std::string why; !read_policy_names(database, policies, &why)) {
        return fail("cannot read the policies: " + why);
    }
    // other_names gets an entry only for a token that has other names, so it stays empty when no
    // token has an alias.
    into.tokens = tokens.tokens();
    for (const std::string &token : into.tokens) {
        std::vector<std::string> others = tokens.other_names(token);
        if (!others.empty()) into.other_names[token] = std::move(others);
    }
    // An inventory failure stops the audit before any record is read. Comparing against a partial
    // listing would report keys as missing.
    if (std::string error; !tokens.inventory(nullptr, into.inventory, error)) {
        return fail("cannot list the key objects of the tokens: " + error);
    }
    // Lives only for the record walk.
    progress_line progress;
    return collect_records(database, policies, progress, into);
}

// Each record against the key objects of its token, by token and ID: a
// table lookup per record, since a search per record would cost a token
// round trip each.
findings compare(const collected &held, const open_tokens &tokens) {
    findings found;
    std::unordered_map<std::string, const token_object *> private_keys;
    std::unordered_multimap<std::string, const token_object *> by_id;
    // First pass, the indexes. Objects without an ID go straight to not_managed and are skipped by
    // the second pass. by_id holds every object with an ID, private or public. private_keys holds
    // one private object per key: emplace keeps the first when two share a token and ID.
    for (const token_object &object : held.inventory.objects) {
        if (object.id.empty()) {
            found.not_managed.push_back(&object);
            continue;
        }
        const std::string key = lookup_key(object.repository, object.id);
        by_id.emplace(key, &object);
        if (object.is_private) private_keys.emplace(key, &object);
    }
    // Every (token, ID) a record names, whatever its state, and those of
    // records in DELETE, whose objects belong to their removal.
    std::unordered_set<std::string> named;
    std::unordered_set<std::string> being_removed;
    for (const recorded_key &record : held.records) {
        // A record whose repository is not configured never enters named. In DELETE it is
        // unfinished with no objects; otherwise it is unchecked.
        if (tokens.repository(record.repository) == nullptr) {
            if (record.state == HSM_KEY_STATE_DELETE) {
                found.unfinished.push_back({&record, {}});
            } else {
                found.unchecked.push_back(&record);
            }
            continue;
        }
        // The record's repository goes through token_name, while objects are joined with their own
        // repository field. A record meets its objects only when both name the token the same way.
        const std::string key = lookup_key(tokens.token_name(record.repository), record.id);
        named.insert(key);
        // A DELETE record takes every object left under its key, private or public. being_removed
        // keeps the second pass from also reporting those objects as orphans or strays.
        if (record.state == HSM_KEY_STATE_DELETE) {
            being_removed.insert(key);
            unfinished_removal removal{&record, {}};
            const auto [first, last] = by_id.equal_range(key);
            for (auto it = first; it != last; ++it) removal.objects.push_back(it->second);
            found.unfinished.push_back(std::move(removal));
            continue;
        }
        // Only a private object counts as holding the key. A token with just the public object
        // under that ID leaves the record missing.
        const auto on_token = private_keys.find(key);
        if (on_token == private_keys.end()) {
            found.missing.push_back(&record);
            continue;
        }
        // The mismatch and backup checks are independent, so one record can appear in both lists.
        if (auto difference = differs(record, *on_token->second)) {
            found.mismatched.push_back(*difference);
        }
        // Reached only when the token holds the key, so a missing record is never also reported as
        // backup pending.
        if (in_use(record) && backup_not_done(record)) found.backup_pending.push_back(&record);
    }
    // Second pass, from the objects' side.
    for (const token_object &object : held.inventory.objects) {
        if (object.id.empty()) continue;
        const std::string key = lookup_key(object.repository, object.id);
        if (being_removed.count(key) > 0) continue;
        const bool recorded = named.count(key) > 0;
        // A private object named by any configured record is already handled. An unnamed private
        // object is an orphan only if keyport labelled it. A public object counts only when no
        // private object shares its key: it is a stray if keyport labelled it or a record names
        // it, and not managed otherwise. Public objects beside an orphan are listed in that
        // orphan, not as strays.
        if (object.is_private) {
            if (recorded) continue;
            if (!object.labelled_by_keyport()) {
                found.not_managed.push_back(&object);
                continue;
            }
            findings::orphan orphan{&object, {}};
            const auto [first, last] = by_id.equal_range(key);
            for (auto it = first; it != last; ++it) {
                if (!it->second->is_private) orphan.public_objects.push_back(it->second);
            }
            found.orphans.push_back(std::move(orphan));
        } else if (private_keys.count(key) == 0) {
            // A public object whose private key is gone.
            (object.labelled_by_keyport() || recorded ? found.strays : found.not_managed)
                .push_back(&object);
        }
    }
    // Every entry points into held, which must outlive the findings.
    return found;
}

// Keeps the listing's order, which print and write follow.
keys_without_id::keys_without_id(const std::vector<std::string> &tokens) {
    for (const std::string &token : tokens) counts_.emplace_back(token, 0);
}

// A linear scan by name. A name not in the list is ignored; a name listed twice is counted under
// both entries.
void keys_without_id::count(const std::string &token) {
    for (auto &[name, count] : counts_) {
        if (name == token) ++count;
    }
}

// Skips tokens at 0 and picks "key" or "keys" by the count.
void keys_without_id::print(const char *verdict) const {
    for (const auto &[name, count] : counts_) {
        if (count == 0) continue;
        print_line(stdout, format("repository %s: %zu private %s without an ID (%s)", name.c_str(),
                                  count, count == 1 ? "key" : "keys", verdict));
    }
}

// Unlike print, writes every token, those at 0 included.
void keys_without_id::write(json_writer &json) const {
    json.key("keys_without_id");
    json.begin_object();
    for (const auto &[name, count] : counts_) json.member(name, static_cast<uint64_t>(count));
    json.end_object();
}

// Counts private objects with or without an ID; public objects are left out.
size_t token_key_count(const collected &held) {
    return static_cast<size_t>(
        std::count_if(held.inventory.objects.begin(), held.inventory.objects.end(),
                      [](const token_object &object) { return object.is_private; }));
}

// Missing keys outrank everything else. Not-managed objects and unchecked records never change the
// status.
int audit_status(const findings &found) {
    if (!found.missing.empty()) return kKeysMissing;
    const bool untidy = !found.unfinished.empty() || !found.mismatched.empty() ||
                        !found.backup_pending.empty() || !found.orphans.empty() ||
                        !found.strays.empty();
    return untidy ? kKeysUntidy : kSuccess;
}

namespace {

keys_without_id count_keys_without_id(const collected &held) {
    keys_without_id nameless(held.tokens);
    for (const token_object &object : held.inventory.objects) {
        if (object.is_private && object.id.empty()) nameless.count(object.repository);
    }
    return nameless;
}

// plural(1, "record", "records") gives "1 record"; 0 and 2 give "0 records" and "2 records".
std::string plural(size_t count, const char *one, const char *many) {
    return format("%zu %s", count, count == 1 ? one : many);
}

// Shared by every record entry in the JSON: missing, unfinished, mismatched, backup_not_done and
// unchecked. The algorithm is the record's number, while object entries write the token's type
// string under the same name.
void write_record_members(json_writer &json, const recorded_key &record) {
    json.member("repository", record.repository);
    json.member("id", record.id);
    json.member("policy", record.policy);
    json.member("role", role_text(record.role));
    json.member("algorithm", record.algorithm);
    json.member("bits", record.bits);
}

void write_records(json_writer &json, const char *name,
                   const std::vector<const recorded_key *> &records) {
    json.key(name);
    json.begin_array();
    for (const recorded_key *record : records) {
        json.begin_object();
        write_record_members(json, *record);
        json.end_object();
    }
    json.end_array();
}

void write_object_members(json_writer &json, const token_object &object) {
    json.member("repository", object.repository);
    json.member("id", object.id);
    json.member("algorithm", object.type);
    json.member("bits", static_cast<uint64_t>(object.bits));
}

// with_kind adds "class" for not_managed, which mixes private and public objects. A missing label
// is written as null rather than left out.
void write_objects(json_writer &json, const char *name,
                   const std::vector<const token_object *> &objects, bool with_kind) {
    json.key(name);
    json.begin_array();
    for (const token_object *object : objects) {
        json.begin_object();
        write_object_members(json, *object);
        if (with_kind) json.member("class", object->is_private ? "private" : "public");
        if (object->label) {
            json.member("label", *object->label);
        } else {
            json.key("label");
            json.null();
        }
        json.end_object();
    }
    json.end_array();
}

// Every member is written even when its list is empty, so the keys are the same on every run.
void write_json(const collected &held, const findings &found) {
    json_writer json(stdout);
    json.begin_object();
    json.member("records", static_cast<uint64_t>(held.records.size()));
    json.member("token_keys", static_cast<uint64_t>(token_key_count(held)));
    json.key("repositories");
    json.begin_array();
    for (const std::string &name : held.tokens) json.value(name);
    json.end_array();
    json.key("same_token");
    json.begin_object();
    // Maps each other name to the token's first name; stays {} when no token has one.
    for (const auto &[token, others] : held.other_names) {
        for (const std::string &other : others) json.member(other.c_str(), token);
    }
    json.end_object();
    write_records(json, "missing", found.missing);
    json.key("orphans");
    json.begin_array();
    for (const findings::orphan &orphan : found.orphans) {
        json.begin_object();
        write_object_members(json, *orphan.key);
        // Only whether any public object sits beside the orphan, not how many.
        json.member("public_key", !orphan.public_objects.empty());
        json.end_object();
    }
    json.end_array();
    write_objects(json, "stray_public", found.strays, false);
    json.key("unfinished");
    json.begin_array();
    for (const unfinished_removal &removal : found.unfinished) {
        json.begin_object();
        write_record_members(json, *removal.record);
        // 0 when the key is off the token or the repository is not configured.
        json.member("objects_left", static_cast<uint64_t>(removal.objects.size()));
        json.end_object();
    }
    json.end_array();
    json.key("mismatched");
    json.begin_array();
    for (const mismatch &m : found.mismatched) {
        json.begin_object();
        write_record_members(json, *m.record);
        json.member("key_type", recorded_key_type_name(m.record->key_type));
        json.key("expected");
        json.begin_object();
        json.member("algorithm", m.wanted_type);
        json.member("bits", static_cast<uint64_t>(m.wanted_bits));
        json.end_object();
        json.key("token");
        json.begin_object();
        json.member("algorithm", m.token->type);
        json.member("bits", static_cast<uint64_t>(m.token->bits));
        json.end_object();
        json.end_object();
    }
    json.end_array();
    write_records(json, "backup_not_done", found.backup_pending);
    write_records(json, "unchecked", found.unchecked);
    write_objects(json, "not_managed", found.not_managed, true);
    // Written for every token, zeros included, unlike the text output.
    count_keys_without_id(held).write(json);
    json.end_object();
    json.finish();
}

std::string describe(const recorded_key &record) {
    return format("policy %s, %s, algorithm %u, %u bits", record.policy.c_str(),
                  role_text(record.role), record.algorithm, record.bits);
}

// An empty type prints as "?", and a label appears quoted, or as "none" when absent.
std::string describe(const token_object &object) {
    return format("%s %s, %lu bits, label %s", object.type.empty() ? "?" : object.type.c_str(),
                  object.is_private ? "private key" : "public key", object.bits,
                  object.label ? ("\"" + *object.label + "\"").c_str() : "none");
}

// Rows go in a fixed order of finding kinds. The table prints only when it has rows, then the
// keys-without-ID lines, then the summary.
void write_text(const collected &held, const findings &found, const std::string &config_path) {
    text_table table({"FINDING", "REPOSITORY", "ID", "DETAIL"});
    for (const recorded_key *record : found.missing) {
        table.add(
            {"missing", record->repository, record->id, describe(*record) + ": no token holds it"});
    }
    for (const findings::orphan &orphan : found.orphans) {
        const token_object &key = *orphan.key;
        table.add({"orphan", key.repository, key.id,
                   format("%s, %lu bits: no record knows it", key.type.c_str(), key.bits)});
    }
    for (const token_object *object : found.strays) {
        table.add({"stray public", object->repository, object->id,
                   describe(*object) + ": its private key is gone"});
    }
    for (const unfinished_removal &removal : found.unfinished) {
        table.add({"unfinished", removal.record->repository, removal.record->id,
                   format("%s: removal cut short, %s left on the token",
                          describe(*removal.record).c_str(),
                          plural(removal.objects.size(), "object", "objects").c_str())});
    }
    for (const mismatch &m : found.mismatched) {
        table.add(
            {"differs", m.record->repository, m.record->id,
             format("%s, recorded as %s: the token holds %s, %lu bits, not %s, %lu bits",
                    describe(*m.record).c_str(), recorded_key_type_name(m.record->key_type),
                    m.token->type.c_str(), m.token->bits, m.wanted_type.c_str(), m.wanted_bits)});
    }
    for (const recorded_key *record : found.backup_pending) {
        table.add({"backup", record->repository, record->id,
                   describe(*record) + ": in use, its backup not done"});
    }
    for (const recorded_key *record : found.unchecked) {
        table.add(
            {"unchecked", record->repository, record->id,
             format("%s: repository not in %s", describe(*record).c_str(), config_path.c_str())});
    }
    for (const token_object *object : found.not_managed) {
        table.add({"not managed", object->repository, object->id.empty() ? "-" : object->id,
                   describe(*object) + ": another program's object"});
    }
    if (table.size() > 0) table.print(stdout);
    // Printed even when the table is empty. These keys never enter the table, so they do not stop
    // the "all match" line below.
    count_keys_without_id(held).print("not managed");
    std::string scope =
        format("audit: %s, %s in %s", plural(held.records.size(), "record", "records").c_str(),
               plural(token_key_count(held), "token key", "token keys").c_str(),
               plural(held.tokens.size(), "token", "tokens").c_str());
    // Adds one note per other name, naming the token it belongs to.
    for (const auto &[token, others] : held.other_names) {
        for (const std::string &other : others) {
            scope += format(" (repository %s is the token of %s)", other.c_str(), token.c_str());
        }
    }
    if (table.size() == 0) {
        print_line(stdout, scope + ": all match");
        return;
    }
    // Lists every kind with its count, zeros included. plural turns orphans and differs into "1
    // orphan", "2 orphans", "1 differs" and "2 differ".
    print_line(
        stdout,
        format("%s: %zu missing, %s, %zu stray public, %zu unfinished, %s, %zu backup not "
               "done, %zu unchecked, %zu not managed",
               scope.c_str(), found.missing.size(),
               plural(found.orphans.size(), "orphan", "orphans").c_str(), found.strays.size(),
               found.unfinished.size(),
               plural(found.mismatched.size(), "differs", "differ").c_str(),
               found.backup_pending.size(), found.unchecked.size(), found.not_managed.size()));
}

}  // namespace

// The database opens with the policy and hsm_key tables, then the tokens, then collect and compare
// run. The first failure's status is returned and found is left unset.
int audit_run::start(const invocation &command) {
    if (const int status = database.open(command, {table::policy, table::hsm_key});
        status != kSuccess) {
        return status;
    }
    if (const int status = tokens.open(command); status != kSuccess) return status;
    if (const int status = collect(database, tokens, held); status != kSuccess) return status;
    found = compare(held, tokens);
    return kSuccess;
}

int run_audit(const invocation &command) {
    audit_run audit;
    if (const int status = audit.start(command); status != kSuccess) return status;
    // The output format does not change the exit status, which comes from audit_status either way.
    if (command.has("--json")) {
        write_json(audit.held, audit.found);
    } else {
        write_text(audit.held, audit.found, audit.tokens.config_path());
    }
    return audit_status(audit.found);
}

}  // namespace keyportctl
