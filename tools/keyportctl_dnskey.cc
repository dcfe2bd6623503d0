// dnskey: a key's DNSKEY record, and its DS, as zone-file text.
#include <strings.h>

#include <optional>

#include "hsm/dnssec_algorithms.h"
#include "hsm/keyport.h"
#include "hsm/owners.h"
#include "tools/keyportctl_commands.h"
#include "tools/keyportctl_database.h"
#include "tools/keyportctl_output.h"
#include "tools/keyportctl_tokens.h"

namespace keyportctl {

namespace {

// The DNSKEY algorithm field is one octet, so --algorithm is parsed within 0 to 255; whether
// keyport serves that number is checked later, against its algorithm table.
constexpr uint32_t kMaxAlgorithm = 255;
// DNSKEY flags: the Zone Key bit alone gives 256, and adding the SEP bit gives 257. The DNSKEY
// gets 257 when --ksk is set or the database records the key as a KSK or CSK.
constexpr uint16_t kZoneKeyFlags = LDNS_KEY_ZONE_KEY;
constexpr uint16_t kSepKeyFlags = LDNS_KEY_ZONE_KEY | LDNS_KEY_SEP_KEY;

// The options as read: algorithm and digest stay empty when not given, and owner defaults to the
// root so that a DNSKEY can be printed without --owner.
struct dnskey_request {
    std::optional<uint32_t> algorithm;  // --algorithm
    std::optional<ldns_hash> digest;    // --ds
    std::string owner = ".";
    bool ksk = false;
};

// Fills request from the command line and returns the exit status of a usage error, or nothing
// when the command may go on. --ds is refused without an explicit --owner, so a DS is never built
// for the default root owner.
std::optional<int> read_request(const invocation &command, dnskey_request &request) {
    const std::string &name = command.command;
    if (const std::string *text = command.value("--algorithm"); text != nullptr) {
        request.algorithm = parse_number(*text, 0, kMaxAlgorithm);
        if (!request.algorithm)
            return usage_error(name, "--algorithm wants a number from 0 to 255");
    }
    if (const std::string *text = command.value("--ds"); text != nullptr) {
        if (strcasecmp(text->c_str(), "SHA256") == 0) {
            request.digest = LDNS_SHA256;
        } else if (strcasecmp(text->c_str(), "SHA384") == 0) {
            request.digest = LDNS_SHA384;
        } else {
            return usage_error(name, "--ds wants SHA256 or SHA384");
        }
        if (command.value("--owner") == nullptr) {
            return usage_error(name, "--ds needs --owner, the zone the DS record is for");
        }
    }
    if (const std::string *owner = command.value("--owner"); owner != nullptr) {
        request.owner = *owner;
    }
    // --ksk can only add the SEP flag; a KSK or CSK role in the database adds it too, and nothing
    // here removes it.
    request.ksk = command.has("--ksk");
    return std::nullopt;
}

// Prints a record as ldns writes it in zone files.
void print_record(const ldns_rr *record) {
    // ldns_rr2str allocates the text, which text_ptr frees; a null result is treated as a failed
    // allocation.
    keyport::text_ptr text(ldns_rr2str(record));
    if (text == nullptr) throw std::bad_alloc();
    std::fputs(text.get(), stdout);
}

}  // namespace

// Takes the key's algorithm from its database record or from --algorithm, checks the token key's
// type and size against that algorithm, then prints the DNSKEY and, with --ds, its DS.
int run_dnskey(const invocation &command) {
    dnskey_request request;
    if (const std::optional<int> refused = read_request(command, request); refused) {
        return *refused;
    }
    // The owner is parsed before any database or token is opened, so a bad name opens nothing; a
    // name ldns cannot parse comes back null.
    keyport::rdf_ptr owner(ldns_dname_new_frm_str(request.owner.c_str()));
    if (owner == nullptr) {
        return usage_error(command.command, format("--owner wants a domain name, not \"%s\"",
                                                   request.owner.c_str()));
    }
    // The same lowercased ID serves both the token lookup and the database locator lookup.
    const std::string id = lowercase(command.operands.front());

    // The database is optional here: it only tells the algorithm.
    open_database database;
    // Without --db the database stays closed and its connection null, so the algorithm must come
    // from --algorithm.
    if (!command.db_entries.empty()) {
        if (const int status = database.open(command, {table::hsm_key}); status != kSuccess) {
            return status;
        }
    }
    open_tokens tokens;
    if (const int status = tokens.open(command); status != kSuccess) return status;
    keyport::key_ptr key;
    if (const int status = tokens.find_key(id, key); status != kSuccess) return status;
    // The key's info supplies the type name and bit size that the algorithm checks below compare.
    keyport::key_info_ptr info(hsm_get_key_info(tokens.context(), key.get()));
    if (info == nullptr) {
        return fail(format("cannot read key %s: %s", id.c_str(),
                           tokens.error_text("hsm_get_key_info() failed").c_str()));
    }

    uint32_t number = 0;
    bool sep = request.ksk;
    hsm_key_ptr record;
    if (database.connection() != nullptr) {
        record.reset(hsm_key_new_get_by_locator(database.connection(), id.c_str()));
        // A record that could not be read is no absent record: its role
        // and algorithm would be guessed wrong.
        if (record == nullptr && !found_nothing(database.connection())) {
            return fail(format("cannot read the record of key %s: %s", id.c_str(),
                               database.cause().c_str()));
        }
    }
    // A record's algorithm wins and --algorithm may only repeat it: a record with 13 and
    // --algorithm 8 fails instead of printing a DNSKEY whose algorithm differs from the recorded
    // one.
    if (record != nullptr) {
        number = hsm_key_algorithm(record.get());
        if (request.algorithm && *request.algorithm != number) {
            return fail(format("the database %s records key %s with algorithm %u, not %u",
                               database.where().c_str(), id.c_str(), number, *request.algorithm));
        }
        const int role = hsm_key_role(record.get());
        sep = sep || role == HSM_KEY_ROLE_KSK || role == HSM_KEY_ROLE_CSK;
    } else if (request.algorithm) {
        number = *request.algorithm;
    } else {
        // Neither a record nor --algorithm is available; the hint differs depending on whether a
        // database was opened and lacked the key, or no database was given.
        return fail(format("the DNSSEC algorithm of key %s is not known: %s", id.c_str(),
                           database.connection() != nullptr
                               ? "the database does not record the key; give --algorithm"
                               : "give --algorithm, or --db with the database that records it"));
    }
    const keyport::dnssec_algorithm *algorithm = keyport::find_dnssec_algorithm(number);
    if (algorithm == nullptr) {
        return fail(format("keyport serves no DNSSEC algorithm %u (it knows %s)", number,
                           known_algorithms().c_str()));
    }
    // A key with no type name compares as the empty string, which matches no wanted type and
    // fails.
    const std::string type = info->type_name != nullptr ? info->type_name : "";
    const char *wanted_type = keyport::key_type_name(*algorithm);
    if (type != wanted_type) {
        return fail(format("key %s is of type %s: algorithm %u (%s) needs type %s", id.c_str(),
                           type.c_str(), number, algorithm->mnemonic, wanted_type));
    }
    // A fixed_bits of zero marks a variable-size algorithm, whose key may have any size; otherwise
    // the token key must have exactly that size.
    if (algorithm->fixed_bits != 0 && info->bits != algorithm->fixed_bits) {
        return fail(format("key %s has %lu bits: algorithm %u (%s) needs %lu", id.c_str(),
                           info->bits, number, algorithm->mnemonic, algorithm->fixed_bits));
    }

    keyport::sign_params_ptr params(hsm_sign_params_new());
    if (params == nullptr) throw std::bad_alloc();
    params->alg = number;
    params->key_flags = sep ? kSepKeyFlags : kZoneKeyFlags;
    // release hands the parsed name to params as the signer; owner no longer frees it.
    params->signer = owner.release();
    keyport::rr_ptr dnskey(hsm_get_dnskey(tokens.context(), key.get(), params.get()));
    if (dnskey == nullptr) {
        return fail(format("cannot build the DNSKEY of key %s: %s", id.c_str(),
                           tokens.error_text("hsm_get_dnskey() failed").c_str()));
    }
    print_record(dnskey.get());
    if (request.digest) {
        // The DS is computed from the DNSKEY just built, so it hashes the same owner, flags and
        // algorithm that were printed.
        keyport::rr_ptr ds(ldns_key_rr2ds(dnskey.get(), *request.digest));
        if (ds == nullptr) return fail(format("cannot compute the DS of key %s", id.c_str()));
        print_record(ds.get());
    }
    return kSuccess;
}

}  // namespace keyportctl
