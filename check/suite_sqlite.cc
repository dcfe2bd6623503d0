// Suite "SQLite database operations": the whole chain of the database layer
// against the tables "test" and "test2" of "test.db". The checks form one
// sequence: each leaves the tables as the next expects, and the ids of the
// rows they create travel in object2_id and object3_id. The "(REV)" checks
// repeat the sequence on "test2", whose revision column guards updates and
// deletes: the checks of that sequence are written once, over the record
// type.
#include <CUnit/CUnit.h>

#include <cstring>

#include "check/check_registry.h"
#include "check/test_db_connection.h"
#include "check/test_records.h"
#include "db/db.h"

namespace {

test_db_connection test_db;
test_t *test;
test2_t *test2;
test2_t *test2_2;
test_list_t *test_list;
db_value_t object2_id;
db_value_t object3_id;

// The id must hold id_int when it is a number and id_text when it is text.
void check_id(const db_value_t *id, int id_int, const char *id_text) {
    CU_ASSERT_PTR_NOT_NULL_FATAL(id);
    switch (db_value_type(id)) {
        case DB_TYPE_INT32: {
            db_type_int32_t number = 0;
            CU_ASSERT(db_value_to_int32(id, &number) == DB_OK);
            CU_ASSERT(number == static_cast<db_type_int32_t>(id_int));
            break;
        }
        case DB_TYPE_UINT32: {
            db_type_uint32_t number = 0;
            CU_ASSERT(db_value_to_uint32(id, &number) == DB_OK);
            CU_ASSERT(number == static_cast<db_type_uint32_t>(id_int));
            break;
        }
        case DB_TYPE_INT64: {
            db_type_int64_t number = 0;
            CU_ASSERT(db_value_to_int64(id, &number) == DB_OK);
            CU_ASSERT(number == static_cast<db_type_int64_t>(id_int));
            break;
        }
        case DB_TYPE_UINT64: {
            db_type_uint64_t number = 0;
            CU_ASSERT(db_value_to_uint64(id, &number) == DB_OK);
            CU_ASSERT(number == static_cast<db_type_uint64_t>(id_int));
            break;
        }
        case DB_TYPE_TEXT:
            CU_ASSERT_PTR_NOT_NULL_FATAL(db_value_text(id));
            CU_ASSERT(!strcmp(db_value_text(id), id_text));
            break;
        default:
            CU_FAIL("db_value_type(id)");
    }
}

int init_suite_sqlite() {
    if (!test_db_is_closed(&test_db) || test != nullptr || test2 != nullptr || test2_2 != nullptr ||
        test_list != nullptr) {
        return kSuiteFailed;
    }
    if (configure_test_db(&test_db, test_step) && connect_test_db(&test_db, test_step)) {
        return kSuiteReady;
    }
    close_test_db(&test_db);
    return kSuiteFailed;
}

// Records first: their object descriptions borrow the connection, which
// borrows the configuration list.
int clean_suite_sqlite() {
    free_slot<test_free>(&test);
    free_slot<test2_free>(&test2);
    free_slot<test2_free>(&test2_2);
    free_slot<test_list_free>(&test_list);
    close_test_db(&test_db);
    db_value_reset(&object2_id);
    db_value_reset(&object3_id);
    return kSuiteReady;
}

const db_connection_t *connection() {
    return test_db.connection;
}

// The suite slot that holds the current record of each type.
template <class Record>
Record *&current();

template <>
test_t *&current<test_t>() {
    return test;
}

template <>
test2_t *&current<test2_t>() {
    return test2;
}

// Frees the record in a suite slot, recording the type's pass (CU_PASS
// takes only a literal).
template <class Record>
void release(Record **slot) {
    free_slot<record_operations<Record>::release>(slot);
    CU_assertImplementation(CU_TRUE, __LINE__, record_type<Record>::free_pass, __FILE__, "",
                            CU_FALSE);
}

template <class Record>
void check_name(const char *expected) {
    const char *name = record_operations<Record>::name(current<Record>());
    CU_ASSERT_PTR_NOT_NULL_FATAL(name);
    CU_ASSERT(!strcmp(name, expected));
}

// Fills the slot with a new record; fatal when there is none. A record a
// failed check left in the slot is freed first.
template <class Record>
void make_current() {
    free_slot<record_operations<Record>::release>(&current<Record>());
    CU_ASSERT_PTR_NOT_NULL_FATAL(
        (current<Record>() = record_operations<Record>::make(connection())));
}

template <class Record>
void read_object_1() {
    using operations = record_operations<Record>;
    make_current<Record>();
    CU_ASSERT_FATAL(operations::get_by_name(current<Record>(), "test") == 0);
    check_id(operations::id(current<Record>()), 1, "1");
    check_name<Record>("test");
    release(&current<Record>());
}

// Creates a row with the given name, reads it back by name and keeps its
// id in `id`.
template <class Record>
void create_object(const char *name, db_value_t *id) {
    using operations = record_operations<Record>;
    make_current<Record>();
    CU_ASSERT_FATAL(operations::set_name(current<Record>(), name) == 0);
    CU_ASSERT_FATAL(operations::create(current<Record>()) == 0);
    release(&current<Record>());

    make_current<Record>();
    CU_ASSERT_FATAL(operations::get_by_name(current<Record>(), name) == 0);
    db_value_reset(id);
    CU_ASSERT_FATAL(db_value_copy(id, operations::id(current<Record>())) == DB_OK);
}

template <class Record>
void create_object_2() {
    create_object<Record>("name 2", &object2_id);
    check_name<Record>("name 2");
    release(&current<Record>());
}

template <class Record>
void read_object_2() {
    using operations = record_operations<Record>;
    make_current<Record>();
    CU_ASSERT_FATAL(operations::get_by_id(current<Record>(), &object2_id) == 0);
    int order = -1;
    CU_ASSERT(db_value_cmp(operations::id(current<Record>()), &object2_id, &order) == DB_OK);
    CU_ASSERT(order == 0);
    check_name<Record>("name 2");
    release(&current<Record>());
}

template <class Record>
void create_object_3() {
    create_object<Record>("name 3", &object3_id);
    release(&current<Record>());
}

template <class Record>
void update_object_2() {
    using operations = record_operations<Record>;
    make_current<Record>();
    CU_ASSERT_FATAL(operations::get_by_id(current<Record>(), &object2_id) == 0);
    CU_ASSERT_FATAL(operations::set_name(current<Record>(), "name 3") == 0);
    CU_ASSERT_FATAL(operations::update(current<Record>()) == 0);
    release(&current<Record>());

    make_current<Record>();
    CU_ASSERT_FATAL(operations::get_by_id(current<Record>(), &object2_id) == 0);
    check_name<Record>("name 3");
    release(&current<Record>());
}

template <class Record, const db_value_t *id>
void delete_object() {
    using operations = record_operations<Record>;
    make_current<Record>();
    CU_ASSERT_FATAL(operations::get_by_id(current<Record>(), id) == 0);
    CU_ASSERT_FATAL(operations::remove(current<Record>()) == 0);
    release(&current<Record>());

    make_current<Record>();
    CU_ASSERT_FATAL(operations::get_by_id(current<Record>(), id) != 0);
    release(&current<Record>());
}

void test_read_all() {
    free_slot<test_list_free>(&test_list);
    CU_ASSERT_PTR_NOT_NULL_FATAL((test_list = test_list_new(connection())));
    CU_ASSERT_FATAL(test_list_get(test_list) == 0);
    size_t rows = 0;
    for (const test_t *row = test_list_begin(test_list); row != nullptr;
         row = test_list_next(test_list)) {
        ++rows;
    }
    CU_ASSERT(rows == 3);
    free_slot<test_list_free>(&test_list);
    CU_PASS("test_list_free");
}

void test_count() {
    make_current<test_t>();
    CU_ASSERT(test_count_by_name(test, "test") == 1);
    CU_ASSERT(test_count_by_id(test, &object2_id) == 1);
    CU_ASSERT(test_count_by_id(test, &object3_id) == 1);
    CU_ASSERT(test_count_by_name(test, "name 3") == 2);
    release(&test);
}

// Two records read the same row at the same revision; the first update
// raises it, so the second, still naming the old revision, must find no row.
void test2_updates_revisions() {
    make_current<test2_t>();
    CU_ASSERT_FATAL(test2_set_name(test2, "name 4") == 0);
    CU_ASSERT_FATAL(test2_create(test2) == 0);
    release(&test2);

    make_current<test2_t>();
    CU_ASSERT_FATAL(test2_get_by_name(test2, "name 4") == 0);
    free_slot<test2_free>(&test2_2);
    CU_ASSERT_PTR_NOT_NULL_FATAL((test2_2 = test2_new(connection())));
    CU_ASSERT_FATAL(test2_get_by_name(test2_2, "name 4") == 0);

    CU_ASSERT_FATAL(test2_set_name(test2_2, "name 5") == 0);
    CU_ASSERT_FATAL(test2_update(test2_2) == 0);
    CU_ASSERT_FATAL(test2_set_name(test2, "name 5") == 0);
    CU_ASSERT_FATAL(test2_update(test2) != 0);

    release(&test2);
    release(&test2_2);
}

}  // namespace

CU_pSuite add_sqlite_suite() {
    static const check_case cases[] = {
        {"test of read object 1", read_object_1<test_t>},
        {"test of create object 2", create_object_2<test_t>},
        {"test of read object 2", read_object_2<test_t>},
        {"test of read object 1 (#2)", read_object_1<test_t>},
        {"test of create object 3", create_object_3<test_t>},
        {"test of update object 2", update_object_2<test_t>},
        {"test of read all", test_read_all},
        {"test of count", test_count},
        {"test of delete object 3", delete_object<test_t, &object3_id>},
        {"test of read object 1 (#3)", read_object_1<test_t>},
        {"test of delete object 2", delete_object<test_t, &object2_id>},
        {"test of read object 1 (#4)", read_object_1<test_t>},
        {"test of read object 1 (REV)", read_object_1<test2_t>},
        {"test of create object 2 (REV)", create_object_2<test2_t>},
        {"test of read object 2 (REV)", read_object_2<test2_t>},
        {"test of read object 1 (#2) (REV)", read_object_1<test2_t>},
        {"test of create object 3 (REV)", create_object_3<test2_t>},
        {"test of update object 2 (REV)", update_object_2<test2_t>},
        {"test of updates revisions (REV)", test2_updates_revisions},
        {"test of delete object 3 (REV)", delete_object<test2_t, &object3_id>},
        {"test of read object 1 (#3) (REV)", read_object_1<test2_t>},
        {"test of delete object 2 (REV)", delete_object<test2_t, &object2_id>},
        {"test of read object 1 (#4) (REV)", read_object_1<test2_t>},
    };
    return add_check_suite("SQLite database operations", init_suite_sqlite, clean_suite_sqlite,
                           cases);
}
