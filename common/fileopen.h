/* vlm file opening: streams opened and closed with a count of open files.
 *
 * Conventions
 * - Streams from vlm_fopen are closed with vlm_fclose, which keeps the
 *   count right; closing them with fclose leaves the count too high.
 * - The count is process-wide and safe to read from any thread.
 * - Both functions log through the logger with the tag "file". */
#ifndef VLM_COMMON_FILEOPEN_H
#define VLM_COMMON_FILEOPEN_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opens dir followed directly by file (no separator is added: a directory
 * meant to be joined ends in "/") with an fopen mode. file and dir may be
 * NULL; mode may not (the process aborts). Returns NULL when both are
 * missing or empty, when file is missing or empty, or when fopen fails. */
FILE *vlm_fopen(const char *file, const char *dir, const char *mode);
/* NULL gives 0; otherwise the result of fclose. */
int vlm_fclose(FILE *fd);
/* A constant word for messages: "appending", "reading", "writing",
 * "no mode" for NULL, "unknown mode" for anything else. */
const char *vlm_file_mode(const char *mode);
/* Streams opened by vlm_fopen and not yet closed by vlm_fclose. */
unsigned int vlm_open_file_count(void);

#ifdef __cplusplus
}
#endif

#endif
