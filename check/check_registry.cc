/*
 * Adds the suite, then each check in array order; returns NULL at the first refusal without
 * removing what was already added.
 */
#include "check/check_registry.h"

CU_pSuite add_check_suite(const char *name, CU_InitializeFunc init, CU_CleanupFunc clean,
                          const check_case *cases, std::size_t count) {
    CU_pSuite suite = CU_add_suite(name, init, clean);
    if (suite == nullptr) return nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        if (CU_add_test(suite, cases[i].name, cases[i].function) == nullptr) return nullptr;
    }
    return suite;
}
