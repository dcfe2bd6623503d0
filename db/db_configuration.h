/* Configuration entries (name/value pairs, both owned copies) and their
 * lists, from which a connection picks and configures its backend. See
 * db_error.h for the conventions. */
#ifndef VLM_DB_CONFIGURATION_H
#define VLM_DB_CONFIGURATION_H

#include "db/db_error.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct db_configuration db_configuration_t;
struct db_configuration {
    db_configuration_t *next;
    char *name;
    char *value;
    /* Set once the record joins a list: the last record of a list has no
     * next, yet must not join a second one. */
    int linked;
};

db_configuration_t *db_configuration_new(void);
void db_configuration_free(db_configuration_t *configuration);
const char *db_configuration_value(const db_configuration_t *configuration);
int db_configuration_set_name(db_configuration_t *configuration, const char *name);
int db_configuration_set_value(db_configuration_t *configuration, const char *value);
int db_configuration_not_empty(const db_configuration_t *configuration);

typedef struct db_configuration_list db_configuration_list_t;
struct db_configuration_list {
    db_configuration_t *begin;
    db_configuration_t *end;
};

db_configuration_list_t *db_configuration_list_new(void);
void db_configuration_list_free(db_configuration_list_t *configuration_list);
/* The entry must be complete and not linked; the list then owns it. */
int db_configuration_list_add(db_configuration_list_t *configuration_list,
                              db_configuration_t *configuration);
/* First entry whose name equals `name` exactly; NULL when none. */
const db_configuration_t *db_configuration_list_find(
    const db_configuration_list_t *configuration_list, const char *name);

#ifdef __cplusplus
}
#endif

#endif
