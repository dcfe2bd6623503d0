// The revision rules every backend shares.
#include "db/db_revision_private.h"

#include <cstring>

// Walks every field instead of stopping at the first match, so that a second revision field is
// caught. That case returns DB_ERROR and leaves *revision_field as it was. No revision field at
// all is not an error: *revision_field becomes NULL.
int db_revision_field(const db_object_t *object, const db_object_field_t **revision_field) {
    if (object == nullptr || revision_field == nullptr) return DB_ERROR;
    const db_object_field_t *found = nullptr;
    for (const db_object_field_t *field = db_object_field_list_begin(object->object_field_list);
         field != nullptr; field = field->next) {
        if (field->type != DB_TYPE_REVISION) continue;
        if (found != nullptr) return DB_ERROR;
        found = field;
    }
    *revision_field = found;
    return DB_OK;
}

const db_clause_t *db_revision_clause(const db_clause_list_t *clause_list,
                                      const db_object_field_t *revision_field) {
    if (revision_field == nullptr) return nullptr;
    for (const db_clause_t *clause = db_clause_list_begin(clause_list); clause != nullptr;
         clause = clause->next) {
        // Matches by field name only and ignores the clause's type and operator. The first clause
        // that names the revision column is taken, whatever its comparison.
        if (clause->field != nullptr && std::strcmp(clause->field, revision_field->name) == 0) {
            return clause;
        }
    }
    return nullptr;
}

int db_revision_next(const db_value_t *expected, int64_t *revision) {
    if (expected == nullptr || revision == nullptr) return DB_ERROR;
    // The sum is taken in unsigned 64 bits, so it cannot overflow as signed arithmetic. An INT32
    // of -1 sign-extends to all ones and becomes 0, and a UINT64 at its largest also becomes 0.
    uint64_t number;
    switch (expected->type) {
        case DB_TYPE_INT32:
            number = static_cast<uint64_t>(static_cast<int64_t>(expected->int32));
            break;
        case DB_TYPE_UINT32:
            number = expected->uint32;
            break;
        case DB_TYPE_INT64:
            number = static_cast<uint64_t>(expected->int64);
            break;
        case DB_TYPE_UINT64:
            number = expected->uint64;
            break;
        default:
            return DB_ERROR;
    }
    *revision = static_cast<int64_t>(number + 1);
    return DB_OK;
}

int db_revision_of_update(const db_object_t *object, const db_clause_list_t *clause_list,
                          const db_object_field_t **revision_field, int64_t *revision) {
    if (revision == nullptr || db_revision_field(object, revision_field) != DB_OK) {
        return DB_ERROR;
    }
    *revision = 0;
    if (*revision_field == nullptr) return DB_OK;
    const db_clause_t *expected = db_revision_clause(clause_list, *revision_field);
    return expected != nullptr ? db_revision_next(&expected->value, revision) : DB_ERROR;
}
