// The associated fetch: one read per foreign key and per child table for a
// whole list, instead of one per row, linking every item to the records
// it references and filling every item's child caches.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "common/owned.h"
#include "objects/object_description.h"
#include "db/owners.h"

namespace {

// A value in a form that orders and matches as db_value_cmp does: signed
// numbers with signed ones, unsigned with unsigned, texts by their bytes.
// Values of different kinds never match.
struct value_key {
    int kind = 0;
    int64_t number = 0;
    uint64_t unsigned_number = 0;
    const char *text = "";

    explicit value_key(const db_value_t *value) {
        switch (db_value_type(value)) {
            case DB_TYPE_INT32:
                number = value->int32;
                break;
            case DB_TYPE_INT64:
                number = value->int64;
                break;
            case DB_TYPE_UINT32:
                kind = 1;
                unsigned_number = value->uint32;
                break;
            case DB_TYPE_UINT64:
                kind = 1;
                unsigned_number = value->uint64;
                break;
            case DB_TYPE_TEXT:
                kind = 2;
                text = value->text;
                break;
            case DB_TYPE_ENUM:
                kind = 3;
                number = value->enum_value;
                break;
            default:
                kind = 4;
                break;
        }
    }

    friend int compare(const value_key &a, const value_key &b) {
        if (a.kind != b.kind) return a.kind < b.kind ? -1 : 1;
        if (a.number != b.number) return a.number < b.number ? -1 : 1;
        if (a.unsigned_number != b.unsigned_number) {
            return a.unsigned_number < b.unsigned_number ? -1 : 1;
        }
        return std::strcmp(a.text, b.text);
    }
    friend bool operator<(const value_key &a, const value_key &b) { return compare(a, b) < 0; }
    friend bool operator==(const value_key &a, const value_key &b) { return compare(a, b) == 0; }
};

// Records by a key, sorted for lookups.
template <typename Target>
struct keyed {
    value_key key;
    Target target;
    friend bool operator<(const keyed &a, const keyed &b) { return a.key < b.key; }
};

template <typename Target>
const Target *find(const std::vector<keyed<Target>> &index, const db_value_t *value) {
    const keyed<Target> probe{value_key(value), Target{}};
    auto found = std::lower_bound(index.begin(), index.end(), probe);
    return found != index.end() && found->key == probe.key ? &found->target : nullptr;
}

std::vector<object_record *> items_of(const object_list *list) {
    std::vector<object_record *> items;
    for (size_t i = 0; i < list->item_count; ++i) {
        if (list->items[i] != nullptr) items.push_back(list->items[i]);
    }
    return items;
}

// The distinct set values among `values`; an empty one matches no row.
std::vector<const db_value_t *> distinct(std::vector<const db_value_t *> values) {
    std::vector<keyed<const db_value_t *>> sorted;
    for (const db_value_t *value : values) {
        if (db_value_not_empty(value) == DB_OK) sorted.push_back({value_key(value), value});
    }
    std::stable_sort(sorted.begin(), sorted.end());
    std::vector<const db_value_t *> unique;
    for (size_t i = 0; i < sorted.size(); ++i) {
        if (i == 0 || !(sorted[i].key == sorted[i - 1].key) || sorted[i].key.kind == 4) {
            unique.push_back(sorted[i].target);
        }
    }
    return unique;
}

// A new store-mode list of `table` holding every row whose `column` equals
// one of `values`, read in as many statements as their clauses need. The
// list holds its rows as items, without a result list; none, no item array.
object_list *read_matching(const object_table &table, const db_connection_t *connection,
                           const char *column, const std::vector<const db_value_t *> &values) {
    object_list_ptr list(object_list_new(table, connection));
    if (list == nullptr) return nullptr;
    list->object_store = 1;
    list->restart = 1;
    if (values.empty()) return list.release();

    std::vector<object_record_ptr> records;
    // At least one value per read: a read that cannot carry even one fails,
    // and says why, as a read.
    const size_t per_read =
        std::max<size_t>(1, db_object_read_clause_room(list->description->object, column));
    for (size_t start = 0; start < values.size(); start += per_read) {
        db::clause_list_ptr clauses(db_clause_list_new());
        if (clauses == nullptr) return nullptr;
        const size_t end = std::min(values.size(), start + per_read);
        for (size_t i = start; i < end; ++i) {
            if (object_add_clause(clauses.get(), column, DB_CLAUSE_OPERATOR_OR, values[i]) !=
                DB_OK) {
                return nullptr;
            }
        }
        db::result_list_ptr rows(db_object_read(list->description->object, nullptr, clauses.get()));
        if (rows == nullptr) return nullptr;
        while (const db_result_t *row = db_result_list_next(rows.get())) {
            object_record_ptr record(object_new_with(table, object_keep(list->description)));
            if (record == nullptr) {
                object_note_failure(connection, DB_ERROR_KIND_NO_MEMORY,
                                    "no memory for a record of \"%s\"", table.name);
                return nullptr;
            }
            if (object_from_result(record.get(), row) != DB_OK) return nullptr;
            records.push_back(std::move(record));
        }
        // The walk stopped at its last row, or at one that failed.
        if (object_last_kind(connection) != DB_ERROR_KIND_NONE) return nullptr;
    }
    if (!records.empty()) {
        list->items =
            static_cast<object_record **>(std::calloc(records.size(), sizeof(object_record *)));
        if (list->items == nullptr) return nullptr;
        for (object_record_ptr &record : records)
            list->items[list->item_count++] = record.release();
    }
    return list.release();
}

const db_value_t *reference_id(const object_column &column, object_record *record) {
    return &static_cast<object_reference *>(column.member(record))->id;
}

// Fetches the records one foreign key references, keeps them as the list's
// associated list `slot`, and lends each item the one it references.
int fetch_references(object_list *list, const std::vector<object_record *> &items,
                     const object_column &column, size_t slot) {
    std::vector<const db_value_t *> values;
    for (object_record *item : items) values.push_back(reference_id(column, item));
    object_list *associated =
        read_matching(*column.references, db_object_connection(list->description->object), "id",
                      distinct(std::move(values)));
    if (associated == nullptr) return DB_ERROR;
    list->associated[slot] = associated;

    std::vector<keyed<object_record *>> by_id;
    for (size_t i = 0; i < associated->item_count; ++i) {
        by_id.push_back({value_key(&associated->items[i]->id), associated->items[i]});
    }
    std::sort(by_id.begin(), by_id.end());
    for (object_record *item : items) {
        object_reference *reference = static_cast<object_reference *>(column.member(item));
        object_record *const *found = find(by_id, &reference->id);
        if (found != nullptr) reference->borrowed = *found;
    }
    return DB_OK;
}

// Reads the child rows of every item at once and gives each item a cache
// holding exactly its own, in the order they were read.
int fetch_children(object_list *list, const std::vector<object_record *> &items,
                   const object_child &child) {
    std::vector<const db_value_t *> ids;
    std::vector<keyed<size_t>> by_id;
    for (size_t i = 0; i < items.size(); ++i) {
        ids.push_back(&items[i]->id);
        by_id.push_back({value_key(&items[i]->id), i});
    }
    std::sort(by_id.begin(), by_id.end());
    object_list_ptr rows(read_matching(*child.table,
                                       db_object_connection(list->description->object),
                                       child.column, distinct(std::move(ids))));
    if (rows == nullptr) return DB_ERROR;

    const object_column *link = nullptr;
    for (const object_column &column : child.table->columns) {
        if (std::strcmp(column.name, child.column) == 0) link = &column;
    }
    if (link == nullptr || link->type != DB_TYPE_ANY) return DB_ERROR;

    // Rows per item, then each item's rows moved into its new cache.
    std::vector<size_t> owner(rows->item_count, items.size());
    std::vector<size_t> counts(items.size(), 0);
    for (size_t r = 0; r < rows->item_count; ++r) {
        const size_t *found = find(by_id, reference_id(*link, rows->items[r]));
        if (found != nullptr) {
            owner[r] = *found;
            counts[*found]++;
        }
    }
    std::vector<object_list_ptr> caches(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        caches[i].reset(object_list_new_with(*child.table, object_keep(rows->description)));
        if (caches[i] == nullptr) return DB_ERROR;
        caches[i]->object_store = 1;
        caches[i]->restart = 1;
        // A cache without rows has no item array, so that it copies.
        if (counts[i] == 0) continue;
        caches[i]->items =
            static_cast<object_record **>(std::calloc(counts[i], sizeof(object_record *)));
        if (caches[i]->items == nullptr) return DB_ERROR;
    }
    for (size_t r = 0; r < rows->item_count; ++r) {
        if (owner[r] == items.size()) continue;
        object_list *cache = caches[owner[r]].get();
        cache->items[cache->item_count++] = rows->items[r];
        rows->items[r] = nullptr;
    }
    for (size_t i = 0; i < items.size(); ++i) {
        object_list **slot = child.cache(items[i]);
        object_list_free(*slot);
        *slot = caches[i].release();
    }
    return DB_OK;
}

int fetch(object_list *list) {
    for (object_list *&associated : list->associated) {
        object_list_free(associated);
        associated = nullptr;
    }
    // The walk makes every item; only items are linked, so a stream-mode
    // list has nothing to fetch for.
    for (object_record *item = object_list_begin(list); item != nullptr;
         item = object_list_next(list)) {
    }
    if (list->object_store) {
        const std::vector<object_record *> items = items_of(list);
        size_t slot = 0;
        for (const object_column &column : list->table->columns) {
            if (column.type != DB_TYPE_ANY) continue;
            if (fetch_references(list, items, column, slot++) != DB_OK) return DB_ERROR;
        }
        for (const object_child &child : list->table->children) {
            if (items.empty()) break;
            if (fetch_children(list, items, child) != DB_OK) return DB_ERROR;
        }
    }
    list->restart = 1;
    return DB_OK;
}

}  // namespace

int object_list_fetch_associated(object_list *list) {
    if (list == nullptr || !list->associated_fetch || list->description == nullptr ||
        list->result_list == nullptr || list->items != nullptr) {
        return DB_ERROR;
    }
    try {
        return fetch(list);
    } catch (const std::bad_alloc &) {
        return object_note_failure(db_object_connection(list->description->object),
                                   DB_ERROR_KIND_NO_MEMORY, "no memory for an associated fetch");
    }
}
