#include "tests/tools/probe_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <stdexcept>
#include <thread>

namespace vlm_test {

namespace {

// A child that neither ends nor talks for this long is stuck (a PIN prompt
// nobody answers); it is killed so that the test fails instead of hanging.
constexpr int kQuietLimitMs = 60000;
constexpr const char *kPrompt = "Enter PIN for token ";

std::vector<char *> argv_for(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(tokenprobe_path()));
    for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    return argv;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return kNoExitStatus;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : kNoExitStatus;
}

// Appends what fd has; false at end of output.
bool drain(int fd, std::string &into) {
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;  // EIO on a pseudo-terminal whose child is gone
    into.append(buffer, static_cast<size_t>(n));
    return true;
}

struct pipe_pair {
    int fd[2] = {-1, -1};
    pipe_pair() {
        if (pipe2(fd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    }
    ~pipe_pair() {
        for (int f : fd) {
            if (f >= 0) close(f);
        }
    }
    void close_end(int i) {
        close(fd[i]);
        fd[i] = -1;
    }
};

size_t count_of(const std::string &text, const std::string &what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        count++;
    }
    return count;
}

bool echo_is_off(int master) {
    termios settings{};
    return tcgetattr(master, &settings) == 0 && (settings.c_lflag & ECHO) == 0;
}

}  // namespace

const char *tokenprobe_path() {
    return VLM_TOKENPROBE_PATH;
}

probe_run run_tokenprobe(const std::vector<std::string> &args) {
    std::vector<char *> argv = argv_for(args);
    pipe_pair out;
    pipe_pair err;
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int null_in = open("/dev/null", O_RDONLY);
        if (null_in < 0 || dup2(null_in, 0) < 0 || dup2(out.fd[1], 1) < 0 ||
            dup2(err.fd[1], 2) < 0) {
            _exit(127);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    out.close_end(1);
    err.close_end(1);

    probe_run run;
    bool out_open = true;
    bool err_open = true;
    while (out_open || err_open) {
        pollfd fds[2] = {{out_open ? out.fd[0] : -1, POLLIN, 0},
                         {err_open ? err.fd[0] : -1, POLLIN, 0}};
        int ready = poll(fds, 2, kQuietLimitMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        if (fds[0].revents) out_open = drain(out.fd[0], run.out);
        if (fds[1].revents) err_open = drain(err.fd[0], run.err);
    }
    run.status = wait_for(pid);
    return run;
}

terminal_run run_tokenprobe_on_terminal(const std::vector<std::string> &args,
                                        const std::vector<std::string> &pins) {
    std::vector<char *> argv = argv_for(args);
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }

    terminal_run run;
    size_t typed = 0;
    auto quiet_since = std::chrono::steady_clock::now();
    for (;;) {
        // Typing only once echo is off keeps the PIN off the screen, as a
        // user would see it; the prompt itself is written before that.
        size_t prompts = count_of(run.output, kPrompt);
        if (prompts > typed && echo_is_off(master)) {
            std::string answer = typed < pins.size() ? pins[typed] + "\n" : std::string("\x04");
            if (write(master, answer.data(), answer.size()) < 0) break;
            typed++;
        }
        pollfd fd = {master, POLLIN, 0};
        int ready = poll(&fd, 1, prompts > typed ? 1 : 100);
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0) {
            if (!drain(master, run.output)) break;
            quiet_since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - quiet_since >
                   std::chrono::milliseconds(kQuietLimitMs)) {
            kill(pid, SIGKILL);
            break;
        }
    }
    close(master);
    run.status = wait_for(pid);
    std::erase(run.output, '\r');
    run.prompts = static_cast<int>(count_of(run.output, kPrompt));
    return run;
}

namespace {

// A run of characters a placeholder stands for: at least `least` of them,
// each accepted by `accepts`.
struct placeholder_kind {
    std::string_view name;
    size_t least;
    bool (*accepts)(char);
};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f');
}
bool not_line_feed(char c) {
    return c != '\n';
}
bool anything(char) {
    return true;
}

constexpr placeholder_kind kPlaceholders[] = {
    {"{n}", 1, is_digit},
    {"{hex}", 1, is_hex},
    {"{line}", 0, not_line_feed},
    {"{any}", 0, anything},
};

bool match_from(std::string_view pattern, std::string_view text) {
    while (!pattern.empty()) {
        if (pattern.starts_with("{ptr}")) {
            // glibc writes a null %p as "(nil)".
            pattern.remove_prefix(5);
            if (text.starts_with("(nil)")) return match_from(pattern, text.substr(5));
            if (!text.starts_with("0x")) return false;
            text.remove_prefix(2);
            return match_from("{hex}" + std::string(pattern), text);
        }
        for (const placeholder_kind &placeholder : kPlaceholders) {
            if (!pattern.starts_with(placeholder.name)) continue;
            pattern.remove_prefix(placeholder.name.size());
            size_t longest = 0;
            while (longest < text.size() && placeholder.accepts(text[longest])) longest++;
            // Longest first; back off until the rest matches too.
            for (size_t length = longest + 1; length-- > placeholder.least;) {
                if (match_from(pattern, text.substr(length))) return true;
            }
            return false;
        }
        if (text.empty() || pattern.front() != text.front()) return false;
        pattern.remove_prefix(1);
        text.remove_prefix(1);
    }
    return text.empty();
}

}  // namespace

bool matches_template(const std::string &pattern, const std::string &text) {
    return match_from(pattern, text);
}

}  // namespace vlm_test
