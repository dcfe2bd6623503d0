/* The database access layer: values, clauses, joins, object fields,
 * configuration, results, dispatch, the SQLite and PostgreSQL backends and
 * their registry. See db_error.h for the conventions. */
#ifndef VLM_DB_H
#define VLM_DB_H

#include "db/db_error.h"
#include "db/db_type.h"
#include "db/db_enum.h"
#include "db/db_value.h"
#include "db/db_clause.h"
#include "db/db_join.h"
#include "db/db_configuration.h"
#include "db/db_result.h"
#include "db/db_object.h"
#include "db/db_backend.h"
#include "db/db_connection.h"
#include "db/db_backend_sqlite.h"
#include "db/db_backend_postgresql.h"
#include "db/db_backend_registry.h"

#endif
