/*
 * Builds the schema the database layer writes, one definition per table in kTables order. Each
 * definition lists "id" and "rev", then the table's described columns. Its declared indexes come
 * next, then one non-unique index for each reference column. Index names join the table name with
 * each column name capitalized.
 */
#include "objects/object_schema.h"

#include <cctype>
#include <string>

#include "objects/object_table.h"

namespace {

// The tables in an order that makes no table before one it refers to.
const object_table *const kTables[] = {
    &kDatabaseVersionTable, &kPolicyTable,        &kPolicyKeyTable, &kHsmKeyTable, &kZoneTable,
    &kKeyDataTable,         &kKeyDependencyTable, &kKeyStateTable,
};

// table + Column + ...: "keyDataZoneId", "hsmKeyRepositoryLocator".
std::string index_name(const char *table, const std::vector<std::string> &columns) {
    std::string name = table;
    // Takes each column by value, so capitalizing its first letter leaves the caller's names
    // untouched: "hsmKey" with {"repository", "locator"} gives "hsmKeyRepositoryLocator".
    for (std::string column : columns) {
        column[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(column[0])));
        name += column;
    }
    return name;
}

db_index_definition index_of(const char *table, std::vector<std::string> columns, bool unique) {
    db_index_definition index;
    index.name = index_name(table, columns);
    index.columns = std::move(columns);
    index.unique = unique;
    return index;
}

db_table_definition definition_of(const object_table &table) {
    db_table_definition definition;
    definition.name = table.name;
    definition.columns.push_back({"id", DB_TYPE_PRIMARY_KEY, true});
    definition.columns.push_back({"rev", DB_TYPE_REVISION, true});
    for (const object_column &column : table.columns) {
        definition.columns.push_back({column.name, column.type, true});
    }
    for (const object_index &index : table.indexes) {
        std::vector<std::string> columns = {index.columns[0]};
        // A declared index always has its first column; the second joins only when it is not null.
        if (index.columns[1] != nullptr) columns.emplace_back(index.columns[1]);
        definition.indexes.push_back(index_of(table.name, std::move(columns), index.unique));
    }
    // The reads by a foreign key, the child caches and the associated fetch
    // search every reference column.
    for (const object_column &column : table.columns) {
        // DB_TYPE_ANY marks a foreign key, so each one gets an index such as "zonePolicyId".
        if (column.type == DB_TYPE_ANY) {
            definition.indexes.push_back(index_of(table.name, {column.name}, false));
        }
    }
    return definition;
}

}  // namespace

std::vector<db_table_definition> object_schema() {
    std::vector<db_table_definition> tables;
    for (const object_table *table : kTables) tables.push_back(definition_of(*table));
    return tables;
}
