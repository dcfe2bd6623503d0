// Registration of storecheck's suites with the CUnit registry.
//
// Checks run under CUnit, whose fatal assertions leave a check through
// longjmp. Code that can reach an assertion therefore keeps no objects with
// destructors on its stack: what a check builds lives in plain pointers of
// its suite, freed by the check that ends its life or by the suite's
// clean-up. Only helpers that assert nothing hold owners (db/owners.h).
#ifndef VLM_CHECK_CHECK_REGISTRY_H
#define VLM_CHECK_CHECK_REGISTRY_H

#include <CUnit/CUnit.h>

#include <cstddef>

// What a suite's init and clean-up answer CUnit: ready (the suite runs,
// or was cleaned up), or failed (the suite is skipped and reported).
constexpr int kSuiteReady = 0;
constexpr int kSuiteFailed = 1;

// Frees the object a suite slot holds with `free_fn` (which takes NULL) and
// empties the slot, so that nothing is freed twice.
template <auto free_fn, typename T>
void free_slot(T **slot) {
    free_fn(*slot);
    *slot = nullptr;
}

struct check_case {
    const char *name;
    CU_TestFunc function;
};

// Adds a suite and its checks in the given order. NULL when CUnit refuses
// the suite or any check; CU_get_error() then says why.
CU_pSuite add_check_suite(const char *name, CU_InitializeFunc init, CU_CleanupFunc clean,
                          const check_case *cases, std::size_t count);

template <std::size_t N>
CU_pSuite add_check_suite(const char *name, CU_InitializeFunc init, CU_CleanupFunc clean,
                          const check_case (&cases)[N]) {
    return add_check_suite(name, init, clean, cases, N);
}

// One per suite, in the order main registers them.
CU_pSuite add_classes_suite();
CU_pSuite add_initialization_suite();
CU_pSuite add_sqlite_suite();
// The object model suites, one per table (object_suite.h).
CU_pSuite add_hsm_key_suite();
CU_pSuite add_key_data_suite();
CU_pSuite add_key_state_suite();
CU_pSuite add_key_dependency_suite();
CU_pSuite add_policy_suite();
CU_pSuite add_policy_key_suite();
CU_pSuite add_database_version_suite();
CU_pSuite add_zone_suite();

#endif
