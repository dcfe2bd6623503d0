// The PostgreSQL backend beyond what every backend shares: connections made
// from the entries alone, servers that are down, refuse the password, lack
// the schema, stop or fall silent in the middle of a request, the lock
// timeout, and the statements kept prepared per connection.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend_stores.h"
#include "common/log.h"
#include "db/db_backend_postgresql_private.h"
#include "sqlite_helpers.h"
#include "tests/fixtures/postgres_server.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using db_test::entry_map;
using db_test::layer_connection;
using std::chrono::steady_clock;

db_backend_postgresql_t *backend_of(const db_connection_t *connection) {
    if (connection == nullptr || connection->backend == nullptr) return nullptr;
    return static_cast<db_backend_postgresql_t *>(connection->backend->handle->data);
}

// Polls until `done` holds; the bound only ends a test that would hang.
bool eventually(const std::function<bool()> &done) {
    for (int i = 0; i < 3000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Sets environment variables for one test and puts the old values back.
class scoped_environment {
  public:
    explicit scoped_environment(const std::vector<std::pair<const char *, const char *>> &values) {
        for (const auto &[name, value] : values) {
            const char *old = std::getenv(name);
            saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old)
                                                     : std::optional<std::string>());
            setenv(name, value, 1);
        }
    }
    ~scoped_environment() {
        for (const auto &[name, value] : saved_) {
            if (value) {
                setenv(name, value->c_str(), 1);
            } else {
                unsetenv(name);
            }
        }
    }

  private:
    std::vector<std::pair<const char *, std::optional<std::string>>> saved_;
};

class DbPostgresql : public ::testing::Test {
  protected:
    void TearDown() override { vlm_log_reset(); }

    entry_map entries(const vlm_test::postgres_entries &database, entry_map extra = {}) const {
        entry_map all(database.begin(), database.end());
        all["backend"] = "postgresql";
        for (const auto &[name, value] : extra) all[name] = value;
        return all;
    }

    // Every message of every level goes to a file.
    std::string log_to_file() {
        const std::string log = dir_.file("log");
        vlm_log_init("test", 0, log.c_str(), 6);
        return log;
    }

    vlm_test::TempDir dir_;
};

// Table name -> its column names in order.
using schema_columns = std::map<std::string, std::vector<std::string>>;

schema_columns sqlite_schema() {
    sqlite3 *opened = nullptr;
    EXPECT_EQ(sqlite3_open(":memory:", &opened), SQLITE_OK);
    const vlm::owned<sqlite3, sqlite3_close> db(opened);
    EXPECT_EQ(sqlite3_exec(db.get(), vlm_test::read_file(VLM_TESTDB_SQL).c_str(), nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    schema_columns columns;
    auto collect = [](void *found, int, char **values, char **) {
        (*static_cast<schema_columns *>(found))[values[0]].push_back(values[1]);
        return 0;
    };
    EXPECT_EQ(
        sqlite3_exec(db.get(),
                     "SELECT m.name, p.name FROM sqlite_master AS m, pragma_table_info(m.name)"
                     " AS p WHERE m.type = 'table' ORDER BY m.name, p.cid",
                     collect, &columns, nullptr),
        SQLITE_OK);
    return columns;
}

TEST_F(DbPostgresql, SchemaHasTheSqliteTablesAndColumns) {
    vlm_test::postgres_database database;
    std::vector<const char *> keywords, values;
    for (const auto &[name, value] : database.entries()) {
        keywords.push_back(name.c_str());
        values.push_back(value.c_str());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    const vlm::owned<PGconn, PQfinish> connection(
        PQconnectdbParams(keywords.data(), values.data(), 0));
    const vlm::owned<PGresult, PQclear> result(PQexec(
        connection.get(),
        "SELECT table_name, column_name FROM information_schema.columns"
        " WHERE table_schema = 'public' ORDER BY table_name COLLATE \"C\", ordinal_position"));
    ASSERT_EQ(PQresultStatus(result.get()), PGRES_TUPLES_OK);
    schema_columns columns;
    for (int row = 0; row < PQntuples(result.get()); ++row) {
        columns[PQgetvalue(result.get(), row, 0)].push_back(PQgetvalue(result.get(), row, 1));
    }
    const schema_columns expected = sqlite_schema();
    EXPECT_EQ(expected.size(), 10u);
    EXPECT_EQ(columns, expected);
}

TEST_F(DbPostgresql, RegistryKnowsTheName) {
    const db::backend_ptr backend(db_backend_by_name("postgresql"));
    ASSERT_NE(backend, nullptr);
    EXPECT_STREQ(backend->name, "postgresql");
    for (const char *name : {"PostgreSQL", "postgres", "pgsql", ""}) {
        EXPECT_EQ(db_backend_by_name(name), nullptr) << name;
    }
}

// The entries alone decide where and how to connect: libpq's environment
// variables would send this connection elsewhere, make it read-only or
// refuse the server, and none of them applies.
TEST_F(DbPostgresql, EnvironmentIsIgnored) {
    vlm_test::postgres_database database;
    entry_map given = entries(database.entries());
    given.erase("port");  // the shared server uses the built-in port
    const scoped_environment environment({{"PGHOST", "/nonexistent"},
                                          {"PGPORT", "1"},
                                          {"PGDATABASE", "nonexistent"},
                                          {"PGUSER", "nobody"},
                                          {"PGOPTIONS", "-c default_transaction_read_only=on"},
                                          {"PGTARGETSESSIONATTRS", "standby"},
                                          {"PGCONNECT_TIMEOUT", "0"},
                                          {"PGCLIENTENCODING", "LATIN1"}});
    layer_connection connection(given);
    ASSERT_EQ(connection.open(), DB_OK);
    const db::object_ptr test = db_test::test_object(connection.get());
    EXPECT_EQ(db_test::create_name(test.get(), "written"), DB_OK);
    EXPECT_EQ(db_test::count_where(test.get(), {db_test::equal_text("name", "written")}), 1u);
}

TEST_F(DbPostgresql, TimeoutEntry) {
    vlm_test::postgres_database database;
    const std::vector<std::pair<std::string, int>> cases = {
        {"", 30}, {"0", 30}, {"seven", 30}, {"-3", 30}, {"7", 7}};
    for (const auto &[value, seconds] : cases) {
        SCOPED_TRACE(value);
        layer_connection connection(value.empty()
                                        ? entries(database.entries())
                                        : entries(database.entries(), {{"timeout", value}}));
        ASSERT_EQ(connection.open(), DB_OK);
        EXPECT_EQ(backend_of(connection.get())->timeout, seconds);
    }
}

db_error_kind_t last_kind(const db_connection_t *connection) {
    db_error_kind_t kind = DB_ERROR_KIND_NONE;
    db_connection_last_error(connection, &kind);
    return kind;
}

TEST_F(DbPostgresql, ServerThatIsDownOrRefusesThePassword) {
    vlm_test::postgres_database database;
    const std::string password = database.entries().at("password");
    const std::string log = log_to_file();

    const vlm_test::TempDir empty;
    layer_connection down(entries(database.entries(), {{"host", empty.path()}}));
    EXPECT_EQ(down.open(), DB_ERROR);
    EXPECT_EQ(last_kind(down.get()), DB_ERROR_KIND_UNREACHABLE);

    layer_connection refused(entries(database.entries(), {{"password", password + "x"}}));
    EXPECT_EQ(refused.open(), DB_ERROR);

    layer_connection unknown(entries(database.entries(), {{"dbname", "no_such_database"}}));
    EXPECT_EQ(unknown.open(), DB_ERROR);

    const std::string text = vlm_test::read_file(log);
    EXPECT_NE(text.find("[db_backend_postgresql] cannot connect: "), std::string::npos) << text;
    EXPECT_NE(text.find("password authentication failed"), std::string::npos) << text;
    EXPECT_NE(text.find("no_such_database"), std::string::npos) << text;
    EXPECT_EQ(text.find(password), std::string::npos) << "the password was logged";
}

TEST_F(DbPostgresql, PasswordNeverLogged) {
    vlm_test::postgres_database database;
    const std::string log = log_to_file();
    vlm_log_set_verbosity(6);  // debug and deep debug too
    {
        layer_connection connection(entries(database.entries()));
        ASSERT_EQ(connection.open(), DB_OK);
        const db::object_ptr test = db_test::test_object(connection.get());
        EXPECT_EQ(db_test::create_name(test.get(), "logged"), DB_OK);
        EXPECT_EQ(db_test::read_rows(test.get(), {}).size(), 2u);
    }
    const std::string text = vlm_test::read_file(log);
    EXPECT_NE(text.find("INSERT INTO \"test\""), std::string::npos) << "debug messages are on";
    EXPECT_EQ(text.find(database.entries().at("password")), std::string::npos);
}

TEST_F(DbPostgresql, DatabaseWithoutTheSchema) {
    vlm_test::postgres_database database(false);
    const std::string log = log_to_file();
    layer_connection connection(entries(database.entries()));
    ASSERT_EQ(connection.open(), DB_OK);
    const db::object_ptr test = db_test::test_object(connection.get());
    EXPECT_EQ(db::result_list_ptr(db_object_read(test.get(), nullptr, nullptr)), nullptr);
    EXPECT_EQ(db_test::create_name(test.get(), "nowhere"), DB_ERROR);
    size_t count = 0;
    EXPECT_EQ(db_object_count(test.get(), nullptr, nullptr, &count), DB_ERROR);
    EXPECT_NE(vlm_test::read_file(log).find("relation \"test\" does not exist"), std::string::npos);
    // The connection itself is fine.
    EXPECT_EQ(backend_of(connection.get())->lost, 0);
}

// A raw session that holds a lock until it is freed.
// Holds a lock in a session of its own while it lives.
class lock_holder {
  public:
    lock_holder(const vlm_test::postgres_entries &entries, const std::string &sql)
        : session_(entries, sql) {
        EXPECT_EQ(session_.error(), "") << sql;
    }

  private:
    vlm_test::postgres_session session_;
};

// Sessions of the server waiting for a lock.
int lock_waiters(const vlm_test::postgres_entries &entries) {
    std::vector<const char *> keywords, values;
    for (const auto &[name, value] : entries) {
        keywords.push_back(name.c_str());
        values.push_back(value.c_str());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    const vlm::owned<PGconn, PQfinish> connection(
        PQconnectdbParams(keywords.data(), values.data(), 0));
    const vlm::owned<PGresult, PQclear> result(PQexec(
        connection.get(), "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'"));
    return PQresultStatus(result.get()) == PGRES_TUPLES_OK
               ? std::atoi(PQgetvalue(result.get(), 0, 0))
               : -1;
}

TEST_F(DbPostgresql, LockWaitEndsAtTheTimeout) {
    vlm_test::postgres_database database;
    const std::string log = log_to_file();
    layer_connection connection(entries(database.entries(), {{"timeout", "1"}}));
    ASSERT_EQ(connection.open(), DB_OK);
    const db::object_ptr test2 = db_test::test2_object(connection.get());
    {
        const lock_holder holder(database.entries(), "UPDATE \"test2\" SET \"name\" = 'held'");
        EXPECT_EQ(
            db_test::update_name(test2.get(), "waited",
                                 {db_test::equal_number("id", 1), db_test::equal_number("rev", 1)}),
            DB_ERROR);
        EXPECT_EQ(last_kind(connection.get()), DB_ERROR_KIND_LOCK_TIMEOUT);
    }
    EXPECT_NE(vlm_test::read_file(log).find("lock timeout"), std::string::npos);
    // A lock timeout is the server's clean answer: the connection goes on.
    EXPECT_EQ(
        db_test::update_name(test2.get(), "waited",
                             {db_test::equal_number("id", 1), db_test::equal_number("rev", 1)}),
        DB_OK);
}

// The server stops while a read waits in it: the read fails (after trying
// to connect again for "timeout" seconds), and so does every later request
// while no server answers, naming the server tried. A fast stop ends every
// session at once, so the session holding the lock may end first and the
// server may still answer the waiting read before its own session ends:
// then the read truly happened (every row of the table), and only the
// later requests fail.
TEST_F(DbPostgresql, ServerStoppedInTheMiddleOfARead) {
    vlm_test::postgres_server server;
    const std::string log = log_to_file();
    layer_connection connection(entries(server.entries(), {{"timeout", "1"}}));
    ASSERT_EQ(connection.open(), DB_OK);
    const db::object_ptr test = db_test::test_object(connection.get());
    size_t stored = 0;
    ASSERT_EQ(db_object_count(test.get(), nullptr, nullptr, &stored), DB_OK);
    const lock_holder holder(server.entries(), "LOCK TABLE \"test\" IN ACCESS EXCLUSIVE MODE");

    std::atomic<bool> finished{false};
    db::result_list_ptr rows;
    std::thread reader([&] {
        rows.reset(db_object_read(test.get(), nullptr, nullptr));
        finished = true;
    });
    EXPECT_TRUE(eventually([&] { return lock_waiters(server.entries()) >= 1; }));
    EXPECT_TRUE(server.stop());
    EXPECT_TRUE(eventually([&] { return finished.load(); }));
    reader.join();
    if (rows != nullptr) {
        // Answered before its session ended: the whole table, nothing less.
        size_t count = 0;
        while (db_result_list_next(rows.get()) != nullptr) ++count;
        EXPECT_EQ(count, stored);
    }
    EXPECT_EQ(db_test::create_name(test.get(), "after"), DB_ERROR);
    EXPECT_EQ(last_kind(connection.get()), DB_ERROR_KIND_CONNECTION_LOST);
    const std::string message = db_connection_last_error(connection.get(), nullptr);
    EXPECT_NE(message.find("no server of \"" + server.entries().at("host") + "\" port"),
              std::string::npos)
        << message;
    EXPECT_NE(vlm_test::read_file(log).find("[db_backend_postgresql] connection lost: "),
              std::string::npos);
    EXPECT_EQ(db_connection_disconnect(connection.get()), DB_OK);
}

// A server process that stops answering (here: frozen) loses the
// connection once "timeout" seconds and the grace second have passed,
// instead of leaving the request waiting for ever. A read may run again:
// it does, on a new connection, and gives its rows.
TEST_F(DbPostgresql, SilentServerLosesTheConnectionAndAReadRunsAgain) {
    vlm_test::postgres_database database;
    const std::string log = log_to_file();
    layer_connection connection(entries(database.entries(), {{"timeout", "1"}}));
    ASSERT_EQ(connection.open(), DB_OK);
    const db::object_ptr test = db_test::test_object(connection.get());
    const int server_process = PQbackendPID(backend_of(connection.get())->connection);
    ASSERT_GT(server_process, 0);
    ASSERT_EQ(kill(server_process, SIGSTOP), 0);
    const auto start = steady_clock::now();
    const std::vector<db_test::row_texts> rows = db_test::read_rows(test.get(), {});
    const auto waited = steady_clock::now() - start;
    kill(server_process, SIGCONT);
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_GE(waited, std::chrono::seconds(1));
    EXPECT_LT(waited, std::chrono::seconds(30)) << "the request hung";
    const std::string logged = vlm_test::read_file(log);
    EXPECT_NE(logged.find("no answer within 2 seconds"), std::string::npos);
    EXPECT_NE(logged.find("connected again"), std::string::npos);
    EXPECT_NE(PQbackendPID(backend_of(connection.get())->connection), server_process);
    EXPECT_EQ(backend_of(connection.get())->lost, 0);
}

// A write whose answer is lost (the server process frozen past the
// timeout) may have been made: it fails as "connection lost", saying so,
// and is never sent again. The frozen process, woken, makes it once.
TEST_F(DbPostgresql, WriteWhoseAnswerWasLostIsNotSentAgain) {
    vlm_test::postgres_database database;
    log_to_file();
    layer_connection connection(entries(database.entries(), {{"timeout", "1"}}));
    ASSERT_EQ(connection.open(), DB_OK);
    const db::object_ptr test = db_test::test_object(connection.get());
    // Prepared first: a statement lost while it is being prepared has not
    // left, and would rightly run again.
    ASSERT_EQ(db_test::create_name(test.get(), "before"), DB_OK);
    const int server_process = PQbackendPID(backend_of(connection.get())->connection);
    ASSERT_EQ(kill(server_process, SIGSTOP), 0);
    EXPECT_EQ(db_test::create_name(test.get(), "once"), DB_ERROR);
    EXPECT_EQ(last_kind(connection.get()), DB_ERROR_KIND_CONNECTION_LOST);
    EXPECT_NE(std::string(db_connection_last_error(connection.get(), nullptr))
                  .find("may or may not have been made"),
              std::string::npos);
    kill(server_process, SIGCONT);
    EXPECT_TRUE(eventually([&] {
        return database.exec("DO $$ BEGIN IF EXISTS (SELECT 1 FROM pg_stat_activity WHERE pid = " +
                             std::to_string(server_process) +
                             ") THEN RAISE 'alive'; END IF; END $$") == "";
    }));
    EXPECT_LE(db_test::count_where(test.get(), {db_test::equal_text("name", "once")}), 1u);
    EXPECT_EQ(backend_of(connection.get())->lost, 0) << "the count connected again";
}

// The server ends the connection's session (as a failover or a restart
// would) while it is idle. Outside a transaction the next request, read or
// write, finds the loss before it is sent and runs on a new connection.
// Inside one, the request and every later one fail as "connection lost"
// until the caller ends the transaction, whose work the server rolled back;
// a commit says so; the next transaction works.
TEST_F(DbPostgresql, SessionEndedByTheServer) {
    vlm_test::postgres_database database;
    log_to_file();
    layer_connection connection(entries(database.entries(), {{"timeout", "5"}}));
    ASSERT_EQ(connection.open(), DB_OK);
    const db::object_ptr test2 = db_test::test2_object(connection.get());
    auto end_session = [&] {
        const int process = PQbackendPID(backend_of(connection.get())->connection);
        EXPECT_EQ(database.exec("SELECT pg_terminate_backend(" + std::to_string(process) + ")"),
                  "");
        // The server has closed the socket once the process is gone.
        EXPECT_TRUE(eventually([&] {
            return database.exec(
                       "DO $$ BEGIN IF EXISTS (SELECT 1 FROM pg_stat_activity WHERE "
                       "pid = " +
                       std::to_string(process) + ") THEN RAISE 'alive'; END IF; END $$") == "";
        }));
    };
    const std::vector<db_test::equal_clause> first = {db_test::equal_number("id", 1),
                                                      db_test::equal_number("rev", 1)};

    end_session();
    EXPECT_EQ(db_test::read_rows(test2.get(), {}).size(), 1u);
    end_session();
    EXPECT_EQ(db_test::create_name(test2.get(), "made after the loss"), DB_OK);
    EXPECT_EQ(db_test::count_where(test2.get(), {}), 2u);

    ASSERT_EQ(db_connection_transaction_begin(connection.get()), DB_OK);
    EXPECT_EQ(db_test::update_name(test2.get(), "in the lost transaction", first), DB_OK);
    end_session();
    EXPECT_EQ(db_test::update_name(test2.get(), "again", first), DB_ERROR);
    EXPECT_EQ(last_kind(connection.get()), DB_ERROR_KIND_CONNECTION_LOST);
    EXPECT_EQ(db_test::read_rows(test2.get(), {}).size(), 0u);
    EXPECT_EQ(last_kind(connection.get()), DB_ERROR_KIND_CONNECTION_LOST);
    EXPECT_EQ(db_connection_transaction_commit(connection.get()), DB_ERROR);
    EXPECT_EQ(last_kind(connection.get()), DB_ERROR_KIND_CONNECTION_LOST);
    EXPECT_NE(std::string(db_connection_last_error(connection.get(), nullptr))
                  .find("nothing of it was committed"),
              std::string::npos);

    ASSERT_EQ(db_connection_transaction_begin(connection.get()), DB_OK);
    EXPECT_EQ(db_test::update_name(test2.get(), "next transaction", first), DB_OK);
    EXPECT_EQ(db_connection_transaction_commit(connection.get()), DB_OK);
    EXPECT_EQ(db_test::read_rows(test2.get(), {db_test::equal_number("id", 1)}),
              (std::vector<db_test::row_texts>{{"i32:1", "i64:2", "text:next transaction"}}));

    // Ended by a rollback instead: it succeeds, and the next request works.
    ASSERT_EQ(db_connection_transaction_begin_write(connection.get()), DB_OK);
    end_session();
    EXPECT_EQ(db_test::create_name(test2.get(), "lost"), DB_ERROR);
    EXPECT_EQ(last_kind(connection.get()), DB_ERROR_KIND_CONNECTION_LOST);
    EXPECT_EQ(db_connection_transaction_rollback(connection.get()), DB_OK);
    EXPECT_EQ(db_test::count_where(test2.get(), {}), 2u);
}

// The statements prepared on the server, as its own view lists them.
int prepared_on_server(db_backend_postgresql_t *backend) {
    PGconn *connection = backend->connection;
    if (PQsendQuery(connection, "SELECT count(*) FROM pg_prepared_statements") == 0) return -1;
    int count = -1;
    while (PGresult *result = PQgetResult(connection)) {
        if (PQresultStatus(result) == PGRES_TUPLES_OK) count = std::atoi(PQgetvalue(result, 0, 0));
        PQclear(result);
    }
    return count;
}

// One read of "test" with `clauses` EQUAL clauses on the id, OR'ed: a text
// of its own for every number of clauses.
size_t read_with_clauses(const db_object_t *object, int clauses) {
    std::vector<db_test::equal_clause> where;
    for (int i = 0; i < clauses; ++i) where.push_back(db_test::equal_number("id", i + 1));
    const db::clause_list_ptr list = db_test::clauses(where);
    for (db_clause_t *clause = list->begin; clause != nullptr; clause = clause->next) {
        EXPECT_EQ(db_clause_set_operator(clause, DB_CLAUSE_OPERATOR_OR), DB_OK);
    }
    const db::result_list_ptr rows(db_object_read(object, nullptr, list.get()));
    size_t count = 0;
    while (db_result_list_next(rows.get()) != nullptr) ++count;
    return rows != nullptr ? count : 12345;
}

TEST_F(DbPostgresql, StatementsArePreparedOncePerConnection) {
    vlm_test::postgres_database database;
    layer_connection connection(entries(database.entries()));
    ASSERT_EQ(connection.open(), DB_OK);
    db_backend_postgresql_t *backend = backend_of(connection.get());
    const db::object_ptr test = db_test::test_object(connection.get());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(read_with_clauses(test.get(), 1), 1u);
    EXPECT_EQ(backend->statements->size(), 1u);
    EXPECT_EQ(prepared_on_server(backend), 1);

    // More texts than the cache holds: the oldest give way on the server too.
    constexpr int kTexts = db_backend_postgresql_statements::kCapacity + 6;
    for (int clauses = 1; clauses <= kTexts; ++clauses) {
        EXPECT_EQ(read_with_clauses(test.get(), clauses), 1u) << clauses;
    }
    EXPECT_EQ(backend->statements->size(), db_backend_postgresql_statements::kCapacity);
    EXPECT_EQ(prepared_on_server(backend),
              static_cast<int>(db_backend_postgresql_statements::kCapacity));
    // The longest texts the layers above build (some hundreds of clauses)
    // fit.
    EXPECT_EQ(read_with_clauses(test.get(), 400), 1u);

    // A column whose type changes under a prepared statement fails it once;
    // the statement is prepared again on the next request.
    EXPECT_EQ(read_with_clauses(test.get(), 2), 1u);
    ASSERT_EQ(database.exec("ALTER TABLE \"test\" ALTER COLUMN \"name\" TYPE varchar(40)"), "");
    EXPECT_EQ(read_with_clauses(test.get(), 2), 12345u);
    EXPECT_EQ(read_with_clauses(test.get(), 2), 1u);

    // A new connection starts with none.
    ASSERT_EQ(db_connection_disconnect(connection.get()), DB_OK);
    EXPECT_EQ(backend->statements->size(), 0u);
    ASSERT_EQ(db_connection_connect(connection.get()), DB_OK);
    EXPECT_EQ(read_with_clauses(test.get(), 2), 1u);
    EXPECT_EQ(prepared_on_server(backend), 1);
}

}  // namespace
