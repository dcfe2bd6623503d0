// Importing a policy file and a zone list into a fresh database in one
// transaction: the list importer keyportctl runs (import_policy_list and
// import_zone_list, which create or update) and the object model against
// raw SQLite doing the same work with statements prepared once: each policy
// and each zone looked up by its name (a stored one would be updated), each
// zone's policy looked up by name, then the insert.
//
// Both sides read the documents the same way, as a stream of elements
// (xmlTextReader, each element expanded in turn), so the difference is
// what happens to an element: the raw side reads its texts with plain
// libxml2 calls and binds them; ours goes through the importers and the
// records. Each side runs in a child process of its own, on a database
// file of its own made from scripts/testdb.sql, so that its peak memory is
// its own (the growth of the child's resident set over its start, with the
// documents already read). Times
// are CPU times of the importing thread (the machine is shared); the best
// of the rounds counts. The two databases must end up with the same rows.
#include <libxml/xmlreader.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "bench/common/bench_args.h"
#include "bench/common/bench_measure.h"
#include "bench/common/documents.h"
#include "bench/common/raw_zone.h"
#include "common/duration.h"
#include "common/owned.h"
#include "db/db.h"
#include "objects/import_list.h"

namespace {

using bench::cpu_now;
using bench::policy_name;
using bench::zone_document;

void fail(const char *what) {
    std::fprintf(stderr, "bench_import: %s\n", what);
    std::exit(1);
}

// A figure of /proc/self/status in kB: VmRSS now, VmHWM its peak so far.
long status_kb(const char *field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t length = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, length, field) == 0 && line[length] == ':') {
            return std::strtol(line.c_str() + length + 1, nullptr, 10);
        }
    }
    return 0;
}

// Read straight into its string: a copy on the way would raise the peak
// the child measures from.
std::string read_text(const std::string &path) {
    std::string text;
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return text;
    if (std::fseek(file, 0, SEEK_END) == 0) {
        const long size = std::ftell(file);
        std::rewind(file);
        if (size > 0) {
            text.resize(static_cast<size_t>(size));
            text.resize(std::fread(text.data(), 1, text.size(), file));
        }
    }
    std::fclose(file);
    return text;
}

void write_text(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) fail("cannot write a document");
}

// The documents -----------------------------------------------------------------

std::string policy_document(long policies) {
    std::string text = "<?xml version=\"1.0\"?>\n<PolicyList>\n";
    for (long i = 0; i < policies; ++i) {
        const std::string name = policy_name(i);
        text += "<Policy name=\"" + name + "\"><Description>Generated policy " + name +
                "</Description><Signatures><Resign>PT2H</Resign><Refresh>P3D</Refresh>"
                "<Validity><Default>P14D</Default><Denial>P14D</Denial><Keyset>P7D</Keyset>"
                "</Validity><Jitter>PT12H</Jitter><InceptionOffset>PT3600S</InceptionOffset>"
                "<MaxZoneTTL>P1D</MaxZoneTTL></Signatures><Denial><NSEC3><TTL>PT3600S</TTL>"
                "<OptOut/><Resalt>P100D</Resalt><Hash><Algorithm>1</Algorithm><Iterations>5"
                "</Iterations><Salt length=\"8\"/></Hash></NSEC3></Denial><Keys><TTL>PT3600S"
                "</TTL><RetireSafety>PT3600S</RetireSafety><PublishSafety>PT3600S</PublishSafety>"
                "<Purge>P14D</Purge>"
                "<KSK><Algorithm length=\"2048\">8</Algorithm><Lifetime>P1Y</Lifetime>"
                "<Repository>SoftHSM</Repository><KskRollType>KskDoubleDS</KskRollType></KSK>"
                "<ZSK><Algorithm length=\"1024\">8</Algorithm><Lifetime>P90D</Lifetime>"
                "<Repository>SoftHSM</Repository><Standby>1</Standby></ZSK>"
                "<KSK><Algorithm length=\"256\">13</Algorithm><Lifetime>P1Y</Lifetime>"
                "<Repository>SoftHSM</Repository><RFC5011/></KSK>"
                "<ZSK><Algorithm length=\"256\">13</Algorithm><Lifetime>P90D</Lifetime>"
                "<Repository>SoftHSM</Repository><ZskRollType>ZskDoubleSignature</ZskRollType>"
                "</ZSK></Keys><Zone><PropagationDelay>PT9999S</PropagationDelay><SOA><TTL>"
                "PT3600S</TTL><Minimum>PT3600S</Minimum><Serial>unixtime</Serial></SOA></Zone>"
                "<Parent><RegistrationDelay>P1D</RegistrationDelay><PropagationDelay>PT9999S"
                "</PropagationDelay><DS><TTL>PT3600S</TTL></DS><SOA><TTL>PT172800S</TTL>"
                "<Minimum>PT10800S</Minimum></SOA></Parent></Policy>\n";
    }
    return text + "</PolicyList>\n";
}

// The raw side ------------------------------------------------------------------

using statement_ptr = vlm::owned<sqlite3_stmt, sqlite3_finalize>;

using bench::named;
using bench::raw_text;
using bench::xml_text;
using reader_ptr = vlm::owned<xmlTextReader, xmlFreeTextReader>;

uint32_t seconds_of(const char *period) {
    vlm::owned<duration_type, duration_cleanup> duration(duration_create_from_string(period));
    if (duration == nullptr) fail("a period does not parse");
    return static_cast<uint32_t>(duration_to_seconds(duration.get()));
}

statement_ptr prepare(sqlite3 *db, const char *sql) {
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
    return statement_ptr(statement);
}

void step_done(sqlite3 *db, sqlite3_stmt *statement) {
    if (sqlite3_step(statement) != SQLITE_DONE) fail(sqlite3_errmsg(db));
    sqlite3_reset(statement);
}

struct memory_input {
    const std::string *text;
    size_t position = 0;
};

// The document in pieces: a reader made for memory would copy all of it.
int read_piece(void *context, char *buffer, int length) {
    memory_input &input = *static_cast<memory_input *>(context);
    const size_t piece = std::min(input.text->size() - input.position, static_cast<size_t>(length));
    std::memcpy(buffer, input.text->data() + input.position, piece);
    input.position += piece;
    return static_cast<int>(piece);
}

int end_input(void *) {
    return 0;
}

// Calls `visit` with each element child of the root, expanded.
template <typename Visit>
void stream(const std::string &text, Visit visit) {
    memory_input input{&text};
    reader_ptr reader(
        xmlReaderForIO(read_piece, end_input, &input, nullptr, nullptr, kImportParseOptions));
    if (reader == nullptr) fail("xmlReaderForIO");
    int status = xmlTextReaderRead(reader.get());
    while (status == 1) {
        if (xmlTextReaderNodeType(reader.get()) == XML_READER_TYPE_ELEMENT &&
            xmlTextReaderDepth(reader.get()) == 1) {
            xmlNode *element = xmlTextReaderExpand(reader.get());
            if (element == nullptr) fail("xmlTextReaderExpand");
            visit(element);
            status = xmlTextReaderNext(reader.get());
        } else {
            status = xmlTextReaderRead(reader.get());
        }
    }
    if (status != 0) fail("the document does not read");
}

// The policy columns after "id" and "rev", in schema order, and where the
// importer's element tree puts each.
enum class conversion { text, period, number, presence, salt_length };
struct policy_path {
    const char *path;
    int column;  // 0-based in kPolicyColumns
    conversion how;
};

constexpr const char *kPolicyColumns[] = {"name",
                                          "description",
                                          "signaturesResign",
                                          "signaturesRefresh",
                                          "signaturesJitter",
                                          "signaturesInceptionOffset",
                                          "signaturesValidityDefault",
                                          "signaturesValidityDenial",
                                          "signaturesValidityKeyset",
                                          "signaturesMaxZoneTtl",
                                          "denialType",
                                          "denialOptout",
                                          "denialTtl",
                                          "denialResalt",
                                          "denialAlgorithm",
                                          "denialIterations",
                                          "denialSaltLength",
                                          "denialSalt",
                                          "denialSaltLastChange",
                                          "keysTtl",
                                          "keysRetireSafety",
                                          "keysPublishSafety",
                                          "keysShared",
                                          "keysPurgeAfter",
                                          "zonePropagationDelay",
                                          "zoneSoaTtl",
                                          "zoneSoaMinimum",
                                          "zoneSoaSerial",
                                          "parentRegistrationDelay",
                                          "parentPropagationDelay",
                                          "parentDsTtl",
                                          "parentSoaTtl",
                                          "parentSoaMinimum",
                                          "passthrough"};
constexpr int kPolicyColumnCount = sizeof kPolicyColumns / sizeof kPolicyColumns[0];

constexpr policy_path kPolicyPaths[] = {
    {"Description", 1, conversion::text},
    {"Signatures/Resign", 2, conversion::period},
    {"Signatures/Refresh", 3, conversion::period},
    {"Signatures/Jitter", 4, conversion::period},
    {"Signatures/InceptionOffset", 5, conversion::period},
    {"Signatures/Validity/Default", 6, conversion::period},
    {"Signatures/Validity/Denial", 7, conversion::period},
    {"Signatures/Validity/Keyset", 8, conversion::period},
    {"Signatures/MaxZoneTTL", 9, conversion::period},
    {"Denial/NSEC3/OptOut", 11, conversion::presence},
    {"Denial/NSEC3/TTL", 12, conversion::period},
    {"Denial/NSEC3/Resalt", 13, conversion::period},
    {"Denial/NSEC3/Hash/Algorithm", 14, conversion::number},
    {"Denial/NSEC3/Hash/Iterations", 15, conversion::number},
    {"Denial/NSEC3/Hash/Salt", 16, conversion::salt_length},
    {"Keys/TTL", 19, conversion::period},
    {"Keys/RetireSafety", 20, conversion::period},
    {"Keys/PublishSafety", 21, conversion::period},
    {"Keys/ShareKeys", 22, conversion::presence},
    {"Keys/Purge", 23, conversion::period},
    {"Zone/PropagationDelay", 24, conversion::period},
    {"Zone/SOA/TTL", 25, conversion::period},
    {"Zone/SOA/Minimum", 26, conversion::period},
    {"Parent/RegistrationDelay", 28, conversion::period},
    {"Parent/PropagationDelay", 29, conversion::period},
    {"Parent/DS/TTL", 30, conversion::period},
    {"Parent/SOA/TTL", 31, conversion::period},
    {"Parent/SOA/Minimum", 32, conversion::period},
};

constexpr const char *kSerials[] = {"counter", "datecounter", "unixtime", "keep"};

struct raw_policy {
    std::string texts[kPolicyColumnCount];
    int64_t numbers[kPolicyColumnCount] = {};
};

void read_policy_tree(const xmlNode *parent, const std::string &prefix, raw_policy &policy) {
    for (const xmlNode *node = parent->children; node != nullptr; node = node->next) {
        if (node->type != XML_ELEMENT_NODE) continue;
        const std::string path = prefix + reinterpret_cast<const char *>(node->name);
        if (path == "Denial/NSEC") policy.numbers[10] = 0;
        if (path == "Denial/NSEC3") policy.numbers[10] = 1;
        if (path == "Zone/SOA/Serial") {
            xml_text serial(xmlNodeGetContent(node));
            for (int i = 0; i < 4; ++i) {
                if (std::strcmp(kSerials[i], raw_text(serial)) == 0) policy.numbers[27] = i;
            }
            continue;
        }
        if (path.rfind("Keys/", 0) == 0 && path.size() == 8 && path.compare(6, 2, "SK") == 0) {
            continue;  // a key, read on its own
        }
        bool leaf = false;
        for (const policy_path &known : kPolicyPaths) {
            if (path != known.path) continue;
            leaf = true;
            if (known.how == conversion::presence) {
                policy.numbers[known.column] = 1;
            } else if (known.how == conversion::salt_length) {
                xml_text length(xmlGetProp(node, BAD_CAST "length"));
                policy.numbers[known.column] = std::atoi(raw_text(length));
            } else {
                xml_text text(xmlNodeGetContent(node));
                if (known.how == conversion::text) {
                    policy.texts[known.column] = raw_text(text);
                } else if (known.how == conversion::number) {
                    policy.numbers[known.column] = std::atoi(raw_text(text));
                } else {
                    policy.numbers[known.column] = seconds_of(raw_text(text));
                }
            }
        }
        if (!leaf) read_policy_tree(node, path + "/", policy);
    }
}

struct raw_statements {
    statement_ptr insert_policy;
    statement_ptr insert_key;
    statement_ptr find_policy;
    statement_ptr find_zone;
    statement_ptr insert_zone;
};

// Whether `find` finds a row by `name`: the database is fresh, so none is.
void expect_new(sqlite3_stmt *find, const char *name) {
    sqlite3_bind_text(find, 1, name, -1, SQLITE_STATIC);
    if (sqlite3_step(find) != SQLITE_DONE) fail("a name of the documents is already stored");
    sqlite3_reset(find);
}

std::string insert_sql(const char *table, const char *const *columns, int count) {
    std::string sql = std::string("INSERT INTO \"") + table + "\" (";
    for (int i = 0; i < count; ++i) sql += std::string("\"") + columns[i] + "\", ";
    sql += "\"rev\") VALUES (";
    for (int i = 0; i < count; ++i) sql += "?, ";
    return sql + "1)";
}

constexpr const char *kKeyColumns[] = {"policyId", "role",       "algorithm", "bits",
                                       "lifetime", "repository", "standby",   "manualRollover",
                                       "rfc5011",  "minimize"};
constexpr const char *kZoneColumns[] = {"policyId",
                                        "name",
                                        "signconfNeedsWriting",
                                        "signconfPath",
                                        "nextChange",
                                        "ttlEndDs",
                                        "ttlEndDk",
                                        "ttlEndRs",
                                        "rollKskNow",
                                        "rollZskNow",
                                        "rollCskNow",
                                        "inputAdapterType",
                                        "inputAdapterUri",
                                        "outputAdapterType",
                                        "outputAdapterUri",
                                        "nextKskRoll",
                                        "nextZskRoll",
                                        "nextCskRoll"};

void insert_raw_key(sqlite3 *db, sqlite3_stmt *insert, sqlite3_int64 policy_id,
                    const xmlNode *node) {
    const int role = named(node, "KSK") ? 1 : named(node, "ZSK") ? 2 : 3;
    int64_t algorithm = 0, bits = 0, lifetime = 0, standby = 0, manual = 0, rfc5011 = 0;
    int64_t minimize = role == 1 ? 4 : role == 2 ? 1 : 5;
    std::string repository;
    for (const xmlNode *child = node->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE) continue;
        if (named(child, "Algorithm")) {
            xml_text length(xmlGetProp(child, BAD_CAST "length"));
            if (length != nullptr) bits = std::atoi(raw_text(length));
            xml_text text(xmlNodeGetContent(child));
            algorithm = std::atoi(raw_text(text));
        } else if (named(child, "Lifetime")) {
            xml_text text(xmlNodeGetContent(child));
            lifetime = seconds_of(raw_text(text));
        } else if (named(child, "Repository")) {
            xml_text text(xmlNodeGetContent(child));
            repository = raw_text(text);
        } else if (named(child, "Standby")) {
            xml_text text(xmlNodeGetContent(child));
            standby = std::atoi(raw_text(text));
        } else if (named(child, "ManualRollover")) {
            manual = 1;
        } else if (named(child, "RFC5011")) {
            rfc5011 = 1;
        } else if (named(child, "KskRollType") || named(child, "ZskRollType")) {
            xml_text text(xmlNodeGetContent(child));
            const std::string type = raw_text(text);
            minimize = type == "KskDoubleDS"          ? 2
                       : type == "KskDoubleSignature" ? 4
                       : type == "ZskPrePublication"  ? 1
                       : type == "ZskDoubleRRsig"     ? 2
                                                      : 0;
        }
    }
    const int64_t numbers[] = {policy_id, role, algorithm, bits, lifetime};
    for (int i = 0; i < 5; ++i) sqlite3_bind_int64(insert, i + 1, numbers[i]);
    sqlite3_bind_text(insert, 6, repository.c_str(), -1, SQLITE_TRANSIENT);
    const int64_t rest[] = {standby, manual, rfc5011, minimize};
    for (int i = 0; i < 4; ++i) sqlite3_bind_int64(insert, i + 7, rest[i]);
    step_done(db, insert);
}

void import_raw_policies(sqlite3 *db, raw_statements &raw, const std::string &text) {
    stream(text, [&](xmlNode *element) {
        raw_policy policy;
        policy.numbers[9] = 86400;  // the default maximum zone TTL
        xml_text name(xmlGetProp(element, BAD_CAST "name"));
        policy.texts[0] = raw_text(name);
        expect_new(raw.find_policy.get(), raw_text(name));
        read_policy_tree(element, "", policy);
        for (const xmlNode *node = element->children; node != nullptr; node = node->next) {
            if (named(node, "Passthrough")) policy.numbers[33] = 1;
        }
        sqlite3_stmt *insert = raw.insert_policy.get();
        for (int column = 0; column < kPolicyColumnCount; ++column) {
            if (column == 0 || column == 1 || column == 17) {
                sqlite3_bind_text(insert, column + 1, policy.texts[column].c_str(), -1,
                                  SQLITE_TRANSIENT);
            } else {
                sqlite3_bind_int64(insert, column + 1, policy.numbers[column]);
            }
        }
        step_done(db, insert);
        const sqlite3_int64 id = sqlite3_last_insert_rowid(db);
        for (const xmlNode *keys = element->children; keys != nullptr; keys = keys->next) {
            if (!named(keys, "Keys")) continue;
            for (const xmlNode *node = keys->children; node != nullptr; node = node->next) {
                if (named(node, "KSK") || named(node, "ZSK") || named(node, "CSK")) {
                    insert_raw_key(db, raw.insert_key.get(), id, node);
                }
            }
        }
    });
}

void import_raw_zones(sqlite3 *db, raw_statements &raw, const std::string &text) {
    sqlite3_stmt *find = raw.find_policy.get();
    sqlite3_stmt *insert = raw.insert_zone.get();
    stream(text, [&](xmlNode *element) {
        xml_text name(xmlGetProp(element, BAD_CAST "name"));
        expect_new(raw.find_zone.get(), raw_text(name));
        const bench::raw_zone zone = bench::read_raw_zone(element);
        sqlite3_bind_text(find, 1, raw_text(zone.policy), -1, SQLITE_STATIC);
        if (sqlite3_step(find) != SQLITE_ROW) fail("a zone's policy is not stored");
        const sqlite3_int64 policy_id = sqlite3_column_int64(find, 0);
        sqlite3_reset(find);

        bench::bind_raw_zone(insert, policy_id, name, zone);
        step_done(db, insert);
    });
}

// One side's run ----------------------------------------------------------------

struct result {
    double policy_seconds = 0;
    double zone_seconds = 0;
    long peak_kb = 0;  // resident growth over the start, documents read
    unsigned long long digest = 0;
};

void exec(sqlite3 *db, const char *sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
}

std::string read_schema() {
    const std::string text = read_text(VLM_TESTDB_SQL);
    if (text.empty()) fail("cannot read scripts/testdb.sql");
    return text;
}

// Every row of the three tables the import fills, hashed, so that the two
// sides can be shown to have stored the same thing.
unsigned long long digest_of(const std::string &path) {
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        fail("cannot open the database to check it");
    }
    unsigned long long hash = 1469598103934665603ull;
    for (const char *sql :
         {"SELECT * FROM policy ORDER BY id", "SELECT * FROM policyKey ORDER BY id",
          "SELECT * FROM zone ORDER BY id"}) {
        statement_ptr statement = prepare(db, sql);
        while (sqlite3_step(statement.get()) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(statement.get()); ++i) {
                const unsigned char *text = sqlite3_column_text(statement.get(), i);
                for (const unsigned char *c = text; c != nullptr && *c != 0; ++c) {
                    hash = (hash ^ *c) * 1099511628211ull;
                }
                hash = (hash ^ 0xff) * 1099511628211ull;
            }
        }
    }
    sqlite3_close(db);
    return hash;
}

result run_raw(const std::string &path, const std::string &policies, const std::string &zones) {
    result r;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        fail("open");
    }
    double start = cpu_now();
    exec(db, "BEGIN");
    raw_statements raw;
    raw.insert_policy =
        prepare(db, insert_sql("policy", kPolicyColumns, kPolicyColumnCount).c_str());
    raw.insert_key = prepare(db, insert_sql("policyKey", kKeyColumns, 10).c_str());
    raw.find_policy = prepare(db, "SELECT \"id\" FROM \"policy\" WHERE \"name\" = ?");
    raw.find_zone = prepare(db, "SELECT \"id\" FROM \"zone\" WHERE \"name\" = ?");
    raw.insert_zone = prepare(db, insert_sql("zone", kZoneColumns, 18).c_str());
    import_raw_policies(db, raw, policies);
    r.policy_seconds = cpu_now() - start;
    start = cpu_now();
    import_raw_zones(db, raw, zones);
    raw = raw_statements{};
    exec(db, "COMMIT");
    r.zone_seconds = cpu_now() - start;
    sqlite3_close(db);
    return r;
}

db_configuration_t *entry(const char *name, const char *value) {
    db_configuration_t *configuration = db_configuration_new();
    db_configuration_set_name(configuration, name);
    db_configuration_set_value(configuration, value);
    return configuration;
}

result run_ours(const std::string &path, const std::string &policies, const std::string &zones) {
    result r;
    db_configuration_list_t *configuration_list = db_configuration_list_new();
    db_configuration_list_add(configuration_list, entry("backend", "sqlite"));
    db_configuration_list_add(configuration_list, entry("file", path.c_str()));
    db_connection_t *connection = db_connection_new();
    db_connection_set_configuration_list(connection, configuration_list);
    if (db_connection_setup(connection) != DB_OK || db_connection_connect(connection) != DB_OK) {
        fail("connect");
    }
    double start = cpu_now();
    if (db_connection_transaction_begin(connection) != DB_OK) fail("begin");
    import_report report;
    if (import_policy_list(connection, policies.data(), policies.size(), {}, &report) != DB_OK) {
        fail(("import_policy_list: " + report.failure.why.reason).c_str());
    }
    r.policy_seconds = cpu_now() - start;
    start = cpu_now();
    if (import_zone_list(connection, zones.data(), zones.size(), {}, &report) != DB_OK) {
        fail(("import_zone_list: " + report.failure.why.reason).c_str());
    }
    if (db_connection_transaction_commit(connection) != DB_OK) fail("commit");
    r.zone_seconds = cpu_now() - start;
    db_connection_free(connection);
    db_configuration_list_free(configuration_list);
    return r;
}

// The child's part: one side on the database the parent made, the result
// written to `fd`. A process of its own, started by exec, so that its peak
// resident set (VmHWM) is this side's alone: a forked copy of the parent
// would carry the parent's heap, whose free memory a side could reuse
// unseen.
int run_child(const char *side, const char *folder, const char *fd_text) {
    const std::string dir = folder;
    const std::string policies = read_text(dir + "/policies.xml");
    const std::string zones = read_text(dir + "/zones.xml");
    const std::string path = dir + "/" + side + ".db";
    const bool ours = std::strcmp(side, "ours") == 0;
    const long start_kb = status_kb("VmRSS");
    result r = ours ? run_ours(path, policies, zones) : run_raw(path, policies, zones);
    r.peak_kb = status_kb("VmHWM") - start_kb;
    r.digest = digest_of(path);
    const int fd = std::atoi(fd_text);
    if (write(fd, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) fail("cannot report");
    return 0;
}

// Runs one side in a new process on a fresh database file.
result run_side(const char *self, bool ours, const std::string &folder, const std::string &schema) {
    const char *side = ours ? "ours" : "raw";
    const std::string path = folder + "/" + side + ".db";
    unlink(path.c_str());
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) fail("create");
    exec(db, schema.c_str());
    sqlite3_close(db);

    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) fail("pipe");
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) fail("fork");
    if (child == 0) {
        close(pipe_ends[0]);
        const std::string fd = std::to_string(pipe_ends[1]);
        execl(self, self, "--child", side, folder.c_str(), fd.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(pipe_ends[1]);
    result r;
    const bool got = read(pipe_ends[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
    close(pipe_ends[0]);
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        !got) {
        fail(ours ? "our side failed" : "the raw side failed");
    }
    unlink(path.c_str());
    return r;
}

struct best {
    double policy_seconds = 1e9;
    double zone_seconds = 1e9;
    long peak_kb = 0;
    void add(const result &r) {
        policy_seconds = std::min(policy_seconds, r.policy_seconds);
        zone_seconds = std::min(zone_seconds, r.zone_seconds);
        peak_kb = std::max(peak_kb, r.peak_kb);
    }
};

// Best of `rounds` rounds of both sides, interleaved.
void compare(const char *self, long zones, long policies, long rounds, const std::string &folder,
             const std::string &schema, best &raw, best &ours) {
    write_text(folder + "/policies.xml", policy_document(policies));
    write_text(folder + "/zones.xml", zone_document(zones, policies));
    for (long round = 0; round < rounds; ++round) {
        const result r = run_side(self, false, folder, schema);
        const result o = run_side(self, true, folder, schema);
        if (r.digest != o.digest) fail("the two sides stored different rows");
        raw.add(r);
        ours.add(o);
    }
    unlink((folder + "/policies.xml").c_str());
    unlink((folder + "/zones.xml").c_str());
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 5 && std::strcmp(argv[1], "--child") == 0) {
        return run_child(argv[2], argv[3], argv[4]);
    }
    long zones = 100000;
    long policies = 1000;
    long rounds = 3;
    bench::parse(argc, argv,
                 "A policy file (POLICIES policies of 4 keys each) and a zone list (ZONES zones)\n"
                 "imported into a fresh database in one transaction: the importers and the\n"
                 "object model beside raw SQLite with statements prepared once. Each side runs\n"
                 "in a child process; CPU time, best of ROUNDS rounds; peak memory is the\n"
                 "child's resident growth. The zones are also imported at a tenth of ZONES\n"
                 "to show how the time grows.",
                 {bench::count("--zones", "ZONES", "zones in the zone list", &zones, 1000, 1000000),
                  bench::count("--policies", "POLICIES", "policies in the policy file", &policies,
                               1, 100000),
                  bench::count("--rounds", "ROUNDS", "rounds of each side", &rounds, 1, 100)});

    char folder_template[] = "/tmp/bench_import.XXXXXX";
    if (mkdtemp(folder_template) == nullptr) fail("mkdtemp");
    const std::string folder = folder_template;
    const std::string schema = read_schema();

    best raw_tenth, ours_tenth, raw, ours;
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) fail("cannot find this program");
    self[length] = '\0';
    compare(self, zones / 10, policies, rounds, folder, schema, raw_tenth, ours_tenth);
    compare(self, zones, policies, rounds, folder, schema, raw, ours);
    rmdir(folder.c_str());

    const double thousands = static_cast<double>(zones) / 1000.0;
    std::printf("bench_import: %ld policies of 4 keys, %ld zones, one transaction; best of %ld\n",
                policies, zones, rounds);
    std::printf(
        "                               policies     zones  per 1,000 zones  peak memory\n");
    std::printf("  raw sqlite3, prepared once  %8.1f ms %8.1f ms %10.2f ms %9.1f MB\n",
                raw.policy_seconds * 1e3, raw.zone_seconds * 1e3,
                raw.zone_seconds * 1e3 / thousands, static_cast<double>(raw.peak_kb) / 1024.0);
    std::printf("  importers + object model    %8.1f ms %8.1f ms %10.2f ms %9.1f MB\n",
                ours.policy_seconds * 1e3, ours.zone_seconds * 1e3,
                ours.zone_seconds * 1e3 / thousands, static_cast<double>(ours.peak_kb) / 1024.0);
    const double ratio =
        (ours.policy_seconds + ours.zone_seconds) / (raw.policy_seconds + raw.zone_seconds);
    std::printf("  ratio %.2fx overall, %.2fx for the zones (target <= 3x)\n", ratio,
                ours.zone_seconds / raw.zone_seconds);
    std::printf("  growth from %ld to %ld zones: %.2fx ours, %.2fx raw (target <= 11x)\n",
                zones / 10, zones, ours.zone_seconds / ours_tenth.zone_seconds,
                raw.zone_seconds / raw_tenth.zone_seconds);
    return 0;
}
