// The two record types of the database operation suite, over the tables
// "test" (id, name) and "test2" (id, rev, name) of "test.db", and a list
// type that walks all rows of "test".
//
// Every operation asserts, fatally, that its record and its text or id
// arguments are present. Statuses are 0 for success and non-zero for
// failure. Records own their object description, values and name; the
// connection is borrowed and must outlive them.
#ifndef VLM_CHECK_TEST_RECORDS_H
#define VLM_CHECK_TEST_RECORDS_H

#include <cstddef>

#include "db/db.h"

// The statuses of the record operations.
constexpr int kRecordOk = 0;
constexpr int kRecordFailed = 1;

struct test_t {
    db_object_t *dbo;
    db_value_t *id;
    char *name;
};

struct test2_t {
    db_object_t *dbo;
    db_value_t *id;
    db_value_t *rev;
    char *name;
};

struct test_list_t {
    db_object_t *dbo;
    db_result_list_t *result_list;
    test_t *test; /* refilled for every row */
};

struct record_column {
    const char *name;
    db_type_t type;
};

// The description of each record type: its table and columns, in the order
// of the record's members, and the pass a check records when it frees one.
// A record with a member `rev` holds the table's revision column, which
// guards its updates and deletes.
template <class Record>
struct record_type;

template <>
struct record_type<test_t> {
    static constexpr const char *table = "test";
    static constexpr record_column columns[] = {{"id", DB_TYPE_PRIMARY_KEY},
                                                {"name", DB_TYPE_TEXT}};
    static constexpr const char *free_pass = "test_free";
};

template <>
struct record_type<test2_t> {
    static constexpr const char *table = "test2";
    static constexpr record_column columns[] = {
        {"id", DB_TYPE_PRIMARY_KEY}, {"rev", DB_TYPE_REVISION}, {"name", DB_TYPE_TEXT}};
    static constexpr const char *free_pass = "test2_free";
};

// The record operations, written once over that description; the functions
// of each type below are their names for it.
template <class Record>
struct record_operations {
    static constexpr bool revisioned = requires(Record record) { record.rev; };

    static Record *make(const db_connection_t *connection);
    static void release(Record *record);
    static const db_value_t *id(const Record *record);
    static const char *name(const Record *record);
    static int set_name(Record *record, const char *name);
    static int from_result(Record *record, const db_result_t *result);
    // 0 only when exactly one row matched; the record then holds it.
    static int get_by_name(Record *record, const char *name);
    static int get_by_id(Record *record, const db_value_t *id);
    // Writes only the name: the database assigns the id (read the row again
    // to learn it), and a revisioned row starts at revision 1.
    static int create(Record *record);
    // Matches on the id and, for a revisioned record, the revision it holds,
    // so that it fails when another writer changed the row since it was
    // read; that failure is the caller's to judge, so only an update of a
    // record without revision asserts its success.
    static int update(Record *record);
    static int remove(Record *record);
    // 0 when counting failed.
    static size_t count_by_name(Record *record, const char *name);
    static size_t count_by_id(Record *record, const db_value_t *id);
};

extern template struct record_operations<test_t>;
extern template struct record_operations<test2_t>;

test_t *test_new(const db_connection_t *connection);
void test_free(test_t *test);
const db_value_t *test_id(const test_t *test);
const char *test_name(const test_t *test);
int test_set_name(test_t *test, const char *name);
int test_from_result(test_t *test, const db_result_t *result);
int test_get_by_name(test_t *test, const char *name);
int test_get_by_id(test_t *test, const db_value_t *id);
int test_create(test_t *test);
int test_update(test_t *test);
int test_delete(test_t *test);
size_t test_count_by_name(test_t *test, const char *name);
size_t test_count_by_id(test_t *test, const db_value_t *id);

test_list_t *test_list_new(const db_connection_t *connection);
void test_list_free(test_list_t *test_list);
// Reads all rows of "test"; walk them with begin and next. A record that
// begin or next returns belongs to the list and is refilled by the next
// call.
int test_list_get(test_list_t *test_list);
const test_t *test_list_begin(test_list_t *test_list);
const test_t *test_list_next(test_list_t *test_list);

test2_t *test2_new(const db_connection_t *connection);
void test2_free(test2_t *test2);
const db_value_t *test2_id(const test2_t *test2);
const char *test2_name(const test2_t *test2);
int test2_set_name(test2_t *test2, const char *name);
int test2_from_result(test2_t *test2, const db_result_t *result);
int test2_get_by_name(test2_t *test2, const char *name);
int test2_get_by_id(test2_t *test2, const db_value_t *id);
int test2_create(test2_t *test2);
int test2_update(test2_t *test2);
int test2_delete(test2_t *test2);

#endif
