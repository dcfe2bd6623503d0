// A connection of the database layer made from configuration entries
// ("backend", "file" or "host", "port", ...), connected at once; owns its
// configuration list. A benchmark exits with a message when it cannot
// connect.
#ifndef VLM_BENCH_COMMON_LAYER_CONNECTION_H
#define VLM_BENCH_COMMON_LAYER_CONNECTION_H

#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "db/db.h"

namespace bench {

class layer_connection {
  public:
    explicit layer_connection(const std::map<std::string, std::string> &entries)
        : list_(db_configuration_list_new()), connection_(db_connection_new()) {
        for (const auto &[name, value] : entries) {
            db_configuration_t *entry = db_configuration_new();
            db_configuration_set_name(entry, name.c_str());
            db_configuration_set_value(entry, value.c_str());
            db_configuration_list_add(list_, entry);
        }
        db_connection_set_configuration_list(connection_, list_);
        if (db_connection_setup(connection_) != DB_OK ||
            db_connection_connect(connection_) != DB_OK) {
            std::fprintf(stderr, "%s: cannot connect through the layer\n",
                         program_invocation_short_name);
            std::exit(1);
        }
    }
    ~layer_connection() {
        db_connection_free(connection_);
        db_configuration_list_free(list_);
    }
    layer_connection(const layer_connection &) = delete;
    layer_connection &operator=(const layer_connection &) = delete;
    db_connection_t *get() const { return connection_; }

  private:
    db_configuration_list_t *list_;
    db_connection_t *connection_;
};

}  // namespace bench

#endif
