// Configuration entries and lists.
#include "db/db_configuration.h"

#include <cstdlib>
#include <cstring>

namespace {

// Replaces an owned text with a copy of `text`; the old one stays on failure.
int replace_text(char **slot, const char *text) {
    if (!text) return DB_ERROR;
    char *copy = strdup(text);
    if (!copy) return DB_ERROR;
    std::free(*slot);
    *slot = copy;
    return DB_OK;
}

}  // namespace

extern "C" {

db_configuration_t *db_configuration_new(void) {
    return static_cast<db_configuration_t *>(std::calloc(1, sizeof(db_configuration_t)));
}

void db_configuration_free(db_configuration_t *configuration) {
    if (!configuration) return;
    std::free(configuration->name);
    std::free(configuration->value);
    std::free(configuration);
}

const char *db_configuration_value(const db_configuration_t *configuration) {
    return configuration ? configuration->value : nullptr;
}

int db_configuration_set_name(db_configuration_t *configuration, const char *name) {
    return configuration ? replace_text(&configuration->name, name) : DB_ERROR;
}

int db_configuration_set_value(db_configuration_t *configuration, const char *value) {
    return configuration ? replace_text(&configuration->value, value) : DB_ERROR;
}

int db_configuration_not_empty(const db_configuration_t *configuration) {
    return configuration && configuration->name && configuration->value ? DB_OK : DB_ERROR;
}

db_configuration_list_t *db_configuration_list_new(void) {
    return static_cast<db_configuration_list_t *>(std::calloc(1, sizeof(db_configuration_list_t)));
}

void db_configuration_list_free(db_configuration_list_t *configuration_list) {
    if (!configuration_list) return;
    db_configuration_t *configuration = configuration_list->begin;
    while (configuration) {
        db_configuration_t *next = configuration->next;
        db_configuration_free(configuration);
        configuration = next;
    }
    std::free(configuration_list);
}

int db_configuration_list_add(db_configuration_list_t *configuration_list,
                              db_configuration_t *configuration) {
    if (!configuration_list || db_configuration_not_empty(configuration) != DB_OK) return DB_ERROR;
    if (configuration->next || configuration->linked) return DB_ERROR;
    if (configuration_list->end) {
        configuration_list->end->next = configuration;
    } else {
        configuration_list->begin = configuration;
    }
    configuration_list->end = configuration;
    configuration->linked = 1;
    return DB_OK;
}

const db_configuration_t *db_configuration_list_find(
    const db_configuration_list_t *configuration_list, const char *name) {
    if (!configuration_list || !name) return nullptr;
    for (const db_configuration_t *configuration = configuration_list->begin; configuration;
         configuration = configuration->next) {
        if (configuration->name && !std::strcmp(configuration->name, name)) return configuration;
    }
    return nullptr;
}

}  // extern "C"
