// "databaseVersion": the version number of the database.
#include "objects/database_version.h"

#include "objects/object_engine.h"

// The row as the object engine holds it: the shared header with id and rev, then the one column
// that kColumns maps to the member `version`.
struct database_version {
    object_record header;  // id, rev
    uint32_t version;
};

namespace {

// The only column the table adds to the header's id and rev; "version" is its name in the
// database.
constexpr object_column kColumns[] = {
    column<&database_version::version>("version"),
};

}  // namespace

// The table description that every function below hands to the engine; constinit makes it ready at
// compile time, before any dynamic initializer could read it.
constinit const object_table kDatabaseVersionTable =
    table<database_version>("databaseVersion", kColumns, {}, 0);

using list_t = database_version_list_t;

extern "C" {

// A record not yet read from the database, bound to the connection; database_version_free releases
// it.
database_version_t *database_version_new(const db_connection_t *connection) {
    return as_type<database_version>(object_new(kDatabaseVersionTable, connection));
}
void database_version_free(database_version_t *r) {
    object_free(as_record(r));
}
int database_version_from_result(database_version_t *r, const db_result_t *result) {
    return object_from_result(as_record(r), result);
}
uint32_t database_version_version(const database_version_t *r) {
    return object_get<&database_version::version>(r);
}
list_t *database_version_list_new(const db_connection_t *c) {
    return as_list_type<list_t>(object_list_new(kDatabaseVersionTable, c));
}
void database_version_list_free(list_t *l) {
    object_list_free(as_list(l));
}
// The nullptr passes no clauses, so every row of the table is read.
int database_version_list_get(list_t *l) {
    return object_list_get(as_list(l), nullptr);
}
list_t *database_version_list_new_get(const db_connection_t *c) {
    return as_list_type<list_t>(object_list_new_get(kDatabaseVersionTable, c, nullptr));
}
// The record is the list's own, so the caller must not free it.
database_version_t *database_version_list_next(list_t *l) {
    return as_type<database_version>(object_list_next(as_list(l)));
}
const char *database_version_list_failure(const list_t *l, db_error_kind_t *kind) {
    return object_list_failure(as_list(l), kind);
}

}  // extern "C"
