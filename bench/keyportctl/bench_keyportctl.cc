// keyportctl's two long jobs beside the plain use of the libraries under
// them, each side a process of its own measured as the kernel saw it
// (wall time, CPU time, peak resident set):
//
// - import-zones of a zone list (100,000 zones by default) into a fresh
//   SQLite database in one transaction, against a reference that streams
//   the list with libxml2's reader and looks up and inserts each zone with
//   SQLite statements prepared once; then keyportctl again on the same
//   list, every zone unchanged (no reference: the figure is for scale).
// - audit of a SoftHSM token holding 10,000 key pairs against as many HSM
//   key records (1% of each side unmatched), against a reference that
//   lists the token with one search per object class, reads each key's ID,
//   type and size and matches them to the records of one SQLite query.
//
// The key pairs are token objects made with C_CreateObject: generating
// 10,000 pairs on SoftHSM would take many minutes, and the audit reads the
// same attributes either way.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bench/common/bench_args.h"
#include "bench/common/documents.h"
#include "bench/keyportctl/measured_run.h"
#include "bench/keyportctl/raw_reference.h"
#include "bench/keyportctl/token_keys.h"
#include "common/owned.h"
#include "tests/fixtures/cryptoki.h"
#include "tests/fixtures/programs.h"

namespace bench_ctl {
namespace {

using bench::policy_name;
using bench::zone_document;

// The token's label and user PIN, used alike by softhsm2-util, the setup session, both audits and
// conf.xml.
constexpr const char *kLabel = "bench";
constexpr const char *kPin = "1234";
// Number of policies written to policies.xml and passed to zone_document with the zone count.
constexpr long kPolicies = 100;

void write_text(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // The stream's state after writing covers both a failed open and a failed write.
    if (!out) die("cannot write " + path);
}

void exec(sqlite3 *db, const std::string &sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        die(sqlite3_errmsg(db));
    }
}

// A fresh key database, made as an operator makes one.
void make_database(const std::string &path) {
    // The old file is removed first, so "db init" always starts from nothing; its output is
    // discarded and any nonzero shell status ends the bench.
    std::filesystem::remove(path);
    const std::string command =
        std::string(VLM_KEYPORTCTL_PATH) + " --db file=" + path + " db init >/dev/null";
    if (std::system(command.c_str()) != 0) die("cannot make " + path);
}

// kPolicies Policy elements, named by policy_name for 0 to 99, otherwise identical.
std::string policy_document() {
    std::string text = "<?xml version=\"1.0\"?>\n<KASP>\n";
    for (long i = 0; i < kPolicies; ++i) {
        text += "<Policy name=\"" + policy_name(i) +
                "\"><Description>bench</Description><Denial><NSEC/></Denial><Keys><KSK>"
                "<Algorithm length=\"256\">13</Algorithm><Lifetime>P1Y</Lifetime><Repository>"
                "bench</Repository></KSK></Keys><Zone><SOA><Serial>keep</Serial></SOA></Zone>"
                "</Policy>\n";
    }
    return text + "</KASP>\n";
}

// The last line of a run's output.
std::string last_line(const std::string &out) {
    // Trailing newlines are dropped first. If no newline is left, rfind gives npos and npos + 1
    // wraps to 0, so the whole text is returned; e.g. "a\nb\n\n" gives "b".
    std::string text = out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text.substr(text.rfind('\n') + 1);
}

// Keeps the run with the least wall time, but the highest peak seen in any round. With round 1 at
// 2.0 s and 50 MB and round 2 at 1.5 s and 40 MB, it holds round 2's times with 50 MB.
struct best {
    measured_run run;
    bool any = false;
    void add(const measured_run &r) {
        if (!any || r.wall_seconds < run.wall_seconds) {
            // On the first add run.peak_kb is still 0, so the maximum is simply r's.
            const long peak = std::max(run.peak_kb, r.peak_kb);
            run = r;
            run.peak_kb = peak;
        } else {
            run.peak_kb = std::max(run.peak_kb, r.peak_kb);
        }
        // Output has already been checked by expect_line, so it is not kept.
        run.out.clear();
        any = true;
    }
};

void print_side(const char *what, const measured_run &run) {
    std::printf("  %-44s %8.2f s wall %8.2f s CPU %8.1f MB peak\n", what, run.wall_seconds,
                run.cpu_seconds, static_cast<double>(run.peak_kb) / 1024);
}

void print_ratio(const measured_run &ours, const measured_run &reference) {
    // Above 1 means keyportctl took more than the reference.
    std::printf("  %-44s %8.2f x wall %8.2f x CPU %8.2f x peak\n", "ratio keyportctl / reference",
                ours.wall_seconds / reference.wall_seconds,
                ours.cpu_seconds / reference.cpu_seconds,
                static_cast<double>(ours.peak_kb) / static_cast<double>(reference.peak_kb));
}

void expect_line(const measured_run &run, const std::string &expected, const char *what) {
    // Only the final line is compared, so progress lines before it do not matter.
    if (last_line(run.out) != expected) {
        die(std::string(what) + " ended with \"" + last_line(run.out) + "\", not \"" + expected +
            "\"");
    }
}

void bench_import(const std::string &self, const std::string &dir, long zones, long rounds) {
    const std::string policies = dir + "/policies.xml";
    const std::string zone_list = dir + "/zones.xml";
    write_text(policies, policy_document());
    write_text(zone_list, zone_document(zones, kPolicies));
    const std::string db = dir + "/import.db";
    const std::string entry = "file=" + db;
    // Each measured import starts from a database holding only the policies; this setup is
    // measured too, but only its status is checked.
    auto fresh_database = [&] {
        make_database(db);
        const measured_run setup =
            run_measured({VLM_KEYPORTCTL_PATH, "--db", entry, "import-policies", policies}, false);
        if (setup.status != 0) die("import-policies failed");
    };
    best reference, ours, again;
    // The reference must print exactly "zones: N created"; keyportctl appends its updated and
    // unchanged counts.
    const std::string created = "zones: " + std::to_string(zones) + " created";
    for (long round = 0; round < rounds; ++round) {
        fresh_database();
        measured_run r = run_measured({self, "--child", "import", db, zone_list}, true);
        if (r.status != 0) die("the reference import failed");
        expect_line(r, created, "the reference import");
        reference.add(r);

        fresh_database();
        measured_run o =
            run_measured({VLM_KEYPORTCTL_PATH, "--db", entry, "import-zones", zone_list}, true);
        if (o.status != 0) die("keyportctl import-zones failed");
        expect_line(o, created + ", 0 updated, 0 unchanged", "keyportctl import-zones");
        ours.add(o);

        // No fresh database here: this run re-imports into what keyportctl's import just filled,
        // so every zone must come out unchanged.
        measured_run a =
            run_measured({VLM_KEYPORTCTL_PATH, "--db", entry, "import-zones", zone_list}, true);
        if (a.status != 0) die("keyportctl import-zones (again) failed");
        expect_line(a, "zones: 0 created, 0 updated, " + std::to_string(zones) + " unchanged",
                    "keyportctl import-zones (again)");
        again.add(a);
    }
    std::printf(
        "import-zones: %ld zones under %ld policies into a fresh SQLite database, one "
        "transaction\n",
        zones, kPolicies);
    print_side("reference (libxml2 reader, SQLite prepared)", reference.run);
    print_side("keyportctl import-zones", ours.run);
    print_ratio(ours.run, reference.run);
    print_side("keyportctl import-zones again (unchanged)", again.run);
    // policies.xml stays until main removes the whole directory.
    std::filesystem::remove(db);
    std::filesystem::remove(zone_list);
}

// A token store of its own with `keys` pairs, and records of them.
void prepare_audit(const std::string &dir, long keys, long unmatched) {
    std::filesystem::create_directory(dir + "/tokens");
    // A configuration of its own keeps the token store inside the bench directory.
    write_text(dir + "/softhsm2.conf", "directories.tokendir = " + dir +
                                           "/tokens\nobjectstore.backend = file\n"
                                           "log.level = ERROR\n");
    // Overwriting SOFTHSM2_CONF here reaches softhsm2-util, the module loaded below and every
    // child started later.
    setenv("SOFTHSM2_CONF", (dir + "/softhsm2.conf").c_str(), 1);
    if (const std::string missing = vlm_test::missing_program("softhsm2-util"); !missing.empty()) {
        die(missing);
    }
    if (std::system(("softhsm2-util --init-token --free --label " + std::string(kLabel) +
                     " --pin " + kPin + " --so-pin 5678 >/dev/null")
                        .c_str()) != 0) {
        die("softhsm2-util failed");
    }
    {
        vlm_test::cryptoki_module module(VLM_SOFTHSM_MODULE);
        const auto slot = module.find_token(kLabel);
        CK_SESSION_HANDLE session = 0;
        // The slot is only dereferenced once the module loaded and the token was found.
        if (!module.ok() || !slot || module.open_user_session(*slot, kPin, &session) != CKR_OK) {
            die("cannot open the bench token");
        }
        add_key_pairs(module, session, 0, static_cast<uint32_t>(keys));
        // The module object is released at the end of this block, before the database work begins.
        module.get()->C_Logout(session);
        module.get()->C_CloseSession(session);
    }
    // Records of pairs unmatched..keys+unmatched-1: the first pairs are
    // orphans, the last records missing.
    const std::string db = dir + "/audit.db";
    make_database(db);
    // The records' policy (id 1), imported as an operator would.
    const std::string policy = dir + "/audit-policy.xml";
    write_text(policy,
               "<KASP>\n<Policy name=\"bench\"><Description>bench</Description><Denial>"
               "<NSEC/></Denial><Zone><SOA><Serial>keep</Serial></SOA></Zone></Policy>\n"
               "</KASP>\n");
    const std::string import = std::string(VLM_KEYPORTCTL_PATH) + " --db file=" + db +
                               " import-policies " + policy + " >/dev/null";
    if (std::system(import.c_str()) != 0) die("cannot import the audit's policy");
    sqlite3 *handle = nullptr;
    if (sqlite3_open(db.c_str(), &handle) != SQLITE_OK) die("open");
    // All inserts share one transaction, committed below.
    exec(handle, "BEGIN");
    sqlite3_stmt *insert = nullptr;
    // Every column but locator and role is fixed; policyId 1 is the policy just imported.
    if (sqlite3_prepare_v2(handle,
                           "INSERT INTO hsmKey (rev, policyId, locator, state, bits, algorithm, "
                           "role, inception, isRevoked, keyType, repository, backup) VALUES (1, 1, "
                           "?, 1, 256, 13, ?, 0, 0, 3, 'bench', 0)",
                           -1, &insert, nullptr) != SQLITE_OK) {
        die(sqlite3_errmsg(handle));
    }
    // With keys 10000 and unmatched 100, records run from key_id(100) to key_id(10099). Pairs 0 to
    // 99 are then unclaimed, and records 10000 to 10099 have no pair. The role alternates, 1 for
    // even n and 2 for odd.
    for (long n = unmatched; n < keys + unmatched; ++n) {
        const std::string id = key_id(static_cast<uint32_t>(n));
        // SQLITE_TRANSIENT makes SQLite copy the ID, since id is destroyed each iteration; reset
        // lets the statement run again with new bindings.
        sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 2, n % 2 == 0 ? 1 : 2);
        if (sqlite3_step(insert) != SQLITE_DONE) die(sqlite3_errmsg(handle));
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    exec(handle, "COMMIT");
    sqlite3_close(handle);
    // The repository named "bench" matches the repository column of the records inserted above.
    write_text(dir + "/conf.xml",
               std::string("<Configuration><RepositoryList><Repository name=\"bench\"><Module>") +
                   VLM_SOFTHSM_MODULE + "</Module><TokenLabel>" + kLabel + "</TokenLabel><PIN>" +
                   kPin + "</PIN></Repository></RepositoryList></Configuration>\n");
}

void bench_audit(const std::string &self, const std::string &dir, long keys, long rounds) {
    // At least one of each side is unmatched: 10 keys gives 10 / 100 = 0, raised to 1; 10000 gives
    // 100.
    const long unmatched = std::max(1L, keys / 100);
    prepare_audit(dir, keys, unmatched);
    const std::string db = dir + "/audit.db";
    // Worded as keyportctl words it; the reference follows.
    const std::string counts =
        std::to_string(unmatched) + " missing, " + std::to_string(unmatched) +
        (unmatched == 1 ? " orphan" : " orphans") + ", 0 differ, 0 unchecked";
    // Both sides hold keys entries, since the records are shifted by unmatched rather than
    // reduced.
    const std::string sizes =
        std::to_string(keys) + " records, " + std::to_string(keys) + " token keys";
    best reference, ours;
    for (long round = 0; round < rounds; ++round) {
        measured_run r =
            run_measured({self, "--child", "audit", VLM_SOFTHSM_MODULE, kLabel, kPin, db}, true);
        if (r.status != 0) die("the reference audit failed");
        // The reference prints "orphan" for exactly one orphan, as counts assumes.
        expect_line(r, "audit: " + sizes + ": " + counts, "the reference audit");
        reference.add(r);

        measured_run o = run_measured(
            {VLM_KEYPORTCTL_PATH, "-c", dir + "/conf.xml", "--db", "file=" + db, "audit"}, true);
        // A missing key gives status 3.
        if (o.status != 3) die("keyportctl audit failed");
        expect_line(o,
                    "audit: " + sizes + " in 1 token: " + std::to_string(unmatched) + " missing, " +
                        std::to_string(unmatched) + (unmatched == 1 ? " orphan" : " orphans") +
                        ", 0 stray public, 0 unfinished, 0 differ, 0 backup not done, 0 "
                        "unchecked, 0 not managed",
                    "keyportctl audit");
        ours.add(o);
    }
    std::printf("audit: %ld key pairs on SoftHSM against %ld records (%ld of each unmatched)\n",
                keys, keys, unmatched);
    print_side("reference (raw PKCS#11, one SQLite query)", reference.run);
    print_side("keyportctl audit", ours.run);
    print_ratio(ours.run, reference.run);
}

}  // namespace
}  // namespace bench_ctl

int main(int argc, char **argv) {
    using namespace bench_ctl;
    // A re-executed copy of this program enters here with exact argument counts and does one
    // reference job, without option parsing.
    if (argc == 5 && std::strcmp(argv[1], "--child") == 0 && std::strcmp(argv[2], "import") == 0) {
        return raw_import_zones(argv[3], argv[4]);
    }
    if (argc == 7 && std::strcmp(argv[1], "--child") == 0 && std::strcmp(argv[2], "audit") == 0) {
        return raw_audit(argv[3], argv[4], argv[5], argv[6]);
    }
    long zones = 100000;
    long keys = 10000;
    long rounds = 1;
    bench::parse(
        argc, argv,
        "keyportctl import-zones of N zones and audit of K keys, each beside the plain\n"
        "use of libxml2, SQLite and PKCS#11 for the same work; wall time, CPU time and\n"
        "peak memory of each side's process.",
        {bench::count("--zones", "N", "zones to import", &zones, 10, 1000000),
         bench::count("--keys", "K", "key pairs on the token and records", &keys, 10, 100000),
         bench::count("--rounds", "R", "rounds; the fastest counts", &rounds, 1, 20)});
    // execv does no PATH search, so the children re-run this program through the absolute path it
    // was started from.
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    char pattern[] = "/tmp/bench_keyportctl.XXXXXX";
    // mkdtemp replaces the XXXXXX in pattern in place, so dir names the directory made.
    if (mkdtemp(pattern) == nullptr) die("mkdtemp");
    const std::string dir = pattern;
    std::printf(
        "keyportctl beside the plain use of its libraries; each side a process of its "
        "own,\nthe fastest of %ld round(s), its CPU time, the highest peak resident set\n\n",
        rounds);
    bench_import(self, dir, zones, rounds);
    std::printf("\n");
    bench_audit(self, dir, keys, rounds);
    // Removes everything left, including the token store and audit.db.
    std::filesystem::remove_all(dir);
    return 0;
}
