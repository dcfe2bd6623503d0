/* keyport: PIN callbacks, the shared PIN store and random numbers.
 * The callbacks return a static 256-byte buffer that stays valid until the
 * next call, or NULL for no PIN (the reason recorded in the global context);
 * they serve one thread at a time.
 *
 * The PIN store is shared with the login tool ("vlm-hsmutil login"): a
 * System V shared memory segment of 25600 bytes (100 slots of 256 bytes;
 * slot i holds the zero-ended PIN of the session with index i, empty when
 * its first byte is zero) guarded by a System V set of one semaphore (1 when
 * free; lock -1 and unlock +1 on semaphore 0, no undo). Both are made with
 * mode 0660 and are used only with exactly that mode, the effective group of
 * the process, and an owner and creator who are this user, root or a member
 * of that group. A wait for the semaphore ends after 5 seconds. Every
 * program sharing the store finds them by the keys below. */
#ifndef KEYPORT_HSM_PIN_H
#define KEYPORT_HSM_PIN_H

#include <stddef.h>
#include <stdint.h>

#include "hsm_context.h"

#ifdef __cplusplus
extern "C" {
#endif

/* System V IPC keys of the PIN store ("VLMS", "VLMM"). */
#define HSM_PIN_SEMAPHORE_KEY 0x564C4D53
#define HSM_PIN_SHM_KEY 0x564C4D4D

/* Asks on the terminal unless the store holds a PIN for index: prompts on
 * standard output and reads a line from standard input; NULL when the input
 * ends before anything was typed. */
KEYPORT_API char *hsm_prompt_pin(unsigned int index, const char *repository, unsigned int mode);
/* As hsm_prompt_pin, but prompts on standard error. */
KEYPORT_API char *hsm_prompt_pin_stderr(unsigned int index, const char *repository,
                                        unsigned int mode);
/* Never asks: the PIN from the store, or NULL. */
KEYPORT_API char *hsm_check_pin(unsigned int index, const char *repository, unsigned int mode);
/* Wipes and removes the shared PIN store; HSM_RC_OK when there is none. */
KEYPORT_API int hsm_logout_pin(void);

/* 0, 1 when no session could fill it, -1 for a NULL buffer. */
KEYPORT_API int hsm_random_buffer(hsm_context *ctx, unsigned char *buffer, unsigned long length);
/* 0 when nothing could be drawn. */
KEYPORT_API uint32_t hsm_random32(hsm_context *ctx);
KEYPORT_API uint64_t hsm_random64(hsm_context *ctx);

#ifdef __cplusplus
}
#endif

#endif
