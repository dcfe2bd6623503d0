/* Compiled as C only: proves that a C host can include every public header
 * of the database layer. */
#include "db/db.h"

int db_c_header_check(void);

int db_c_header_check(void) {
    db_value_t value = {0};
    db_result_list_next_t next = NULL;
    return db_value_type(&value) == DB_TYPE_EMPTY && next == NULL ? DB_OK : DB_ERROR;
}
