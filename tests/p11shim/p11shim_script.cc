// The script named by P11SHIM_SCRIPT, which steers the module in a process
// the test cannot reach with the control functions (a program it runs as a
// child). See p11shim.h for the directives.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "common/owned.h"
#include "tests/p11shim/p11shim.h"
#include "tests/p11shim/p11shim_internal.h"

namespace p11shim {
namespace {

// The nth call of one function, or of any function ("*").
struct call_point {
    std::optional<function_id> function;
    unsigned long nth;

    bool reached(function_id called, unsigned long nth_of_function,
                 unsigned long nth_of_any) const {
        if (!function) return nth == nth_of_any;
        return *function == called && nth == nth_of_function;
    }
};

struct lock_directive {
    call_point at;
    std::string database;
    std::string where;  // "script:line", for the message when locking fails
};

struct script_state {
    std::mutex mutex;
    bool active = false;
    int count_fd = -1;
    std::vector<call_point> kills;
    std::vector<lock_directive> locks;
    // Counted from the process's first call; p11shim_reset leaves them alone.
    std::array<unsigned long, static_cast<std::size_t>(function_id::count)> calls{};
    unsigned long all_calls = 0;
    // Open until the process ends, each inside its BEGIN EXCLUSIVE.
    std::vector<sqlite3 *> locked_databases;
};

// Never destroyed: a program may still call the module from its own
// clean-up at exit, and the count file and the locks must last until the
// process is gone.
script_state &state() {
    static script_state &instance = *new script_state;
    return instance;
}

// A test script that cannot be carried out must not let its test pass.
[[noreturn]] void stop(const std::string &message) {
    const std::string line = "p11shim: " + message + "\n";
    static_cast<void>(write(STDERR_FILENO, line.data(), line.size()));
    std::abort();
}

// An object of the module's own, by which dladdr finds the module's file.
const char module_anchor = 0;

constexpr std::string_view kBlanks = " \t\r";

// One line of the script, taken apart word by word; every complaint names
// the script and the line.
class directive_line {
  public:
    directive_line(std::string where, std::string_view text)
        : where_(std::move(where)), rest_(text) {}

    const std::string &where() const { return where_; }

    // The directive's form, named when a word is missing or left over.
    void expect(std::string_view usage) { usage_ = usage; }

    [[noreturn]] void fail(const std::string &what) const { stop(where_ + ": " + what); }

    std::string_view word() {
        const std::size_t start = rest_.find_first_not_of(kBlanks);
        if (start == std::string_view::npos) fail("expected: " + std::string(usage_));
        rest_.remove_prefix(start);
        const std::size_t end = std::min(rest_.find_first_of(kBlanks), rest_.size());
        std::string_view word = rest_.substr(0, end);
        rest_.remove_prefix(end);
        return word;
    }

    // PATH: the rest of the line, so that it may hold blanks.
    std::string path() {
        const std::size_t start = rest_.find_first_not_of(kBlanks);
        if (start == std::string_view::npos) fail("expected: " + std::string(usage_));
        std::string_view path = rest_.substr(start);
        path.remove_suffix(path.size() - 1 - path.find_last_not_of(kBlanks));
        rest_ = {};
        return std::string(path);
    }

    void end() {
        if (rest_.find_first_not_of(kBlanks) != std::string_view::npos) {
            fail("expected: " + std::string(usage_));
        }
    }

    std::optional<function_id> function(bool any_allowed) {
        std::string_view name = word();
        if (any_allowed && name == "*") return std::nullopt;
        std::optional<function_id> id = function_by_name(name);
        if (!id) fail("unknown function '" + std::string(name) + "'");
        return id;
    }

    unsigned long number(std::string_view what, bool hex_allowed) {
        const std::string_view text = word();
        std::string_view digits = text;
        int base = 10;
        if (hex_allowed && (text.starts_with("0x") || text.starts_with("0X"))) {
            digits.remove_prefix(2);
            base = 16;
        }
        unsigned long value = 0;
        const char *end = digits.data() + digits.size();
        auto [stop_at, error] = std::from_chars(digits.data(), end, value, base);
        if (digits.empty() || error != std::errc() || stop_at != end) {
            fail(std::string(what) + " '" + std::string(text) + "' is not a number");
        }
        return value;
    }

    call_point point() {
        call_point at{function(true), 0};
        at.nth = number("N", false);
        if (at.nth == 0) fail("N must be at least 1");
        return at;
    }

  private:
    std::string where_;
    std::string_view rest_;
    std::string_view usage_;
};

// What the process that loaded the module allows of itself: whether it may
// dump core (and how large a core).
void report_process(const directive_line &line, const std::string &path) {
    rlimit core{};
    if (getrlimit(RLIMIT_CORE, &core) != 0)
        line.fail("getrlimit: " + std::string(std::strerror(errno)));
    const std::string report = "dumpable " + std::to_string(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0)) +
                               "\ncore-limit " + std::to_string(core.rlim_cur) + "\n";
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) line.fail("cannot open " + path + ": " + std::strerror(errno));
    const bool written =
        write(fd, report.data(), report.size()) == static_cast<ssize_t>(report.size());
    close(fd);
    if (!written) line.fail("cannot write " + path);
}

void read_directive(script_state &s, directive_line &line) {
    const std::string_view directive = line.word();
    if (directive == "fail" || directive == "fail-after") {
        line.expect(directive == "fail" ? "fail FUNCTION RV N" : "fail-after FUNCTION RV N");
        const function_id function = *line.function(false);
        const CK_RV rv = line.number("RV", true);
        const unsigned long nth = line.number("N", false);
        line.end();
        const std::string name(function_name(function));
        if (directive == "fail") {
            p11shim_fail(name.c_str(), rv, nth);
        } else {
            p11shim_fail_after(name.c_str(), rv, nth);
        }
    } else if (directive == "kill") {
        line.expect("kill FUNCTION N");
        s.kills.push_back(line.point());
        line.end();
    } else if (directive == "count") {
        line.expect("count PATH");
        const std::string path = line.path();
        if (s.count_fd >= 0) line.fail("count given twice");
        s.count_fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (s.count_fd < 0) line.fail("cannot open " + path + ": " + std::strerror(errno));
    } else if (directive == "report-process") {
        line.expect("report-process PATH");
        report_process(line, line.path());
    } else if (directive == "lock-sqlite") {
        line.expect("lock-sqlite FUNCTION N PATH");
        const call_point at = line.point();
        s.locks.push_back({at, line.path(), line.where()});
    } else {
        line.fail("unknown directive '" + std::string(directive) + "'");
    }
}

std::string read_file(const std::string &path) {
    vlm::owned<std::FILE, fclose> file(std::fopen(path.c_str(), "re"));
    if (file == nullptr) stop(path + ": cannot read: " + std::strerror(errno));
    std::string text;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) text.append(buffer, n);
    // A folder opens and fails only here.
    if (std::ferror(file.get()) != 0) stop(path + ": cannot read: " + std::strerror(errno));
    return text;
}

void load_script() {
    const char *path = std::getenv("P11SHIM_SCRIPT");
    if (path == nullptr || *path == '\0') return;
    script_state &s = state();
    const std::string text = read_file(path);
    std::size_t number = 0;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view content = std::string_view(text).substr(start, end - start);
        start = end + 1;
        number++;
        const std::size_t first = content.find_first_not_of(kBlanks);
        if (first == std::string_view::npos || content[first] == '#') continue;
        directive_line line(std::string(path) + ":" + std::to_string(number), content);
        read_directive(s, line);
    }
    // Counts are per process: a program that closes the library and opens
    // it again must find the same module, not a fresh copy counting anew.
    Dl_info self;
    if (dladdr(&module_anchor, &self) == 0 || self.dli_fname == nullptr ||
        dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) == nullptr) {
        stop(std::string(path) + ": cannot keep the module loaded");
    }
    s.active = true;
}

void write_count_line(int fd, function_id function) {
    // One write per line: O_APPEND keeps whole lines between processes, and
    // a line written is in the file even if the process is killed next.
    const std::string line = std::string(function_name(function)) + "\n";
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        stop(std::string("cannot write the count file: ") + std::strerror(errno));
    }
}

void lock_database(script_state &s, const lock_directive &lock) {
    sqlite3 *raw = nullptr;
    // sqlite3_open_v2 may hand back a connection even when it fails.
    int rc = sqlite3_open_v2(lock.database.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    vlm::owned<sqlite3, sqlite3_close> database(raw);
    if (rc == SQLITE_OK) rc = sqlite3_exec(raw, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        stop(lock.where + ": cannot lock " + lock.database + ": " +
             (raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
    }
    s.locked_databases.push_back(database.release());
}

}  // namespace

void run_script(function_id function) {
    static std::once_flag once;
    std::call_once(once, load_script);
    script_state &s = state();
    if (!s.active) return;
    std::lock_guard lock(s.mutex);
    const unsigned long nth_of_function = ++s.calls[static_cast<std::size_t>(function)];
    const unsigned long nth_of_any = ++s.all_calls;
    if (s.count_fd >= 0) write_count_line(s.count_fd, function);
    for (const lock_directive &l : s.locks) {
        if (l.at.reached(function, nth_of_function, nth_of_any)) lock_database(s, l);
    }
    for (const call_point &k : s.kills) {
        if (k.reached(function, nth_of_function, nth_of_any)) raise(SIGKILL);
    }
}

}  // namespace p11shim
