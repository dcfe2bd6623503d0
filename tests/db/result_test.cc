// Results and both kinds of result list.
#include <gtest/gtest.h>

#include "db/owners.h"

namespace {

// Builds a caller-owned result whose two-value set holds the int32 `number` at index 0 and the
// text "row" at index 1. The value set is released to the result only when db_result_set_value_set
// succeeds; on failure the smart pointer still frees it, so nothing leaks and nothing is freed
// twice.
db_result_t *make_result(int number) {
    db::result_ptr result(db_result_new());
    db::value_set_ptr value_set(db_value_set_new(2));
    EXPECT_EQ(db_value_from_int32(db_value_set_get(value_set.get(), 0), number), DB_OK);
    EXPECT_EQ(db_value_from_text(db_value_set_get(value_set.get(), 1), "row"), DB_OK);
    const int status = db_result_set_value_set(result.get(), value_set.get());
    EXPECT_EQ(status, DB_OK);
    if (status == DB_OK) value_set.release();  // the result owns it now
    return result.release();
}

// Returns -1 when db_value_int32 gives no number. The tests only number their rows from 1 upward,
// so -1 never matches an expected row.
int number_of(const db_result_t *result) {
    const db_type_int32_t *number = db_value_int32(db_value_set_at(db_result_value_set(result), 0));
    return number != nullptr ? *number : -1;
}

// A backend stand-in: yields `rows` results numbered from 1, then NULL, and
// counts every call.
struct fake_rows {
    // How many results next yields before it answers NULL.
    int rows = 0;
    // Results yielded so far, which is also the number of the latest one.
    int produced = 0;
    // Non-finish calls, including those that returned NULL; a lazy list leaves this at 0 until it
    // is walked.
    int steps = 0;
    // Calls made with `finish` set; each list that drives this fake should make exactly one.
    int finish_calls = 0;

    // A finish call returns NULL without producing a row. Any other call counts a step and yields
    // make_result(produced + 1) until `rows` is reached. For example, with rows = 3 the calls
    // yield 1, 2 and 3, then NULL on every call after that.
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

// The tests show that `size` is what db_result_list_size reports, not the number of rows the fake
// yields: a list built with 2 over 3 rows still reports 2.
db_result_list_t *fetched_list(fake_rows *fake, size_t size) {
    db_result_list_t *list = db_result_list_new();
    EXPECT_EQ(db_result_list_set_next(list, fake_rows::next, fake, size), DB_OK);
    return list;
}

TEST(DbResult, ValueSetOwnershipCopyAndClone) {
    db::result_ptr result(db_result_new());
    ASSERT_NE(result.get(), nullptr);
    // A new result has no value set yet, and db_result_not_empty reports that as DB_ERROR rather
    // than DB_OK.
    EXPECT_EQ(db_result_not_empty(result.get()), DB_ERROR);
    db::value_set_ptr value_set_ptr(db_value_set_new(1));
    db_value_set_t *value_set = value_set_ptr.get();
    ASSERT_EQ(db_result_set_value_set(result.get(), value_set), DB_OK);
    value_set_ptr.release();  // the result owns it now
    EXPECT_EQ(db_result_value_set(result.get()), value_set);
    EXPECT_EQ(db_result_not_empty(result.get()), DB_OK);
    db::value_set_ptr second(db_value_set_new(1));
    // Once a result has a value set it refuses another, so `second` stays with its pointer and is
    // freed there.
    EXPECT_EQ(db_result_set_value_set(result.get(), second.get()), DB_ERROR);
    second.reset();

    db::result_ptr source(make_result(7));
    ASSERT_EQ(db_result_copy(result.get(), source.get()), DB_OK);
    EXPECT_EQ(number_of(result.get()), 7);
    // The copy has its own value set, holding equal values.
    EXPECT_NE(db_result_value_set(result.get()), db_result_value_set(source.get()));

    db::result_ptr clone(db_result_clone(source.get()));
    // Freeing the source first shows that the clone shares no values with it.
    source.reset();
    EXPECT_EQ(number_of(clone.get()), 7);
    EXPECT_STREQ(db_value_text(db_value_set_at(db_result_value_set(clone.get()), 1)), "row");

    // Copying a result without value set leaves none.
    db::result_ptr empty(db_result_new());
    ASSERT_EQ(db_result_copy(clone.get(), empty.get()), DB_OK);
    EXPECT_EQ(db_result_value_set(clone.get()), nullptr);
}

TEST(DbResultList, StoredListIteration) {
    db::result_list_ptr list(db_result_list_new());
    ASSERT_NE(list.get(), nullptr);
    db::result_ptr owned_first(make_result(1));
    db::result_ptr owned_second(make_result(2));
    db_result_t *first = owned_first.get();
    db_result_t *second = owned_second.get();
    db::result_ptr bare(db_result_new());
    // A result without a value set cannot join a list.
    EXPECT_EQ(db_result_list_add(list.get(), bare.get()), DB_ERROR);
    bare.reset();
    ASSERT_EQ(db_result_list_add(list.get(), first), DB_OK);
    owned_first.release();  // the list owns it now
    // A result cannot be added twice to the list that already holds it.
    EXPECT_EQ(db_result_list_add(list.get(), first), DB_ERROR);
    ASSERT_EQ(db_result_list_add(list.get(), second), DB_OK);
    owned_second.release();
    EXPECT_EQ(db_result_list_size(list.get()), 2u);

    db::result_list_ptr other(db_result_list_new());
    EXPECT_EQ(db_result_list_add(other.get(), second), DB_ERROR);
    // A result held by one list cannot be added to another.
    EXPECT_EQ(db_result_list_add(other.get(), first), DB_ERROR);
    other.reset();

    EXPECT_EQ(db_result_list_begin(list.get()), first);
    EXPECT_EQ(db_result_list_next(list.get()), second);
    EXPECT_EQ(db_result_list_next(list.get()), nullptr);
    // Past the end, next keeps answering NULL; only begin rewinds a stored list.
    EXPECT_EQ(db_result_list_next(list.get()), nullptr);
    EXPECT_EQ(db_result_list_begin(list.get()), first);  // a stored list restarts

    // On a list that is already stored, load_all has nothing to do and succeeds.
    EXPECT_EQ(db_result_list_load_all(list.get()), DB_OK);
}

TEST(DbResultList, StoredListWalkedByNextOnly) {
    db::result_list_ptr list(db_result_list_new());
    for (int i = 1; i <= 3; ++i) {
        db::result_ptr result(make_result(i));
        ASSERT_EQ(db_result_list_add(list.get(), result.get()), DB_OK);
        result.release();  // the list owns it now
    }
    int expected = 1;
    // Calling next without begin starts at the first result.
    for (const db_result_t *result = db_result_list_next(list.get()); result != nullptr;
         result = db_result_list_next(list.get())) {
        EXPECT_EQ(number_of(result), expected++);
    }
    EXPECT_EQ(expected, 4);
    list.reset();

    db::result_list_ptr empty(db_result_list_new());
    EXPECT_EQ(db_result_list_begin(empty.get()), nullptr);
    EXPECT_EQ(db_result_list_next(empty.get()), nullptr);
}

TEST(DbResultList, SetNextRules) {
    fake_rows fake;
    db::result_list_ptr holding(db_result_list_new());
    db::result_ptr held(make_result(1));
    ASSERT_EQ(db_result_list_add(holding.get(), held.get()), DB_OK);
    held.release();  // the list owns it now
    // set_next is refused on a list that already holds results.
    EXPECT_EQ(db_result_list_set_next(holding.get(), fake_rows::next, &fake, 1), DB_ERROR);
    holding.reset();

    db::result_list_ptr list(db_result_list_new());
    EXPECT_EQ(db_result_list_set_next(list.get(), fake_rows::next, nullptr, 1), DB_ERROR);
    EXPECT_EQ(db_result_list_set_next(list.get(), nullptr, &fake, 1), DB_ERROR);
    ASSERT_EQ(db_result_list_set_next(list.get(), fake_rows::next, &fake, 1), DB_OK);
    // A list takes only one next function.
    EXPECT_EQ(db_result_list_set_next(list.get(), fake_rows::next, &fake, 1), DB_ERROR);
    db::result_ptr result(make_result(9));
    EXPECT_EQ(db_result_list_add(list.get(), result.get()), DB_ERROR);
    list.reset();
    // Freeing the list makes the finish call even though no row was ever fetched.
    EXPECT_EQ(fake.finish_calls, 1);
}

TEST(DbResultList, FetchedListHoldsOneRowAndFinishesOnce) {
    fake_rows fake{.rows = 3};
    db::result_list_ptr list(fetched_list(&fake, 2));
    EXPECT_EQ(db_result_list_size(list.get()), 2u);
    EXPECT_EQ(fake.steps, 0);  // nothing fetched before the walk

    const db_result_t *first = db_result_list_begin(list.get());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(number_of(first), 1);
    // A fetched list cannot rewind: a second begin gives NULL.
    EXPECT_EQ(db_result_list_begin(list.get()), nullptr);  // no restart
    const db_result_t *second = db_result_list_next(list.get());
    EXPECT_EQ(number_of(second), 2);
    EXPECT_EQ(db_result_list_size(list.get()), 2u);
    // load_all would need every row from the start, so it is refused once a row has been handed
    // out.
    EXPECT_EQ(db_result_list_load_all(list.get()), DB_ERROR);  // a row was taken
    // The finish call waits until the list is freed, not until a walk ends.
    EXPECT_EQ(fake.finish_calls, 0);

    // Freeing makes the one finish call; the sanitizer build sees that the
    // current row is freed too.
    list.reset();
    EXPECT_EQ(fake.finish_calls, 1);

    // A stored-list copy refuses a fetched source; clone too.
    fake_rows other;
    db::result_list_ptr fetched(fetched_list(&other, 0));
    db::result_list_ptr target(db_result_list_new());
    EXPECT_EQ(db_result_list_copy(target.get(), fetched.get()), DB_ERROR);
    EXPECT_EQ(db_result_list_clone(fetched.get()), nullptr);
    // Copying into a fetched list is refused too.
    EXPECT_EQ(db_result_list_copy(fetched.get(), target.get()), DB_ERROR);
    fetched.reset();
    EXPECT_EQ(other.finish_calls, 1);
}

TEST(DbResultList, FetchedListWalkedByNextOnly) {
    fake_rows fake{.rows = 3};
    // A size of 0 does not limit the walk: all three rows still come back.
    db::result_list_ptr list(fetched_list(&fake, 0));
    int expected = 1;
    for (const db_result_t *result = db_result_list_next(list.get()); result != nullptr;
         result = db_result_list_next(list.get())) {
        EXPECT_EQ(number_of(result), expected++);
    }
    EXPECT_EQ(expected, 4);
    list.reset();
    EXPECT_EQ(fake.finish_calls, 1);
}

TEST(DbResultList, LoadAllMakesAStoredList) {
    fake_rows fake{.rows = 3};
    db::result_list_ptr list(fetched_list(&fake, 17));
    // load_all pulls rows until the fake answers NULL, then makes the single finish call.
    // Afterwards the size is the real count, 3, not the 17 passed in.
    ASSERT_EQ(db_result_list_load_all(list.get()), DB_OK);
    EXPECT_EQ(fake.finish_calls, 1);
    EXPECT_EQ(db_result_list_size(list.get()), 3u);
    EXPECT_EQ(number_of(db_result_list_begin(list.get())), 1);
    EXPECT_EQ(number_of(db_result_list_next(list.get())), 2);
    EXPECT_EQ(number_of(db_result_list_next(list.get())), 3);
    EXPECT_EQ(db_result_list_next(list.get()), nullptr);
    EXPECT_EQ(db_result_list_load_all(list.get()), DB_OK);

    // Now an ordinary stored list: it can be copied, with its position.
    db::result_list_ptr copy(db_result_list_new());
    ASSERT_EQ(db_result_list_begin(list.get()) != nullptr, true);
    ASSERT_EQ(db_result_list_copy(copy.get(), list.get()), DB_OK);
    EXPECT_EQ(db_result_list_size(copy.get()), 3u);
    // The copy's current row is the source's current row, row 1, while its begun flag is 0.
    EXPECT_EQ(number_of(copy->current), 1);
    EXPECT_EQ(copy->begun, 0);
    // Copying into a list that already holds rows is refused.
    EXPECT_EQ(db_result_list_copy(copy.get(), list.get()), DB_ERROR);  // not empty
    db::result_list_ptr clone(db_result_list_clone(list.get()));
    ASSERT_NE(clone.get(), nullptr);
    EXPECT_EQ(db_result_list_size(clone.get()), 3u);
    clone.reset();
    copy.reset();
    list.reset();
    // Freeing the copies and the clone makes no further finish call, since only the loaded list
    // ever drove the fake.
    EXPECT_EQ(fake.finish_calls, 1);
}

// A next function whose rows cannot be appended (no value set).
db_result_t *bare_rows(void *data, int finish) {
    // calls[0] counts rows handed out and calls[1] counts finish calls.
    auto *calls = static_cast<int *>(data);
    if (finish) {
        calls[1]++;
        return nullptr;
    }
    // The post-increment yields bare results while calls[0] is 0 and then 1, and NULL from the
    // third call on.
    return calls[0]++ < 2 ? db_result_new() : nullptr;
}

TEST(DbResultList, LoadAllFailureFinishesOnce) {
    int calls[2] = {0, 0};
    db::result_list_ptr list(db_result_list_new());
    ASSERT_EQ(db_result_list_set_next(list.get(), bare_rows, calls, 0), DB_OK);
    // load_all fails because a list refuses results without a value set. The list is left empty
    // and has already made its finish call.
    EXPECT_EQ(db_result_list_load_all(list.get()), DB_ERROR);
    EXPECT_EQ(calls[1], 1);
    EXPECT_EQ(db_result_list_size(list.get()), 0u);
    list.reset();
    // Freeing the failed list does not finish a second time.
    EXPECT_EQ(calls[1], 1);
}

}  // namespace
