// The SQLite backend under failing file operations. A scenario of creates,
// updates, deletes and reads in and out of transactions runs once to count
// the file calls it makes of each kind, then again for every call with that
// call failed, with every read, write and sync failing from it on, and with
// the disk full from every write on, each time on a fresh copy of the
// database. Every request must answer as the model of the file predicts, or
// fail where a fault struck it; the file must afterwards pass the integrity
// check and hold exactly the rows of the requests that reported success.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sqlite_fault_vfs.h"
#include "sqlite_helpers.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using db_test::equal_clause;
using db_test::equal_number;
using db_test::equal_text;
using db_test::fault_vfs;
using db_test::row_texts;
using db_test::vfs_call;
using db_test::vfs_fault;

struct model_row {
    int64_t id = 0;
    int64_t rev = 0;  // stays 0 in table test, which has no revision
    std::string name;
    bool operator==(const model_row &) const = default;
};
using model_table = std::map<int64_t, model_row>;  // by id, the order reads give
using model_tables = std::map<std::string, model_table>;

bool has_revision(const std::string &table) {
    return table == "test2";
}

// A row as the layer's read shows it.
row_texts layer_row(const std::string &table, const model_row &row) {
    if (has_revision(table)) {
        return {"i32:" + std::to_string(row.id), "i64:" + std::to_string(row.rev),
                "text:" + row.name};
    }
    return {"i32:" + std::to_string(row.id), "text:" + row.name};
}

std::vector<row_texts> layer_rows(const std::string &table, const model_table &rows) {
    std::vector<row_texts> shown;
    for (const auto &[id, row] : rows) shown.push_back(layer_row(table, row));
    return shown;
}

std::string show(const model_tables &tables) {
    std::string text;
    for (const auto &[table, rows] : tables) {
        text += table + ":";
        for (const auto &[id, row] : rows) {
            text += " " + std::to_string(id) + "/" + std::to_string(row.rev) + "/" + row.name;
        }
        text += "\n";
    }
    return text;
}

// The first rows, their values cut short.
std::string show(const std::vector<row_texts> &rows) {
    std::string text = std::to_string(rows.size()) + " rows [";
    for (size_t shown = 0; shown < rows.size() && shown < 4; ++shown) {
        text += shown > 0 ? "; " : "";
        for (size_t i = 0; i < rows[shown].size(); ++i) {
            text += (i > 0 ? " " : "") + rows[shown][i].substr(0, 16);
        }
    }
    return text + (rows.size() > 4 ? "; ...]" : "]");
}

// A connection through the wrapped VFS, which no fault reaches.
class clean_db {
  public:
    explicit clean_db(const std::string &path) {
        sqlite3 *opened = nullptr;
        status_ = sqlite3_open_v2(path.c_str(), &opened, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                  fault_vfs::kCleanVfs);
        db_.reset(opened);
    }
    bool ok() const { return status_ == SQLITE_OK; }
    bool exec(const std::string &sql) {
        return sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    // Every row of `sql`, each column as text ("" for NULL).
    std::vector<std::vector<std::string>> rows(const std::string &sql) {
        std::vector<std::vector<std::string>> found;
        sqlite3_stmt *prepared = nullptr;
        if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &prepared, nullptr) != SQLITE_OK) {
            return {{"prepare failed: " + std::string(sqlite3_errmsg(db_.get()))}};
        }
        const vlm::owned<sqlite3_stmt, sqlite3_finalize> statement(prepared);
        int status;
        while ((status = sqlite3_step(statement.get())) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(statement.get()); ++i) {
                const auto *text =
                    reinterpret_cast<const char *>(sqlite3_column_text(statement.get(), i));
                row.emplace_back(text != nullptr ? text : "");
            }
            found.push_back(row);
        }
        if (status != SQLITE_DONE) found.push_back({"step failed: " + std::to_string(status)});
        return found;
    }
    // The rows of test and test2; a read that fails shows as a table
    // "failed" holding the message.
    model_tables tables() {
        model_tables tables;
        for (const char *table : {"test", "test2"}) {
            const char *revision = has_revision(table) ? "rev" : "0";
            for (const auto &row : rows(std::string("SELECT id, ") + revision + ", name FROM " +
                                        table + " ORDER BY id")) {
                if (row.size() != 3) {
                    tables["failed"][0].name = row.at(0);
                    continue;
                }
                const int64_t id = std::stoll(row[0]);
                tables[table][id] = {id, std::stoll(row[1]), row[2]};
            }
        }
        return tables;
    }

  private:
    int status_;
    vlm::owned<sqlite3, sqlite3_close> db_;
};

// Drives the layer through the scenario's requests and predicts each
// answer from a model of the file: `committed` is what a reader outside
// sees, `view` what this connection sees inside its transaction. A request
// during which the VFS failed a call may also fail; any other must answer
// exactly as predicted.
class scenario {
  public:
    scenario(fault_vfs &vfs, const std::string &path, const model_tables &initial)
        : vfs_(vfs),
          connection_({{"file", path}}),
          test_(db_test::test_object(connection_.get())),
          test2_(db_test::test2_object(connection_.get())),
          committed_(initial),
          view_(initial) {}

    void run() {
        if (!connect(true)) return;

        create("test2", "a");
        create("test2", "b");
        create("test", "x");
        update("test2", "a", "a1");
        read("test2");
        count("test2");
        remove("test2", "b");
        update("test", "x", "x1");
        update("test2", "a1", "stale", /*stale=*/true);

        // A transaction that is kept, with a read open across a write: of
        // a row the transaction changed, so that a read carried on past
        // SQLite's own rollback would show the row as it was before.
        begin();
        update("test", "x1", "x2");
        read_across("test", "test2", "c");
        update("test2", "a1", "a2");
        create("test", "y");
        remove("test", "x2");
        count("test");
        end_with_commit();

        // A transaction that is rolled back.
        begin();
        create("test2", "e");
        update("test2", "c", "c1");
        remove("test2", "a2");
        read("test2");
        rollback();

        // A transaction left open is rolled back by the disconnect. A
        // device that failed or a disk that filled up comes back while the
        // connection is closed: reconnecting must find the file as the
        // model has it, whatever a failed rollback left in the journal.
        begin();
        create("test", "dropped");
        disconnect();
        vfs_.heal();
        if (!connect(false)) return;

        // Enough rows for the table to outgrow its page.
        begin();
        for (int i = 0; i < 24; ++i) create("test2", long_name(i));
        end_with_commit();

        remove("test2", long_name(3));
        update("test2", long_name(10), "ten");
        read("test2");
        count("test2");
        create("test", "z");
        disconnect();
    }

    const model_tables &committed() const { return committed_; }
    const std::vector<std::string> &problems() const { return problems_; }

  private:
    static std::string long_name(int i) {
        return "row-" + std::to_string(i) + "-" + std::string(150, 'x');
    }

    const db_object_t *object(const std::string &table) const {
        return table == "test" ? test_.get() : test2_.get();
    }

    // Long names are cut short in the report.
    static std::string shown(const std::string &name) {
        return name.size() > 12 ? name.substr(0, 8) + "..." : name;
    }

    void problem(const std::string &what, const std::string &message) {
        problems_.push_back("step " + std::to_string(step_) + " (" + what + "): " + message);
    }

    // Runs one request; true when a fault struck during it.
    bool struck_during(const std::function<void()> &request) {
        ++step_;
        const unsigned before = vfs_.injected();
        request();
        return vfs_.injected() != before;
    }

    // The answer must be the predicted one; where a fault struck, a
    // failure is fine too.
    void expect_status(const std::string &what, int status, int predicted, bool struck) {
        if (status == predicted || (struck && status == DB_ERROR)) return;
        problem(what, "gave " + std::to_string(status) + ", expected " + std::to_string(predicted) +
                          (struck ? " or DB_ERROR" : ""));
    }

    // Whether SQLite itself ended the transaction this connection had open,
    // as it does after an I/O error or a full disk.
    bool sqlite_ended_transaction() const {
        const db_backend_sqlite_t *backend = connection_.sqlite();
        return backend != nullptr && backend->db != nullptr && sqlite3_get_autocommit(backend->db);
    }
    void note_lost_transaction() {
        if (in_transaction_ && !lost_ && sqlite_ended_transaction()) lost_ = true;
    }
    void end_transaction() {
        view_ = committed_;
        in_transaction_ = false;
        lost_ = false;
    }
    // Outside a transaction every request commits at once.
    void settle() {
        if (!in_transaction_) committed_ = view_;
    }
    // Requests fail while the transaction is lost, until the caller ends it.
    int unless_lost(int status) const { return lost_ ? DB_ERROR : status; }

    bool connect(bool first) {
        int status = DB_ERROR;
        auto attempt = [&] {
            status =
                first ? connection_.setup_and_connect() : db_connection_connect(connection_.get());
        };
        const bool struck = struck_during(attempt);
        expect_status("connect", status, DB_OK, struck);
        if (status != DB_OK && struck) {
            // Once the fault is past, connecting again must work.
            vfs_.heal();
            struck_during(attempt);
            expect_status("connect again", status, DB_OK, false);
        }
        return status == DB_OK;
    }

    void disconnect() {
        int status = DB_ERROR;
        const bool struck =
            struck_during([&] { status = db_connection_disconnect(connection_.get()); });
        expect_status("disconnect", status, DB_OK, struck);
        if (status == DB_OK && in_transaction_) end_transaction();
    }

    void create(const std::string &table, const std::string &name) {
        int status = DB_ERROR;
        const bool struck =
            struck_during([&] { status = db_test::create_name(object(table), name.c_str()); });
        expect_status("create " + table + " " + shown(name), status, unless_lost(DB_OK), struck);
        if (status == DB_OK) {
            model_table &rows = view_[table];
            // A new row takes the largest id in the table plus 1.
            const int64_t id = rows.empty() ? 1 : rows.rbegin()->first + 1;
            rows[id] = {id, has_revision(table) ? 1 : 0, name};
            settle();
        }
        note_lost_transaction();
    }

    // The rows a change of `name` reaches, and the clauses that say so: in
    // test2 the row's revision too (stale: one it does not have).
    std::vector<equal_clause> where(const std::string &table, const std::string &name, bool stale,
                                    std::vector<int64_t> *reached) {
        std::vector<equal_clause> clauses = {equal_text("name", name)};
        int64_t revision = 1;
        for (const auto &[id, row] : view_[table]) {
            if (row.name == name) {
                revision = row.rev;
                break;
            }
        }
        if (stale) revision += 7;
        if (has_revision(table)) clauses.push_back(equal_number("rev", revision));
        for (const auto &[id, row] : view_[table]) {
            if (row.name == name && (!has_revision(table) || row.rev == revision)) {
                reached->push_back(id);
            }
        }
        return clauses;
    }

    // Without a revision, changing no row is a success; with one, a failure.
    int predicted_change(const std::string &table, const std::vector<int64_t> &reached) const {
        return unless_lost(has_revision(table) && reached.empty() ? DB_ERROR : DB_OK);
    }

    void update(const std::string &table, const std::string &from, const std::string &to,
                bool stale = false) {
        std::vector<int64_t> reached;
        const std::vector<equal_clause> clauses = where(table, from, stale, &reached);
        int status = DB_ERROR;
        const bool struck = struck_during(
            [&] { status = db_test::update_name(object(table), to.c_str(), clauses); });
        expect_status("update " + table + " " + shown(from), status,
                      predicted_change(table, reached), struck);
        if (status == DB_OK) {
            for (const int64_t id : reached) {
                model_row &row = view_[table][id];
                row.name = to;
                if (has_revision(table)) ++row.rev;
            }
            settle();
        }
        note_lost_transaction();
    }

    void remove(const std::string &table, const std::string &name) {
        std::vector<int64_t> reached;
        const std::vector<equal_clause> clauses = where(table, name, false, &reached);
        int status = DB_ERROR;
        const bool struck =
            struck_during([&] { status = db_test::delete_where(object(table), clauses); });
        expect_status("delete " + table + " " + shown(name), status,
                      predicted_change(table, reached), struck);
        if (status == DB_OK) {
            for (const int64_t id : reached) view_[table].erase(id);
            settle();
        }
        note_lost_transaction();
    }

    // A read's rows: all of them as predicted, or where a fault struck
    // while the read was open, the first ones of them (a failed row ends the
    // list as its end would).
    void check_rows(const std::string &what, bool read_ok, const std::vector<row_texts> &rows,
                    const std::vector<row_texts> &expected, bool struck) {
        if (!read_ok) {
            if (!struck && !lost_) problem(what, "the read failed");
            return;
        }
        if (lost_ && !struck) problem(what, "a read in a lost transaction gave a list");
        const bool prefix = rows.size() <= expected.size() &&
                            std::equal(rows.begin(), rows.end(), expected.begin());
        if (struck ? !prefix : rows != expected) {
            problem(what, "gave " + show(rows) + ", expected " + (struck ? "the first of " : "") +
                              show(expected));
        }
    }

    void read(const std::string &table) {
        const std::vector<row_texts> expected = layer_rows(table, view_[table]);
        bool ok = false;
        std::vector<row_texts> rows;
        const bool struck =
            struck_during([&] { rows = db_test::read_rows(object(table), {}, &ok); });
        check_rows("read " + table, ok, rows, expected, struck);
        note_lost_transaction();
    }

    // A read of `table` stays open over a create in `other`.
    void read_across(const std::string &table, const std::string &other, const std::string &name) {
        const std::vector<row_texts> expected = layer_rows(table, view_[table]);
        const bool lost_before = lost_;
        const unsigned before = vfs_.injected();
        db::result_list_ptr results;
        std::vector<row_texts> rows;
        auto take_rows = [&](size_t most) {
            for (size_t taken = 0; taken < most; ++taken) {
                const db_result_t *result = db_result_list_next(results.get());
                if (result == nullptr) return;
                row_texts row;
                const db_value_set_t *values = db_result_value_set(result);
                for (size_t i = 0; i < db_value_set_size(values); ++i) {
                    row.push_back(db_test::describe(db_value_set_at(values, i)));
                }
                rows.push_back(row);
            }
        };
        struck_during([&] {
            results.reset(db_object_read(object(table), nullptr, nullptr));
            take_rows(1);
        });
        create(other, name);
        struck_during([&] { take_rows(SIZE_MAX); });
        const bool struck = vfs_.injected() != before;
        if (lost_before) {
            if (results != nullptr) problem("read " + table, "a lost transaction gave a list");
            return;
        }
        // A transaction lost while the read was open may end it early.
        check_rows("read " + table + " across a create", results != nullptr, rows, expected,
                   struck);
        note_lost_transaction();
    }

    void count(const std::string &table) {
        size_t counted = 12345;
        int status = DB_ERROR;
        const bool struck = struck_during(
            [&] { status = db_object_count(object(table), nullptr, nullptr, &counted); });
        expect_status("count " + table, status, unless_lost(DB_OK), struck);
        if (status == DB_OK && counted != view_[table].size()) {
            problem("count " + table,
                    std::to_string(counted) + " rows, not " + std::to_string(view_[table].size()));
        }
        note_lost_transaction();
    }

    void begin() {
        int status = DB_ERROR;
        const bool struck =
            struck_during([&] { status = db_connection_transaction_begin(connection_.get()); });
        expect_status("begin", status, in_transaction_ ? DB_ERROR : DB_OK, struck);
        if (status == DB_OK) in_transaction_ = true;
    }

    // Returns whether the commit succeeded.
    bool commit() {
        int status = DB_ERROR;
        const bool struck =
            struck_during([&] { status = db_connection_transaction_commit(connection_.get()); });
        expect_status("commit", status, in_transaction_ && !lost_ ? DB_OK : DB_ERROR, struck);
        if (status == DB_OK) {
            committed_ = view_;
            in_transaction_ = false;
        } else if (in_transaction_ && (lost_ || sqlite_ended_transaction())) {
            // A failed commit that SQLite answered by rolling back.
            end_transaction();
        }
        return status == DB_OK;
    }

    void rollback() {
        int status = DB_ERROR;
        const bool struck =
            struck_during([&] { status = db_connection_transaction_rollback(connection_.get()); });
        expect_status("rollback", status, in_transaction_ ? DB_OK : DB_ERROR, struck);
        if (status == DB_OK || (in_transaction_ && sqlite_ended_transaction())) end_transaction();
    }

    // As a careful caller does: a commit that fails is followed by a
    // rollback, which fails in turn when the transaction is already over.
    void end_with_commit() {
        if (!commit()) rollback();
    }

    fault_vfs &vfs_;
    db_test::test_connection connection_;
    db::object_ptr test_;
    db::object_ptr test2_;
    model_tables committed_;
    model_tables view_;
    bool in_transaction_ = false;
    bool lost_ = false;
    int step_ = 0;
    std::vector<std::string> problems_;
};

class DbSqliteFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        template_ = dir_.file("template.db");
        path_ = dir_.file("test.db");
        const std::string schema = vlm_test::read_file(VLM_TESTDB_SQL);
        ASSERT_FALSE(schema.empty()) << "cannot read " << VLM_TESTDB_SQL;
        clean_db db(template_);
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(db.exec(schema));
        initial_ = db.tables();
    }

    // A fresh copy of the database for the next run.
    void fresh_copy() {
        std::filesystem::copy_file(template_, path_,
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::remove(path_ + "-journal");
    }

    // Whether the file has a journal that its next reader must roll back
    // first. SQLite ignores one whose header is still zero: the transaction
    // it served failed before it wrote to the file.
    bool hot_journal() const {
        const std::string journal = vlm_test::read_file(path_ + "-journal");
        return journal.find_first_not_of('\0') < 8;
    }

    // Checks the file after a run through the clean VFS: SQLite rolls back
    // what a failed run left in its journal, and then the file must be sound
    // and hold what the model says was committed.
    void check_file(const model_tables &committed, std::vector<std::string> *problems) {
        if (hot_journal()) ++journals_left_;
        {
            clean_db db(path_);
            const auto integrity = db.rows("PRAGMA integrity_check");
            if (integrity != std::vector<std::vector<std::string>>{{"ok"}}) {
                problems->push_back("integrity check: " + (integrity.empty() || integrity[0].empty()
                                                               ? std::string("no answer")
                                                               : integrity[0][0]));
            }
            const model_tables found = db.tables();
            if (found != committed) {
                problems->push_back("the file holds\n" + show(found) + "where the model has\n" +
                                    show(committed));
            }
        }
        // A journal may stay behind only as one SQLite ignores.
        if (hot_journal()) problems->push_back("the check's read left a journal to roll back");
    }

    // One run of the scenario on a fresh copy, with whatever the VFS is
    // armed with; the problems found, empty when none.
    std::vector<std::string> run_scenario() {
        fresh_copy();
        std::vector<std::string> problems;
        model_tables committed;
        {
            scenario run(vfs_, path_, initial_);
            run.run();
            problems = run.problems();
            committed = run.committed();
        }
        vfs_.disarm();
        check_file(committed, &problems);
        return problems;
    }

    vlm_test::TempDir dir_;
    fault_vfs vfs_;
    std::string template_;
    std::string path_;
    model_tables initial_;
    // Runs that left a journal behind for the check to roll back.
    int journals_left_ = 0;
};

std::string first_problems(const std::vector<std::string> &problems) {
    std::string text;
    for (size_t i = 0; i < problems.size() && i < 6; ++i) text += "  " + problems[i] + "\n";
    return text;
}

TEST_F(DbSqliteFaults, SweepOverEveryFileOperation) {
    const auto start = std::chrono::steady_clock::now();
    vfs_.count_only();
    const std::vector<std::string> clean = run_scenario();
    ASSERT_TRUE(clean.empty()) << "without faults:\n" << first_problems(clean);
    std::map<vfs_call, unsigned> counts;
    for (const vfs_call call : db_test::kVfsCalls) {
        counts[call] = vfs_.count(call);
        EXPECT_GT(counts[call], 0u) << db_test::vfs_call_name(call);
    }

    struct point {
        vfs_call call;
        unsigned n;
        vfs_fault fault;
    };
    std::vector<point> points;
    for (const vfs_call call : db_test::kVfsCalls) {
        for (unsigned n = 1; n <= counts[call]; ++n)
            points.push_back({call, n, vfs_fault::io_error});
    }
    for (const vfs_call call : {vfs_call::read, vfs_call::write, vfs_call::sync}) {
        for (unsigned n = 1; n <= counts[call]; ++n) {
            points.push_back({call, n, vfs_fault::failing_device});
        }
    }
    for (unsigned n = 1; n <= counts[vfs_call::write]; ++n) {
        points.push_back({vfs_call::write, n, vfs_fault::disk_full});
    }

    int failed = 0;
    for (const point &at : points) {
        vfs_.arm(at.call, at.n, at.fault);
        std::vector<std::string> problems = run_scenario();
        const char *fault = at.fault == vfs_fault::disk_full        ? "disk full from "
                            : at.fault == vfs_fault::failing_device ? "failing device from "
                                                                    : "";
        const std::string name =
            fault + std::string(db_test::vfs_call_name(at.call)) + " " + std::to_string(at.n);
        // The runs repeat the same calls up to the fault, so it always strikes.
        if (at.fault == vfs_fault::io_error && vfs_.injected() != 1) {
            problems.push_back("the fault struck " + std::to_string(vfs_.injected()) + " times");
        }
        if (!problems.empty()) {
            ADD_FAILURE() << name << ":\n" << first_problems(problems);
            if (++failed == 10) {
                ADD_FAILURE() << "stopped after 10 failing points";
                break;
            }
        }
    }
    EXPECT_GT(journals_left_, 0) << "no run left a journal to roll back";
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string summary;
    for (const auto &[call, n] : counts) {
        summary += std::string(" ") + db_test::vfs_call_name(call) + " " + std::to_string(n);
    }
    std::printf(
        "swept %zu points (calls:%s; each call failed once, each read, write and sync "
        "failing from there on, the disk full from each write) in %.1f s; %d left a journal "
        "for the next reader to roll back\n",
        points.size(), summary.c_str(), seconds, journals_left_);
}

}  // namespace

// The focused cases of what the sweep found: SQLite rolls back the whole
// transaction after an I/O error, and the backend must follow it.
class DbSqliteLostTransaction : public DbSqliteFaults {
  protected:
    void SetUp() override {
        DbSqliteFaults::SetUp();
        if (HasFatalFailure()) return;
        fresh_copy();
        connection_ = std::make_unique<db_test::test_connection>(
            std::map<std::string, std::string>{{"file", path_}});
        ASSERT_EQ(connection_->setup_and_connect(), DB_OK);
        test_ = db_test::test_object(connection_->get());
        test2_ = db_test::test2_object(connection_->get());
    }
    void TearDown() override {
        test_.reset();
        test2_.reset();
        connection_.reset();
    }

    db_connection_t *connection() const { return connection_->get(); }
    // The names of a table's rows in the file, read outside the layer.
    std::vector<std::string> names(const char *table) {
        clean_db db(path_);
        std::vector<std::string> found;
        for (const auto &row : db.rows(std::string("SELECT name FROM ") + table + " ORDER BY id")) {
            found.push_back(row.at(0));
        }
        return found;
    }

    std::unique_ptr<db_test::test_connection> connection_;
    db::object_ptr test_;
    db::object_ptr test2_;
};

TEST_F(DbSqliteLostTransaction, FailedCommitEndsTheTransaction) {
    ASSERT_EQ(db_connection_transaction_begin(connection()), DB_OK);
    ASSERT_EQ(db_test::create_name(test2_.get(), "lost"), DB_OK);
    // The journal's sync fails: SQLite gives up the commit and rolls back.
    vfs_.arm(vfs_call::sync, 1);
    EXPECT_EQ(db_connection_transaction_commit(connection()), DB_ERROR);
    vfs_.disarm();
    EXPECT_EQ(db_connection_transaction_rollback(connection()), DB_ERROR)
        << "the transaction is over";
    // A new transaction can begin.
    ASSERT_EQ(db_connection_transaction_begin(connection()), DB_OK);
    ASSERT_EQ(db_test::create_name(test2_.get(), "kept"), DB_OK);
    ASSERT_EQ(db_connection_transaction_commit(connection()), DB_OK);
    EXPECT_EQ(names("test2"), (std::vector<std::string>{"test", "kept"}));
}

TEST_F(DbSqliteLostTransaction, RequestsFailUntilTheCallerEndsIt) {
    for (const bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "ended by commit" : "ended by rollback");
        ASSERT_EQ(db_connection_transaction_begin(connection()), DB_OK);
        ASSERT_EQ(db_test::create_name(test2_.get(), "early"), DB_OK);
        // The journal write of the first change to table test fails, and
        // SQLite rolls back the whole transaction.
        vfs_.arm(vfs_call::write, 1);
        EXPECT_EQ(db_test::create_name(test_.get(), "failed"), DB_ERROR);
        vfs_.disarm();
        ASSERT_EQ(vfs_.injected(), 1u);

        // Run now, these would commit one by one outside the transaction.
        EXPECT_EQ(db_test::create_name(test2_.get(), "late"), DB_ERROR);
        EXPECT_EQ(db_test::update_name(test_.get(), "renamed", {equal_text("name", "test")}),
                  DB_ERROR);
        EXPECT_EQ(db_test::delete_where(test_.get(), {equal_text("name", "test")}), DB_ERROR);
        bool read_ok = true;
        db_test::read_rows(test2_.get(), {}, &read_ok);
        EXPECT_FALSE(read_ok);
        size_t counted = 0;
        EXPECT_EQ(db_object_count(test2_.get(), nullptr, nullptr, &counted), DB_ERROR);
        EXPECT_EQ(db_connection_transaction_begin(connection()), DB_ERROR) << "not ended yet";

        if (commit) {
            EXPECT_EQ(db_connection_transaction_commit(connection()), DB_ERROR);
            EXPECT_EQ(db_connection_transaction_rollback(connection()), DB_ERROR)
                << "the transaction is over";
        } else {
            // What the rollback was for has happened.
            EXPECT_EQ(db_connection_transaction_rollback(connection()), DB_OK);
            EXPECT_EQ(db_connection_transaction_commit(connection()), DB_ERROR);
        }
        EXPECT_EQ(names("test"), std::vector<std::string>{"test"});
        EXPECT_EQ(names("test2"), std::vector<std::string>{"test"});
        EXPECT_EQ(db_test::count_where(test2_.get(), {}), 1u) << "requests work again";
    }
}

TEST_F(DbSqliteLostTransaction, OpenReadEndsWithTheTransaction) {
    ASSERT_EQ(db_test::create_name(test_.get(), "b"), DB_OK);
    ASSERT_EQ(db_connection_transaction_begin(connection()), DB_OK);
    ASSERT_EQ(db_test::update_name(test_.get(), "b2", {equal_text("name", "b")}), DB_OK);
    const db::result_list_ptr results(db_object_read(test_.get(), nullptr, nullptr));
    ASSERT_NE(results, nullptr);
    const db_result_t *first = db_result_list_next(results.get());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(db_test::describe(db_value_set_at(db_result_value_set(first), 1)), "text:test");

    vfs_.arm(vfs_call::write, 1);
    EXPECT_EQ(db_test::create_name(test2_.get(), "failed"), DB_ERROR);
    vfs_.disarm();
    // The next row would be "b" as it was before the transaction.
    EXPECT_EQ(db_result_list_next(results.get()), nullptr);
}
