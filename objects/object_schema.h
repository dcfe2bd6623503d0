// The key database's schema as the object model declares it: one table
// definition per record type, made from its description (columns and their
// types, the indexes of its lookups and foreign keys, the names a key
// database holds once), and the schema's version. The database layer
// writes them in each backend's SQL (db/db_schema.h); the object model
// itself never creates, alters or drops a table.
#ifndef VLM_OBJECTS_OBJECT_SCHEMA_H
#define VLM_OBJECTS_OBJECT_SCHEMA_H

#include <cstdint>
#include <vector>

#include "db/db_schema.h"

// The version this build reads and writes. 1: the tables as first made
// (with or without indexes); 2: the indexes, and policy names, zone names
// and the pair (repository, locator) of an HSM key held once; 3: HSM keys
// of every key type keyport makes (DSA, ECDSA, EdDSA and GOST beside RSA).
constexpr uint32_t kSchemaVersion = 3;

// Every table of a key database at kSchemaVersion, in an order that makes
// no table before one it refers to: columns NOT NULL (the object model
// writes every column of a row), one index per foreign key named
// table + Column ("zonePolicyId"), and the declared indexes named
// table + Columns ("policyName", "hsmKeyRepositoryLocator").
std::vector<db_table_definition> object_schema();

#endif
