// Policy files: any bytes as a policy list, imported twice by
// import_policy_list (the call keyportctl runs) inside a transaction that is
// rolled back, so that the second pass updates what the first created (see
// import_twice); then every Policy element of a document that reads as a
// list through both modes of the element importer on fresh records, and
// every key element through the key importer, checking what the modes
// promise: create and update agree on the result and on every field, a
// first update of a fresh record reports a change, and a second update from
// the same element succeeds again and leaves every field as it was.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/owned.h"
#include "fuzz/import_fuzz.h"
#include "objects/import_list.h"
#include "objects/objects.h"
#include "objects/owners.h"
#include "objects/policy_import.h"

namespace {

using import_fuzz::expect;
using objects::policy_key_ptr;
using objects::policy_ptr;

// Name printed with every finding of this target.
constexpr const char *kTarget = "policy list";

// Set once in LLVMFuzzerInitialize and shared by every input; each record made in check_both_modes
// and import_keys is bound to it.
const db_connection_t *connection = nullptr;

// Numeric getters that same_policy compares between the created and the updated record; a field
// whose getter is absent here can differ between the modes without a finding.
constexpr uint32_t (*kNumbers[])(const policy_t *) = {policy_signatures_resign,
                                                      policy_signatures_refresh,
                                                      policy_signatures_jitter,
                                                      policy_signatures_inception_offset,
                                                      policy_signatures_validity_default,
                                                      policy_signatures_validity_denial,
                                                      policy_signatures_validity_keyset,
                                                      policy_signatures_max_zone_ttl,
                                                      policy_denial_optout,
                                                      policy_denial_ttl,
                                                      policy_denial_resalt,
                                                      policy_denial_algorithm,
                                                      policy_denial_iterations,
                                                      policy_denial_salt_length,
                                                      policy_denial_salt_last_change,
                                                      policy_keys_ttl,
                                                      policy_keys_retire_safety,
                                                      policy_keys_publish_safety,
                                                      policy_keys_shared,
                                                      policy_keys_purge_after,
                                                      policy_zone_propagation_delay,
                                                      policy_zone_soa_ttl,
                                                      policy_zone_soa_minimum,
                                                      policy_parent_registration_delay,
                                                      policy_parent_propagation_delay,
                                                      policy_parent_ds_ttl,
                                                      policy_parent_soa_ttl,
                                                      policy_parent_soa_minimum,
                                                      policy_passthrough};

// Text getters, compared through same_text so that a field left unset in both records counts as
// equal.
constexpr const char *(*kTexts[])(const policy_t *) = {
    policy_name, policy_description, policy_denial_salt, policy_zone_soa_serial_text};

// Two nulls are equal, a null never equals any text, even an empty one, and two texts are compared
// byte for byte.
bool same_text(const char *a, const char *b) {
    return (a == nullptr && b == nullptr) || (a != nullptr && b != nullptr && !std::strcmp(a, b));
}

// Walks every numeric getter, then every text getter, then the denial type, and returns false at
// the first field that differs.
bool same_policy(const policy_t *a, const policy_t *b) {
    for (auto number : kNumbers) {
        if (number(a) != number(b)) return false;
    }
    for (auto text : kTexts) {
        if (!same_text(text(a), text(b))) return false;
    }
    return policy_denial_type(a) == policy_denial_type(b);
}

// Only element nodes named KSK, ZSK or CSK count; text, comment and other nodes between them are
// skipped.
bool is_key(const xmlNode *node) {
    return node->type == XML_ELEMENT_NODE &&
           (xmlStrEqual(node->name, BAD_CAST "KSK") || xmlStrEqual(node->name, BAD_CAST "ZSK") ||
            xmlStrEqual(node->name, BAD_CAST "CSK"));
}

// Looks only at direct Keys children of the Policy element and, inside each, at direct key
// children; a Keys element nested deeper is not reached.
void import_keys(const xmlNode *policy) {
    for (const xmlNode *keys = policy->children; keys != nullptr; keys = keys->next) {
        if (keys->type != XML_ELEMENT_NODE || !xmlStrEqual(keys->name, BAD_CAST "Keys")) continue;
        for (xmlNode *key = keys->children; key != nullptr; key = key->next) {
            if (!is_key(key)) continue;
            policy_key_ptr record(policy_key_new(connection));
            expect(record != nullptr, kTarget, "no policy key record");
            // The result is discarded: for keys only crashes and sanitizer reports are findings,
            // and the record is freed when the loop turns.
            static_cast<void>(policy_key_create_from_xml(record.get(), key));
        }
    }
}

// Called for each Policy element; both records are fresh, so the update starts from the same empty
// state the create does.
int check_both_modes(xmlNode *element, void *) {
    policy_ptr created(policy_new(connection));
    policy_ptr updated(policy_new(connection));
    expect(created != nullptr && updated != nullptr, kTarget, "no policy record");
    const int create_result = policy_create_from_xml(created.get(), element);
    // Starting at -1, an update that never writes the flag fails the 0-or-1 check below.
    int changed = -1;
    const int update_result = policy_update_from_xml(updated.get(), element, &changed);
    expect(create_result == update_result, kTarget, "create and update disagree on the result");
    expect(changed == 0 || changed == 1, kTarget, "the update flag is neither 0 nor 1");
    // Fields are compared only after a successful import; on failure only the agreement of the two
    // results is checked.
    if (create_result == 0) {
        expect(changed == 1, kTarget, "a first update of a fresh record reports no change");
        expect(same_policy(created.get(), updated.get()), kTarget,
               "create and update disagree on a field");
        // Same record, same element: the flag of this second update is not checked, only its
        // result and the fields it leaves.
        expect(policy_update_from_xml(updated.get(), element, &changed) == 0, kTarget,
               "a second update fails where the first succeeded");
        expect(same_policy(created.get(), updated.get()), kTarget,
               "a second update changes a field");
    }
    // Keys are read whether or not the policy itself was accepted, so key parsing is fuzzed even
    // under a broken policy.
    import_keys(element);
    // Every broken promise aborts before this point, so the callback has no failure of its own to
    // report.
    return DB_OK;
}

}  // namespace

// One database per process, made before any input, with the schema alone and no seed rows.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    connection = import_fuzz::open_database(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    // Both passes run inside one transaction that is rolled back, so the next input meets the same
    // empty tables.
    import_fuzz::in_transaction(connection, [&] {
        import_fuzz::import_twice(connection, text, size, import_policy_list, kTarget);
    });
    // Runs after the rollback; its result is discarded, as findings come only from the checks
    // inside check_both_modes and from sanitizers.
    static_cast<void>(walk_list_document(text, size, "Policy", check_both_modes, nullptr));
    return 0;
}
