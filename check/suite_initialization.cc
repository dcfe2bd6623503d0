// Suite "Initialization": opens "test.db" in the working folder through the
// SQLite backend chosen by the configuration. Every step is fatal, since a
// connection that is only half set up is of no use to anything after it.
#include <CUnit/CUnit.h>

#include "check/check_registry.h"
#include "db/db.h"

namespace {

db_configuration_list_t *configuration_list;
db_configuration_t *configuration;
db_connection_t *connection;

int init_suite_initialization() {
    if (configuration_list != nullptr || configuration != nullptr || connection != nullptr) {
        return kSuiteFailed;
    }
    return kSuiteReady;
}

// The connection goes first: it borrows the list, and freeing it
// disconnects the backend.
int clean_suite_initialization() {
    db_connection_free(connection);
    connection = nullptr;
    db_configuration_free(configuration);
    configuration = nullptr;
    db_configuration_list_free(configuration_list);
    configuration_list = nullptr;
    return kSuiteReady;
}

void add_configuration(const char *name, const char *text) {
    CU_ASSERT_PTR_NOT_NULL_FATAL((configuration = db_configuration_new()));
    CU_ASSERT_FATAL(db_configuration_set_name(configuration, name) == DB_OK);
    CU_ASSERT_FATAL(db_configuration_set_value(configuration, text) == DB_OK);
    CU_ASSERT_FATAL(db_configuration_list_add(configuration_list, configuration) == DB_OK);
    configuration = nullptr;
}

void test_initialization_configuration() {
    CU_ASSERT_PTR_NOT_NULL_FATAL((configuration_list = db_configuration_list_new()));
    add_configuration("backend", "sqlite");
    add_configuration("file", "test.db");
}

void test_initialization_connection() {
    CU_ASSERT_PTR_NOT_NULL_FATAL((connection = db_connection_new()));
    CU_ASSERT_FATAL(db_connection_set_configuration_list(connection, configuration_list) == DB_OK);
    CU_ASSERT_FATAL(db_connection_setup(connection) == DB_OK);
    CU_ASSERT_FATAL(db_connection_connect(connection) == DB_OK);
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
