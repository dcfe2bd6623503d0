// Object fields and object field lists: the column descriptions of a table.
#include <cstdlib>

#include "db/db_object.h"
#include "db/owners.h"
#include "db/db_record_private.h"

extern "C" {

db_object_field_t *db_object_field_new(void) {
    // A zeroed field has NULL next and linked 0, so it can join a list once it has a name and
    // type.
    return db_new_zeroed<db_object_field_t>();
}

db_object_field_t *db_object_field_clone(const db_object_field_t *from_object_field) {
    // Name and enum set are copied as pointers and stay borrowed by both fields. The clone starts
    // unlinked, so it can join another list.
    if (from_object_field == nullptr) return nullptr;
    db_object_field_t *object_field = db_object_field_new();
    if (object_field == nullptr) return nullptr;
    object_field->name = from_object_field->name;
    object_field->type = from_object_field->type;
    object_field->enum_set = from_object_field->enum_set;
    return object_field;
}

int db_object_field_copy(db_object_field_t *object_field,
                         const db_object_field_t *from_object_field) {
    if (object_field == nullptr || from_object_field == nullptr) return DB_ERROR;
    // A field inside a list keeps its description. Both members are tested because the last field
    // of a list has NULL next yet is linked.
    if (object_field->next != nullptr || object_field->linked) return DB_ERROR;
    object_field->name = from_object_field->name;
    object_field->type = from_object_field->type;
    object_field->enum_set = from_object_field->enum_set;
    return DB_OK;
}

void db_object_field_free(db_object_field_t *object_field) {
    // Only the record is freed: name and enum set are borrowed. The call does not follow next, so
    // list fields are freed by the list.
    std::free(object_field);
}

const char *db_object_field_name(const db_object_field_t *object_field) {
    return object_field != nullptr ? object_field->name : nullptr;
}

db_type_t db_object_field_type(const db_object_field_t *object_field) {
    // A missing field reads as DB_TYPE_EMPTY, the same type db_object_field_not_empty rejects.
    return object_field != nullptr ? object_field->type : DB_TYPE_EMPTY;
}

const db_object_field_t *db_object_field_next(const db_object_field_t *object_field) {
    return object_field != nullptr ? object_field->next : nullptr;
}

int db_object_field_set_name(db_object_field_t *object_field, const char *name) {
    if (object_field == nullptr || name == nullptr) return DB_ERROR;
    object_field->name = name;
    return DB_OK;
}

int db_object_field_set_type(db_object_field_t *object_field, db_type_t type) {
    // DB_TYPE_EMPTY is refused, so this setter cannot bring a field back to having no type.
    if (object_field == nullptr || type == DB_TYPE_EMPTY) return DB_ERROR;
    object_field->type = type;
    return DB_OK;
}

int db_object_field_set_enum_set(db_object_field_t *object_field, const db_enum_t *enum_set) {
    // The type must be set first: setting the enum set before DB_TYPE_ENUM fails. A NULL enum set
    // is accepted but leaves the field incomplete.
    if (object_field == nullptr || object_field->type != DB_TYPE_ENUM) return DB_ERROR;
    object_field->enum_set = enum_set;
    return DB_OK;
}

int db_object_field_not_empty(const db_object_field_t *object_field) {
    // A field is complete with a name, a type other than DB_TYPE_EMPTY, and, for ENUM, an enum
    // set. The answer is DB_OK or DB_ERROR, not a truth value.
    if (object_field == nullptr || object_field->name == nullptr ||
        object_field->type == DB_TYPE_EMPTY) {
        return DB_ERROR;
    }
    if (object_field->type == DB_TYPE_ENUM && object_field->enum_set == nullptr) return DB_ERROR;
    return DB_OK;
}

db_object_field_list_t *db_object_field_list_new(void) {
    return db_new_zeroed<db_object_field_list_t>();
}

db_object_field_list_t *db_object_field_list_clone(
    const db_object_field_list_t *from_object_field_list) {
    if (from_object_field_list == nullptr) return nullptr;
    // The new list stays with its owner until the copy succeeds, and is released only then.
    db::object_field_list_ptr object_field_list(db_object_field_list_new());
    if (object_field_list == nullptr) return nullptr;
    if (db_object_field_list_copy(object_field_list.get(), from_object_field_list) != DB_OK) {
        return nullptr;
    }
    return object_field_list.release();
}

int db_object_field_list_copy(db_object_field_list_t *object_field_list,
                              const db_object_field_list_t *from_object_field_list) {
    if (object_field_list == nullptr || from_object_field_list == nullptr) return DB_ERROR;
    // The target must be empty by both measures, a first field and a count.
    if (object_field_list->begin != nullptr || object_field_list->size) return DB_ERROR;
    for (const db_object_field_t *from = from_object_field_list->begin; from != nullptr;
         from = from->next) {
        // Each field is cloned before it is appended. If a clone or an append fails, the fields
        // appended so far stay in the target list.
        db::object_field_ptr object_field(db_object_field_clone(from));
        if (object_field == nullptr ||
            db_object_field_list_add(object_field_list, object_field.get()) != DB_OK) {
            return DB_ERROR;
        }
        // The field is released only after the list has taken it, so it is neither leaked nor
        // freed twice.
        object_field.release();  // the list owns it now
    }
    return DB_OK;
}

void db_object_field_list_free(db_object_field_list_t *object_field_list) {
    if (object_field_list == nullptr) return;
    // The chain is walked from begin and each field is freed on its own, since
    // db_object_field_free does not follow next.
    db_list_free_chain(object_field_list->begin, db_object_field_free);
    std::free(object_field_list);
}

int db_object_field_list_add(db_object_field_list_t *object_field_list,
                             db_object_field_t *object_field) {
    // Only complete fields join; an ENUM field without an enum set is refused.
    if (object_field_list == nullptr || db_object_field_not_empty(object_field) != DB_OK) {
        return DB_ERROR;
    }
    // A field already in a list, or one that still points to further fields, is refused.
    if (!db_list_can_link(object_field)) return DB_ERROR;
    // Appending marks the field linked and raises size, since this list keeps a count.
    db_list_append(object_field_list, object_field);
    return DB_OK;
}

const db_object_field_t *db_object_field_list_begin(
    const db_object_field_list_t *object_field_list) {
    return object_field_list != nullptr ? object_field_list->begin : nullptr;
}

size_t db_object_field_list_size(const db_object_field_list_t *object_field_list) {
    // A NULL list reports 0 fields, just like an empty list.
    return object_field_list != nullptr ? object_field_list->size : 0;
}

}  // extern "C"
