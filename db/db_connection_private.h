// Internal to the database layer and the object model above it: what a
// connection keeps beside its backend. Like the connection, used by one
// thread at a time.
#ifndef VLM_DB_CONNECTION_PRIVATE_H
#define VLM_DB_CONNECTION_PRIVATE_H

#include "db/db_connection.h"
#include "db/db_row_memory_private.h"

// One thing of the layer above per connection (the object model keeps its
// descriptions of the tables there), freed with `free_function` when the
// connection is freed. The connection takes it only on DB_OK; DB_ERROR for
// a NULL argument or when it holds one already.
int db_connection_attach(const db_connection_t *connection, void *attachment,
                         void (*free_function)(void *attachment));
// The attachment, or NULL.
void *db_connection_attachment(const db_connection_t *connection);

// The memory the connection keeps for its next reads (its backend handle's
// pool, see db_row_memory_private.h); NULL without a backend.
db_row_pool *db_connection_row_pool(const db_connection_t *connection);

#endif
