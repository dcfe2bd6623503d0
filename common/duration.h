/* vlm durations: periods such as P1Y2M3DT4H5M6S or P2W, time stamps and
 * bounded random numbers.
 *
 * Conventions
 * - A duration_type is a plain record, never normalised (PT90M stays 90
 *   minutes). Records from duration_create* are the caller's, freed with
 *   duration_cleanup (NULL is ignored).
 * - Texts returned are the caller's, freed with free().
 * - Conversions to seconds use fixed lengths: a month is 31 days, a year
 *   365 days, a week 7 days.
 * - Failures are logged at error level with the tag "duration" and
 *   reported as NULL or 0. Only running out of memory for a new duration
 *   ends the process.
 * - No shared state: safe from any thread on distinct records. */
#ifndef VLM_COMMON_DURATION_H
#define VLM_COMMON_DURATION_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct duration_struct {
    int64_t years;
    int64_t months;
    int64_t weeks;
    int64_t days;
    int64_t hours;
    int64_t minutes;
    int64_t seconds;
} duration_type;

/* A new zeroed duration. */
duration_type *duration_create(void);
/* Parses a period text; NULL gives the zero duration. Returns NULL when the
 * text has no "P", when weeks are mixed with other designators, or when a
 * number does not fit in 32 bits. */
duration_type *duration_create_from_string(const char *str);
/* The text form: every date field and hour and minute above 0, and the
 * seconds when above 0 or when no date field is written and hours and
 * minutes are 0 ("PT0S" for nothing). Each number written is the field's
 * low 32 bits as an unsigned decimal, so a negative seconds field comes out
 * as a large number that does not read back. NULL for a NULL duration. */
char *duration_to_string(const duration_type *duration);
/* 0 for NULL. */
int64_t duration_to_seconds(const duration_type *duration);
/* Overwrites every field from a number of seconds (weeks become 0).
 * Returns 0, or 1 for a NULL duration. */
int duration_from_seconds(duration_type *duration, int64_t seconds);
/* Field by field from years to seconds; the first difference decides. A
 * NULL duration sorts after any other. */
int duration_compare(const duration_type *d1, const duration_type *d2);
void duration_cleanup(duration_type *duration);

/* Formats tt (0 means time_now) as local time with a strftime format and
 * returns the leading decimal number of the result (0 when there is none,
 * or on failure, including a result longer than 31 characters). When str
 * is given it receives a copy of the text (the caller frees it), or NULL
 * on failure. */
uint32_t time_datestamp(int64_t tt, const char *format, char **str);

/* A uniformly drawn number from 0 to bound inclusive, from the system's
 * cryptographic random source. Ends the process when no such source works. */
uint32_t vlm_rand(uint32_t bound);

#ifdef __cplusplus
}
#endif

#endif
