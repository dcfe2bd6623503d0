/*
 * Parses keyportctl's command line against a table of subcommands, each with its own options, plus
 * the shared options that every subcommand takes. parse_command_line first scans every argument,
 * matching options against any subcommand's declarations because the subcommand is not yet known,
 * and gathers the other words. It then takes the subcommand from the first word, rejects options
 * that subcommand does not take, and sorts the rest into the invocation's config, database
 * entries, verbosity, lists, values and flags. --help anywhere on the line prints help instead of
 * any complaint. invocation::value and invocation::list read the parsed result back.
 */
#include "tools/keyportctl_options.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "tools/keyportctl_output.h"

namespace keyportctl {

namespace {

// The options of every subcommand.
const option_spec kShared[] = {
    {.name = "--config",
     .short_name = "-c",
     .value = "FILE",
     .help = "the repository list (XML, as tokenprobe reads it)"},
    {.name = "--db",
     .value = "NAME=VALUE",
     .help = "one database entry, given once per entry: file=PATH (SQLite, the\n"
             "backend unless backend=postgresql), or backend=postgresql with host,\n"
             "port, dbname, user, password or password_file=PATH; timeout; --db @FILE\n"
             "reads NAME=VALUE lines (as scripts/start-postgres.sh prints them).\n"
             "host=A,B with port=P or port=P,Q lists a primary and its standbys:\n"
             "the one taking writes is used, and found again after a failover\n"
             "(target_session_attrs=read-write unless given)"},
    {.name = "--verbose",
     .short_name = "-v",
     .help = "show the libraries' log messages on standard error (twice: more)"},
    {.name = "--help", .short_name = "-h", .help = "this text"},
};

// Matches the long name, or the short name when the option has one.
bool names(const option_spec &option, const std::string &word) {
    return word == option.name || (option.short_name != nullptr && word == option.short_name);
}

const option_spec *find_in(std::span<const option_spec> options, const std::string &word) {
    for (const option_spec &option : options) {
        if (names(option, word)) return &option;
    }
    return nullptr;
}

// The declaration of an option some subcommand takes, by its long or short
// name; nullptr for one none takes.
const option_spec *find_option(std::span<const subcommand> commands, const std::string &word) {
    // Shared options are searched first. After them, the first subcommand that declares the name
    // supplies the spec.
    if (const option_spec *shared = find_in(kShared, word); shared != nullptr) return shared;
    for (const subcommand &entry : commands) {
        if (const option_spec *own = find_in(entry.options, word); own != nullptr) return own;
    }
    return nullptr;
}

// A subcommand takes every shared option plus its own options.
bool command_takes(const subcommand &entry, const char *name) {
    return find_in(kShared, name) != nullptr || find_in(entry.options, name) != nullptr;
}

const subcommand *find_command(std::span<const subcommand> commands, const std::string &name) {
    for (const subcommand &entry : commands) {
        if (name == entry.name) return &entry;
    }
    return nullptr;
}

void print_options(const char *title, std::span<const option_spec> options) {
    if (options.empty()) return;
    std::printf("\n%s:\n", title);
    for (const option_spec &option : options) {
        std::printf("  ");
        if (option.short_name != nullptr) std::printf("%s, ", option.short_name);
        std::printf("%s", option.name);
        if (option.value != nullptr) std::printf(" %s", option.value);
        std::printf("\n");
        // Each line of the text indented under its option.
        const char *line = option.help;
        // Prints the help text one line at a time, split on newlines. For example, "a\nb" prints
        // two indented lines; a trailing newline adds no empty line, because the loop stops at the
        // terminating NUL.
        while (*line != '\0') {
            const char *end = std::strchr(line, '\n');
            const size_t length =
                end != nullptr ? static_cast<size_t>(end - line) : std::strlen(line);
            std::printf("      %.*s\n", static_cast<int>(length), line);
            line += length + (end != nullptr ? 1 : 0);
        }
    }
}

void print_command_help(const subcommand &entry) {
    std::printf("usage: keyportctl %s %s\n%s\n", entry.name, entry.synopsis, entry.summary);
    // An empty details text prints nothing.
    if (entry.details[0] != '\0') std::printf("\n%s\n", entry.details);
    print_options("options", entry.options);
    print_options("options of every subcommand", kShared);
}

void print_general_help(std::span<const subcommand> commands) {
    std::printf(
        "usage: keyportctl [-c FILE] [--db NAME=VALUE ...] [-v] SUBCOMMAND [options]\n"
        "The keys on the tokens and the key database, side by side.\n\nsubcommands:\n");
    // The width is that of the longest subcommand name, so the summaries line up. For example,
    // "zones" and "policies" give a width of 8.
    size_t width = 0;
    for (const subcommand &entry : commands) width = std::max(width, std::strlen(entry.name));
    for (const subcommand &entry : commands) {
        std::printf("  %-*s  %s\n", static_cast<int>(width), entry.name, entry.summary);
    }
    print_options("options of every subcommand", kShared);
    std::printf("\n\"keyportctl SUBCOMMAND --help\" tells a subcommand's options.\n");
}

int general_usage_error(const std::string &message) {
    std::fprintf(stderr, "keyportctl: %s (see keyportctl --help)\n", message.c_str());
    return kUsage;
}

// An option as found on the command line, before the subcommand is known.
struct given_option {
    const option_spec *form;
    std::string value;
};

}  // namespace

// Returns a pointer into the parsed values, or null when the option was not given.
const std::string *invocation::value(const char *option) const {
    const auto found = values.find(option);
    return found != values.end() ? &found->second : nullptr;
}

const std::vector<std::string> &invocation::list(const char *option) const {
    // Returns a static empty vector so that an option that was never given can still be returned
    // as a reference.
    static const std::vector<std::string> kNone;
    const auto found = lists.find(option);
    return found != lists.end() ? found->second : kNone;
}

// Accepts digits only, with no sign or spaces, and at most 10 of them, so stoull cannot overflow.
// For example, "007" gives 7, while "4294967296" passes the length check but fails the range
// check, since max is at most the uint32_t limit.
std::optional<uint32_t> parse_number(const std::string &text, uint32_t min, uint32_t max) {
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const unsigned long long number = std::stoull(text);
    if (number < min || number > max) return std::nullopt;
    return static_cast<uint32_t>(number);
}

std::string lowercase(std::string text) {
    // The cast to unsigned char keeps tolower away from negative char values, for which it is
    // undefined.
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

int usage_error(const std::string &command, const std::string &message) {
    std::fprintf(stderr, "keyportctl %s: %s (see keyportctl %s --help)\n", command.c_str(),
                 message.c_str(), command.c_str());
    return kUsage;
}

// Dereferences the result of the lookup, so name must be one of the commands.
const subcommand &entry_of(std::span<const subcommand> commands, const std::string &name) {
    return *find_command(commands, name);
}

std::variant<invocation, int> parse_command_line(int argc, char **argv,
                                                 std::span<const subcommand> commands) {
    std::vector<given_option> given;
    std::vector<std::string> words;
    bool options_ended = false;
    // The first complaint waits: --help anywhere answers whatever else is
    // wrong.
    std::string complaint;
    bool help = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // A lone "-", any argument not starting with '-', and everything after "--" are kept as
        // words: the subcommand and its operands.
        if (options_ended || argument.size() < 2 || argument[0] != '-') {
            words.push_back(argument);
            continue;
        }
        if (argument == "--") {
            options_ended = true;
            continue;
        }
        // Handles an argument made only of v's after the dash; for example, "-vvv" adds three
        // verbose entries.
        if (argument.find_first_not_of('v', 1) == std::string::npos) {
            // "-vv": each v counts.
            const option_spec *verbose = find_option(commands, "-v");
            for (size_t v = 1; v < argument.size(); ++v) given.push_back({verbose, ""});
            continue;
        }
        std::string name = argument;
        std::optional<std::string> value;
        // A long option is split at its first '='. For example, "--db=file=x" gives the name
        // "--db" and the value "file=x".
        if (argument.rfind("--", 0) == 0) {
            if (const size_t equals = argument.find('='); equals != std::string::npos) {
                name = argument.substr(0, equals);
                value = argument.substr(equals + 1);
            }
        } else if (argument.size() > 2) {
            // "-cFILE"
            name = argument.substr(0, 2);
            value = argument.substr(2);
        }
        // A short option with text attached, such as "-vx", is split the same way and then fails
        // as taking no value.
        const option_spec *form = find_option(commands, name);
        std::string wrong;
        if (form == nullptr) {
            wrong = "unknown option " + name;
        } else if (form->value != nullptr && !value) {
            // The next argument is taken as the value even if it starts with a dash; for example,
            // "-c --db" gives "--db" as the file.
            if (i + 1 < argc) {
                value = argv[++i];
            } else {
                wrong = name + " needs a value";
            }
        } else if (form->value == nullptr && value) {
            wrong = name + " takes no value";
        }
        // Only the first complaint is kept. Scanning goes on so that a later --help still wins.
        if (!wrong.empty()) {
            if (complaint.empty()) complaint = wrong;
            continue;
        }
        if (std::strcmp(form->name, "--help") == 0) help = true;
        given.push_back({form, value.value_or("")});
    }

    // With --help, an unknown or missing subcommand gets the general help instead.
    const subcommand *entry = words.empty() ? nullptr : find_command(commands, words.front());
    if (help) {
        if (entry != nullptr) {
            print_command_help(*entry);
        } else {
            print_general_help(commands);
        }
        return kSuccess;
    }
    if (!complaint.empty()) return general_usage_error(complaint);
    if (words.empty()) return general_usage_error("no subcommand given");
    if (entry == nullptr)
        return general_usage_error("unknown subcommand \"" + words.front() + "\"");

    invocation parsed;
    parsed.command = entry->name;
    parsed.operands.assign(words.begin() + 1, words.end());
    for (const given_option &option : given) {
        const char *name = option.form->name;
        // An option that only another subcommand declares is accepted by the scan above but
        // rejected here.
        if (!command_takes(*entry, name)) {
            return usage_error(entry->name, std::string("does not take ") + name);
        }
        if (std::strcmp(name, "--config") == 0) {
            parsed.config = option.value;
        } else if (std::strcmp(name, "--db") == 0) {
            parsed.db_entries.push_back(option.value);
        } else if (std::strcmp(name, "--verbose") == 0) {
            ++parsed.verbosity;
        } else if (option.form->adds_up) {
            parsed.lists[name].push_back(option.value);
        } else if (option.form->value != nullptr) {
            parsed.values[name] = option.value;
        } else {
            parsed.flags.insert(name);
        }
    }
    // The operand counts are checked only after the options, so an option error is reported first.
    if (parsed.operands.size() < entry->min_operands) {
        return usage_error(entry->name, std::string("needs its ") + entry->operand);
    }
    if (parsed.operands.size() > entry->max_operands) {
        return usage_error(entry->name,
                           "does not know what to do with \"" + parsed.operands.back() + "\"");
    }
    return parsed;
}

}  // namespace keyportctl
