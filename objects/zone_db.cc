// "zone": a zone under a policy.
#include "objects/zone_db.h"

#include "objects/object_engine.h"

// The engine's record for table "zone". Each data member is bound to a column by kColumns.
// key_data and key_dependencies are bound to child tables by kChildren and act as the two per-zone
// caches that an associated fetch fills. The header member carries the id that zone_db_id hands
// out.
struct zone_db {
    object_record header;  // id, rev
    object_reference policy;
    char *name;
    uint32_t signconf_needs_writing;
    char *signconf_path;
    int32_t next_change;
    uint32_t ttl_end_ds;
    uint32_t ttl_end_dk;
    uint32_t ttl_end_rs;
    uint32_t roll_ksk_now;
    uint32_t roll_zsk_now;
    uint32_t roll_csk_now;
    char *input_adapter_type;
    char *input_adapter_uri;
    char *output_adapter_type;
    char *output_adapter_uri;
    uint32_t next_ksk_roll;
    uint32_t next_zsk_roll;
    uint32_t next_csk_roll;
    object_list *key_data;
    object_list *key_dependencies;
};

namespace {

// Binds each member to its database column by member pointer, so every getter and setter below is
// checked against the member's own type at compile time. The policy entry is a reference into
// kPolicyTable rather than a plain column. That reference is what the policy clause, the policy
// fetch and the list reads by policy id rely on. The adapter types carry "File" as their column
// default.
constexpr object_column kColumns[] = {
    reference<&zone_db::policy>("policyId", kPolicyTable),
    column<&zone_db::name>("name"),
    column<&zone_db::signconf_needs_writing>("signconfNeedsWriting"),
    column<&zone_db::signconf_path>("signconfPath"),
    column<&zone_db::next_change>("nextChange"),
    column<&zone_db::ttl_end_ds>("ttlEndDs"),
    column<&zone_db::ttl_end_dk>("ttlEndDk"),
    column<&zone_db::ttl_end_rs>("ttlEndRs"),
    column<&zone_db::roll_ksk_now>("rollKskNow"),
    column<&zone_db::roll_zsk_now>("rollZskNow"),
    column<&zone_db::roll_csk_now>("rollCskNow"),
    column<&zone_db::input_adapter_type>("inputAdapterType", "File"),
    column<&zone_db::input_adapter_uri>("inputAdapterUri"),
    column<&zone_db::output_adapter_type>("outputAdapterType", "File"),
    column<&zone_db::output_adapter_uri>("outputAdapterUri"),
    column<&zone_db::next_ksk_roll>("nextKskRoll"),
    column<&zone_db::next_zsk_roll>("nextZskRoll"),
    column<&zone_db::next_csk_roll>("nextCskRoll"),
};

// Both child tables point back at a zone through their "zoneId" column. These links are what fill
// the key_data and key_dependencies lists of each zone.
constexpr object_child kChildren[] = {
    child<&zone_db::key_data>(kKeyDataTable, "zoneId"),
    child<&zone_db::key_dependencies>(kKeyDependencyTable, "zoneId"),
};

// Zones are found by name, and a key database holds each name once.
constexpr object_index kIndexes[] = {{{"name", nullptr}, true}};

}  // namespace

// The flags list the operations the engine allows for this table. They line up with the create,
// update, delete, count, copy and store-mode calls exported below. kIndexes declares the unique
// name index that get_by_name reads through.
constinit const object_table kZoneTable =
    table<zone_db>("zone", kColumns, kChildren,
                   kCreate | kUpdate | kDelete | kCount | kCopy | kStoreMode, kIndexes);

using list_t = zone_list_db_t;

extern "C" {

// The record is bound to kZoneTable and to the given connection. Later reads, writes and policy
// lookups on it use that connection. The caller releases it with zone_db_free.
zone_db_t *zone_db_new(const db_connection_t *connection) {
    return as_type<zone_db>(object_new(kZoneTable, connection));
}
// Makes a second record from an existing one, for the caller to free separately from the source.
zone_db_t *zone_db_new_copy(const zone_db_t *r) {
    return as_type<zone_db>(object_new_copy(as_record(r)));
}
int zone_db_copy(zone_db_t *r, const zone_db_t *from) {
    return object_copy(as_record(r), as_record(from));
}
void zone_db_free(zone_db_t *r) {
    object_free(as_record(r));
}
// Fills the record from a row that a query has already produced, mapping columns through kColumns.
int zone_db_from_result(zone_db_t *r, const db_result_t *result) {
    return object_from_result(as_record(r), result);
}
// Returns the address of the id inside the record, so the pointer is only usable while the record
// lives. A null record gives null instead of a crash.
const db_value_t *zone_db_id(const zone_db_t *r) {
    return r != nullptr ? &r->header.id : nullptr;
}
// The policy reference is returned as a database value, not as a policy record;
// zone_db_fetch_policy follows it to the record.
const db_value_t *zone_db_policy_id(const zone_db_t *r) {
    return object_get<&zone_db::policy>(r);
}
const char *zone_db_name(const zone_db_t *r) {
    return object_get<&zone_db::name>(r);
}
uint32_t zone_db_signconf_needs_writing(const zone_db_t *r) {
    return object_get<&zone_db::signconf_needs_writing>(r);
}
const char *zone_db_signconf_path(const zone_db_t *r) {
    return object_get<&zone_db::signconf_path>(r);
}
// next_change is the only signed field, so its getter and setter use int32_t while the other
// numeric fields are uint32_t.
int32_t zone_db_next_change(const zone_db_t *r) {
    return object_get<&zone_db::next_change>(r);
}
uint32_t zone_db_ttl_end_ds(const zone_db_t *r) {
    return object_get<&zone_db::ttl_end_ds>(r);
}
uint32_t zone_db_ttl_end_dk(const zone_db_t *r) {
    return object_get<&zone_db::ttl_end_dk>(r);
}
uint32_t zone_db_ttl_end_rs(const zone_db_t *r) {
    return object_get<&zone_db::ttl_end_rs>(r);
}
uint32_t zone_db_roll_ksk_now(const zone_db_t *r) {
    return object_get<&zone_db::roll_ksk_now>(r);
}
uint32_t zone_db_roll_zsk_now(const zone_db_t *r) {
    return object_get<&zone_db::roll_zsk_now>(r);
}
uint32_t zone_db_roll_csk_now(const zone_db_t *r) {
    return object_get<&zone_db::roll_csk_now>(r);
}
const char *zone_db_input_adapter_type(const zone_db_t *r) {
    return object_get<&zone_db::input_adapter_type>(r);
}
const char *zone_db_input_adapter_uri(const zone_db_t *r) {
    return object_get<&zone_db::input_adapter_uri>(r);
}
const char *zone_db_output_adapter_type(const zone_db_t *r) {
    return object_get<&zone_db::output_adapter_type>(r);
}
const char *zone_db_output_adapter_uri(const zone_db_t *r) {
    return object_get<&zone_db::output_adapter_uri>(r);
}
uint32_t zone_db_next_ksk_roll(const zone_db_t *r) {
    return object_get<&zone_db::next_ksk_roll>(r);
}
uint32_t zone_db_next_zsk_roll(const zone_db_t *r) {
    return object_get<&zone_db::next_zsk_roll>(r);
}
uint32_t zone_db_next_csk_roll(const zone_db_t *r) {
    return object_get<&zone_db::next_csk_roll>(r);
}
// Every setter routes through object_set with the member pointer. That pointer picks both the
// field and the value type accepted, so a wrong type fails to compile rather than writing the
// wrong column.
int zone_db_set_policy_id(zone_db_t *r, const db_value_t *v) {
    return object_set<&zone_db::policy>(r, v);
}
int zone_db_set_name(zone_db_t *r, const char *v) {
    return object_set<&zone_db::name>(r, v);
}
int zone_db_set_signconf_needs_writing(zone_db_t *r, uint32_t v) {
    return object_set<&zone_db::signconf_needs_writing>(r, v);
}
int zone_db_set_signconf_path(zone_db_t *r, const char *v) {
    return object_set<&zone_db::signconf_path>(r, v);
}
int zone_db_set_next_change(zone_db_t *r, int32_t v) {
    return object_set<&zone_db::next_change>(r, v);
}
int zone_db_set_ttl_end_ds(zone_db_t *r, uint32_t v) {
    return object_set<&zone_db::ttl_end_ds>(r, v);
}
int zone_db_set_ttl_end_dk(zone_db_t *r, uint32_t v) {
    return object_set<&zone_db::ttl_end_dk>(r, v);
}
int zone_db_set_ttl_end_rs(zone_db_t *r, uint32_t v) {
    return object_set<&zone_db::ttl_end_rs>(r, v);
}
int zone_db_set_roll_ksk_now(zone_db_t *r, uint32_t v) {
    return object_set<&zone_db::roll_ksk_now>(r, v);
}
int zone_db_set_roll_zsk_now(zone_db_t *r, uint32_t v) {
    return object_set<&zone_db::roll_zsk_now>(r, v);
}
int zone_db_set_roll_csk_now(zone_db_t *r, uint32_t v) {
    return object_set<&zone_db::roll_csk_now>(r, v);
}
int zone_db_set_input_adapter_type(zone_db_t *r, const char *v) {
    return object_set<&zone_db::input_adapter_type>(r, v);
}
int zone_db_set_input_adapter_uri(zone_db_t *r, const char *v) {
    return object_set<&zone_db::input_adapter_uri>(r, v);
}
int zone_db_set_output_adapter_type(zone_db_t *r, const char *v) {
    return object_set<&zone_db::output_adapter_type>(r, v);
}
int zone_db_set_output_adapter_uri(zone_db_t *r, const char *v) {
    return object_set<&zone_db::output_adapter_uri>(r, v);
}
int zone_db_set_next_ksk_roll(zone_db_t *r, uint32_t v) {
    return object_set<&zone_db::next_ksk_roll>(r, v);
}
int zone_db_set_next_zsk_roll(zone_db_t *r, uint32_t v) {
    return object_set<&zone_db::next_zsk_roll>(r, v);
}
int zone_db_set_next_csk_roll(zone_db_t *r, uint32_t v) {
    return object_set<&zone_db::next_csk_roll>(r, v);
}
// The clause is built against kZoneTable's "policyId" column, so it only suits queries on the zone
// table.
db_clause_t *zone_db_policy_id_clause(db_clause_list_t *list, const db_value_t *v) {
    return object_clause<&zone_db::policy>(kZoneTable, list, v);
}
int zone_db_create(zone_db_t *r) {
    return object_create(as_record(r));
}
int zone_db_get_by_id(zone_db_t *r, const db_value_t *id) {
    return object_get_by_id(as_record(r), id);
}
// Looks the zone up by its name column, which kIndexes declares unique, so at most one row can
// match.
int zone_db_get_by_name(zone_db_t *r, const char *v) {
    return object_get_by<&zone_db::name>(r, v);
}
// Allocates a record on the given connection and reads it by name in one call, sparing callers the
// separate new and get.
zone_db_t *zone_db_new_get_by_name(const db_connection_t *c, const char *v) {
    return object_new_get_by<&zone_db::name, zone_db>(kZoneTable, c, v);
}
int zone_db_update(zone_db_t *r) {
    return object_update(as_record(r));
}
int zone_db_delete(zone_db_t *r) {
    return object_delete(as_record(r));
}
// The record supplies the table and connection; the count itself comes from the clause list.
int zone_db_count(zone_db_t *r, const db_clause_list_t *clauses, size_t *count) {
    return object_count(as_record(r), clauses, count);
}
// Follows the policy reference column into kPolicyTable.
policy_t *zone_db_fetch_policy(const zone_db_t *r) {
    return object_fetch<&zone_db::policy, policy_t>(r);
}
// Lists are made against the same table description as single records, so their items are zone_db
// records.
list_t *zone_list_db_new(const db_connection_t *c) {
    return as_list_type<list_t>(object_list_new(kZoneTable, c));
}
list_t *zone_list_db_new_copy(const list_t *l) {
    return as_list_type<list_t>(object_list_new_copy(as_list(l)));
}
int zone_list_db_copy(list_t *l, const list_t *from) {
    return object_list_copy(as_list(l), as_list(from));
}
void zone_list_db_free(list_t *l) {
    object_list_free(as_list(l));
}
int zone_list_db_object_store(list_t *l) {
    return object_list_object_store(as_list(l));
}
// Turns on associated fetching for later reads of this list; it has no effect on rows already
// read.
int zone_list_db_associated_fetch(list_t *l) {
    return object_list_associated_fetch(as_list(l));
}
// Reads with a null clause list.
int zone_list_db_get(list_t *l) {
    return object_list_get(as_list(l), nullptr);
}
list_t *zone_list_db_new_get(const db_connection_t *c) {
    return as_list_type<list_t>(object_list_new_get(kZoneTable, c, nullptr));
}
int zone_list_db_get_by_clauses(list_t *l, const db_clause_list_t *clauses) {
    return object_list_get_by_clauses(as_list(l), clauses);
}
// Filters the list on the policy reference column, giving the zones that belong to one policy.
int zone_list_db_get_by_policy_id(list_t *l, const db_value_t *v) {
    return object_list_get_by<&zone_db::policy>(l, v);
}
list_t *zone_list_db_new_get_by_policy_id(const db_connection_t *c, const db_value_t *v) {
    return object_list_new_get_by<&zone_db::policy, list_t>(kZoneTable, c, v);
}
// Items from begin and next belong to the list, while get_next hands out records for the caller to
// own.
zone_db_t *zone_list_db_begin(list_t *l) {
    return as_type<zone_db>(object_list_begin(as_list(l)));
}
zone_db_t *zone_list_db_next(list_t *l) {
    return as_type<zone_db>(object_list_next(as_list(l)));
}
const char *zone_list_db_failure(const list_t *l, db_error_kind_t *kind) {
    return object_list_failure(as_list(l), kind);
}
// Unlike begin and next, each call produces a fresh record the caller must free with zone_db_free.
zone_db_t *zone_list_db_get_next(list_t *l) {
    return as_type<zone_db>(object_list_get_next(as_list(l)));
}
size_t zone_list_db_size(const list_t *l) {
    return object_list_size(as_list(l));
}

}  // extern "C"
