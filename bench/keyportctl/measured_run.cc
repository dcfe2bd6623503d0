/*
 * Runs a program as a child process and measures it. The child's standard input is /dev/null. Its
 * standard output goes to an unlinked temporary file, or to /dev/null. wait4 then returns the
 * child's exit status and its resource use together, so the wall clock, CPU time and peak resident
 * set all describe that one child. The kept output is read back from the file only after the child
 * has exited.
 */
#include "bench/keyportctl/measured_run.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace bench_ctl {

void die(const std::string &what) {
    std::fprintf(stderr, "bench_keyportctl: %s\n", what.c_str());
    std::exit(1);
}

measured_run run_measured(const std::vector<std::string> &argv, bool keep_output) {
    std::vector<char *> args;
    // The pointers borrow from the caller's strings, which outlive the execv call in the child;
    // execv wants a null-terminated array, hence the trailing nullptr.
    for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    // The output goes to a file, read afterwards: a pipe would need a
    // reader beside the wait.
    char out_path[] = "/tmp/bench_keyportctl_out.XXXXXX";
    const int out = mkstemp(out_path);
    if (out < 0) die("mkstemp");
    // Unlinking at once leaves the file reachable only through the open descriptor, so it vanishes
    // at close(out) even if reading fails midway.
    unlink(out_path);

    // Flushing before fork keeps the parent's buffered lines ahead of anything the child writes to
    // the standard error it inherits.
    std::fflush(nullptr);
    // The clock starts before fork, so wall time includes the fork and exec themselves.
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child < 0) die("fork");
    if (child == 0) {
        const int null_fd = open("/dev/null", O_RDWR);
        if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(keep_output ? out : null_fd, 1) < 0) {
            // 127 marks a failed redirect or exec; the parent sees it only as an ordinary exit
            // status.
            _exit(127);
        }
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child) die("wait4");
    measured_run run;
    run.wall_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // User and system times are summed field by field, e.g. 1 s 600000 µs user plus 0 s 700000 µs
    // system gives 1 + 1300000e-6 = 2.3 s.
    run.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    // On Linux ru_maxrss is in kilobytes, matching peak_kb.
    run.peak_kb = usage.ru_maxrss;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (keep_output) {
        // The child's writes advanced the file offset it shares with this descriptor, so without
        // rewinding, read would start at the end and return nothing.
        lseek(out, 0, SEEK_SET);
        char buffer[65536];
        for (ssize_t n; (n = read(out, buffer, sizeof buffer)) > 0;) {
            run.out.append(buffer, static_cast<size_t>(n));
        }
    }
    close(out);
    return run;
}

}  // namespace bench_ctl
