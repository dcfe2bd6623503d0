// Command lines of the benchmarks: `--help` prints the usage, and an
// argument a benchmark cannot use stops it with a message and status 2
// before any work (a number that does not parse must never become a loop of
// zero seconds).
//
//     double seconds = 2;
//     bench::parse(argc, argv, "Signatures per second ...",
//                  {bench::number("--seconds", "S", "seconds per loop", &seconds, 0.01, 3600)});
#ifndef VLM_BENCH_ARGS_H
#define VLM_BENCH_ARGS_H

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace bench {

struct option {
    const char *name;        // "--seconds"
    const char *value_name;  // "S"
    std::string help;        // one line, with the default and the range
    // Takes the value; an empty result means taken, else what is wrong.
    std::function<std::string(const char *)> take;
};

// A number from `min` to `max`; `*target` keeps its default when absent.
inline option number(const char *name, const char *value_name, const char *help, double *target,
                     double min, double max) {
    char range[128];
    std::snprintf(range, sizeof range, "a number from %g to %g", min, max);
    char text_help[256];
    std::snprintf(text_help, sizeof text_help, "%s (default %g; %g to %g)", help, *target, min,
                  max);
    return {name, value_name, text_help, [=, wanted = std::string(range)](const char *text) {
                char *end = nullptr;
                errno = 0;
                const double value = std::strtod(text, &end);
                if (end == text || *end != '\0' || errno != 0 || !std::isfinite(value) ||
                    value < min || value > max) {
                    return wanted;
                }
                *target = value;
                return std::string();
            }};
}

// A whole number from `min` to `max`.
inline option count(const char *name, const char *value_name, const char *help, long *target,
                    long min, long max) {
    char range[128];
    std::snprintf(range, sizeof range, "a whole number from %ld to %ld", min, max);
    char text_help[256];
    std::snprintf(text_help, sizeof text_help, "%s (default %ld; %ld to %ld)", help, *target, min,
                  max);
    return {name, value_name, text_help, [=, wanted = std::string(range)](const char *text) {
                char *end = nullptr;
                errno = 0;
                const long value = std::strtol(text, &end, 10);
                if (end == text || *end != '\0' || errno != 0 || value < min || value > max) {
                    return wanted;
                }
                *target = value;
                return std::string();
            }};
}

// One of the texts in `choices`.
inline option choice(const char *name, const char *value_name, const char *help,
                     std::string *target, std::vector<std::string> choices) {
    std::string names;
    for (const std::string &choice : choices) {
        names += (names.empty() ? "" : ", ") + choice;
    }
    return {name, value_name, help + std::string(" (one of ") + names + ")",
            [=](const char *text) -> std::string {
                for (const std::string &choice : choices) {
                    if (choice == text) {
                        *target = choice;
                        return {};
                    }
                }
                return "one of " + names;
            }};
}

// Takes `--name VALUE` and `--name=VALUE` for every option. `--help` prints
// the usage on standard output and exits 0; anything else it cannot take
// exits 2 with the reason on standard error.
inline void parse(int argc, char **argv, const char *summary,
                  std::initializer_list<option> options) {
    const std::string program = argc > 0 ? argv[0] : "bench";
    auto usage = [&](std::FILE *out) {
        std::fprintf(out, "usage: %s [options]\n%s\n\noptions:\n", program.c_str(), summary);
        for (const option &o : options) {
            std::fprintf(out, "  %s %s\n      %s\n", o.name, o.value_name, o.help.c_str());
        }
        std::fprintf(out, "  --help\n      this text\n");
    };
    auto refuse = [&](const std::string &why) {
        std::fprintf(stderr, "%s: %s\n(try %s --help)\n", program.c_str(), why.c_str(),
                     program.c_str());
        std::exit(2);
    };
    for (int i = 1; i < argc; i++) {
        std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            usage(stdout);
            std::exit(0);
        }
        std::string value;
        bool has_value = false;
        if (const size_t equals = argument.find('='); equals != std::string::npos) {
            value = argument.substr(equals + 1);
            argument.resize(equals);
            has_value = true;
        }
        const option *match = nullptr;
        for (const option &o : options) {
            if (argument == o.name) {
                match = &o;
            }
        }
        if (match == nullptr) {
            refuse("unknown argument \"" + std::string(argv[i]) + "\"");
        }
        if (!has_value) {
            if (i + 1 >= argc) {
                refuse(argument + " needs a value");
            }
            value = argv[++i];
        }
        if (const std::string wrong = match->take(value.c_str()); !wrong.empty()) {
            refuse(argument + " wants " + wrong + ", not \"" + value + "\"");
        }
    }
}

}  // namespace bench

#endif
