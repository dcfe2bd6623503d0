// The backend registry: one entry per backend the configuration can name.
#include "db/db_backend_registry.h"

#include <cstring>

#include "db/db_backend_postgresql.h"
#include "db/db_backend_sqlite.h"
#include "db/owners.h"

namespace {

// Pairs each name the configuration may give with the function that makes that backend's handle.
struct known_backend {
    const char *name;
    db_backend_handle_t *(*handle_new)(void);
};

constexpr known_backend kBackends[] = {
    {"sqlite", db_backend_sqlite_handle_new},
    {"postgresql", db_backend_postgresql_handle_new},
};

}  // namespace

// Returns NULL for a name that is not an exact match and on any failure; the owning pointers free
// whatever was built before NULL is returned.
extern "C" db_backend_t *db_backend_by_name(const char *name) {
    if (name == nullptr) return nullptr;
    for (const known_backend &known : kBackends) {
        if (std::strcmp(name, known.name) != 0) continue;
        db::backend_ptr backend(db_backend_new());
        if (backend == nullptr) return nullptr;
        db::backend_handle_ptr handle(known.handle_new());
        if (handle == nullptr || db_backend_set_name(backend.get(), known.name) != DB_OK ||
            db_backend_set_handle(backend.get(), handle.get()) != DB_OK) {
            return nullptr;
        }
        // The handle is released only after db_backend_set_handle succeeded, so any earlier
        // failure frees it through its own pointer.
        handle.release();  // the backend owns it now
        if (db_backend_initialize(backend.get()) != DB_OK) return nullptr;
        return backend.release();
    }
    return nullptr;
}
