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
#include "tools/secret.h"

namespace keyportctl {

namespace {

// One option spec shared by every subcommand that can print JSON (keys, policies, zones, db-keys,
// backup and audit), so the flag's name and help text are the same wherever it appears.
const option_spec kJson = {.name = "--json", .help = "print JSON instead of a table"};
// From keyport's table, so that an algorithm it gains shows here too. Lines
// of option help are at most 72 long.
const std::string kAlgorithmChoices = algorithm_choices("the DNSSEC algorithm:", 72);

// The subcommand table that drives the whole program. parse_command_line checks argv against it:
// names, options with their values, and operand counts between min_operands and max_operands.
// After parsing, entry_of looks up the chosen entry by name and calls its run handler with the
// parsed invocation. Adding a subcommand means adding an entry here with its handler; the help
// text comes from the synopsis, summary, details and option help strings written in the entry.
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
     .details = "A key the database records is refused unless --force is given. With --force and\n"
                "--db, the record is marked DELETE, the key leaves the token, then the record\n"
                "goes; a removal cut short is finished by the next remove --force or by purge,\n"
                "also when the token no longer holds the key. Without --db, --force removes the\n"
                "token's key and leaves any record.",
     .options = {{.name = "--force",
                  .help = "remove the key and its record (without --db: the key alone)"}},
     .operand = "ID",
     .min_operands = 1,
     .max_operands = 1,
     .run = run_remove},
    {.name = "adopt",
     .synopsis = "ID --policy NAME --role KSK|ZSK|CSK -c FILE --db ENTRY",
     .summary = "record a key the tokens hold and no record names as a key of a policy",
     .details = "The key (an orphan, or one another program made) must fit the policy's key of\n"
                "that role in its repository: the key type of its algorithm, and its size. A key\n"
                "the database records already is refused.",
     .options = {{.name = "--policy", .value = "NAME", .help = "the policy to record the key in"},
                 {.name = "--role",
                  .value = "KSK|ZSK|CSK",
                  .help = "the role the key has in the policy"}},
     .operand = "ID",
     .min_operands = 1,
     .max_operands = 1,
     .run = run_adopt},
    {.name = "purge",
     .synopsis = "[--orphans] [--dry-run] [--yes] -c FILE --db ENTRY",
     .summary = "finish removals cut short and destroy stray public objects the audit finds",
     .details = "Finishes every removal whose record is marked DELETE (the key's objects, then\n"
                "the record), and destroys public objects whose private key is gone when keyport\n"
                "labelled them (with their ID) or a record names them. Other lone public objects\n"
                "are another program's: reported as foreign public and never destroyed. With\n"
                "--orphans, keys no record names go too, when keyport labelled them. Prints what\n"
                "it does per object; when more than one object would go, destroys nothing\n"
                "without --yes.",
     .options = {{.name = "--orphans",
                  .help = "also destroy the keys keyport made that no record names"},
                 {.name = "--dry-run", .help = "only print what would be done"},
                 {.name = "--yes", .help = "destroy even when more than one object goes"}},
     .run = run_purge},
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
    {.name = "backup",
     .synopsis = "list|prepare|done [--json] --db ENTRY",
     .summary = "the backup states of the recorded keys, and moving them on",
     .details = "A repository whose list entry requires a backup gets its new keys recorded as\n"
                "\"Required\". list shows every recorded key by backup state. prepare moves the\n"
                "keys that are Required to Prepared and prints their IDs: the keys to copy off\n"
                "the token. done moves the keys that are Prepared, and only those, to Done. Each\n"
                "move is one transaction.",
     .options = {kJson},
     .operand = "ACTION",
     .min_operands = 1,
     .max_operands = 1,
     .run = run_backup},
    {.name = "audit",
     .synopsis = "[--json] -c FILE --db ENTRY",
     .summary = "cross-check the database's HSM keys against the tokens",
     .details = "Reports keys the database records that no token holds (missing); keys on the\n"
                "tokens no record knows (orphans); public objects whose private key is gone\n"
                "(stray public); records marked DELETE (removal unfinished); keys whose type,\n"
                "algorithm or size differs, and keys in use whose backup is not done; records\n"
                "of repositories the configuration lacks (unchecked); and another program's\n"
                "objects: keys without ID, and keys no record names that keyport did not label\n"
                "(not managed). Each token is listed once, under the first repository that\n"
                "names it. Exit status 3 when a key is missing, else 4 when anything but\n"
                "unchecked records and objects not managed was found, else 0.",
     .options = {kJson},
     .run = run_audit},
    {.name = "logout",
     .synopsis = "",
     .summary = "clear the PIN store that keeps the PINs typed at the prompt",
     .details = "A PIN typed at the prompt (or by the login tool) stays in a store shared by the\n"
                "programs of this group until it is cleared: logout wipes every PIN in it and\n"
                "removes it. The next command asks again.",
     .run = run_logout},
    {.name = "db",
     .synopsis = "init|check|status|upgrade --db ENTRY... | db copy --from ENTRY... --to ENTRY...",
     .summary = "make, check, upgrade or copy a key database, or say where it is served",
     .details =
         "init makes every table and index of a key database, and its version, in an\n"
         "empty SQLite file (made when missing) or PostgreSQL database, in one transaction.\n"
         "check compares a database with what this keyportctl declares and names every\n"
         "missing table, column or index (exit status 1 then), its schema version, and\n"
         "whether it takes writes (a PostgreSQL standby does not). status says which\n"
         "listed PostgreSQL server answered, whether it is the primary, and how far\n"
         "behind each standby is (a file: whether it takes writes). upgrade brings a\n"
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
// Indexed by the number of -v flags, capped at 2. No flag gives kQuietVerbosity, -v gives 3, and
// -vv gives 6. Because of the cap, -vvv (verbosity 3) uses index min(3, 2) = 2 and also gets 6.
constexpr int kVerbosityPerFlag[] = {kQuietVerbosity, 3, 6};

// Parses the command line, sets up logging, runs the chosen subcommand, and then checks that
// standard output was actually written. It returns the exit status for main. A failed write can
// replace the subcommand's own status, as handled below.
int run(int argc, char **argv) {
    // parsed holds either an int, which is an exit status when parsing itself ends the run, or the
    // invocation to carry out.
    auto parsed = parse_command_line(argc, argv, kCommands);
    // When parsing already decided the exit status, return it here. This happens before logging is
    // initialised, and no subcommand runs.
    if (const int *status = std::get_if<int>(&parsed); status != nullptr) return *status;
    // At this point the variant holds the invocation. It carries the subcommand name, the
    // verbosity count and whatever the handler reads from the parsed options.
    const invocation &command = std::get<invocation>(parsed);

    // The libraries' log lines go to standard error, never into the
    // output, and only when asked for: a one-line error is the rule.
    vlm_log_init("keyportctl", 0, nullptr, 0);
    // The clamp keeps the index inside kVerbosityPerFlag's three entries, however many -v flags
    // were given.
    vlm_log_set_verbosity(kVerbosityPerFlag[std::min(command.verbosity, 2)]);

    // entry_of finds the table entry whose name matches the parsed command. Its run handler
    // returns the exit status, which the output check below may still overwrite.
    int status = entry_of(kCommands, command.command).run(command);
    // Output that did not arrive (a full disk, a reader gone) is a failure.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        // errno is saved at once, before clearerr, change_made, format or fail could change it.
        // The message then names the write error itself rather than a later one.
        const int error = errno;
        // Resets stdout's error and end-of-file indicators. The cause is already saved in error,
        // and the failure is reported here.
        std::clearerr(stdout);
        // change_made() is not empty when the subcommand changed something lasting, such as a key
        // or a database row. In that case the change is reported together with the write error,
        // even if the subcommand returned success. The user still learns what happened, including
        // a new key's ID, although the report itself was lost.
        if (!change_made().empty()) {
            // The change stands: the user must learn it even without the
            // report, and a new key's ID with it.
            status = fail(format("%s; the report could not be written: %s", change_made().c_str(),
                                 std::strerror(error)));
        } else if (status != kFailure) {
            // Only a command that had not already failed gets this message. A subcommand that
            // returned kFailure has printed its own error, so it keeps that single line and its
            // status instead of a second, generic one.
            status = fail(format("cannot write the output: %s", std::strerror(error)));
        }
    }
    // This is either the handler's status unchanged, or the result of fail when output could not
    // be delivered.
    return status;
}

}  // namespace

}  // namespace keyportctl

// Both protections are set up before anything else runs. SIGPIPE is ignored so that a write to a
// closed socket or pipe fails the call instead of ending the program. Core dumps are forbidden
// because PINs and passwords reach memory as early as command-line parsing.
int main(int argc, char **argv) {
    // A module that forwards to a remote token writes to a socket whose far
    // end may be gone, and a reader of the output may stop early: either
    // must fail a call, not end the program half-way.
    std::signal(SIGPIPE, SIG_IGN);
    // PINs and the database's password are in memory from the command line
    // on: a core must not hold them.
    secret::forbid_core_dumps();
    // Only std::bad_alloc is caught here. Any other exception leaves main uncaught.
    try {
        // keyportctl::run returns the exit status: parsing's own status, the subcommand's, or an
        // output-failure status.
        return keyportctl::run(argc, argv);
    } catch (const std::bad_alloc &) {
        // A fixed string written straight to stderr, so reporting running out of memory needs no
        // further allocation.
        std::fprintf(stderr, "keyportctl: out of memory\n");
        // Running out of memory exits with the same status as any other failed command.
        return keyportctl::kFailure;
    }
}
