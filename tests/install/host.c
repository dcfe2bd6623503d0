/* A C host of the installed keyport: built with nothing but
 * `pkg-config --cflags --libs keyport`. It provides the clock, opens the
 * library with no repositories and prints what the library answers. */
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
    char *error = hsm_get_error(NULL);
    printf("open: %d\nerror: %s\n", result, error != NULL ? error : "(none)");
    free(error);
    hsm_close();
    return result == HSM_RC_NO_REPOSITORY ? 0 : 1;
}
