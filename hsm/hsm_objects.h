/* keyport: the inventory of key objects on the tokens.
 * Where hsm_list_keys shows keys (a private key object with an ID, and the
 * public object of that ID beside it), the inventory shows every private-key
 * and public-key object as the token holds it: also a public object whose
 * private one is gone, an object without ID, and both objects of each pair.
 * - Results: hsm_list_objects returns NULL only on failure, with the cause
 *   recorded as the context's pending error; a token without key objects
 *   gives an empty table (not NULL), freed like any other. A listing is
 *   whole or fails: one repository that cannot be read fails it all.
 * - Ownership: the table and its records are the caller's, freed with
 *   keyport_object_list_free and the count the call gave. Callers never
 *   allocate records themselves; fields may be added at the end.
 * - Handles are those of the connection the listing was made on: after
 *   hsm_reconnect they may name other objects, or none. hsm_destroy_object
 *   checks before it destroys. */
#ifndef KEYPORT_HSM_OBJECTS_H
#define KEYPORT_HSM_OBJECTS_H

#include <stddef.h>

#include "hsm_context.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    char *repository;           /* owned copy */
    unsigned long object_class; /* CKO_PRIVATE_KEY or CKO_PUBLIC_KEY */
    unsigned long handle;       /* CK_OBJECT_HANDLE */
    char *id;                   /* CKA_ID as lowercase hex; NULL when none or empty */
    unsigned long key_type;     /* CKA_KEY_TYPE (CKK_RSA when the value is empty) */
    char *type_name;            /* as keyport_key_info gives it */
    unsigned long bits;         /* key size; 0 when unknown */
    char *label;                /* CKA_LABEL; NULL when empty */
} keyport_object;

/* The key objects of one repository, or of every repository of ctx
 * (repository NULL) in session order; within a repository its private-key
 * objects, then its public-key objects, each in the token's order. *count
 * receives the number (0 on failure). A private object is measured as
 * hsm_get_key_info measures a key, with the first public object of its ID
 * and type beside it; bits is 0 when the values do not give the size (an
 * EC or Edwards key without public object, a malformed point, an attribute
 * the token hides), never because a read failed: that fails the listing.
 * NULL ctx or count: NULL, nothing recorded. An unknown repository: NULL,
 * HSM_RC_UNKNOWN_REPOSITORY recorded. */
KEYPORT_API keyport_object **hsm_list_objects(hsm_context *ctx, const char *repository,
                                              size_t *count);

/* Destroys the object an inventory record names, after reading it again:
 * only if the handle still names an object of the record's class, ID, key
 * type and label. 0 when destroyed; -1 NULL object or repository, or a
 * class other than the two the inventory lists; -2 NULL ctx, or no session
 * for the repository (recorded); -3 the handle names no object or another
 * one, nothing destroyed (recorded); -4 a read or the destroy failed
 * (recorded). */
KEYPORT_API int hsm_destroy_object(hsm_context *ctx, const keyport_object *object);

/* objects may be NULL. */
KEYPORT_API void keyport_object_list_free(keyport_object **objects, size_t count);

#ifdef __cplusplus
}
#endif

#endif
