/* The backend registry: the backends the configuration entry "backend"
 * can name. See db_error.h for the conventions. */
#ifndef VLM_DB_BACKEND_REGISTRY_H
#define VLM_DB_BACKEND_REGISTRY_H

#include "db/db_backend.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A new, initialized backend for "sqlite" or "postgresql" (exactly, case
 * matters), named so; NULL for any other name or on failure. */
db_backend_t *db_backend_by_name(const char *name);

#ifdef __cplusplus
}
#endif

#endif
