// keys, generate and remove: the keys on the tokens.
#include <strings.h>

#include <algorithm>
#include <optional>

#include "common/clock.h"
#include "hsm/dnssec_algorithms.h"
#include "tools/keyportctl_audit.h"
#include "tools/keyportctl_commands.h"
#include "tools/keyportctl_database.h"
#include "tools/keyportctl_json.h"
#include "tools/keyportctl_output.h"
#include "tools/keyportctl_tokens.h"

namespace keyportctl {

namespace {

using keyport::dnssec_algorithm;

// The DNSKEY algorithm field is one octet; kMaxBits caps both --bits and the lengths that policies
// give.
constexpr uint32_t kMaxAlgorithm = 255;
constexpr uint32_t kMaxBits = 65536;

// What generate was asked for, checked against the algorithm and, with
// --policy, against the policy's keys.
struct key_request {
    // Points into keyport's algorithm table. bits 0 means no size yet; policy is set only with
    // --policy, and role stays 0 without it.
    const dnssec_algorithm *algorithm = nullptr;
    std::string repository;
    uint32_t bits = 0;
    std::optional<std::string> policy;
    int role = 0;
};

// Case-insensitive, so "ksk" also gives HSM_KEY_ROLE_KSK; any other text gives nothing.
std::optional<int> parse_role(const std::string &text) {
    if (strcasecmp(text.c_str(), "KSK") == 0) return HSM_KEY_ROLE_KSK;
    if (strcasecmp(text.c_str(), "ZSK") == 0) return HSM_KEY_ROLE_ZSK;
    if (strcasecmp(text.c_str(), "CSK") == 0) return HSM_KEY_ROLE_CSK;
    return std::nullopt;
}

// The request from the command line, or the exit status of a refusal.
std::optional<int> read_request(const invocation &command, key_request &request) {
    // Requires --repository and an --algorithm keyport serves. --bits is refused for fixed-size
    // algorithms and must lie within 1 to 65536. --policy and --role come together, and only
    // without them must a variable-size algorithm have --bits, because with a policy the size can
    // come from the policy's key.
    const std::string &name = command.command;
    const std::string *repository = command.value("--repository");
    const std::string *algorithm = command.value("--algorithm");
    // Both options are checked before the algorithm is parsed, so a missing option is reported
    // before a bad value.
    if (repository == nullptr) return usage_error(name, "needs --repository NAME");
    if (algorithm == nullptr) return usage_error(name, "needs --algorithm NUMBER");
    request.repository = *repository;
    const std::optional<uint32_t> number = parse_number(*algorithm, 0, kMaxAlgorithm);
    if (!number) return usage_error(name, "--algorithm wants a number from 0 to 255");
    request.algorithm = keyport::find_dnssec_algorithm(*number);
    if (request.algorithm == nullptr) {
        return fail(format("keyport makes no keys for DNSSEC algorithm %u (it knows %s)", *number,
                           known_algorithms().c_str()));
    }
    if (const std::string *bits = command.value("--bits"); bits != nullptr) {
        // A nonzero fixed_bits means the algorithm fixes the key size, so a size given here could
        // only repeat or contradict it.
        if (request.algorithm->fixed_bits != 0) {
            return usage_error(name, format("algorithm %u has a fixed size; --bits is for RSA "
                                            "and DSA",
                                            *number));
        }
        const std::optional<uint32_t> size = parse_number(*bits, 1, kMaxBits);
        if (!size) return usage_error(name, "--bits wants a number from 1 to 65536");
        request.bits = *size;
    }
    const std::string *policy = command.value("--policy");
    const std::string *role = command.value("--role");
    // True exactly when one of the two is given without the other.
    if ((policy == nullptr) != (role == nullptr)) {
        return usage_error(name, "--policy and --role go together");
    }
    if (policy != nullptr) {
        request.policy = *policy;
        const std::optional<int> parsed = parse_role(*role);
        if (!parsed) return usage_error(name, "--role wants KSK, ZSK or CSK");
        request.role = *parsed;
    } else if (request.algorithm->fixed_bits == 0 && request.bits == 0) {
        return usage_error(name, format("needs --bits N for algorithm %u (%s)", *number,
                                        request.algorithm->mnemonic));
    }
    return std::nullopt;
}

// Whether a policy's length fits a fixed-size algorithm: unset, the size
// keyport reports, or that size in whole bytes (256 for Ed25519's 255).
bool fits_fixed_size(uint32_t length, unsigned long fixed) {
    // For Ed25519's 255 bits, (255 + 7) / 8 * 8 = 256, so 0, 255 and 256 fit; for a 256-bit size
    // the rounding gives 256 again, so 0 and 256 fit.
    return length == 0 || length == fixed || length == (fixed + 7) / 8 * 8;
}

// The size the key is made and recorded with, from the policy key's
// length; kSuccess, or kFailure after saying why the length cannot be.
int take_length(const policy_key_t *key, key_request &request) {
    // The policy key's length, which is 0 when the policy leaves it unset.
    const uint32_t length = policy_key_bits(key);
    const dnssec_algorithm &algorithm = *request.algorithm;
    // For a fixed-size algorithm the recorded size is always the algorithm's, even when the policy
    // says 0 or gives the byte-rounded value.
    if (algorithm.fixed_bits != 0) {
        if (!fits_fixed_size(length, algorithm.fixed_bits)) {
            return fail(
                format("policy \"%s\" gives its %s of algorithm %u a length of %u bits, "
                       "but %s keys have %lu",
                       request.policy->c_str(), role_text(request.role), algorithm.number, length,
                       algorithm.mnemonic, algorithm.fixed_bits));
        }
        // The size the token's key will have, which the audit compares.
        request.bits = static_cast<uint32_t>(algorithm.fixed_bits);
        return kSuccess;
    }
    // Reached only without --bits: with --bits, match_policy_key already required the policy
    // length to equal it, so a policy length of 0 could not have matched.
    if (length == 0) {
        return fail(format("policy \"%s\" gives its %s of algorithm %u no length: give --bits",
                           request.policy->c_str(), role_text(request.role), algorithm.number));
    }
    if (length > kMaxBits) {
        return fail(format(
            "policy \"%s\" gives its %s of algorithm %u a length of %u bits, "
            "above the most keyportctl makes (%u)",
            request.policy->c_str(), role_text(request.role), algorithm.number, length, kMaxBits));
    }
    // A variable-size key takes the policy's length, so a policy length of 2048 makes a 2048-bit
    // key.
    request.bits = length;
    return kSuccess;
}

// The policy key the request is for: same role, algorithm and repository,
// and the size when one was asked for. Its length becomes the request's.
int match_policy_key(const open_database &database, const policy_t *policy, key_request &request) {
    // The list is owned by the pointer; null means the keys could not be read.
    policy_key_list_ptr keys(policy_fetch_policy_keys(policy));
    if (keys == nullptr) {
        return fail(format("cannot read the keys of policy \"%s\": %s", request.policy->c_str(),
                           database.cause().c_str()));
    }
    // Size filters only variable-size algorithms, and only when --bits was given; for fixed sizes,
    // take_length checks the policy's length instead.
    const bool fixed = request.algorithm->fixed_bits != 0;
    for (const policy_key_t *key = policy_key_list_next(keys.get()); key != nullptr;
         key = policy_key_list_next(keys.get())) {
        const char *repository = policy_key_repository(key);
        // A key matches on role, algorithm number and repository name; a policy key with no
        // repository never matches.
        if (policy_key_role(key) != request.role ||
            policy_key_algorithm(key) != request.algorithm->number || repository == nullptr ||
            request.repository != repository ||
            (!fixed && request.bits != 0 && policy_key_bits(key) != request.bits)) {
            continue;
        }
        // The first matching key is used even if a later one would also match, and take_length may
        // still refuse it.
        return take_length(key, request);
    }
    // A walk that ended on a read failure is reported as one, not as a missing key.
    if (auto why = walk_failure<policy_key_list_failure>(database, keys.get())) {
        return fail(format("cannot read the keys of policy \"%s\": %s", request.policy->c_str(),
                           why->c_str()));
    }
    // The size appears in the message only when it filtered the search.
    std::string size = !fixed && request.bits != 0 ? format(" of %u bits", request.bits) : "";
    return fail(format("policy \"%s\" names no %s of algorithm %u%s in repository \"%s\"",
                       request.policy->c_str(), role_text(request.role), request.algorithm->number,
                       size.c_str(), request.repository.c_str()));
}

// Dispatches on the algorithm's key type: RSA and DSA take the requested bits, GOST takes no size,
// and ECDSA and EdDSA take the table's curve. Every other type goes to the EdDSA generator.
keyport_key *generate_key(hsm_context *ctx, const key_request &request) {
    const char *repository = request.repository.c_str();
    switch (request.algorithm->key_type) {
        case CKK_RSA:
            return hsm_generate_rsa_key(ctx, repository, request.bits);
        case CKK_DSA:
            return hsm_generate_dsa_key(ctx, repository, request.bits);
        case CKK_GOSTR3410:
            return hsm_generate_gost_key(ctx, repository);
        case CKK_EC:
            return hsm_generate_ecdsa_key(ctx, repository, request.algorithm->curve);
        default:  // CKK_EC_EDWARDS, the table's last type
            return hsm_generate_eddsa_key(ctx, repository, request.algorithm->curve);
    }
}

// The HSM key record of a new key of the policy.
bool record_key(const open_database &database, const policy_t *policy, const key_request &request,
                const std::string &id, const hsm_repository &repository) {
    // The setters run in order and && stops at the first that fails, so hsm_key_create runs only
    // once every field is set. false carries no reason; callers read database.cause() for it. A
    // new record starts UNUSED, with the current time as inception and a backup state taken from
    // the repository's backup_required.
    hsm_key_ptr key(hsm_key_new(database.connection()));
    return key != nullptr &&
           hsm_key_set_key_type(key.get(), recorded_key_type(request.algorithm->key_type)) ==
               DB_OK &&
           hsm_key_set_policy_id(key.get(), policy_id(policy)) == DB_OK &&
           hsm_key_set_locator(key.get(), id.c_str()) == DB_OK &&
           hsm_key_set_state(key.get(), HSM_KEY_STATE_UNUSED) == DB_OK &&
           hsm_key_set_bits(key.get(), request.bits) == DB_OK &&
           hsm_key_set_algorithm(key.get(), request.algorithm->number) == DB_OK &&
           hsm_key_set_role(key.get(), request.role) == DB_OK &&
           hsm_key_set_inception(key.get(), static_cast<uint32_t>(time_now())) == DB_OK &&
           hsm_key_set_repository(key.get(), request.repository.c_str()) == DB_OK &&
           hsm_key_set_backup(key.get(), repository.backup_required != 0
                                             ? HSM_KEY_BACKUP_BACKUP_REQUIRED
                                             : HSM_KEY_BACKUP_NO_BACKUP) == DB_OK &&
           hsm_key_create(key.get()) == DB_OK;
}

// The policy of that name into `policy`; kFailure after saying there is
// none or that it cannot be read.
int read_policy(const open_database &database, const std::string &name, policy_ptr &policy) {
    // found_nothing separates a lookup that found no policy from one that failed, and the two get
    // different messages.
    policy.reset(policy_new_get_by_name(database.connection(), name.c_str()));
    if (policy != nullptr) return kSuccess;
    if (found_nothing(database.connection())) {
        return fail(
            format("no policy \"%s\" in the database %s", name.c_str(), database.where().c_str()));
    }
    return fail(format("cannot read policy \"%s\": %s", name.c_str(), database.cause().c_str()));
}

// The policy key of the role in the token key's repository that the key
// fits: its algorithm's key type and size. The request's algorithm and
// length become that key's; kFailure after saying why none fits.
int fit_policy_key(const open_database &database, const policy_t *policy, const token_object &token,
                   const std::vector<std::string> &names, key_request &request) {
    // names holds every repository name that can refer to the token holding the key. Policy keys
    // of the role there are tried in order: a wrong key type or size is noted as a misfit and
    // skipped, and the first key that fits sets the request's algorithm, repository and bits.
    policy_key_list_ptr keys(policy_fetch_policy_keys(policy));
    if (keys == nullptr) {
        return fail(format("cannot read the keys of policy \"%s\": %s", request.policy->c_str(),
                           database.cause().c_str()));
    }
    std::vector<std::string> misfits;
    for (const policy_key_t *key = policy_key_list_next(keys.get()); key != nullptr;
         key = policy_key_list_next(keys.get())) {
        const char *repository = policy_key_repository(key);
        // A policy key with no repository, or one naming a repository outside names, is neither a
        // candidate nor a misfit.
        if (policy_key_role(key) != request.role || repository == nullptr ||
            std::find(names.begin(), names.end(), repository) == names.end()) {
            continue;
        }
        const uint32_t number = policy_key_algorithm(key);
        const dnssec_algorithm *algorithm = keyport::find_dnssec_algorithm(number);
        // An algorithm keyport does not serve also counts as a misfit, worded as wanting "no
        // keyport" keys.
        if (algorithm == nullptr || algorithm->key_type != token.key_type) {
            misfits.push_back(
                format("algorithm %u wants %s keys", number,
                       algorithm != nullptr ? keyport::key_type_name(*algorithm) : "no keyport"));
            continue;
        }
        const uint32_t length = policy_key_bits(key);
        // For fixed sizes the wanted size is the algorithm's, not the policy's rounded value, so
        // the record carries the key's real size.
        const unsigned long wanted =
            algorithm->fixed_bits != 0 ? algorithm->fixed_bits : static_cast<unsigned long>(length);
        // Fixed sizes accept a policy length of 0, the exact size or the byte-rounded size;
        // variable sizes must equal the token key's bits exactly.
        if (algorithm->fixed_bits != 0 ? !fits_fixed_size(length, algorithm->fixed_bits)
                                       : wanted != token.bits) {
            misfits.push_back(format("algorithm %u wants %lu bits", number, wanted));
            continue;
        }
        request.algorithm = algorithm;
        // The policy key's repository name is recorded, and it may be a different name for the
        // token than the one the key was found under.
        request.repository = repository;
        request.bits = static_cast<uint32_t>(wanted);
        return kSuccess;
    }
    if (auto why = walk_failure<policy_key_list_failure>(database, keys.get())) {
        return fail(format("cannot read the keys of policy \"%s\": %s", request.policy->c_str(),
                           why->c_str()));
    }
    std::string reasons;
    // Each misfit adds a clause such as "; its algorithm 13 wants 256 bits"; with no misfits, the
    // policy simply has no key of that role there.
    for (const std::string &misfit : misfits) reasons += "; its " + misfit;
    return fail(
        format("key %s (%s, %lu bits) does not fit the %s of policy \"%s\" in "
               "repository \"%s\"%s",
               token.id.c_str(), token.type.c_str(), token.bits, role_text(request.role),
               request.policy->c_str(), token.repository.c_str(),
               misfits.empty() ? ": the policy names none there" : reasons.c_str()));
}

}  // namespace

// Lists the keys on all tokens, or on one repository, either as a table or, with --json, as one
// JSON object. An unknown --repository is refused before any listing.
int run_keys(const invocation &command) {
    open_tokens tokens;
    if (const int status = tokens.open(command); status != kSuccess) return status;
    const std::string *repository = command.value("--repository");
    if (repository != nullptr && tokens.repository(*repository) == nullptr) {
        return fail(tokens.unknown_repository(*repository));
    }
    std::vector<token_key> held;
    std::string error;
    // A null repository lists the keys of every token.
    if (!tokens.list_keys(repository != nullptr ? repository->c_str() : nullptr, held, error)) {
        return fail(format("cannot list the keys of %s: %s",
                           repository != nullptr ? repository->c_str() : "the tokens",
                           error.c_str()));
    }
    // Keys without an ID are another program's, which no command here can
    // name: counted per token, not listed.
    keys_without_id nameless(repository != nullptr
                                 ? std::vector<std::string>{tokens.token_name(*repository)}
                                 : tokens.tokens());
    // Keys with an ID go to the output; keys without one are only counted, under their repository.
    std::vector<token_key> keys;
    for (token_key &key : held) {
        if (key.id.empty()) {
            nameless.count(key.repository);
        } else {
            keys.push_back(std::move(key));
        }
    }
    // The JSON shape is {"keys": [{repository, id, algorithm, bits, public_key}, ...]}, followed
    // by whatever nameless writes, then a final line feed.
    if (command.has("--json")) {
        json_writer json(stdout);
        json.begin_object();
        json.key("keys");
        json.begin_array();
        for (const token_key &key : keys) {
            json.begin_object();
            json.member("repository", key.repository);
            json.member("id", key.id);
            json.member("algorithm", key.type);
            // The cast selects the uint64_t overload of value(), whatever type bits has.
            json.member("bits", static_cast<uint64_t>(key.bits));
            json.member("public_key", key.public_key);
            json.end_object();
        }
        json.end_array();
        nameless.write(json);
        json.end_object();
        json.finish();
        return kSuccess;
    }
    text_table table({"REPOSITORY", "ID", "ALGORITHM", "BITS", "PUBLIC"});
    for (const token_key &key : keys) {
        // A key of unknown type shows "?" in the ALGORITHM column.
        table.add({key.repository, key.id, key.type.empty() ? "?" : key.type,
                   std::to_string(key.bits), key.public_key ? "yes" : "no"});
    }
    table.print(stdout);
    nameless.print("not listed");
    return kSuccess;
}

// Makes a key in a repository and, with --policy, records it. The steps run in this order: parse
// the request, check the policy in the database, open the tokens, generate the key, read its ID,
// record it. Once the key exists, each later failure removes it from the token again, so no path
// leaves behind a key without an ID or an unrecorded key meant for a policy.
int run_generate(const invocation &command) {
    key_request request;
    if (const std::optional<int> refused = read_request(command, request); refused) {
        return *refused;
    }
    // The database is asked first, so that a policy that cannot take the
    // key costs no key on the token.
    open_database database;
    policy_ptr policy;
    // Without --policy no database is opened, and the key is made without a record.
    if (request.policy) {
        if (const int status =
                database.open(command, {table::policy, table::policy_key, table::hsm_key});
            status != kSuccess) {
            return status;
        }
        if (const int status = read_policy(database, *request.policy, policy); status != kSuccess) {
            return status;
        }
        if (const int status = match_policy_key(database, policy.get(), request);
            status != kSuccess) {
            return status;
        }
    }

    open_tokens tokens;
    if (const int status = tokens.open(command); status != kSuccess) return status;
    // The repository must be configured in the tokens even when the policy names it.
    const hsm_repository *repository = tokens.repository(request.repository);
    if (repository == nullptr) return fail(tokens.unknown_repository(request.repository));
    // A null key means generation failed; the token's error text gives the reason.
    keyport::key_ptr key(generate_key(tokens.context(), request));
    if (key == nullptr) {
        return fail(format("cannot make the key in repository \"%s\": %s",
                           request.repository.c_str(),
                           tokens.error_text("key generation failed").c_str()));
    }
    // Without its ID the key can be neither printed nor recorded, so it is removed.
    keyport::text_ptr id(hsm_get_key_id(tokens.context(), key.get()));
    if (id == nullptr) {
        const std::string error = tokens.error_text("its ID cannot be read");
        hsm_remove_key(tokens.context(), key.get());
        return fail("the new key was removed again: " + error);
    }
    if (policy != nullptr && !record_key(database, policy.get(), request, id.get(), *repository)) {
        // Nothing half-made: a key no record knows would be an orphan.
        const std::string cause = database.cause();
        hsm_remove_key(tokens.context(), key.get());
        return fail(format("cannot record key %s (%s); it was removed from the token again",
                           id.get(), cause.c_str()));
    }
    // The change note also says whether a record was made.
    note_change_made(format("key %s made%s", id.get(), policy != nullptr ? " and recorded" : ""));
    print_line(stdout, id.get());
    return kSuccess;
}

namespace {

// The record of a key, looked up by ID: found (into `record`), none, or a
// lookup that failed (kFailure after saying so, and what that leaves).
int look_up_record(const open_database &database, const std::string &id, hsm_key_ptr &record,
                   const char *left) {
    record.reset(hsm_key_new_get_by_locator(database.connection(), id.c_str()));
    // Only a lookup that went through and found no record lets the key
    // go; one that failed says nothing about the record.
    if (record == nullptr && !found_nothing(database.connection())) {
        return fail(format("cannot tell whether the database records key %s: %s; %s", id.c_str(),
                           database.cause().c_str(), left));
    }
    return kSuccess;
}

// The policy is read only for the message. Its name is looked up when the record has a policy ID,
// and "?" is shown when there is none or the lookup fails.
int refuse_recorded(const open_database &database, const std::string &id, const hsm_key_t *record) {
    policy_ptr policy(hsm_key_policy_id(record) != nullptr ? policy_new(database.connection())
                                                           : nullptr);
    const bool named =
        policy != nullptr && policy_get_by_id(policy.get(), hsm_key_policy_id(record)) == DB_OK;
    return fail(
        format("the database %s records key %s (%s of policy \"%s\"); --force removes it and its "
               "record",
               database.where().c_str(), id.c_str(), role_text(hsm_key_role(record)),
               named ? policy_name(policy.get()) : "?"));
}

// The record's last step: gone. The key has left the token by now.
int delete_record(const open_database &database, const std::string &id, hsm_key_t *record) {
    if (hsm_key_delete(record) != DB_OK) {
        return fail(
            format("key %s is off the token, but its record stays in state DELETE: %s; "
                   "remove --force %s or purge finishes it",
                   id.c_str(), database.cause().c_str(), id.c_str()));
    }
    note_change_made(format("key %s and its record removed", id.c_str()));
    return kSuccess;
}

}  // namespace

// A recorded key goes in three steps, each one lasting: its record is
// marked DELETE, the key leaves the token, the record goes. A stop between
// them leaves a record in DELETE, which the audit reports as unfinished and
// which the next remove --force or purge finishes, also once the token no
// longer holds the key.
int run_remove(const invocation &command) {
    const std::string id = lowercase(command.operands.front());
    const bool force = command.has("--force");
    // Whether any --db entries were given decides whether a record is looked up at all.
    const bool with_db = !command.db_entries.empty();
    if (!with_db && !force) {
        return usage_error(command.command,
                           "needs --db to check that no record uses the key (or --force)");
    }
    open_database database;
    if (with_db) {
        if (const int status = database.open(command, {table::policy, table::hsm_key});
            status != kSuccess) {
            return status;
        }
    }
    open_tokens tokens;
    if (const int status = tokens.open(command); status != kSuccess) return status;
    keyport::key_ptr key;
    std::string error;
    // search_key has three outcomes: failed, absent, or found into key. Only failed stops here,
    // before the database is asked.
    const open_tokens::search found = tokens.search_key(id, key, error);
    if (found == open_tokens::search::failed) {
        return fail(format("cannot look for key %s on the tokens of %s: %s; nothing was removed",
                           id.c_str(), tokens.config_path().c_str(), error.c_str()));
    }
    hsm_key_ptr record;
    if (with_db) {
        // Only a failed lookup stops here; a missing record lets a forced or unrecorded removal go
        // on.
        if (const int status = look_up_record(database, id, record, "the key stays");
            status != kSuccess) {
            return status;
        }
    }
    // Every refusal up to this point happens before anything changes; a recorded key needs
    // --force.
    if (record != nullptr && !force) return refuse_recorded(database, id, record.get());
    // The key is not on the tokens. With no record this is an error; with a record, only the
    // record's deletion (the third step) is left.
    if (found == open_tokens::search::absent) {
        if (record == nullptr) {
            return fail(
                format("no key %s on the tokens of %s", id.c_str(), tokens.config_path().c_str()));
        }
        // A record whose token is not configured may name a key that lives
        // on; only the token that should hold it can say it is gone.
        const char *repository = hsm_key_repository(record.get());
        if (repository == nullptr || tokens.repository(repository) == nullptr) {
            return fail(
                format("no key %s on the tokens of %s, and its record names repository "
                       "\"%s\", which they lack; the record stays",
                       id.c_str(), tokens.config_path().c_str(),
                       repository != nullptr ? repository : "?"));
        }
        // Deleting the record alone finishes a removal whose key has already left the token; the
        // printed ID and the warning report what happened.
        if (const int status = delete_record(database, id, record.get()); status != kSuccess) {
            return status;
        }
        print_line(stdout, id);
        warn(format("no token held key %s any more; its record was deleted", id.c_str()));
        return kSuccess;
    }
    // Step one, skipped when an earlier stopped run already marked the record.
    if (record != nullptr && hsm_key_state(record.get()) != HSM_KEY_STATE_DELETE) {
        if (hsm_key_set_state(record.get(), HSM_KEY_STATE_DELETE) != DB_OK ||
            hsm_key_update(record.get()) != DB_OK) {
            return fail(format("cannot mark the record of key %s for removal: %s; the key stays",
                               id.c_str(), database.cause().c_str()));
        }
        note_change_made(format("the record of key %s marked DELETE", id.c_str()));
        // Read again: the delete is guarded by the revision the mark moved on.
        if (const int status = look_up_record(
                database, id, record, "the record stays in state DELETE and the key on the token");
            status != kSuccess) {
            return status;
        }
    }
    // Step two. A nonzero result leaves any record in DELETE, which the message reports.
    if (hsm_remove_key(tokens.context(), key.get()) != 0) {
        const std::string left =
            record != nullptr ? format(
                                    "; its record stays in state DELETE: remove --force %s or "
                                    "purge finishes it",
                                    id.c_str())
                              : "";
        return fail(format("cannot remove key %s: %s%s", id.c_str(),
                           tokens.error_text("hsm_remove_key() failed").c_str(), left.c_str()));
    }
    note_change_made(format("key %s removed", id.c_str()));
    // Step three, only with a record; without --db no record was looked up.
    if (record != nullptr) {
        if (const int status = delete_record(database, id, record.get()); status != kSuccess) {
            return status;
        }
    }
    print_line(stdout, id);
    // Without --db no record was looked for, so one may still name the removed key.
    if (!with_db) {
        warn(format("without --db a record of key %s, if the database has one, stays", id.c_str()));
    }
    return kSuccess;
}

// Records a key the tokens hold and no record names (an orphan, or a key
// another program made) as an HSM key of a policy, once its type and size
// fit the policy's key of that role.
int run_adopt(const invocation &command) {
    // A record is made only when the key is unrecorded, is found as a private object with this ID,
    // and fits a policy key of the role. The record then takes that policy key's algorithm, bits
    // and repository name.
    const std::string id = lowercase(command.operands.front());
    key_request request;
    const std::string *policy_name = command.value("--policy");
    const std::string *role = command.value("--role");
    if (policy_name == nullptr || role == nullptr) {
        return usage_error(command.command, "needs --policy NAME and --role KSK|ZSK|CSK");
    }
    const std::optional<int> parsed = parse_role(*role);
    if (!parsed) return usage_error(command.command, "--role wants KSK, ZSK or CSK");
    request.policy = *policy_name;
    request.role = *parsed;
    open_database database;
    if (const int status =
            database.open(command, {table::policy, table::policy_key, table::hsm_key});
        status != kSuccess) {
        return status;
    }
    open_tokens tokens;
    if (const int status = tokens.open(command); status != kSuccess) return status;
    hsm_key_ptr record;
    // A failed lookup stops here, since the key might already be recorded and would then be
    // recorded twice.
    if (const int status = look_up_record(database, id, record, "nothing was changed");
        status != kSuccess) {
        return status;
    }
    // A key the database already records is refused, whatever its state.
    if (record != nullptr) {
        return fail(format(
            "the database %s records key %s already (repository \"%s\")", database.where().c_str(),
            id.c_str(),
            hsm_key_repository(record.get()) != nullptr ? hsm_key_repository(record.get()) : "?"));
    }
    token_inventory held;
    // The inventory covers all tokens, since the ID alone does not say which token holds the key.
    if (std::string error; !tokens.inventory(nullptr, held, error)) {
        return fail("cannot list the key objects of the tokens: " + error);
    }
    // Only private objects match, so a public object with the same ID is not taken for the key.
    const auto key = std::find_if(
        held.objects.begin(), held.objects.end(),
        [&](const token_object &object) { return object.is_private && object.id == id; });
    if (key == held.objects.end()) {
        return fail(
            format("no key %s on the tokens of %s", id.c_str(), tokens.config_path().c_str()));
    }
    policy_ptr policy;
    if (const int status = read_policy(database, *request.policy, policy); status != kSuccess) {
        return status;
    }
    // The key's repository together with the other names the tokens give for it; a policy key
    // naming any of them can take the key.
    std::vector<std::string> names = tokens.other_names(key->repository);
    names.push_back(key->repository);
    if (const int status = fit_policy_key(database, policy.get(), *key, names, request);
        status != kSuccess) {
        return status;
    }
    // request.repository is now the fitting policy key's name, one of the names gathered above.
    const hsm_repository *repository = tokens.repository(request.repository);
    if (!record_key(database, policy.get(), request, id, *repository)) {
        return fail(format("cannot record key %s: %s", id.c_str(), database.cause().c_str()));
    }
    note_change_made(format("key %s recorded", id.c_str()));
    print_line(stdout, id);
    return kSuccess;
}

}  // namespace keyportctl
