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

#include "bench/keyportctl/measured_run.h"
#include "bench/keyportctl/raw_reference.h"
#include "common/owned.h"

namespace bench_ctl {

namespace {

using statement_ptr = vlm::owned<sqlite3_stmt, sqlite3_finalize>;
using reader_ptr = vlm::owned<xmlTextReader, xmlFreeTextReader>;

void free_text(xmlChar *text) {
    xmlFree(text);
}
using xml_text = vlm::owned<xmlChar, free_text>;

const char *text_of(const xml_text &text) {
    return text != nullptr ? reinterpret_cast<const char *>(text.get()) : "";
}

bool named(const xmlNode *node, const char *name) {
    return node->type == XML_ELEMENT_NODE && xmlStrEqual(node->name, BAD_CAST name);
}

statement_ptr prepare(sqlite3 *db, const char *sql) {
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    return statement_ptr(statement);
}

void exec(sqlite3 *db, const char *sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
}

struct memory_input {
    const char *data;
    size_t size;
    size_t position = 0;
};

int read_piece(void *context, char *buffer, int length) {
    memory_input &input = *static_cast<memory_input *>(context);
    const size_t piece = std::min(input.size - input.position, static_cast<size_t>(length));
    std::memcpy(buffer, input.data + input.position, piece);
    input.position += piece;
    return static_cast<int>(piece);
}

int end_input(void *) {
    return 0;
}

struct zone_statements {
    statement_ptr find_zone;
    statement_ptr find_policy;
    statement_ptr insert_zone;
};

// One Zone element: false when it is already stored.
bool import_zone(sqlite3 *db, zone_statements &sql, const xmlNode *element, std::string &name_out) {
    xml_text name(xmlGetProp(element, BAD_CAST "name"));
    name_out = text_of(name);
    sqlite3_stmt *find_zone = sql.find_zone.get();
    sqlite3_bind_text(find_zone, 1, text_of(name), -1, SQLITE_STATIC);
    const bool stored = sqlite3_step(find_zone) == SQLITE_ROW;
    sqlite3_reset(find_zone);
    if (stored) return false;

    xml_text policy, signconf, types[2], uris[2];
    for (const xmlNode *node = element->children; node != nullptr; node = node->next) {
        if (named(node, "Policy")) {
            policy.reset(xmlNodeGetContent(node));
        } else if (named(node, "SignerConfiguration")) {
            signconf.reset(xmlNodeGetContent(node));
        } else if (named(node, "Adapters")) {
            for (const xmlNode *side = node->children; side != nullptr; side = side->next) {
                if (side->type != XML_ELEMENT_NODE) continue;
                const int at = named(side, "Input") ? 0 : 1;
                for (const xmlNode *a = side->children; a != nullptr; a = a->next) {
                    if (named(a, "File")) {
                        types[at].reset(xmlStrdup(BAD_CAST "File"));
                    } else if (named(a, "Adapter")) {
                        types[at].reset(xmlGetProp(a, BAD_CAST "type"));
                    } else {
                        continue;
                    }
                    uris[at].reset(xmlNodeGetContent(a));
                }
            }
        }
    }
    sqlite3_stmt *find_policy = sql.find_policy.get();
    sqlite3_bind_text(find_policy, 1, text_of(policy), -1, SQLITE_STATIC);
    if (sqlite3_step(find_policy) != SQLITE_ROW) die("a zone's policy is not stored");
    const sqlite3_int64 policy_id = sqlite3_column_int64(find_policy, 0);
    sqlite3_reset(find_policy);

    sqlite3_stmt *insert = sql.insert_zone.get();
    sqlite3_bind_int64(insert, 1, policy_id);
    sqlite3_bind_text(insert, 2, text_of(name), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, text_of(signconf), -1, SQLITE_STATIC);
    for (int i : {3, 5, 6, 7, 8, 9, 10, 11, 16, 17, 18}) sqlite3_bind_int64(insert, i, 0);
    sqlite3_bind_text(insert, 12, types[0] ? text_of(types[0]) : "File", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 13, text_of(uris[0]), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 14, types[1] ? text_of(types[1]) : "File", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 15, text_of(uris[1]), -1, SQLITE_STATIC);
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
    void *data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (data == MAP_FAILED) die("cannot map the zone list");

    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(database, &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) die("open");
    exec(db, "BEGIN");
    size_t created = 0;
    std::string report;
    {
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
        reader_ptr reader(
            xmlReaderForIO(read_piece, end_input, &input, nullptr, nullptr,
                           XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
        if (reader == nullptr) die("xmlReaderForIO");
        int step = xmlTextReaderRead(reader.get());
        std::string name;
        while (step == 1) {
            if (xmlTextReaderNodeType(reader.get()) != XML_READER_TYPE_ELEMENT ||
                xmlTextReaderDepth(reader.get()) != 1) {
                step = xmlTextReaderRead(reader.get());
                continue;
            }
            const xmlNode *element = xmlTextReaderExpand(reader.get());
            if (element == nullptr || !named(element, "Zone")) die("not a zone list");
            const bool made = import_zone(db, sql, element, name);
            created += made ? 1 : 0;
            report += "zone " + name + (made ? ": created\n" : ": unchanged\n");
            step = xmlTextReaderNext(reader.get());
        }
        if (step != 0) die("the zone list does not read");
    }
    exec(db, "COMMIT");
    sqlite3_close(db);
    munmap(data, size);
    std::fwrite(report.data(), 1, report.size(), stdout);
    std::printf("zones: %zu created\n", created);
    return 0;
}

}  // namespace bench_ctl
