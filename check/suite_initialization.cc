// Suite "Initialization": opens "test.db" in the working folder through the
// SQLite backend chosen by the configuration. Every step is fatal, since a
// connection that is only half set up is of no use to anything after it.
#include <CUnit/CUnit.h>

#include "check/check_registry.h"
#include "check/test_db_connection.h"

namespace {

test_db_connection test_db;

int init_suite_initialization() {
    return test_db_is_closed(&test_db) ? kSuiteReady : kSuiteFailed;
}

int clean_suite_initialization() {
    close_test_db(&test_db);
    return kSuiteReady;
}

void test_initialization_configuration() {
    configure_test_db(&test_db, assert_step);
}

void test_initialization_connection() {
    connect_test_db(&test_db, assert_step);
}

}  // namespace

CU_pSuite add_initialization_suite() {
    static const check_case cases[] = {
        {"test of configuration", test_initialization_configuration},
        {"test of connection", test_initialization_connection},
    };
    return add_check_suite("Initialization", init_suite_initialization, clean_suite_initialization,
                           cases);
}
