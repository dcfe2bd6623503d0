/* Compiled as C only, never linked: proves that a C host can include every
 * public header of vlm_common and use its macros. */
#include <stdlib.h>

#include "common/clock.h"
#include "common/duration.h"
#include "common/file.h"
#include "common/fileopen.h"
#include "common/log.h"
#include "common/str.h"

int vlm_common_c_check(const char *name);

int vlm_common_c_check(const char *name) {
    duration_type *duration = NULL;
    vlm_log_assert(name);
    VLM_CHECK_ALLOC(duration = duration_create());
    duration_cleanup(duration);
    return vlm_strcmp(name, vlm_file_mode("r")) + (int)time_now();
}
