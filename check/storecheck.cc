// storecheck: runs the check suites of the database layer and the object
// model against the SQLite file "test.db" in the working folder and prints
// CUnit's verbose report. The exit status is CUnit's registry error code; failed checks
// show in the report only.
#include <CUnit/Basic.h>

#include "check/check_registry.h"

int main() {
    if (CU_initialize_registry() != CUE_SUCCESS) return CU_get_error();

    if (add_classes_suite() == nullptr || add_initialization_suite() == nullptr ||
        add_sqlite_suite() == nullptr) {
        // CU_cleanup_registry clears the error code, so keep it first: a
        // refused registration must not end the program with status 0.
        const CU_ErrorCode error = CU_get_error();
        CU_cleanup_registry();
        return error;
    }
    // A refused object model suite shows as missing from the report; the
    // run goes on with the others.
    static_cast<void>(add_hsm_key_suite());
    static_cast<void>(add_key_data_suite());
    static_cast<void>(add_key_state_suite());
    static_cast<void>(add_key_dependency_suite());
    static_cast<void>(add_policy_suite());
    static_cast<void>(add_policy_key_suite());
    static_cast<void>(add_database_version_suite());
    static_cast<void>(add_zone_suite());

    CU_basic_set_mode(CU_BRM_VERBOSE);
    CU_basic_run_tests();
    CU_cleanup_registry();
    return CU_get_error();
}
