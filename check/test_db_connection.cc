#include "check/test_db_connection.h"

#include <CUnit/CUnit.h>

#include "check/check_registry.h"

// A step is told as the CUnit assertion that checks it would tell it: the
// condition as written, or, for a pointer that must not be NULL, that
// assertion's own text around it. The names in the conditions below are
// therefore those of the checks' own variables.
#define TEST_DB_STEP(check, condition) check((condition), #condition, __FILE__, __LINE__)
#define TEST_DB_STEP_NOT_NULL(check, value) \
    check((value) != nullptr, "CU_ASSERT_PTR_NOT_NULL_FATAL(" #value ")", __FILE__, __LINE__)

namespace {

const char *const kSettings[][2] = {{"backend", "sqlite"}, {"file", "test.db"}};

bool add_configuration(test_db_connection *state, const char *name, const char *text,
                       step_check check) {
    db_configuration_list_t *configuration_list = state->configuration_list;
    db_configuration_t *&configuration = state->configuration;
    if (!TEST_DB_STEP_NOT_NULL(check, (configuration = db_configuration_new())) ||
        !TEST_DB_STEP(check, db_configuration_set_name(configuration, name) == DB_OK) ||
        !TEST_DB_STEP(check, db_configuration_set_value(configuration, text) == DB_OK) ||
        !TEST_DB_STEP(check,
                      db_configuration_list_add(configuration_list, configuration) == DB_OK)) {
        return false;
    }
    configuration = nullptr;  // the list owns it now
    return true;
}

}  // namespace

bool assert_step(bool ok, const char *condition, const char *file, unsigned int line) {
    // A failed fatal assertion leaves the check; it never returns here.
    CU_assertImplementation(ok ? CU_TRUE : CU_FALSE, line, condition, file, "", CU_TRUE);
    return ok;
}

bool test_step(bool ok, const char * /*condition*/, const char * /*file*/, unsigned int /*line*/) {
    return ok;
}

bool configure_test_db(test_db_connection *state, step_check check) {
    db_configuration_list_t *&configuration_list = state->configuration_list;
    if (!TEST_DB_STEP_NOT_NULL(check, (configuration_list = db_configuration_list_new()))) {
        return false;
    }
    for (const auto &setting : kSettings) {
        if (!add_configuration(state, setting[0], setting[1], check)) return false;
    }
    return true;
}

bool connect_test_db(test_db_connection *state, step_check check) {
    db_connection_t *&connection = state->connection;
    const db_configuration_list_t *configuration_list = state->configuration_list;
    return TEST_DB_STEP_NOT_NULL(check, (connection = db_connection_new())) &&
           TEST_DB_STEP(check, db_connection_set_configuration_list(connection,
                                                                    configuration_list) == DB_OK) &&
           TEST_DB_STEP(check, db_connection_setup(connection) == DB_OK) &&
           TEST_DB_STEP(check, db_connection_connect(connection) == DB_OK);
}

void close_test_db(test_db_connection *state) {
    free_slot<db_connection_free>(&state->connection);
    free_slot<db_configuration_free>(&state->configuration);
    free_slot<db_configuration_list_free>(&state->configuration_list);
}

bool test_db_is_closed(const test_db_connection *state) {
    return state->configuration_list == nullptr && state->configuration == nullptr &&
           state->connection == nullptr;
}
