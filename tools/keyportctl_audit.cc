// audit: the database's HSM keys against the keys the tokens hold, in three
// steps: collect (each configured token listed once, with each key's ID,
// type and size, then every record), compare, print.
//
// The comparison looks each record up in a table of the tokens' keys by
// repository and ID. A search per record would cost one C_FindObjects
// round per key, which on a network HSM is a round trip.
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

// A record as the report shows it.
struct recorded_key {
    std::string repository;
    std::string id;
    std::string policy;
    int role = 0;
    uint32_t algorithm = 0;
    uint32_t bits = 0;
};

// What the audit reads: the configured repositories, the keys their
// tokens hold and the database's records.
struct collected {
    std::vector<std::string> repositories;
    std::vector<token_key> token_keys;
    std::vector<recorded_key> records;
};

struct mismatch {
    const recorded_key *record;
    const token_key *token;
    // What the token's key should be, from the record.
    std::string wanted_type;
    unsigned long wanted_bits;
};

// What the comparison found; each entry points into the collected data.
struct findings {
    std::vector<const recorded_key *> missing;
    std::vector<const recorded_key *> unchecked;
    std::vector<mismatch> mismatched;
    std::vector<const token_key *> orphans;
};

std::string lookup_key(const std::string &repository, const std::string &id) {
    std::string key = repository;
    key += '\0';
    key += id;
    return key;
}

// Lists the keys of every configured token into `into`, one listing per
// token. kSuccess, or kFailure after saying which listing failed.
int collect_token_keys(const open_tokens &tokens, progress_line &progress, collected &into) {
    for (const hsm_repository *r = tokens.repositories(); r != nullptr; r = r->next) {
        into.repositories.push_back(r->name);
        std::string error;
        const bool listed =
            tokens.list_keys(r->name, into.token_keys, error, [&](size_t done, size_t total) {
                progress.update([&] {
                    return format("audit: repository %s: %zu of %zu keys read", r->name, done,
                                  total);
                });
            });
        if (!listed) {
            return fail(
                format("cannot list the keys of repository \"%s\": %s", r->name, error.c_str()));
        }
    }
    return kSuccess;
}

// Reads every HSM key record, with its policy's name, into `into`.
// kSuccess, or kFailure after saying why: a walk cut short by a row that
// failed would report every key after it as an orphan.
int collect_records(const open_database &database,
                    const std::unordered_map<std::string, std::string> &policies,
                    progress_line &progress, collected &into) {
    size_t total = 0;
    hsm_key_ptr counter(hsm_key_new(database.connection()));
    hsm_key_list_ptr records(hsm_key_list_new(database.connection()));
    clause_list_ptr every_row(db_clause_list_new());
    if (counter == nullptr || records == nullptr || every_row == nullptr ||
        hsm_key_count(counter.get(), nullptr, &total) != DB_OK ||
        hsm_key_list_get_by_clauses(records.get(), every_row.get()) != DB_OK) {
        return fail("cannot read the HSM keys: " + database.cause());
    }
    for (const hsm_key_t *key = hsm_key_list_next(records.get()); key != nullptr;
         key = hsm_key_list_next(records.get())) {
        progress.update([&] {
            return format("audit: %zu of %zu records checked", into.records.size() + 1, total);
        });
        recorded_key record;
        record.repository = hsm_key_repository(key) != nullptr ? hsm_key_repository(key) : "";
        record.id = lowercase(hsm_key_locator(key) != nullptr ? hsm_key_locator(key) : "");
        const auto policy = policies.find(id_key(hsm_key_policy_id(key)));
        record.policy = policy != policies.end() ? policy->second : "?";
        record.role = hsm_key_role(key);
        record.algorithm = hsm_key_algorithm(key);
        record.bits = hsm_key_bits(key);
        into.records.push_back(std::move(record));
    }
    progress.clear();
    // A walk cut short by a row that failed would report every key after
    // it as an orphan.
    if (auto why = walk_failure<hsm_key_list_failure>(database, records.get())) {
        return fail("cannot read the HSM keys: " + *why);
    }
    return kSuccess;
}

// The tokens' keys and the records, read in that order into `into`.
int collect(const open_database &database, const open_tokens &tokens, collected &into) {
    std::unordered_map<std::string, std::string> policies;
    if (std::string why; !read_policy_names(database, policies, &why)) {
        return fail("cannot read the policies: " + why);
    }
    progress_line progress;
    if (const int status = collect_token_keys(tokens, progress, into); status != kSuccess) {
        return status;
    }
    return collect_records(database, policies, progress, into);
}

// Each record against the token keys of its repository: unchecked when the
// configuration lacks the repository, missing when no token holds its key,
// mismatched when the key is not what the record's algorithm and size ask
// for; token keys no record names are orphans.
findings compare(const collected &held) {
    findings found;
    const std::unordered_set<std::string> configured(held.repositories.begin(),
                                                     held.repositories.end());
    std::unordered_map<std::string, size_t> on_tokens;
    on_tokens.reserve(held.token_keys.size());
    for (size_t i = 0; i < held.token_keys.size(); ++i) {
        const token_key &key = held.token_keys[i];
        on_tokens.emplace(lookup_key(key.repository, key.id), i);
    }
    std::vector<bool> known(held.token_keys.size(), false);
    for (const recorded_key &record : held.records) {
        if (configured.count(record.repository) == 0) {
            found.unchecked.push_back(&record);
            continue;
        }
        const auto on_token = on_tokens.find(lookup_key(record.repository, record.id));
        if (on_token == on_tokens.end()) {
            found.missing.push_back(&record);
            continue;
        }
        known[on_token->second] = true;
        const token_key &token = held.token_keys[on_token->second];
        const keyport::dnssec_algorithm *algorithm =
            keyport::find_dnssec_algorithm(record.algorithm);
        const std::string wanted_type =
            algorithm != nullptr ? keyport::key_type_name(*algorithm) : "?";
        // A fixed-size algorithm fixes the size; the record's is the
        // policy's word for it.
        const unsigned long wanted_bits = algorithm != nullptr && algorithm->fixed_bits != 0
                                              ? algorithm->fixed_bits
                                              : record.bits;
        if (token.type != wanted_type || token.bits != wanted_bits) {
            found.mismatched.push_back({&record, &token, wanted_type, wanted_bits});
        }
    }
    for (size_t i = 0; i < held.token_keys.size(); ++i) {
        if (!known[i]) found.orphans.push_back(&held.token_keys[i]);
    }
    return found;
}

std::string plural(size_t count, const char *one, const char *many) {
    return format("%zu %s", count, count == 1 ? one : many);
}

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

void write_json(const collected &held, const findings &found) {
    json_writer json(stdout);
    json.begin_object();
    json.member("records", static_cast<uint64_t>(held.records.size()));
    json.member("token_keys", static_cast<uint64_t>(held.token_keys.size()));
    json.key("repositories");
    json.begin_array();
    for (const std::string &name : held.repositories) json.value(name);
    json.end_array();
    write_records(json, "missing", found.missing);
    json.key("orphans");
    json.begin_array();
    for (const token_key *key : found.orphans) {
        json.begin_object();
        json.member("repository", key->repository);
        json.member("id", key->id);
        json.member("algorithm", key->type);
        json.member("bits", static_cast<uint64_t>(key->bits));
        json.member("public_key", key->public_key);
        json.end_object();
    }
    json.end_array();
    json.key("mismatched");
    json.begin_array();
    for (const mismatch &m : found.mismatched) {
        json.begin_object();
        write_record_members(json, *m.record);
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
    write_records(json, "unchecked", found.unchecked);
    json.end_object();
    json.finish();
}

std::string describe(const recorded_key &record) {
    return format("policy %s, %s, algorithm %u, %u bits", record.policy.c_str(),
                  role_text(record.role), record.algorithm, record.bits);
}

void write_text(const collected &held, const findings &found, const std::string &config_path) {
    text_table table({"FINDING", "REPOSITORY", "ID", "DETAIL"});
    for (const recorded_key *record : found.missing) {
        table.add(
            {"missing", record->repository, record->id, describe(*record) + ": no token holds it"});
    }
    for (const token_key *key : found.orphans) {
        table.add({"orphan", key->repository, key->id.empty() ? "-" : key->id,
                   format("%s, %lu bits: no record knows it",
                          key->type.empty() ? "?" : key->type.c_str(), key->bits)});
    }
    for (const mismatch &m : found.mismatched) {
        table.add({"differs", m.record->repository, m.record->id,
                   format("%s: the token holds %s, %lu bits, not %s, %lu bits",
                          describe(*m.record).c_str(), m.token->type.c_str(), m.token->bits,
                          m.wanted_type.c_str(), m.wanted_bits)});
    }
    for (const recorded_key *record : found.unchecked) {
        table.add(
            {"unchecked", record->repository, record->id,
             format("%s: repository not in %s", describe(*record).c_str(), config_path.c_str())});
    }
    if (table.size() > 0) table.print(stdout);
    const std::string scope =
        format("audit: %s, %s in %s", plural(held.records.size(), "record", "records").c_str(),
               plural(held.token_keys.size(), "token key", "token keys").c_str(),
               plural(held.repositories.size(), "repository", "repositories").c_str());
    if (table.size() == 0) {
        std::printf("%s: all match\n", scope.c_str());
        return;
    }
    std::printf("%s: %zu missing, %s, %s, %zu unchecked\n", scope.c_str(), found.missing.size(),
                plural(found.orphans.size(), "orphan", "orphans").c_str(),
                plural(found.mismatched.size(), "differs", "differ").c_str(),
                found.unchecked.size());
}

}  // namespace

int run_audit(const invocation &command) {
    open_database database;
    if (const int status = database.open(command, {table::policy, table::hsm_key});
        status != kSuccess) {
        return status;
    }
    open_tokens tokens;
    if (const int status = tokens.open(command); status != kSuccess) return status;
    collected held;
    if (const int status = collect(database, tokens, held); status != kSuccess) return status;
    const findings found = compare(held);
    if (command.has("--json")) {
        write_json(held, found);
    } else {
        write_text(held, found, tokens.config_path());
    }
    return found.missing.empty() ? kSuccess : kKeysMissing;
}

}  // namespace keyportctl
