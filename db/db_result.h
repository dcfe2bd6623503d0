/* Results (one row: a value set) and result lists. See db_error.h for the
 * conventions.
 *
 * A stored list owns the results appended to it. A fetched list holds no
 * rows of its own: each step asks the attached next function for the next
 * row and owns only the row handed out last, which stays valid until the
 * next step or until the list is freed. Either kind is walked with
 * db_result_list_begin or by calling only db_result_list_next; NULL ends
 * the walk (end of rows or a failure, not told apart).
 *
 * The values of rows that a backend hands out are read-only (their texts
 * may share the row's memory): copy a value with db_value_copy to keep or
 * change it. Such rows are cut from memory of their read; the last row of
 * a block to be freed gives the block back, on whichever thread frees it,
 * so a list may be walked and freed on another thread than its
 * connection's, and a loaded list outlives its connection. */
#ifndef VLM_DB_RESULT_H
#define VLM_DB_RESULT_H

#include <stddef.h>

#include "db/db_error.h"
#include "db/db_value.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct db_result db_result_t;
struct db_result {
    db_result_t *next;
    db_value_set_t *value_set; /* owned */
    /* Set once the record joins a list: the last record of a list has no
     * next, yet must not join a second one. */
    int linked;
};

db_result_t *db_result_new(void);
db_result_t *db_result_clone(const db_result_t *from_result);
/* Replaces the value set with a clone of `from`'s (none when `from` has
 * none); on failure `result` is unchanged. */
int db_result_copy(db_result_t *result, const db_result_t *from_result);
/* Does not follow next. */
void db_result_free(db_result_t *result);
const db_value_set_t *db_result_value_set(const db_result_t *result);
/* Takes ownership; DB_ERROR when the result already has a value set. */
int db_result_set_value_set(db_result_t *result, db_value_set_t *value_set);
int db_result_not_empty(const db_result_t *result);

/* The next function of a fetched list. With finish 0 it returns the next
 * row as a new result (the list takes it), or NULL at the end or on
 * failure; with finish 1 it releases everything `data` holds and returns
 * NULL. The finish call is made exactly once in the life of a list. */
typedef db_result_t *(*db_result_list_next_t)(void *data, int finish);

struct db_error_state;

typedef struct db_result_list db_result_list_t;
struct db_result_list {
    db_result_t *begin;
    db_result_t *end;
    db_result_t *current;
    db_result_list_next_t next_func;
    void *next_data;
    size_t size;
    int begun;
    /* Where a backend's fetched list records why its walk failed; shared
     * with the connection (see db_error.h). */
    struct db_error_state *error_state;
};

db_result_list_t *db_result_list_new(void);
/* NULL for a fetched source. */
db_result_list_t *db_result_list_clone(const db_result_list_t *from_result_list);
/* `to` must be completely empty and `from` stored. */
int db_result_list_copy(db_result_list_t *result_list, const db_result_list_t *from_result_list);
/* A fetched list makes its finish call here unless it was loaded. */
void db_result_list_free(db_result_list_t *result_list);
/* Stored lists only; the result must have a value set and not be linked. */
int db_result_list_add(db_result_list_t *result_list, db_result_t *result);
/* Turns an empty list into a fetched list; next_data must not be NULL.
 * `size` is only reported back by db_result_list_size. */
int db_result_list_set_next(db_result_list_t *result_list, db_result_list_next_t next_function,
                            void *next_data, size_t size);
/* A fetched list cannot be restarted: NULL once a row was handed out. */
const db_result_t *db_result_list_begin(db_result_list_t *result_list);
const db_result_t *db_result_list_next(db_result_list_t *result_list);
size_t db_result_list_size(const db_result_list_t *result_list);
/* Turns a fetched list from which nothing was taken into a stored list of
 * all its rows; DB_OK at once for a stored list. DB_ERROR, keeping the rows
 * read so far, when the walk ended at a row that failed. */
int db_result_list_load_all(db_result_list_t *result_list);

#ifdef __cplusplus
}
#endif

#endif
