/* Compiled as C only: proves that a C host can include every public header
 * of the object model. */
#include "objects/objects.h"
#include "objects/policy_import.h"
#include "objects/zone_import.h"

int objects_c_header_check(void);

int objects_c_header_check(void) {
    key_data_t *key_data = key_data_new(0);
    const int role = key_data_role(key_data);
    key_data_free(key_data);
    if (policy_create_from_xml(0, 0) != 1 || zone_create_from_xml(0, 0) != 1) return DB_ERROR;
    return role == -1 && KEY_DATA_ROLE_CSK == 3 && HSM_KEY_BACKUP_BACKUP_DONE == 3 ? DB_OK
                                                                                   : DB_ERROR;
}
