/*
 * Builds rows as the database layer would hand them to the object model. It copies a real first
 * row, resizes its value set, or swaps one value for text, so parse tests can feed rows no real
 * read would give.
 */
#include "tests/objects/object_rows.h"

#include <gtest/gtest.h>

#include "common/owned.h"
#include "objects/object_description.h"

namespace objects_test {

db_result_t *first_row(const db_connection_t *connection, const object_table &table) {
    object_description *description = object_describe(table, connection);
    if (description == nullptr) return nullptr;
    db_result_t *copy = nullptr;
    {
        // The row list comes from the description's object, so it is freed inside this block
        // before object_release, with only a clone kept.
        vlm::owned<db_result_list_t, db_result_list_free> rows(
            db_object_read(description->object, nullptr, nullptr));
        if (const db_result_t *row = db_result_list_next(rows.get())) copy = db_result_clone(row);
    }
    object_release(description);
    return copy;
}

db_result_t *resized_row(const db_result_t *row, size_t size) {
    const db_value_set_t *values = db_result_value_set(row);
    db_value_set_t *resized = db_value_set_new(size);
    // Copies up to the smaller of the two sizes, then pads with UINT32 zeros: three values resized
    // to five keep 0 to 2 and add zeros at 3 and 4, while a resize to two copies two values and
    // skips the padding.
    for (size_t i = 0; i < size && i < db_value_set_size(values); ++i) {
        EXPECT_EQ(db_value_copy(db_value_set_get(resized, i), db_value_set_at(values, i)), DB_OK);
    }
    for (size_t i = db_value_set_size(values); i < size; ++i) {
        EXPECT_EQ(db_value_from_uint32(db_value_set_get(resized, i), 0), DB_OK);
    }
    db_result_t *result = db_result_new();
    EXPECT_EQ(db_result_set_value_set(result, resized), DB_OK);
    return result;
}

void replace_with_text(db_result_t *row, size_t at, const char *text) {
    db_value_t *value = db_value_set_get(row->value_set, at);
    db_value_reset(value);
    // ASSERT inside a void helper returns from the helper only, not from the calling test.
    ASSERT_EQ(db_value_from_text(value, text), DB_OK);
}

}  // namespace objects_test
