// Suite "SQLite database operations": the whole chain of the database layer
// against the tables "test" and "test2" of "test.db". The checks form one
// sequence: each leaves the tables as the next expects, and the ids of the
// rows they create travel in object2_id and object3_id. The "(REV)" checks
// repeat the sequence on "test2", whose revision column guards updates and
// deletes.
#include <CUnit/CUnit.h>

#include <cstring>

#include "check/check_registry.h"
#include "check/test_records.h"
#include "db/db.h"

namespace {

db_configuration_list_t *configuration_list;
db_configuration_t *configuration;
db_connection_t *connection;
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
    if (configuration_list != nullptr || configuration != nullptr || connection != nullptr ||
        test != nullptr || test2 != nullptr || test2_2 != nullptr || test_list != nullptr) {
        return kSuiteFailed;
    }

    const char *const settings[][2] = {{"backend", "sqlite"}, {"file", "test.db"}};
    bool built = (configuration_list = db_configuration_list_new()) != nullptr;
    for (const auto &setting : settings) {
        if (!built) break;
        built = (configuration = db_configuration_new()) != nullptr &&
                db_configuration_set_name(configuration, setting[0]) == DB_OK &&
                db_configuration_set_value(configuration, setting[1]) == DB_OK &&
                db_configuration_list_add(configuration_list, configuration) == DB_OK;
        if (built) configuration = nullptr;
    }
    built = built && (connection = db_connection_new()) != nullptr &&
            db_connection_set_configuration_list(connection, configuration_list) == DB_OK &&
            db_connection_setup(connection) == DB_OK && db_connection_connect(connection) == DB_OK;
    if (built) return kSuiteReady;

    db_connection_free(connection);
    connection = nullptr;
    db_configuration_free(configuration);
    configuration = nullptr;
    db_configuration_list_free(configuration_list);
    configuration_list = nullptr;
    return kSuiteFailed;
}

// Records first: their object descriptions borrow the connection, which
// borrows the configuration list.
int clean_suite_sqlite() {
    test_free(test);
    test = nullptr;
    test2_free(test2);
    test2 = nullptr;
    test2_free(test2_2);
    test2_2 = nullptr;
    test_list_free(test_list);
    test_list = nullptr;
    db_connection_free(connection);
    connection = nullptr;
    db_configuration_free(configuration);
    configuration = nullptr;
    db_configuration_list_free(configuration_list);
    configuration_list = nullptr;
    db_value_reset(&object2_id);
    db_value_reset(&object3_id);
    return kSuiteReady;
}

// Frees the record in a suite slot. CU_PASS records its argument's
// spelling, so each record type has its own.
void release_test(test_t **record) {
    test_free(*record);
    *record = nullptr;
    CU_PASS("test_free");
}

void release_test2(test2_t **record) {
    test2_free(*record);
    *record = nullptr;
    CU_PASS("test2_free");
}

// The operations through which the checks common to "test" and "test2"
// drive one record type, and the suite slot that holds its record.
template <class Record>
struct record_kind {
    Record **slot;
    Record *(*make)(const db_connection_t *);
    void (*release)(Record **);
    const db_value_t *(*id)(const Record *);
    const char *(*name)(const Record *);
    int (*set_name)(Record *, const char *);
    int (*get_by_name)(Record *, const char *);
    int (*get_by_id)(Record *, const db_value_t *);
    int (*create)(Record *);
    int (*update)(Record *);
    int (*remove)(Record *);
};

const record_kind<test_t> test_kind = {
    .slot = &test,
    .make = test_new,
    .release = release_test,
    .id = test_id,
    .name = test_name,
    .set_name = test_set_name,
    .get_by_name = test_get_by_name,
    .get_by_id = test_get_by_id,
    .create = test_create,
    .update = test_update,
    .remove = test_delete,
};

const record_kind<test2_t> test2_kind = {
    .slot = &test2,
    .make = test2_new,
    .release = release_test2,
    .id = test2_id,
    .name = test2_name,
    .set_name = test2_set_name,
    .get_by_name = test2_get_by_name,
    .get_by_id = test2_get_by_id,
    .create = test2_create,
    .update = test2_update,
    .remove = test2_delete,
};

template <class Record>
void check_name(const record_kind<Record> &kind, const char *expected) {
    const char *name = kind.name(*kind.slot);
    CU_ASSERT_PTR_NOT_NULL_FATAL(name);
    CU_ASSERT(!strcmp(name, expected));
}

template <class Record>
void read_object_1(const record_kind<Record> &kind) {
    CU_ASSERT_PTR_NOT_NULL_FATAL((*kind.slot = kind.make(connection)));
    CU_ASSERT_FATAL(kind.get_by_name(*kind.slot, "test") == 0);
    check_id(kind.id(*kind.slot), 1, "1");
    check_name(kind, "test");
    kind.release(kind.slot);
}

// Creates a row with the given name, reads it back by name and keeps its
// id in `id`.
template <class Record>
void create_object(const record_kind<Record> &kind, const char *name, db_value_t *id) {
    CU_ASSERT_PTR_NOT_NULL_FATAL((*kind.slot = kind.make(connection)));
    CU_ASSERT_FATAL(kind.set_name(*kind.slot, name) == 0);
    CU_ASSERT_FATAL(kind.create(*kind.slot) == 0);
    kind.release(kind.slot);

    CU_ASSERT_PTR_NOT_NULL_FATAL((*kind.slot = kind.make(connection)));
    CU_ASSERT_FATAL(kind.get_by_name(*kind.slot, name) == 0);
    db_value_reset(id);
    CU_ASSERT_FATAL(db_value_copy(id, kind.id(*kind.slot)) == DB_OK);
}

template <class Record>
void create_object_2(const record_kind<Record> &kind) {
    create_object(kind, "name 2", &object2_id);
    check_name(kind, "name 2");
    kind.release(kind.slot);
}

template <class Record>
void read_object_2(const record_kind<Record> &kind) {
    CU_ASSERT_PTR_NOT_NULL_FATAL((*kind.slot = kind.make(connection)));
    CU_ASSERT_FATAL(kind.get_by_id(*kind.slot, &object2_id) == 0);
    int order = -1;
    CU_ASSERT(db_value_cmp(kind.id(*kind.slot), &object2_id, &order) == DB_OK);
    CU_ASSERT(order == 0);
    check_name(kind, "name 2");
    kind.release(kind.slot);
}

template <class Record>
void create_object_3(const record_kind<Record> &kind) {
    create_object(kind, "name 3", &object3_id);
    kind.release(kind.slot);
}

template <class Record>
void update_object_2(const record_kind<Record> &kind) {
    CU_ASSERT_PTR_NOT_NULL_FATAL((*kind.slot = kind.make(connection)));
    CU_ASSERT_FATAL(kind.get_by_id(*kind.slot, &object2_id) == 0);
    CU_ASSERT_FATAL(kind.set_name(*kind.slot, "name 3") == 0);
    CU_ASSERT_FATAL(kind.update(*kind.slot) == 0);
    kind.release(kind.slot);

    CU_ASSERT_PTR_NOT_NULL_FATAL((*kind.slot = kind.make(connection)));
    CU_ASSERT_FATAL(kind.get_by_id(*kind.slot, &object2_id) == 0);
    check_name(kind, "name 3");
    kind.release(kind.slot);
}

template <class Record>
void delete_object(const record_kind<Record> &kind, const db_value_t *id) {
    CU_ASSERT_PTR_NOT_NULL_FATAL((*kind.slot = kind.make(connection)));
    CU_ASSERT_FATAL(kind.get_by_id(*kind.slot, id) == 0);
    CU_ASSERT_FATAL(kind.remove(*kind.slot) == 0);
    kind.release(kind.slot);

    CU_ASSERT_PTR_NOT_NULL_FATAL((*kind.slot = kind.make(connection)));
    CU_ASSERT_FATAL(kind.get_by_id(*kind.slot, id) != 0);
    kind.release(kind.slot);
}

void test_read_object_1() {
    read_object_1(test_kind);
}
void test_create_object_2() {
    create_object_2(test_kind);
}
void test_read_object_2() {
    read_object_2(test_kind);
}
void test_create_object_3() {
    create_object_3(test_kind);
}
void test_update_object_2() {
    update_object_2(test_kind);
}
void test_delete_object_3() {
    delete_object(test_kind, &object3_id);
}
void test_delete_object_2() {
    delete_object(test_kind, &object2_id);
}

void test_read_all() {
    CU_ASSERT_PTR_NOT_NULL_FATAL((test_list = test_list_new(connection)));
    CU_ASSERT_FATAL(test_list_get(test_list) == 0);
    size_t rows = 0;
    for (const test_t *row = test_list_begin(test_list); row != nullptr;
         row = test_list_next(test_list)) {
        ++rows;
    }
    CU_ASSERT(rows == 3);
    test_list_free(test_list);
    test_list = nullptr;
    CU_PASS("test_list_free");
}

void test_count() {
    CU_ASSERT_PTR_NOT_NULL_FATAL((test = test_new(connection)));
    CU_ASSERT(test_count_by_name(test, "test") == 1);
    CU_ASSERT(test_count_by_id(test, &object2_id) == 1);
    CU_ASSERT(test_count_by_id(test, &object3_id) == 1);
    CU_ASSERT(test_count_by_name(test, "name 3") == 2);
    release_test(&test);
}

void test2_read_object_1() {
    read_object_1(test2_kind);
}
void test2_create_object_2() {
    create_object_2(test2_kind);
}
void test2_read_object_2() {
    read_object_2(test2_kind);
}
void test2_create_object_3() {
    create_object_3(test2_kind);
}
void test2_update_object_2() {
    update_object_2(test2_kind);
}
void test2_delete_object_3() {
    delete_object(test2_kind, &object3_id);
}
void test2_delete_object_2() {
    delete_object(test2_kind, &object2_id);
}

// Two records read the same row at the same revision; the first update
// raises it, so the second, still naming the old revision, must find no row.
void test2_updates_revisions() {
    CU_ASSERT_PTR_NOT_NULL_FATAL((test2 = test2_new(connection)));
    CU_ASSERT_FATAL(test2_set_name(test2, "name 4") == 0);
    CU_ASSERT_FATAL(test2_create(test2) == 0);
    release_test2(&test2);

    CU_ASSERT_PTR_NOT_NULL_FATAL((test2 = test2_new(connection)));
    CU_ASSERT_FATAL(test2_get_by_name(test2, "name 4") == 0);
    CU_ASSERT_PTR_NOT_NULL_FATAL((test2_2 = test2_new(connection)));
    CU_ASSERT_FATAL(test2_get_by_name(test2_2, "name 4") == 0);

    CU_ASSERT_FATAL(test2_set_name(test2_2, "name 5") == 0);
    CU_ASSERT_FATAL(test2_update(test2_2) == 0);
    CU_ASSERT_FATAL(test2_set_name(test2, "name 5") == 0);
    CU_ASSERT_FATAL(test2_update(test2) != 0);

    release_test2(&test2);
    release_test2(&test2_2);
}

}  // namespace

CU_pSuite add_sqlite_suite() {
    static const check_case cases[] = {
        {"test of read object 1", test_read_object_1},
        {"test of create object 2", test_create_object_2},
        {"test of read object 2", test_read_object_2},
        {"test of read object 1 (#2)", test_read_object_1},
        {"test of create object 3", test_create_object_3},
        {"test of update object 2", test_update_object_2},
        {"test of read all", test_read_all},
        {"test of count", test_count},
        {"test of delete object 3", test_delete_object_3},
        {"test of read object 1 (#3)", test_read_object_1},
        {"test of delete object 2", test_delete_object_2},
        {"test of read object 1 (#4)", test_read_object_1},
        {"test of read object 1 (REV)", test2_read_object_1},
        {"test of create object 2 (REV)", test2_create_object_2},
        {"test of read object 2 (REV)", test2_read_object_2},
        {"test of read object 1 (#2) (REV)", test2_read_object_1},
        {"test of create object 3 (REV)", test2_create_object_3},
        {"test of update object 2 (REV)", test2_update_object_2},
        {"test of updates revisions (REV)", test2_updates_revisions},
        {"test of delete object 3 (REV)", test2_delete_object_3},
        {"test of read object 1 (#3) (REV)", test2_read_object_1},
        {"test of delete object 2 (REV)", test2_delete_object_2},
        {"test of read object 1 (#4) (REV)", test2_read_object_1},
    };
    return add_check_suite("SQLite database operations", init_suite_sqlite, clean_suite_sqlite,
                           cases);
}
