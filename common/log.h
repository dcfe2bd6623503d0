/* vlm logging: one process-wide logger for every program.
 *
 * Conventions
 * - Levels: a message of level L is written only while the log level is at
 *   least L. Levels 1 alert, 2 critical and fatal, 3 error, 4 warning,
 *   5 info, 6 verbose, 7 debug, 8 deep debug. Verbosity is the log level
 *   minus 2; the level starts at 2.
 * - Destinations: before vlm_log_init, bare lines ("%s\n") on standard
 *   output; after it, syslog, a log file or standard error, where each line
 *   reads "[<ctime text>] <program>[<priority>] <word>: <message>".
 * - Messages are printf formats; a formatted message is cut to 1023 bytes.
 * - Arguments: texts may be NULL where a comment says so; formats may not.
 * - Threads: none of this takes locks. Set the logger up before starting
 *   threads that log; the entry points themselves only read its state.
 * - Nothing here allocates memory the caller must free. */
#ifndef VLM_COMMON_LOG_H
#define VLM_COMMON_LOG_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VLM_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#define VLM_NORETURN __attribute__((noreturn))
#else
#define VLM_PRINTF(fmt, args)
#define VLM_NORETURN
#endif

/* Switches the log. With use_syslog, target is the facility name (NULL
 * means LOG_DAEMON); otherwise the file to append to (NULL or "" means
 * standard error). May be called again at any time. */
void vlm_log_init(const char *program_name, int use_syslog, const char *target,
                  unsigned int verbosity);
/* Closes the current log and falls back to standard error, verbosity 0. */
void vlm_log_close(void);
/* Returns the logger to its start-up state: no destination (bare lines on
 * standard output), level 2, no program name, syslog closed. */
void vlm_log_reset(void);

int vlm_log_verbosity(void);
void vlm_log_set_verbosity(int verbosity);
int vlm_log_level(void);

/* The syslog facility code for a name (case-insensitive, exact length).
 * An unknown name gives LOG_DAEMON and sets *error to 1; a NULL name gives
 * LOG_DAEMON and leaves *error alone. error may be NULL. */
int vlm_log_facility(const char *facility, int *error);

void vlm_log_deep_debug(const char *format, ...) VLM_PRINTF(1, 2);
void vlm_log_debug(const char *format, ...) VLM_PRINTF(1, 2);
void vlm_log_verbose(const char *format, ...) VLM_PRINTF(1, 2);
void vlm_log_info(const char *format, ...) VLM_PRINTF(1, 2);
void vlm_log_warning(const char *format, ...) VLM_PRINTF(1, 2);
void vlm_log_error(const char *format, ...) VLM_PRINTF(1, 2);
void vlm_log_verror(const char *format, va_list args) VLM_PRINTF(1, 0);
void vlm_log_crit(const char *format, ...) VLM_PRINTF(1, 2);
void vlm_log_alert(const char *format, ...) VLM_PRINTF(1, 2);

/* Writes the message at level 2 (word "fatal  ") when the level allows it,
 * then aborts the process whether or not it was written. */
void vlm_fatal_exit(const char *format, ...) VLM_PRINTF(1, 2) VLM_NORETURN;

/* The writer behind every entry point: no level check of its own. priority
 * is the syslog priority, word the seven-character level word. */
void vlm_log_message(int priority, const char *word, const char *format, va_list args)
    VLM_PRINTF(3, 0);

/* A programming error ends the process: ":<line>: <function>: assertion
 * <expr> failed". The file name is deliberately left empty. */
#define vlm_log_assert(expr) \
    ((expr) ? (void)0        \
            : vlm_fatal_exit("%s:%d: %s: assertion %s failed", "", __LINE__, __func__, #expr))

/* Runs an assignment of a pointer that must not fail; a NULL result ends the
 * process with "Out of memory when executing <statement> at :<line>". */
#define VLM_CHECK_ALLOC(statement)                                                       \
    do {                                                                                 \
        if ((statement) == NULL) {                                                       \
            vlm_fatal_exit("Out of memory when executing %s at %s:%d\n", #statement, "", \
                           __LINE__);                                                    \
        }                                                                                \
    } while (0)

#ifdef __cplusplus
}
#endif

#endif
