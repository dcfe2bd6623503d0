/* keyport: PIN callbacks, the shared PIN store and random numbers.
 * Both callbacks return a static 256-byte buffer that stays valid until the
 * next call; they serve one thread at a time.
 *
 * The PIN store is shared with the login tool ("vlm-hsmutil login"): a
 * System V shared memory segment of 25600 bytes (100 slots of 256 bytes;
 * slot i holds the zero-ended PIN of the session with index i, empty when
 * its first byte is zero) guarded by a System V set of one semaphore (1 when
 * free; lock -1 and unlock +1 on semaphore 0, no undo). Both are made with
 * mode 0660 and must belong to the effective group of the process. Every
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

/* Asks on the terminal unless the store holds a PIN for index. */
KEYPORT_API char *hsm_prompt_pin(unsigned int index, const char *repository, unsigned int mode);
/* Never asks: the PIN from the store, or NULL. */
KEYPORT_API char *hsm_check_pin(unsigned int index, const char *repository, unsigned int mode);
/* Removes the shared PIN store. */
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
