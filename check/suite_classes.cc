// Suite "Classes": every record type of the database layer and its dispatch
// chain, driven through a fake backend handle that only checks that each
// request arrives with the caller's pointers unchanged.
#include <CUnit/CUnit.h>

#include <cstdlib>
#include <cstring>

#include "check/check_registry.h"
#include "check/fake_backend.h"
#include "db/db.h"

namespace {

// File-scope slots shared by the cases below, which run in registration order; each case leaves
// its objects here for a later case to take. Once an object is handed to an owner, its slot is set
// to nullptr so that clean_suite_classes and test_class_end do not free it a second time.
db_backend_handle_t *backend_handle;
db_backend_t *backend;
db_clause_t *clause;
db_clause_list_t *clause_list;
db_configuration_t *configuration;
db_configuration_t *configuration2;
db_configuration_list_t *configuration_list;
db_connection_t *connection;
db_object_field_t *object_field;
db_object_field_t *object_field2;
db_object_field_list_t *object_field_list;
db_object_t *object;
db_value_set_t *value_set;
db_value_set_t *value_set2;
db_result_t *result;
db_result_t *result2;
db_result_list_t *result_list;
db_value_t *value;
db_value_t *value2;

// Name and value table for enum fields, ended by the {nullptr, 0} row. set_series_value and
// check_series_value both use it, and the enumeration series stores 2, which is the "enum2" row.
const db_enum_t enum_set[] = {{"enum1", 1}, {"enum2", 2}, {"enum3", 3}, {nullptr, 0}};

// Guards the suite against starting with leftover objects. If any slot is already non-null, it
// returns kSuiteFailed instead of kSuiteReady, and CUnit then reports the init failure and runs
// none of the cases.
int init_suite_classes() {
    // Holds the slot values as they are at this moment; pointers with static storage start out
    // null.
    const void *shared[] = {backend_handle,
                            backend,
                            clause,
                            clause_list,
                            configuration,
                            configuration2,
                            configuration_list,
                            connection,
                            object_field,
                            object_field2,
                            object_field_list,
                            object,
                            value_set,
                            value_set2,
                            result,
                            result2,
                            result_list,
                            value,
                            value2};
    for (const void *pointer : shared) {
        if (pointer != nullptr) return kSuiteFailed;
    }
    return kSuiteReady;
}

// Frees whatever the slots still hold, which is needed when a FATAL assertion ended a case before
// it handed its object on or freed it. Slots that were cleared on hand-over are passed to
// free_slot as well.
int clean_suite_classes() {
    free_slot<db_backend_handle_free>(&backend_handle);
    free_slot<db_backend_free>(&backend);
    free_slot<db_clause_free>(&clause);
    free_slot<db_clause_list_free>(&clause_list);
    free_slot<db_configuration_free>(&configuration);
    free_slot<db_configuration_free>(&configuration2);
    free_slot<db_configuration_list_free>(&configuration_list);
    free_slot<db_connection_free>(&connection);
    free_slot<db_object_field_free>(&object_field);
    free_slot<db_object_field_free>(&object_field2);
    free_slot<db_object_field_list_free>(&object_field_list);
    // Clears the fake backend's object before object is freed, in the same order
    // test_class_db_object uses.
    fake_backend_accept_object(nullptr);
    free_slot<db_object_free>(&object);
    free_slot<db_value_set_free>(&value_set);
    free_slot<db_value_set_free>(&value_set2);
    free_slot<db_result_free>(&result);
    free_slot<db_result_free>(&result2);
    free_slot<db_result_list_free>(&result_list);
    free_slot<db_value_free>(&value);
    free_slot<db_value_free>(&value2);
    return kSuiteReady;
}

// Builds a handle whose operations are all the fake's __db_backend_handle_* functions, then calls
// each dispatch entry with fake<T>() pointers. A status of DB_OK, or the fake result list itself
// for read, shows that the request reached the fake with its arguments unchanged.
void test_class_db_backend_handle() {
    CU_ASSERT_PTR_NOT_NULL_FATAL((backend_handle = db_backend_handle_new()));

    CU_ASSERT(db_backend_handle_set_initialize(backend_handle, __db_backend_handle_initialize) ==
              DB_OK);
    CU_ASSERT(db_backend_handle_set_shutdown(backend_handle, __db_backend_handle_shutdown) ==
              DB_OK);
    CU_ASSERT(db_backend_handle_set_connect(backend_handle, __db_backend_handle_connect) == DB_OK);
    CU_ASSERT(db_backend_handle_set_disconnect(backend_handle, __db_backend_handle_disconnect) ==
              DB_OK);
    CU_ASSERT(db_backend_handle_set_create(backend_handle, __db_backend_handle_create) == DB_OK);
    CU_ASSERT(db_backend_handle_set_read(backend_handle, __db_backend_handle_read) == DB_OK);
    CU_ASSERT(db_backend_handle_set_update(backend_handle, __db_backend_handle_update) == DB_OK);
    CU_ASSERT(db_backend_handle_set_delete(backend_handle, __db_backend_handle_delete) == DB_OK);
    CU_ASSERT(db_backend_handle_set_count(backend_handle, __db_backend_handle_count) == DB_OK);
    CU_ASSERT(db_backend_handle_set_free(backend_handle, __db_backend_handle_free) == DB_OK);
    CU_ASSERT(db_backend_handle_set_transaction_begin(
                  backend_handle, __db_backend_handle_transaction_begin) == DB_OK);
    CU_ASSERT(db_backend_handle_set_transaction_commit(
                  backend_handle, __db_backend_handle_transaction_commit) == DB_OK);
    CU_ASSERT(db_backend_handle_set_transaction_rollback(
                  backend_handle, __db_backend_handle_transaction_rollback) == DB_OK);
    // Sets the handle's data pointer to the address of fake_pointer; the result list callback in
    // test_class_db_result_list takes the same address.
    CU_ASSERT(db_backend_handle_set_data(backend_handle, &fake_pointer) == DB_OK);

    CU_ASSERT(db_backend_handle_connect(backend_handle, fake<db_configuration_list_t>()) == DB_OK);
    CU_ASSERT(db_backend_handle_create(backend_handle, fake<db_object_t>(),
                                       fake<db_object_field_list_t>(),
                                       fake<db_value_set_t>()) == DB_OK);
    // read returns a result list instead of a status, so the check compares it with
    // fake<db_result_list_t>(): the pointer must come back through the dispatch unchanged.
    CU_ASSERT(db_backend_handle_read(backend_handle, fake<db_object_t>(), fake<db_join_list_t>(),
                                     fake<db_clause_list_t>()) == fake<db_result_list_t>());
    CU_ASSERT(db_backend_handle_update(backend_handle, fake<db_object_t>(),
                                       fake<db_object_field_list_t>(), fake<db_value_set_t>(),
                                       fake<db_clause_list_t>()) == DB_OK);
    CU_ASSERT(db_backend_handle_delete(backend_handle, fake<db_object_t>(),
                                       fake<db_clause_list_t>()) == DB_OK);
    // The final argument is the count output pointer, also a fake, so nothing is written through a
    // real variable.
    CU_ASSERT(db_backend_handle_count(backend_handle, fake<db_object_t>(), fake<db_join_list_t>(),
                                      fake<db_clause_list_t>(), fake<size_t>()) == DB_OK);
}

// Wraps the handle left by the previous case, so it needs test_class_db_backend_handle to have run
// first.
void test_class_db_backend() {
    CU_ASSERT_PTR_NOT_NULL_FATAL((backend = db_backend_new()));
    CU_ASSERT(db_backend_set_name(backend, "test") == DB_OK);
    // FATAL because the slot is cleared right after; if this call failed, continuing would lose
    // track of who owns the handle.
    CU_ASSERT_FATAL(db_backend_set_handle(backend, backend_handle) == DB_OK);
    // The backend owns the handle from here on, so the slot must not free it again.
    backend_handle = nullptr;
    CU_ASSERT(db_backend_initialize(backend) == DB_OK);

    // Each call goes one level up from the handle case: backend to handle to fake, with the same
    // pointer checks.
    CU_ASSERT(db_backend_connect(backend, fake<db_configuration_list_t>()) == DB_OK);
    CU_ASSERT(db_backend_create(backend, fake<db_object_t>(), fake<db_object_field_list_t>(),
                                fake<db_value_set_t>()) == DB_OK);
    CU_ASSERT(db_backend_read(backend, fake<db_object_t>(), fake<db_join_list_t>(),
                              fake<db_clause_list_t>()) == fake<db_result_list_t>());
    CU_ASSERT(db_backend_update(backend, fake<db_object_t>(), fake<db_object_field_list_t>(),
                                fake<db_value_set_t>(), fake<db_clause_list_t>()) == DB_OK);
    CU_ASSERT(db_backend_delete(backend, fake<db_object_t>(), fake<db_clause_list_t>()) == DB_OK);
    CU_ASSERT(db_backend_count(backend, fake<db_object_t>(), fake<db_join_list_t>(),
                               fake<db_clause_list_t>(), fake<size_t>()) == DB_OK);
}

// The clause's value is fetched from the clause itself and filled with int32 1 before not_empty is
// asked about the clause.
void test_class_db_clause() {
    CU_ASSERT_PTR_NOT_NULL_FATAL((clause = db_clause_new()));
    CU_ASSERT(db_clause_set_field(clause, "field") == DB_OK);
    CU_ASSERT(db_clause_set_type(clause, DB_CLAUSE_NOT_EQUAL) == DB_OK);
    CU_ASSERT(db_clause_set_operator(clause, DB_CLAUSE_OPERATOR_OR) == DB_OK);
    CU_ASSERT_PTR_NOT_NULL_FATAL(db_clause_get_value(clause));
    CU_ASSERT(db_value_from_int32(db_clause_get_value(clause), 1) == DB_OK);
    CU_ASSERT(db_clause_not_empty(clause) == DB_OK);

    CU_ASSERT_PTR_NOT_NULL_FATAL(db_clause_field(clause));
    CU_ASSERT(!strcmp(db_clause_field(clause), "field"));
    CU_ASSERT(db_clause_type(clause) == DB_CLAUSE_NOT_EQUAL);
    CU_ASSERT(db_clause_operator(clause) == DB_CLAUSE_OPERATOR_OR);
    CU_ASSERT_PTR_NOT_NULL(db_clause_value(clause));
    // The clause is in no list yet, so it has no successor.
    CU_ASSERT_PTR_NULL(db_clause_next(clause));
}

// The list takes the clause from the previous case; added keeps its address for the comparison
// after the slot is cleared.
void test_class_db_clause_list() {
    CU_ASSERT_PTR_NOT_NULL_FATAL((clause_list = db_clause_list_new()));
    const db_clause_t *added = clause;
    CU_ASSERT_FATAL(db_clause_list_add(clause_list, clause) == DB_OK);
    clause = nullptr;
    CU_ASSERT(db_clause_list_begin(clause_list) == added);

    // The clause now belongs to the list, so freeing the list also counts as the clause's free,
    // which is why both passes are recorded.
    free_slot<db_clause_list_free>(&clause_list);
    CU_PASS("db_clause_list_free");
    CU_PASS("db_clause_free");
}

// Makes one configuration into the slot the caller names, so clean_suite_classes can free it if a
// FATAL assertion stops the case partway. A FATAL failure here ends the calling case as well.
void make_configuration(db_configuration_t **entry, const char *name, const char *text) {
    CU_ASSERT_PTR_NOT_NULL_FATAL((*entry = db_configuration_new()));
    CU_ASSERT(db_configuration_set_name(*entry, name) == DB_OK);
    CU_ASSERT(db_configuration_set_value(*entry, text) == DB_OK);
    CU_ASSERT(db_configuration_not_empty(*entry) == DB_OK);
    CU_ASSERT_PTR_NOT_NULL_FATAL(db_configuration_value(*entry));
    CU_ASSERT(!strcmp(db_configuration_value(*entry), text));
}

void test_class_db_configuration() {
    make_configuration(&configuration, "name1", "value1");
    make_configuration(&configuration2, "name2", "value2");
}

// Hands both configurations to the list and checks that find by name returns the very objects that
// were added, not copies.
void test_class_db_configuration_list() {
    CU_ASSERT_PTR_NOT_NULL_FATAL((configuration_list = db_configuration_list_new()));
    const db_configuration_t *first = configuration;
    const db_configuration_t *second = configuration2;
    // Each add is FATAL because its slot is cleared right after.
    CU_ASSERT_FATAL(db_configuration_list_add(configuration_list, configuration) == DB_OK);
    configuration = nullptr;
    CU_ASSERT_FATAL(db_configuration_list_add(configuration_list, configuration2) == DB_OK);
    configuration2 = nullptr;

    CU_ASSERT(db_configuration_list_find(configuration_list, "name1") == first);
    CU_ASSERT(db_configuration_list_find(configuration_list, "name2") == second);

    free_slot<db_configuration_list_free>(&configuration_list);
    CU_PASS("db_configuration_list_free");
    CU_PASS("db_configuration_free");
}

// Takes the backend from test_class_db_backend; the configuration list is a fake, since the
// backend it reaches is the fake.
void test_class_db_connection() {
    CU_ASSERT_PTR_NOT_NULL_FATAL((connection = db_connection_new()));
    CU_ASSERT_FATAL(
        db_connection_set_configuration_list(connection, fake<db_configuration_list_t>()) == DB_OK);
    // Placed straight into the connection, so that setup finds a backend
    // and looks nothing up by name.
    connection->backend = backend;
    // The connection owns the backend from here on.
    backend = nullptr;
    // Setup and connect must succeed before any operation is dispatched, so setup is FATAL.
    CU_ASSERT_FATAL(db_connection_setup(connection) == DB_OK);
    CU_ASSERT(db_connection_connect(connection) == DB_OK);

    // The operations now pass through three levels, connection to backend to handle, and must
    // still arrive with the fake pointers.
    CU_ASSERT(db_connection_create(connection, fake<db_object_t>(), fake<db_object_field_list_t>(),
                                   fake<db_value_set_t>()) == DB_OK);
    CU_ASSERT(db_connection_read(connection, fake<db_object_t>(), fake<db_join_list_t>(),
                                 fake<db_clause_list_t>()) == fake<db_result_list_t>());
    CU_ASSERT(db_connection_update(connection, fake<db_object_t>(), fake<db_object_field_list_t>(),
                                   fake<db_value_set_t>(), fake<db_clause_list_t>()) == DB_OK);
    CU_ASSERT(db_connection_delete(connection, fake<db_object_t>(), fake<db_clause_list_t>()) ==
              DB_OK);
    CU_ASSERT(db_connection_count(connection, fake<db_object_t>(), fake<db_join_list_t>(),
                                  fake<db_clause_list_t>(), fake<size_t>()) == DB_OK);
}

// Two fields are made: an int32 field and an enum field. The enum field is given an enum set (a
// fake) before not_empty is asked.
void test_class_db_object_field() {
    CU_ASSERT_PTR_NOT_NULL_FATAL((object_field = db_object_field_new()));
    CU_ASSERT(db_object_field_set_name(object_field, "field1") == DB_OK);
    CU_ASSERT(db_object_field_set_type(object_field, DB_TYPE_INT32) == DB_OK);
    CU_ASSERT(db_object_field_not_empty(object_field) == DB_OK);
    CU_ASSERT_PTR_NOT_NULL_FATAL(db_object_field_name(object_field));
    CU_ASSERT(!strcmp(db_object_field_name(object_field), "field1"));
    CU_ASSERT(db_object_field_type(object_field) == DB_TYPE_INT32);

    CU_ASSERT_PTR_NOT_NULL_FATAL((object_field2 = db_object_field_new()));
    CU_ASSERT(db_object_field_set_name(object_field2, "field2") == DB_OK);
    CU_ASSERT(db_object_field_set_type(object_field2, DB_TYPE_ENUM) == DB_OK);
    CU_ASSERT(db_object_field_set_enum_set(object_field2, fake<db_enum_t>()) == DB_OK);
    CU_ASSERT(db_object_field_not_empty(object_field2) == DB_OK);
    CU_ASSERT_PTR_NOT_NULL_FATAL(db_object_field_name(object_field2));
    CU_ASSERT(!strcmp(db_object_field_name(object_field2), "field2"));
    CU_ASSERT(db_object_field_type(object_field2) == DB_TYPE_ENUM);
}

// The list takes both fields, and the slots are cleared after each FATAL add.
void test_class_db_object_field_list() {
    CU_ASSERT_PTR_NOT_NULL_FATAL((object_field_list = db_object_field_list_new()));
    CU_ASSERT_FATAL(db_object_field_list_add(object_field_list, object_field) == DB_OK);
    object_field = nullptr;
    CU_ASSERT_FATAL(db_object_field_list_add(object_field_list, object_field2) == DB_OK);
    object_field2 = nullptr;

    // Walks the list to check that it keeps add order: begin returns field1, and
    // db_object_field_next on it returns field2.
    const db_object_field_t *first = db_object_field_list_begin(object_field_list);
    CU_ASSERT_PTR_NOT_NULL_FATAL(first);
    CU_ASSERT_PTR_NOT_NULL_FATAL(db_object_field_name(first));
    CU_ASSERT(!strcmp(db_object_field_name(first), "field1"));
    const db_object_field_t *second = db_object_field_next(first);
    CU_ASSERT_PTR_NOT_NULL_FATAL(second);
    CU_ASSERT_PTR_NOT_NULL_FATAL(db_object_field_name(second));
    CU_ASSERT(!strcmp(db_object_field_name(second), "field2"));
}

// Builds an object on the connection from the earlier case and dispatches through it. The object's
// operations take no object argument, since the object itself goes down the chain.
void test_class_db_object() {
    CU_ASSERT_PTR_NOT_NULL_FATAL((object = db_object_new()));
    // Hands the object to the fake backend before any operation reaches the fake through the
    // connection.
    fake_backend_accept_object(object);
    CU_ASSERT(db_object_set_connection(object, connection) == DB_OK);
    CU_ASSERT(db_object_set_table(object, "table") == DB_OK);
    CU_ASSERT(db_object_set_primary_key_name(object, "primary_key") == DB_OK);
    // Keeps the list's address for the pointer comparison after the slot is cleared.
    const db_object_field_list_t *fields = object_field_list;
    CU_ASSERT(db_object_set_object_field_list(object, object_field_list) == DB_OK);
    object_field_list = nullptr;

    CU_ASSERT(db_object_connection(object) == connection);
    CU_ASSERT_PTR_NOT_NULL_FATAL(db_object_table(object));
    CU_ASSERT(!strcmp(db_object_table(object), "table"));
    CU_ASSERT(db_object_object_field_list(object) == fields);

    CU_ASSERT(db_object_create(object, fake<db_object_field_list_t>(), fake<db_value_set_t>()) ==
              DB_OK);
    CU_ASSERT(db_object_read(object, fake<db_join_list_t>(), fake<db_clause_list_t>()) ==
              fake<db_result_list_t>());
    CU_ASSERT(db_object_update(object, fake<db_object_field_list_t>(), fake<db_value_set_t>(),
                               fake<db_clause_list_t>()) == DB_OK);
    CU_ASSERT(db_object_delete(object, fake<db_clause_list_t>()) == DB_OK);
    CU_ASSERT(db_object_count(object, fake<db_join_list_t>(), fake<db_clause_list_t>(),
                              fake<size_t>()) == DB_OK);

    // Cleared before the free, in the same order clean_suite_classes uses.
    fake_backend_accept_object(nullptr);
    free_slot<db_object_free>(&object);
    CU_PASS("db_object_free");
}

// Makes value sets of sizes 2 and 6, and each is checked against the size it was made with.
void test_class_db_value_set() {
    CU_ASSERT_PTR_NOT_NULL_FATAL((value_set = db_value_set_new(2)));
    check_value_set_bounds(value_set, 2);
    CU_ASSERT_PTR_NOT_NULL_FATAL((value_set2 = db_value_set_new(6)));
    check_value_set_bounds(value_set2, 6);
}

// Each result takes one value set; both sets are checked to come back as the same pointers.
void test_class_db_result() {
    CU_ASSERT_PTR_NOT_NULL_FATAL((result = db_result_new()));
    CU_ASSERT_PTR_NOT_NULL_FATAL((result2 = db_result_new()));

    const db_value_set_t *set = value_set;
    CU_ASSERT_FATAL(db_result_set_value_set(result, value_set) == DB_OK);
    value_set = nullptr;
    CU_ASSERT(db_result_value_set(result) == set);

    const db_value_set_t *set2 = value_set2;
    CU_ASSERT_FATAL(db_result_set_value_set(result2, value_set2) == DB_OK);
    value_set2 = nullptr;
    CU_ASSERT(db_result_value_set(result2) == set2);
    CU_ASSERT(db_result_not_empty(result2) == DB_OK);
}

// The first list holds the two results in add order: size is 2, begin is the first, next is the
// second. Freeing the list counts as freeing both results.
void test_class_db_result_list() {
    CU_ASSERT_PTR_NOT_NULL_FATAL((result_list = db_result_list_new()));
    const db_result_t *first = result;
    const db_result_t *second = result2;
    CU_ASSERT_FATAL(db_result_list_add(result_list, result) == DB_OK);
    result = nullptr;
    CU_ASSERT_FATAL(db_result_list_add(result_list, result2) == DB_OK);
    result2 = nullptr;
    CU_ASSERT(db_result_list_size(result_list) == 2);
    CU_ASSERT(db_result_list_begin(result_list) == first);
    CU_ASSERT(db_result_list_next(result_list) == second);
    free_slot<db_result_list_free>(&result_list);
    CU_PASS("db_result_list_free");
    CU_PASS("db_result_free");

    CU_ASSERT_PTR_NOT_NULL_FATAL((result_list = db_result_list_new()));
    // The second list has no stored results. It is given the callback __db_result_list_next, the
    // data &fake_pointer and a size of 2, so the size reported is the one given, and begin and
    // next get their results through the callback.
    CU_ASSERT_FATAL(db_result_list_set_next(result_list, __db_result_list_next, &fake_pointer, 2) ==
                    DB_OK);
    CU_ASSERT(db_result_list_size(result_list) == 2);
    CU_ASSERT_PTR_NOT_NULL(db_result_list_begin(result_list));
    CU_ASSERT_PTR_NOT_NULL(db_result_list_next(result_list));
    free_slot<db_result_list_free>(&result_list);
    CU_PASS("db_result_list_free");
    CU_PASS("db_result_free");
}

// How one series of "test of db_value" reads a value back.
enum class series_kind { text, int32, uint32, int64, uint64, enumeration };

// One row of the db_value check table. kind selects the setter and reader, type is what
// db_value_type must report, and only the field that matches kind is read.
struct value_series {
    series_kind kind;
    db_type_t type;
    const char *text;
    db_type_int32_t int32;
    db_type_uint32_t uint32;
    db_type_int64_t int64;
    db_type_uint64_t uint64;
    int enum_value;
};

// Stores the row's value through the setter for its kind. An enumeration is stored by number using
// enum_set.
int set_series_value(db_value_t *target, const value_series &series) {
    switch (series.kind) {
        case series_kind::text:
            return db_value_from_text(target, series.text);
        case series_kind::int32:
            return db_value_from_int32(target, series.int32);
        case series_kind::uint32:
            return db_value_from_uint32(target, series.uint32);
        case series_kind::int64:
            return db_value_from_int64(target, series.int64);
        case series_kind::uint64:
            return db_value_from_uint64(target, series.uint64);
        case series_kind::enumeration:
            return db_value_from_enum_value(target, series.enum_value, enum_set);
    }
    // Reached only for a kind that matches no case; DB_ERROR then fails the assertion in the loop.
    return DB_ERROR;
}

// Reads a value back by every route for its kind and compares it with the row. It is used on the
// value that was set and again on the copy.
void check_series_value(const db_value_t *checked, const value_series &series) {
    CU_ASSERT(db_value_type(checked) == series.type);
    switch (series.kind) {
        case series_kind::text: {
            CU_ASSERT_PTR_NOT_NULL_FATAL(db_value_text(checked));
            CU_ASSERT(!strcmp(db_value_text(checked), series.text));
            // Text is read twice: as the value's own pointer, and as a copy handed back through
            // copy and released with free(). The if guards strcmp, because a failed non-FATAL
            // assertion does not stop the case.
            char *copy = nullptr;
            CU_ASSERT(db_value_to_text(checked, &copy) == DB_OK);
            CU_ASSERT_PTR_NOT_NULL(copy);
            if (copy != nullptr) CU_ASSERT(!strcmp(copy, series.text));
            free(copy);
            break;
        }
        case series_kind::int32: {
            db_type_int32_t number = 0;
            CU_ASSERT(db_value_to_int32(checked, &number) == DB_OK);
            CU_ASSERT(number == series.int32);
            break;
        }
        case series_kind::uint32: {
            db_type_uint32_t number = 0;
            CU_ASSERT(db_value_to_uint32(checked, &number) == DB_OK);
            CU_ASSERT(number == series.uint32);
            break;
        }
        case series_kind::int64: {
            db_type_int64_t number = 0;
            CU_ASSERT(db_value_to_int64(checked, &number) == DB_OK);
            CU_ASSERT(number == series.int64);
            break;
        }
        case series_kind::uint64: {
            db_type_uint64_t number = 0;
            CU_ASSERT(db_value_to_uint64(checked, &number) == DB_OK);
            CU_ASSERT(number == series.uint64);
            break;
        }
        case series_kind::enumeration: {
            int number = 0;
            CU_ASSERT(db_value_enum_value(checked, &number) == DB_OK);
            CU_ASSERT(number == series.enum_value);
            // Reset between the two reads so that the second read, which goes through enum_set,
            // must write 2 itself.
            number = 0;
            CU_ASSERT(db_value_to_enum_value(checked, &number, enum_set) == DB_OK);
            CU_ASSERT(number == series.enum_value);
            break;
        }
    }
}

// Runs six series through one value pair. The int64 and uint64 rows hold numbers far outside the
// 32-bit range, so the 64-bit paths are tested with values that would not survive a 32-bit store.
void test_class_db_value() {
    static const value_series series_list[] = {
        {series_kind::text, DB_TYPE_TEXT, "test", 0, 0, 0, 0, 0},
        {series_kind::int32, DB_TYPE_INT32, nullptr, -12345, 0, 0, 0, 0},
        {series_kind::uint32, DB_TYPE_UINT32, nullptr, 0, 12345, 0, 0, 0},
        {series_kind::int64, DB_TYPE_INT64, nullptr, 0, 0, -9223372036854775800LL, 0, 0},
        {series_kind::uint64, DB_TYPE_UINT64, nullptr, 0, 0, 0, 17446744073709551615ULL, 0},
        {series_kind::enumeration, DB_TYPE_ENUM, nullptr, 0, 0, 0, 0, 2},
    };

    CU_ASSERT_PTR_NOT_NULL_FATAL((value = db_value_new()));
    CU_ASSERT_PTR_NOT_NULL_FATAL((value2 = db_value_new()));

    // For each row: set, read back, copy into value2, read the copy, compare, try as primary key,
    // then reset value.
    for (const value_series &series : series_list) {
        CU_ASSERT(set_series_value(value, series) == DB_OK);
        check_series_value(value, series);
        CU_ASSERT(db_value_not_empty(value) == DB_OK);

        // The second value is still empty before the first series.
        if (series.kind != series_kind::text) {
            // For every series after the first, value2 still holds the previous series' copy, so
            // it is reset before it takes the next one.
            db_value_reset(value2);
            CU_PASS("db_value_reset");
        }
        CU_ASSERT(db_value_copy(value2, value) == DB_OK);
        check_series_value(value2, series);

        // Starts at -1 so that a cmp which leaves order untouched fails the equality check.
        int order = -1;
        CU_ASSERT(db_value_cmp(value, value2, &order) == DB_OK);
        CU_ASSERT(order == 0);

        // The expected primary key result differs by kind: the enum value must be refused and
        // every other kind accepted.
        if (series.kind == series_kind::enumeration) {
            CU_ASSERT(db_value_set_primary_key(value) != DB_OK);
        } else {
            CU_ASSERT(db_value_set_primary_key(value) == DB_OK);
        }
        // Leaves value empty, so the next series' setter starts from scratch.
        db_value_reset(value);
        CU_PASS("db_value_reset");
    }

    free_slot<db_value_free>(&value);
    CU_PASS("db_value_free");
    free_slot<db_value_free>(&value2);
    CU_PASS("db_value_free");
}

// Runs last. It frees what is still held in the slots and records a pass for each free function.
// After a full run most slots are already null, since ownership moved earlier; connection is the
// exception.
void test_class_end() {
    free_slot<db_result_free>(&result);
    free_slot<db_result_free>(&result2);
    CU_PASS("db_result_free");

    free_slot<db_value_set_free>(&value_set);
    free_slot<db_value_set_free>(&value_set2);
    CU_PASS("db_value_set_free");

    free_slot<db_object_field_list_free>(&object_field_list);
    CU_PASS("db_object_field_list_free");

    free_slot<db_object_field_free>(&object_field);
    free_slot<db_object_field_free>(&object_field2);
    CU_PASS("db_object_field_free");

    // Takes the backend and the fake handle with it, whose disconnect and
    // free operations run here.
    free_slot<db_connection_free>(&connection);
    CU_PASS("db_connection_free");

    // Cleared when the backend took the handle, so there is something to free only if
    // test_class_db_backend stopped before that point.
    free_slot<db_backend_handle_free>(&backend_handle);
    CU_PASS("db_backend_handle_free");

    // Likewise cleared when the connection took the backend.
    free_slot<db_backend_free>(&backend);
    CU_PASS("db_backend_free");
}

}  // namespace

// Registers the cases in an order that matters: each one uses objects that earlier ones left in
// the slots, and CUnit runs them in registration order.
CU_pSuite add_classes_suite() {
    static const check_case cases[] = {
        {"test of db_backend_handle", test_class_db_backend_handle},
        {"test of db_backend", test_class_db_backend},
        {"test of db_clause", test_class_db_clause},
        {"test of db_clause_list", test_class_db_clause_list},
        {"test of db_configuration", test_class_db_configuration},
        {"test of db_configuration_list", test_class_db_configuration_list},
        {"test of db_connection", test_class_db_connection},
        {"test of db_object_field", test_class_db_object_field},
        {"test of db_object_field_list", test_class_db_object_field_list},
        {"test of db_object", test_class_db_object},
        {"test of db_value_set", test_class_db_value_set},
        {"test of db_result", test_class_db_result},
        {"test of db_result_list", test_class_db_result_list},
        {"test of db_value", test_class_db_value},
        {"test of db_*_free", test_class_end},
    };
    // main treats a nullptr result as a failed registration and ends with CUnit's error code.
    return add_check_suite("Classes", init_suite_classes, clean_suite_classes, cases);
}
