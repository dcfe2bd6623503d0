// Reading the repository list of tokenprobe from its XML configuration file.
#ifndef VLM_TOOLS_REPOSITORY_LIST_H
#define VLM_TOOLS_REPOSITORY_LIST_H

#include "hsm/keyport.h"

// The repositories of the file in reverse document order (each one is put
// at the front), or NULL when the file cannot be read or names none. The
// caller frees the list with hsm_repository_free.
hsm_repository *parse_repository_list(const char *filename);

#endif
