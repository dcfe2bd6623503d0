// Two connections on one database file, in two threads and in two
// processes: the busy wait while another connection holds the lock, its
// time limit, and the revision check between writers.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "common/clock.h"
#include "common/log.h"
#include "sqlite_helpers.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using db_test::equal_number;
using db_test::test_connection;

constexpr char kWaiting[] = "db_backend_sqlite_busy_handler: Database busy, waiting...";
constexpr char kWokeUp[] = "db_backend_sqlite_busy_handler: Woke up, checking database...";

// Polls a log file until it holds `text`, or until `stop` says it never
// will. Only orders the steps of a test; the bound is generous and only ends
// a test that would otherwise hang.
bool wait_for_log(
    const std::string &log, const std::string &text,
    const std::function<bool()> &stop = [] { return false; }) {
    for (int i = 0; i < 6000 && !stop(); ++i) {
        if (vlm_test::read_file(log).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// A raw connection holding the write lock until it commits.
class lock_holder {
  public:
    explicit lock_holder(const std::string &path) {
        sqlite3 *opened = nullptr;
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &opened, SQLITE_OPEN_READWRITE, nullptr),
                  SQLITE_OK);
        db_.reset(opened);
        EXPECT_EQ(
            sqlite3_exec(db_.get(), "BEGIN EXCLUSIVE; INSERT INTO test (name) VALUES ('held');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
    }
    bool commit() {
        return sqlite3_exec(db_.get(), "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    }

  private:
    vlm::owned<sqlite3, sqlite3_close> db_;
};

class DbSqliteConcurrency : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = dir_.file("test.db");
        log_ = dir_.file("log");
        db_test::make_database(path_);
    }
    void TearDown() override { vlm_log_reset(); }

    // One request in a fresh connection, as the other writer does it.
    int create_in_new_connection(const std::string &timeout, const char *name) {
        test_connection connection({{"file", path_}, {"timeout", timeout}, {"usleep", "20000"}});
        if (connection.setup_and_connect() != DB_OK) return DB_ERROR;
        db::object_ptr test = db_test::test_object(connection.get());
        return db_test::create_name(test.get(), name);
    }

    size_t rows() {
        test_connection connection({{"file", path_}});
        EXPECT_EQ(connection.setup_and_connect(), DB_OK);
        db::object_ptr test = db_test::test_object(connection.get());
        return db_test::count_where(test.get(), {});
    }

    // Runs `child` in a forked process with its own log file once the
    // parent calls go(). The fork comes before the parent opens anything:
    // a child must not inherit SQLite's record of the parent's locks.
    class child_process {
      public:
        child_process(const std::string &log, const std::function<int()> &child) {
            EXPECT_EQ(pipe(go_), 0);
            pid_ = fork();
            if (pid_ == 0) {
                close(go_[1]);
                char byte;
                if (read(go_[0], &byte, 1) != 1) _exit(2);
                vlm_log_init("child", 0, log.c_str(), 6);
                _exit(child());
            }
            close(go_[0]);
        }
        ~child_process() {
            close(go_[1]);
            if (pid_ > 0 && !waited_) exit_status();
        }
        child_process(const child_process &) = delete;
        child_process &operator=(const child_process &) = delete;

        bool started() const { return pid_ > 0; }
        void go() { EXPECT_EQ(write(go_[1], "g", 1), 1); }
        int exit_status() {
            int status = 0;
            waited_ = true;
            if (waitpid(pid_, &status, 0) != pid_ || !WIFEXITED(status)) return -1;
            return WEXITSTATUS(status);
        }

      private:
        int go_[2] = {-1, -1};
        pid_t pid_ = -1;
        bool waited_ = false;
    };

    vlm_test::TempDir dir_;
    std::string path_;
    std::string log_;
};

TEST_F(DbSqliteConcurrency, ThreadWaitsUntilTheWriterCommits) {
    // The holder is a backend too, so its commit wakes the waiter at once.
    vlm_log_init("test", 0, log_.c_str(), 6);
    test_connection holder({{"file", path_}});
    ASSERT_EQ(holder.setup_and_connect(), DB_OK);
    db::object_ptr test = db_test::test_object(holder.get());
    ASSERT_EQ(db_backend_handle_transaction_begin(holder.handle()), DB_OK);
    ASSERT_EQ(db_test::create_name(test.get(), "held"), DB_OK);

    int waiter_status = -1;
    std::thread waiter([&] { waiter_status = create_in_new_connection("30", "waiter"); });
    const bool waited = wait_for_log(log_, kWaiting);
    EXPECT_EQ(db_backend_handle_transaction_commit(holder.handle()), DB_OK);
    waiter.join();
    ASSERT_TRUE(waited);
    EXPECT_EQ(waiter_status, DB_OK);
    EXPECT_NE(vlm_test::read_file(log_).find(kWokeUp), std::string::npos);
    EXPECT_EQ(db_test::count_where(test.get(), {}), 2u);
}

TEST_F(DbSqliteConcurrency, ThreadGivesUpAfterTheTimeout) {
    lock_holder holder(path_);
    int waiter_status = -1;
    std::thread waiter([&] { waiter_status = create_in_new_connection("1", "waiter"); });
    waiter.join();
    EXPECT_EQ(waiter_status, DB_ERROR);
    ASSERT_TRUE(holder.commit());
    EXPECT_EQ(rows(), 1u);  // only the holder's row
}

TEST_F(DbSqliteConcurrency, TimeoutRunsOutWhileTheClockIsFixed) {
    // A program may fix its notion of now; the busy wait still ends.
    time_set_now(1000000000);
    lock_holder holder(path_);
    int waiter_status = -1;
    std::thread waiter([&] { waiter_status = create_in_new_connection("1", "waiter"); });
    waiter.join();
    time_set_now(0);
    EXPECT_EQ(waiter_status, DB_ERROR);
    ASSERT_TRUE(holder.commit());
}

// The busy wait's clock after January 2038: every reading is one second
// on from the last, so a timeout of n seconds runs out after n readings.
constexpr int64_t kYear2040 = 2208988800;  // 2040-01-01T00:00:00Z
std::atomic<int64_t> clock_2040{kYear2040};
int64_t read_clock_2040() {
    return clock_2040.fetch_add(1);
}

class DbSqliteClockPast2038 : public DbSqliteConcurrency {
  protected:
    void SetUp() override {
        DbSqliteConcurrency::SetUp();
        clock_2040 = kYear2040;
        db_backend_sqlite_set_test_clock(read_clock_2040);
        vlm_log_init("test", 0, log_.c_str(), 6);
    }
    void TearDown() override {
        db_backend_sqlite_set_test_clock(nullptr);
        DbSqliteConcurrency::TearDown();
    }

    size_t wake_ups() {
        const std::string log = vlm_test::read_file(log_);
        size_t count = 0;
        for (size_t at = log.find(kWokeUp); at != std::string::npos;
             at = log.find(kWokeUp, at + 1)) {
            ++count;
        }
        return count;
    }
};

TEST_F(DbSqliteClockPast2038, WaiterGivesUpAfterTheTimeout) {
    // No broadcast ever comes from a raw holder: only the clock ends the wait.
    lock_holder holder(path_);
    EXPECT_EQ(create_in_new_connection("5", "waiter"), DB_ERROR);
    EXPECT_GE(wake_ups(), 1u);  // it did wait before giving up
    EXPECT_GE(clock_2040.load(), kYear2040 + 5);
    ASSERT_TRUE(holder.commit());
    EXPECT_EQ(rows(), 1u);
}

TEST_F(DbSqliteClockPast2038, WaiterGoesOnOnceTheLockIsReleased) {
    lock_holder holder(path_);
    std::atomic<int> waiter_status{-1};
    std::thread waiter([&] { waiter_status = create_in_new_connection("1000000", "waiter"); });
    // Released only after the waiter has retried once on its own clock.
    const bool retried = wait_for_log(log_, kWokeUp, [&] { return waiter_status != -1; });
    EXPECT_TRUE(holder.commit());
    waiter.join();
    EXPECT_TRUE(retried);
    EXPECT_EQ(waiter_status, DB_OK);
    EXPECT_EQ(rows(), 2u);
}

TEST_F(DbSqliteConcurrency, ProcessWaitsUntilTheWriterCommits) {
    child_process child(log_,
                        [&] { return create_in_new_connection("30", "child") == DB_OK ? 0 : 1; });
    ASSERT_TRUE(child.started());
    lock_holder holder(path_);
    child.go();
    const bool waited = wait_for_log(log_, kWaiting);
    EXPECT_TRUE(holder.commit());
    EXPECT_EQ(child.exit_status(), 0);
    EXPECT_TRUE(waited);
    EXPECT_EQ(rows(), 2u);
}

TEST_F(DbSqliteConcurrency, ProcessGivesUpAfterTheTimeout) {
    child_process child(log_,
                        [&] { return create_in_new_connection("1", "child") == DB_ERROR ? 0 : 1; });
    ASSERT_TRUE(child.started());
    lock_holder holder(path_);
    child.go();
    EXPECT_EQ(child.exit_status(), 0);
    EXPECT_NE(vlm_test::read_file(log_).find(kWaiting), std::string::npos);
    ASSERT_TRUE(holder.commit());
    EXPECT_EQ(rows(), 1u);
}

// Both writers read revision 1; the one that writes second must fail and
// leave the first one's row as it was.
class DbSqliteRevisionRace : public DbSqliteConcurrency {
  protected:
    void SetUp() override {
        DbSqliteConcurrency::SetUp();
        ASSERT_TRUE(db_test::raw_exec(path_, "INSERT INTO test2 (rev, name) VALUES (1, 'start')"));
    }

    int update_from_revision_1(const char *name) {
        test_connection connection({{"file", path_}});
        if (connection.setup_and_connect() != DB_OK) return -1;
        db::object_ptr test2 = db_test::test2_object(connection.get());
        return db_test::update_name(test2.get(), name,
                                    {equal_number("id", 1), equal_number("rev", 1)});
    }

    std::vector<db_test::row_texts> row() {
        test_connection connection({{"file", path_}});
        EXPECT_EQ(connection.setup_and_connect(), DB_OK);
        db::object_ptr test2 = db_test::test2_object(connection.get());
        return db_test::read_rows(test2.get(), {});
    }
};

TEST_F(DbSqliteRevisionRace, InTwoThreads) {
    int first = -1;
    int second = -1;
    std::thread([&] { first = update_from_revision_1("first"); }).join();
    std::thread([&] { second = update_from_revision_1("second"); }).join();
    EXPECT_EQ(first, DB_OK);
    EXPECT_EQ(second, DB_ERROR);
    EXPECT_EQ(row(), (std::vector<db_test::row_texts>{{"i32:1", "i64:2", "text:first"}}));
}

TEST_F(DbSqliteRevisionRace, InTwoProcesses) {
    child_process child(log_, [&] { return update_from_revision_1("child") == DB_ERROR ? 0 : 1; });
    ASSERT_TRUE(child.started());
    ASSERT_EQ(update_from_revision_1("parent"), DB_OK);
    child.go();
    EXPECT_EQ(child.exit_status(), 0);
    EXPECT_EQ(row(), (std::vector<db_test::row_texts>{{"i32:1", "i64:2", "text:parent"}}));
}

}  // namespace
