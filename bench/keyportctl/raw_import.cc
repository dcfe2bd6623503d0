/*
 * Imports the zones of an XML zone list into an existing SQLite database as a plain reference run.
 * The document is mapped read-only and handed to libxml2's reader from memory through read_piece,
 * and each element directly under the root must be a Zone. import_zone then checks whether the
 * zone's name is already stored, finds its policy's id by name and inserts the row. The three
 * statements in zone_statements are prepared once and reset after every step so the next zone can
 * bind them again. Everything runs in one transaction, and the report is printed only after the
 * commit.
 */
#include <fcntl.h>
#include <libxml/xmlreader.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/common/raw_zone.h"
#include "bench/keyportctl/measured_run.h"
#include "bench/keyportctl/raw_reference.h"
#include "common/owned.h"

namespace bench_ctl {

namespace {

using statement_ptr = vlm::owned<sqlite3_stmt, sqlite3_finalize>;
using reader_ptr = vlm::owned<xmlTextReader, xmlFreeTextReader>;

using bench::named;
using bench::raw_text;
using bench::xml_text;

// Any prepare failure ends the run through die with SQLite's message; the statement is returned
// inside statement_ptr, whose deleter is sqlite3_finalize.
statement_ptr prepare(sqlite3 *db, const char *sql) {
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    return statement_ptr(statement);
}

// For statements whose result rows are not needed; a failing statement ends the run with SQLite's
// message.
void exec(sqlite3 *db, const char *sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
}

// A read cursor over the mapped document: position starts at 0 and read_piece advances it, never
// past size.
struct memory_input {
    const char *data;
    size_t size;
    size_t position = 0;
};

// Hands libxml2 at most length bytes from the cursor and returns how many it gave; 0 marks the end
// of input. Example: size 10000, position 8192, length 4096 gives piece 1808 and position 10000,
// so the next call returns 0.
int read_piece(void *context, char *buffer, int length) {
    memory_input &input = *static_cast<memory_input *>(context);
    const size_t piece = std::min(input.size - input.position, static_cast<size_t>(length));
    std::memcpy(buffer, input.data + input.position, piece);
    input.position += piece;
    return static_cast<int>(piece);
}

// The mapping belongs to raw_import_zones, which unmaps it, so closing the input has nothing to
// release.
int end_input(void *) {
    return 0;
}

// Prepared once per run and shared by every import_zone call.
struct zone_statements {
    statement_ptr find_zone;
    statement_ptr find_policy;
    statement_ptr insert_zone;
};

// One Zone element: false when it is already stored.
bool import_zone(sqlite3 *db, zone_statements &sql, const xmlNode *element, std::string &name_out) {
    // The name is bound with SQLITE_STATIC, so its text must stay alive through the steps below;
    // name lives until the function returns.
    xml_text name(xmlGetProp(element, BAD_CAST "name"));
    name_out = raw_text(name);
    sqlite3_stmt *find_zone = sql.find_zone.get();
    sqlite3_bind_text(find_zone, 1, raw_text(name), -1, SQLITE_STATIC);
    const bool stored = sqlite3_step(find_zone) == SQLITE_ROW;
    // The reset is required before find_zone can be bound and stepped again for the next zone.
    sqlite3_reset(find_zone);
    if (stored) return false;

    // The rest of the element is read only for zones not yet stored.
    const bench::raw_zone zone = bench::read_raw_zone(element);
    sqlite3_stmt *find_policy = sql.find_policy.get();
    sqlite3_bind_text(find_policy, 1, raw_text(zone.policy), -1, SQLITE_STATIC);
    // The policy must already exist; a zone naming an unknown policy ends the whole run, and the
    // open transaction is never committed.
    if (sqlite3_step(find_policy) != SQLITE_ROW) die("a zone's policy is not stored");
    const sqlite3_int64 policy_id = sqlite3_column_int64(find_policy, 0);
    sqlite3_reset(find_policy);

    sqlite3_stmt *insert = sql.insert_zone.get();
    // bind_raw_zone fills the insert's placeholders; rev is fixed at 1 in the SQL itself.
    bench::bind_raw_zone(insert, policy_id, name, zone);
    if (sqlite3_step(insert) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(insert);
    return true;
}

}  // namespace

int raw_import_zones(const char *database, const char *document) {
    const int fd = open(document, O_RDONLY);
    struct stat status {};
    if (fd < 0 || fstat(fd, &status) != 0) die("cannot open the zone list");
    const size_t size = static_cast<size_t>(status.st_size);
    // The fd can be closed straight after mmap because the mapping stays valid on its own.
    void *data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (data == MAP_FAILED) die("cannot map the zone list");

    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(database, &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) die("open");
    // One transaction covers every insert, so each zone is not a separate commit.
    exec(db, "BEGIN");
    size_t created = 0;
    std::string report;
    {
        // The block scope finalizes the statements and frees the reader before COMMIT and
        // sqlite3_close, which fails while statements are still unfinalized.
        zone_statements sql;
        sql.find_zone = prepare(db, "SELECT \"id\" FROM \"zone\" WHERE \"name\" = ?");
        sql.find_policy = prepare(db, "SELECT \"id\" FROM \"policy\" WHERE \"name\" = ?");
        sql.insert_zone = prepare(
            db,
            "INSERT INTO \"zone\" (\"policyId\", \"name\", \"signconfNeedsWriting\", "
            "\"signconfPath\", \"nextChange\", \"ttlEndDs\", \"ttlEndDk\", \"ttlEndRs\", "
            "\"rollKskNow\", \"rollZskNow\", \"rollCskNow\", \"inputAdapterType\", "
            "\"inputAdapterUri\", \"outputAdapterType\", \"outputAdapterUri\", \"nextKskRoll\", "
            "\"nextZskRoll\", \"nextCskRoll\", \"rev\") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
            "?, "
            "?, ?, ?, ?, ?, ?, 1)");
        memory_input input{static_cast<const char *>(data), size};
        // With errors and warnings silenced, a bad document shows up only as a read result of -1,
        // which is checked after the loop.
        reader_ptr reader(
            xmlReaderForIO(read_piece, end_input, &input, nullptr, nullptr,
                           XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
        if (reader == nullptr) die("xmlReaderForIO");
        int step = xmlTextReaderRead(reader.get());
        std::string name;
        while (step == 1) {
            // Only elements at depth 1, the root's children, are zones; the root and all other
            // node types are stepped over.
            if (xmlTextReaderNodeType(reader.get()) != XML_READER_TYPE_ELEMENT ||
                xmlTextReaderDepth(reader.get()) != 1) {
                step = xmlTextReaderRead(reader.get());
                continue;
            }
            // Expand builds the element's whole subtree in memory so read_raw_zone can walk it as
            // a node tree.
            const xmlNode *element = xmlTextReaderExpand(reader.get());
            if (element == nullptr || !named(element, "Zone")) die("not a zone list");
            const bool made = import_zone(db, sql, element, name);
            created += made ? 1 : 0;
            report += "zone " + name + (made ? ": created\n" : ": unchanged\n");
            // Next moves past the expanded subtree instead of descending into it, so a zone's
            // children are never seen as nodes of their own.
            step = xmlTextReaderNext(reader.get());
        }
        // The loop ends on 0 at a clean end of input; -1 is a parse error.
        if (step != 0) die("the zone list does not read");
    }
    exec(db, "COMMIT");
    sqlite3_close(db);
    munmap(data, size);
    // The report is written only after the commit, so a run that dies prints no zone lines.
    std::fwrite(report.data(), 1, report.size(), stdout);
    std::printf("zones: %zu created\n", created);
    return 0;
}

}  // namespace bench_ctl
