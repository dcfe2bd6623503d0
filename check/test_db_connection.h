// "test.db" in the working folder, opened through the SQLite backend that
// its configuration names: the set-up that the suite "Initialization"
// checks step by step and that "SQLite database operations" does before
// its checks, written once.
//
// Each step reports its outcome to a step check. In a check that is a fatal
// CUnit assertion (assert_step); in a suite's init, where CUnit takes no
// assertions, a plain test (test_step). Either way the set-up stops at the
// first failed step and leaves what it built in the state, for
// close_test_db to free.
#ifndef VLM_CHECK_TEST_DB_CONNECTION_H
#define VLM_CHECK_TEST_DB_CONNECTION_H

#include "db/db.h"

struct test_db_connection {
    db_configuration_list_t *configuration_list;
    db_configuration_t *configuration;  // an entry until the list takes it
    db_connection_t *connection;        // borrows the list
};

// Reports one step; `condition` is the text of the step as CUnit's own
// assertion would print it. True when the set-up may go on.
using step_check = bool (*)(bool ok, const char *condition, const char *file, unsigned int line);
bool assert_step(bool ok, const char *condition, const char *file, unsigned int line);
bool test_step(bool ok, const char *condition, const char *file, unsigned int line);

// The configuration list "backend" = "sqlite", "file" = "test.db".
bool configure_test_db(test_db_connection *state, step_check check);
// A connection with that list, its backend chosen and connected.
bool connect_test_db(test_db_connection *state, step_check check);
// Frees the connection first (it borrows the list and disconnects its
// backend), then the entry and the list; the state is empty again.
void close_test_db(test_db_connection *state);
bool test_db_is_closed(const test_db_connection *state);

#endif
