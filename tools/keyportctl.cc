// keyportctl: the operator's tool over keyport and the key database. It
// lists the keys on the tokens, makes and removes them, prints their DNSKEY
// and DS records, loads policy and zone lists into the database, shows what
// the database holds, and audits the database against the tokens.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <variant>

#include "common/log.h"
#include "tools/keyportctl_commands.h"
#include "tools/keyportctl_output.h"
#include "tools/keyportctl_tokens.h"

namespace keyportctl {

namespace {

const option_spec kJson = {.name = "--json", .help = "print JSON instead of a table"};
// From keyport's table, so that an algorithm it gains shows here too. Lines
// of option help are at most 72 long.
const std::string kAlgorithmChoices = algorithm_choices("the DNSSEC algorithm:", 72);

const subcommand kCommands[] = {
    {.name = "keys",
     .synopsis = "[--repository NAME] [--json] -c FILE",
     .summary =
         "every key on the configured tokens: repository, ID, algorithm, size, public object",
     .details =
         "ALGORITHM is the token's key type (RSA, DSA, ECDSA, EDDSA, GOST): a token does not\n"
         "know which DNSSEC algorithm a key serves.",
     .options = {{.name = "--repository",
                  .value = "NAME",
                  .help = "only the keys of this repository"},
                 kJson},
     .run = run_keys},
    {.name = "generate",
     .synopsis = "--repository NAME --algorithm NUMBER [--bits N] [--policy NAME --role "
                 "KSK|ZSK|CSK] -c FILE",
     .summary = "make a key on a token and print its ID",
     .details = "With --policy the key is also recorded in the database as an HSM key of that\n"
                "policy (so that the audit knows it); the policy must name a key of that role,\n"
                "algorithm and repository, whose length is the default for --bits. --bits is\n"
                "needed for RSA and DSA algorithms otherwise; the others have a fixed size.",
     .options = {{.name = "--repository",
                  .value = "NAME",
                  .help = "the repository (token) that makes the key"},
                 {.name = "--algorithm", .value = "NUMBER", .help = kAlgorithmChoices.c_str()},
                 {.name = "--bits", .value = "N", .help = "the size of an RSA or DSA key"},
                 {.name = "--policy",
                  .value = "NAME",
                  .help = "record the key as a key of this policy (needs --db)"},
                 {.name = "--role",
                  .value = "KSK|ZSK|CSK",
                  .help = "the role the key has in the policy"}},
     .run = run_generate},
    {.name = "remove",
     .synopsis = "ID [--force] -c FILE --db ENTRY",
     .summary = "remove a key from its token",
     .details = "A key the database still records is refused unless --force is given; the record\n"
                "then stays, and the audit reports the key missing.",
     .options = {{.name = "--force",
                  .help = "remove the key even when the database records it (--db not needed)"}},
     .operand = "ID",
     .min_operands = 1,
     .max_operands = 1,
     .run = run_remove},
    {.name = "dnskey",
     .synopsis = "ID [--algorithm NUMBER] [--ds SHA256|SHA384] [--owner NAME] [--ksk] -c FILE",
     .summary = "print a key's DNSKEY record (and its DS) as zone-file text",
     .details = "The DNSSEC algorithm comes from the database's record of the key (with --db),\n"
                "else from --algorithm. The flags are 257 (SEP) with --ksk or when the database\n"
                "records the key as a KSK or CSK, else 256. The owner is the root unless --owner\n"
                "names it; --ds needs --owner, since the digest covers the owner name.",
     .options = {{.name = "--algorithm",
                  .value = "NUMBER",
                  .help = "the DNSSEC algorithm of a key the database does not record"},
                 {.name = "--ds",
                  .value = "SHA256|SHA384",
                  .help = "also print the DS record with this digest"},
                 {.name = "--owner",
                  .value = "NAME",
                  .help = "the owner name of the records (the zone)"},
                 {.name = "--ksk", .help = "set the SEP flag (257)"}},
     .operand = "ID",
     .min_operands = 1,
     .max_operands = 1,
     .run = run_dnskey},
    {.name = "import-policies",
     .synopsis = "FILE --db ENTRY",
     .summary = "create or update the policies of an XML policy list (KASP/Policy elements)",
     .details = "Everything happens in one transaction: a document with any failing element\n"
                "changes nothing and names the element. Each policy is reported as created,\n"
                "updated or unchanged; a policy's keys are replaced as a whole when they changed.\n"
                "Policies the document does not name are left alone.",
     .operand = "FILE",
     .min_operands = 1,
     .max_operands = 1,
     .run = run_import_policies},
    {.name = "import-zones",
     .synopsis = "FILE --db ENTRY",
     .summary = "create or update the zones of an XML zone list (ZoneList/Zone elements)",
     .details = "Everything happens in one transaction: a document with any failing element\n"
                "changes nothing and names the element. Each zone is reported as created,\n"
                "updated or unchanged; its policy must be in the database already. Zones the\n"
                "document does not name are left alone.",
     .operand = "FILE",
     .min_operands = 1,
     .max_operands = 1,
     .run = run_import_zones},
    {.name = "policies",
     .synopsis = "[--json] --db ENTRY",
     .summary = "the policies in the database, with their keys",
     .options = {kJson},
     .run = run_policies},
    {.name = "zones",
     .synopsis = "[--json] --db ENTRY",
     .summary = "the zones in the database",
     .options = {kJson},
     .run = run_zones},
    {.name = "db-keys",
     .synopsis = "[--json] --db ENTRY",
     .summary = "the HSM keys the database records",
     .options = {kJson},
     .run = run_db_keys},
    {.name = "audit",
     .synopsis = "[--json] -c FILE --db ENTRY",
     .summary = "cross-check the database's HSM keys against the tokens",
     .details = "Reports keys the database records that no token holds (missing), keys on the\n"
                "tokens no record knows (orphans), keys whose algorithm or size differs, and\n"
                "records of repositories the configuration lacks (unchecked). Each token is\n"
                "listed once. Exit status 3 when a key is missing, else 0.",
     .options = {kJson},
     .run = run_audit},
    {.name = "db",
     .synopsis = "init|check|upgrade --db ENTRY... | db copy --from ENTRY... --to ENTRY...",
     .summary = "make, check, upgrade or copy a key database",
     .details =
         "init makes every table and index of a key database, and its version, in an\n"
         "empty SQLite file (made when missing) or PostgreSQL database, in one transaction.\n"
         "check compares a database with what this keyportctl declares and names every\n"
         "missing table, column or index (exit status 1 then), its schema version, and\n"
         "whether it takes writes (a PostgreSQL standby does not). upgrade brings a\n"
         "database of an older version to this one, one step at a time, each in one\n"
         "transaction; rows that break a name held once are listed and nothing changes.\n"
         "copy copies every row of every table, ids kept, from one key database into an\n"
         "empty one made by init (SQLite to PostgreSQL and back), in one transaction, and\n"
         "checks the counts. The other subcommands refuse a database of another version.",
     .options = {{.name = "--from",
                  .value = "ENTRY",
                  .help = "an entry of the database to copy from (as --db; given once each)",
                  .adds_up = true},
                 {.name = "--to",
                  .value = "ENTRY",
                  .help = "an entry of the database to copy into (as --db; given once each)",
                  .adds_up = true}},
     .operand = "ACTION",
     .min_operands = 1,
     .max_operands = 1,
     .run = run_db},
};

// -v shows the libraries' messages from errors to notices, -vv all of them.
constexpr int kQuietVerbosity = -2;
constexpr int kVerbosityPerFlag[] = {kQuietVerbosity, 3, 6};

int run(int argc, char **argv) {
    auto parsed = parse_command_line(argc, argv, kCommands);
    if (const int *status = std::get_if<int>(&parsed); status != nullptr) return *status;
    const invocation &command = std::get<invocation>(parsed);

    // The libraries' log lines go to standard error, never into the
    // output, and only when asked for: a one-line error is the rule.
    vlm_log_init("keyportctl", 0, nullptr, 0);
    vlm_log_set_verbosity(kVerbosityPerFlag[std::min(command.verbosity, 2)]);

    int status = entry_of(kCommands, command.command).run(command);
    // Output that did not arrive (a full disk, a reader gone) is a failure.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        const int error = errno;
        std::clearerr(stdout);
        if (!change_made().empty()) {
            // The change stands: the user must learn it even without the
            // report, and a new key's ID with it.
            status = fail(format("%s; the report could not be written: %s", change_made().c_str(),
                                 std::strerror(error)));
        } else if (status != kFailure) {
            status = fail(format("cannot write the output: %s", std::strerror(error)));
        }
    }
    return status;
}

}  // namespace

}  // namespace keyportctl

int main(int argc, char **argv) {
    // A module that forwards to a remote token writes to a socket whose far
    // end may be gone, and a reader of the output may stop early: either
    // must fail a call, not end the program half-way.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return keyportctl::run(argc, argv);
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "keyportctl: out of memory\n");
        return keyportctl::kFailure;
    }
}
