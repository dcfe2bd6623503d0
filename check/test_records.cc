/*
 * Implements the two record types of the checks, test_t and test2_t, once, as the template
 * record_operations, with plain test_* and test2_* functions that forward to it. A record holds an
 * object description of its table, built from record_type<Record>: the table, the primary key "id"
 * and one field per column. Every read goes through a one-row clause list into read_one and
 * from_result, which copy the id, the revision when the type is revisioned, and the name into the
 * record. Writes send the name column alone; update and delete name their row by id and, for a
 * revisioned type, by the revision last read. test_list_t reads the whole table and hands out its
 * rows through one reused test_t.
 */
#include "check/test_records.h"

#include <CUnit/CUnit.h>

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "db/owners.h"

namespace {

// Adds a field to a description under construction; every step is fatal.
void add_field(db_object_field_list_t *fields, const char *name, db_type_t type) {
    db_object_field_t *field = db_object_field_new();
    CU_ASSERT_PTR_NOT_NULL_FATAL(field);
    CU_ASSERT_FATAL(db_object_field_set_name(field, name) == DB_OK);
    CU_ASSERT_FATAL(db_object_field_set_type(field, type) == DB_OK);
    // On failure each fatal assertion leaves the check instead of returning, so the caller never
    // gets a half-built description back.
    CU_ASSERT_FATAL(db_object_field_list_add(fields, field) == DB_OK);
}

// The object description of a record type's table; every step is fatal.
template <class Record>
db_object_t *new_object(const db_connection_t *connection) {
    db_object_t *object = db_object_new();
    CU_ASSERT_PTR_NOT_NULL_FATAL(object);
    // The object keeps this connection rather than a copy, so every record must be freed before
    // the connection is closed.
    CU_ASSERT_FATAL(db_object_set_connection(object, connection) == DB_OK);
    CU_ASSERT_FATAL(db_object_set_table(object, record_type<Record>::table) == DB_OK);
    CU_ASSERT_FATAL(db_object_set_primary_key_name(object, "id") == DB_OK);

    db_object_field_list_t *fields = db_object_field_list_new();
    CU_ASSERT_PTR_NOT_NULL_FATAL(fields);
    // Fields are added in the order of record_type<Record>::columns, and from_result reads each
    // row in that same order by index.
    for (const record_column &column : record_type<Record>::columns) {
        add_field(fields, column.name, column.type);
    }
    CU_ASSERT_FATAL(db_object_set_object_field_list(object, fields) == DB_OK);
    return object;
}

// Appends "field = text" (when text is given) or "field = value" (a copy)
// to a clause list; false, with nothing added, when any step fails.
bool add_equal_clause(db_clause_list_t *clauses, const char *field, const char *text,
                      const db_value_t *value) {
    // Until the list accepts the clause, every early return leaves it to this holder.
    db::clause_ptr clause(db_clause_new());
    if (clause == nullptr) return false;
    db_value_t *clause_value = db_clause_get_value(clause.get());
    // Text wins over value: get_by_name passes a name and no value, while the id and rev clauses
    // pass a value and no text.
    const int filled = text != nullptr ? db_value_from_text(clause_value, text)
                                       : db_value_copy(clause_value, value);
    if (filled != DB_OK || db_clause_set_field(clause.get(), field) != DB_OK ||
        db_clause_set_type(clause.get(), DB_CLAUSE_EQUAL) != DB_OK ||
        db_clause_set_operator(clause.get(), DB_CLAUSE_OPERATOR_AND) != DB_OK ||
        db_clause_list_add(clauses, clause.get()) != DB_OK) {
        return false;
    }
    // Given up only after db_clause_list_add succeeded; giving it up earlier would leave a failed
    // clause unfreed.
    clause.release();  // the list owns it now
    return true;
}

// A clause list of one "field = ..." clause; NULL when it cannot be built.
db_clause_list_t *new_equal_clause_list(const char *field, const char *text,
                                        const db_value_t *value) {
    db::clause_list_ptr clauses(db_clause_list_new());
    // The test on clauses == nullptr comes first, so add_equal_clause never gets a null list.
    if (clauses == nullptr || !add_equal_clause(clauses.get(), field, text, value)) return nullptr;
    return clauses.release();
}

// The clause list "id = id AND rev = rev" with which revisioned writes name
// the row and the revision they expect.
db_clause_list_t *new_revision_clause_list(const db_value_t *id, const db_value_t *rev) {
    db::clause_list_ptr clauses(new_equal_clause_list("id", nullptr, id));
    // The second clause is joined with AND, so the rows must match both the id and the revision.
    if (clauses == nullptr || !add_equal_clause(clauses.get(), "rev", nullptr, rev)) {
        return nullptr;
    }
    return clauses.release();
}

// The field list and value set that write the name column only.
db::object_field_list_ptr new_name_field_list() {
    db::object_field_list_ptr fields(db_object_field_list_new());
    db::object_field_ptr field(db_object_field_new());
    if (fields == nullptr || field == nullptr ||
        db_object_field_set_name(field.get(), "name") != DB_OK ||
        db_object_field_set_type(field.get(), DB_TYPE_TEXT) != DB_OK ||
        db_object_field_list_add(fields.get(), field.get()) != DB_OK) {
        return nullptr;
    }
    // Given up only after the list accepted it, as in add_equal_clause.
    field.release();  // the list owns it now
    return fields;
}

db::value_set_ptr new_name_value_set(const char *name) {
    // One value, at index 0, pairs with the single "name" field of new_name_field_list.
    db::value_set_ptr values(db_value_set_new(1));
    if (values != nullptr && db_value_from_text(db_value_set_get(values.get(), 0), name) != DB_OK) {
        return nullptr;
    }
    return values;
}

size_t count_rows(const db_object_t *object, db_clause_list_t *clauses) {
    // Callers pass new_equal_clause_list's result directly, so a null here means the list could
    // not be built.
    CU_ASSERT_PTR_NOT_NULL_FATAL(clauses);
    size_t count = 0;
    const int status = db_object_count(object, nullptr, clauses, &count);
    // The list is freed here whatever the status, since both count functions hand it over
    // directly.
    db_clause_list_free(clauses);
    CU_ASSERT(status == DB_OK);
    // A failed count is reported without stopping the check and gives 0, so the caller's
    // comparison fails as well.
    return status == DB_OK ? count : 0;
}

// Writes the name through `write`, which gets the name-only field list and
// value set; both are freed here.
template <class Write>
int write_name(const char *name, Write write) {
    const db::object_field_list_ptr fields = new_name_field_list();
    const db::value_set_ptr values = new_name_value_set(name);
    // When either part cannot be built, nothing is written and DB_ERROR is returned without
    // calling write.
    if (fields == nullptr || values == nullptr) return DB_ERROR;
    return write(fields.get(), values.get());
}

int replace_name(char **member, const char *name) {
    // Copying before freeing keeps the old name when strdup fails, and stays correct when name
    // points into *member itself.
    char *copy = strdup(name);
    if (copy == nullptr) return kRecordFailed;
    free(*member);
    *member = copy;
    return kRecordOk;
}

// The clause list that names the record's row: its id and, for a
// revisioned record, the revision it expects.
template <class Record>
db_clause_list_t *new_match_clause_list(const Record *record) {
    // Chosen at compile time: a test2_t write names id and rev, a test_t write names only id.
    if constexpr (record_operations<Record>::revisioned) {
        return new_revision_clause_list(record->id, record->rev);
    } else {
        return new_equal_clause_list("id", nullptr, record->id);
    }
}

// Fills the record from the rows matching `clauses` (the list is freed
// here); 0 only when exactly one row matched.
template <class Record>
int read_one(Record *record, db_clause_list_t *clauses) {
    CU_ASSERT_PTR_NOT_NULL_FATAL(clauses);
    // The clause list is freed right after the read, whatever the result, so callers hand it over
    // and keep no pointer to it.
    db_result_list_t *rows = db_object_read(record->dbo, nullptr, clauses);
    db_clause_list_free(clauses);
    // When no row matches, row is null and kRecordFailed is returned; delete_object relies on this
    // to see that a deleted row is gone.
    if (rows == nullptr) return kRecordFailed;

    int status = kRecordFailed;
    const db_result_t *row = db_result_list_next(rows);
    if (row != nullptr && record_operations<Record>::from_result(record, row) == kRecordOk) {
        // A second row means the lookup was not unique: the non-fatal assertion records it and the
        // status stays failed, although the record already holds the first row.
        const bool more = db_result_list_next(rows) != nullptr;
        CU_ASSERT(!more);
        if (!more) status = kRecordOk;
    }
    db_result_list_free(rows);
    return status;
}

}  // namespace

template <class Record>
Record *record_operations<Record>::make(const db_connection_t *connection) {
    CU_ASSERT_PTR_NOT_NULL_FATAL(connection);
    db_object_t *dbo = new_object<Record>(connection);
    // calloc zeroes the name pointer, so release and from_result can free it before any name is
    // set.
    auto *record = static_cast<Record *>(calloc(1, sizeof(Record)));
    db_value_t *id = db_value_new();
    db_value_t *rev = revisioned ? db_value_new() : nullptr;
    // new_object has already stopped the check fatally if dbo could not be built, so only the
    // three allocations below it can fail here.
    if (record == nullptr || id == nullptr || (revisioned && rev == nullptr)) {
        db_object_free(dbo);
        db_value_free(id);
        db_value_free(rev);
        free(record);
        return nullptr;
    }
    record->dbo = dbo;
    record->id = id;
    if constexpr (revisioned) record->rev = rev;
    return record;
}

template <class Record>
void record_operations<Record>::release(Record *record) {
    // A null record is accepted, so free_slot and test_list_free may release an empty slot.
    if (record == nullptr) return;
    db_object_free(record->dbo);
    db_value_free(record->id);
    if constexpr (revisioned) db_value_free(record->rev);
    free(record->name);
    free(record);
}

template <class Record>
const db_value_t *record_operations<Record>::id(const Record *record) {
    CU_ASSERT_PTR_NOT_NULL_FATAL(record);
    return record->id;
}

template <class Record>
const char *record_operations<Record>::name(const Record *record) {
    CU_ASSERT_PTR_NOT_NULL_FATAL(record);
    return record->name;
}

template <class Record>
int record_operations<Record>::set_name(Record *record, const char *name) {
    CU_ASSERT_PTR_NOT_NULL_FATAL(record);
    CU_ASSERT_PTR_NOT_NULL_FATAL(name);
    // The record keeps its own copy; the caller's string need not outlive the call.
    return replace_name(&record->name, name);
}

// The row holds the table's columns in the order of the record's members:
// the id first, the revision next when there is one, the name last.
template <class Record>
int record_operations<Record>::from_result(Record *record, const db_result_t *result) {
    constexpr size_t columns = std::size(record_type<Record>::columns);
    CU_ASSERT_PTR_NOT_NULL_FATAL(record);
    CU_ASSERT_PTR_NOT_NULL_FATAL(result);
    // The old values are cleared before the row is copied, because test_list_next reuses a single
    // record for every row.
    db_value_reset(record->id);
    if constexpr (revisioned) db_value_reset(record->rev);
    free(record->name);
    // Left null, so a fatal assertion below never leaves a freed pointer in the record.
    record->name = nullptr;

    const db_value_set_t *row = db_result_value_set(result);
    CU_ASSERT_PTR_NOT_NULL_FATAL(row);
    CU_ASSERT_FATAL(db_value_set_size(row) == columns);
    CU_ASSERT_FATAL(db_value_copy(record->id, db_value_set_at(row, 0)) == DB_OK);
    if constexpr (revisioned) {
        CU_ASSERT_FATAL(db_value_copy(record->rev, db_value_set_at(row, 1)) == DB_OK);
    }
    // The name is always the last column: for a record whose columns are id, rev and name, columns
    // is 3 and the name is read from index 2.
    CU_ASSERT_FATAL(db_value_to_text(db_value_set_at(row, columns - 1), &record->name) == DB_OK);
    return kRecordOk;
}

template <class Record>
int record_operations<Record>::get_by_name(Record *record, const char *name) {
    CU_ASSERT_PTR_NOT_NULL_FATAL(record);
    CU_ASSERT_PTR_NOT_NULL_FATAL(name);
    return read_one(record, new_equal_clause_list("name", name, nullptr));
}

template <class Record>
int record_operations<Record>::get_by_id(Record *record, const db_value_t *id) {
    CU_ASSERT_PTR_NOT_NULL_FATAL(record);
    CU_ASSERT_PTR_NOT_NULL_FATAL(id);
    return read_one(record, new_equal_clause_list("id", nullptr, id));
}

template <class Record>
int record_operations<Record>::create(Record *record) {
    CU_ASSERT_PTR_NOT_NULL_FATAL(record);
    // The id must be empty, that is, the record has not been read from a row; only the name is
    // sent, and create_object learns the new row's id by reading the row back by name.
    CU_ASSERT_FATAL(db_value_not_empty(record->id) != DB_OK);
    if constexpr (revisioned) {
        CU_ASSERT_FATAL(db_value_not_empty(record->rev) != DB_OK);
    }
    CU_ASSERT_PTR_NOT_NULL_FATAL(record->name);

    const int status =
        write_name(record->name, [record](db_object_field_list_t *fields, db_value_set_t *values) {
            return db_object_create(record->dbo, fields, values);
        });
    CU_ASSERT(status == DB_OK);
    return status;
}

template <class Record>
int record_operations<Record>::update(Record *record) {
    CU_ASSERT_PTR_NOT_NULL_FATAL(record);
    // The id, and the revision when there is one, must be set, so only a record filled by
    // get_by_id or get_by_name can be updated.
    CU_ASSERT_FATAL(db_value_not_empty(record->id) == DB_OK);
    if constexpr (revisioned) {
        CU_ASSERT_FATAL(db_value_not_empty(record->rev) == DB_OK);
    }
    CU_ASSERT_PTR_NOT_NULL_FATAL(record->name);

    db_clause_list_t *clauses = new_match_clause_list(record);
    CU_ASSERT_PTR_NOT_NULL_FATAL(clauses);
    const int status = write_name(
        record->name, [record, clauses](db_object_field_list_t *fields, db_value_set_t *values) {
            return db_object_update(record->dbo, fields, values, clauses);
        });
    // Freed only after the write, because the lambda passes the list on to db_object_update.
    db_clause_list_free(clauses);
    // A revisioned update that fails is not recorded as an error here, because
    // test2_updates_revisions expects a stale revision to fail and checks that itself.
    if constexpr (!revisioned) {
        CU_ASSERT(status == DB_OK);
    }
    return status;
}

template <class Record>
int record_operations<Record>::remove(Record *record) {
    CU_ASSERT_PTR_NOT_NULL_FATAL(record);
    CU_ASSERT_FATAL(db_value_not_empty(record->id) == DB_OK);
    if constexpr (revisioned) {
        CU_ASSERT_FATAL(db_value_not_empty(record->rev) == DB_OK);
    }

    // For test2_t the clauses also carry the revision read last, so only a row still at that
    // revision matches.
    db_clause_list_t *clauses = new_match_clause_list(record);
    CU_ASSERT_PTR_NOT_NULL_FATAL(clauses);
    const int status = db_object_delete(record->dbo, clauses);
    db_clause_list_free(clauses);
    CU_ASSERT(status == DB_OK);
    return status;
}

template <class Record>
size_t record_operations<Record>::count_by_name(Record *record, const char *name) {
    CU_ASSERT_PTR_NOT_NULL_FATAL(record);
    CU_ASSERT_PTR_NOT_NULL_FATAL(name);
    return count_rows(record->dbo, new_equal_clause_list("name", name, nullptr));
}

template <class Record>
size_t record_operations<Record>::count_by_id(Record *record, const db_value_t *id) {
    CU_ASSERT_PTR_NOT_NULL_FATAL(record);
    CU_ASSERT_PTR_NOT_NULL_FATAL(id);
    return count_rows(record->dbo, new_equal_clause_list("id", nullptr, id));
}

// The members are defined only in this file, so both record types are instantiated here for the
// suite, which calls record_operations directly.
template struct record_operations<test_t>;
template struct record_operations<test2_t>;

namespace {
using test_operations = record_operations<test_t>;
using test2_operations = record_operations<test2_t>;
}  // namespace

// Each test_* function forwards to record_operations<test_t>; test_delete calls remove.
test_t *test_new(const db_connection_t *connection) {
    return test_operations::make(connection);
}
void test_free(test_t *test) {
    test_operations::release(test);
}
const db_value_t *test_id(const test_t *test) {
    return test_operations::id(test);
}
const char *test_name(const test_t *test) {
    return test_operations::name(test);
}
int test_set_name(test_t *test, const char *name) {
    return test_operations::set_name(test, name);
}
int test_from_result(test_t *test, const db_result_t *result) {
    return test_operations::from_result(test, result);
}
int test_get_by_name(test_t *test, const char *name) {
    return test_operations::get_by_name(test, name);
}
int test_get_by_id(test_t *test, const db_value_t *id) {
    return test_operations::get_by_id(test, id);
}
int test_create(test_t *test) {
    return test_operations::create(test);
}
int test_update(test_t *test) {
    return test_operations::update(test);
}
int test_delete(test_t *test) {
    return test_operations::remove(test);
}
size_t test_count_by_name(test_t *test, const char *name) {
    return test_operations::count_by_name(test, name);
}
size_t test_count_by_id(test_t *test, const db_value_t *id) {
    return test_operations::count_by_id(test, id);
}

test_list_t *test_list_new(const db_connection_t *connection) {
    CU_ASSERT_PTR_NOT_NULL_FATAL(connection);
    db_object_t *dbo = new_object<test_t>(connection);
    // calloc leaves result_list and test null, so test_list_get and test_list_free may free them
    // before any read.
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
    // The previous read's rows are freed first, so test_list_get may be called again on the same
    // list.
    db_result_list_free(test_list->result_list);
    // Without a clause list the read covers every row of the table.
    test_list->result_list = db_object_read(test_list->dbo, nullptr, nullptr);
    CU_ASSERT_PTR_NOT_NULL(test_list->result_list);
    return test_list->result_list != nullptr ? kRecordOk : kRecordFailed;
}

const test_t *test_list_next(test_list_t *test_list) {
    CU_ASSERT_PTR_NOT_NULL_FATAL(test_list);
    const db_result_t *row = db_result_list_next(test_list->result_list);
    if (row == nullptr) return nullptr;
    // The record is made on the first row and reused after that; the pointer returned is
    // overwritten by the next call and freed with the list.
    if (test_list->test == nullptr) {
        test_list->test = test_new(db_object_connection(test_list->dbo));
        CU_ASSERT_PTR_NOT_NULL_FATAL(test_list->test);
    }
    // A row that cannot be converted returns null, which a loop over the list reads as its end.
    if (test_from_result(test_list->test, row) != kRecordOk) return nullptr;
    return test_list->test;
}

// A fresh read has handed out nothing yet, so its first step is the first
// row.
const test_t *test_list_begin(test_list_t *test_list) {
    // Nothing is rewound: after a read has already handed out rows, test_list_begin gives the next
    // row, not the first.
    return test_list_next(test_list);
}

// The test2_* functions forward to record_operations<test2_t> the same way; there is no list type
// for test2_t.
test2_t *test2_new(const db_connection_t *connection) {
    return test2_operations::make(connection);
}
void test2_free(test2_t *test2) {
    test2_operations::release(test2);
}
const db_value_t *test2_id(const test2_t *test2) {
    return test2_operations::id(test2);
}
const char *test2_name(const test2_t *test2) {
    return test2_operations::name(test2);
}
int test2_set_name(test2_t *test2, const char *name) {
    return test2_operations::set_name(test2, name);
}
int test2_from_result(test2_t *test2, const db_result_t *result) {
    return test2_operations::from_result(test2, result);
}
int test2_get_by_name(test2_t *test2, const char *name) {
    return test2_operations::get_by_name(test2, name);
}
int test2_get_by_id(test2_t *test2, const db_value_t *id) {
    return test2_operations::get_by_id(test2, id);
}
int test2_create(test2_t *test2) {
    return test2_operations::create(test2);
}
int test2_update(test2_t *test2) {
    return test2_operations::update(test2);
}
int test2_delete(test2_t *test2) {
    return test2_operations::remove(test2);
}
