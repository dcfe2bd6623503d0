// A program run as a child process and measured as the kernel saw it: the
// wall time, the CPU time (user and system) and the peak resident set.
#ifndef VLM_BENCH_KEYPORTCTL_MEASURED_RUN_H
#define VLM_BENCH_KEYPORTCTL_MEASURED_RUN_H

#include <string>
#include <vector>

namespace bench_ctl {

struct measured_run {
    int status = -1;  // exit status; -1 when it did not exit
    double wall_seconds = 0;
    double cpu_seconds = 0;
    long peak_kb = 0;
    std::string out;  // its standard output
};

// Runs `argv` (argv[0] a path) with standard input from /dev/null and
// standard error inherited; standard output is kept when `keep_output`,
// else thrown away.
measured_run run_measured(const std::vector<std::string> &argv, bool keep_output);

[[noreturn]] void die(const std::string &what);

}  // namespace bench_ctl

#endif
