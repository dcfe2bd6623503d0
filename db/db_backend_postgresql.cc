// The PostgreSQL backend: connections made from the configuration alone,
// the one road of every request to the server (prepared once per
// connection, answered within the time limit), transactions, and the
// handle.
#include "db/db_backend_postgresql.h"

#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include <pg_config.h>
#include <pg_config_manual.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/memory.h"
#include "db/db_backend_postgresql_private.h"
#include "db/db_schema_private.h"
#include "db/db_backend_private.h"
#include "db/owners.h"

namespace {

constexpr int kDefaultTimeout = 30;
// lock_timeout is an int of milliseconds on the server.
constexpr int kLargestTimeout = INT_MAX / 1000;
// How much longer than "timeout" the client waits for an answer: the
// server's own lock timeout fires first and answers with a clean error;
// only a server that has stopped answering reaches the client's limit.
constexpr int kAnswerGraceSeconds = 1;

db_backend_postgresql_t *backend_of(void *data) {
    return static_cast<db_backend_postgresql_t *>(data);
}

// A positive number from a configuration entry, or the default.
int positive_setting(const db_configuration_list_t *configuration_list, const char *name,
                     int default_value) {
    const db_configuration_t *entry = db_configuration_list_find(configuration_list, name);
    if (entry == nullptr || entry->value == nullptr) return default_value;
    const int value = std::atoi(entry->value);
    return value < 1 ? default_value : value;
}

// The value of an entry; NULL when it is absent or empty (libpq takes an
// empty value as no value, and would fall back to its environment).
const char *entry_value(const db_configuration_list_t *configuration_list, const char *name) {
    const db_configuration_t *entry = db_configuration_list_find(configuration_list, name);
    return entry != nullptr && entry->value != nullptr && entry->value[0] != '\0' ? entry->value
                                                                                  : nullptr;
}

// libpq's own default for user and database: the process's user name.
std::string process_user() {
    struct passwd entry;
    struct passwd *found = nullptr;
    char buffer[4096];
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof(buffer), &found) != 0 || found == nullptr) {
        return {};
    }
    return found->pw_name;
}

// The keywords that libpq would take from an environment variable when not
// given, with the built-in value to give instead. Read once: the list only
// depends on how libpq was built.
const std::vector<std::pair<std::string, std::string>> &built_in_defaults() {
    static const std::vector<std::pair<std::string, std::string>> defaults = [] {
        std::vector<std::pair<std::string, std::string>> found;
        PQconninfoOption *options = PQconndefaults();
        for (PQconninfoOption *option = options; option != nullptr && option->keyword != nullptr;
             ++option) {
            if (option->envvar != nullptr && option->compiled != nullptr &&
                option->compiled[0] != '\0') {
                found.emplace_back(option->keyword, option->compiled);
            }
        }
        PQconninfoFree(options);
        return found;
    }();
    return defaults;
}

}  // namespace

// The keyword and value arrays of every connect of one backend,
// NULL-terminated. The texts (a password among them) are overwritten when
// they go.
class db_backend_postgresql_parameters {
  public:
    db_backend_postgresql_parameters() = default;
    ~db_backend_postgresql_parameters() {
        for (std::string &text : texts_) explicit_bzero(text.data(), text.size());
    }
    db_backend_postgresql_parameters(const db_backend_postgresql_parameters &) = delete;
    db_backend_postgresql_parameters &operator=(const db_backend_postgresql_parameters &) = delete;

    void set(const char *keyword, std::string value) {
        for (size_t i = 0; i < keywords_.size(); ++i) {
            if (std::strcmp(keywords_[i], keyword) == 0) return;  // the first value wins
        }
        texts_.push_back(std::move(value));
        keywords_.push_back(keyword);
        values_.push_back(texts_.back().c_str());
    }
    const char *value(const char *keyword) const {
        for (size_t i = 0; i < keywords_.size(); ++i) {
            if (keywords_[i] != nullptr && std::strcmp(keywords_[i], keyword) == 0) {
                return values_[i];
            }
        }
        return nullptr;
    }
    const char *const *keywords() {
        terminate();
        return keywords_.data();
    }
    const char *const *values() {
        terminate();
        return values_.data();
    }
    // The servers to try, in libpq's order, as messages name them:
    // "/run/pg" port 5432, "db2.example" port 5433.
    std::string servers() const {
        const std::vector<std::string> hosts = split(value("host"));
        const std::vector<std::string> ports = split(value("port"));
        std::string text;
        for (size_t i = 0; i < hosts.size(); ++i) {
            if (!text.empty()) text += ", ";
            text += "\"" + hosts[i] + "\"";
            const std::string &port = ports.size() == hosts.size() ? ports[i]
                                      : ports.empty()              ? std::string()
                                                                   : ports.front();
            if (!port.empty()) text += " port " + port;
        }
        return text;
    }

  private:
    static std::vector<std::string> split(const char *list) {
        std::vector<std::string> parts;
        if (list == nullptr) return parts;
        const std::string text(list);
        for (size_t at = 0;;) {
            const size_t comma = text.find(',', at);
            parts.push_back(text.substr(at, comma - at));
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
        return parts;
    }
    void terminate() {
        if (keywords_.empty() || keywords_.back() != nullptr) {
            keywords_.push_back(nullptr);
            values_.push_back(nullptr);
        }
    }

    std::deque<std::string> texts_;  // a deque keeps the texts where they are
    std::vector<const char *> keywords_;
    std::vector<const char *> values_;
};

namespace {

void fill_parameters(db_backend_postgresql_parameters &parameters,
                     const db_configuration_list_t *configuration_list, int timeout) {
    const char *user = entry_value(configuration_list, "user");
    const std::string default_user = user == nullptr ? process_user() : std::string();
    const char *dbname = entry_value(configuration_list, "dbname");
    const char *host = entry_value(configuration_list, "host");
    const char *port = entry_value(configuration_list, "port");
    const char *password = entry_value(configuration_list, "password");
    const char *session = entry_value(configuration_list, "target_session_attrs");

    parameters.set("host", host != nullptr ? host : DEFAULT_PGSOCKET_DIR);
    parameters.set("port", port != nullptr ? port : DEF_PGPORT_STR);
    if (user != nullptr || !default_user.empty()) {
        parameters.set("user", user != nullptr ? user : default_user);
    }
    if (dbname != nullptr || user != nullptr || !default_user.empty()) {
        parameters.set("dbname", dbname != nullptr ? dbname
                                 : user != nullptr ? user
                                                   : default_user);
    }
    if (password != nullptr) parameters.set("password", password);
    // With several servers listed, the one that takes writes is wanted:
    // the others are standbys.
    if (session != nullptr) {
        parameters.set("target_session_attrs", session);
    } else if (host != nullptr && std::strchr(host, ',') != nullptr) {
        parameters.set("target_session_attrs", "read-write");
    }
    parameters.set("connect_timeout", std::to_string(timeout));
    parameters.set("options", "-c lock_timeout=" + std::to_string(timeout * 1000));
    parameters.set("client_encoding", "UTF8");
    parameters.set("application_name", "vlm");
    for (const auto &[keyword, value] : built_in_defaults()) {
        parameters.set(keyword.c_str(), value);
    }
}

// A libpq or server message on one line, with the password cut out should
// it ever be quoted.
std::string clean_message(const char *message, const char *password) {
    std::string text = message != nullptr ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at)) {
        text.replace(at, 1, "; ");
    }
    if (password != nullptr && password[0] != '\0') {
        const size_t length = std::strlen(password);
        for (size_t at = text.find(password); at != std::string::npos;
             at = text.find(password, at)) {
            text.replace(at, length, "***");
        }
    }
    return text;
}

int64_t monotonic_milliseconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The kind of failure a SQLSTATE stands for, by its class where the class
// says enough.
db_error_kind_t kind_of_state(const char *state) {
    if (state == nullptr || std::strlen(state) != 5) return DB_ERROR_KIND_OTHER;
    const std::string code(state);
    const std::string group = code.substr(0, 2);
    if (code == "55P03") return DB_ERROR_KIND_LOCK_TIMEOUT;             // lock_not_available
    if (code == "40P01" || code == "40001") return DB_ERROR_KIND_BUSY;  // deadlock, serialization
    if (group == "23") return DB_ERROR_KIND_CONSTRAINT;
    if (code == "42P01" || code == "42703" || code == "42883") return DB_ERROR_KIND_SCHEMA;
    if (code == "25006") return DB_ERROR_KIND_READ_ONLY;
    if (code == "53200") return DB_ERROR_KIND_NO_MEMORY;
    if (group == "53" || group == "58" || code == "XX001" || code == "XX002") {
        return DB_ERROR_KIND_IO;
    }
    if (group == "08" || code == "57P01" || code == "57P02" || code == "57P03") {
        return DB_ERROR_KIND_CONNECTION_LOST;
    }
    if (code == "25P02" || code == "26000" || code == "0A000") return DB_ERROR_KIND_MISUSE;
    return DB_ERROR_KIND_OTHER;
}

// Ends a connection that broke or stopped answering. Outside a transaction
// the next request connects again; inside one, requests fail until the
// caller ends it.
void drop_connection(db_backend_postgresql_t *backend, const std::string &why) {
    vlm_log_error("[db_backend_postgresql] connection lost: %s", why.c_str());
    db_error_state_set(backend->error, DB_ERROR_KIND_CONNECTION_LOST, "%s", why.c_str());
    PQfinish(backend->connection);
    backend->connection = nullptr;
    backend->lost = 1;
    backend->statements->clear();
}

void drop_if_broken(db_backend_postgresql_t *backend) {
    if (backend->connection != nullptr && PQstatus(backend->connection) == CONNECTION_BAD) {
        drop_connection(backend, clean_message(PQerrorMessage(backend->connection), nullptr));
    }
}

// Notices and warnings of the server go to the log, not to the program's
// standard error.
void log_notice(void *, const char *message) {
    vlm_log_info("[db_backend_postgresql] server: %s", clean_message(message, nullptr).c_str());
}

// One connect to the first listed server that takes the session wanted;
// NULL after putting libpq's reason (naming each server tried) in *why.
PGconn *connect_once(db_backend_postgresql_t *backend, std::string *why) {
    PGconn *connection = nullptr;
    const bool made = vlm::guard_memory([&] {
        // expand_dbname 0: "dbname" is a name, never a connection string.
        connection =
            PQconnectdbParams(backend->parameters->keywords(), backend->parameters->values(), 0);
    });
    if (!made || connection == nullptr) {
        PQfinish(connection);
        *why = "out of memory";
        return nullptr;
    }
    // Requests wait in poll, with a time limit, never inside libpq.
    if (PQstatus(connection) != CONNECTION_OK || PQsetnonblocking(connection, 1) != 0) {
        *why = clean_message(PQerrorMessage(connection), backend->parameters->value("password"));
        PQfinish(connection);
        return nullptr;
    }
    PQsetNoticeProcessor(connection, log_notice, nullptr);
    return connection;
}

// How long to wait between two tries while no listed server takes writes:
// a promotion takes about a second.
constexpr int64_t kReconnectPauseMilliseconds = 200;

void pause_milliseconds(int64_t milliseconds) {
    struct timespec pause = {static_cast<time_t>(milliseconds / 1000),
                             static_cast<long>(milliseconds % 1000) * 1000000};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// Connects again after a loss, trying the listed servers until one takes
// the session or `*deadline` passes (set to "timeout" seconds from now on
// the request's first try). False, recording why, when none did.
bool reconnect(db_backend_postgresql_t *backend, int64_t *deadline) {
    if (*deadline == 0) {
        *deadline = monotonic_milliseconds() + static_cast<int64_t>(backend->timeout) * 1000;
    }
    std::string why;
    for (;;) {
        PGconn *connection = connect_once(backend, &why);
        if (connection != nullptr) {
            backend->connection = connection;
            backend->lost = 0;
            vlm_log_info("[db_backend_postgresql] connected again, to \"%s\" port %s",
                         PQhost(connection), PQport(connection));
            return true;
        }
        const int64_t left = *deadline - monotonic_milliseconds();
        if (left <= 0) break;
        pause_milliseconds(std::min(left, kReconnectPauseMilliseconds));
    }
    const std::string servers = backend->parameters->servers();
    vlm_log_error("[db_backend_postgresql] no server of %s took the session within %d seconds: %s",
                  servers.c_str(), backend->timeout, why.c_str());
    db_error_state_set(backend->error, DB_ERROR_KIND_CONNECTION_LOST,
                       "the connection was lost and no server of %s took the session within %d "
                       "seconds: %s",
                       servers.c_str(), backend->timeout, why.c_str());
    return false;
}

// Whether an idle connection is still open: a server that ended the
// session (stopped, failed over, or ended it by hand) has said so or
// closed the socket, which shows before anything is sent.
bool still_open(db_backend_postgresql_t *backend) {
    for (int reads = 0; reads < 2; ++reads) {
        struct pollfd socket = {PQsocket(backend->connection), POLLIN, 0};
        if (poll(&socket, 1, 0) < 1) break;
        if (PQconsumeInput(backend->connection) == 0 ||
            PQstatus(backend->connection) == CONNECTION_BAD) {
            drop_connection(backend, clean_message(PQerrorMessage(backend->connection), nullptr));
            return false;
        }
    }
    return true;
}

// Waits until what was sent has gone out and a whole answer is in; false
// (with the connection dropped) when the connection breaks or the server
// stays silent past the deadline.
bool await_answer(db_backend_postgresql_t *backend, int64_t deadline) {
    PGconn *connection = backend->connection;
    for (;;) {
        const int flushed = PQflush(connection);
        if (flushed < 0) {
            drop_connection(backend, clean_message(PQerrorMessage(connection), nullptr));
            return false;
        }
        if (flushed == 0 && !PQisBusy(connection)) return true;
        const int64_t left = deadline - monotonic_milliseconds();
        if (left <= 0) {
            drop_connection(backend, "the server gave no answer within " +
                                         std::to_string(backend->timeout + kAnswerGraceSeconds) +
                                         " seconds");
            return false;
        }
        struct pollfd socket = {PQsocket(connection),
                                static_cast<short>(POLLIN | (flushed == 1 ? POLLOUT : 0)), 0};
        const int ready = poll(&socket, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
        if (ready < 0 && errno != EINTR) {
            drop_connection(backend, std::string("poll: ") + std::strerror(errno));
            return false;
        }
        if (ready > 0 && (socket.revents & (POLLIN | POLLERR | POLLHUP)) != 0 &&
            PQconsumeInput(connection) == 0) {
            drop_connection(backend, clean_message(PQerrorMessage(connection), nullptr));
            return false;
        }
    }
}

bool succeeded(const PGresult *result) {
    const ExecStatusType status = PQresultStatus(result);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

// The answer to the one command just sent: its first failure, or its last
// result. Empty when the connection was lost on the way.
db::pg_result_ptr collect_answer(db_backend_postgresql_t *backend) {
    const int64_t deadline = monotonic_milliseconds() +
                             static_cast<int64_t>(backend->timeout + kAnswerGraceSeconds) * 1000;
    db::pg_result_ptr kept;
    for (;;) {
        if (!await_answer(backend, deadline)) return nullptr;
        db::pg_result_ptr next(PQgetResult(backend->connection));
        if (next == nullptr) break;
        if (kept == nullptr || (succeeded(kept.get()) && !succeeded(next.get()))) {
            kept = std::move(next);
        }
    }
    if (kept == nullptr) {
        drop_if_broken(backend);
        db_error_state_fallback(backend->error, DB_ERROR_KIND_CONNECTION_LOST);
        return nullptr;
    }
    return kept;
}

// A send that libpq refused: logged, and the connection dropped if that is
// why.
void report_send_failure(db_backend_postgresql_t *backend) {
    const std::string message = clean_message(PQerrorMessage(backend->connection), nullptr);
    if (PQstatus(backend->connection) == CONNECTION_BAD) {
        drop_connection(backend, message);
    } else {
        vlm_log_error("[db_backend_postgresql] %s", message.c_str());
        db_error_state_set(backend->error, DB_ERROR_KIND_OTHER, "%s", message.c_str());
    }
}

// The server's refusal, in one line: its primary message and SQLSTATE,
// logged and recorded as the request's failure. Details, which may quote
// row values, stay out of both.
void report_failure(db_backend_postgresql_t *backend, const char *what, const char *sql,
                    const PGresult *result) {
    const char *primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    const char *state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    const std::string message =
        clean_message(primary != nullptr ? primary : PQresultErrorMessage(result), nullptr);
    vlm_log_error("[db_backend_postgresql] %s %s: %s (SQLSTATE %s)", what, sql, message.c_str(),
                  state != nullptr ? state : "none");
    db_error_state_set(backend->error, kind_of_state(state), "%s (SQLSTATE %s)", message.c_str(),
                       state != nullptr ? state : "none");
}

// Runs a statement without parameters as a simple query, once, on the
// connection as it is. `own` is false for a statement run on the way to
// the request's own (which has not left yet when this one has).
db::pg_result_ptr run_simple_once(db_backend_postgresql_t *backend, const char *sql,
                                  bool own = true) {
    vlm_log_debug("%s", sql);
    if (!still_open(backend)) return nullptr;
    if (PQsendQuery(backend->connection, sql) == 0) {
        report_send_failure(backend);
        return nullptr;
    }
    if (own) backend->sent = 1;
    db::pg_result_ptr result = collect_answer(backend);
    if (result == nullptr) return nullptr;
    if (!succeeded(result.get())) {
        report_failure(backend, "cannot run", sql, result.get());
        drop_if_broken(backend);
        return nullptr;
    }
    return result;
}

// Forgets a prepared statement on the server and in the cache. A failure
// (inside a failed transaction, say) leaves it on the server until the
// connection ends; its name is never used again.
void deallocate(db_backend_postgresql_t *backend, db_backend_postgresql_statements::slot *place) {
    char sql[64];
    std::snprintf(sql, sizeof(sql), "DEALLOCATE \"%s\"", place->name);
    backend->statements->empty(place);
    run_simple_once(backend, sql, false);
}

// The slot of `sql`, prepared on the server now; NULL when the server
// refuses it (logged) or the connection is lost.
db_backend_postgresql_statements::slot *prepare(db_backend_postgresql_t *backend, const char *sql) {
    db_backend_postgresql_statements::slot *place = backend->statements->victim();
    if (place->text != nullptr) {
        deallocate(backend, place);
        if (backend->connection == nullptr) return nullptr;
    }
    if (!backend->statements->fill(place, sql)) return nullptr;
    // The parameter types are left to the server, which takes each from
    // where its placeholder stands (the column compared with or written).
    if (PQsendPrepare(backend->connection, place->name, sql, 0, nullptr) == 0) {
        backend->statements->empty(place);
        report_send_failure(backend);
        return nullptr;
    }
    db::pg_result_ptr result = collect_answer(backend);
    if (result == nullptr || backend->connection == nullptr) {
        if (backend->connection != nullptr) backend->statements->empty(place);
        return nullptr;
    }
    if (!succeeded(result.get())) {
        backend->statements->empty(place);
        report_failure(backend, "cannot prepare", sql, result.get());
        drop_if_broken(backend);
        return nullptr;
    }
    return place;
}

// The SQLSTATE of a prepared statement whose result columns changed under
// it ("cached plan must not change result type"); preparing it again
// mends it.
bool stale_statement(const PGresult *result) {
    const char *state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    return state != nullptr && std::strcmp(state, "0A000") == 0;
}

db::pg_result_ptr execute_once(db_backend_postgresql_t *backend, const char *sql, int count,
                               const char *const *values) {
    vlm_log_debug("%s", sql);
    if (!still_open(backend)) return nullptr;
    db_backend_postgresql_statements::slot *statement = backend->statements->find(sql);
    if (statement == nullptr) {
        statement = prepare(backend, sql);
        if (statement == nullptr) return nullptr;
    }
    if (PQsendQueryPrepared(backend->connection, statement->name, count, values, nullptr, nullptr,
                            0) == 0) {
        report_send_failure(backend);
        return nullptr;
    }
    backend->sent = 1;
    db::pg_result_ptr result = collect_answer(backend);
    if (result == nullptr) return nullptr;
    if (!succeeded(result.get())) {
        report_failure(backend, "cannot run", sql, result.get());
        if (stale_statement(result.get())) deallocate(backend, statement);
        drop_if_broken(backend);
        return nullptr;
    }
    return result;
}

// Runs `attempt` (one try of a request on the connection as it is) and,
// when it lost the connection outside a transaction, connects again and
// runs it again, for as long as `kind` allows and a server takes the
// session within "timeout" seconds of the first loss.
template <typename Attempt>
db::pg_result_ptr with_reconnect(db_backend_postgresql_t *backend, db_pg_request kind,
                                 Attempt attempt) {
    int64_t deadline = 0;
    for (;;) {
        backend->sent = 0;
        db::pg_result_ptr result = attempt();
        if (result != nullptr || backend->connection != nullptr || backend->transaction) {
            return result;
        }
        if (kind == db_pg_request::write && backend->sent) {
            // It may have happened: the caller decides, with what it knows.
            db_error_state_set(backend->error, DB_ERROR_KIND_CONNECTION_LOST,
                               "the connection was lost before the server answered; the write "
                               "may or may not have been made");
            return nullptr;
        }
        if (!reconnect(backend, &deadline)) return nullptr;
    }
}

}  // namespace

db::pg_result_ptr db_backend_postgresql_run_simple(db_backend_postgresql_t *backend,
                                                   const char *sql, db_pg_request kind) {
    if (backend == nullptr || backend->connection == nullptr || sql == nullptr) return nullptr;
    return with_reconnect(backend, kind, [&] { return run_simple_once(backend, sql); });
}

db::pg_result_ptr db_backend_postgresql_execute(db_backend_postgresql_t *backend, const char *sql,
                                                int count, const char *const *values,
                                                db_pg_request kind) {
    if (backend == nullptr || backend->connection == nullptr || sql == nullptr || count < 0) {
        return nullptr;
    }
    return with_reconnect(backend, kind, [&] { return execute_once(backend, sql, count, values); });
}

db_backend_postgresql_t *db_backend_postgresql_usable(void *data) {
    db_backend_postgresql_t *backend = backend_of(data);
    if (backend == nullptr) return nullptr;
    if (!backend->initialized) {
        db_error_state_set(backend->error, DB_ERROR_KIND_MISUSE, "the backend is not initialized");
        return nullptr;
    }
    if (backend->connection == nullptr) {
        if (!backend->lost) {
            db_error_state_set(backend->error, DB_ERROR_KIND_MISUSE, "not connected");
            return nullptr;
        }
        if (backend->transaction) {
            db_error_state_set(backend->error, DB_ERROR_KIND_CONNECTION_LOST,
                               "the connection was lost inside the transaction, which the server "
                               "rolls back: end the transaction");
            return nullptr;
        }
        int64_t deadline = 0;
        if (!reconnect(backend, &deadline)) return nullptr;
    }
    return backend;
}

int db_backend_postgresql_initialize(void *data) {
    db_backend_postgresql_t *backend = backend_of(data);
    if (backend == nullptr) return DB_ERROR;
    backend->initialized = 1;
    return DB_OK;
}

int db_backend_postgresql_shutdown(void *data) {
    db_backend_postgresql_t *backend = backend_of(data);
    if (backend == nullptr) return DB_ERROR;
    backend->initialized = 0;
    return DB_OK;
}

int db_backend_postgresql_connect(void *data, const db_configuration_list_t *configuration_list) {
    db_backend_postgresql_t *backend = backend_of(data);
    if (backend == nullptr || !backend->initialized || backend->connection != nullptr ||
        backend->lost || configuration_list == nullptr) {
        return DB_ERROR;
    }
    const int timeout =
        std::min(positive_setting(configuration_list, "timeout", kDefaultTimeout), kLargestTimeout);
    auto *parameters = new (std::nothrow) db_backend_postgresql_parameters;
    if (parameters == nullptr ||
        !vlm::guard_memory([&] { fill_parameters(*parameters, configuration_list, timeout); })) {
        delete parameters;
        vlm_log_error("[db_backend_postgresql] cannot connect: out of memory");
        return db_error_state_set(backend->error, DB_ERROR_KIND_NO_MEMORY, "no memory to connect");
    }
    delete backend->parameters;
    backend->parameters = parameters;
    backend->timeout = timeout;
    std::string why;
    PGconn *connection = connect_once(backend, &why);
    if (connection == nullptr) {
        vlm_log_error("[db_backend_postgresql] cannot connect: %s", why.c_str());
        return db_error_state_set(backend->error, DB_ERROR_KIND_UNREACHABLE, "%s", why.c_str());
    }
    backend->connection = connection;
    backend->transaction = 0;
    return DB_OK;
}

int db_backend_postgresql_disconnect(void *data) {
    db_backend_postgresql_t *backend = backend_of(data);
    if (backend == nullptr || !backend->initialized ||
        (backend->connection == nullptr && !backend->lost)) {
        return DB_ERROR;
    }
    // Closing the session would roll it back too; saying so first lets the
    // server end it at once rather than when it notices the closed socket.
    if (backend->connection != nullptr && backend->transaction) {
        db_backend_postgresql_transaction_rollback(backend);
    }
    PQfinish(backend->connection);
    backend->connection = nullptr;
    backend->lost = 0;
    backend->transaction = 0;
    backend->statements->clear();
    delete backend->parameters;
    backend->parameters = nullptr;
    return DB_OK;
}

int db_backend_postgresql_free(void *data) {
    db_backend_postgresql_t *backend = backend_of(data);
    if (backend == nullptr) return DB_ERROR;
    PQfinish(backend->connection);
    delete backend->statements;
    delete backend->parameters;
    db_error_state_release(backend->error);
    db_row_pool_release(backend->rows);
    std::free(backend);
    return DB_OK;
}

namespace {

// Begins a transaction with `sql`; a begin whose answer was lost has done
// nothing that lasts, so it runs again on a new connection.
int begin_transaction(void *data, const char *sql) {
    db_backend_postgresql_t *backend = db_backend_postgresql_usable(data);
    if (backend == nullptr) return DB_ERROR;
    if (backend->transaction) {
        return db_error_state_set(backend->error, DB_ERROR_KIND_MISUSE,
                                  "a transaction is open already");
    }
    if (db_backend_postgresql_run_simple(backend, sql, db_pg_request::read) != nullptr) {
        backend->transaction = 1;
        return DB_OK;
    }
    // A begin whose second statement failed (a lock not had in time) left
    // a transaction open on the server. The first failure stays the cause:
    // a rollback that goes through records nothing.
    if (backend->connection != nullptr &&
        PQtransactionStatus(backend->connection) != PQTRANS_IDLE) {
        run_simple_once(backend, "ROLLBACK TRANSACTION");
    }
    return DB_ERROR;
}

// Ends the open transaction with `sql` (`commit` or not). A transaction
// whose connection was lost is over: the server rolled it back, or, when
// the commit's own answer was lost, may have committed it.
int end_transaction(void *data, const char *sql, bool commit) {
    db_backend_postgresql_t *backend = backend_of(data);
    if (backend == nullptr) return DB_ERROR;
    if (!backend->initialized || (backend->connection == nullptr && !backend->lost)) {
        db_backend_postgresql_usable(data);  // records why
        return DB_ERROR;
    }
    if (!backend->transaction) {
        return db_error_state_set(backend->error, DB_ERROR_KIND_MISUSE, "no transaction is open");
    }
    backend->sent = 0;
    db::pg_result_ptr result;
    if (backend->connection != nullptr) result = run_simple_once(backend, sql);
    if (backend->connection == nullptr) {
        backend->transaction = 0;
        if (!commit) return DB_OK;  // the server rolls it back as the session ends
        if (backend->sent) {
            vlm_log_error(
                "[db_backend_postgresql] the connection was lost before the commit was answered");
            return db_error_state_set(backend->error, DB_ERROR_KIND_CONNECTION_LOST,
                                      "the connection was lost before the commit was answered: "
                                      "the transaction may or may not have been committed");
        }
        return db_error_state_set(backend->error, DB_ERROR_KIND_CONNECTION_LOST,
                                  "the connection was lost inside the transaction, which the "
                                  "server rolled back: nothing of it was committed");
    }
    // The server ends a transaction at COMMIT whatever happens: a failed
    // one is rolled back and answered "ROLLBACK".
    if (PQtransactionStatus(backend->connection) == PQTRANS_IDLE) backend->transaction = 0;
    if (commit && result != nullptr && std::strcmp(PQcmdStatus(result.get()), "ROLLBACK") == 0) {
        vlm_log_error(
            "[db_backend_postgresql] commit refused: a statement of the transaction had failed, "
            "so the server rolled it back");
        return db_error_state_set(backend->error, DB_ERROR_KIND_OTHER,
                                  "a statement of the transaction had failed, so the server "
                                  "rolled it back at the commit");
    }
    if (result == nullptr) return DB_ERROR;
    backend->transaction = 0;
    return DB_OK;
}

}  // namespace

int db_backend_postgresql_transaction_begin(void *data) {
    return begin_transaction(data, "BEGIN TRANSACTION");
}

int db_backend_postgresql_transaction_begin_write(void *data) {
    // Every writer takes this one lock first, for its whole transaction: a
    // second writer waits for it (up to lock_timeout, the "timeout" entry)
    // before it has read anything. A number of the key database's own.
    return begin_transaction(
        data, "BEGIN TRANSACTION; SELECT pg_advisory_xact_lock(7021946135462187841)");
}

int db_backend_postgresql_transaction_commit(void *data) {
    return end_transaction(data, "COMMIT TRANSACTION", true);
}

int db_backend_postgresql_transaction_rollback(void *data) {
    return end_transaction(data, "ROLLBACK TRANSACTION", false);
}

namespace {

const db_backend_functions_t kPostgresqlFunctions = {
    .initialize_function = db_backend_postgresql_initialize,
    .shutdown_function = db_backend_postgresql_shutdown,
    .connect_function = db_backend_postgresql_connect,
    .disconnect_function = db_backend_postgresql_disconnect,
    .create_function = db_backend_postgresql_create,
    .read_function = db_backend_postgresql_read,
    .update_function = db_backend_postgresql_update,
    .delete_function = db_backend_postgresql_delete,
    .count_function = db_backend_postgresql_count,
    .free_function = db_backend_postgresql_free,
    .transaction_begin_function = db_backend_postgresql_transaction_begin,
    .transaction_commit_function = db_backend_postgresql_transaction_commit,
    .transaction_rollback_function = db_backend_postgresql_transaction_rollback,
    .dialect = &kDbPostgresqlDialect,
    .schema = &kDbPostgresqlSchemaFunctions,
};

}  // namespace

extern "C" {

db_backend_handle_t *db_backend_postgresql_handle_new(void) {
    db::backend_handle_ptr owned_handle(db_backend_handle_new());
    db_backend_handle_t *handle = owned_handle.get();
    if (handle == nullptr) return nullptr;
    auto *backend =
        static_cast<db_backend_postgresql_t *>(std::calloc(1, sizeof(db_backend_postgresql_t)));
    if (backend == nullptr) return nullptr;
    backend->statements = new (std::nothrow) db_backend_postgresql_statements;
    if (backend->statements == nullptr) {
        std::free(backend);
        return nullptr;
    }
    db_backend_handle_use_functions(handle, &kPostgresqlFunctions);
    db_backend_handle_set_data(handle, backend);
    backend->error = db_error_state_keep(handle->error_state);
    backend->rows = db_row_pool_keep(handle->row_pool);
    return owned_handle.release();
}

}  // extern "C"
