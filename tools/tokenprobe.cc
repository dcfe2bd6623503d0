// tokenprobe: exercises the HSM library once against the tokens of an XML
// repository list: open, print the context, run the chosen actions, close.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <variant>

#include "hsm/keyport.h"
#include "hsm/owners.h"
#include "tools/actions.h"
#include "tools/repository_list.h"
#include "tools/secret.h"

namespace {

const char *program_name = "tokenprobe";
// What getopt answers once the options are read.
constexpr int kNoMoreOptions = -1;

void print_usage() {
    std::fprintf(stderr, "usage: %s [-c config] [-gsdr]\n", program_name);
}

using keyport::context_ptr;
using keyport::repository_ptr;
using keyport::text_ptr;

struct probe_options {
    std::optional<std::string> config;
    probe_actions actions;
};

// The parsed options, or the exit status when the command line ends the run.
// Operands are ignored.
std::variant<probe_options, int> parse_options(int argc, char **argv) {
    probe_options options;
    int option;
    while ((option = getopt(argc, argv, "hgsdrc:")) != kNoMoreOptions) {
        switch (option) {
            case 'c':
                options.config = optarg;
                break;
            case 'g':
                options.actions.generate = true;
                break;
            case 's':
                options.actions.sign = true;
                break;
            case 'd':
                options.actions.remove = true;
                break;
            case 'r':
                options.actions.random = true;
                break;
            case 'h':
                print_usage();
                return EXIT_SUCCESS;
            default:
                // getopt has already named the bad option.
                print_usage();
                return EXIT_FAILURE;
        }
    }
    if (!options.config) {
        print_usage();
        return EXIT_FAILURE;
    }
    return options;
}

int run(const probe_options &options) {
    std::printf("Starting HSM lib test\n");

    // A list that cannot be read is said in one line; the run goes on
    // without repositories, so the open below fails and says so too.
    std::string list_error;
    repository_ptr repositories(read_repository_list(options.config->c_str(), &list_error));
    if (!list_error.empty()) std::fprintf(stderr, "%s: %s\n", program_name, list_error.c_str());
    int result = hsm_open2(repositories.get(), hsm_prompt_pin);
    forget_repository_pins(repositories.get());
    if (result != HSM_RC_OK) {
        text_ptr error(hsm_get_error(nullptr));
        if (error != nullptr) std::fprintf(stderr, "%s\n", error.get());
    }
    std::printf("hsm_open result: %d\n", result);

    context_ptr ctx(hsm_create_context());
    hsm_print_ctx(ctx.get());

    // An action that ends the run still closes the library, so that the
    // tokens are left logged out and nothing stays allocated. The context's
    // sessions use modules that hsm_close unloads: it goes first.
    std::optional<int> stop = run_actions(ctx.get(), options.actions);
    ctx.reset();
    hsm_close();
    if (stop) return *stop;

    std::printf("all done! hsm_close result: %d\n", 0);
    // The run went through, but on tokens that did not all open: scripts
    // must not take that for success.
    return result == HSM_RC_OK ? EXIT_SUCCESS : EXIT_FAILURE;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 0 && argv[0] != nullptr) program_name = argv[0];
    // A module that forwards to a remote token writes to a socket whose far
    // end may be gone; that must fail the call, not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    // PINs are in memory from the repository list on: a core must not
    // hold them.
    secret::forbid_core_dumps();
    try {
        auto parsed = parse_options(argc, argv);
        if (const int *status = std::get_if<int>(&parsed); status != nullptr) return *status;
        return run(std::get<probe_options>(parsed));
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "%s: out of memory\n", program_name);
        return EXIT_FAILURE;
    }
}
