// killstep: a library a test preloads (LD_PRELOAD) into a program it runs,
// to stop that program at a chosen SQLite step as kill -9 or a power cut
// would, and to learn how many steps a command makes. It wraps
// sqlite3_step and forwards every call to the next definition (the
// program's libsqlite3). Steered by the child's environment only:
//   KILLSTEP_COUNT=PATH  each call appends "sqlite3_step\n" to PATH
//                        (created 0600) in one write before it is
//                        forwarded, so lines survive a kill and interleave
//                        whole with p11shim's count lines in the same file
//   KILLSTEP_AT=N        the Nth call (N >= 1) raises SIGKILL before it
//                        reaches SQLite; the killing call is counted
// A value it cannot use writes one line to standard error and aborts: a
// sweep that silently kills nothing must not pass.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <sqlite3.h>

namespace {

using step_function = int (*)(sqlite3_stmt *);

constexpr std::string_view kCountLine = "sqlite3_step\n";

[[noreturn]] void stop(const std::string &message) {
    const std::string line = "killstep: " + message + "\n";
    static_cast<void>(write(STDERR_FILENO, line.data(), line.size()));
    std::abort();
}

struct killstep_state {
    step_function next = nullptr;
    int count_fd = -1;
    unsigned long kill_at = 0;  // 0: never
    std::atomic<unsigned long> calls{0};
};

killstep_state &load(killstep_state &s) {
    s.next = reinterpret_cast<step_function>(dlsym(RTLD_NEXT, "sqlite3_step"));
    if (s.next == nullptr) stop("no sqlite3_step after this library");
    if (const char *path = std::getenv("KILLSTEP_COUNT"); path != nullptr && *path != '\0') {
        s.count_fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (s.count_fd < 0) stop(std::string("cannot open ") + path + ": " + std::strerror(errno));
    }
    if (const char *text = std::getenv("KILLSTEP_AT"); text != nullptr && *text != '\0') {
        const char *end = text + std::strlen(text);
        const auto [stop_at, error] = std::from_chars(text, end, s.kill_at);
        if (error != std::errc() || stop_at != end || s.kill_at == 0) {
            stop(std::string("KILLSTEP_AT '") + text + "' is not a number from 1 on");
        }
    }
    return s;
}

// Read once, at the first step; never destroyed, as a program may step
// from its clean-up at exit.
killstep_state &state() {
    static killstep_state &instance = load(*new killstep_state);
    return instance;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int sqlite3_step(sqlite3_stmt *statement) {
    killstep_state &s = state();
    const unsigned long nth = ++s.calls;
    if (s.count_fd >= 0 && write(s.count_fd, kCountLine.data(), kCountLine.size()) !=
                               static_cast<ssize_t>(kCountLine.size())) {
        stop(std::string("cannot write the count file: ") + std::strerror(errno));
    }
    if (nth == s.kill_at) raise(SIGKILL);
    return s.next(statement);
}
