// Internal to the database layer: the mechanics its records share, the texts
// they own and the singly linked lists they join (configuration, clause,
// object field and result lists). A list owns the items it links.
#ifndef VLM_DB_RECORD_PRIVATE_H
#define VLM_DB_RECORD_PRIVATE_H

#include <cstdlib>
#include <cstring>

#include "db/db_error.h"

// A new zeroed record, or NULL when memory is exhausted. Not calloc, which
// skips the allocator's per-thread cache: every request builds field lists,
// clauses, values and results by the dozen.
template <typename Record>
Record *db_new_zeroed() {
    auto *record = static_cast<Record *>(std::malloc(sizeof(Record)));
    if (record != nullptr) *record = Record{};
    return record;
}

// Replaces the owned text in *slot with a copy of `text`; without a text or
// memory for the copy, the old one stays.
inline int db_replace_text(char **slot, const char *text) {
    if (text == nullptr) return DB_ERROR;
    char *copy = strdup(text);
    if (copy == nullptr) return DB_ERROR;
    std::free(*slot);
    *slot = copy;
    return DB_OK;
}

// An item joins one list once: one already linked, or one that still points
// on to others, would tie two lists together and be freed twice.
template <typename Item>
bool db_list_can_link(const Item *item) {
    return item->next == nullptr && !item->linked;
}

// Appends `item` to `list`, counting it where the list keeps a size.
template <typename List, typename Item>
void db_list_append(List *list, Item *item) {
    if (list->end != nullptr) {
        list->end->next = item;
    } else {
        list->begin = item;
    }
    list->end = item;
    item->linked = 1;
    if constexpr (requires(List & counted) { counted.size; }) list->size++;
}

// Frees `item` and every item after it with `free_item`.
template <typename Item, typename Free>
void db_list_free_chain(Item *item, Free free_item) {
    while (item != nullptr) {
        Item *next = item->next;
        free_item(item);
        item = next;
    }
}

#endif
