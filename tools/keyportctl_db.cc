// db: making, checking, upgrading and copying a key database.
#include <cstring>

#include "db/db_schema.h"
#include "objects/object_schema.h"
#include "tools/keyportctl_commands.h"
#include "tools/keyportctl_output.h"
#include "tools/keyportctl_schema.h"

namespace keyportctl {

namespace {

// Opens with make_file set, so a missing SQLite file is created, readable by its owner alone,
// before init_schema writes into it.
int run_init(const invocation &command) {
    open_database database;
    if (const int status = database.open_entries(command, command.db_entries, true);
        status != kSuccess) {
        return status;
    }
    return init_schema(database);
}

// Uses open_entries rather than open, because open refuses a database of another schema version,
// and that mismatch is exactly what check must report.
int run_check(const invocation &command) {
    open_database database;
    if (const int status = database.open_entries(command, command.db_entries); status != kSuccess) {
        return status;
    }
    schema_report report;
    // A nonzero status from check_schema is returned as is, without printing the report.
    if (const int status = check_schema(database, report); status != kSuccess) return status;
    const std::string where = database.where();
    if (report.version.version) {
        const uint32_t version = *report.version.version;
        std::string note;
        if (version < kSchemaVersion) {
            note =
                format(" (this keyportctl works on %u: run keyportctl db upgrade)", kSchemaVersion);
        } else if (version > kSchemaVersion) {
            note = format(" (newer than this keyportctl knows, %u)", kSchemaVersion);
        }
        print_line(stdout, format("%s: schema version %u%s", where.c_str(), version, note.c_str()));
    } else {
        print_line(stdout, format("%s: %s", where.c_str(), report.version.why.c_str()));
    }
    if (report.read_only) {
        print_line(stdout, format("%s: takes no writes (a read-only file, or a PostgreSQL standby)",
                                  where.c_str()));
    }
    for (const std::string &missing : report.missing) {
        print_line(stdout, format("%s: missing %s", where.c_str(), missing.c_str()));
    }
    // Success comes only when nothing is missing and the version equals kSchemaVersion. For
    // example, a database at version 2 when this build knows 3 prints the upgrade note and returns
    // kFailure even with every table present.
    const bool current = report.version.version && *report.version.version == kSchemaVersion;
    if (report.missing.empty() && current) {
        print_line(stdout, format("%s: matches the schema", where.c_str()));
        return kSuccess;
    }
    return kFailure;
}

// Which server answered and where it stands: after a failover, which one
// is the primary now, and how far its standbys are behind.
int run_status(const invocation &command) {
    // Opened with open_entries, so the server state is shown whatever schema version the database
    // holds.
    open_database database;
    if (const int status = database.open_entries(command, command.db_entries); status != kSuccess) {
        return status;
    }
    db_server_state state;
    if (db_schema_server_state(database.connection(), &state) != DB_OK) {
        return fail(database.cause());
    }
    const std::string where = database.where();
    auto bytes = [](long long count) {
        // A negative count is shown as unknown rather than as a number of bytes.
        return count < 0 ? std::string("an unknown number of bytes (no right to see it)")
                         : format("%lld bytes", count);
    };
    // An empty server name is taken as a file database, for which only whether it takes writes is
    // reported.
    if (state.server.empty()) {
        print_line(stdout, format("%s: %s", where.c_str(),
                                  state.primary ? "a file that takes writes" : "a read-only file"));
        return kSuccess;
    }
    print_line(stdout, format("%s: answered by %s, %s", where.c_str(), state.server.c_str(),
                              state.primary ? "the primary (takes writes)"
                                            : "a standby (takes no writes)"));
    // A standby reports its own replay backlog and returns there; the list of standbys is only
    // shown from the primary.
    if (!state.primary) {
        print_line(
            stdout,
            format("%s: %s received and not yet replayed; the last transaction replayed "
                   "was committed %s ago",
                   where.c_str(), bytes(state.unreplayed).c_str(),
                   state.replay_delay.empty() ? "an unknown time" : state.replay_delay.c_str()));
        return kSuccess;
    }
    if (state.standbys.empty()) {
        print_line(stdout, format("%s: no standby follows it", where.c_str()));
    }
    for (const db_standby_state &standby : state.standbys) {
        print_line(stdout, format("%s: standby \"%s\": %s, %s, %s behind%s", where.c_str(),
                                  standby.name.c_str(), standby.state.c_str(),
                                  standby.sync == "sync" ? "synchronous" : standby.sync.c_str(),
                                  bytes(standby.behind).c_str(),
                                  standby.replay_lag.empty()
                                      ? ""
                                      : (", replay lag " + standby.replay_lag).c_str()));
    }
    return kSuccess;
}

// Uses open_entries, since open would refuse the older schema version this command exists to
// raise.
int run_upgrade(const invocation &command) {
    open_database database;
    if (const int status = database.open_entries(command, command.db_entries); status != kSuccess) {
        return status;
    }
    return upgrade_schema(database);
}

int run_copy(const invocation &command) {
    const std::vector<std::string> &from = command.list("--from");
    const std::vector<std::string> &to = command.list("--to");
    // Both sides must be given, each as its own list of entries in --db's forms.
    if (from.empty() || to.empty()) {
        return usage_error(command.command, "copy needs --from ENTRY... and --to ENTRY...");
    }
    open_database source;
    open_database target;
    // The source is opened first; if it fails, the target is never connected.
    if (const int status = source.open_entries(command, from); status != kSuccess) return status;
    if (const int status = target.open_entries(command, to); status != kSuccess) return status;
    return copy_database(source, target);
}

struct action {
    const char *name;
    int (*run)(const invocation &command);
};

// Each action name maps to its runner; run_db matches the first operand against these names in
// order.
constexpr action kActions[] = {
    {"init", run_init},       {"check", run_check}, {"status", run_status},
    {"upgrade", run_upgrade}, {"copy", run_copy},
};

}  // namespace

int run_db(const invocation &command) {
    // Expects the caller to have supplied at least one operand, the action name.
    const std::string &name = command.operands.front();
    for (const action &each : kActions) {
        if (name == each.name) {
            // --from and --to belong to copy alone; with any other action they are refused before
            // that action runs.
            if (name != "copy" &&
                (!command.list("--from").empty() || !command.list("--to").empty())) {
                return usage_error(command.command, "only copy takes --from and --to");
            }
            return each.run(command);
        }
    }
    return usage_error(
        command.command,
        format("unknown action \"%s\" (init, check, upgrade or copy)", name.c_str()));
}

}  // namespace keyportctl
