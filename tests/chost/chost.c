/* A C host of the shared keyport library: provides the clock, opens one
 * token and lists its keys. Usage: keyport_chost MODULE LABEL PIN COUNT,
 * where COUNT is the number of keys the token is expected to hold. Exits 0
 * when the library behaves as a C host expects. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "hsm/keyport.h"

/* The library takes its clock from the program that loads it. */
int64_t time_now(void) {
    return (int64_t)time(NULL);
}

/* Exit status of a wrong command line. */
static const int usage_status = 2;

static int fail(const char *what) {
    char *error = hsm_get_error(NULL);
    fprintf(stderr, "chost: %s: %s\n", what, error != NULL ? error : "(no error recorded)");
    free(error);
    hsm_close();
    return EXIT_FAILURE;
}

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s MODULE LABEL PIN COUNT\n", argv[0]);
        return usage_status;
    }
    size_t expected = (size_t)strtoul(argv[4], NULL, 10);
    hsm_repository *repository = hsm_repository_new("chost", argv[1], argv[2], argv[3], 1, 0, 0);
    if (repository == NULL) return fail("hsm_repository_new");
    int result = hsm_open2(repository, NULL);
    hsm_repository_free(repository);
    if (result != HSM_RC_OK) return fail("hsm_open2");

    hsm_context *ctx = hsm_create_context();
    if (ctx == NULL) return fail("hsm_create_context");
    size_t count = 0;
    keyport_key **keys = hsm_list_keys(ctx, &count);
    if (keys == NULL || count != expected) {
        fprintf(stderr, "chost: listed %zu keys, expected %zu\n", count, expected);
        keyport_key_list_free(keys, count);
        hsm_destroy_context(ctx);
        return fail("hsm_list_keys");
    }
    int status = EXIT_SUCCESS;
    for (size_t i = 0; i < count; i++) {
        keyport_key_info *info = hsm_get_key_info(ctx, keys[i]);
        if (info == NULL) {
            status = EXIT_FAILURE;
            continue;
        }
        printf("%s %s %lu %s\n", keys[i]->repository, info->type_name, info->bits, info->id);
        /* The key is found again by its ID, and the cache keeps one record. */
        keyport_key *again = hsm_find_key_by_id(ctx, info->id);
        const keyport_key *cached = keycache_lookup(ctx, info->id);
        if (again == NULL || again->private_handle != keys[i]->private_handle || cached == NULL ||
            cached != keycache_lookup(ctx, info->id)) {
            status = EXIT_FAILURE;
        }
        if (again != NULL) keyport_key_free(again);
        keyport_key_info_free(info);
    }
    keyport_key_list_free(keys, count);
    hsm_destroy_context(ctx);
    hsm_close();
    if (status != EXIT_SUCCESS) fprintf(stderr, "chost: key lookups disagree with the listing\n");
    return status;
}
