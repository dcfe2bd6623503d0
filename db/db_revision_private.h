// Internal to the backends: the revision column that guards rows against
// concurrent writers. An object has at most one field of type
// DB_TYPE_REVISION; create writes 1 into it, update writes the revision the
// caller read plus 1 and names the one it read in a clause, and a guarded
// update or delete that changes no row has lost to another writer.
#ifndef VLM_DB_REVISION_PRIVATE_H
#define VLM_DB_REVISION_PRIVATE_H

#include <cstdint>

#include "db/db_clause.h"
#include "db/db_object.h"

// The object's one revision field, or NULL when it has none; DB_ERROR when
// it has two or more.
int db_revision_field(const db_object_t *object, const db_object_field_t **revision_field);
// The first clause on the revision field; NULL when there is none.
const db_clause_t *db_revision_clause(const db_clause_list_t *clause_list,
                                      const db_object_field_t *revision_field);
// The revision an update writes: the expected one (any integer kind) plus
// 1, wrapping at the largest 64-bit number instead of overflowing;
// DB_ERROR for a value that is not an integer.
int db_revision_next(const db_value_t *expected, int64_t *revision);
// What an update needs of the revision: the object's revision field (NULL
// when it has none) and, with a field, the revision the update writes from
// the clause that names the one read. DB_ERROR when the object has two
// revision fields, or a revision field but no usable clause on it.
int db_revision_of_update(const db_object_t *object, const db_clause_list_t *clause_list,
                          const db_object_field_t **revision_field, int64_t *revision);

// The revision a create writes into a new row, as the value it binds.
inline constexpr db_value_t kDbRevisionFirst = {.type = DB_TYPE_INT32, .int32 = 1};
// The revision an update writes, as the value it binds.
inline db_value_t db_revision_value(int64_t revision) {
    db_value_t value{};
    value.type = DB_TYPE_INT64;
    value.int64 = revision;
    return value;
}

#endif
