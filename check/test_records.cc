#include "check/test_records.h"

#include <CUnit/CUnit.h>

#include <cstdlib>
#include <cstring>

#include "db/db_owned_private.h"

namespace {

// Adds a field to a description under construction; every step is fatal.
void add_field(db_object_field_list_t *fields, const char *name, db_type_t type) {
    db_object_field_t *field = db_object_field_new();
    CU_ASSERT_PTR_NOT_NULL_FATAL(field);
    CU_ASSERT_FATAL(db_object_field_set_name(field, name) == DB_OK);
    CU_ASSERT_FATAL(db_object_field_set_type(field, type) == DB_OK);
    CU_ASSERT_FATAL(db_object_field_list_add(fields, field) == DB_OK);
}

db_object_t *new_object(const db_connection_t *connection, const char *table, bool with_revision) {
    db_object_t *object = db_object_new();
    CU_ASSERT_PTR_NOT_NULL_FATAL(object);
    CU_ASSERT_FATAL(db_object_set_connection(object, connection) == DB_OK);
    CU_ASSERT_FATAL(db_object_set_table(object, table) == DB_OK);
    CU_ASSERT_FATAL(db_object_set_primary_key_name(object, "id") == DB_OK);

    db_object_field_list_t *fields = db_object_field_list_new();
    CU_ASSERT_PTR_NOT_NULL_FATAL(fields);
    add_field(fields, "id", DB_TYPE_PRIMARY_KEY);
    if (with_revision) add_field(fields, "rev", DB_TYPE_REVISION);
    add_field(fields, "name", DB_TYPE_TEXT);
    CU_ASSERT_FATAL(db_object_set_object_field_list(object, fields) == DB_OK);
    return object;
}

db_object_t *__test_new_object(const db_connection_t *connection) {
    return new_object(connection, "test", false);
}

db_object_t *__test2_new_object(const db_connection_t *connection) {
    return new_object(connection, "test2", true);
}

// Appends "field = text" (when text is given) or "field = value" (a copy)
// to a clause list; false, with nothing added, when any step fails.
bool add_equal_clause(db_clause_list_t *clauses, const char *field, const char *text,
                      const db_value_t *value) {
    db::owned_clause clause(db_clause_new());
    if (clause == nullptr) return false;
    db_value_t *clause_value = db_clause_get_value(clause.get());
    const int filled = text != nullptr ? db_value_from_text(clause_value, text)
                                       : db_value_copy(clause_value, value);
    if (filled != DB_OK || db_clause_set_field(clause.get(), field) != DB_OK ||
        db_clause_set_type(clause.get(), DB_CLAUSE_EQUAL) != DB_OK ||
        db_clause_set_operator(clause.get(), DB_CLAUSE_OPERATOR_AND) != DB_OK ||
        db_clause_list_add(clauses, clause.get()) != DB_OK) {
        return false;
    }
    clause.release();  // the list owns it now
    return true;
}

// A clause list of one "field = ..." clause; NULL when it cannot be built.
db_clause_list_t *new_equal_clause_list(const char *field, const char *text,
                                        const db_value_t *value) {
    db::owned_clause_list clauses(db_clause_list_new());
    if (clauses == nullptr || !add_equal_clause(clauses.get(), field, text, value)) return nullptr;
    return clauses.release();
}

// The clause list "id = id AND rev = rev" with which revisioned writes name
// the row and the revision they expect.
db_clause_list_t *new_revision_clause_list(const db_value_t *id, const db_value_t *rev) {
    db::owned_clause_list clauses(new_equal_clause_list("id", nullptr, id));
    if (clauses == nullptr || !add_equal_clause(clauses.get(), "rev", nullptr, rev)) {
        return nullptr;
    }
    return clauses.release();
}

// The field list and value set that write the name column only.
db::owned_object_field_list new_name_field_list() {
    db::owned_object_field_list fields(db_object_field_list_new());
    db::owned_object_field field(db_object_field_new());
    if (fields == nullptr || field == nullptr ||
        db_object_field_set_name(field.get(), "name") != DB_OK ||
        db_object_field_set_type(field.get(), DB_TYPE_TEXT) != DB_OK ||
        db_object_field_list_add(fields.get(), field.get()) != DB_OK) {
        return nullptr;
    }
    field.release();  // the list owns it now
    return fields;
}

db::owned_value_set new_name_value_set(const char *name) {
    db::owned_value_set values(db_value_set_new(1));
    if (values != nullptr && db_value_from_text(db_value_set_get(values.get(), 0), name) != DB_OK) {
        return nullptr;
    }
    return values;
}

// Fills the record from the rows matching `clauses` (the list is freed
// here); 0 only when exactly one row matched.
template <class Record>
int read_one(Record *record, db_clause_list_t *clauses,
             int (*from_result)(Record *, const db_result_t *)) {
    CU_ASSERT_PTR_NOT_NULL_FATAL(clauses);
    db_result_list_t *rows = db_object_read(record->dbo, nullptr, clauses);
    db_clause_list_free(clauses);
    if (rows == nullptr) return kRecordFailed;

    int status = kRecordFailed;
    const db_result_t *row = db_result_list_next(rows);
    if (row != nullptr && from_result(record, row) == kRecordOk) {
        const bool more = db_result_list_next(rows) != nullptr;
        CU_ASSERT(!more);
        if (!more) status = kRecordOk;
    }
    db_result_list_free(rows);
    return status;
}

size_t count_rows(const db_object_t *object, db_clause_list_t *clauses) {
    CU_ASSERT_PTR_NOT_NULL_FATAL(clauses);
    size_t count = 0;
    const int status = db_object_count(object, nullptr, clauses, &count);
    db_clause_list_free(clauses);
    CU_ASSERT(status == DB_OK);
    return status == DB_OK ? count : 0;
}

// Writes the name through `write`, which gets the name-only field list and
// value set; both are freed here.
template <class Write>
int write_name(const char *name, Write write) {
    const db::owned_object_field_list fields = new_name_field_list();
    const db::owned_value_set values = new_name_value_set(name);
    if (fields == nullptr || values == nullptr) return DB_ERROR;
    return write(fields.get(), values.get());
}

int replace_name(char **member, const char *name) {
    char *copy = strdup(name);
    if (copy == nullptr) return kRecordFailed;
    free(*member);
    *member = copy;
    return kRecordOk;
}

}  // namespace

test_t *test_new(const db_connection_t *connection) {
    CU_ASSERT_PTR_NOT_NULL_FATAL(connection);
    db_object_t *dbo = __test_new_object(connection);
    auto *test = static_cast<test_t *>(calloc(1, sizeof(test_t)));
    db_value_t *id = db_value_new();
    if (test == nullptr || id == nullptr) {
        db_object_free(dbo);
        db_value_free(id);
        free(test);
        return nullptr;
    }
    test->dbo = dbo;
    test->id = id;
    return test;
}

void test_free(test_t *test) {
    if (test == nullptr) return;
    db_object_free(test->dbo);
    db_value_free(test->id);
    free(test->name);
    free(test);
}

const db_value_t *test_id(const test_t *test) {
    CU_ASSERT_PTR_NOT_NULL_FATAL(test);
    return test->id;
}

const char *test_name(const test_t *test) {
    CU_ASSERT_PTR_NOT_NULL_FATAL(test);
    return test->name;
}

int test_set_name(test_t *test, const char *name) {
    CU_ASSERT_PTR_NOT_NULL_FATAL(test);
    CU_ASSERT_PTR_NOT_NULL_FATAL(name);
    return replace_name(&test->name, name);
}

int test_from_result(test_t *test, const db_result_t *result) {
    CU_ASSERT_PTR_NOT_NULL_FATAL(test);
    CU_ASSERT_PTR_NOT_NULL_FATAL(result);
    db_value_reset(test->id);
    free(test->name);
    test->name = nullptr;

    const db_value_set_t *row = db_result_value_set(result);
    CU_ASSERT_PTR_NOT_NULL_FATAL(row);
    CU_ASSERT_FATAL(db_value_set_size(row) == 2);
    CU_ASSERT_FATAL(db_value_copy(test->id, db_value_set_at(row, 0)) == DB_OK);
    CU_ASSERT_FATAL(db_value_to_text(db_value_set_at(row, 1), &test->name) == DB_OK);
    return kRecordOk;
}

int test_get_by_name(test_t *test, const char *name) {
    CU_ASSERT_PTR_NOT_NULL_FATAL(test);
    CU_ASSERT_PTR_NOT_NULL_FATAL(name);
    return read_one(test, new_equal_clause_list("name", name, nullptr), test_from_result);
}

int test_get_by_id(test_t *test, const db_value_t *id) {
    CU_ASSERT_PTR_NOT_NULL_FATAL(test);
    CU_ASSERT_PTR_NOT_NULL_FATAL(id);
    return read_one(test, new_equal_clause_list("id", nullptr, id), test_from_result);
}

int test_create(test_t *test) {
    CU_ASSERT_PTR_NOT_NULL_FATAL(test);
    CU_ASSERT_FATAL(db_value_not_empty(test->id) != DB_OK);
    CU_ASSERT_PTR_NOT_NULL_FATAL(test->name);

    const int status =
        write_name(test->name, [test](db_object_field_list_t *fields, db_value_set_t *values) {
            return db_object_create(test->dbo, fields, values);
        });
    CU_ASSERT(status == DB_OK);
    return status;
}

int test_update(test_t *test) {
    CU_ASSERT_PTR_NOT_NULL_FATAL(test);
    CU_ASSERT_FATAL(db_value_not_empty(test->id) == DB_OK);
    CU_ASSERT_PTR_NOT_NULL_FATAL(test->name);

    db_clause_list_t *clauses = new_equal_clause_list("id", nullptr, test->id);
    CU_ASSERT_PTR_NOT_NULL_FATAL(clauses);
    const int status = write_name(
        test->name, [test, clauses](db_object_field_list_t *fields, db_value_set_t *values) {
            return db_object_update(test->dbo, fields, values, clauses);
        });
    db_clause_list_free(clauses);
    CU_ASSERT(status == DB_OK);
    return status;
}

int test_delete(test_t *test) {
    CU_ASSERT_PTR_NOT_NULL_FATAL(test);
    CU_ASSERT_FATAL(db_value_not_empty(test->id) == DB_OK);

    db_clause_list_t *clauses = new_equal_clause_list("id", nullptr, test->id);
    CU_ASSERT_PTR_NOT_NULL_FATAL(clauses);
    const int status = db_object_delete(test->dbo, clauses);
    db_clause_list_free(clauses);
    CU_ASSERT(status == DB_OK);
    return status;
}

size_t test_count_by_name(test_t *test, const char *name) {
    CU_ASSERT_PTR_NOT_NULL_FATAL(test);
    CU_ASSERT_PTR_NOT_NULL_FATAL(name);
    return count_rows(test->dbo, new_equal_clause_list("name", name, nullptr));
}

size_t test_count_by_id(test_t *test, const db_value_t *id) {
    CU_ASSERT_PTR_NOT_NULL_FATAL(test);
    CU_ASSERT_PTR_NOT_NULL_FATAL(id);
    return count_rows(test->dbo, new_equal_clause_list("id", nullptr, id));
}

test_list_t *test_list_new(const db_connection_t *connection) {
    CU_ASSERT_PTR_NOT_NULL_FATAL(connection);
    db_object_t *dbo = __test_new_object(connection);
    auto *test_list = static_cast<test_list_t *>(calloc(1, sizeof(test_list_t)));
    if (test_list == nullptr) {
        db_object_free(dbo);
        return nullptr;
    }
    test_list->dbo = dbo;
    return test_list;
}

void test_list_free(test_list_t *test_list) {
    if (test_list == nullptr) return;
    db_object_free(test_list->dbo);
    db_result_list_free(test_list->result_list);
    test_free(test_list->test);
    free(test_list);
}

int test_list_get(test_list_t *test_list) {
    CU_ASSERT_PTR_NOT_NULL_FATAL(test_list);
    db_result_list_free(test_list->result_list);
    test_list->result_list = db_object_read(test_list->dbo, nullptr, nullptr);
    CU_ASSERT_PTR_NOT_NULL(test_list->result_list);
    return test_list->result_list != nullptr ? kRecordOk : kRecordFailed;
}

const test_t *test_list_next(test_list_t *test_list) {
    CU_ASSERT_PTR_NOT_NULL_FATAL(test_list);
    const db_result_t *row = db_result_list_next(test_list->result_list);
    if (row == nullptr) return nullptr;
    if (test_list->test == nullptr) {
        test_list->test = test_new(db_object_connection(test_list->dbo));
        CU_ASSERT_PTR_NOT_NULL_FATAL(test_list->test);
    }
    if (test_from_result(test_list->test, row) != kRecordOk) return nullptr;
    return test_list->test;
}

// A fresh read has handed out nothing yet, so its first step is the first
// row.
const test_t *test_list_begin(test_list_t *test_list) {
    return test_list_next(test_list);
}

test2_t *test2_new(const db_connection_t *connection) {
    CU_ASSERT_PTR_NOT_NULL_FATAL(connection);
    db_object_t *dbo = __test2_new_object(connection);
    auto *test2 = static_cast<test2_t *>(calloc(1, sizeof(test2_t)));
    db_value_t *id = db_value_new();
    db_value_t *rev = db_value_new();
    if (test2 == nullptr || id == nullptr || rev == nullptr) {
        db_object_free(dbo);
        db_value_free(id);
        db_value_free(rev);
        free(test2);
        return nullptr;
    }
    test2->dbo = dbo;
    test2->id = id;
    test2->rev = rev;
    return test2;
}

void test2_free(test2_t *test2) {
    if (test2 == nullptr) return;
    db_object_free(test2->dbo);
    db_value_free(test2->id);
    db_value_free(test2->rev);
    free(test2->name);
    free(test2);
}

const db_value_t *test2_id(const test2_t *test2) {
    CU_ASSERT_PTR_NOT_NULL_FATAL(test2);
    return test2->id;
}

const char *test2_name(const test2_t *test2) {
    CU_ASSERT_PTR_NOT_NULL_FATAL(test2);
    return test2->name;
}

int test2_set_name(test2_t *test2, const char *name) {
    CU_ASSERT_PTR_NOT_NULL_FATAL(test2);
    CU_ASSERT_PTR_NOT_NULL_FATAL(name);
    return replace_name(&test2->name, name);
}

int test2_from_result(test2_t *test2, const db_result_t *result) {
    CU_ASSERT_PTR_NOT_NULL_FATAL(test2);
    CU_ASSERT_PTR_NOT_NULL_FATAL(result);
    db_value_reset(test2->id);
    db_value_reset(test2->rev);
    free(test2->name);
    test2->name = nullptr;

    const db_value_set_t *row = db_result_value_set(result);
    CU_ASSERT_PTR_NOT_NULL_FATAL(row);
    CU_ASSERT_FATAL(db_value_set_size(row) == 3);
    CU_ASSERT_FATAL(db_value_copy(test2->id, db_value_set_at(row, 0)) == DB_OK);
    CU_ASSERT_FATAL(db_value_copy(test2->rev, db_value_set_at(row, 1)) == DB_OK);
    CU_ASSERT_FATAL(db_value_to_text(db_value_set_at(row, 2), &test2->name) == DB_OK);
    return kRecordOk;
}

int test2_get_by_name(test2_t *test2, const char *name) {
    CU_ASSERT_PTR_NOT_NULL_FATAL(test2);
    CU_ASSERT_PTR_NOT_NULL_FATAL(name);
    return read_one(test2, new_equal_clause_list("name", name, nullptr), test2_from_result);
}

int test2_get_by_id(test2_t *test2, const db_value_t *id) {
    CU_ASSERT_PTR_NOT_NULL_FATAL(test2);
    CU_ASSERT_PTR_NOT_NULL_FATAL(id);
    return read_one(test2, new_equal_clause_list("id", nullptr, id), test2_from_result);
}

int test2_create(test2_t *test2) {
    CU_ASSERT_PTR_NOT_NULL_FATAL(test2);
    CU_ASSERT_FATAL(db_value_not_empty(test2->id) != DB_OK);
    CU_ASSERT_FATAL(db_value_not_empty(test2->rev) != DB_OK);
    CU_ASSERT_PTR_NOT_NULL_FATAL(test2->name);

    const int status =
        write_name(test2->name, [test2](db_object_field_list_t *fields, db_value_set_t *values) {
            return db_object_create(test2->dbo, fields, values);
        });
    CU_ASSERT(status == DB_OK);
    return status;
}

int test2_update(test2_t *test2) {
    CU_ASSERT_PTR_NOT_NULL_FATAL(test2);
    CU_ASSERT_FATAL(db_value_not_empty(test2->id) == DB_OK);
    CU_ASSERT_FATAL(db_value_not_empty(test2->rev) == DB_OK);
    CU_ASSERT_PTR_NOT_NULL_FATAL(test2->name);

    db_clause_list_t *clauses = new_revision_clause_list(test2->id, test2->rev);
    CU_ASSERT_PTR_NOT_NULL_FATAL(clauses);
    const int status = write_name(
        test2->name, [test2, clauses](db_object_field_list_t *fields, db_value_set_t *values) {
            return db_object_update(test2->dbo, fields, values, clauses);
        });
    db_clause_list_free(clauses);
    return status;
}

int test2_delete(test2_t *test2) {
    CU_ASSERT_PTR_NOT_NULL_FATAL(test2);
    CU_ASSERT_FATAL(db_value_not_empty(test2->id) == DB_OK);
    CU_ASSERT_FATAL(db_value_not_empty(test2->rev) == DB_OK);

    db_clause_list_t *clauses = new_revision_clause_list(test2->id, test2->rev);
    CU_ASSERT_PTR_NOT_NULL_FATAL(clauses);
    const int status = db_object_delete(test2->dbo, clauses);
    db_clause_list_free(clauses);
    CU_ASSERT(status == DB_OK);
    return status;
}
