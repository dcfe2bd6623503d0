// "policy": a signing policy.
#include "objects/policy.h"

#include "objects/object_engine.h"

// Each field is tied to its column by the member pointer in its kColumns entry, so the order of
// fields here need not follow the column order. The engine reaches the id and revision through
// header and every other column through those member pointers.
struct policy {
    object_record header;  // id, rev
    char *name;
    uint32_t passthrough;  // the one member out of column order
    char *description;
    uint32_t signatures_resign;
    uint32_t signatures_refresh;
    uint32_t signatures_jitter;
    uint32_t signatures_inception_offset;
    uint32_t signatures_validity_default;
    uint32_t signatures_validity_denial;
    uint32_t signatures_validity_keyset;
    uint32_t signatures_max_zone_ttl;
    // Holds a POLICY_DENIAL_TYPE_* value, or -1 until one is set, since -1 is the default its
    // kColumns entry gives; it is mapped to and from text through kDenialTypes.
    int denial_type;
    uint32_t denial_optout;
    uint32_t denial_ttl;
    uint32_t denial_resalt;
    uint32_t denial_algorithm;
    uint32_t denial_iterations;
    uint32_t denial_salt_length;
    char *denial_salt;
    uint32_t denial_salt_last_change;
    uint32_t keys_ttl;
    uint32_t keys_retire_safety;
    uint32_t keys_publish_safety;
    uint32_t keys_shared;
    uint32_t keys_purge_after;
    uint32_t zone_propagation_delay;
    uint32_t zone_soa_ttl;
    uint32_t zone_soa_minimum;
    // Uses the same scheme as denial_type, but with kZoneSoaSerials; while it is still -1,
    // policy_zone_soa_serial_text returns NULL.
    int zone_soa_serial;
    uint32_t parent_registration_delay;
    uint32_t parent_propagation_delay;
    uint32_t parent_ds_ttl;
    uint32_t parent_soa_ttl;
    uint32_t parent_soa_minimum;
    // Caches of child rows, one for each kChildren entry and in the same order. policy_zones and
    // policy_load_zones work on zones, and a list in associated-fetch mode fills all three for
    // each of its policies.
    object_list *policy_keys;
    object_list *zones;
    object_list *hsm_keys;
};

namespace {

// Text and value pairs for the denial type, closed by an empty entry that marks the end of the
// table; the column mapping uses the table in both directions.
constexpr db_enum_t kDenialTypes[] = {
    {"NSEC", POLICY_DENIAL_TYPE_NSEC}, {"NSEC3", POLICY_DENIAL_TYPE_NSEC3}, {}};

// One table serves the column mapping, policy_zone_soa_serial_text and
// policy_set_zone_soa_serial_text, so a text such as "datecounter" maps to 1 both in the record
// and in the database.
constexpr db_enum_t kZoneSoaSerials[] = {{"counter", POLICY_ZONE_SOA_SERIAL_COUNTER},
                                         {"datecounter", POLICY_ZONE_SOA_SERIAL_DATECOUNTER},
                                         {"unixtime", POLICY_ZONE_SOA_SERIAL_UNIXTIME},
                                         {"keep", POLICY_ZONE_SOA_SERIAL_KEEP},
                                         {}};

// The first argument is the database column name. A second argument is the value a new record
// starts with: 86400 for the max zone TTL, an empty text for the salt and -1 for both
// enumerations. Passthrough is listed last here, though its field sits right after name.
constexpr object_column kColumns[] = {
    column<&policy::name>("name"),
    column<&policy::description>("description"),
    column<&policy::signatures_resign>("signaturesResign"),
    column<&policy::signatures_refresh>("signaturesRefresh"),
    column<&policy::signatures_jitter>("signaturesJitter"),
    column<&policy::signatures_inception_offset>("signaturesInceptionOffset"),
    column<&policy::signatures_validity_default>("signaturesValidityDefault"),
    column<&policy::signatures_validity_denial>("signaturesValidityDenial"),
    lenient<&policy::signatures_validity_keyset>("signaturesValidityKeyset"),
    column<&policy::signatures_max_zone_ttl>("signaturesMaxZoneTtl", 86400),
    enumeration<&policy::denial_type>("denialType", kDenialTypes, -1),
    column<&policy::denial_optout>("denialOptout"),
    column<&policy::denial_ttl>("denialTtl"),
    column<&policy::denial_resalt>("denialResalt"),
    column<&policy::denial_algorithm>("denialAlgorithm"),
    column<&policy::denial_iterations>("denialIterations"),
    column<&policy::denial_salt_length>("denialSaltLength"),
    column<&policy::denial_salt>("denialSalt", ""),
    column<&policy::denial_salt_last_change>("denialSaltLastChange"),
    column<&policy::keys_ttl>("keysTtl"),
    column<&policy::keys_retire_safety>("keysRetireSafety"),
    column<&policy::keys_publish_safety>("keysPublishSafety"),
    column<&policy::keys_shared>("keysShared"),
    column<&policy::keys_purge_after>("keysPurgeAfter"),
    column<&policy::zone_propagation_delay>("zonePropagationDelay"),
    column<&policy::zone_soa_ttl>("zoneSoaTtl"),
    column<&policy::zone_soa_minimum>("zoneSoaMinimum"),
    enumeration<&policy::zone_soa_serial>("zoneSoaSerial", kZoneSoaSerials, -1),
    column<&policy::parent_registration_delay>("parentRegistrationDelay"),
    column<&policy::parent_propagation_delay>("parentPropagationDelay"),
    column<&policy::parent_ds_ttl>("parentDsTtl"),
    column<&policy::parent_soa_ttl>("parentSoaTtl"),
    column<&policy::parent_soa_minimum>("parentSoaMinimum"),
    column<&policy::passthrough>("passthrough"),
};

// Each child table is matched on its "policyId" column against this policy's id; the three entries
// fill the three cache fields at the end of struct policy.
constexpr object_child kChildren[] = {
    child<&policy::policy_keys>(kPolicyKeyTable, "policyId"),
    child<&policy::zones>(kZoneTable, "policyId"),
    child<&policy::hsm_keys>(kHsmKeyTable, "policyId"),
};

// Policies are found by name, and a key database holds each name once.
constexpr object_index kIndexes[] = {{{"name", nullptr}, true}};

}  // namespace

// Every function below hands this one descriptor, or a record built from it, to the generic
// engine. The flags enable create, update, delete, copy and list store mode for policies, and
// constinit requires the descriptor to be fully built before any code runs.
constinit const object_table kPolicyTable = table<policy>(
    "policy", kColumns, kChildren, kCreate | kUpdate | kDelete | kCopy | kStoreMode, kIndexes);

using list_t = policy_list_t;

extern "C" {

// The record starts with the defaults from kColumns; nothing is read from the database here.
policy_t *policy_new(const db_connection_t *connection) {
    return as_type<policy>(object_new(kPolicyTable, connection));
}
policy_t *policy_new_copy(const policy_t *r) {
    return as_type<policy>(object_new_copy(as_record(r)));
}
int policy_copy(policy_t *r, const policy_t *from) {
    return object_copy(as_record(r), as_record(from));
}
void policy_free(policy_t *r) {
    object_free(as_record(r));
}
// Fills the record from one result row; on failure the record is left partly filled, as the header
// notes, so it does not hold a complete policy.
int policy_from_result(policy_t *r, const db_result_t *result) {
    return object_from_result(as_record(r), result);
}
// Returns a pointer into the record itself, valid only while the record lives; a null record gives
// null.
const db_value_t *policy_id(const policy_t *r) {
    return r != nullptr ? &r->header.id : nullptr;
}
// Each getter is one instantiation of object_get, selected by member pointer. A new column
// therefore needs its field, its kColumns entry, and a getter and setter that all name the same
// member.
const char *policy_name(const policy_t *r) {
    return object_get<&policy::name>(r);
}
const char *policy_description(const policy_t *r) {
    return object_get<&policy::description>(r);
}
uint32_t policy_signatures_resign(const policy_t *r) {
    return object_get<&policy::signatures_resign>(r);
}
uint32_t policy_signatures_refresh(const policy_t *r) {
    return object_get<&policy::signatures_refresh>(r);
}
uint32_t policy_signatures_jitter(const policy_t *r) {
    return object_get<&policy::signatures_jitter>(r);
}
uint32_t policy_signatures_inception_offset(const policy_t *r) {
    return object_get<&policy::signatures_inception_offset>(r);
}
uint32_t policy_signatures_validity_default(const policy_t *r) {
    return object_get<&policy::signatures_validity_default>(r);
}
uint32_t policy_signatures_validity_denial(const policy_t *r) {
    return object_get<&policy::signatures_validity_denial>(r);
}
uint32_t policy_signatures_validity_keyset(const policy_t *r) {
    return object_get<&policy::signatures_validity_keyset>(r);
}
uint32_t policy_signatures_max_zone_ttl(const policy_t *r) {
    return object_get<&policy::signatures_max_zone_ttl>(r);
}
// Enumerations go through object_get_enum rather than object_get; the value may still be -1 when
// no type has been set.
int policy_denial_type(const policy_t *r) {
    return object_get_enum<&policy::denial_type>(r);
}
uint32_t policy_denial_optout(const policy_t *r) {
    return object_get<&policy::denial_optout>(r);
}
uint32_t policy_denial_ttl(const policy_t *r) {
    return object_get<&policy::denial_ttl>(r);
}
uint32_t policy_denial_resalt(const policy_t *r) {
    return object_get<&policy::denial_resalt>(r);
}
uint32_t policy_denial_algorithm(const policy_t *r) {
    return object_get<&policy::denial_algorithm>(r);
}
uint32_t policy_denial_iterations(const policy_t *r) {
    return object_get<&policy::denial_iterations>(r);
}
uint32_t policy_denial_salt_length(const policy_t *r) {
    return object_get<&policy::denial_salt_length>(r);
}
const char *policy_denial_salt(const policy_t *r) {
    return object_get<&policy::denial_salt>(r);
}
uint32_t policy_denial_salt_last_change(const policy_t *r) {
    return object_get<&policy::denial_salt_last_change>(r);
}
uint32_t policy_keys_ttl(const policy_t *r) {
    return object_get<&policy::keys_ttl>(r);
}
uint32_t policy_keys_retire_safety(const policy_t *r) {
    return object_get<&policy::keys_retire_safety>(r);
}
uint32_t policy_keys_publish_safety(const policy_t *r) {
    return object_get<&policy::keys_publish_safety>(r);
}
uint32_t policy_keys_shared(const policy_t *r) {
    return object_get<&policy::keys_shared>(r);
}
uint32_t policy_keys_purge_after(const policy_t *r) {
    return object_get<&policy::keys_purge_after>(r);
}
uint32_t policy_zone_propagation_delay(const policy_t *r) {
    return object_get<&policy::zone_propagation_delay>(r);
}
uint32_t policy_zone_soa_ttl(const policy_t *r) {
    return object_get<&policy::zone_soa_ttl>(r);
}
uint32_t policy_zone_soa_minimum(const policy_t *r) {
    return object_get<&policy::zone_soa_minimum>(r);
}
uint32_t policy_parent_registration_delay(const policy_t *r) {
    return object_get<&policy::parent_registration_delay>(r);
}
uint32_t policy_parent_propagation_delay(const policy_t *r) {
    return object_get<&policy::parent_propagation_delay>(r);
}
uint32_t policy_parent_ds_ttl(const policy_t *r) {
    return object_get<&policy::parent_ds_ttl>(r);
}
uint32_t policy_parent_soa_ttl(const policy_t *r) {
    return object_get<&policy::parent_soa_ttl>(r);
}
uint32_t policy_parent_soa_minimum(const policy_t *r) {
    return object_get<&policy::parent_soa_minimum>(r);
}
uint32_t policy_passthrough(const policy_t *r) {
    return object_get<&policy::passthrough>(r);
}
// Turns the stored int back into text through kZoneSoaSerials; -1 or any value outside the table
// gives NULL.
const char *policy_zone_soa_serial_text(const policy_t *r) {
    return object_enum_text(kZoneSoaSerials, object_get_enum<&policy::zone_soa_serial>(r));
}
// Setters mirror the getters by member pointer; texts are copied, so the caller keeps ownership of
// v.
int policy_set_name(policy_t *r, const char *v) {
    return object_set<&policy::name>(r, v);
}
int policy_set_description(policy_t *r, const char *v) {
    return object_set<&policy::description>(r, v);
}
int policy_set_signatures_resign(policy_t *r, uint32_t v) {
    return object_set<&policy::signatures_resign>(r, v);
}
int policy_set_signatures_refresh(policy_t *r, uint32_t v) {
    return object_set<&policy::signatures_refresh>(r, v);
}
int policy_set_signatures_jitter(policy_t *r, uint32_t v) {
    return object_set<&policy::signatures_jitter>(r, v);
}
int policy_set_signatures_inception_offset(policy_t *r, uint32_t v) {
    return object_set<&policy::signatures_inception_offset>(r, v);
}
int policy_set_signatures_validity_default(policy_t *r, uint32_t v) {
    return object_set<&policy::signatures_validity_default>(r, v);
}
int policy_set_signatures_validity_denial(policy_t *r, uint32_t v) {
    return object_set<&policy::signatures_validity_denial>(r, v);
}
int policy_set_signatures_validity_keyset(policy_t *r, uint32_t v) {
    return object_set<&policy::signatures_validity_keyset>(r, v);
}
int policy_set_signatures_max_zone_ttl(policy_t *r, uint32_t v) {
    return object_set<&policy::signatures_max_zone_ttl>(r, v);
}
// Per the header this refuses -1, while any other number outside kDenialTypes is accepted here and
// only makes create or update fail later.
int policy_set_denial_type(policy_t *r, int v) {
    return object_set_enum<&policy::denial_type>(r, v);
}
int policy_set_denial_optout(policy_t *r, uint32_t v) {
    return object_set<&policy::denial_optout>(r, v);
}
int policy_set_denial_ttl(policy_t *r, uint32_t v) {
    return object_set<&policy::denial_ttl>(r, v);
}
int policy_set_denial_resalt(policy_t *r, uint32_t v) {
    return object_set<&policy::denial_resalt>(r, v);
}
int policy_set_denial_algorithm(policy_t *r, uint32_t v) {
    return object_set<&policy::denial_algorithm>(r, v);
}
int policy_set_denial_iterations(policy_t *r, uint32_t v) {
    return object_set<&policy::denial_iterations>(r, v);
}
int policy_set_denial_salt_length(policy_t *r, uint32_t v) {
    return object_set<&policy::denial_salt_length>(r, v);
}
int policy_set_denial_salt(policy_t *r, const char *v) {
    return object_set<&policy::denial_salt>(r, v);
}
int policy_set_denial_salt_last_change(policy_t *r, uint32_t v) {
    return object_set<&policy::denial_salt_last_change>(r, v);
}
int policy_set_keys_ttl(policy_t *r, uint32_t v) {
    return object_set<&policy::keys_ttl>(r, v);
}
int policy_set_keys_retire_safety(policy_t *r, uint32_t v) {
    return object_set<&policy::keys_retire_safety>(r, v);
}
int policy_set_keys_publish_safety(policy_t *r, uint32_t v) {
    return object_set<&policy::keys_publish_safety>(r, v);
}
int policy_set_keys_shared(policy_t *r, uint32_t v) {
    return object_set<&policy::keys_shared>(r, v);
}
int policy_set_keys_purge_after(policy_t *r, uint32_t v) {
    return object_set<&policy::keys_purge_after>(r, v);
}
int policy_set_zone_propagation_delay(policy_t *r, uint32_t v) {
    return object_set<&policy::zone_propagation_delay>(r, v);
}
int policy_set_zone_soa_ttl(policy_t *r, uint32_t v) {
    return object_set<&policy::zone_soa_ttl>(r, v);
}
int policy_set_zone_soa_minimum(policy_t *r, uint32_t v) {
    return object_set<&policy::zone_soa_minimum>(r, v);
}
int policy_set_parent_registration_delay(policy_t *r, uint32_t v) {
    return object_set<&policy::parent_registration_delay>(r, v);
}
int policy_set_parent_propagation_delay(policy_t *r, uint32_t v) {
    return object_set<&policy::parent_propagation_delay>(r, v);
}
int policy_set_parent_ds_ttl(policy_t *r, uint32_t v) {
    return object_set<&policy::parent_ds_ttl>(r, v);
}
int policy_set_parent_soa_ttl(policy_t *r, uint32_t v) {
    return object_set<&policy::parent_soa_ttl>(r, v);
}
int policy_set_parent_soa_minimum(policy_t *r, uint32_t v) {
    return object_set<&policy::parent_soa_minimum>(r, v);
}
int policy_set_passthrough(policy_t *r, uint32_t v) {
    return object_set<&policy::passthrough>(r, v);
}
// Accepts only an exact, case-sensitive text from kZoneSoaSerials; the importer reports a failure
// here as a value outside its listed choices.
int policy_set_zone_soa_serial_text(policy_t *r, const char *text) {
    return object_set_enum_text<&policy::zone_soa_serial>(r, kZoneSoaSerials, text);
}
// Appends a condition on the denialType column to list, which owns the new clause; a null return
// means nothing was appended.
db_clause_t *policy_denial_type_clause(db_clause_list_t *list, int v) {
    return object_clause<&policy::denial_type>(kPolicyTable, list, v);
}
int policy_create(policy_t *r) {
    return object_create(as_record(r));
}
int policy_get_by_id(policy_t *r, const db_value_t *id) {
    return object_get_by_id(as_record(r), id);
}
// Looks a row up on the name column, which kIndexes declares unique, so at most one row can match.
int policy_get_by_name(policy_t *r, const char *v) {
    return object_get_by<&policy::name>(r, v);
}
// Allocates a record and reads it in one step; the caller owns the result and frees it with
// policy_free.
policy_t *policy_new_get_by_name(const db_connection_t *c, const char *v) {
    return object_new_get_by<&policy::name, policy>(kPolicyTable, c, v);
}
int policy_update(policy_t *r) {
    return object_update(as_record(r));
}
int policy_delete(policy_t *r) {
    return object_delete(as_record(r));
}
// The first call reads the zones into the zones cache and later calls return that cache; the list
// stays owned by the record, so the caller must not free it.
zone_list_db_t *policy_zones(policy_t *r) {
    return object_children<&policy::zones, zone_list_db_t>(r);
}
// Reads the zones again into the same cache, so a list returned earlier by policy_zones reflects
// the new read.
int policy_load_zones(policy_t *r) {
    return object_load_children<&policy::zones>(r);
}
list_t *policy_list_new(const db_connection_t *c) {
    return as_list_type<list_t>(object_list_new(kPolicyTable, c));
}
list_t *policy_list_new_copy(const list_t *l) {
    return as_list_type<list_t>(object_list_new_copy(as_list(l)));
}
int policy_list_copy(list_t *l, const list_t *from) {
    return object_list_copy(as_list(l), as_list(from));
}
void policy_list_free(list_t *l) {
    object_list_free(as_list(l));
}
int policy_list_object_store(list_t *l) {
    return object_list_object_store(as_list(l));
}
// Turns on store mode and, on each later read, fetches the rows of all three kChildren tables for
// every row at once.
int policy_list_associated_fetch(list_t *l) {
    return object_list_associated_fetch(as_list(l));
}
// Passes null where policy_list_get_by_clauses passes its clause list.
int policy_list_get(list_t *l) {
    return object_list_get(as_list(l), nullptr);
}
list_t *policy_list_new_get(const db_connection_t *c) {
    return as_list_type<list_t>(object_list_new_get(kPolicyTable, c, nullptr));
}
int policy_list_get_by_clauses(list_t *l, const db_clause_list_t *clauses) {
    return object_list_get_by_clauses(as_list(l), clauses);
}
list_t *policy_list_new_get_by_clauses(const db_connection_t *c, const db_clause_list_t *clauses) {
    return as_list_type<list_t>(object_list_new_get_by_clauses(kPolicyTable, c, clauses));
}
// The records are borrowed from the list; in store mode each one is valid only until the next read
// or until the list is freed.
policy_t *policy_list_begin(list_t *l) {
    return as_type<policy>(object_list_begin(as_list(l)));
}
policy_t *policy_list_next(list_t *l) {
    return as_type<policy>(object_list_next(as_list(l)));
}
// Call this only after a walk has returned NULL, to tell a normal end from a failed read.
const char *policy_list_failure(const list_t *l, db_error_kind_t *kind) {
    return object_list_failure(as_list(l), kind);
}
// Unlike begin and next, each record returned here belongs to the caller and outlives the list.
policy_t *policy_list_get_next(list_t *l) {
    return as_type<policy>(object_list_get_next(as_list(l)));
}

}  // extern "C"
