/*
 * Starts a private PostgreSQL server by running a start script on a fresh temporary folder, reads
 * the connection entries the script prints as name=value lines, and replaces the password file
 * entry with the password it holds. The folder lives in one file-scope string read by both the
 * destructor and an exit handler. stop_server clears that string once it has stopped the server
 * and removed the folder, so whichever of the two runs second does nothing. The free functions
 * wrap raw libpq connect, simple query and prepare, and each ends the program through pg_fail on
 * any failure.
 */
#include "bench/common/postgres_server.h"

#include <errno.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace bench {

namespace {

// The folder of the running server, for the exit handler.
std::string running_server;

void stop_server() {
    // An empty folder name means no server was started here or it was already stopped.
    if (running_server.empty()) return;
    const std::string command = "'" VLM_SCRIPTS_DIR "/stop-postgres.sh' '" + running_server + "'";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "%s: the server did not stop\n", program_invocation_short_name);
    }
    std::error_code ignored;
    // The error_code overload keeps remove_all from throwing inside an exit handler, and a failed
    // removal is left as it is.
    std::filesystem::remove_all(running_server, ignored);
    running_server.clear();
}

}  // namespace

void pg_fail(const std::string &what) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
    std::exit(1);
}

postgres_server::postgres_server(bool pair) {
    char folder[] = "/tmp/bench_postgresql.XXXXXX";
    if (mkdtemp(folder) == nullptr) pg_fail("mkdtemp");
    // Recorded before atexit and before the script runs, so a script that fails part way still has
    // its folder stopped and removed when pg_fail exits.
    running_server = folder;
    std::atexit(stop_server);
    const std::string command = std::string("'" VLM_SCRIPTS_DIR) +
                                (pair ? "/start-postgres-pair.sh' '" : "/start-postgres.sh' '") +
                                running_server + "' 2>&1";
    std::fflush(nullptr);
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) pg_fail("cannot run scripts/start-postgres.sh");
    std::string output;
    char buffer[512];
    size_t read;
    while ((read = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, read);
    // The script's standard error was merged into the pipe by 2>&1, so the failure message carries
    // everything it printed.
    if (pclose(pipe) != 0) pg_fail("the server's start script failed:\n" + output);
    size_t start = 0;
    while (start < output.size()) {
        // A last line without a newline ends at the end of the output: find returns npos, min
        // turns it into the size, and start then moves past the size, which ends the loop.
        const size_t end = std::min(output.find('\n', start), output.size());
        const std::string line = output.substr(start, end - start);
        start = end + 1;
        const size_t equals = line.find('=');
        // Blank lines, lines starting with #, and lines without = are skipped. A later line with
        // the same name replaces an earlier one. For port=5432 the entry is named port with the
        // value 5432.
        if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
        entries_[line.substr(0, equals)] = line.substr(equals + 1);
    }
    // operator[] inserts an empty value when the script printed no password_file, and opening that
    // empty path fails here.
    std::FILE *file = std::fopen(entries_["password_file"].c_str(), "r");
    if (file == nullptr) pg_fail("cannot read the password file");
    char password[256] = {};
    // Only the first line of the file is read, at most 255 characters.
    if (std::fgets(password, sizeof password, file) == nullptr) pg_fail("empty password file");
    std::fclose(file);
    entries_.erase("password_file");
    // The layer's entries carry the password itself, so the file's name is dropped from the map.
    entries_["password"] = password;
}

const std::string &postgres_server::dir() const {
    return running_server;
}

postgres_server::~postgres_server() {
    stop_server();
}

pg_connection_ptr pg_connect(const pg_entries &entries) {
    std::vector<const char *> keywords, values;
    for (const auto &[name, value] : entries) {
        // backend picks the layer's driver and is not a libpq keyword, so it is left out. Every
        // other entry becomes a keyword.
        if (name == "backend") continue;
        keywords.push_back(name.c_str());
        values.push_back(value.c_str());
    }
    // libpq reads both arrays up to the first null keyword.
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    // With expand_dbname 0, a dbname entry is taken as a plain name, not as a connection string.
    // The pointers stay valid because the caller's entries outlive this call.
    pg_connection_ptr connection(PQconnectdbParams(keywords.data(), values.data(), 0));
    if (PQstatus(connection.get()) != CONNECTION_OK) {
        pg_fail(std::string("raw connect: ") + PQerrorMessage(connection.get()));
    }
    return connection;
}

void pg_exec(PGconn *connection, const char *sql) {
    const pg_result_ptr result(PQexec(connection, sql));
    const ExecStatusType status = PQresultStatus(result.get());
    // A statement that returns rows counts as a success, just like one that returns none.
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        pg_fail(std::string(sql) + ": " + PQresultErrorMessage(result.get()));
    }
}

void pg_prepare(PGconn *connection, const char *name, const char *sql) {
    // No parameter types are passed, so the server infers them from the statement.
    const pg_result_ptr result(PQprepare(connection, name, sql, 0, nullptr));
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
        pg_fail(std::string("prepare: ") + PQresultErrorMessage(result.get()));
    }
}

}  // namespace bench
