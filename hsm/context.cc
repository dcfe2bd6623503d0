// Placeholder until the library core lands.
#include "hsm/internal.h"

hsm_context *_hsm_ctx = nullptr;
pthread_mutex_t _hsm_ctx_mutex = PTHREAD_MUTEX_INITIALIZER;
