// Internal to the object model: the pieces the generic operations build
// for the database layer out of a table's description.
#ifndef VLM_OBJECTS_OBJECT_DESCRIPTION_H
#define VLM_OBJECTS_OBJECT_DESCRIPTION_H

#include "objects/object_engine.h"

// A new description of `table` on `connection` ("id", "rev", then every
// column), used by one record or list; null on failure.
object_description *object_describe(const object_table &table, const db_connection_t *connection);
// A description of `table` on `connection` for one more user: the one the
// connection keeps for that table when it has one, else a new one (see
// object_describe), which the connection keeps from then on until it is
// freed; null on failure. On the connection's thread, like every request.
object_description *object_shared_description(const object_table &table,
                                              const db_connection_t *connection);
// One more user of a shared description; returns it.
object_description *object_keep(object_description *description);
// One user less; the last frees it. Null does nothing.
void object_release(object_description *description);

// A new record or list of `table` using `description`, whose user count it
// takes over (and releases on failure); null for a null description.
object_record *object_new_with(const object_table &table, object_description *description);
object_list *object_list_new_with(const object_table &table, object_description *description);
// A new record of `table` parsed from `row`, made in place at `at`
// (table.record_size bytes, aligned for it), borrowing `description`
// without counting as its user; null on failure, with nothing left to undo.
// object_unplace drops what such a record holds and leaves its memory and
// description alone.
object_record *object_place(const object_table &table, object_description *description, void *at,
                            const db_result_t *row, object_failure *failure);
void object_unplace(object_record *record);

// The fields that create and update write: every column but "id" and "rev".
db_object_field_list_t *object_column_fields(const object_table &table);
// The record's values for those fields, in order; null when one does not
// convert (an unset foreign key, a null text, an enumeration value outside
// its table).
db_value_set_t *object_write_values(const object_record *record);

// One column between its member and a value: put fills the empty value
// from the member, take fills the member from the value.
int object_put_member(const object_column &column, object_record *record, db_value_t *value);
int object_take_member(const object_column &column, object_record *record, const db_value_t *value);

// object_from_result without a word to the connection: a failure is
// described in *failure (which may be null). For walks, which may run on
// another thread than their connection's.
int object_parse(object_record *record, const db_result_t *result, object_failure *failure);

// Records a failure the object model found itself (a lookup that read no
// row, a row that does not parse, a record that cannot be written) as the
// connection's last one (db_connection_set_last_error); returns DB_ERROR.
int object_note_failure(const db_connection_t *connection, db_error_kind_t kind, const char *format,
                        ...) __attribute__((format(printf, 3, 4)));
// A lookup whose value has no clause (unset, outside its enumeration) or
// for which memory ran out: recorded as a misuse, so that the stale kind of
// an earlier request is not read as this lookup's. Returns DB_ERROR.
int unusable_lookup(const object_description *description, const char *table);
// The kind of the connection's last failure (DB_ERROR_KIND_NONE after a
// success).
db_error_kind_t object_last_kind(const db_connection_t *connection);
// The record's id as text for messages ("?" when it has none).
const char *object_id_text(const object_record *record, char (&buffer)[32]);

// A new EQUAL clause on `field` with the operator and no value yet.
db_clause_t *object_equal_clause(const char *field, db_clause_operator_t clause_operator);
// Appends an EQUAL clause on `field` holding a copy of `value`.
int object_add_clause(db_clause_list_t *clause_list, const char *field,
                      db_clause_operator_t clause_operator, const db_value_t *value);

#endif
