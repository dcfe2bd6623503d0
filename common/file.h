/* vlm files: reading characters while counting lines, paths, writing whole
 * buffers, copying files, directories and ownership.
 *
 * Conventions
 * - Texts returned are the caller's, freed with free(). NULL means failure,
 *   which is logged with the tag "file".
 * - A missing stream, counter or path where a comment calls it required is
 *   a programming error and aborts the process.
 * - No shared state: safe from any thread. */
#ifndef VLM_COMMON_FILE_H
#define VLM_COMMON_FILE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results of vlm_file_copy. */
#define VLM_STATUS_OK 0
#define VLM_STATUS_ARGUMENT_ERR 4
#define VLM_STATUS_OPEN_ERR 12
#define VLM_STATUS_SEEK_ERR 13
#define VLM_STATUS_READ_ERR 15
#define VLM_STATUS_WRITE_ERR 16

/* fgetc that adds 1 to *line_nr for every newline. fd and line_nr are
 * required. */
int vlm_fgetc(FILE *fd, unsigned int *line_nr);
/* file + suffix (may be NULL) + "/" when dir is set; with no_slash, blanks
 * and "/" of the file part become "-". NULL for a NULL file or an empty
 * result. */
char *vlm_build_path(const char *file, const char *suffix, int dir, int no_slash);
/* Writes all nbytes, retrying interrupted and would-block writes. Returns
 * nbytes or -1. */
ssize_t vlm_writen(int fd, const void *buf, size_t nbytes);
/* Writes line and a newline. Returns strlen(line) + 1 or -1 (also for a
 * NULL line). */
ssize_t vlm_writeln(int fd, const char *line);
/* Modification time in seconds since the epoch, or 0 when the file cannot
 * be opened or stat'ed. file is required. */
int64_t vlm_file_lastmodified(const char *file);
/* Copies file1 from byte startpos to file2 (created 0666 before the umask,
 * truncated, or appended to when append is set). Returns a VLM_STATUS_*
 * number; a partial destination stays on failure. */
int vlm_file_copy(const char *file1, const char *file2, int64_t startpos, int append);
/* The directory part of a path without its trailing slashes: /a/b gives /a,
 * dir//file gives dir. NULL when there is none (no "/" or "/name"). file is
 * required. */
char *vlm_dir_name(const char *file);
/* Changes the owner of file, or of its directory when getdir is set.
 * Failures are logged, not returned. */
void vlm_chown(const char *file, uint32_t uid, uint32_t gid, int getdir);

#ifdef __cplusplus
}
#endif

#endif
