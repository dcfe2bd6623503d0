// keyportctl's command line: one subcommand, its operands, its own options
// and the options every subcommand shares, in any order.
//
//   keyportctl [-c FILE] [--db NAME=VALUE ...] [-v] SUBCOMMAND [options] [operands]
//
// Options take their value as "--name VALUE" or "--name=VALUE" ("-c FILE"
// or "-cFILE"); "--" ends the options. A later value of an option replaces
// an earlier one, except --db (and options declared so), whose values add up.
#ifndef VLM_TOOLS_KEYPORTCTL_OPTIONS_H
#define VLM_TOOLS_KEYPORTCTL_OPTIONS_H

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace keyportctl {

struct invocation {
    std::string command;
    std::optional<std::string> config;          // -c
    std::vector<std::string> db_entries;        // --db, in order
    int verbosity = 0;                          // one per -v
    std::map<std::string, std::string> values;  // "--repository" -> "default"
    // Options given more than once that add up: "--from" -> its values.
    std::map<std::string, std::vector<std::string>> lists;
    std::set<std::string> flags;  // "--json", "--force", "--ksk"
    std::vector<std::string> operands;

    bool has(const char *flag) const { return flags.count(flag) != 0; }
    // The option's value, or nullptr when it was not given.
    const std::string *value(const char *option) const;
    // Every value of an option that adds up, in order; empty when not given.
    const std::vector<std::string> &list(const char *option) const;
};

// One option, declared once: the parser learns from it whether the option
// takes a value, and the help prints it as "-c, --config FILE" with its text
// indented below.
struct option_spec {
    const char *name;                  // "--repository"
    const char *short_name = nullptr;  // "-c", or nullptr
    const char *value = nullptr;       // what its value is called ("NAME"); nullptr: it takes none
    const char *help = "";             // lines apart by '\n'
    bool adds_up = false;              // each value is kept, in order (as --db's)
};

struct subcommand {
    const char *name;
    const char *synopsis;      // what follows "keyportctl NAME" in the usage
    const char *summary;       // one line for the list of subcommands
    const char *details = "";  // the rest of its --help, may be empty
    // The options it takes beyond those of every subcommand. An option that
    // several subcommands take must take a value in each or in none: the
    // command line is read before the subcommand is known.
    std::vector<option_spec> options;
    const char *operand = "";  // "ID", "FILE", or "" for none
    size_t min_operands = 0;
    size_t max_operands = 0;
    int (*run)(const invocation &) = nullptr;
};

// The invocation, or the exit status when the command line ends the run:
// kSuccess after --help (printed on standard output), kUsage after a
// one-line complaint on standard error.
std::variant<invocation, int> parse_command_line(int argc, char **argv,
                                                 std::span<const subcommand> commands);

// The entry of the invocation's subcommand; it exists once parsed.
const subcommand &entry_of(std::span<const subcommand> commands, const std::string &name);

// A decimal number from min to max, all of the text; nullopt otherwise.
std::optional<uint32_t> parse_number(const std::string &text, uint32_t min, uint32_t max);

// The text in lower case (key IDs are written so).
std::string lowercase(std::string text);

// "keyportctl NAME: message (see keyportctl NAME --help)" on standard
// error; returns kUsage.
int usage_error(const std::string &command, const std::string &message);

}  // namespace keyportctl

#endif
