// The stores the backend conformance suite runs against: a database of
// either backend with the project's schema (scripts/testdb.sql or
// scripts/testdb-postgresql.sql) and a table "numbers" of every integer
// kind, reached through the configuration entries a program would use.
#ifndef VLM_TESTS_DB_BACKEND_STORES_H
#define VLM_TESTS_DB_BACKEND_STORES_H

#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/owners.h"

namespace db_test {

using entry_map = std::map<std::string, std::string>;

class store {
  public:
    virtual ~store() = default;
    virtual const char *backend() const = 0;
    // Every entry a connection needs, "backend" included.
    virtual entry_map entries() const = 0;
    // Runs SQL on the store past the layer; false on failure.
    virtual bool exec(const std::string &sql) = 0;
    // Another session that locks `table` against every reader and writer
    // until the returned holder goes (SQLite locks the whole file).
    virtual std::shared_ptr<void> lock(const std::string &table) = 0;
};

struct store_factory {
    const char *name;
    std::unique_ptr<store> (*make)();
};
// SQLite first, then PostgreSQL.
const std::vector<store_factory> &all_stores();
// Test parameters print as their store's name.
void PrintTo(const store_factory &factory, std::ostream *out);

// A connection made from configuration entries, as a program makes it.
class layer_connection {
  public:
    explicit layer_connection(const entry_map &entries);
    // Setup and connect.
    int open();
    db_connection_t *get() const { return connection_.get(); }

  private:
    // The connection goes first: it borrows the list.
    db::configuration_list_ptr configuration_list_;
    db::connection_ptr connection_;
};

}  // namespace db_test

#endif
