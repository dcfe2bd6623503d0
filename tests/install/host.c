/* A C host of the installed keyport: built with nothing but
 * `pkg-config --cflags --libs keyport`. It provides the clock, opens the
 * library with no repositories, calls the reconnect functions and prints
 * what the library answers. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <keyport.h>

int64_t time_now(void) {
    return (int64_t)time(NULL);
}

int main(void) {
    int result = hsm_open2(NULL, NULL);
    /* The pending error is that of the empty open, not of a lost token. */
    int gone = hsm_token_gone(NULL);
    char *error = hsm_get_error(NULL);
    printf("open: %d\nerror: %s\n", result, error != NULL ? error : "(none)");
    free(error);
    /* Nothing to restore: every session (none) works. */
    int reconnect = hsm_reconnect(NULL);
    int reconnect_context = hsm_reconnect_context(NULL);
    printf("token gone: %d\nreconnect: %d\nreconnect context: %d\n", gone, reconnect,
           reconnect_context);
    hsm_close();
    return result == HSM_RC_NO_REPOSITORY && gone == 0 && reconnect == HSM_RC_OK &&
                   reconnect_context == HSM_RC_FAILURE
               ? 0
               : 1;
}
