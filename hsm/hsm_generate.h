/* keyport: key generation. Each function makes a key pair on the token of
 * the named repository (NULL: the first session of ctx) with a fresh random
 * 16-byte CKA_ID and returns a new key, or NULL. An RSA or DSA size
 * outside the range the token gives for its key pair mechanism is refused
 * before anything is made, with that range in the recorded error. */
#ifndef KEYPORT_HSM_GENERATE_H
#define KEYPORT_HSM_GENERATE_H

#include "hsm_keys.h"

#ifdef __cplusplus
extern "C" {
#endif

KEYPORT_API keyport_key *hsm_generate_rsa_key(hsm_context *ctx, const char *repository,
                                              unsigned long keysize);
KEYPORT_API keyport_key *hsm_generate_dsa_key(hsm_context *ctx, const char *repository,
                                              unsigned long keysize);
KEYPORT_API keyport_key *hsm_generate_gost_key(hsm_context *ctx, const char *repository);
/* curve: "P-256" or "P-384". */
KEYPORT_API keyport_key *hsm_generate_ecdsa_key(hsm_context *ctx, const char *repository,
                                                const char *curve);
/* curve: "edwards25519" or "edwards448". */
KEYPORT_API keyport_key *hsm_generate_eddsa_key(hsm_context *ctx, const char *repository,
                                                const char *curve);

#ifdef __cplusplus
}
#endif

#endif
