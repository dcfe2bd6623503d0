// storecheck: runs the check suites of the database layer against the
// SQLite file "test.db" in the working folder and prints CUnit's verbose
// report. The exit status is CUnit's registry error code; failed checks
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
    // The object model suites follow here, one registration each; their
    // registration results are not checked.

    CU_basic_set_mode(CU_BRM_VERBOSE);
    CU_basic_run_tests();
    CU_cleanup_registry();
    return CU_get_error();
}
