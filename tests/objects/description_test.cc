// Each table's description against the schema itself: the columns of
// PRAGMA table_info in order, with a text column exactly where the
// description has one, and every foreign key and child cache naming a
// column that exists.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <string>
#include <vector>

#include "objects/object_table.h"
#include "tests/fixtures/temp_dir.h"

namespace objects_test {
namespace {

// A column as the schema declares it. The defaulted == compares name and type, so two vectors
// compare column by column, in order.
struct schema_column {
    std::string name;
    std::string type;
    bool operator==(const schema_column &) const = default;
};

std::vector<schema_column> table_info(sqlite3 *db, const char *table) {
    std::vector<schema_column> columns;
    sqlite3_stmt *statement = nullptr;
    const std::string sql = std::string("PRAGMA table_info(\"") + table + "\")";
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        columns.push_back({reinterpret_cast<const char *>(sqlite3_column_text(statement, 1)),
                           reinterpret_cast<const char *>(sqlite3_column_text(statement, 2))});
    }
    sqlite3_finalize(statement);
    return columns;
}

std::vector<schema_column> described(const object_table &table) {
    // What a description implies: id and rev first, then each described column in order. Only text
    // columns map to TEXT; every other type, enums and references included, maps to INTEGER.
    std::vector<schema_column> columns = {{"id", "INTEGER"}, {"rev", "INTEGER"}};
    for (const object_column &column : table.columns) {
        columns.push_back({column.name, column.type == DB_TYPE_TEXT ? "TEXT" : "INTEGER"});
    }
    return columns;
}

// Linear search by name; null when the table has no such column.
const object_column *named(const object_table &table, const char *name) {
    for (const object_column &column : table.columns) {
        if (std::strcmp(column.name, name) == 0) return &column;
    }
    return nullptr;
}

TEST(Descriptions, MatchTheSchema) {
    vlm_test::TempDir dir;
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("schema.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(db, vlm_test::read_file(VLM_TESTDB_SQL).c_str(), nullptr, nullptr, nullptr),
        SQLITE_OK);
    const struct {
        const object_table *table;
        // The expected count includes id and rev, hence the + 2 below.
        size_t columns;
    } tables[] = {{&kHsmKeyTable, 13},         {&kKeyDataTable, 16}, {&kKeyStateTable, 8},
                  {&kKeyDependencyTable, 6},   {&kPolicyTable, 36},  {&kPolicyKeyTable, 12},
                  {&kDatabaseVersionTable, 3}, {&kZoneTable, 20}};
    for (const auto &[table, columns] : tables) {
        SCOPED_TRACE(table->name);
        EXPECT_EQ(described(*table), table_info(db, table->name));
        EXPECT_EQ(table->columns.size() + 2, columns);
        for (const object_column &column : table->columns) {
            // A column is a reference exactly when its type is DB_TYPE_ANY, and an enum exactly
            // when it is DB_TYPE_ENUM.
            EXPECT_EQ(column.type == DB_TYPE_ANY, column.references != nullptr) << column.name;
            EXPECT_EQ(column.type == DB_TYPE_ENUM, column.enum_set != nullptr) << column.name;
        }
        // Each child cache names a column of the child table, and that column must refer back to
        // this table.
        for (const object_child &child : table->children) {
            const object_column *link = named(*child.table, child.column);
            ASSERT_NE(link, nullptr) << child.column;
            EXPECT_EQ(link->references, table) << child.table->name << "." << child.column;
        }
    }
    sqlite3_close(db);
}

}  // namespace
}  // namespace objects_test
