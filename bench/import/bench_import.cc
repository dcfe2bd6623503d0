// Importing a policy file and a zone list into a fresh key database in one
// transaction: the list importer keyportctl runs (import_policy_list and
// import_zone_list, which create or update) and the object model against
// the raw library doing the same work with statements prepared once: each
// policy and each zone looked up by its name (a stored one would be
// updated), each zone's policy looked up by name, then the insert. On
// SQLite the raw side binds, steps and resets; on PostgreSQL it runs
// PQexecPrepared per statement on a private server (scripts/start-postgres.sh)
// over its unix socket.
//
// Both sides read the documents the same way, as a stream of elements
// (xmlTextReader, each element expanded in turn), so the difference is
// what happens to an element: the raw side reads its texts with plain
// libxml2 calls and binds them; ours goes through the importers and the
// records. Each side runs in a child process of its own, on a key database
// of its own made as `keyportctl db init` makes one (the object model's
// tables and indexes, the unique name indexes among them, and the version
// row), so that its peak memory is its own (the growth of the child's
// resident set over its start, with the documents already read). On
// SQLite the times are CPU times of the importing thread (the machine is
// shared); on PostgreSQL they are elapsed times, since the server's work
// is part of the import, with the client's CPU time beside. The best of
// the rounds counts. The two databases must end up with the same rows.
#include <fcntl.h>
#include <libpq-fe.h>
#include <libxml/xmlreader.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "bench/common/bench_args.h"
#include "bench/common/bench_measure.h"
#include "bench/common/documents.h"
#include "bench/common/layer_connection.h"
#include "bench/common/postgres_server.h"
#include "bench/common/raw_zone.h"
#include "common/duration.h"
#include "common/owned.h"
#include "db/db.h"
#include "db/db_schema.h"
#include "objects/import_list.h"
#include "objects/object_schema.h"

namespace {

using bench::cpu_now;
using bench::pg_result_ptr;
using bench::policy_name;
using bench::zone_document;
using entries = std::map<std::string, std::string>;

// Every error path ends here with exit status 1. In the parent, exit also runs the atexit handler
// that removes the run folder.
void fail(const std::string &what) {
    std::fprintf(stderr, "bench_import: %s\n", what.c_str());
    std::exit(1);
}

// A monotonic clock, so a change of the system time during an import cannot make the elapsed times
// negative or too large.
double wall_now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A figure of /proc/self/status in kB: VmRSS now, VmHWM its peak so far.
long status_kb(const char *field) {
    // Lines look like "VmRSS:    1234 kB". The test that the character after the name is ':' stops
    // one field name from matching another field that starts with it. strtol skips the spaces and
    // stops at " kB". If the field is not found, 0 is returned.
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
    // Sizes the string once from the file length, then trims it to what fread actually read. A
    // missing or empty file gives an empty string, which the importers then see as an empty
    // document.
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
    // Truncates any earlier document of the same name, so each measure call starts with the counts
    // it was given.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) fail("cannot write a document");
}

// The documents -----------------------------------------------------------------

std::string policy_document(long policies) {
    // Each policy carries two KSKs and two ZSKs, the four keys per policy that the help text
    // mentions. Every period is written in a form that seconds_of and the importer both parse.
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

// Turns an ISO 8601 period text such as PT3600S into seconds, the form the policy and key rows
// store. A text that does not parse ends the run.
uint32_t seconds_of(const char *period) {
    vlm::owned<duration_type, duration_cleanup> duration(duration_create_from_string(period));
    if (duration == nullptr) fail("a period does not parse");
    return static_cast<uint32_t>(duration_to_seconds(duration.get()));
}

statement_ptr prepare(sqlite3 *db, const char *sql) {
    sqlite3_stmt *statement = nullptr;
    // Every statement is prepared on an open database with a fixed SQL text, so a failure here
    // means the schema does not have the named table or column.
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
    return statement_ptr(statement);
}

// Resets the statement after each step so it can be bound and run again for the next row. The
// bindings stay in place until they are bound again.
void step_done(sqlite3 *db, sqlite3_stmt *statement) {
    if (sqlite3_step(statement) != SQLITE_DONE) fail(sqlite3_errmsg(db));
    sqlite3_reset(statement);
}

// The read position into a document that is already in memory. The document's string must outlive
// the reader that uses this position.
struct memory_input {
    const std::string *text;
    size_t position = 0;
};

// The document in pieces: a reader made for memory would copy all of it.
int read_piece(void *context, char *buffer, int length) {
    memory_input &input = *static_cast<memory_input *>(context);
    // Hands libxml2 at most length bytes per call. Once position reaches the end, the piece is 0
    // bytes, which the reader takes as the end of the input.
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
    // Reads node by node until it reaches an element one level below the root, expands only that
    // element, and then skips past its subtree with xmlTextReaderNext. At most one top-level
    // element's tree is held at a time.
    int status = xmlTextReaderRead(reader.get());
    while (status == 1) {
        if (xmlTextReaderNodeType(reader.get()) == XML_READER_TYPE_ELEMENT &&
            xmlTextReaderDepth(reader.get()) == 1) {
            // The expanded tree belongs to the reader and is valid only until the next move. visit
            // must finish with it before the loop moves on.
            xmlNode *element = xmlTextReaderExpand(reader.get());
            if (element == nullptr) fail("xmlTextReaderExpand");
            visit(element);
            status = xmlTextReaderNext(reader.get());
        } else {
            status = xmlTextReaderRead(reader.get());
        }
    }
    // The reader functions return 1 for a node read, 0 at the normal end, and -1 on an error. Any
    // status other than 0 means the document stopped part way through.
    if (status != 0) fail("the document does not read");
}

// The policy columns after "id" and "rev", in schema order, and where the
// importer's element tree puts each.
enum class conversion { text, period, number, presence, salt_length };
// Maps one element path below a Policy, such as "Signatures/Validity/Default", to a policy column
// and to the way its text becomes that column's value.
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
// 34 columns, name at 0 through passthrough at 33. Every index in kPolicyPaths, read_policy_tree
// and read_raw_policy counts from this list.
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

// The position in this list is the value stored in zoneSoaSerial. For example, unixtime is stored
// as 2.
constexpr const char *kSerials[] = {"counter", "datecounter", "unixtime", "keep"};

// One slot per policy column, both as text and as number. is_policy_text decides which of the two
// a column binds from. Columns that no path fills stay 0 or empty.
struct raw_policy {
    std::string texts[kPolicyColumnCount];
    int64_t numbers[kPolicyColumnCount] = {};
};

// Walks the elements below parent, building paths such as "Denial/NSEC3/TTL". An element whose
// path is in kPolicyPaths is read as a leaf. Any other element is descended into with its path
// plus "/", so "Signatures" leads on to "Signatures/Resign".
void read_policy_tree(const xmlNode *parent, const std::string &prefix, raw_policy &policy) {
    for (const xmlNode *node = parent->children; node != nullptr; node = node->next) {
        if (node->type != XML_ELEMENT_NODE) continue;
        const std::string path = prefix + reinterpret_cast<const char *>(node->name);
        // Column 10 is denialType: NSEC sets it to 0 and NSEC3 to 1. Neither path is a leaf, so
        // the walk also goes on into the element's children.
        if (path == "Denial/NSEC") policy.numbers[10] = 0;
        if (path == "Denial/NSEC3") policy.numbers[10] = 1;
        if (path == "Zone/SOA/Serial") {
            xml_text serial(xmlNodeGetContent(node));
            // A serial name that is not in kSerials leaves the column at 0.
            for (int i = 0; i < 4; ++i) {
                if (std::strcmp(kSerials[i], raw_text(serial)) == 0) policy.numbers[27] = i;
            }
            continue;
        }
        // Matches exactly "Keys/KSK", "Keys/ZSK" and "Keys/CSK": 5 prefix characters plus 3, with
        // "SK" at positions 6 and 7. Their contents belong in policyKey rows, not in the policy
        // row.
        if (path.rfind("Keys/", 0) == 0 && path.size() == 8 && path.compare(6, 2, "SK") == 0) {
            continue;  // a key, read on its own
        }
        bool leaf = false;
        for (const policy_path &known : kPolicyPaths) {
            if (path != known.path) continue;
            leaf = true;
            // A presence column is set to 1 just because the element exists, as with the empty
            // OptOut element of the generated document. A missing element leaves it 0.
            if (known.how == conversion::presence) {
                policy.numbers[known.column] = 1;
            } else if (known.how == conversion::salt_length) {
                // The salt length comes from the Salt element's length attribute, for example
                // length="8" gives 8. The salt text column itself stays empty.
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

// The policyKey columns in schema order. Column 0 gets the new policy's id when the row is
// written, and column 5 is the only one bound as text.
constexpr const char *kKeyColumns[] = {"policyId", "role",       "algorithm", "bits",
                                       "lifetime", "repository", "standby",   "manualRollover",
                                       "rfc5011",  "minimize"};
constexpr int kKeyColumnCount = sizeof kKeyColumns / sizeof kKeyColumns[0];
constexpr int kKeyRepository = 5;  // the one text column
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
constexpr int kZoneColumnCount = sizeof kZoneColumns / sizeof kZoneColumns[0];

// Columns 0 (name), 1 (description) and 17 (denialSalt) are bound as text; every other policy
// column is bound as a 64-bit number.
bool is_policy_text(int column) {
    return column == 0 || column == 1 || column == 17;
}

// A policy's row: its name, what read_policy_tree finds, the defaults.
raw_policy read_raw_policy(const xmlNode *element, const char *name) {
    raw_policy policy;
    // Column 9 starts at 86400, so a policy without MaxZoneTTL still stores that value. The
    // generated document writes the element, so the walk replaces this value.
    policy.numbers[9] = 86400;  // the default maximum zone TTL
    policy.texts[0] = name;
    read_policy_tree(element, "", policy);
    // Only direct children of Policy are checked, so a Passthrough element further down does not
    // set column 33.
    for (const xmlNode *node = element->children; node != nullptr; node = node->next) {
        if (named(node, "Passthrough")) policy.numbers[33] = 1;
    }
    return policy;
}

// A key's row in kKeyColumns order; the policy's id is the writer's.
struct raw_key {
    int64_t numbers[kKeyColumnCount] = {};
    std::string repository;
};

raw_key read_raw_key(const xmlNode *node) {
    raw_key key;
    int64_t *n = key.numbers;
    // The role is 1 for KSK, 2 for ZSK and 3 otherwise. The last column then starts at 4, 1 or 5
    // for those roles, and a KskRollType or ZskRollType child replaces it, with 0 for any type
    // name not listed.
    n[1] = named(node, "KSK") ? 1 : named(node, "ZSK") ? 2 : 3;
    n[9] = n[1] == 1 ? 4 : n[1] == 2 ? 1 : 5;
    for (const xmlNode *child = node->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE) continue;
        if (named(child, "Algorithm")) {
            xml_text length(xmlGetProp(child, BAD_CAST "length"));
            // A key without a length attribute keeps 0 bits. The algorithm number is always read
            // from the element's text.
            if (length != nullptr) n[3] = std::atoi(raw_text(length));
            xml_text text(xmlNodeGetContent(child));
            n[2] = std::atoi(raw_text(text));
        } else if (named(child, "Lifetime")) {
            xml_text text(xmlNodeGetContent(child));
            n[4] = seconds_of(raw_text(text));
        } else if (named(child, "Repository")) {
            xml_text text(xmlNodeGetContent(child));
            key.repository = raw_text(text);
        } else if (named(child, "Standby")) {
            xml_text text(xmlNodeGetContent(child));
            n[6] = std::atoi(raw_text(text));
        } else if (named(child, "ManualRollover")) {
            // ManualRollover and RFC5011 are flags: their presence sets 1, whatever they contain.
            n[7] = 1;
        } else if (named(child, "RFC5011")) {
            n[8] = 1;
        } else if (named(child, "KskRollType") || named(child, "ZskRollType")) {
            xml_text text(xmlNodeGetContent(child));
            const std::string type = raw_text(text);
            n[9] = type == "KskDoubleDS"          ? 2
                   : type == "KskDoubleSignature" ? 4
                   : type == "ZskPrePublication"  ? 1
                   : type == "ZskDoubleRRsig"     ? 2
                                                  : 0;
        }
    }
    return key;
}

// Calls `visit` with each KSK, ZSK and CSK of the policy's Keys.
template <typename Visit>
void for_each_key(const xmlNode *element, Visit visit) {
    // Only Keys elements directly below Policy are searched. Keys are visited in document order,
    // which is the order their rows are inserted in.
    for (const xmlNode *keys = element->children; keys != nullptr; keys = keys->next) {
        if (!named(keys, "Keys")) continue;
        for (const xmlNode *node = keys->children; node != nullptr; node = node->next) {
            if (named(node, "KSK") || named(node, "ZSK") || named(node, "CSK")) visit(node);
        }
    }
}

// INSERT of the columns and a first revision; placeholders "?" (SQLite) or
// "$1"... (PostgreSQL), where `returning` gives back the new id (SQLite
// tells it apart).
std::string insert_sql(const char *table, const char *const *columns, int count, bool numbered,
                       bool returning = false) {
    // Example: insert_sql("policyKey", kKeyColumns, 10, false) gives INSERT INTO "policyKey"
    // ("policyId", ..., "minimize", "rev") VALUES (?, ..., ?, 1). With numbered set, the
    // placeholders are $1 to $10. rev is always the literal 1. RETURNING is added only when asked
    // for, because SQLite reads the new id with sqlite3_last_insert_rowid.
    std::string sql = std::string("INSERT INTO \"") + table + "\" (";
    for (int i = 0; i < count; ++i) sql += std::string("\"") + columns[i] + "\", ";
    sql += "\"rev\") VALUES (";
    for (int i = 0; i < count; ++i) sql += numbered ? "$" + std::to_string(i + 1) + ", " : "?, ";
    return sql + (returning ? "1) RETURNING \"id\"" : "1)");
}

// Looks a row up by name, which the unique name indexes made by make_key_database allow, giving
// one id or none.
std::string find_sql(const char *table, bool numbered) {
    return std::string("SELECT \"id\" FROM \"") + table +
           "\" WHERE \"name\" = " + (numbered ? "$1" : "?");
}

// The raw SQLite side -----------------------------------------------------------

struct sqlite_statements {
    statement_ptr insert_policy;
    statement_ptr insert_key;
    statement_ptr find_policy;
    statement_ptr find_zone;
    statement_ptr insert_zone;
};

// Whether `find` finds a row by `name`: the database is fresh, so none is.
void expect_new(sqlite3_stmt *find, const char *name) {
    // SQLITE_STATIC requires name to stay alive until the statement is reset. The reset at the end
    // happens while the caller's xml_text still holds it.
    sqlite3_bind_text(find, 1, name, -1, SQLITE_STATIC);
    if (sqlite3_step(find) != SQLITE_DONE) fail("a name of the documents is already stored");
    sqlite3_reset(find);
}

void import_sqlite_policies(sqlite3 *db, sqlite_statements &raw, const std::string &text) {
    stream(text, [&](xmlNode *element) {
        xml_text name(xmlGetProp(element, BAD_CAST "name"));
        // The lookup happens before every insert, as the importer does its create-or-update check,
        // so both sides do the same amount of reading.
        expect_new(raw.find_policy.get(), raw_text(name));
        const raw_policy policy = read_raw_policy(element, raw_text(name));
        sqlite3_stmt *insert = raw.insert_policy.get();
        for (int column = 0; column < kPolicyColumnCount; ++column) {
            // SQLite parameters count from 1, so column c of kPolicyColumns binds to parameter c +
            // 1. Texts point into policy, which lives until this element's lambda returns, after
            // step_done has run.
            if (is_policy_text(column)) {
                sqlite3_bind_text(insert, column + 1, policy.texts[column].c_str(), -1,
                                  SQLITE_STATIC);
            } else {
                sqlite3_bind_int64(insert, column + 1, policy.numbers[column]);
            }
        }
        step_done(db, insert);
        // The policy's rowid, taken right after its insert and before any key insert changes it.
        // Each key row of this policy stores it in policyId.
        const sqlite3_int64 id = sqlite3_last_insert_rowid(db);
        for_each_key(element, [&](const xmlNode *node) {
            raw_key key = read_raw_key(node);
            key.numbers[0] = id;
            sqlite3_stmt *insert_key = raw.insert_key.get();
            for (int i = 0; i < kKeyColumnCount; ++i) {
                if (i == kKeyRepository) {
                    sqlite3_bind_text(insert_key, i + 1, key.repository.c_str(), -1, SQLITE_STATIC);
                } else {
                    sqlite3_bind_int64(insert_key, i + 1, key.numbers[i]);
                }
            }
            step_done(db, insert_key);
        });
    });
}

void import_sqlite_zones(sqlite3 *db, sqlite_statements &raw, const std::string &text) {
    sqlite3_stmt *find = raw.find_policy.get();
    sqlite3_stmt *insert = raw.insert_zone.get();
    stream(text, [&](xmlNode *element) {
        xml_text name(xmlGetProp(element, BAD_CAST "name"));
        expect_new(raw.find_zone.get(), raw_text(name));
        const bench::raw_zone zone = bench::read_raw_zone(element);
        sqlite3_bind_text(find, 1, raw_text(zone.policy), -1, SQLITE_STATIC);
        // The zone's policy must already be stored. Policies are imported first and in the same
        // transaction, so an unknown name ends the run.
        if (sqlite3_step(find) != SQLITE_ROW) fail("a zone's policy is not stored");
        const sqlite3_int64 policy_id = sqlite3_column_int64(find, 0);
        sqlite3_reset(find);

        bench::bind_raw_zone(insert, policy_id, name, zone);
        step_done(db, insert);
    });
}

// The raw PostgreSQL side -------------------------------------------------------

// The parameters of one statement as texts, numbers written into room of
// their own.
template <int N>
struct pg_parameters {
    // One 24-byte buffer per parameter: to_chars may use 23 bytes, enough for the 20 characters of
    // the most negative int64, and the last byte holds the terminator. values[i] points either
    // into these buffers or at a text owned by the caller.
    char numbers[N][24];
    const char *values[N];

    void number(int at, int64_t value) {
        const auto [end, status] = std::to_chars(numbers[at], numbers[at] + 23, value);
        if (status != std::errc()) fail("a number does not fit");
        *end = '\0';
        values[at] = numbers[at];
    }
};

pg_result_ptr pg_run(PGconn *connection, const char *statement, int count,
                     const char *const *values, ExecStatusType expected) {
    // Every parameter is passed as text (null lengths and formats), and results come back as text.
    // Any status other than the expected one ends the run with the server's message.
    pg_result_ptr result(PQexecPrepared(connection, statement, count, values, nullptr, nullptr, 0));
    if (PQresultStatus(result.get()) != expected) {
        fail(std::string(statement) + ": " + PQresultErrorMessage(result.get()));
    }
    return result;
}

void pg_expect_new(PGconn *connection, const char *statement, const char *name) {
    const char *values[1] = {name};
    const pg_result_ptr found = pg_run(connection, statement, 1, values, PGRES_TUPLES_OK);
    if (PQntuples(found.get()) != 0) fail("a name of the documents is already stored");
}

void import_pg_policies(PGconn *connection, const std::string &text) {
    stream(text, [&](xmlNode *element) {
        xml_text name(xmlGetProp(element, BAD_CAST "name"));
        pg_expect_new(connection, "find_policy", raw_text(name));
        const raw_policy policy = read_raw_policy(element, raw_text(name));
        // Text columns point straight at the strings in policy, which lives until the element is
        // done. Number columns are written into row's own buffers.
        pg_parameters<kPolicyColumnCount> row;
        for (int column = 0; column < kPolicyColumnCount; ++column) {
            if (is_policy_text(column)) {
                row.values[column] = policy.texts[column].c_str();
            } else {
                row.number(column, policy.numbers[column]);
            }
        }
        // insert_policy was prepared with RETURNING "id", so it yields a one-row result, not just
        // a command status.
        const pg_result_ptr inserted =
            pg_run(connection, "insert_policy", kPolicyColumnCount, row.values, PGRES_TUPLES_OK);
        if (PQntuples(inserted.get()) != 1) fail("a new policy has no id");
        // The id stays as text in inserted, which lives until the key rows are written. It is
        // passed unchanged as each key's policyId parameter.
        const char *id = PQgetvalue(inserted.get(), 0, 0);
        for_each_key(element, [&](const xmlNode *node) {
            const raw_key key = read_raw_key(node);
            pg_parameters<kKeyColumnCount> key_row;
            // Column 5 is also written as a number here, but the next lines replace its pointer
            // with the repository text.
            for (int i = 1; i < kKeyColumnCount; ++i) key_row.number(i, key.numbers[i]);
            key_row.values[0] = id;
            key_row.values[kKeyRepository] = key.repository.c_str();
            pg_run(connection, "insert_key", kKeyColumnCount, key_row.values, PGRES_COMMAND_OK);
        });
    });
}

void import_pg_zones(PGconn *connection, const std::string &text) {
    stream(text, [&](xmlNode *element) {
        xml_text name(xmlGetProp(element, BAD_CAST "name"));
        pg_expect_new(connection, "find_zone", raw_text(name));
        const bench::raw_zone zone = bench::read_raw_zone(element);
        const char *policy[1] = {raw_text(zone.policy)};
        const pg_result_ptr found = pg_run(connection, "find_policy", 1, policy, PGRES_TUPLES_OK);
        if (PQntuples(found.get()) != 1) fail("a zone's policy is not stored");
        const char *values[kZoneColumnCount];
        // The zone's texts come from the shared helper, with the policy id that was just looked
        // up, so both backends write the same zone values.
        bench::raw_zone_texts(PQgetvalue(found.get(), 0, 0), name, zone, values);
        pg_run(connection, "insert_zone", kZoneColumnCount, values, PGRES_COMMAND_OK);
    });
}

// One side's run ----------------------------------------------------------------

struct clocks {
    double cpu = 0;
    double wall = 0;

    // Takes both clocks at once, so each phase can report CPU time and elapsed time for the same
    // interval.
    static clocks now() { return {cpu_now(), wall_now()}; }
    clocks since(const clocks &start) const { return {cpu - start.cpu, wall - start.wall}; }
};

struct result {
    clocks policies;
    clocks zones;
    // Filled in by run_child, not by the run functions, as VmHWM minus the VmRSS measured before
    // the import.
    long peak_kb = 0;  // resident growth over the start, documents read
    // The row hash of the finished database. measure compares the raw side's digest with ours for
    // the same document.
    unsigned long long digest = 0;
};

void exec(sqlite3 *db, const char *sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
}

// The tables the import fills, read whole in id order.
constexpr const char *kFilledTables[] = {"SELECT * FROM \"policy\" ORDER BY \"id\"",
                                         "SELECT * FROM \"policyKey\" ORDER BY \"id\"",
                                         "SELECT * FROM \"zone\" ORDER BY \"id\""};

// Every value of those rows hashed, so that the two sides can be shown to
// have stored the same thing.
struct row_hash {
    // Hashes byte by byte: xor with the byte, then multiply. After each value a 0xff byte is mixed
    // in, so the values "ab","c" and "a","bc" give different hashes. A null pointer, as SQLite
    // gives for a NULL column, adds only that separator.
    unsigned long long value = 1469598103934665603ull;

    void add(const char *text) {
        for (const char *c = text; c != nullptr && *c != 0; ++c) {
            value = (value ^ static_cast<unsigned char>(*c)) * 1099511628211ull;
        }
        value = (value ^ 0xff) * 1099511628211ull;
    }
};

// Opens read-only after the import has committed and closed. Ids and columns are hashed in table
// order, so both sides must have made the same rows with the same ids.
unsigned long long sqlite_digest(const std::string &path) {
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        fail("cannot open the database to check it");
    }
    row_hash hash;
    for (const char *sql : kFilledTables) {
        statement_ptr statement = prepare(db, sql);
        while (sqlite3_step(statement.get()) == SQLITE_ROW) {
            // sqlite3_column_text converts numbers into their decimal text, so both sides are
            // hashed by the same text form of each value.
            for (int i = 0; i < sqlite3_column_count(statement.get()); ++i) {
                hash.add(reinterpret_cast<const char *>(sqlite3_column_text(statement.get(), i)));
            }
        }
    }
    sqlite3_close(db);
    return hash.value;
}

unsigned long long pg_digest(const entries &server) {
    const bench::pg_connection_ptr connection = bench::pg_connect(server);
    row_hash hash;
    for (const char *sql : kFilledTables) {
        // PQgetvalue returns an empty string for NULL, so a NULL column adds the same bytes as an
        // empty text.
        const pg_result_ptr rows(PQexec(connection.get(), sql));
        if (PQresultStatus(rows.get()) != PGRES_TUPLES_OK) fail("cannot read the rows back");
        for (int row = 0; row < PQntuples(rows.get()); ++row) {
            for (int i = 0; i < PQnfields(rows.get()); ++i) {
                hash.add(PQgetvalue(rows.get(), row, i));
            }
        }
    }
    return hash.value;
}

result run_raw_sqlite(const std::string &path, const std::string &policies,
                      const std::string &zones) {
    result r;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        fail("open");
    }
    // The policies time starts before BEGIN and the prepares, so the raw side's one-time preparing
    // is counted with the policies.
    clocks start = clocks::now();
    exec(db, "BEGIN");
    sqlite_statements raw;
    raw.insert_policy =
        prepare(db, insert_sql("policy", kPolicyColumns, kPolicyColumnCount, false).c_str());
    raw.insert_key =
        prepare(db, insert_sql("policyKey", kKeyColumns, kKeyColumnCount, false).c_str());
    raw.find_policy = prepare(db, find_sql("policy", false).c_str());
    raw.find_zone = prepare(db, find_sql("zone", false).c_str());
    raw.insert_zone =
        prepare(db, insert_sql("zone", kZoneColumns, kZoneColumnCount, false).c_str());
    import_sqlite_policies(db, raw, policies);
    r.policies = clocks::now().since(start);
    start = clocks::now();
    import_sqlite_zones(db, raw, zones);
    // Finalizes every prepared statement while the connection is still open. sqlite3_close refuses
    // to close a connection that still has unfinalized statements.
    raw = sqlite_statements{};
    exec(db, "COMMIT");
    r.zones = clocks::now().since(start);
    sqlite3_close(db);
    return r;
}

result run_raw_pg(const entries &server, const std::string &policies, const std::string &zones) {
    result r;
    const bench::pg_connection_ptr connection = bench::pg_connect(server);
    PGconn *c = connection.get();
    clocks start = clocks::now();
    // The statement names prepared here are the ones import_pg_policies and import_pg_zones
    // execute. They must be prepared on this connection before either import runs.
    bench::pg_exec(c, "BEGIN");
    bench::pg_prepare(c, "insert_policy",
                      insert_sql("policy", kPolicyColumns, kPolicyColumnCount, true, true).c_str());
    bench::pg_prepare(c, "insert_key",
                      insert_sql("policyKey", kKeyColumns, kKeyColumnCount, true).c_str());
    bench::pg_prepare(c, "find_policy", find_sql("policy", true).c_str());
    bench::pg_prepare(c, "find_zone", find_sql("zone", true).c_str());
    bench::pg_prepare(c, "insert_zone",
                      insert_sql("zone", kZoneColumns, kZoneColumnCount, true).c_str());
    import_pg_policies(c, policies);
    r.policies = clocks::now().since(start);
    start = clocks::now();
    import_pg_zones(c, zones);
    bench::pg_exec(c, "COMMIT");
    r.zones = clocks::now().since(start);
    return r;
}

result run_ours(const entries &database, const std::string &policies, const std::string &zones) {
    result r;
    // The connection is made before the clocks start, as on the raw sides, so opening the database
    // is not part of either phase.
    const bench::layer_connection layer(database);
    const db_connection_t *connection = layer.get();
    clocks start = clocks::now();
    if (db_connection_transaction_begin(connection) != DB_OK) fail("begin");
    import_report report;
    // Both importers get the whole document in memory and share one report. On failure, the
    // report's reason is printed.
    if (import_policy_list(connection, policies.data(), policies.size(), {}, &report) != DB_OK) {
        fail("import_policy_list: " + report.failure.why.reason);
    }
    r.policies = clocks::now().since(start);
    start = clocks::now();
    if (import_zone_list(connection, zones.data(), zones.size(), {}, &report) != DB_OK) {
        fail("import_zone_list: " + report.failure.why.reason);
    }
    if (db_connection_transaction_commit(connection) != DB_OK) fail("commit");
    r.zones = clocks::now().since(start);
    return r;
}

// The folder of the documents and the SQLite files, removed at exit.
std::string run_folder;

void remove_run_folder() {
    // Safe to call twice: main calls it directly, and atexit calls it again. The cleared name
    // makes the second call do nothing.
    if (run_folder.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(run_folder, ignored);
    run_folder.clear();
}

// The server's entries, for the children: a file in the run's own folder,
// which only this user reaches.
std::string entries_path(const std::string &folder) {
    return folder + "/server.entries";
}

void write_entries(const std::string &folder, const entries &server) {
    std::string text;
    for (const auto &[name, value] : server) text += name + "=" + value + "\n";
    // The mask 077 makes the new file readable and writable by its owner alone. The previous mask
    // is put back at once, so later files are created as before.
    const mode_t old_mask = umask(077);
    write_text(entries_path(folder), text);
    umask(old_mask);
}

entries read_entries(const std::string &folder) {
    const std::string text = read_text(entries_path(folder));
    entries server;
    size_t start = 0;
    while (start < text.size()) {
        // A last line without a newline runs to the end of the text. Lines without '=' are
        // skipped, and a later entry with the same name replaces an earlier one.
        const size_t end = std::min(text.find('\n', start), text.size());
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const size_t equals = line.find('=');
        if (equals != std::string::npos) server[line.substr(0, equals)] = line.substr(equals + 1);
    }
    if (server.empty()) fail("no server entries");
    return server;
}

entries sqlite_entries(const std::string &path) {
    // The entries layer_connection takes for a SQLite key database, in the same form as the
    // server's entries for PostgreSQL.
    return {{"backend", "sqlite"}, {"file", path}};
}

// The child's part: one side on the database the parent made, the result
// written to `fd`. A process of its own, started by exec, so that its peak
// resident set (VmHWM) is this side's alone: a forked copy of the parent
// would carry the parent's heap, whose free memory a side could reuse
// unseen.
int run_child(const char *side, const char *backend, const char *folder, const char *zone_file,
              const char *fd_text) {
    const std::string dir = folder;
    // Both documents are read before the VmRSS baseline, so their memory is not part of the
    // reported peak.
    const std::string policies = read_text(dir + "/policies.xml");
    const std::string zones = read_text(dir + "/" + zone_file);
    const bool ours = std::strcmp(side, "ours") == 0;
    const bool postgresql = std::strcmp(backend, "postgresql") == 0;
    const std::string path = dir + "/" + side + ".db";
    const entries database = postgresql ? read_entries(dir) : sqlite_entries(path);
    const long start_kb = status_kb("VmRSS");
    result r = ours         ? run_ours(database, policies, zones)
               : postgresql ? run_raw_pg(database, policies, zones)
                            : run_raw_sqlite(path, policies, zones);
    // Growth of the peak over the starting resident set. Example: VmRSS 20000 kB at the start and
    // VmHWM 65000 kB at the end give 45000 kB.
    r.peak_kb = status_kb("VmHWM") - start_kb;
    r.digest = postgresql ? pg_digest(database) : sqlite_digest(path);
    const int fd = std::atoi(fd_text);
    // The result is sent as the raw bytes of the struct. The parent reads it with the same layout
    // because the child is this same program, started again by exec.
    if (write(fd, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) fail("cannot report");
    return 0;
}

// A key database as `keyportctl db init` makes one: the object model's
// tables and their indexes, and the row of the schema's version.
void make_key_database(const entries &database) {
    const bench::layer_connection layer(database);
    const db_connection_t *connection = layer.get();
    if (db_connection_transaction_begin(connection) != DB_OK) fail("begin the schema");
    // Creates every table of object_schema together with its indexes, then the version row, all in
    // one transaction, so a failure leaves nothing half made before the run ends.
    for (const db_table_definition &table : object_schema()) {
        if (db_schema_create_table(connection, table) != DB_OK) {
            fail("cannot make the table " + table.name);
        }
        for (const db_index_definition &index : table.indexes) {
            if (db_schema_create_index(connection, table.name, index) != DB_OK) {
                fail("cannot make the index " + index.name);
            }
        }
    }
    db_object_field_list_t *fields = db_object_field_list_new();
    // The field list describes the databaseVersion table's three columns. A second list names only
    // version, so db_object_create writes the version value and no other column.
    for (const auto &[name, type] :
         {std::pair{"id", DB_TYPE_PRIMARY_KEY}, std::pair{"rev", DB_TYPE_REVISION},
          std::pair{"version", DB_TYPE_UINT32}}) {
        db_object_field_t *field = db_object_field_new();
        db_object_field_set_name(field, name);
        db_object_field_set_type(field, type);
        db_object_field_list_add(fields, field);
    }
    db_object_t *versions = db_object_new();
    db_object_set_connection(versions, connection);
    db_object_set_table(versions, "databaseVersion");
    db_object_set_primary_key_name(versions, "id");
    db_object_set_object_field_list(versions, fields);
    db_object_field_list_t *written = db_object_field_list_new();
    db_object_field_t *version = db_object_field_new();
    db_object_field_set_name(version, "version");
    db_object_field_set_type(version, DB_TYPE_UINT32);
    db_object_field_list_add(written, version);
    db_value_set_t *values = db_value_set_new(1);
    db_value_from_uint32(db_value_set_get(values, 0), kSchemaVersion);
    if (db_object_create(versions, written, values) != DB_OK) fail("cannot write the version");
    db_value_set_free(values);
    db_object_field_list_free(written);
    db_object_free(versions);
    if (db_connection_transaction_commit(connection) != DB_OK) fail("commit the schema");
}

// What the parent keeps of one backend while the sides run.
struct backend_run {
    bool postgresql = false;
    entries server;                      // postgresql only
    bench::pg_connection_ptr raw_setup;  // postgresql only: drops the tables
};

// A fresh key database for `side`: a new file, or the server's tables
// dropped and made anew (their ids starting again from 1).
void fresh_database(backend_run &run, const std::string &folder, const char *side) {
    if (!run.postgresql) {
        const std::string path = folder + "/" + side + ".db";
        // Removes any file left by an earlier round before making a new empty one with owner-only
        // permissions, so each import starts with no rows and ids counting from 1.
        unlink(path.c_str());
        // SQLite opens only a file that exists, as `db init` makes it.
        const int made = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (made < 0) fail("cannot make " + path);
        close(made);
        make_key_database(sqlite_entries(path));
        return;
    }
    // All schema tables are dropped in one statement. CASCADE also removes whatever depends on
    // them, so make_key_database can create them again in any order.
    std::string drop = "DROP TABLE IF EXISTS ";
    const std::vector<db_table_definition> schema = object_schema();
    for (size_t i = 0; i < schema.size(); ++i) {
        drop += (i > 0 ? ", \"" : "\"") + schema[i].name + "\"";
    }
    bench::pg_exec(run.raw_setup.get(), (drop + " CASCADE").c_str());
    make_key_database(run.server);
    // The dirty pages of the run before are written now, not during this one.
    bench::pg_exec(run.raw_setup.get(), "CHECKPOINT");
}

// Runs one side in a new process on a fresh database, importing the
// policies and the zones of `zone_file`.
result run_side(const char *self, backend_run &run, bool ours, const std::string &folder,
                const char *zone_file) {
    const char *side = ours ? "ours" : "raw";
    // The database is made in the parent, before the fork, so building the schema counts toward
    // neither the child's times nor its memory.
    fresh_database(run, folder, side);
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) fail("pipe");
    // Output still buffered in the parent is written out before the fork, so the child never
    // starts with a copy of it.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) fail("fork");
    if (child == 0) {
        close(pipe_ends[0]);
        const std::string fd = std::to_string(pipe_ends[1]);
        // The arguments give the child exactly the seven that main checks for --child. The pipe's
        // write end has no close-on-exec flag, so its descriptor number is still valid in the new
        // program.
        execl(self, self, "--child", side, run.postgresql ? "postgresql" : "sqlite", folder.c_str(),
              zone_file, fd.c_str(), static_cast<char *>(nullptr));
        // Reached only if execl fails. _exit skips the atexit handlers, so the folder the parent
        // still uses is not removed. The non-zero status makes the parent report the failure.
        _exit(127);
    }
    // The parent must close its own write end. Otherwise read would never see end-of-file when the
    // child exits without writing, and got could not become false.
    close(pipe_ends[1]);
    result r;
    const bool got = read(pipe_ends[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
    close(pipe_ends[0]);
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        !got) {
        fail(ours ? "our side failed" : "the raw side failed");
    }
    if (!run.postgresql) unlink((folder + "/" + side + ".db").c_str());
    return r;
}

// The best of each figure over the rounds, each counted on its own.
struct best {
    // Times start at 1e9 seconds, so the first result always replaces them. Peak memory, unlike
    // the times, keeps the largest of the rounds.
    clocks policies{1e9, 1e9};
    clocks zones{1e9, 1e9};
    long peak_kb = 0;

    void add(const result &r) {
        policies.cpu = std::min(policies.cpu, r.policies.cpu);
        policies.wall = std::min(policies.wall, r.policies.wall);
        zones.cpu = std::min(zones.cpu, r.zones.cpu);
        zones.wall = std::min(zones.wall, r.zones.wall);
        peak_kb = std::max(peak_kb, r.peak_kb);
    }
};

struct figures {
    // The best figures for each side at a tenth of the zones and at the full count. print_ratios
    // divides the full figures by the tenth figures to show how the time grows.
    best raw_tenth, ours_tenth, raw, ours;
};

// Best of `rounds` rounds of both sides at both sizes, interleaved, so that
// whatever else the machine does weighs on all four alike.
figures measure(const char *self, backend_run &run, long zones, long policies, long rounds,
                const std::string &folder) {
    write_text(folder + "/policies.xml", policy_document(policies));
    // With the default 100000 zones, the tenth document holds 10000 zones. Both zone documents
    // refer to the same policies.
    write_text(folder + "/tenth.xml", zone_document(zones / 10, policies));
    write_text(folder + "/zones.xml", zone_document(zones, policies));
    figures f;
    for (long round = 0; round < rounds; ++round) {
        for (const auto &[zone_file, raw, ours] :
             {std::tuple{"tenth.xml", &f.raw_tenth, &f.ours_tenth},
              std::tuple{"zones.xml", &f.raw, &f.ours}}) {
            // For each size, the raw side runs first and ours second, round after round. Each pair
            // must store identical rows before either result is counted.
            const result r = run_side(self, run, false, folder, zone_file);
            const result o = run_side(self, run, true, folder, zone_file);
            if (r.digest != o.digest) fail("the two sides stored different rows");
            raw->add(r);
            ours->add(o);
        }
    }
    for (const char *file : {"policies.xml", "tenth.xml", "zones.xml"}) {
        unlink((folder + "/" + file).c_str());
    }
    return f;
}

double megabytes(long kb) {
    return static_cast<double>(kb) / 1024.0;
}

// The time that counts: CPU on SQLite, elapsed on PostgreSQL.
double counted(const clocks &c, bool wall) {
    return wall ? c.wall : c.cpu;
}

void print_ratios(const figures &f, bool wall, long zones, double target) {
    const best &raw = f.raw;
    const best &ours = f.ours;
    // Adds policy and zone time on each side before dividing. Example: ours 0.3 + 2.7 s against
    // raw 0.2 + 1.3 s gives 3.0 / 1.5 = 2.00x.
    const double ratio = (counted(ours.policies, wall) + counted(ours.zones, wall)) /
                         (counted(raw.policies, wall) + counted(raw.zones, wall));
    std::printf("  ratio %.2fx overall, %.2fx for the zones (target <= %.0fx)\n", ratio,
                counted(ours.zones, wall) / counted(raw.zones, wall), target);
    std::printf("  growth from %ld to %ld zones: %.2fx ours, %.2fx raw (target <= 11x)\n",
                zones / 10, zones, counted(ours.zones, wall) / counted(f.ours_tenth.zones, wall),
                counted(raw.zones, wall) / counted(f.raw_tenth.zones, wall));
}

void print_sqlite(const figures &f, long zones) {
    // Per 1,000 zones is the zone time in milliseconds divided by zones / 1000. Example: 2.5 s for
    // 100000 zones gives 2500 / 100 = 25.00 ms.
    const double thousands = static_cast<double>(zones) / 1000.0;
    std::printf("SQLite, one file: CPU time of the importing thread\n");
    std::printf(
        "                               policies     zones  per 1,000 zones  peak memory\n");
    const std::pair<const char *, const best *> rows[] = {{"raw sqlite3, prepared once", &f.raw},
                                                          {"importers + object model", &f.ours}};
    for (const auto &[label, b] : rows) {
        std::printf("  %-27s %8.1f ms %8.1f ms %10.2f ms %9.1f MB\n", label, b->policies.cpu * 1e3,
                    b->zones.cpu * 1e3, b->zones.cpu * 1e3 / thousands, megabytes(b->peak_kb));
    }
    print_ratios(f, false, zones, 3);
}

void print_postgresql(const figures &f, long zones) {
    const double thousands = static_cast<double>(zones) / 1000.0;
    std::printf(
        "PostgreSQL, a private server over its unix socket: elapsed time (the server's work\n"
        "included), the client's CPU time beside\n");
    std::printf(
        "                               policies     zones  per 1,000 zones  client CPU  peak "
        "memory\n");
    const std::pair<const char *, const best *> rows[] = {{"raw libpq, prepared once", &f.raw},
                                                          {"importers + object model", &f.ours}};
    for (const auto &[label, b] : rows) {
        std::printf("  %-27s %8.1f ms %8.1f ms %10.2f ms %8.1f ms %9.1f MB\n", label,
                    b->policies.wall * 1e3, b->zones.wall * 1e3, b->zones.wall * 1e3 / thousands,
                    (b->policies.cpu + b->zones.cpu) * 1e3, megabytes(b->peak_kb));
    }
    print_ratios(f, true, zones, 2);
}

}  // namespace

int main(int argc, char **argv) {
    // A child is recognised before the arguments are parsed and before the folder and its atexit
    // handler exist, so a failing child never removes the parent's run folder.
    if (argc == 7 && std::strcmp(argv[1], "--child") == 0) {
        return run_child(argv[2], argv[3], argv[4], argv[5], argv[6]);
    }
    long zones = 100000;
    long policies = 1000;
    long rounds = 3;
    std::string backend = "all";
    bench::parse(argc, argv,
                 "A policy file (POLICIES policies of 4 keys each) and a zone list (ZONES zones)\n"
                 "imported into a fresh key database (as `keyportctl db init` makes it) in one\n"
                 "transaction: the importers and the object model beside the raw library with\n"
                 "statements prepared once, on SQLite and on a private PostgreSQL server. Each\n"
                 "side runs in a child process; best of ROUNDS rounds, CPU time on SQLite and\n"
                 "elapsed time on PostgreSQL; peak memory is the child's resident growth. The\n"
                 "zones are also imported at a tenth of ZONES to show how the time grows.",
                 {bench::count("--zones", "ZONES", "zones in the zone list", &zones, 1000, 1000000),
                  bench::count("--policies", "POLICIES", "policies in the policy file", &policies,
                               1, 100000),
                  bench::count("--rounds", "ROUNDS", "rounds of each side", &rounds, 1, 100),
                  bench::choice("--backend", "BACKEND", "the databases to import into", &backend,
                                {"sqlite", "postgresql", "all"})});

    char folder_template[] = "/tmp/bench_import.XXXXXX";
    if (mkdtemp(folder_template) == nullptr) fail("mkdtemp");
    const std::string folder = folder_template;
    run_folder = folder;
    // A failure exits at once: the folder, which may hold the server's
    // entries, goes with it.
    std::atexit(remove_run_folder);
    char self[4096];
    // readlink does not add a terminator, so one byte is kept free for it. The path is what
    // run_side passes to execl to start the children.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) fail("cannot find this program");
    self[length] = '\0';

    std::optional<figures> sqlite, postgresql;
    if (backend != "postgresql") {
        backend_run run;
        sqlite = measure(self, run, zones, policies, rounds, folder);
    }
    if (backend != "sqlite") {
        // The server lives only within this block. Every PostgreSQL round, the raw setup
        // connection and the entries file are finished with before it goes.
        const bench::postgres_server server;
        backend_run run;
        run.postgresql = true;
        run.server = server.entries();
        run.raw_setup = bench::pg_connect(run.server);
        // The first drop finds no tables, which the server would tell.
        bench::pg_exec(run.raw_setup.get(), "SET client_min_messages = warning");
        // Written only now that the server is running. The children read these entries back
        // through read_entries, and the file is removed once the rounds are done.
        write_entries(folder, run.server);
        postgresql = measure(self, run, zones, policies, rounds, folder);
        unlink(entries_path(folder).c_str());
    }
    // Removes the run folder before printing. The atexit handler then finds the name cleared and
    // does nothing.
    remove_run_folder();

    std::printf("bench_import: %ld policies of 4 keys, %ld zones, one transaction; best of %ld\n",
                policies, zones, rounds);
    if (sqlite) print_sqlite(*sqlite, zones);
    if (postgresql) print_postgresql(*postgresql, zones);
    return 0;
}
