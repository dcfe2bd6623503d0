// The object model suites of the key tables: "hsmKey", "keyData",
// "keyState" and "keyDependency". Each table is described once, for the
// engine of object_suite.h, and its suite lists the engine's steps in the
// suite's order.
#include "check/check_registry.h"
#include "check/object_suite.h"
#include "objects/objects.h"

namespace {

// Shorthand for object_column_clause of one record type. Each table's column array below is built
// from it, with one entry per column name, paired either with a clause builder or with nullptr.
template <class R>
using column = object_column_clause<R>;

// "hsmKey" ------------------------------------------------------------------

constexpr int kHsmKeyStates[] = {HSM_KEY_STATE_UNUSED, HSM_KEY_STATE_PRIVATE, HSM_KEY_STATE_SHARED,
                                 HSM_KEY_STATE_DELETE};
// The three role values handed to the hsm_key_role field's enum_field. Unlike the role fields of
// keyData and policyKey, no text function or text array goes with them.
constexpr int kHsmKeyRoles[] = {HSM_KEY_ROLE_KSK, HSM_KEY_ROLE_ZSK, HSM_KEY_ROLE_CSK};
// RSA is the only key type listed. The field it feeds has a setter but no getter, so these values
// can be set on a record but are never read back by this table's description.
constexpr int kHsmKeyKeyTypes[] = {HSM_KEY_KEY_TYPE_RSA};
// Four backup states for hsm_key_backup. Backup is also one of the columns with a clause builder
// below, so the value set on the record from this list is what that builder reads.
constexpr int kHsmKeyBackups[] = {HSM_KEY_BACKUP_NO_BACKUP, HSM_KEY_BACKUP_BACKUP_REQUIRED,
                                  HSM_KEY_BACKUP_BACKUP_REQUESTED, HSM_KEY_BACKUP_BACKUP_DONE};

// Each entry binds a field name to its setter and getter through key_field, text_field,
// number_field or enum_field, and text fields carry two texts. The locator's two texts reappear as
// kHsmKey's column_values. Inception is a field here, but its column has no builder.
constexpr object_field<hsm_key_t> kHsmKeyFields[] = {
    key_field("hsm_key_policy_id", hsm_key_set_policy_id, hsm_key_policy_id),
    text_field("hsm_key_locator", hsm_key_set_locator, hsm_key_locator, "locator 1", "locator 2"),
    enum_field("hsm_key_state", hsm_key_set_state, hsm_key_state, kHsmKeyStates),
    number_field("hsm_key_bits", hsm_key_set_bits, hsm_key_bits),
    number_field("hsm_key_algorithm", hsm_key_set_algorithm, hsm_key_algorithm),
    enum_field("hsm_key_role", hsm_key_set_role, hsm_key_role, kHsmKeyRoles),
    number_field("hsm_key_inception", hsm_key_set_inception, hsm_key_inception),
    // Set only: the type has no getter for it.
    enum_field<hsm_key_t>("hsm_key_key_type", hsm_key_set_key_type, nullptr, kHsmKeyKeyTypes),
    text_field("hsm_key_repository", hsm_key_set_repository, hsm_key_repository, "repository 1",
               "repository 2"),
    enum_field("hsm_key_backup", hsm_key_set_backup, hsm_key_backup, kHsmKeyBackups),
};

// Each lambda reads the record's current value through its getter and passes it, with the clause
// list, to the matching hsm_key_*_clause function. nullptr marks a column with no builder. keyType
// has to stay nullptr because the builders read through getters and the type has none for it.
// isRevoked has no entry in kHsmKeyFields at all.
constexpr column<hsm_key_t> kHsmKeyColumns[] = {
    {"policyId",
     [](db_clause_list_t *l, const hsm_key_t *r) {
         // The policy id comes from the record itself, so the clause follows whatever value was
         // last set on the record rather than a fixed one.
         return hsm_key_policy_id_clause(l, hsm_key_policy_id(r));
     }},
    {"locator", nullptr},
    {"state", [](db_clause_list_t *l,
                 const hsm_key_t *r) { return hsm_key_state_clause(l, hsm_key_state(r)); }},
    {"bits", [](db_clause_list_t *l,
                const hsm_key_t *r) { return hsm_key_bits_clause(l, hsm_key_bits(r)); }},
    {"algorithm",
     [](db_clause_list_t *l, const hsm_key_t *r) {
         // Algorithm is a plain number_field, like inception, yet only algorithm has a builder, so
         // it is one of the columns a clause can be built for.
         return hsm_key_algorithm_clause(l, hsm_key_algorithm(r));
     }},
    {"role", [](db_clause_list_t *l,
                const hsm_key_t *r) { return hsm_key_role_clause(l, hsm_key_role(r)); }},
    {"inception", nullptr},
    {"isRevoked", nullptr},
    {"keyType", nullptr},
    {"repository",
     [](db_clause_list_t *l, const hsm_key_t *r) {
         // Repository is the only text field of this table with a clause builder. Locator, which
         // is also text, is nullptr in this list.
         return hsm_key_repository_clause(l, hsm_key_repository(r));
     }},
    {"backup", [](db_clause_list_t *l,
                  const hsm_key_t *r) { return hsm_key_backup_clause(l, hsm_key_backup(r)); }},
};

// No delete: the row stays in the table.
constexpr object_type<hsm_key_t, hsm_key_list_t> kHsmKey{
    .make = hsm_key_new,
    .release = hsm_key_free,
    .release_pass = "hsm_key_free",
    .make_list = hsm_key_list_new,
    .release_list = hsm_key_list_free,
    .release_list_pass = "hsm_key_list_free",
    .fields = kHsmKeyFields,
    .columns = kHsmKeyColumns,
    .create = hsm_key_create,
    .update = hsm_key_update,
    .count = hsm_key_count,
    .id = hsm_key_id,
    .get_by_id = hsm_key_get_by_id,
    .get_by_column = hsm_key_get_by_locator,
    .column_values = {"locator 1", "locator 2"},
    .list_get_by_clauses = hsm_key_list_get_by_clauses,
    .list_new_get_by_clauses = hsm_key_list_new_get_by_clauses,
    .list_object_store = hsm_key_list_object_store,
    .list_begin = hsm_key_list_begin,
    .list_next = hsm_key_list_next,
    .list_get_begin = hsm_key_list_get_begin,
    .list_get_next = hsm_key_list_get_next,
};

// "keyData" -----------------------------------------------------------------

constexpr int kKeyDataRoles[] = {KEY_DATA_ROLE_KSK, KEY_DATA_ROLE_ZSK, KEY_DATA_ROLE_CSK};
// One text per value of kKeyDataRoles, in the same order. It is given to the role field together
// with key_data_role_text.
constexpr const char *kKeyDataRoleTexts[] = {"KSK", "ZSK", "CSK"};
// Six states for ds_at_parent, with no text array. dsAtParent is also among the columns with a
// clause builder below.
constexpr int kKeyDataDsAtParents[] = {
    KEY_DATA_DS_AT_PARENT_UNSUBMITTED, KEY_DATA_DS_AT_PARENT_SUBMIT,
    KEY_DATA_DS_AT_PARENT_SUBMITTED,   KEY_DATA_DS_AT_PARENT_SEEN,
    KEY_DATA_DS_AT_PARENT_RETRACT,     KEY_DATA_DS_AT_PARENT_RETRACTED};

// The two key_field entries, zone id and hsm key id, lead the list and are also the first two
// columns with builders. The role field is the only one in this table given a text function.
constexpr object_field<key_data_t> kKeyDataFields[] = {
    key_field("key_data_zone_id", key_data_set_zone_id, key_data_zone_id),
    key_field("key_data_hsm_key_id", key_data_set_hsm_key_id, key_data_hsm_key_id),
    number_field("key_data_algorithm", key_data_set_algorithm, key_data_algorithm),
    number_field("key_data_inception", key_data_set_inception, key_data_inception),
    enum_field("key_data_role", key_data_set_role, key_data_role, kKeyDataRoles, key_data_role_text,
               kKeyDataRoleTexts),
    number_field("key_data_introducing", key_data_set_introducing, key_data_introducing),
    number_field("key_data_active_zsk", key_data_set_active_zsk, key_data_active_zsk),
    number_field("key_data_publish", key_data_set_publish, key_data_publish),
    number_field("key_data_active_ksk", key_data_set_active_ksk, key_data_active_ksk),
    enum_field("key_data_ds_at_parent", key_data_set_ds_at_parent, key_data_ds_at_parent,
               kKeyDataDsAtParents),
    number_field("key_data_keytag", key_data_set_keytag, key_data_keytag),
    number_field("key_data_minimize", key_data_set_minimize, key_data_minimize),
};

// Builders exist for zoneId, hsmKeyId, role, dsAtParent and keytag, and every other entry is
// nullptr. shouldRevoke and standby appear only here, with no field in kKeyDataFields.
constexpr column<key_data_t> kKeyDataColumns[] = {
    {"zoneId", [](db_clause_list_t *l,
                  const key_data_t *r) { return key_data_zone_id_clause(l, key_data_zone_id(r)); }},
    {"hsmKeyId",
     [](db_clause_list_t *l, const key_data_t *r) {
         // Same pattern as zoneId: the hsm key id is read from the record and handed to its own
         // clause function.
         return key_data_hsm_key_id_clause(l, key_data_hsm_key_id(r));
     }},
    {"algorithm", nullptr},
    {"inception", nullptr},
    {"role", [](db_clause_list_t *l,
                const key_data_t *r) { return key_data_role_clause(l, key_data_role(r)); }},
    {"introducing", nullptr},
    {"shouldRevoke", nullptr},
    {"standby", nullptr},
    {"activeZsk", nullptr},
    {"publish", nullptr},
    {"activeKsk", nullptr},
    {"dsAtParent",
     [](db_clause_list_t *l, const key_data_t *r) {
         // The clause is built from the enum value the record currently holds for ds_at_parent.
         return key_data_ds_at_parent_clause(l, key_data_ds_at_parent(r));
     }},
    {"keytag", [](db_clause_list_t *l,
                  const key_data_t *r) { return key_data_keytag_clause(l, key_data_keytag(r)); }},
    {"minimize", nullptr},
};

// Unlike kHsmKey, this sets remove, compare, list_get and list_new_get but no get_by_column. Its
// suite therefore reads back by id, not by a column. Its delete check uses
// list_to_verify_delete<true>, the form these suites give only to types that set list_get.
constexpr object_type<key_data_t, key_data_list_t> kKeyData{
    .make = key_data_new,
    .release = key_data_free,
    .release_pass = "key_data_free",
    .make_list = key_data_list_new,
    .release_list = key_data_list_free,
    .release_list_pass = "key_data_list_free",
    .fields = kKeyDataFields,
    .columns = kKeyDataColumns,
    .create = key_data_create,
    .update = key_data_update,
    .remove = key_data_delete,
    .count = key_data_count,
    .compare = key_data_cmp,
    .id = key_data_id,
    .get_by_id = key_data_get_by_id,
    .list_get = key_data_list_get,
    .list_new_get = key_data_list_new_get,
    .list_get_by_clauses = key_data_list_get_by_clauses,
    .list_new_get_by_clauses = key_data_list_new_get_by_clauses,
    .list_object_store = key_data_list_object_store,
    .list_begin = key_data_list_begin,
    .list_next = key_data_list_next,
    .list_get_begin = key_data_list_get_begin,
    .list_get_next = key_data_list_get_next,
};

// "keyState" ----------------------------------------------------------------

constexpr int kKeyStateTypes[] = {KEY_STATE_TYPE_DS, KEY_STATE_TYPE_RRSIG, KEY_STATE_TYPE_DNSKEY,
                                  KEY_STATE_TYPE_RRSIGDNSKEY};
// One text per value of kKeyStateTypes, in the same order. It is given with key_state_type_text to
// the type field.
constexpr const char *kKeyStateTypeTexts[] = {"DS", "RRSIG", "DNSKEY", "RRSIGDNSKEY"};
// Five states, with NA last. Their texts follow in kKeyStateStateTexts in the same order.
constexpr int kKeyStateStates[] = {KEY_STATE_STATE_HIDDEN, KEY_STATE_STATE_RUMOURED,
                                   KEY_STATE_STATE_OMNIPRESENT, KEY_STATE_STATE_UNRETENTIVE,
                                   KEY_STATE_STATE_NA};
// One text per value of kKeyStateStates, with NA last in both arrays.
constexpr const char *kKeyStateStateTexts[] = {"hidden", "rumoured", "omnipresent", "unretentive",
                                               "NA"};

// key_data_id is the only key_field. Type and state each carry a text function and text array,
// which makes this the only table in this file with two such fields.
constexpr object_field<key_state_t> kKeyStateFields[] = {
    key_field("key_state_key_data_id", key_state_set_key_data_id, key_state_key_data_id),
    enum_field("key_state_type", key_state_set_type, key_state_type, kKeyStateTypes,
               key_state_type_text, kKeyStateTypeTexts),
    enum_field("key_state_state", key_state_set_state, key_state_state, kKeyStateStates,
               key_state_state_text, kKeyStateStateTexts),
    number_field("key_state_last_change", key_state_set_last_change, key_state_last_change),
    number_field("key_state_minimize", key_state_set_minimize, key_state_minimize),
    number_field("key_state_ttl", key_state_set_ttl, key_state_ttl),
};

// keyDataId is the only column entry, and it has a builder. No nullptr entries are listed for the
// other fields.
constexpr column<key_state_t> kKeyStateColumns[] = {
    {"keyDataId",
     [](db_clause_list_t *l, const key_state_t *r) {
         // The key data id is read from the record and handed to key_state_key_data_id_clause.
         return key_state_key_data_id_clause(l, key_state_key_data_id(r));
     }},
};

// Read back by id 1, the first row of the empty table.
constexpr object_type<key_state_t, key_state_list_t> kKeyState{
    .make = key_state_new,
    .release = key_state_free,
    .release_pass = "key_state_free",
    .make_list = key_state_list_new,
    .release_list = key_state_list_free,
    .release_list_pass = "key_state_list_free",
    .fields = kKeyStateFields,
    .columns = kKeyStateColumns,
    .create = key_state_create,
    .update = key_state_update,
    .remove = key_state_delete,
    .get_by_id = key_state_get_by_id,
    .list_get_by_clauses = key_state_list_get_by_clauses,
    .list_object_store = key_state_list_object_store,
    .list_begin = key_state_list_begin,
    .list_next = key_state_list_next,
    .list_get_begin = key_state_list_get_begin,
    .list_get_next = key_state_list_get_next,
};

// "keyDependency" -----------------------------------------------------------

constexpr int kKeyDependencyTypes[] = {KEY_DEPENDENCY_TYPE_DS, KEY_DEPENDENCY_TYPE_RRSIG,
                                       KEY_DEPENDENCY_TYPE_DNSKEY, KEY_DEPENDENCY_TYPE_RRSIGDNSKEY};

// Three key_field entries: zone, from key data and to key data. The type field uses the same four
// type names as keyState, under KEY_DEPENDENCY_ constants, with no texts.
constexpr object_field<key_dependency_t> kKeyDependencyFields[] = {
    key_field("key_dependency_zone_id", key_dependency_set_zone_id, key_dependency_zone_id),
    key_field("key_dependency_from_key_data_id", key_dependency_set_from_key_data_id,
              key_dependency_from_key_data_id),
    key_field("key_dependency_to_key_data_id", key_dependency_set_to_key_data_id,
              key_dependency_to_key_data_id),
    enum_field("key_dependency_type", key_dependency_set_type, key_dependency_type,
               kKeyDependencyTypes),
};

// No clause builders: the clause read takes every row. No update: the
// change is checked in memory, and the row read back by id 1 before the
// delete.
constexpr object_type<key_dependency_t, key_dependency_list_t> kKeyDependency{
    .make = key_dependency_new,
    .release = key_dependency_free,
    .release_pass = "key_dependency_free",
    .make_list = key_dependency_list_new,
    .release_list = key_dependency_list_free,
    .release_list_pass = "key_dependency_list_free",
    .fields = kKeyDependencyFields,
    .create = key_dependency_create,
    .remove = key_dependency_delete,
    .get_by_id = key_dependency_get_by_id,
    .list_get_by_clauses = key_dependency_list_get_by_clauses,
    .list_object_store = key_dependency_list_object_store,
    .list_begin = key_dependency_list_begin,
    .list_next = key_dependency_list_next,
    .list_get_begin = key_dependency_list_get_begin,
    .list_get_next = key_dependency_list_get_next,
};

}  // namespace

// Reads back only by locator, through get_by_column and column_values. No read_by_id step runs,
// though kHsmKey sets get_by_id.
CU_pSuite add_hsm_key_suite() {
    using S = object_suite<kHsmKey>;
    // Static storage keeps the array alive after this call, whatever S::add keeps of it. In every
    // suite here, each check_fields uses the same round as the set_fields before it: kSetRound
    // until the change step, then kChangeRound. The object count step appears only for types that
    // set count.
    static const check_case cases[] = {
        {"new object", S::new_object},
        {"set fields", S::set_fields<kSetRound>},
        {"get fields", S::check_fields<kSetRound>},
        {"create object", S::create_object},
        {"object clauses", S::object_clauses},
        {"object count", S::object_count},
        {"verify fields", S::check_fields<kSetRound>},
        {"read object by locator", S::read_by_column<kSetRound>},
        {"verify fields (locator)", S::check_fields<kSetRound>},
        {"change object", S::set_fields<kChangeRound>},
        {"update object", S::update_object},
        {"verify fields after update", S::check_fields<kChangeRound>},
        {"compare objects", S::compare_objects},
        {"reread object by locator", S::read_by_column<kChangeRound>},
        {"verify fields after update (locator)", S::check_fields<kChangeRound>},
        {"delete object", S::delete_object},
        {"list objects to verify delete", S::list_to_verify_delete<false>},
        {"end test", S::end_test},
    };
    return S::add("Test of hsm key (SQLite)", cases);
}

// Runs object count and three list steps before the first read by id. Both reads by id take their
// id from id_from::listed.
CU_pSuite add_key_data_suite() {
    using S = object_suite<kKeyData>;
    // The store and associated list steps are the same engine step with true and false. The
    // after-update reread uses id_from::listed again.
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
        {"change object", S::set_fields<kChangeRound>},
        {"update object", S::update_object},
        {"reread object by id", S::read_by_id<id_from::listed>},
        {"verify fields after update", S::check_fields<kChangeRound>},
        {"compare objects", S::compare_objects},
        {"delete object", S::delete_object},
        {"list objects to verify delete", S::list_to_verify_delete<true>},
        {"end test", S::end_test},
    };
    return S::add("Test of key data (SQLite)", cases);
}

// Has no count, list or compare steps; kKeyState sets neither count nor compare. Both reads use
// id_from::fresh, with no list step before them.
CU_pSuite add_key_state_suite() {
    using S = object_suite<kKeyState>;
    // Ends right after delete_object with no list check, unlike the other suites in these files
    // that have a delete step.
    static const check_case cases[] = {
        {"new object", S::new_object},
        {"set fields", S::set_fields<kSetRound>},
        {"get fields", S::check_fields<kSetRound>},
        {"create object", S::create_object},
        {"object clauses", S::object_clauses},
        {"read object by id", S::read_by_id<id_from::fresh>},
        {"verify fields", S::check_fields<kSetRound>},
        {"change object", S::set_fields<kChangeRound>},
        {"update object", S::update_object},
        {"reread object by id", S::read_by_id<id_from::fresh>},
        {"verify fields after update", S::check_fields<kChangeRound>},
        {"delete object", S::delete_object},
        {"end test", S::end_test},
    };
    return S::add("Test of key state (SQLite)", cases);
}

// With no update step, compare objects runs directly after the in-memory change is checked. It is
// followed by the read by id, the delete and a list_to_verify_delete<false> check.
CU_pSuite add_key_dependency_suite() {
    using S = object_suite<kKeyDependency>;
    static const check_case cases[] = {
        {"new object", S::new_object},
        {"set fields", S::set_fields<kSetRound>},
        {"get fields", S::check_fields<kSetRound>},
        {"create object", S::create_object},
        {"object clauses", S::object_clauses},
        {"verify fields", S::check_fields<kSetRound>},
        {"change object", S::set_fields<kChangeRound>},
        {"verify fields after update", S::check_fields<kChangeRound>},
        {"compare objects", S::compare_objects},
        {"read object by id", S::read_by_id<id_from::fresh>},
        {"delete object", S::delete_object},
        {"list objects to verify delete", S::list_to_verify_delete<false>},
        {"end test", S::end_test},
    };
    return S::add("Test of key dependency (SQLite)", cases);
}
