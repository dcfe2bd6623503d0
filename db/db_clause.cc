// Clauses, clause lists and the read-only join getters.
#include "db/db_clause.h"

#include <cstdlib>

#include "db/db_join.h"
#include "db/db_record_private.h"

extern "C" {

db_clause_t *db_clause_new(void) {
    // The type starts as DB_CLAUSE_NONE, so db_clause_list_add refuses the clause until
    // db_clause_set_type is called; the operator starts as AND.
    auto *clause = db_new_zeroed<db_clause_t>();
    if (clause == nullptr) return nullptr;
    clause->type = DB_CLAUSE_NONE;
    clause->clause_operator = DB_CLAUSE_OPERATOR_AND;
    return clause;
}

void db_clause_free(db_clause_t *clause) {
    if (clause == nullptr) return;
    // Frees the field text and the value's contents before the clause itself; clauses linked
    // through next are left alone.
    std::free(clause->field);
    db_value_reset(&clause->value);
    std::free(clause);
}

const char *db_clause_field(const db_clause_t *clause) {
    return clause != nullptr ? clause->field : nullptr;
}

db_clause_type_t db_clause_type(const db_clause_t *clause) {
    return clause != nullptr ? clause->type : DB_CLAUSE_NONE;
}

const db_value_t *db_clause_value(const db_clause_t *clause) {
    // Const and mutable access to the same value inside the clause; it is non-NULL for any
    // non-NULL clause.
    return clause != nullptr ? &clause->value : nullptr;
}

db_value_t *db_clause_get_value(db_clause_t *clause) {
    return clause != nullptr ? &clause->value : nullptr;
}

db_clause_operator_t db_clause_operator(const db_clause_t *clause) {
    // A NULL clause gives DB_CLAUSE_OPERATOR_NONE, unlike a new clause, which holds AND.
    return clause != nullptr ? clause->clause_operator : DB_CLAUSE_OPERATOR_NONE;
}

const db_clause_t *db_clause_next(const db_clause_t *clause) {
    return clause != nullptr ? clause->next : nullptr;
}

int db_clause_set_field(db_clause_t *clause, const char *field) {
    return clause != nullptr ? db_replace_text(&clause->field, field) : DB_ERROR;
}

int db_clause_set_type(db_clause_t *clause, db_clause_type_t type) {
    // Refusing NONE means that once a type has been set, it is a real one.
    if (clause == nullptr || type == DB_CLAUSE_NONE) return DB_ERROR;
    clause->type = type;
    return DB_OK;
}

int db_clause_set_operator(db_clause_t *clause, db_clause_operator_t clause_operator) {
    if (clause == nullptr || clause_operator == DB_CLAUSE_OPERATOR_NONE) return DB_ERROR;
    clause->clause_operator = clause_operator;
    return DB_OK;
}

int db_clause_not_empty(const db_clause_t *clause) {
    // A clause is usable only with a type, a field and a value that db_value_not_empty accepts;
    // its result is passed on as it is.
    if (clause == nullptr || clause->type == DB_CLAUSE_NONE || clause->field == nullptr) {
        return DB_ERROR;
    }
    return db_value_not_empty(&clause->value);
}

db_clause_list_t *db_clause_list_new(void) {
    return db_new_zeroed<db_clause_list_t>();
}

void db_clause_list_free(db_clause_list_t *clause_list) {
    if (clause_list == nullptr) return;
    // Frees every clause chained from begin, so clauses added to the list are freed with it.
    db_list_free_chain(clause_list->begin, db_clause_free);
    std::free(clause_list);
}

int db_clause_list_add(db_clause_list_t *clause_list, db_clause_t *clause) {
    if (clause_list == nullptr || db_clause_not_empty(clause) != DB_OK) return DB_ERROR;
    // A clause is appended only after it passes the emptiness check and db_list_can_link. Clauses
    // are appended at the end, so the order of adds is the order in which the WHERE text renders
    // them.
    if (!db_list_can_link(clause)) return DB_ERROR;
    db_list_append(clause_list, clause);
    return DB_OK;
}

const db_clause_t *db_clause_list_begin(const db_clause_list_t *clause_list) {
    return clause_list != nullptr ? clause_list->begin : nullptr;
}

const char *db_join_from_table(const db_join_t *join) {
    // Each join getter gives NULL for a NULL join.
    return join != nullptr ? join->from_table : nullptr;
}

const char *db_join_from_field(const db_join_t *join) {
    return join != nullptr ? join->from_field : nullptr;
}

const char *db_join_to_table(const db_join_t *join) {
    return join != nullptr ? join->to_table : nullptr;
}

const char *db_join_to_field(const db_join_t *join) {
    return join != nullptr ? join->to_field : nullptr;
}

const db_join_t *db_join_next(const db_join_t *join) {
    return join != nullptr ? join->next : nullptr;
}

const db_join_t *db_join_list_begin(const db_join_list_t *join_list) {
    return join_list != nullptr ? join_list->begin : nullptr;
}

}  // extern "C"
