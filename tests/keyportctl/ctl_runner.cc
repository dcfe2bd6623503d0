#include "tests/keyportctl/ctl_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace ctl_test {

namespace {

// A child that neither ends nor talks for this long is stuck (a prompt
// nobody answers): it is killed so that the test fails instead of hanging.
constexpr int kQuietLimitMs = 120000;
constexpr const char *kPrompt = "Enter PIN for token ";

std::vector<char *> argv_for(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(VLM_KEYPORTCTL_PATH));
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

// Appends what fd has; false at the end of its output.
bool drain(int fd, std::string &into) {
    char buffer[65536];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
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

bool echo_is_off(int terminal) {
    termios settings{};
    return tcgetattr(terminal, &settings) == 0 && (settings.c_lflag & ECHO) == 0;
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

ctl_run run_piped(const std::vector<std::string> &args, const std::string &input, size_t keep) {
    std::vector<char *> argv = argv_for(args);
    pipe_pair in, out, err;
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (dup2(in.fd[0], 0) < 0 || dup2(out.fd[1], 1) < 0 || dup2(err.fd[1], 2) < 0) _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    in.close_end(0);
    out.close_end(1);
    err.close_end(1);
    // Small inputs only: a PIN line or nothing, which fits the pipe.
    if (!input.empty() && write(in.fd[1], input.data(), input.size()) < 0) {
        throw std::runtime_error("cannot write the input");
    }
    in.close_end(1);

    ctl_run run;
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        pollfd fds[2] = {{out_open ? out.fd[0] : -1, POLLIN, 0},
                         {err_open ? err.fd[0] : -1, POLLIN, 0}};
        const int ready = poll(fds, 2, kQuietLimitMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        if (fds[0].revents != 0) {
            out_open = drain(out.fd[0], run.out);
            if (out_open && run.out.size() >= keep) {
                // The reader goes away.
                run.out.resize(keep);
                out.close_end(0);
                out_open = false;
            }
        }
        if (fds[1].revents != 0) err_open = drain(err.fd[0], run.err);
    }
    run.status = wait_for(pid);
    return run;
}

}  // namespace

ctl_run run_keyportctl(const std::vector<std::string> &args, const std::string &input) {
    return run_piped(args, input, std::string::npos);
}

ctl_run run_keyportctl_into_closed_pipe(const std::vector<std::string> &args, size_t keep) {
    return run_piped(args, "", keep);
}

terminal_run run_keyportctl_on_terminal(const std::vector<std::string> &args,
                                        const std::vector<std::string> &pins) {
    std::vector<char *> argv = argv_for(args);
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    terminal_run run;
    size_t typed = 0;
    auto quiet_since = std::chrono::steady_clock::now();
    for (;;) {
        const size_t prompts = count_of(run.output, kPrompt);
        if (prompts > typed && echo_is_off(master)) {
            const std::string answer =
                typed < pins.size() ? pins[typed] + "\n" : std::string("\x04");
            if (write(master, answer.data(), answer.size()) < 0) break;
            ++typed;
        }
        pollfd fd = {master, POLLIN, 0};
        const int ready = poll(&fd, 1, prompts > typed ? 1 : 100);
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
    run.prompts = static_cast<int>(typed);
    return run;
}

}  // namespace ctl_test
