/* vlm clock: the one clock of the system, which can be fixed to a moment.
 *
 * Conventions
 * - Times are seconds since the epoch, signed 64-bit.
 * - A fixed time of 0 means "not fixed": time_now reads the system clock.
 * - The fixed time is process-wide; reading and setting it is safe from
 *   any thread.
 * - time_now is exported under this exact name: libraries loaded by a
 *   program take their clock from it. */
#ifndef VLM_COMMON_CLOCK_H
#define VLM_COMMON_CLOCK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The fixed time when one is set, otherwise the system clock. */
int64_t time_now(void);
/* Fixes the current time; 0 returns to the system clock. */
void time_set_now(int64_t now);
/* Fixes the current time from a text: NULL clears it; a local date
 * "YYYY-MM-DD-HH:MM:SS" (anything after it ignored); or a number of seconds
 * (decimal, 0x hexadecimal or 0 octal, blanks around it allowed). Returns 0,
 * or without changing anything -2 when there are no digits and -1 when
 * something else follows the number or it does not fit. */
int time_shift_parse(const char *text);

#ifdef __cplusplus
}
#endif

#endif
