// Reading the repository list of both programs from its XML configuration
// file.
#ifndef VLM_TOOLS_REPOSITORY_LIST_H
#define VLM_TOOLS_REPOSITORY_LIST_H

#include <string>

#include "hsm/keyport.h"

// The repositories of the file in reverse document order (each one is put
// at the front), or NULL when the file cannot be read or names none. The
// caller frees the list with hsm_repository_free. Failures are logged.
hsm_repository *parse_repository_list(const char *filename);

// The same, with why the file was refused as one line in *error ("" when
// it was read and names no repository). The file must be a regular file
// of at most 1 MiB; a repository's <PINFile> names a private file whose
// first line is its PIN (relative to the list's folder), read instead of a
// <PIN> written in the list, so that the list may be readable by more
// people than the PIN. A PIN file that cannot be read, or a repository
// with both, refuses the whole list. libxml2 prints nothing itself.
hsm_repository *read_repository_list(const char *filename, std::string *error);

// Overwrites and frees the PINs of the list, once hsm_open2 has used them
// (the library keeps its own copy for reconnecting): the list may live on
// for its names.
void forget_repository_pins(hsm_repository *list);

#endif
