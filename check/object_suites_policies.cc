// The object model suites of the policy tables and the zones: "policy",
// "policyKey", "databaseVersion" and "zone". Each table is described once,
// for the engine of object_suite.h, and its suite lists the engine's steps
// in the suite's order.
#include "check/check_registry.h"
#include "check/object_suite.h"
#include "objects/objects.h"

namespace {

// Same alias as in the key suites: one column name paired with its builder or with nullptr.
template <class R>
using column = object_column_clause<R>;

// "policy" ------------------------------------------------------------------

constexpr int kPolicyDenialTypes[] = {POLICY_DENIAL_TYPE_NSEC, POLICY_DENIAL_TYPE_NSEC3};
// Four serial texts handed to choice_field. Unlike enum_field, choice_field gets only texts, with
// no enum constants and no text function.
constexpr const char *kPolicySerials[] = {"counter", "datecounter", "unixtime", "keep"};

// Neither the validity of key set signatures nor passthrough is set or
// checked.
constexpr object_field<policy_t> kPolicyFields[] = {
    text_field("policy_name", policy_set_name, policy_name, "name 1", "name 2"),
    text_field("policy_description", policy_set_description, policy_description, "description 1",
               "description 2"),
    number_field("policy_signatures_resign", policy_set_signatures_resign,
                 policy_signatures_resign),
    number_field("policy_signatures_refresh", policy_set_signatures_refresh,
                 policy_signatures_refresh),
    number_field("policy_signatures_jitter", policy_set_signatures_jitter,
                 policy_signatures_jitter),
    number_field("policy_signatures_inception_offset", policy_set_signatures_inception_offset,
                 policy_signatures_inception_offset),
    number_field("policy_signatures_validity_default", policy_set_signatures_validity_default,
                 policy_signatures_validity_default),
    number_field("policy_signatures_validity_denial", policy_set_signatures_validity_denial,
                 policy_signatures_validity_denial),
    number_field("policy_signatures_max_zone_ttl", policy_set_signatures_max_zone_ttl,
                 policy_signatures_max_zone_ttl),
    enum_field("policy_denial_type", policy_set_denial_type, policy_denial_type,
               kPolicyDenialTypes),
    number_field("policy_denial_optout", policy_set_denial_optout, policy_denial_optout),
    number_field("policy_denial_ttl", policy_set_denial_ttl, policy_denial_ttl),
    number_field("policy_denial_resalt", policy_set_denial_resalt, policy_denial_resalt),
    number_field("policy_denial_algorithm", policy_set_denial_algorithm, policy_denial_algorithm),
    number_field("policy_denial_iterations", policy_set_denial_iterations,
                 policy_denial_iterations),
    number_field("policy_denial_salt_length", policy_set_denial_salt_length,
                 policy_denial_salt_length),
    text_field("policy_denial_salt", policy_set_denial_salt, policy_denial_salt, "0123456789abcdef",
               "fedcba9876543210"),
    number_field("policy_denial_salt_last_change", policy_set_denial_salt_last_change,
                 policy_denial_salt_last_change),
    number_field("policy_keys_ttl", policy_set_keys_ttl, policy_keys_ttl),
    number_field("policy_keys_retire_safety", policy_set_keys_retire_safety,
                 policy_keys_retire_safety),
    number_field("policy_keys_publish_safety", policy_set_keys_publish_safety,
                 policy_keys_publish_safety),
    number_field("policy_keys_shared", policy_set_keys_shared, policy_keys_shared),
    number_field("policy_keys_purge_after", policy_set_keys_purge_after, policy_keys_purge_after),
    number_field("policy_zone_propagation_delay", policy_set_zone_propagation_delay,
                 policy_zone_propagation_delay),
    number_field("policy_zone_soa_ttl", policy_set_zone_soa_ttl, policy_zone_soa_ttl),
    number_field("policy_zone_soa_minimum", policy_set_zone_soa_minimum, policy_zone_soa_minimum),
    choice_field("policy_zone_soa_serial_text", policy_set_zone_soa_serial_text,
                 policy_zone_soa_serial_text, kPolicySerials),
    number_field("policy_parent_registration_delay", policy_set_parent_registration_delay,
                 policy_parent_registration_delay),
    number_field("policy_parent_propagation_delay", policy_set_parent_propagation_delay,
                 policy_parent_propagation_delay),
    number_field("policy_parent_ds_ttl", policy_set_parent_ds_ttl, policy_parent_ds_ttl),
    number_field("policy_parent_soa_ttl", policy_set_parent_soa_ttl, policy_parent_soa_ttl),
    number_field("policy_parent_soa_minimum", policy_set_parent_soa_minimum,
                 policy_parent_soa_minimum),
};

// denialType is the only column listed. Policy lists no nullptr entries for its other fields,
// unlike hsmKey, keyData and zone.
constexpr column<policy_t> kPolicyColumns[] = {
    {"denialType",
     [](db_clause_list_t *l, const policy_t *r) {
         // The clause takes the record's current denial type, so the read that uses this builder
         // matches on the value last set on the record.
         return policy_denial_type_clause(l, policy_denial_type(r));
     }},
};

// The clause reads run once with the builder and once without any.
constexpr object_type<policy_t, policy_list_t> kPolicy{
    .make = policy_new,
    .release = policy_free,
    .release_pass = "policy_free",
    .make_list = policy_list_new,
    .release_list = policy_list_free,
    .release_list_pass = "policy_list_free",
    .fields = kPolicyFields,
    .columns = kPolicyColumns,
    .create = policy_create,
    .update = policy_update,
    .remove = policy_delete,
    .id = policy_id,
    .get_by_id = policy_get_by_id,
    .get_by_column = policy_get_by_name,
    .column_values = {"name 1", "name 2"},
    .list_get = policy_list_get,
    .list_new_get = policy_list_new_get,
    .list_get_by_clauses = policy_list_get_by_clauses,
    .list_new_get_by_clauses = policy_list_new_get_by_clauses,
    .clauses_again_without = true,
    .list_object_store = policy_list_object_store,
    .list_begin = policy_list_begin,
    .list_next = policy_list_next,
    .list_get_next = policy_list_get_next,
};

// "policyKey" ---------------------------------------------------------------

constexpr int kPolicyKeyRoles[] = {POLICY_KEY_ROLE_KSK, POLICY_KEY_ROLE_ZSK, POLICY_KEY_ROLE_CSK};
// One text per value of kPolicyKeyRoles, in the same order. These are the same three texts as
// kKeyDataRoleTexts in the key suites.
constexpr const char *kPolicyKeyRoleTexts[] = {"KSK", "ZSK", "CSK"};

// policy_id is the only key_field, and role is the only field with a text function. The repository
// texts match those of hsmKey's repository field.
constexpr object_field<policy_key_t> kPolicyKeyFields[] = {
    key_field("policy_key_policy_id", policy_key_set_policy_id, policy_key_policy_id),
    enum_field("policy_key_role", policy_key_set_role, policy_key_role, kPolicyKeyRoles,
               policy_key_role_text, kPolicyKeyRoleTexts),
    number_field("policy_key_algorithm", policy_key_set_algorithm, policy_key_algorithm),
    number_field("policy_key_bits", policy_key_set_bits, policy_key_bits),
    number_field("policy_key_lifetime", policy_key_set_lifetime, policy_key_lifetime),
    text_field("policy_key_repository", policy_key_set_repository, policy_key_repository,
               "repository 1", "repository 2"),
    number_field("policy_key_standby", policy_key_set_standby, policy_key_standby),
    number_field("policy_key_manual_rollover", policy_key_set_manual_rollover,
                 policy_key_manual_rollover),
    number_field("policy_key_rfc5011", policy_key_set_rfc5011, policy_key_rfc5011),
    number_field("policy_key_minimize", policy_key_set_minimize, policy_key_minimize),
};

// No clause builders and no update: the change is checked in memory, and
// the row read back by id 1 before the delete.
constexpr object_type<policy_key_t, policy_key_list_t> kPolicyKey{
    .make = policy_key_new,
    .release = policy_key_free,
    .release_pass = "policy_key_free",
    .make_list = policy_key_list_new,
    .release_list = policy_key_list_free,
    .release_list_pass = "policy_key_list_free",
    .fields = kPolicyKeyFields,
    .create = policy_key_create,
    .remove = policy_key_delete,
    .compare = policy_key_cmp,
    .get_by_id = policy_key_get_by_id,
    .list_get_by_clauses = policy_key_list_get_by_clauses,
    .list_object_store = policy_key_list_object_store,
    .list_begin = policy_key_list_begin,
    .list_next = policy_key_list_next,
    .list_get_next = policy_key_list_get_next,
};

// "databaseVersion" ---------------------------------------------------------

// Only made, read and listed: the suite's own steps below.
constexpr object_type<database_version_t, database_version_list_t> kDatabaseVersion{
    .make = database_version_new,
    .release = database_version_free,
    .release_pass = "database_version_free",
    .make_list = database_version_list_new,
    .release_list = database_version_list_free,
    .release_list_pass = "database_version_list_free",
    .list_get = database_version_list_get,
    .list_new_get = database_version_list_new_get,
    .list_next = database_version_list_next,
};

using database_version_suite = object_suite<kDatabaseVersion>;

// Needs no record. The version is read straight through the suite's connection and must equal 1.
void database_version_get_fields() {
    // A non-fatal assert, so a wrong version is reported and the suite still goes on to the list
    // step.
    CU_ASSERT(database_version_get_version(database_version_suite::connection()) == 1);
}

// Fetches the table two ways. First it refills the existing state.object_list with list_get, then
// it builds a separate list in scratch_list with list_new_get.
void database_version_list_objects() {
    auto &state = database_version_suite::state;
    // CU_ASSERT_FATAL ends this case on failure, so list_next is never called on a list the get
    // failed to fill.
    CU_ASSERT_FATAL(database_version_list_get(state.object_list) == DB_OK);
    // The table must hold at least one row for list_next to return a record.
    CU_ASSERT_PTR_NOT_NULL_FATAL(database_version_list_next(state.object_list));
    // A second get on the same list must also succeed after the list was already walked one step.
    CU_ASSERT_FATAL(database_version_list_get(state.object_list) == DB_OK);
    // Releases any scratch list left from an earlier step before the new one is stored in the same
    // slot.
    database_version_suite::free_list(&state.scratch_list);
    // list_new_get takes the connection and returns a list that is already filled.
    state.scratch_list = database_version_list_new_get(database_version_suite::connection());
    CU_ASSERT_PTR_NOT_NULL(state.scratch_list);
    // The fresh list must yield at least one row as well.
    CU_ASSERT_PTR_NOT_NULL(database_version_list_next(state.scratch_list));
    // The scratch list is released here, so end_test does not find it still held.
    database_version_suite::free_list(&state.scratch_list);
}

// "zone" --------------------------------------------------------------------

constexpr object_field<zone_db_t> kZoneFields[] = {
    key_field("zone_db_policy_id", zone_db_set_policy_id, zone_db_policy_id),
    text_field("zone_db_name", zone_db_set_name, zone_db_name, "name 1", "name 2"),
    number_field("zone_db_signconf_needs_writing", zone_db_set_signconf_needs_writing,
                 zone_db_signconf_needs_writing),
    text_field("zone_db_signconf_path", zone_db_set_signconf_path, zone_db_signconf_path,
               "signconf_path 1", "signconf_path 2"),
    signed_field("zone_db_next_change", zone_db_set_next_change, zone_db_next_change),
    number_field("zone_db_ttl_end_ds", zone_db_set_ttl_end_ds, zone_db_ttl_end_ds),
    number_field("zone_db_ttl_end_dk", zone_db_set_ttl_end_dk, zone_db_ttl_end_dk),
    number_field("zone_db_ttl_end_rs", zone_db_set_ttl_end_rs, zone_db_ttl_end_rs),
    number_field("zone_db_roll_ksk_now", zone_db_set_roll_ksk_now, zone_db_roll_ksk_now),
    number_field("zone_db_roll_zsk_now", zone_db_set_roll_zsk_now, zone_db_roll_zsk_now),
    number_field("zone_db_roll_csk_now", zone_db_set_roll_csk_now, zone_db_roll_csk_now),
    text_field("zone_db_input_adapter_type", zone_db_set_input_adapter_type,
               zone_db_input_adapter_type, "input_adapter_type 1", "input_adapter_type 2"),
    text_field("zone_db_input_adapter_uri", zone_db_set_input_adapter_uri,
               zone_db_input_adapter_uri, "input_adapter_uri 1", "input_adapter_uri 2"),
    text_field("zone_db_output_adapter_type", zone_db_set_output_adapter_type,
               zone_db_output_adapter_type, "output_adapter_type 1", "output_adapter_type 2"),
    text_field("zone_db_output_adapter_uri", zone_db_set_output_adapter_uri,
               zone_db_output_adapter_uri, "output_adapter_uri 1", "output_adapter_uri 2"),
    number_field("zone_db_next_ksk_roll", zone_db_set_next_ksk_roll, zone_db_next_ksk_roll),
    number_field("zone_db_next_zsk_roll", zone_db_set_next_zsk_roll, zone_db_next_zsk_roll),
    number_field("zone_db_next_csk_roll", zone_db_set_next_csk_roll, zone_db_next_csk_roll),
};

// Only policyId has a builder. Name is nullptr here even though kZone reads back by name through
// get_by_column, and every other column is nullptr too.
constexpr column<zone_db_t> kZoneColumns[] = {
    {"policyId",
     [](db_clause_list_t *l, const zone_db_t *r) {
         // The policy id comes from the record, so the clause matches the value last set on it.
         return zone_db_policy_id_clause(l, zone_db_policy_id(r));
     }},
    {"name", nullptr},
    {"signconfNeedsWriting", nullptr},
    {"signconfPath", nullptr},
    {"nextChange", nullptr},
    {"ttlEndDs", nullptr},
    {"ttlEndDk", nullptr},
    {"ttlEndRs", nullptr},
    {"rollKskNow", nullptr},
    {"rollZskNow", nullptr},
    {"rollCskNow", nullptr},
    {"inputAdapterType", nullptr},
    {"inputAdapterUri", nullptr},
    {"outputAdapterType", nullptr},
    {"outputAdapterUri", nullptr},
    {"nextKskRoll", nullptr},
    {"nextZskRoll", nullptr},
    {"nextCskRoll", nullptr},
};

// Sets get_by_column to zone_db_get_by_name, with column_values repeating the name field's two
// texts in the same order. It sets no compare, list_new_get_by_clauses or list_get_begin.
constexpr object_type<zone_db_t, zone_list_db_t> kZone{
    .make = zone_db_new,
    .release = zone_db_free,
    .release_pass = "zone_db_free",
    .make_list = zone_list_db_new,
    .release_list = zone_list_db_free,
    .release_list_pass = "zone_list_db_free",
    .fields = kZoneFields,
    .columns = kZoneColumns,
    .create = zone_db_create,
    .update = zone_db_update,
    .remove = zone_db_delete,
    .count = zone_db_count,
    .id = zone_db_id,
    .get_by_id = zone_db_get_by_id,
    .get_by_column = zone_db_get_by_name,
    .column_values = {"name 1", "name 2"},
    .list_get = zone_list_db_get,
    .list_new_get = zone_list_db_new_get,
    .list_get_by_clauses = zone_list_db_get_by_clauses,
    .list_object_store = zone_list_db_object_store,
    .list_begin = zone_list_db_begin,
    .list_next = zone_list_db_next,
    .list_get_next = zone_list_db_get_next,
};

}  // namespace

// The longest sequence here: three list steps, then reads by id and by name in each round, each
// followed by check_fields of that round.
CU_pSuite add_policy_suite() {
    using S = object_suite<kPolicy>;
    // Static so the array outlives this call. kPolicy sets no count, so no object count step is
    // listed. The delete check uses the <true> form because kPolicy sets list_get.
    static const check_case cases[] = {
        {"new object", S::new_object},
        {"set fields", S::set_fields<kSetRound>},
        {"get fields", S::check_fields<kSetRound>},
        {"create object", S::create_object},
        {"object clauses", S::object_clauses},
        {"list objects", S::list_objects},
        {"list objects (store)", S::list_objects_in_mode<true>},
        {"list objects (associated)", S::list_objects_in_mode<false>},
        {"read object by id", S::read_by_id<id_from::listed>},
        {"verify fields", S::check_fields<kSetRound>},
        {"read object by name", S::read_by_column<kSetRound>},
        {"verify fields (name)", S::check_fields<kSetRound>},
        {"change object", S::set_fields<kChangeRound>},
        {"update object", S::update_object},
        {"reread object by id", S::read_by_id<id_from::listed>},
        {"verify fields after update", S::check_fields<kChangeRound>},
        {"compare objects", S::compare_objects},
        {"reread object by name", S::read_by_column<kChangeRound>},
        {"verify fields after update (name)", S::check_fields<kChangeRound>},
        {"delete object", S::delete_object},
        {"list objects to verify delete", S::list_to_verify_delete<true>},
        {"end test", S::end_test},
    };
    return S::add("Test of policy (SQLite)", cases);
}

// Reads back once, by id, after the in-memory change and the compare.
CU_pSuite add_policy_key_suite() {
    using S = object_suite<kPolicyKey>;
    // The store list step runs S::only_pass in place of list_objects_in_mode. The read uses
    // id_from::fresh, with no list step before it, and the delete check uses <false>, as
    // kPolicyKey sets no list_get.
    static const check_case cases[] = {
        {"new object", S::new_object},
        {"set fields", S::set_fields<kSetRound>},
        {"get fields", S::check_fields<kSetRound>},
        {"create object", S::create_object},
        {"object clauses", S::object_clauses},
        {"list objects (store)", S::only_pass},
        {"verify fields", S::check_fields<kSetRound>},
        {"change object", S::set_fields<kChangeRound>},
        {"verify fields after update", S::check_fields<kChangeRound>},
        {"compare objects", S::compare_objects},
        {"reread object by id", S::read_by_id<id_from::fresh>},
        {"delete object", S::delete_object},
        {"list objects to verify delete", S::list_to_verify_delete<false>},
        {"end test", S::end_test},
    };
    return S::add("Test of policy key (SQLite)", cases);
}

// Only new_object and end_test come from the engine. The two middle steps are this file's own
// functions, since kDatabaseVersion sets no fields.
CU_pSuite add_database_version_suite() {
    using S = database_version_suite;
    // The fields step must stay before the list step, and both must run between new_object and
    // end_test.
    static const check_case cases[] = {
        {"new object", S::new_object},
        {"get fields", database_version_get_fields},
        {"list objects", database_version_list_objects},
        {"end test", S::end_test},
    };
    return S::add("Test of database version (SQLite)", cases);
}

// Follows the policy suite's order, with one object count step added because kZone sets count. It
// has no compare step; kZone sets no compare.
CU_pSuite add_zone_suite() {
    using S = object_suite<kZone>;
    // Both reads by id use id_from::listed after the three list steps. Reads by name use the round
    // that was last set.
    static const check_case cases[] = {
        {"new object", S::new_object},
        {"set fields", S::set_fields<kSetRound>},
        {"get fields", S::check_fields<kSetRound>},
        {"create object", S::create_object},
        {"object clauses", S::object_clauses},
        {"object count", S::object_count},
        {"list objects", S::list_objects},
        {"list objects (store)", S::list_objects_in_mode<true>},
        {"list objects (associated)", S::list_objects_in_mode<false>},
        {"read object by id", S::read_by_id<id_from::listed>},
        {"verify fields", S::check_fields<kSetRound>},
        {"read object by name", S::read_by_column<kSetRound>},
        {"verify fields (name)", S::check_fields<kSetRound>},
        {"change object", S::set_fields<kChangeRound>},
        {"update object", S::update_object},
        {"reread object by id", S::read_by_id<id_from::listed>},
        {"verify fields after update", S::check_fields<kChangeRound>},
        {"reread object by name", S::read_by_column<kChangeRound>},
        {"verify fields after update (name)", S::check_fields<kChangeRound>},
        {"delete object", S::delete_object},
        {"list objects to verify delete", S::list_to_verify_delete<true>},
        {"end test", S::end_test},
    };
    return S::add("Test of zone (SQLite)", cases);
}
