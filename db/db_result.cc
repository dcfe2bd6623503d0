// Results and result lists, stored and fetched.
#include "db/db_result.h"

#include <cstdint>
#include <cstdlib>
#include <new>

#include "db/db_error_state.h"
#include "db/owners.h"
#include "db/db_record_private.h"
#include "db/db_result_private.h"
#include "db/db_row_memory_private.h"
#include "db/db_value_private.h"

namespace {

// Where the value set of a row result sits: right after the result. No
// separately allocated set can start there, since results and sets alike
// sit at addresses aligned to 16 bytes and a result's size is not a
// multiple of 16.
static_assert(sizeof(db_result_t) % alignof(db_value_set_t) == 0,
              "a row's value set must follow its result without padding");
// If growing db_result_t ever made its size a multiple of 16, a separately allocated set could sit
// at result + 1 and would be taken for the inline one.
static_assert(sizeof(db_result_t) % 16 != 0, "a row's value set must be told from others");

db_value_set_t *inline_value_set(const db_result_t *result) {
    // Adding one to the result pointer steps sizeof(db_result_t) bytes on. The address is computed
    // for every result, whether or not its set was placed there.
    return reinterpret_cast<db_value_set_t *>(const_cast<db_result_t *>(result) + 1);
}

// Frees the result's value set unless it lives, texts and all, in the
// result's own block.
void release_value_set(db_result_t *result) {
    // The test goes by address: an inline set goes away with the result's block in
    // db_row_memory_free. Resetting to NULL lets db_result_copy store a new set.
    if (result->value_set != inline_value_set(result)) db_value_set_free(result->value_set);
    result->value_set = nullptr;
}

// The finish flag of a next function: the next row, or the end of the
// read (the function releases what it holds and gives NULL).
constexpr int kNextRow = 0;
constexpr int kFinish = 1;

bool is_fetched(const db_result_list_t *result_list) {
    // Either member marks a fetched list. db_result_list_load_all clears both, which turns the
    // list into a stored one.
    return result_list->next_func != nullptr || result_list->next_data != nullptr;
}

}  // namespace

extern "C" {

db_result_t *db_result_new(void) {
    // On its own: a result made here belongs to no read.
    void *block = db_row_arena_allocate(nullptr, sizeof(db_result_t));
    return block != nullptr ? new (block) db_result_t{} : nullptr;
}

db_result_t *db_result_clone(const db_result_t *from_result) {
    if (from_result == nullptr) return nullptr;
    db::result_ptr result(db_result_new());
    if (result == nullptr) return nullptr;
    if (from_result->value_set != nullptr) {
        result->value_set = db_value_set_clone(from_result->value_set);
        // When the set cannot be cloned, the owner frees the half-built result and NULL is
        // returned.
        if (result->value_set == nullptr) return nullptr;
    }
    return result.release();
}

int db_result_copy(db_result_t *result, const db_result_t *from_result) {
    if (result == nullptr || from_result == nullptr) return DB_ERROR;
    // The clone is made before the old set is released, so a failure leaves the result unchanged.
    // A source without a set clears the target's.
    db_value_set_t *value_set = nullptr;
    if (from_result->value_set != nullptr) {
        value_set = db_value_set_clone(from_result->value_set);
        if (value_set == nullptr) return DB_ERROR;
    }
    release_value_set(result);
    result->value_set = value_set;
    return DB_OK;
}

void db_result_free(db_result_t *result) {
    if (result == nullptr) return;
    release_value_set(result);
    // Every result comes from db_row_arena_allocate, whether made by db_result_new or
    // db_result_new_row, so all are returned the same way.
    db_row_memory_free(result);
}

const db_value_set_t *db_result_value_set(const db_result_t *result) {
    return result != nullptr ? result->value_set : nullptr;
}

int db_result_set_value_set(db_result_t *result, db_value_set_t *value_set) {
    if (result == nullptr || value_set == nullptr || result->value_set != nullptr) return DB_ERROR;
    result->value_set = value_set;
    return DB_OK;
}

int db_result_not_empty(const db_result_t *result) {
    return result != nullptr && result->value_set != nullptr ? DB_OK : DB_ERROR;
}

db_result_list_t *db_result_list_new(void) {
    return db_new_zeroed<db_result_list_t>();
}

db_result_list_t *db_result_list_clone(const db_result_list_t *from_result_list) {
    if (from_result_list == nullptr) return nullptr;
    db::result_list_ptr result_list(db_result_list_new());
    if (result_list == nullptr) return nullptr;
    if (db_result_list_copy(result_list.get(), from_result_list) != DB_OK) return nullptr;
    return result_list.release();
}

int db_result_list_copy(db_result_list_t *result_list, const db_result_list_t *from_result_list) {
    // A fetched source keeps no rows in its chain, so it cannot be copied.
    if (result_list == nullptr || from_result_list == nullptr || is_fetched(from_result_list)) {
        return DB_ERROR;
    }
    if (result_list->begin != nullptr || result_list->current != nullptr || result_list->size ||
        is_fetched(result_list)) {
        return DB_ERROR;
    }
    // Built aside so that a failure leaves `result_list` as empty as it was.
    db_result_list_t copy{};
    for (const db_result_t *from = from_result_list->begin; from != nullptr; from = from->next) {
        db_result_t *result = db_result_clone(from);
        if (result == nullptr) {
            db_list_free_chain(copy.begin, db_result_free);
            return DB_ERROR;
        }
        db_list_append(&copy, result);
        // The copy's current is the clone of the source's current, so a walk of the copy resumes
        // at the same row.
        if (from == from_result_list->current) copy.current = result;
    }
    result_list->begin = copy.begin;
    result_list->end = copy.end;
    result_list->current = copy.current;
    result_list->size = copy.size;
    return DB_OK;
}

void db_result_list_free(db_result_list_t *result_list) {
    if (result_list == nullptr) return;
    // In a fetched list, current is the last row handed out and is not in the begin chain, so it
    // is freed apart from the chain. The finish call comes first, then that row.
    if (is_fetched(result_list)) {
        // The list counts as fetched even if only next_data is set, so next_func is tested before
        // it is called.
        if (result_list->next_func != nullptr) {
            result_list->next_func(result_list->next_data, kFinish);
        }
        db_result_free(result_list->current);
    }
    db_list_free_chain(result_list->begin, db_result_free);
    db_error_state_release(result_list->error_state);
    std::free(result_list);
}

int db_result_list_add(db_result_list_t *result_list, db_result_t *result) {
    // A fetched list takes no appended rows. The result must also carry a value set.
    if (result_list == nullptr || is_fetched(result_list) || db_result_not_empty(result) != DB_OK) {
        return DB_ERROR;
    }
    if (!db_list_can_link(result)) return DB_ERROR;
    db_list_append(result_list, result);
    return DB_OK;
}

int db_result_list_set_next(db_result_list_t *result_list, db_result_list_next_t next_function,
                            void *next_data, size_t size) {
    if (result_list == nullptr || next_function == nullptr || next_data == nullptr) return DB_ERROR;
    if (result_list->begin != nullptr || result_list->current != nullptr ||
        is_fetched(result_list)) {
        return DB_ERROR;
    }
    result_list->next_func = next_function;
    result_list->next_data = next_data;
    // Size is only reported back: rows fetched later are not counted against it.
    result_list->size = size;
    return DB_OK;
}

const db_result_t *db_result_list_begin(db_result_list_t *result_list) {
    if (result_list == nullptr) return nullptr;
    if (result_list->next_func != nullptr) {
        // Once a row has been handed out, begin gives NULL, because earlier rows are gone.
        if (result_list->current != nullptr) return nullptr;
        result_list->current = result_list->next_func(result_list->next_data, kNextRow);
        return result_list->current;
    }
    result_list->current = result_list->begin;
    // Setting begun makes a following db_result_list_next advance rather than restart.
    result_list->begun = 1;
    return result_list->current;
}

const db_result_t *db_result_list_next(db_result_list_t *result_list) {
    if (result_list == nullptr) return nullptr;
    if (result_list->next_func != nullptr) {
        // The previous row is freed before the next is fetched, so any pointer to it from an
        // earlier call becomes invalid.
        db_result_free(result_list->current);
        result_list->current = result_list->next_func(result_list->next_data, kNextRow);
        return result_list->current;
    }
    // For stored rows A and B, a first next gives A, then B, then NULL. Further calls stay NULL,
    // since current is NULL.
    if (!result_list->begun) {
        result_list->begun = 1;
        result_list->current = result_list->begin;
    } else if (result_list->current != nullptr) {
        result_list->current = result_list->current->next;
    }
    return result_list->current;
}

size_t db_result_list_size(const db_result_list_t *result_list) {
    return result_list != nullptr ? result_list->size : 0;
}

int db_result_list_load_all(db_result_list_t *result_list) {
    if (result_list == nullptr) return DB_ERROR;
    if (result_list->next_func == nullptr) return DB_OK;
    // A row was already taken, and the rows before it are gone, so the list cannot be loaded
    // whole.
    if (result_list->current != nullptr) return DB_ERROR;

    db_result_list_next_t next_function = result_list->next_func;
    void *next_data = result_list->next_data;
    // Clearing both members lets db_result_list_add accept rows. It also stops db_result_list_free
    // from making a second finish call.
    result_list->next_func = nullptr;
    result_list->next_data = nullptr;
    // Size restarts at 0 and add counts each row, so it ends at the rows actually loaded. For
    // example, a set size of 10 with seven rows fetched gives 7.
    result_list->size = 0;

    // The walk's own failure, not one left by an earlier request.
    db_error_state_clear(result_list->error_state);
    int status = DB_OK;
    for (db_result_t *result = next_function(next_data, kNextRow); result != nullptr;
         result = next_function(next_data, kNextRow)) {
        // A row without a value set, or one already linked, is freed and ends the walk. Rows added
        // before it stay.
        if (db_result_list_add(result_list, result) != DB_OK) {
            db_result_free(result);
            status = DB_ERROR;
            break;
        }
    }
    // The one finish call of this list, made here because next_func is now NULL.
    next_function(next_data, kFinish);
    // The next function gives NULL both at the end and on failure, so the error state is what
    // tells a failed walk apart.
    if (db_error_state_kind(result_list->error_state) != DB_ERROR_KIND_NONE) status = DB_ERROR;
    return status;
}

}  // extern "C"

db_result_t *db_result_new_row(db_row_arena *arena, size_t size, size_t text_bytes) {
    // Exactly as many values as the row has: rounded up to a capacity
    // class, a stored list of policy rows (36 values) would carry 28 unused
    // values in every row.
    const size_t set_bytes = db_value_set_exact_size(size);
    // Zero from db_value_set_exact_size means the row size is bad.
    if (!set_bytes) return nullptr;
    // The test is written as a subtraction, so the check itself cannot wrap the way adding
    // text_bytes to the other two could.
    if (text_bytes > SIZE_MAX - sizeof(db_result_t) - set_bytes) return nullptr;
    // One block holds the result, then the value set, then the texts, in that order.
    void *block = db_row_arena_allocate(arena, sizeof(db_result_t) + set_bytes + text_bytes);
    if (block == nullptr) return nullptr;
    auto *result = new (block) db_result_t{};
    // The set is placed right after the result, the address release_value_set recognises and does
    // not free.
    result->value_set = db_value_set_place(inline_value_set(result), size);
    return result;
}

void db_result_list_set_error_state(db_result_list_t *result_list, db_error_state *state) {
    // Any previously shared state is released before the new one is kept.
    db_error_state_release(result_list->error_state);
    result_list->error_state = db_error_state_keep(state);
}

char *db_result_row_texts(db_result_t *result) {
    // Texts start after the exact-size set, following the layout of db_result_new_row, so only
    // results made there have this area.
    return reinterpret_cast<char *>(inline_value_set(result)) +
           db_value_set_exact_size(result->value_set->size);
}
