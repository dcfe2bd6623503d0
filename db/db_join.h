/* Joins: read-only descriptions that add to_table to a read or count,
 * matching to_table.to_field with from_table.from_field. The layer offers
 * no constructor; callers build these structs themselves and keep them
 * alive for the request. */
#ifndef VLM_DB_JOIN_H
#define VLM_DB_JOIN_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct db_join db_join_t;
struct db_join {
    db_join_t *next;
    const char *from_table;
    const char *from_field;
    const char *to_table;
    const char *to_field;
};

typedef struct db_join_list db_join_list_t;
struct db_join_list {
    db_join_t *begin;
};

const char *db_join_from_table(const db_join_t *join);
const char *db_join_from_field(const db_join_t *join);
const char *db_join_to_table(const db_join_t *join);
const char *db_join_to_field(const db_join_t *join);
const db_join_t *db_join_next(const db_join_t *join);
const db_join_t *db_join_list_begin(const db_join_list_t *join_list);

#ifdef __cplusplus
}
#endif

#endif
