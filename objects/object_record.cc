// The record operations of every type, over its table's description.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/owned.h"
#include "objects/object_description.h"
#include "db/owners.h"

namespace {

// Reference members are reached through the column's member accessor, and const_cast lets
// read-only callers use the same accessor.
object_reference &reference_at(const object_column &column, const object_record *record) {
    return *static_cast<object_reference *>(column.member(const_cast<object_record *>(record)));
}

// Returns the text pointer itself by reference, so callers can free it and replace it in place.
char *&text_at(const object_column &column, const object_record *record) {
    return *static_cast<char **>(column.member(const_cast<object_record *>(record)));
}

// The held record is owned and freed, while a borrowed one belongs elsewhere and is only
// forgotten.
void drop_associations(object_reference &reference) {
    object_free(reference.held);
    reference.held = nullptr;
    reference.borrowed = nullptr;
}

// Each child cache is an owned list, and freeing it makes the next object_children read again.
void drop_children(object_record *record) {
    for (const object_child &child : record->table->children) {
        object_list **cache = child.cache(record);
        object_list_free(*cache);
        *cache = nullptr;
    }
}

bool is_set(const db_value_t *value) {
    return db_value_not_empty(value) == DB_OK;
}

// A comparison that fails counts as different, so callers drop cached data when they cannot tell.
bool same_value(const db_value_t *a, const db_value_t *b) {
    int result = 0;
    return db_value_cmp(a, b, &result) == DB_OK && result == 0;
}

// Sets a number member to the column's initial value.
void set_initial_number(const object_column &column, object_record *record) {
    // Only number and enum columns are touched; texts and references keep whatever they hold.
    void *member = column.member(record);
    switch (column.type) {
        case DB_TYPE_UINT32:
            *static_cast<uint32_t *>(member) = static_cast<uint32_t>(column.initial_number);
            break;
        case DB_TYPE_INT32:
            *static_cast<int32_t *>(member) = static_cast<int32_t>(column.initial_number);
            break;
        case DB_TYPE_ENUM:
            *static_cast<int *>(member) = static_cast<int>(column.initial_number);
            break;
        default:
            break;
    }
}

// The one row of a read by `clause_list` parsed into `record`; further
// rows are ignored. No row fails and leaves the record as it was: as "not
// found" when the read went through and matched nothing, else with the
// cause the read recorded.
int read_first(object_record *record, const db_clause_list_t *clause_list) {
    // The connection is taken first so that a "not found" failure can be recorded against it.
    const db_connection_t *connection = object_connection(record);
    db::result_list_ptr results(db_object_read(record->description->object, nullptr, clause_list));
    if (results == nullptr) return DB_ERROR;
    // The first call to db_result_list_next gives the first row, and rows after it are never read.
    const db_result_t *row = db_result_list_next(results.get());
    if (row == nullptr) {
        // A failure the read already recorded is kept rather than overwritten with "not found".
        if (object_last_kind(connection) == DB_ERROR_KIND_NONE) {
            object_note_failure(connection, DB_ERROR_KIND_NOT_FOUND, "no row of \"%s\" matches",
                                record->table->name);
        }
        return DB_ERROR;
    }
    return object_from_result(record, row);
}

// Why a row could not be parsed into a record of `table`: the table, the
// row's id and the column.
void unparsable(const object_record *record, const char *column, object_failure *failure) {
    if (failure == nullptr) return;
    // Buffer for the id text that object_id_text writes.
    char id[32];
    failure->kind = DB_ERROR_KIND_BAD_ROW;
    std::snprintf(failure->text, sizeof(failure->text),
                  "row of \"%s\" (id %s) cannot be read: column \"%s\" holds a value the record "
                  "cannot take",
                  record->table->name, object_id_text(record, id), column);
}

// A request the record cannot make: not offered by its type, or not in
// the record's state (a create of a record that was read, say).
int refused(const object_record *record, const char *what) {
    // The failure is noted on the record's connection with kind DB_ERROR_KIND_MISUSE, and its
    // status is returned. A null record gives DB_ERROR and nothing is noted.
    if (record == nullptr) return DB_ERROR;
    return object_note_failure(object_connection(record), DB_ERROR_KIND_MISUSE,
                               "a record of \"%s\" cannot be %s now", record->table->name, what);
}

// The clause list "id" = the record's id, then "rev" = its revision.
db_clause_list_t *id_and_revision(const object_record *record) {
    // Both clauses are joined with AND, so an update or delete matches only the revision that was
    // read.
    db::clause_list_ptr clauses(db_clause_list_new());
    if (clauses == nullptr ||
        object_add_clause(clauses.get(), "id", DB_CLAUSE_OPERATOR_AND, &record->id) != DB_OK ||
        object_add_clause(clauses.get(), "rev", DB_CLAUSE_OPERATOR_AND, &record->rev) != DB_OK) {
        return nullptr;
    }
    return clauses.release();
}

// Frees what the record owns (texts, the records it holds, its child
// caches) and empties id, revision and foreign keys; numbers stay.
void release_owned(object_record *record) {
    // After these resets is_set fails for both id and revision, which object_create requires.
    db_value_reset(&record->id);
    db_value_reset(&record->rev);
    for (const object_column &column : record->table->columns) {
        // A reference column loses its id as well as the record it holds or borrows.
        if (column.type == DB_TYPE_ANY) {
            db_value_reset(&reference_at(column, record).id);
            drop_associations(reference_at(column, record));
        } else if (column.type == DB_TYPE_TEXT) {
            std::free(text_at(column, record));
            text_at(column, record) = nullptr;
        }
    }
    // Child caches go too, since they were read for the old id.
    drop_children(record);
}

// Gives a fresh record its table and initial values; false when a text
// cannot be copied (the record then holds what it got so far).
bool initialize(const object_table &table, object_record *record) {
    // Numbers take their initial values, and each initial text is duplicated so every record owns
    // its own copy.
    record->table = &table;
    for (const object_column &column : table.columns) {
        set_initial_number(column, record);
        if (column.type == DB_TYPE_TEXT && column.initial_text != nullptr) {
            text_at(column, record) = strdup(column.initial_text);
            if (text_at(column, record) == nullptr) return false;
        }
    }
    return true;
}

// A record offers an operation only when it has a description and its table's operations include
// that operation's bit.
bool offers(const object_record *record, object_operation operation) {
    return record != nullptr && record->description != nullptr &&
           (record->table->operations & operation) != 0;
}

}  // namespace

// Owns the description it is given. Each failure path releases it, directly or through
// object_free, and a record that was made releases it when freed.
object_record *object_new_with(const object_table &table, object_description *description) {
    if (description == nullptr) return nullptr;
    void *memory = std::malloc(table.record_size);
    if (memory == nullptr) {
        object_release(description);
        return nullptr;
    }
    // place_record sets up the table's record type in the malloc'd memory, and initialize then
    // fills it.
    object_record *record = table.place_record(memory);
    record->description = description;
    // On a failed text copy, object_free frees what was copied so far and releases the
    // description.
    if (!initialize(table, record)) {
        object_free(record);
        return nullptr;
    }
    return record;
}

// Builds a record from one row in memory the caller supplies. The description is borrowed, not
// taken: object_unplace leaves both it and the memory alone, so the caller frees both, as the
// list's arena does.
object_record *object_place(const object_table &table, object_description *description, void *at,
                            const db_result_t *row, object_failure *failure) {
    if (description == nullptr || at == nullptr || row == nullptr) return nullptr;
    // table is set here because initialize is skipped, and object_parse needs the table's columns.
    object_record *record = table.place_record(at);
    record->table = &table;
    record->description = description;
    // Every column comes from the row, so the initial values are skipped.
    if (object_parse(record, row, failure) != DB_OK) {
        object_unplace(record);
        return nullptr;
    }
    return record;
}

// Undoes object_place: frees what the record owns, but neither its memory nor its description.
void object_unplace(object_record *record) {
    if (record != nullptr) release_owned(record);
}

object_record *object_new(const object_table &table, const db_connection_t *connection) {
    return object_new_with(table, object_shared_description(table, connection));
}

// Frees the owned data, then releases the record's description reference, then frees the memory
// from object_new_with.
void object_free(object_record *record) {
    if (record == nullptr) return;
    release_owned(record);
    object_release(record->description);
    std::free(record);
}

// Texts end up null rather than their initial text, and id, revision and references end up empty.
// Only numbers return to their initial values.
void object_reset(object_record *record) {
    if (record == nullptr) return;
    release_owned(record);
    for (const object_column &column : record->table->columns) set_initial_number(column, record);
}

// The copy holds its own description reference, kept from the source's.
object_record *object_new_copy(const object_record *record) {
    if (!offers(record, kCopy)) return nullptr;
    object_record_ptr copy(object_new_with(*record->table, object_keep(record->description)));
    if (copy == nullptr || object_copy(copy.get(), record) != DB_OK) return nullptr;
    return copy.release();
}

int object_copy(object_record *to, const object_record *from) {
    // Both records must belong to one table, and the destination's table must offer kCopy.
    if (!offers(to, kCopy) || from == nullptr || to->table != from->table) return DB_ERROR;
    const auto columns = to->table->columns;
    // Every text is duplicated before anything changes, so running out of
    // memory leaves the destination untouched.
    std::unique_ptr<char *[]> texts(new (std::nothrow) char *[columns.size()]());
    if (texts == nullptr) return DB_ERROR;
    auto free_texts = [&] {
        for (size_t i = 0; i < columns.size(); ++i) std::free(texts[i]);
    };
    for (size_t i = 0; i < columns.size(); ++i) {
        if (columns[i].type != DB_TYPE_TEXT || text_at(columns[i], from) == nullptr) continue;
        texts[i] = strdup(text_at(columns[i], from));
        if (texts[i] == nullptr) {
            free_texts();
            return DB_ERROR;
        }
    }
    // Id and revision are copied before references and children. Texts and numbers are written
    // only at the end, after every step that can fail.
    if (db_value_copy(&to->id, &from->id) != DB_OK ||
        db_value_copy(&to->rev, &from->rev) != DB_OK) {
        free_texts();
        return DB_ERROR;
    }
    for (const object_column &column : columns) {
        if (column.type != DB_TYPE_ANY) continue;
        object_reference &target = reference_at(column, to);
        const object_reference &source = reference_at(column, from);
        if (db_value_copy(&target.id, &source.id) != DB_OK) {
            free_texts();
            return DB_ERROR;
        }
        // The target's old associations go before a new one is set, so nothing it held is lost
        // without being freed.
        drop_associations(target);
        // A borrowed record lives in a list the copy does not share: the
        // copy holds its own.
        const object_record *referenced = source.held != nullptr ? source.held : source.borrowed;
        if (referenced != nullptr) {
            target.held = object_new_copy(referenced);
            if (target.held == nullptr) {
                free_texts();
                return DB_ERROR;
            }
        }
    }
    // Child caches are copied deeply: each source list becomes a new list owned by the copy, made
    // through object_list_new_copy.
    for (const object_child &child : to->table->children) {
        object_list **target = child.cache(to);
        object_list *source = *child.cache(const_cast<object_record *>(from));
        object_list_free(*target);
        *target = nullptr;
        if (source != nullptr) {
            *target = object_list_new_copy(source);
            if (*target == nullptr) {
                free_texts();
                return DB_ERROR;
            }
        }
    }
    // Nothing can fail past this point. Texts are swapped in from the duplicates, and number
    // members are copied by their width.
    for (size_t i = 0; i < columns.size(); ++i) {
        const object_column &column = columns[i];
        if (column.type == DB_TYPE_TEXT) {
            std::free(text_at(column, to));
            text_at(column, to) = texts[i];
            texts[i] = nullptr;
        } else if (column.type == DB_TYPE_UINT32) {
            *static_cast<uint32_t *>(column.member(to)) =
                *static_cast<const uint32_t *>(column.member(const_cast<object_record *>(from)));
        } else if (column.type == DB_TYPE_INT32 || column.type == DB_TYPE_ENUM) {
            *static_cast<int32_t *>(column.member(to)) =
                *static_cast<const int32_t *>(column.member(const_cast<object_record *>(from)));
        }
    }
    return DB_OK;
}

// Parses the row and, when the parse fails with a recorded kind, notes that failure on the
// record's connection.
int object_from_result(object_record *record, const db_result_t *result) {
    object_failure failure;
    const int status = object_parse(record, result, &failure);
    if (status != DB_OK && failure.kind != DB_ERROR_KIND_NONE) {
        object_note_failure(object_connection(record), failure.kind, "%s", failure.text);
    }
    return status;
}

// Fills the record from one result row laid out as id, revision, then one value per column in
// table order. Old texts are freed first, while the id and references are moved out and compared
// afterwards, so held records and child caches survive a refill with the same ids.
int object_parse(object_record *record, const db_result_t *result, object_failure *failure) {
    if (record == nullptr || result == nullptr) return DB_ERROR;
    const auto columns = record->table->columns;
    // What the record held before, to drop the associations and caches that
    // no longer belong to it once the row is in.
    db_value_t old_id = record->id;
    // The old id is moved out rather than copied, and it is reset below once it has been compared.
    record->id = db_value_t{};
    db_value_reset(&record->rev);
    // kNone marks unused entries. references counts the reference columns, and each is remembered
    // with its column index and old id.
    constexpr size_t kNone = static_cast<size_t>(-1);
    db_value_t old_references[kMaxReferences] = {};
    size_t reference_column[kMaxReferences] = {kNone, kNone, kNone};
    size_t references = 0;
    for (size_t i = 0; i < columns.size(); ++i) {
        const object_column &column = columns[i];
        if (column.type == DB_TYPE_ANY) {
            old_references[references] = reference_at(column, record).id;
            reference_at(column, record).id = db_value_t{};
            reference_column[references++] = i;
        } else if (column.type == DB_TYPE_TEXT) {
            std::free(text_at(column, record));
            text_at(column, record) = nullptr;
        } else if (column.lenient) {
            *static_cast<uint32_t *>(column.member(record)) = 0;
        }
    }

    // failed_column stays "id" when the value set is missing, has the wrong size, or its id or
    // revision cannot be copied.
    int status = DB_ERROR;
    const char *failed_column = "id";
    const db_value_set_t *values = db_result_value_set(result);
    // For example, a table with 3 columns needs exactly 5 values: id, rev, then the three columns.
    if (values != nullptr && values->size == columns.size() + 2 &&
        db_value_copy(&record->id, &values->values[0]) == DB_OK &&
        db_value_copy(&record->rev, &values->values[1]) == DB_OK) {
        status = DB_OK;
        for (size_t i = 0; i < columns.size() && status == DB_OK; ++i) {
            // A lenient column that cannot take its value does not fail the parse.
            if (object_take_member(columns[i], record, &values->values[i + 2]) != DB_OK &&
                !columns[i].lenient) {
                status = DB_ERROR;
                failed_column = columns[i].name;
            }
        }
    }
    // On failure the record keeps what it parsed so far, and the failure text names the first
    // column that failed.
    if (status != DB_OK) unparsable(record, failed_column, failure);

    // A record refilled with another row must not keep the referenced
    // records or child rows of the one before.
    for (size_t r = 0; r < references; ++r) {
        object_reference &reference = reference_at(columns[reference_column[r]], record);
        // Only changed references lose their associations, and a borrowed record dropped here
        // still belongs to its list.
        if (!same_value(&old_references[r], &reference.id)) drop_associations(reference);
        db_value_reset(&old_references[r]);
    }
    // Children cached for the old id are dropped when the id changed or could not be compared, so
    // a refill with the same id keeps them.
    if (!same_value(&old_id, &record->id)) drop_children(record);
    db_value_reset(&old_id);
    return status;
}

// Orders two records of one table column by column, and the first difference decides. A null
// record sorts before any record, and id and revision are not compared. For example, uint32 values
// 5 and 7 give -1.
int object_cmp(const object_record *a, const object_record *b) {
    if (a == nullptr && b == nullptr) return 0;
    if (a == nullptr) return -1;
    if (b == nullptr) return 1;
    for (const object_column &column : a->table->columns) {
        const void *member_a = column.member(const_cast<object_record *>(a));
        const void *member_b = column.member(const_cast<object_record *>(b));
        switch (column.type) {
            // Each column compares by its declared type, and columns of other types are skipped.
            case DB_TYPE_ANY: {
                int result = 0;
                // Values that cannot be compared count as equal.
                if (db_value_cmp(&static_cast<const object_reference *>(member_a)->id,
                                 &static_cast<const object_reference *>(member_b)->id,
                                 &result) == DB_OK &&
                    result != 0) {
                    return result;
                }
                break;
            }
            case DB_TYPE_UINT32: {
                const uint32_t value_a = *static_cast<const uint32_t *>(member_a);
                const uint32_t value_b = *static_cast<const uint32_t *>(member_b);
                if (value_a != value_b) return value_a < value_b ? -1 : 1;
                break;
            }
            case DB_TYPE_INT32:
            case DB_TYPE_ENUM: {
                const int32_t value_a = *static_cast<const int32_t *>(member_a);
                const int32_t value_b = *static_cast<const int32_t *>(member_b);
                if (value_a != value_b) return value_a < value_b ? -1 : 1;
                break;
            }
            case DB_TYPE_TEXT: {
                const char *text_a = *static_cast<char *const *>(member_a);
                const char *text_b = *static_cast<char *const *>(member_b);
                if (text_a != nullptr && text_b != nullptr) {
                    if (const int result = std::strcmp(text_a, text_b); result != 0) return result;
                } else if (text_a != nullptr || text_b != nullptr) {
                    return -1;  // exactly one present sorts first, whichever side it is
                }
                break;
            }
            default:
                break;
        }
    }
    return 0;
}

// Create needs a record that was never stored: id and revision both unset, as after object_new or
// object_reset.
int object_create(const object_record *record) {
    if (!offers(record, kCreate) || is_set(&record->id) || is_set(&record->rev)) {
        return refused(record, "created");
    }
    // Fields and values are built from the table's columns and the record. If either fails to
    // build, the result is DB_ERROR with nothing noted.
    db::object_field_list_ptr fields(object_column_fields(*record->table));
    db::value_set_ptr values(object_write_values(record));
    if (fields == nullptr || values == nullptr) return DB_ERROR;
    return db_object_create(record->description->object, fields.get(), values.get());
}

// Update needs both id and revision. The clause on both makes the write apply only where the
// stored revision still matches the record's.
int object_update(const object_record *record) {
    if (!offers(record, kUpdate) || !is_set(&record->id) || !is_set(&record->rev)) {
        return refused(record, "updated");
    }
    db::object_field_list_ptr fields(object_column_fields(*record->table));
    db::value_set_ptr values(object_write_values(record));
    db::clause_list_ptr clauses(id_and_revision(record));
    if (fields == nullptr || values == nullptr || clauses == nullptr) return DB_ERROR;
    return db_object_update(record->description->object, fields.get(), values.get(), clauses.get());
}

// Delete checks only the id, yet its clause also carries the revision.
int object_delete(const object_record *record) {
    if (!offers(record, kDelete) || !is_set(&record->id)) return refused(record, "deleted");
    db::clause_list_ptr clauses(id_and_revision(record));
    if (clauses == nullptr) return DB_ERROR;
    return db_object_delete(record->description->object, clauses.get());
}

// Counts the rows matching the clause list; the record only supplies the object that is counted
// over.
int object_count(const object_record *record, const db_clause_list_t *clause_list, size_t *count) {
    if (!offers(record, kCount) || count == nullptr) return DB_ERROR;
    return db_object_count(record->description->object, nullptr, clause_list, count);
}

const db_connection_t *object_connection(const object_record *record) {
    if (record == nullptr || record->description == nullptr) return nullptr;
    return db_object_connection(record->description->object);
}

// Refills the record from the first matching row, and read_first covers the case where no row
// matches.
int object_get_by_clauses(object_record *record, const db_clause_list_t *clause_list) {
    if (record == nullptr || record->description == nullptr || clause_list == nullptr) {
        return DB_ERROR;
    }
    return read_first(record, clause_list);
}

int object_get_by_id(object_record *record, const db_value_t *id) {
    // An unset id is refused before any read.
    if (record == nullptr || record->description == nullptr || id == nullptr || !is_set(id)) {
        return DB_ERROR;
    }
    db::clause_list_ptr clauses(db_clause_list_new());
    if (clauses == nullptr ||
        object_add_clause(clauses.get(), "id", DB_CLAUSE_OPERATOR_AND, id) != DB_OK) {
        return unusable_lookup(record->description, record->table->name);
    }
    return read_first(record, clauses.get());
}

// The lookup clause comes from object_clause with the column and source, and a failed build is
// reported through unusable_lookup.
int object_get_by(object_record *record, const object_column *column, const void *source) {
    if (record == nullptr || record->description == nullptr || column == nullptr) {
        return DB_ERROR;
    }
    db::clause_list_ptr clauses(db_clause_list_new());
    if (clauses == nullptr || object_clause(column, clauses.get(), source) == nullptr) {
        return unusable_lookup(record->description, record->table->name);
    }
    return read_first(record, clauses.get());
}

// Makes a record and reads it by one column. The caller owns the result, and each failure frees
// the record and returns null.
object_record *object_new_get_by(const object_table &table, const db_connection_t *connection,
                                 const object_column *column, const void *source) {
    if (connection == nullptr || column == nullptr || source == nullptr) return nullptr;
    // For a reference column, source is a db_value_t and must hold an id.
    if (column->type == DB_TYPE_ANY && !is_set(static_cast<const db_value_t *>(source))) {
        return nullptr;
    }
    object_record_ptr record(object_new(table, connection));
    if (record == nullptr) {
        // The failure is noted here because object_new returns null without noting one.
        object_note_failure(connection, DB_ERROR_KIND_NO_MEMORY, "no memory for a record");
        return nullptr;
    }
    if (object_get_by(record.get(), column, source) != DB_OK) return nullptr;
    return record.release();
}

// Returns a new record, owned by the caller, for the column's referenced row. It is copied from a
// held or borrowed record when there is one, and otherwise read by id. The reference itself is
// left unchanged.
object_record *object_fetch(const object_record *record, const object_column *column) {
    if (record == nullptr || record->description == nullptr || column == nullptr ||
        column->type != DB_TYPE_ANY) {
        return nullptr;
    }
    const object_reference &reference = reference_at(*column, record);
    if (!is_set(&reference.id)) return nullptr;
    object_record_ptr fetched(object_new(*column->references, object_connection(record)));
    if (fetched == nullptr) return nullptr;
    const object_record *known = reference.held != nullptr ? reference.held : reference.borrowed;
    const int status = known != nullptr ? object_copy(fetched.get(), known)
                                        : object_get_by_id(fetched.get(), &reference.id);
    return status == DB_OK ? fetched.release() : nullptr;
}

// Makes the referenced record available through object_held. It reads the record by id into held
// unless one is already held or borrowed.
int object_load(object_record *record, const object_column *column) {
    if (record == nullptr || record->description == nullptr || column == nullptr ||
        column->type != DB_TYPE_ANY) {
        return DB_ERROR;
    }
    object_reference &reference = reference_at(*column, record);
    if (reference.borrowed != nullptr || reference.held != nullptr) return DB_OK;
    object_record_ptr loaded(object_new(*column->references, object_connection(record)));
    // An unset reference id fails in object_get_by_id before any read.
    if (loaded == nullptr || object_get_by_id(loaded.get(), &reference.id) != DB_OK) {
        return DB_ERROR;
    }
    reference.held = loaded.release();
    return DB_OK;
}

// A held record takes precedence over a borrowed one. The record stays owned by the reference or
// its list, so callers must not free it.
object_record *object_held(const object_record *record, const object_column *column) {
    if (record == nullptr || column == nullptr || column->type != DB_TYPE_ANY) return nullptr;
    const object_reference &reference = reference_at(*column, record);
    return reference.held != nullptr ? reference.held : reference.borrowed;
}

// Rereads into a stored list the child rows whose child column equals the record's id, and caches
// that list. The old cache is freed first, so a failure leaves no cache.
int object_load_children(object_record *record, const object_child *child) {
    if (record == nullptr || record->description == nullptr || child == nullptr) {
        return DB_ERROR;
    }
    object_list **cache = child->cache(record);
    object_list_free(*cache);
    *cache = nullptr;
    db::clause_list_ptr clauses(db_clause_list_new());
    if (clauses == nullptr || object_add_clause(clauses.get(), child->column,
                                                DB_CLAUSE_OPERATOR_AND, &record->id) != DB_OK) {
        return DB_ERROR;
    }
    vlm::owned<object_list, object_list_free> list(
        object_list_new(*child->table, object_connection(record)));
    // Store mode is set before the read, so the child list keeps its items across walks.
    if (list == nullptr || object_list_object_store(list.get()) != DB_OK ||
        object_list_get_by_clauses(list.get(), clauses.get()) != DB_OK) {
        return DB_ERROR;
    }
    *cache = list.release();
    return DB_OK;
}

// Loads the children on first use. Later calls return the cached list until a parse changes the
// record's id, or the record is reset, copied over or its children are reloaded.
object_list *object_children(object_record *record, const object_child *child) {
    if (record == nullptr || record->description == nullptr || child == nullptr) return nullptr;
    object_list **cache = child->cache(record);
    if (*cache == nullptr && object_load_children(record, child) != DB_OK) return nullptr;
    return *cache;
}
