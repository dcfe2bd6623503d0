// The database the object model tests run on: the project's schema
// (scripts/testdb.sql, or scripts/testdb-postgresql.sql on PostgreSQL) in a
// fresh store, and a configured, connected db_connection_t on it. Tests
// that only go through the object model take a database from
// test_backends(), so that another backend joins them by adding its
// factory there.
#ifndef VLM_TESTS_OBJECTS_OBJECT_DATABASE_H
#define VLM_TESTS_OBJECTS_OBJECT_DATABASE_H

#include <memory>
#include <string>
#include <vector>

#include "db/db.h"

namespace objects_test {

class test_database {
  public:
    virtual ~test_database() = default;
    virtual const char *backend() const = 0;
    // Connected; owned by the database.
    virtual db_connection_t *connection() const = 0;
    // Runs SQL directly on the store, past the layer, to plant rows the
    // object model would refuse or to empty a table. False on failure.
    virtual bool exec(const std::string &sql) = 0;
    // Another session that locks the tables against every reader and
    // writer until the returned holder goes (SQLite locks the whole file).
    virtual std::shared_ptr<void> lock(const std::vector<std::string> &tables) = 0;
};

struct backend_factory {
    const char *name;
    std::unique_ptr<test_database> (*make)();
};
const std::vector<backend_factory> &test_backends();

// A fresh SQLite file in a private temporary folder; a timeout above 0 is
// the connection's "timeout" entry (seconds a request waits for a lock).
std::unique_ptr<test_database> make_sqlite_database(int timeout = 0);
// A fresh database on the test run's PostgreSQL server.
std::unique_ptr<test_database> make_postgresql_database(int timeout = 0);

// The ids of a table's rows in id order, read through the database layer.
std::vector<long long> row_ids(const db_connection_t *connection, const char *table);

// An INT32 value (the form of ids read back) for id lookups.
class id_value {
  public:
    explicit id_value(long long id);
    ~id_value();
    id_value(const id_value &) = delete;
    id_value &operator=(const id_value &) = delete;
    const db_value_t *get() const { return value_; }

  private:
    db_value_t *value_;
};

}  // namespace objects_test

#endif
