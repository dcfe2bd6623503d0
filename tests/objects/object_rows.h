// Rows as the database layer hands them to the object model, for tests
// that feed a parse what no real read would.
#ifndef VLM_TESTS_OBJECTS_OBJECT_ROWS_H
#define VLM_TESTS_OBJECTS_OBJECT_ROWS_H

#include "db/db.h"
#include "objects/object_table.h"

namespace objects_test {

// A copy of the first row of the table's read (every column), or null.
db_result_t *first_row(const db_connection_t *connection, const object_table &table);
// A copy of the row with its value set cut or padded to `size` values.
db_result_t *resized_row(const db_result_t *row, size_t size);
// Puts a text in place of value `at`.
void replace_with_text(db_result_t *row, size_t at, const char *text);

}  // namespace objects_test

#endif
