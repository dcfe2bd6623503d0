// A kill sweep over a key's life between token and database. Each command
// that moves a key between them is run once with every PKCS#11 call
// (through the test module) and every sqlite3_step (through the preloaded
// killstep library) written to one trace; then, on a fresh copy of the same
// token and database each time, it is killed at each of those points in
// turn, as kill -9 or a power cut would stop it. After each kill the audit
// either passes with the state wholly as before or wholly as after the
// command, or names every key left half-way; one purge then makes it pass.
// The recorded key the command does not touch, and the key a refused
// command keeps, live through all of it whole.
#include <gtest/gtest.h>

#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "tests/fixtures/cryptoki.h"
#include "tests/fixtures/hex.h"
#include "tests/keyportctl/ctl_fixture.h"

namespace ctl_test {
namespace {

namespace fs = std::filesystem;

constexpr const char *kStep = "sqlite3_step";
constexpr int kKeysMissing = 3;
constexpr int kKeysUntidy = 4;

// The nth call of one function (a PKCS#11 function or sqlite3_step), at
// `index` (from 1) in the command's trace.
struct kill_point {
    std::string function;
    unsigned long nth;
    size_t index;
};

std::vector<std::string> read_lines(const std::string &path) {
    std::vector<std::string> lines;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

std::vector<kill_point> points_of(const std::vector<std::string> &trace) {
    std::map<std::string, unsigned long> seen;
    std::vector<kill_point> points;
    for (const std::string &function : trace) {
        points.push_back({function, ++seen[function], points.size() + 1});
    }
    return points;
}

// One key object as the token holds it, read past keyportctl.
struct object_view {
    bool is_private;
    std::string id;
    std::string label;
};

// The token's key objects and the operator's two listings.
struct observed {
    std::vector<object_view> objects;
    json keys;     // keys --json
    json records;  // db-keys --json
};

// The observation as sorted lines to compare, with each ID outside `known`
// (a key the command made) written "new" so that two runs' keys compare
// equal, and without the records' inception (the second it ran).
std::string normal_form(const observed &state, const std::set<std::string> &known) {
    const auto id_text = [&](const std::string &id) { return known.count(id) > 0 ? id : "new"; };
    std::vector<std::string> lines;
    for (const object_view &object : state.objects) {
        lines.push_back(std::string(object.is_private ? "private " : "public ") +
                        id_text(object.id) + " label " +
                        (object.label == object.id ? "=id" : object.label));
    }
    for (json key : state.keys["keys"]) {
        key["id"] = id_text(key["id"]);
        lines.push_back("key " + key.dump());
    }
    for (json record : state.records["keys"]) {
        record["id"] = id_text(record["id"]);
        record.erase("inception");
        lines.push_back("record " + record.dump());
    }
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string &line : lines) text += line + "\n";
    return text;
}

// Every ID the state holds, on the token or in a record.
std::set<std::string> ids_of(const observed &state) {
    std::set<std::string> ids;
    for (const object_view &object : state.objects) ids.insert(object.id);
    for (const json &record : state.records["keys"]) ids.insert(record["id"]);
    return ids;
}

// The audit's findings by list, each entry its ID with what the list says
// of what is left: worked out from the objects and records themselves for
// the expectation, read from the audit's JSON for the answer.
using findings_by_list = std::map<std::string, std::set<std::string>>;

std::string unfinished_entry(const std::string &id, size_t objects_left) {
    return id + " objects_left " + std::to_string(objects_left);
}
std::string orphan_entry(const std::string &id, bool public_key) {
    return id + (public_key ? " with public" : " alone");
}

// What the audit must report of a state: a record in delete is unfinished
// (with the objects of its key left), another record without its private
// key is missing (status 3); a private key no record names is an orphan,
// a public object without its private key (and no removal under way) a
// stray. Anything else makes status 4; nothing, 0.
struct verdict {
    findings_by_list lists;
    int status = 0;
};

verdict judge(const observed &state) {
    std::map<std::string, size_t> objects;
    std::set<std::string> private_keys, public_keys;
    for (const object_view &object : state.objects) {
        objects[object.id]++;
        (object.is_private ? private_keys : public_keys).insert(object.id);
    }
    std::map<std::string, std::string> records;
    for (const json &record : state.records["keys"]) records[record["id"]] = record["state"];
    verdict v;
    for (const char *list : {"missing", "orphans", "stray_public", "unfinished"}) v.lists[list];
    for (const auto &[id, record_state] : records) {
        if (record_state == "delete") {
            v.lists["unfinished"].insert(unfinished_entry(id, objects[id]));
        } else if (private_keys.count(id) == 0) {
            v.lists["missing"].insert(id);
        }
    }
    for (const std::string &id : private_keys) {
        if (records.count(id) == 0) {
            v.lists["orphans"].insert(orphan_entry(id, public_keys.count(id) > 0));
        }
    }
    for (const std::string &id : public_keys) {
        const auto record = records.find(id);
        if (private_keys.count(id) == 0 &&
            (record == records.end() || record->second != "delete")) {
            v.lists["stray_public"].insert(id);
        }
    }
    bool any = false;
    for (const auto &[list, entries] : v.lists) any = any || !entries.empty();
    v.status = !v.lists["missing"].empty() ? kKeysMissing : any ? kKeysUntidy : 0;
    return v;
}

findings_by_list reported(const json &audit) {
    findings_by_list lists;
    for (const json &entry : audit["missing"]) lists["missing"].insert(entry["id"]);
    for (const json &entry : audit["orphans"]) {
        lists["orphans"].insert(orphan_entry(entry["id"], entry["public_key"]));
    }
    for (const json &entry : audit["stray_public"]) lists["stray_public"].insert(entry["id"]);
    for (const json &entry : audit["unfinished"]) {
        lists["unfinished"].insert(unfinished_entry(entry["id"], entry["objects_left"]));
    }
    for (const char *list : {"missing", "orphans", "stray_public", "unfinished"}) lists[list];
    // Nothing a kill leaves differs from its record or waits for a backup.
    for (const char *list : {"mismatched", "backup_not_done", "unchecked", "not_managed"}) {
        for (const json &entry : audit[list]) lists[list].insert(entry["id"]);
    }
    return lists;
}

// One command swept: the key it works on (none, a key no record names, or
// a recorded one), its arguments ("KEY" stands for that key's ID) and how
// its whole run ends. A refused command must keep its key whole.
enum class subject { none, loose, recorded };

struct sweep_case {
    const char *name;
    subject key;
    std::vector<std::string> args;
    int status;
};

// Failures name the case, not its bytes.
void PrintTo(const sweep_case &sweep, std::ostream *out) {
    *out << sweep.name;
}

const sweep_case kCases[] = {
    {"GeneratePolicyKey",
     subject::none,
     {"generate", "--repository", "default", "--algorithm", "13", "--policy", "default", "--role",
      "ZSK"},
     0},
    {"RemoveLooseKey", subject::loose, {"remove", "KEY"}, 0},
    {"RemoveRecordedKeyRefused", subject::recorded, {"remove", "KEY"}, 1},
    {"RemoveForceRecordedKey", subject::recorded, {"remove", "--force", "KEY"}, 0},
    {"AdoptOrphan", subject::loose, {"adopt", "KEY", "--policy", "default", "--role", "ZSK"}, 0},
};

class KeyportctlKillSweepTest : public KeyportctlTest,
                                public ::testing::WithParamInterface<sweep_case> {
  protected:
    void SetUp() override {
        KeyportctlTest::SetUp();
        import_samples();
        bystander_ = generate({"--repository", "default", "--algorithm", "13", "--policy",
                               "default", "--role", "KSK"});
        ASSERT_FALSE(bystander_.empty());
        // The same token, reached through the test module.
        shim_config_ =
            write("shim.xml",
                  configuration_xml(repository_xml("default", kLabel, kPin, "", VLM_P11SHIM_PATH)));
        fs::create_directory(path("saved"));
    }

    // The files that hold the state: the token folder, the database and
    // any journal beside it.
    std::vector<std::string> state_files() const {
        return {store_.dir() + "/tokens", database(), database() + "-journal", database() + "-wal",
                database() + "-shm"};
    }
    void save_state() const {
        for (const std::string &file : state_files()) {
            const fs::path copy = path("saved") / fs::path(file).filename();
            fs::remove_all(copy);
            if (fs::exists(file)) fs::copy(file, copy, fs::copy_options::recursive);
        }
    }
    // Cheaper than a new token and database per point, and exact: the
    // token is its folder of object files, read afresh by each process.
    void restore_state() const {
        for (const std::string &file : state_files()) {
            const fs::path copy = path("saved") / fs::path(file).filename();
            fs::remove_all(file);
            if (fs::exists(copy)) fs::copy(copy, file, fs::copy_options::recursive);
        }
    }

    // The command through the test module with killstep preloaded, its
    // PKCS#11 calls and steps traced to `trace`; killed at `at` if given.
    ctl_run run_traced(const std::vector<std::string> &args, const std::string &trace,
                       const kill_point *at) const {
        std::remove(trace.c_str());
        std::vector<std::string> script = {"count " + trace};
        std::vector<std::string> environment = {
            "P11SHIM_SCRIPT=" + path("sweep.script"),
            "LD_PRELOAD=" + std::string(VLM_KILLSTEP_PATH), "KILLSTEP_COUNT=" + trace,
            // The sanitizer build wants its runtime first; the preloaded
            // library comes before it but calls nothing it checks.
            "ASAN_OPTIONS=" + asan_options() + "verify_asan_link_order=0"};
        if (at != nullptr && at->function == kStep) {
            environment.push_back("KILLSTEP_AT=" + std::to_string(at->nth));
        } else if (at != nullptr) {
            script.push_back("kill " + at->function + " " + std::to_string(at->nth));
        }
        std::string text;
        for (const std::string &line : script) text += line + "\n";
        write("sweep.script", text);
        std::vector<std::string> all = {"-c", shim_config_, "--db", "file=" + database()};
        all.insert(all.end(), args.begin(), args.end());
        return run_keyportctl_with(environment, all);
    }

    static std::string asan_options() {
        const char *options = std::getenv("ASAN_OPTIONS");
        return options != nullptr && *options != '\0' ? std::string(options) + ":" : "";
    }

    // The key objects of the fixture's token, read past keyportctl.
    std::vector<object_view> token_objects() const {
        std::vector<object_view> objects;
        vlm_test::cryptoki_module module(vlm_test::softhsm_module());
        EXPECT_TRUE(module.ok());
        const std::optional<CK_SLOT_ID> slot = module.find_token(kLabel);
        EXPECT_TRUE(slot.has_value());
        CK_SESSION_HANDLE session = 0;
        if (!slot || module.open_user_session(*slot, kPin, &session) != CKR_OK) {
            ADD_FAILURE() << "cannot open the token";
            return objects;
        }
        CK_FUNCTION_LIST_PTR p11 = module.get();
        for (CK_OBJECT_CLASS each : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
            CK_ATTRIBUTE find = {CKA_CLASS, &each, sizeof(each)};
            EXPECT_EQ(p11->C_FindObjectsInit(session, &find, 1), CKR_OK);
            CK_OBJECT_HANDLE handles[64];
            CK_ULONG found = 0;
            EXPECT_EQ(p11->C_FindObjects(session, handles, 64, &found), CKR_OK);
            EXPECT_EQ(p11->C_FindObjectsFinal(session), CKR_OK);
            for (CK_ULONG i = 0; i < found; ++i) {
                objects.push_back({each == CKO_PRIVATE_KEY,
                                   attribute(p11, session, handles[i], CKA_ID, true),
                                   attribute(p11, session, handles[i], CKA_LABEL, false)});
            }
        }
        p11->C_CloseSession(session);
        return objects;
    }

    static std::string attribute(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session,
                                 CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, bool as_hex) {
        CK_ATTRIBUTE length = {type, nullptr, 0};
        EXPECT_EQ(p11->C_GetAttributeValue(session, object, &length, 1), CKR_OK);
        std::string value(length.ulValueLen, '\0');
        CK_ATTRIBUTE read = {type, value.data(), value.size()};
        EXPECT_EQ(p11->C_GetAttributeValue(session, object, &read, 1), CKR_OK);
        return as_hex ? vlm_test::hex(
                            {reinterpret_cast<const unsigned char *>(value.data()), value.size()})
                      : value;
    }

    observed observe() const {
        const ctl_run keys = ctl({"keys", "--json"});
        EXPECT_EQ(keys.status, 0) << keys.err;
        const ctl_run records = ctl({"db-keys", "--json"});
        EXPECT_EQ(records.status, 0) << records.err;
        return {token_objects(), json_of(keys), json_of(records)};
    }

    // Key `id` is whole: both objects on the token and its record not in
    // delete.
    static void expect_whole(const observed &state, const std::string &id,
                             const std::string &when) {
        size_t objects = 0;
        for (const object_view &object : state.objects) {
            if (object.id == id) ++objects;
        }
        EXPECT_EQ(objects, 2u) << "key " << id << " " << when;
        bool recorded = false;
        for (const json &record : state.records["keys"]) {
            recorded = recorded || (record["id"] == id && record["state"] != "delete");
        }
        EXPECT_TRUE(recorded) << "key " << id << " " << when;
    }

    // The key the case works on: none (""), a loose one or a recorded one.
    std::string make_subject(subject kind) const {
        std::vector<std::string> args = {"--repository", "default", "--algorithm", "13"};
        if (kind == subject::recorded) {
            args.insert(args.end(), {"--policy", "default", "--role", "ZSK"});
        }
        return kind == subject::none ? "" : generate(args);
    }

    // The states a kill may end in, in normal form: before the command,
    // after its whole run, and before with what purge --orphans takes from
    // it (a killed command may leave its key an orphan, which that purge
    // destroys).
    struct reference_states {
        std::set<std::string> known;
        std::string before, after, before_purged;
    };

    // What one kill left: the audit's status and the outcome in words.
    struct point_result {
        int status;
        std::string outcome;
    };

    // Kills the command at `point` on the saved state and checks what it
    // left, then mends it with one purge when the audit asks for it.
    point_result sweep_point(const std::vector<std::string> &args, const kill_point &point,
                             const std::vector<std::string> &full_trace,
                             const reference_states &states,
                             const std::vector<std::string> &kept) const {
        restore_state();
        const std::string trace = path("trace");
        const ctl_run killed = run_traced(args, trace, &point);
        EXPECT_EQ(killed.status, kNoExitStatus) << "not killed: " << killed.out << killed.err;
        // The same path as the whole run up to the point: the sweep kills
        // where it means to.
        EXPECT_EQ(read_lines(trace),
                  std::vector<std::string>(full_trace.begin(), full_trace.begin() + point.index));

        const observed left = observe();
        for (const std::string &id : kept) expect_whole(left, id, "after the kill");
        const ctl_run audit = ctl({"audit", "--json"});
        const json found = json_of(audit);
        const verdict expected = judge(left);
        EXPECT_EQ(audit.status, expected.status) << audit.out << audit.err;
        EXPECT_EQ(reported(found), expected.lists) << audit.out;
        const std::string left_form = normal_form(left, states.known);
        if (audit.status == 0) {
            EXPECT_TRUE(left_form == states.before || left_form == states.after)
                << "clean, but neither as before nor as after:\n"
                << left_form;
            return {0, left_form == states.before ? "as before" : "as after"};
        }

        std::vector<std::string> purge = {"purge", "--yes"};
        if (!found["orphans"].empty()) purge.push_back("--orphans");
        const ctl_run purged = ctl(purge);
        EXPECT_EQ(purged.status, 0) << purged.out << purged.err;
        const ctl_run again = ctl({"audit"});
        EXPECT_EQ(again.status, 0) << "after " << joined(purge) << ":\n" << again.out;
        const observed mended = observe();
        for (const std::string &id : kept) expect_whole(mended, id, "after the purge");
        const std::string mended_form = normal_form(mended, states.known);
        EXPECT_TRUE(mended_form == states.before || mended_form == states.after ||
                    mended_form == states.before_purged)
            << joined(purge) << " mended it to neither before nor after:\n"
            << mended_form;
        const char *mended_to = mended_form == states.after    ? "after"
                                : mended_form == states.before ? "before"
                                                               : "before without its orphan";
        return {audit.status, "left, " + joined(purge) + " to " + mended_to};
    }

    static std::string joined(const std::vector<std::string> &words) {
        std::string line;
        for (const std::string &word : words) line += (line.empty() ? "" : " ") + word;
        return line;
    }

    std::string bystander_;
    std::string shim_config_;
};

// Counts as "3 x2, 4 x5" and "as before 40, as after 3".
template <typename Key>
std::string tally(const std::map<Key, size_t> &counts, const char *between) {
    std::string text;
    for (const auto &[what, count] : counts) {
        std::ostringstream line;
        line << what << between << count;
        text += (text.empty() ? "" : ", ") + line.str();
    }
    return text;
}

TEST_P(KeyportctlKillSweepTest, KilledAtEveryPoint) {
    const sweep_case &sweep = GetParam();
    const std::string key = make_subject(sweep.key);
    std::vector<std::string> args = sweep.args;
    std::replace(args.begin(), args.end(), std::string("KEY"), key);
    // What a command never touches, or refuses to touch, stays whole.
    std::vector<std::string> kept = {bystander_};
    if (sweep.status != 0) kept.push_back(key);

    save_state();
    reference_states states;
    const observed before = observe();
    states.known = ids_of(before);
    states.before = normal_form(before, states.known);
    ASSERT_EQ(ctl({"purge", "--orphans", "--yes"}).status, 0);
    states.before_purged = normal_form(observe(), states.known);
    restore_state();

    const std::string trace = path("trace");
    const ctl_run whole = run_traced(args, trace, nullptr);
    ASSERT_EQ(whole.status, sweep.status) << joined(args) << "\n" << whole.err;
    if (sweep.status == 0 && sweep.key != subject::none) {
        EXPECT_EQ(whole.out, key + "\n");
    }
    states.after = normal_form(observe(), states.known);
    // A refusal changes nothing; a command that went through changed
    // something, and left nothing for the audit.
    EXPECT_EQ(states.after == states.before, sweep.status != 0);
    ASSERT_EQ(ctl({"audit"}).status, 0);
    const std::vector<std::string> full_trace = read_lines(trace);
    const std::vector<kill_point> points = points_of(full_trace);
    ASSERT_FALSE(points.empty());

    std::map<int, size_t> statuses;
    std::map<std::string, size_t> outcomes;
    size_t steps = 0;
    for (const kill_point &point : points) {
        SCOPED_TRACE(joined(args) + " killed at " + point.function + " #" +
                     std::to_string(point.nth) + " (point " + std::to_string(point.index) + ")");
        if (point.function == kStep) ++steps;
        const point_result result = sweep_point(args, point, full_trace, states, kept);
        statuses[result.status]++;
        outcomes[result.outcome]++;
        // One point's failures tell the fault; the rest would repeat it.
        if (HasFailure()) break;
    }
    RecordProperty("points", static_cast<int>(points.size()));
    RecordProperty("sqlite3_steps", static_cast<int>(steps));
    RecordProperty("audit_statuses", tally(statuses, " x"));
    std::printf(
        "kill sweep: %s (%s): %zu points (%zu PKCS#11 calls, %zu sqlite3_step); audit %s; %s\n",
        sweep.name, joined(sweep.args).c_str(), points.size(), points.size() - steps, steps,
        tally(statuses, " x").c_str(), tally(outcomes, " ").c_str());
}

INSTANTIATE_TEST_SUITE_P(Commands, KeyportctlKillSweepTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<sweep_case> &each) {
                             return std::string(each.param.name);
                         });

}  // namespace
}  // namespace ctl_test
