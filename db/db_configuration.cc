// Configuration entries and lists.
#include "db/db_configuration.h"

#include <cstdlib>
#include <cstring>

#include "db/db_record_private.h"

extern "C" {

// calloc zeroes every field, so a new entry has no name, no value and no next, and it is not
// linked. It is NULL when memory runs out.
db_configuration_t *db_configuration_new(void) {
    return static_cast<db_configuration_t *>(std::calloc(1, sizeof(db_configuration_t)));
}

namespace {

// A value may be a password: it is overwritten before its memory goes back.
void free_value(char *value) {
    // NULL is accepted, so an entry whose value was never set can still be freed.
    if (value == nullptr) return;
    // explicit_bzero overwrites the strlen bytes of the text, and the compiler may not drop it as
    // a dead store before the free.
    explicit_bzero(value, std::strlen(value));
    std::free(value);
}

}  // namespace

// Only this entry is freed; next is not followed. A list frees its chain through
// db_list_free_chain.
void db_configuration_free(db_configuration_t *configuration) {
    if (configuration == nullptr) return;
    std::free(configuration->name);
    // The value goes through free_value so that a password is wiped. The name is freed plainly.
    free_value(configuration->value);
    std::free(configuration);
}

// The stored copy is lent out and stays valid until the next set_value or free of this entry.
const char *db_configuration_value(const db_configuration_t *configuration) {
    return configuration != nullptr ? configuration->value : nullptr;
}

int db_configuration_set_name(db_configuration_t *configuration, const char *name) {
    return configuration != nullptr ? db_replace_text(&configuration->name, name) : DB_ERROR;
}

int db_configuration_set_value(db_configuration_t *configuration, const char *value) {
    // A NULL value is refused, so once a value is set, this call never puts it back to NULL.
    if (configuration == nullptr || value == nullptr) return DB_ERROR;
    // The copy is made before the old value is wiped. If strdup fails, the entry keeps its old
    // value untouched.
    char *copy = strdup(value);
    if (copy == nullptr) return DB_ERROR;
    free_value(configuration->value);
    configuration->value = copy;
    return DB_OK;
}

int db_configuration_not_empty(const db_configuration_t *configuration) {
    // Only NULL counts as missing, so a name or value of "" still makes the entry complete.
    return configuration != nullptr && configuration->name != nullptr &&
                   configuration->value != nullptr
               ? DB_OK
               : DB_ERROR;
}

db_configuration_list_t *db_configuration_list_new(void) {
    return static_cast<db_configuration_list_t *>(std::calloc(1, sizeof(db_configuration_list_t)));
}

void db_configuration_list_free(db_configuration_list_t *configuration_list) {
    if (configuration_list == nullptr) return;
    db_list_free_chain(configuration_list->begin, db_configuration_free);
    std::free(configuration_list);
}

int db_configuration_list_add(db_configuration_list_t *configuration_list,
                              db_configuration_t *configuration) {
    // Completeness is checked before linking. On any DB_ERROR the caller still owns the entry and
    // must free it.
    if (configuration_list == nullptr || db_configuration_not_empty(configuration) != DB_OK) {
        return DB_ERROR;
    }
    if (!db_list_can_link(configuration)) return DB_ERROR;
    db_list_append(configuration_list, configuration);
    return DB_OK;
}

const db_configuration_t *db_configuration_list_find(
    const db_configuration_list_t *configuration_list, const char *name) {
    if (configuration_list == nullptr || name == nullptr) return nullptr;
    // The scan runs from begin, and the first match wins. With two "backend" entries holding a and
    // then b, this returns the entry holding a.
    for (const db_configuration_t *configuration = configuration_list->begin;
         configuration != nullptr; configuration = configuration->next) {
        // strcmp makes the match exact and case-sensitive. Entries without a name are skipped.
        if (configuration->name != nullptr && std::strcmp(configuration->name, name) == 0) {
            return configuration;
        }
    }
    return nullptr;
}

}  // extern "C"
