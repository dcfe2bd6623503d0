// The reference side of the zone import benchmarks: a <Zone> element read
// with plain libxml2 tree calls and its row bound to a prepared INSERT of
// the zone table (the columns in the schema's order, rev and id left out),
// by SQLite's calls or as libpq's parameter texts.
#ifndef VLM_BENCH_COMMON_RAW_ZONE_H
#define VLM_BENCH_COMMON_RAW_ZONE_H

#include <libxml/tree.h>
#include <sqlite3.h>

#include "common/owned.h"

namespace bench {

inline void free_xml_text(xmlChar *text) {
    xmlFree(text);
}
using xml_text = vlm::owned<xmlChar, free_xml_text>;

inline bool named(const xmlNode *node, const char *name) {
    return node->type == XML_ELEMENT_NODE && xmlStrEqual(node->name, BAD_CAST name);
}

// What a zone row takes from its element; [0] is the input adapter, [1]
// the output adapter.
struct raw_zone {
    xml_text policy, signconf, types[2], uris[2];
};

inline raw_zone read_raw_zone(const xmlNode *element) {
    raw_zone zone;
    for (const xmlNode *node = element->children; node != nullptr; node = node->next) {
        if (named(node, "Policy")) {
            zone.policy.reset(xmlNodeGetContent(node));
        } else if (named(node, "SignerConfiguration")) {
            zone.signconf.reset(xmlNodeGetContent(node));
        } else if (named(node, "Adapters")) {
            for (const xmlNode *side = node->children; side != nullptr; side = side->next) {
                if (side->type != XML_ELEMENT_NODE) continue;
                const int at = named(side, "Input") ? 0 : 1;
                for (const xmlNode *a = side->children; a != nullptr; a = a->next) {
                    if (named(a, "File")) {
                        zone.types[at].reset(xmlStrdup(BAD_CAST "File"));
                    } else if (named(a, "Adapter")) {
                        zone.types[at].reset(xmlGetProp(a, BAD_CAST "type"));
                    } else {
                        continue;
                    }
                    zone.uris[at].reset(xmlNodeGetContent(a));
                }
            }
        }
    }
    return zone;
}

inline const char *raw_text(const xml_text &text, const char *absent = "") {
    return text != nullptr ? reinterpret_cast<const char *>(text.get()) : absent;
}

// Binds the zone's row; the counters and flags start at 0, an adapter
// without a type is a file.
inline void bind_raw_zone(sqlite3_stmt *insert, sqlite3_int64 policy_id, const xml_text &name,
                          const raw_zone &zone) {
    sqlite3_bind_int64(insert, 1, policy_id);
    sqlite3_bind_text(insert, 2, raw_text(name), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, raw_text(zone.signconf), -1, SQLITE_STATIC);
    for (int i : {3, 5, 6, 7, 8, 9, 10, 11, 16, 17, 18}) sqlite3_bind_int64(insert, i, 0);
    sqlite3_bind_text(insert, 12, raw_text(zone.types[0], "File"), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 13, raw_text(zone.uris[0]), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 14, raw_text(zone.types[1], "File"), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 15, raw_text(zone.uris[1]), -1, SQLITE_STATIC);
}

// The same row as the texts of a statement's parameters (libpq's), in the
// same order; `policy_id` is the policy's id written out.
inline void raw_zone_texts(const char *policy_id, const xml_text &name, const raw_zone &zone,
                           const char *(&values)[18]) {
    for (const char *&value : values) value = "0";
    values[0] = policy_id;
    values[1] = raw_text(name);
    values[3] = raw_text(zone.signconf);
    values[11] = raw_text(zone.types[0], "File");
    values[12] = raw_text(zone.uris[0]);
    values[13] = raw_text(zone.types[1], "File");
    values[14] = raw_text(zone.uris[1]);
}

}  // namespace bench

#endif
