// Results and both kinds of result list.
#include <gtest/gtest.h>

#include "db/db_result.h"

namespace {

db_result_t *make_result(int number) {
    db_result_t *result = db_result_new();
    db_value_set_t *value_set = db_value_set_new(2);
    EXPECT_EQ(db_value_from_int32(db_value_set_get(value_set, 0), number), DB_OK);
    EXPECT_EQ(db_value_from_text(db_value_set_get(value_set, 1), "row"), DB_OK);
    EXPECT_EQ(db_result_set_value_set(result, value_set), DB_OK);
    return result;
}

int number_of(const db_result_t *result) {
    const db_type_int32_t *number = db_value_int32(db_value_set_at(db_result_value_set(result), 0));
    return number != nullptr ? *number : -1;
}

// A backend stand-in: yields `rows` results numbered from 1, then NULL, and
// counts every call.
struct fake_rows {
    int rows = 0;
    int produced = 0;
    int steps = 0;
    int finish_calls = 0;

    static db_result_t *next(void *data, int finish) {
        auto *fake = static_cast<fake_rows *>(data);
        if (finish) {
            fake->finish_calls++;
            return nullptr;
        }
        fake->steps++;
        if (fake->produced >= fake->rows) return nullptr;
        return make_result(++fake->produced);
    }
};

db_result_list_t *fetched_list(fake_rows *fake, size_t size) {
    db_result_list_t *list = db_result_list_new();
    EXPECT_EQ(db_result_list_set_next(list, fake_rows::next, fake, size), DB_OK);
    return list;
}

TEST(DbResult, ValueSetOwnershipCopyAndClone) {
    db_result_t *result = db_result_new();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(db_result_not_empty(result), DB_ERROR);
    db_value_set_t *value_set = db_value_set_new(1);
    ASSERT_EQ(db_result_set_value_set(result, value_set), DB_OK);
    EXPECT_EQ(db_result_value_set(result), value_set);
    EXPECT_EQ(db_result_not_empty(result), DB_OK);
    db_value_set_t *second = db_value_set_new(1);
    EXPECT_EQ(db_result_set_value_set(result, second), DB_ERROR);
    db_value_set_free(second);

    db_result_t *source = make_result(7);
    ASSERT_EQ(db_result_copy(result, source), DB_OK);
    EXPECT_EQ(number_of(result), 7);
    EXPECT_NE(db_result_value_set(result), db_result_value_set(source));

    db_result_t *clone = db_result_clone(source);
    db_result_free(source);
    EXPECT_EQ(number_of(clone), 7);
    EXPECT_STREQ(db_value_text(db_value_set_at(db_result_value_set(clone), 1)), "row");

    // Copying a result without value set leaves none.
    db_result_t *empty = db_result_new();
    ASSERT_EQ(db_result_copy(clone, empty), DB_OK);
    EXPECT_EQ(db_result_value_set(clone), nullptr);
    db_result_free(empty);
    db_result_free(clone);
    db_result_free(result);
}

TEST(DbResultList, StoredListIteration) {
    db_result_list_t *list = db_result_list_new();
    ASSERT_NE(list, nullptr);
    db_result_t *first = make_result(1);
    db_result_t *second = make_result(2);
    db_result_t *bare = db_result_new();
    EXPECT_EQ(db_result_list_add(list, bare), DB_ERROR);
    db_result_free(bare);
    ASSERT_EQ(db_result_list_add(list, first), DB_OK);
    EXPECT_EQ(db_result_list_add(list, first), DB_ERROR);
    ASSERT_EQ(db_result_list_add(list, second), DB_OK);
    EXPECT_EQ(db_result_list_size(list), 2u);

    db_result_list_t *other = db_result_list_new();
    EXPECT_EQ(db_result_list_add(other, second), DB_ERROR);
    EXPECT_EQ(db_result_list_add(other, first), DB_ERROR);
    db_result_list_free(other);

    EXPECT_EQ(db_result_list_begin(list), first);
    EXPECT_EQ(db_result_list_next(list), second);
    EXPECT_EQ(db_result_list_next(list), nullptr);
    EXPECT_EQ(db_result_list_next(list), nullptr);
    EXPECT_EQ(db_result_list_begin(list), first);  // a stored list restarts

    EXPECT_EQ(db_result_list_load_all(list), DB_OK);
    db_result_list_free(list);
}

TEST(DbResultList, StoredListWalkedByNextOnly) {
    db_result_list_t *list = db_result_list_new();
    for (int i = 1; i <= 3; ++i) ASSERT_EQ(db_result_list_add(list, make_result(i)), DB_OK);
    int expected = 1;
    for (const db_result_t *result = db_result_list_next(list); result != nullptr;
         result = db_result_list_next(list)) {
        EXPECT_EQ(number_of(result), expected++);
    }
    EXPECT_EQ(expected, 4);
    db_result_list_free(list);

    db_result_list_t *empty = db_result_list_new();
    EXPECT_EQ(db_result_list_begin(empty), nullptr);
    EXPECT_EQ(db_result_list_next(empty), nullptr);
    db_result_list_free(empty);
}

TEST(DbResultList, SetNextRules) {
    fake_rows fake;
    db_result_list_t *holding = db_result_list_new();
    ASSERT_EQ(db_result_list_add(holding, make_result(1)), DB_OK);
    EXPECT_EQ(db_result_list_set_next(holding, fake_rows::next, &fake, 1), DB_ERROR);
    db_result_list_free(holding);

    db_result_list_t *list = db_result_list_new();
    EXPECT_EQ(db_result_list_set_next(list, fake_rows::next, nullptr, 1), DB_ERROR);
    EXPECT_EQ(db_result_list_set_next(list, nullptr, &fake, 1), DB_ERROR);
    ASSERT_EQ(db_result_list_set_next(list, fake_rows::next, &fake, 1), DB_OK);
    EXPECT_EQ(db_result_list_set_next(list, fake_rows::next, &fake, 1), DB_ERROR);
    db_result_t *result = make_result(9);
    EXPECT_EQ(db_result_list_add(list, result), DB_ERROR);
    db_result_free(result);
    db_result_list_free(list);
    EXPECT_EQ(fake.finish_calls, 1);
}

TEST(DbResultList, FetchedListHoldsOneRowAndFinishesOnce) {
    fake_rows fake;
    fake.rows = 3;
    db_result_list_t *list = fetched_list(&fake, 2);
    EXPECT_EQ(db_result_list_size(list), 2u);
    EXPECT_EQ(fake.steps, 0);  // nothing fetched before the walk

    const db_result_t *first = db_result_list_begin(list);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(number_of(first), 1);
    EXPECT_EQ(db_result_list_begin(list), nullptr);  // no restart
    const db_result_t *second = db_result_list_next(list);
    EXPECT_EQ(number_of(second), 2);
    EXPECT_EQ(db_result_list_size(list), 2u);
    EXPECT_EQ(db_result_list_load_all(list), DB_ERROR);  // a row was taken
    EXPECT_EQ(fake.finish_calls, 0);

    // Freeing makes the one finish call; the sanitizer build sees that the
    // current row is freed too.
    db_result_list_free(list);
    EXPECT_EQ(fake.finish_calls, 1);

    // A stored-list copy refuses a fetched source; clone too.
    fake_rows other;
    db_result_list_t *fetched = fetched_list(&other, 0);
    db_result_list_t *target = db_result_list_new();
    EXPECT_EQ(db_result_list_copy(target, fetched), DB_ERROR);
    EXPECT_EQ(db_result_list_clone(fetched), nullptr);
    EXPECT_EQ(db_result_list_copy(fetched, target), DB_ERROR);
    db_result_list_free(target);
    db_result_list_free(fetched);
    EXPECT_EQ(other.finish_calls, 1);
}

TEST(DbResultList, FetchedListWalkedByNextOnly) {
    fake_rows fake;
    fake.rows = 3;
    db_result_list_t *list = fetched_list(&fake, 0);
    int expected = 1;
    for (const db_result_t *result = db_result_list_next(list); result != nullptr;
         result = db_result_list_next(list)) {
        EXPECT_EQ(number_of(result), expected++);
    }
    EXPECT_EQ(expected, 4);
    db_result_list_free(list);
    EXPECT_EQ(fake.finish_calls, 1);
}

TEST(DbResultList, LoadAllMakesAStoredList) {
    fake_rows fake;
    fake.rows = 3;
    db_result_list_t *list = fetched_list(&fake, 17);
    ASSERT_EQ(db_result_list_load_all(list), DB_OK);
    EXPECT_EQ(fake.finish_calls, 1);
    EXPECT_EQ(db_result_list_size(list), 3u);
    EXPECT_EQ(number_of(db_result_list_begin(list)), 1);
    EXPECT_EQ(number_of(db_result_list_next(list)), 2);
    EXPECT_EQ(number_of(db_result_list_next(list)), 3);
    EXPECT_EQ(db_result_list_next(list), nullptr);
    EXPECT_EQ(db_result_list_load_all(list), DB_OK);

    // Now an ordinary stored list: it can be copied, with its position.
    db_result_list_t *copy = db_result_list_new();
    ASSERT_EQ(db_result_list_begin(list) != nullptr, true);
    ASSERT_EQ(db_result_list_copy(copy, list), DB_OK);
    EXPECT_EQ(db_result_list_size(copy), 3u);
    EXPECT_EQ(number_of(copy->current), 1);
    EXPECT_EQ(copy->begun, 0);
    EXPECT_EQ(db_result_list_copy(copy, list), DB_ERROR);  // not empty
    db_result_list_t *clone = db_result_list_clone(list);
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(db_result_list_size(clone), 3u);
    db_result_list_free(clone);
    db_result_list_free(copy);
    db_result_list_free(list);
    EXPECT_EQ(fake.finish_calls, 1);
}

// A next function whose rows cannot be appended (no value set).
db_result_t *bare_rows(void *data, int finish) {
    auto *calls = static_cast<int *>(data);
    if (finish) {
        calls[1]++;
        return nullptr;
    }
    return calls[0]++ < 2 ? db_result_new() : nullptr;
}

TEST(DbResultList, LoadAllFailureFinishesOnce) {
    int calls[2] = {0, 0};
    db_result_list_t *list = db_result_list_new();
    ASSERT_EQ(db_result_list_set_next(list, bare_rows, calls, 0), DB_OK);
    EXPECT_EQ(db_result_list_load_all(list), DB_ERROR);
    EXPECT_EQ(calls[1], 1);
    EXPECT_EQ(db_result_list_size(list), 0u);
    db_result_list_free(list);
    EXPECT_EQ(calls[1], 1);
}

}  // namespace
