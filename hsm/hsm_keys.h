/* keyport: keys on the tokens and the process-wide key cache.
 * A key names its repository, not a session: any context with a session for
 * that repository can use it. Key IDs are written as lowercase hexadecimal;
 * lookups accept either letter case.
 * Keys the library hands out carry their ID beside them (the struct's
 * layout is that of a plain keyport_key): after hsm_reconnect, signing,
 * DNSKEYs, removal, hsm_get_key_id and hsm_get_key_info look such a key up
 * again by ID and update its handles in place. Free them only with
 * keyport_key_free or keyport_key_list_free. A keyport_key the caller fills
 * in itself is used as it is. */
#ifndef KEYPORT_HSM_KEYS_H
#define KEYPORT_HSM_KEYS_H

#include <stddef.h>

#include "hsm_context.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    char *repository;             /* owned copy */
    unsigned long private_handle; /* CK_OBJECT_HANDLE; 0 once removed */
    unsigned long public_handle;  /* CK_OBJECT_HANDLE; 0 when there is none */
} keyport_key;

typedef struct {
    char *id; /* lowercase hex, or "" when unreadable */
    unsigned long key_type;
    char *type_name; /* "RSA", "DSA", "ECDSA", "GOST", "EDDSA" or the number */
    unsigned long bits;
} keyport_key_info;

/* Every key of every session of ctx, in session order; *count receives the
 * number. A key is a private key object with a CKA_ID. One without (none,
 * an empty one, or a token that keeps no such attribute for it) is another
 * program's: it is left out, and the other keys of its session are listed.
 * A search or read that fails is no "none": the session it fails lists
 * nothing and the failure becomes the context's pending error, by which a
 * caller tells a failed listing from an empty one. No keys at all give an
 * empty table (not NULL), freed like any other. */
KEYPORT_API keyport_key **hsm_list_keys(hsm_context *ctx, size_t *count);
/* The keys of one repository, as above, or NULL when its listing fails
 * (recorded); NULL name: NULL and *count untouched. */
KEYPORT_API keyport_key **hsm_list_keys_repository(hsm_context *ctx, size_t *count,
                                                   const char *repository);
KEYPORT_API keyport_key *hsm_find_key_by_id(hsm_context *ctx, const char *id);
KEYPORT_API char *hsm_get_key_id(hsm_context *ctx, const keyport_key *key);
KEYPORT_API keyport_key_info *hsm_get_key_info(hsm_context *ctx, const keyport_key *key);
/* 0, or -1 (NULL key), -2 (no session), -3 (private key), -4 (public key).
 * The public object goes first, so that a removal stopped halfway leaves a
 * private key, which the listings show, never a lone public object. */
KEYPORT_API int hsm_remove_key(hsm_context *ctx, keyport_key *key);
KEYPORT_API void hsm_print_key(hsm_context *ctx, keyport_key *key);

/* key must not be NULL. */
KEYPORT_API void keyport_key_free(keyport_key *key);
KEYPORT_API void keyport_key_list_free(keyport_key **keys, size_t count);
KEYPORT_API void keyport_key_info_free(keyport_key_info *info);

KEYPORT_API void keycache_create(hsm_context *ctx);
KEYPORT_API void keycache_destroy(hsm_context *ctx);
/* The cached key (owned by the cache, valid until keycache_destroy), or
 * NULL. One record per ID text, also when threads miss at once. After a
 * reconnect the record stays the same; its handles are refreshed in place
 * when it is next used. */
KEYPORT_API const keyport_key *keycache_lookup(hsm_context *ctx, const char *id);

#ifdef __cplusplus
}
#endif

#endif
