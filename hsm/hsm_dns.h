/* keyport: DNS data of keys (DNSKEY, key tag) and RRset signing. */
#ifndef KEYPORT_HSM_DNS_H
#define KEYPORT_HSM_DNS_H

#include <stdint.h>
/* Before ldns: without it ldns defines bool, true and false as macros,
 * which break the C++ standard headers a host includes later. */
#include <stdbool.h>

#include <ldns/ldns.h>

#include "hsm_keys.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t alg;            /* DNSSEC algorithm number; default 8 */
    uint16_t key_flags;      /* default 256 */
    uint32_t sig_inception;  /* 0: now */
    uint32_t sig_expiration; /* 0: now + 28 days */
    uint16_t key_tag;
    ldns_rdf *signer; /* owned; set by the caller before use */
} hsm_sign_params;

KEYPORT_API hsm_sign_params *hsm_sign_params_new(void);
KEYPORT_API void hsm_sign_params_free(hsm_sign_params *params);

/* New DNSKEY record (free with ldns_rr_free), or NULL. Its owner is a copy of
 * params->signer (none when that is NULL). DSA keys are laid out as RFC 2536
 * asks: T, then Q, P, G and Y padded to their full widths. */
KEYPORT_API ldns_rr *hsm_get_dnskey(hsm_context *ctx, const keyport_key *key,
                                    const hsm_sign_params *params);
/* 0 and *keytag set, or 1. */
KEYPORT_API int hsm_keytag(const char *locator, int alg, int sep, uint16_t *keytag);

/* New RRSIG over rrset (free with ldns_rr_free), or NULL. The records are
 * signed in canonical form and order (RFC 4034 section 6), whatever order
 * rrset has, with the first record's TTL, and a record given more than once
 * is signed once; rrset itself is left untouched (order, records, case).
 * rrset must hold at least one record and params->signer must be set. DSA
 * signatures are the 41 bytes T, R, S of RFC 2536. */
KEYPORT_API ldns_rr *hsm_sign_rrset(hsm_context *ctx, ldns_rr_list *rrset, const keyport_key *key,
                                    const hsm_sign_params *params);

#ifdef __cplusplus
}
#endif

#endif
