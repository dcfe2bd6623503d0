// The module steered in a child process through P11SHIM_SCRIPT: the suites
// that run keyportctl and tokenprobe build their failure, crash and locking
// tests on it, so a directive that silently did nothing would turn those
// into false passes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "common/owned.h"
#include "tests/fixtures/softhsm_fixture.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/p11shim/p11shim_client.h"

extern char **environ;

namespace {

// The child's round of calls (p11shim_script_child.cc), in order.
const std::vector<std::string> kRound = {"C_GetFunctionList", "C_Initialize", "C_GetSlotList",
                                         "C_GetSlotList",     "C_Finalize",   "C_GetFunctionList"};

// What the child prints for the first `calls` calls of its round, all
// returning CKR_OK.
std::string printed_round(std::size_t calls) {
    std::string printed;
    for (std::size_t i = 0; i < calls; i++) printed += kRound[i] + " 0x0\n";
    return printed;
}

struct child_end {
    int exit_status = -1;  // when it exited
    int signal = 0;        // when a signal ended it
    std::string out;
    std::string err;
};

// SQLite's result of a statement on the database at `path`.
int sqlite_exec(const std::string &path, const char *sql) {
    sqlite3 *raw = nullptr;
    int rc = sqlite3_open(path.c_str(), &raw);
    vlm::owned<sqlite3, sqlite3_close> database(raw);
    return rc == SQLITE_OK ? sqlite3_exec(raw, sql, nullptr, nullptr, nullptr) : rc;
}

// Children inherit SOFTHSM2_CONF from the fixture and P11SHIM_SCRIPT from
// the script in force.
class ScriptTest : public vlm_test::SoftHsmTest {
  protected:
    // Starts the child on the module; its output goes to files named after
    // `tag`. With a database it tries a write after its round.
    pid_t start_child(const std::string &tag, const std::string &database = "") {
        std::vector<std::string> args = {VLM_P11SHIM_SCRIPT_CHILD, VLM_P11SHIM_PATH};
        if (!database.empty()) args.push_back(database);
        std::vector<char *> argv;
        for (std::string &arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const int flags = O_WRONLY | O_CREAT | O_TRUNC;
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, dir_.file(tag + ".out").c_str(),
                                         flags, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, dir_.file(tag + ".err").c_str(),
                                         flags, 0600);
        pid_t pid = 0;
        const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) throw std::runtime_error("cannot start " + args[0]);
        return pid;
    }

    child_end finish_child(pid_t pid, const std::string &tag) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) throw std::runtime_error("waitpid failed");
        }
        child_end end;
        if (WIFEXITED(status)) end.exit_status = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
        end.out = vlm_test::read_file(dir_.file(tag + ".out"));
        end.err = vlm_test::read_file(dir_.file(tag + ".err"));
        return end;
    }

    child_end run_child(const std::string &database = "") {
        return finish_child(start_child("child", database), "child");
    }

    vlm_test::TempDir dir_;
};

TEST_F(ScriptTest, FailRulesAndCountFileSteerTheChild) {
    const std::string counts = dir_.file("calls");
    vlm_test::p11shim_script script(
        dir_.file("script"), {"# comments and blank lines are skipped", "", "count " + counts,
                              "fail C_GetSlotList 0x30 2", "  fail-after C_Finalize 6 0"});
    // Two processes at once append to the one count file.
    const pid_t first = start_child("first");
    const pid_t second = start_child("second");
    for (const auto &[pid, tag] : {std::pair{first, "first"}, std::pair{second, "second"}}) {
        const child_end child = finish_child(pid, tag);
        EXPECT_EQ(child.exit_status, 0) << child.err;
        EXPECT_EQ(child.out,
                  printed_round(3) + "C_GetSlotList 0x30\nC_Finalize 0x6\nC_GetFunctionList 0x0\n");
    }
    EXPECT_EQ(vlm_test::p11shim_counted_calls(counts),
              (std::map<std::string, unsigned long>{{"*", 12},
                                                    {"C_Finalize", 2},
                                                    {"C_GetFunctionList", 4},
                                                    {"C_GetSlotList", 4},
                                                    {"C_Initialize", 2}}));
    struct stat info {};
    ASSERT_EQ(stat(counts.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ScriptTest, KillEndsTheChildAtTheChosenCall) {
    struct kill_case {
        const char *directive;
        std::size_t killed_at;  // position in the round, 1-based; 0: never
    };
    const kill_case cases[] = {
        {"kill * 1", 1},  // the call that reads the script
        {"kill * 3", 3},
        {"kill C_GetSlotList 2", 4},
        {"kill C_Finalize 1", 5},
        {"kill C_GetFunctionList 2", 6},  // counts run on after a close and reopen
        {"kill C_Finalize 2", 0},
    };
    for (const kill_case &c : cases) {
        SCOPED_TRACE(c.directive);
        const std::string counts = dir_.file("calls");
        std::filesystem::remove(counts);
        vlm_test::p11shim_script script(dir_.file("script"), {"count " + counts, c.directive});
        const child_end child = run_child();
        const std::size_t made = c.killed_at != 0 ? c.killed_at : kRound.size();
        EXPECT_EQ(child.signal, c.killed_at != 0 ? SIGKILL : 0);
        // The killing call never returns, but is counted.
        EXPECT_EQ(child.out, printed_round(made - (c.killed_at != 0 ? 1 : 0)));
        std::string counted;
        for (std::size_t i = 0; i < made; i++) counted += kRound[i] + "\n";
        EXPECT_EQ(vlm_test::read_file(counts), counted);
    }
}

TEST_F(ScriptTest, LockSqliteHoldsTheDatabaseFromTheChosenCallUntilExit) {
    const std::string database = dir_.file("store.db");
    ASSERT_EQ(sqlite_exec(database, "CREATE TABLE t (x INTEGER)"), SQLITE_OK);
    struct lock_case {
        const char *at;
        int write;  // the child's write after its round
    };
    const lock_case cases[] = {
        {"* 1", SQLITE_BUSY},
        {"C_Finalize 1", SQLITE_BUSY},
        {"C_GetSlotList 3", SQLITE_OK},  // never reached
    };
    for (const lock_case &c : cases) {
        SCOPED_TRACE(c.at);
        vlm_test::p11shim_script script(dir_.file("script"),
                                        {std::string("lock-sqlite ") + c.at + " " + database});
        const child_end child = run_child(database);
        EXPECT_EQ(child.exit_status, 0) << child.err;
        EXPECT_EQ(child.out,
                  printed_round(kRound.size()) + "write " + std::to_string(c.write) + "\n");
        EXPECT_EQ(sqlite_exec(database, "INSERT INTO t VALUES (2)"), SQLITE_OK);
    }
}

TEST_F(ScriptTest, BrokenScriptAbortsNamingFileLineAndFault) {
    const std::string missing = dir_.file("missing");
    struct broken_case {
        std::string directive;  // on line 3
        std::string fault;
    };
    const broken_case cases[] = {
        {"frobnicate 1", "unknown directive 'frobnicate'"},
        {"fail C_Sign", "expected: fail FUNCTION RV N"},
        {"fail-after C_Sign 5 1 2", "expected: fail-after FUNCTION RV N"},
        {"fail C_NoSuchCall 5 1", "unknown function 'C_NoSuchCall'"},
        {"fail C_Sign 0x3g 1", "RV '0x3g' is not a number"},
        {"kill * 0", "N must be at least 1"},
        {"count", "expected: count PATH"},
        {"count " + missing + "/calls",
         "cannot open " + missing + "/calls: No such file or directory"},
        {"lock-sqlite * 1 " + missing + ".db",
         "cannot lock " + missing + ".db: unable to open database file"},
    };
    for (const broken_case &c : cases) {
        SCOPED_TRACE(c.directive);
        vlm_test::p11shim_script script(dir_.file("script"),
                                        {"# line 1", "", c.directive, "kill * 1"});
        const child_end child = run_child();
        EXPECT_EQ(child.signal, SIGABRT);
        EXPECT_EQ(child.err, "p11shim: " + script.path() + ":3: " + c.fault + "\n");
    }

    vlm_test::p11shim_script script(missing, {});
    std::filesystem::remove(missing);
    const child_end child = run_child();
    EXPECT_EQ(child.signal, SIGABRT);
    EXPECT_EQ(child.err, "p11shim: " + missing + ": cannot read: No such file or directory\n");
}

}  // namespace
