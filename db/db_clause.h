/* Clauses and clause lists: which rows a read, update, delete or count
 * applies to. See db_error.h for the conventions.
 *
 * Clauses of a list are joined strictly left to right by the operator of
 * each clause after the first; the database's precedence of AND over OR
 * applies. A clause joins a list only when complete (type, field and a
 * non-empty value, also for IS NULL / IS NOT NULL) and not yet linked; the
 * list then owns it. */
#ifndef VLM_DB_CLAUSE_H
#define VLM_DB_CLAUSE_H

#include "db/db_error.h"
#include "db/db_value.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    DB_CLAUSE_NONE = 0,
    DB_CLAUSE_EQUAL = 1,
    DB_CLAUSE_NOT_EQUAL = 2,
    DB_CLAUSE_LESS_THAN = 3,
    DB_CLAUSE_LESS_OR_EQUAL = 4,
    DB_CLAUSE_GREATER_OR_EQUAL = 5,
    DB_CLAUSE_GREATER_THAN = 6,
    DB_CLAUSE_IS_NULL = 7,
    DB_CLAUSE_IS_NOT_NULL = 8
} db_clause_type_t;

typedef enum {
    DB_CLAUSE_OPERATOR_NONE = 0,
    DB_CLAUSE_OPERATOR_AND = 1,
    DB_CLAUSE_OPERATOR_OR = 2
} db_clause_operator_t;

typedef struct db_clause db_clause_t;
struct db_clause {
    db_clause_t *next;
    char *field; /* owned copy */
    db_clause_type_t type;
    db_value_t value;
    /* Named clause_operator because "operator" is reserved in C++. */
    db_clause_operator_t clause_operator;
    /* Set once the record joins a list: the last record of a list has no
     * next, yet must not join a second one. */
    int linked;
};

/* Type DB_CLAUSE_NONE, operator DB_CLAUSE_OPERATOR_AND, empty value. */
db_clause_t *db_clause_new(void);
/* Does not follow next. */
void db_clause_free(db_clause_t *clause);
const char *db_clause_field(const db_clause_t *clause);
db_clause_type_t db_clause_type(const db_clause_t *clause);
const db_value_t *db_clause_value(const db_clause_t *clause);
db_value_t *db_clause_get_value(db_clause_t *clause);
db_clause_operator_t db_clause_operator(const db_clause_t *clause);
const db_clause_t *db_clause_next(const db_clause_t *clause);
int db_clause_set_field(db_clause_t *clause, const char *field);
/* DB_ERROR for DB_CLAUSE_NONE. */
int db_clause_set_type(db_clause_t *clause, db_clause_type_t type);
/* DB_ERROR for DB_CLAUSE_OPERATOR_NONE. */
int db_clause_set_operator(db_clause_t *clause, db_clause_operator_t clause_operator);
int db_clause_not_empty(const db_clause_t *clause);

typedef struct db_clause_list db_clause_list_t;
struct db_clause_list {
    db_clause_t *begin;
    db_clause_t *end;
};

db_clause_list_t *db_clause_list_new(void);
void db_clause_list_free(db_clause_list_t *clause_list);
int db_clause_list_add(db_clause_list_t *clause_list, db_clause_t *clause);
const db_clause_t *db_clause_list_begin(const db_clause_list_t *clause_list);

#ifdef __cplusplus
}
#endif

#endif
