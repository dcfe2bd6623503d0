// Zone lists: any bytes as a zone list, imported twice by import_zone_list
// (the call keyportctl runs) inside a transaction that is rolled back, so
// that the second pass updates what the first created (see import_twice),
// on a database holding the policies "default", "lab" and "archive"; then
// every Zone element of a document that reads as a list through both modes
// of the element importer on fresh records, checking that create and update
// agree on the result and on every field, and that a second update from
// the same element succeeds again and leaves every field as it was.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/owned.h"
#include "fuzz/import_fuzz.h"
#include "objects/import_list.h"
#include "objects/objects.h"
#include "objects/owners.h"
#include "objects/zone_import.h"

namespace {

using import_fuzz::expect;
using objects::zone_ptr;

constexpr const char *kTarget = "zone list";

// The policies the seed zone lists name, stored once.
constexpr const char kPolicies[] =
    "<PolicyList>"
    "<Policy name=\"default\"><Description>d</Description><Denial><NSEC3/></Denial>"
    "<Zone><SOA><Serial>unixtime</Serial></SOA></Zone></Policy>"
    "<Policy name=\"lab\"><Description>l</Description><Denial><NSEC/></Denial>"
    "<Zone><SOA><Serial>datecounter</Serial></SOA></Zone></Policy>"
    "<Policy name=\"archive\"><Description>a</Description><Denial><NSEC/></Denial>"
    "<Zone><SOA><Serial>keep</Serial></SOA></Zone></Policy>"
    "</PolicyList>";

const db_connection_t *connection = nullptr;

constexpr const char *(*kTexts[])(const zone_db_t *) = {zone_db_name,
                                                        zone_db_signconf_path,
                                                        zone_db_input_adapter_type,
                                                        zone_db_input_adapter_uri,
                                                        zone_db_output_adapter_type,
                                                        zone_db_output_adapter_uri};

bool same_text(const char *a, const char *b) {
    return (a == nullptr && b == nullptr) || (a != nullptr && b != nullptr && !std::strcmp(a, b));
}

bool same_zone(const zone_db_t *a, const zone_db_t *b) {
    for (auto text : kTexts) {
        if (!same_text(text(a), text(b))) return false;
    }
    int order = 1;
    return db_value_cmp(zone_db_policy_id(a), zone_db_policy_id(b), &order) == DB_OK && order == 0;
}

int check_both_modes(xmlNode *element, void *) {
    zone_ptr created(zone_db_new(connection));
    zone_ptr updated(zone_db_new(connection));
    expect(created != nullptr && updated != nullptr, kTarget, "no zone record");
    const int create_result = zone_create_from_xml(created.get(), element);
    int changed = -1;
    const int update_result = zone_update_from_xml(updated.get(), element, &changed);
    expect(create_result == update_result, kTarget, "create and update disagree on the result");
    expect(changed == 0 || changed == 1, kTarget, "the update flag is neither 0 nor 1");
    if (create_result == 0) {
        expect(changed == 1, kTarget, "a first update of a fresh record reports no change");
        expect(same_zone(created.get(), updated.get()), kTarget,
               "create and update disagree on a field");
        expect(zone_update_from_xml(updated.get(), element, &changed) == 0, kTarget,
               "a second update fails where the first succeeded");
        expect(same_zone(created.get(), updated.get()), kTarget, "a second update changes a field");
    }
    return DB_OK;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    connection = import_fuzz::open_database(nullptr);
    expect(import_policy_list(connection, kPolicies, sizeof kPolicies - 1, {}, nullptr) == DB_OK,
           kTarget, "cannot store the policies");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    import_fuzz::in_transaction(connection, [&] {
        import_fuzz::import_twice(connection, text, size, import_zone_list, kTarget);
    });
    static_cast<void>(walk_list_document(text, size, "Zone", check_both_modes, nullptr));
    return 0;
}
