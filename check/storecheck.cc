// Placeholder until the suites land: an empty CUnit run.
#include <CUnit/Basic.h>

int main() {
    if (CU_initialize_registry() != CUE_SUCCESS) return CU_get_error();
    CU_basic_set_mode(CU_BRM_VERBOSE);
    CU_basic_run_tests();
    CU_cleanup_registry();
    return CU_get_error();
}
