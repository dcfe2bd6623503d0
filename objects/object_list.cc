// The list operations of every type: reads, both walks, copies.
#include <cstdio>
#include <cstdlib>
#include <new>

#include "common/owned.h"
#include "objects/object_description.h"
#include "db/owners.h"

namespace {

// Frees the stored items according to how they were made. Slots cut from the list's arena
// (items_cut) are unplaced and their memory freed with db_row_memory_free, while records made
// whole are freed with object_free. Afterwards the list has no items and items_cut is false, so
// records a later copy makes are freed whole.
void free_items(object_list *list) {
    for (size_t i = 0; i < list->item_count; ++i) {
        if (list->items_cut) {
            object_unplace(list->items[i]);
            db_row_memory_free(list->items[i]);
        } else {
            object_free(list->items[i]);
        }
    }
    std::free(list->items);
    list->items = nullptr;
    list->item_count = 0;
    list->items_cut = false;
}

// True when the table lacks kStoreMode. Such a list can only stream its rows and never keeps them
// as items.
bool stream_only(const object_list *list) {
    return (list->table->operations & kStoreMode) == 0;
}

// Where a walk ends: at its last item (`why` null), or at one that could
// not be made, for the reason `why` gives. The list keeps it, so that a
// caller tells a walk that ended from one that failed.
object_record *walk_ends(object_list *list, const object_failure *why) {
    // A walk that finished clears the stored failure, so a failure from an earlier walk does not
    // linger.
    list->failure = why != nullptr ? *why : object_failure{};
    return nullptr;
}

// Records a no-memory failure that names the list's table, and ends the walk with null.
object_record *walk_out_of_memory(object_list *list) {
    object_failure why;
    why.kind = DB_ERROR_KIND_NO_MEMORY;
    std::snprintf(why.text, sizeof(why.text), "no memory for a record of \"%s\"",
                  list->table->name);
    return walk_ends(list, &why);
}

// A new record of the list's table on its description, parsed from `row`;
// at the end of the rows, the walk's end.
object_record *parse_new(object_list *list, const db_result_t *row) {
    if (row == nullptr) return walk_ends(list, nullptr);
    // object_new_with takes over the description it gets and releases it on failure, so the list's
    // own reference is passed through object_keep. The returned record belongs to the caller.
    object_record_ptr record(object_new_with(*list->table, object_keep(list->description)));
    if (record == nullptr) return walk_out_of_memory(list);
    object_failure why;
    if (object_parse(record.get(), row, &why) != DB_OK) return walk_ends(list, &why);
    return record.release();
}

// Parses the row into the list's current record, which the list owns and the caller must not free.
// When the table can store, the same record is reparsed row after row, so a pointer from the
// previous step now shows the new row. object_parse drops its old associations when ids differ.
object_record *stream_row(object_list *list, const db_result_t *row) {
    if (row == nullptr) return walk_ends(list, nullptr);
    // A list that cannot store makes a new record for every row.
    if (stream_only(list)) {
        object_free(list->current);
        list->current = nullptr;
    }
    // Made on the first row. For stream-only tables it is made again on each row, since the block
    // above freed it.
    if (list->current == nullptr) {
        list->current = object_new_with(*list->table, object_keep(list->description));
        if (list->current == nullptr) return walk_out_of_memory(list);
    }
    object_failure why;
    if (object_parse(list->current, row, &why) != DB_OK) return walk_ends(list, &why);
    return list->current;
}

// One empty slot per row of the result list, filled with records cut from
// the list's arena as the walk goes: made; none, since the list has no rows
// (the walk's end, recorded); or failed for want of memory (recorded too).
enum class items { made, none, failed };

items make_items(object_list *list) {
    // Without a result list, because nothing was read yet, the count is zero and the walk just
    // ends.
    const size_t rows = list->result_list != nullptr ? db_result_list_size(list->result_list) : 0;
    if (rows == 0) {
        walk_ends(list, nullptr);
        return items::none;
    }
    // calloc leaves every slot null, which store_item reads as not yet parsed. With 4 rows this
    // gives 4 null slots and an item_count of 4.
    list->items = static_cast<object_record **>(std::calloc(rows, sizeof(object_record *)));
    if (list->items == nullptr) {
        walk_out_of_memory(list);
        return items::failed;
    }
    list->item_count = rows;
    // The slots will hold records placed in the arena, so free_items must unplace them rather than
    // object_free them.
    list->items_cut = true;
    return items::made;
}

// The item at `at`, parsed from `row` when the slot is still empty. Slots
// fill in row order, so the walk must not skip rows.
object_record *store_item(object_list *list, size_t at, const db_result_t *row) {
    // A filled slot returns at once and its row is not used. Callers advance the result list only
    // when the slot is empty, which keeps result rows and slots in step.
    if (list->items[at] != nullptr) return list->items[at];
    // A slot whose row was never there: the rows ended early.
    if (row == nullptr) {
        object_failure why;
        why.kind = DB_ERROR_KIND_BAD_ROW;
        std::snprintf(why.text, sizeof(why.text), "the rows of \"%s\" ended before %zu",
                      list->table->name, list->item_count);
        return walk_ends(list, &why);
    }
    // The record's memory comes from the list's arena, sized by the table's record_size.
    void *place = db_row_arena_allocate(&list->records, list->table->record_size);
    if (place == nullptr) return walk_out_of_memory(list);
    object_failure why;
    // object_place does not take a reference to the description, so arena records borrow the
    // list's. That is why object_list_free releases the description only after the items.
    list->items[at] = object_place(*list->table, list->description, place, row, &why);
    if (list->items[at] != nullptr) return list->items[at];
    // On a failed parse object_place has already unplaced the record, so only the raw memory is
    // left to free.
    db_row_memory_free(place);
    return walk_ends(list, &why);
}

// Replaces whatever the list held with a fresh read. Stored items are dropped and restart is
// cleared, since the new items start empty. position is not reset here, because both walk starts
// set it.
int read_into(object_list *list, const db_clause_list_t *clause_list) {
    db_result_list_free(list->result_list);
    list->result_list = nullptr;
    if (list->items != nullptr) {
        free_items(list);
        list->restart = false;
    }
    // The load must succeed: store mode sizes its slots from db_result_list_size up front. On
    // failure the result list stays attached and is freed by the next read or by object_list_free.
    list->result_list = db_object_read(list->description->object, nullptr, clause_list);
    if (list->result_list == nullptr || db_result_list_load_all(list->result_list) != DB_OK) {
        return DB_ERROR;
    }
    // Associated lists are fetched only when asked for through object_list_associated_fetch, and
    // their status becomes the read's.
    return list->associated_fetch ? object_list_fetch_associated(list) : DB_OK;
}

// A list can be read once it has a description, and object_list_new_with never makes a list
// without one.
bool readable(const object_list *list) {
    return list != nullptr && list->description != nullptr;
}

}  // namespace

// Takes over the given description reference: it is released here if the list cannot be allocated,
// otherwise held until object_list_free. A null description yields null, so object_list_new
// returns null when object_shared_description does.
object_list *object_list_new_with(const object_table &table, object_description *description) {
    if (description == nullptr) return nullptr;
    object_list *list = new (std::nothrow) object_list;
    if (list == nullptr) {
        object_release(description);
        return nullptr;
    }
    list->table = &table;
    list->description = description;
    // The arena draws from the description's row pool, and stored items are cut from it.
    db_row_arena_start(&list->records, description->row_pool);
    return list;
}

object_list *object_list_new(const object_table &table, const db_connection_t *connection) {
    return object_list_new_with(table, object_shared_description(table, connection));
}

// Order matters here. Items cut from the arena are unplaced before db_row_arena_end, and the
// description goes last because arena items borrow it.
void object_list_free(object_list *list) {
    if (list == nullptr) return;
    db_result_list_free(list->result_list);
    object_free(list->current);
    free_items(list);
    // Associated lists are owned by this list and are freed recursively.
    for (object_list *associated : list->associated) object_list_free(associated);
    db_row_arena_end(&list->records);
    object_release(list->description);
    delete list;
}

// Switches later walks to stored items. It is refused for stream-only tables, so store mode is
// never set on a list whose table lacks kStoreMode.
int object_list_object_store(object_list *list) {
    if (list == nullptr || stream_only(list)) return DB_ERROR;
    list->object_store = true;
    return DB_OK;
}

// Associated fetching needs store mode, so this turns store mode on first and fails where the
// table cannot store.
int object_list_associated_fetch(object_list *list) {
    if (object_list_object_store(list) != DB_OK) return DB_ERROR;
    list->associated_fetch = true;
    return DB_OK;
}

// The clause list may be null here and is passed to the read as it is; object_list_get_by_clauses
// refuses null.
int object_list_get(object_list *list, const db_clause_list_t *clause_list) {
    return readable(list) ? read_into(list, clause_list) : DB_ERROR;
}

int object_list_get_by_clauses(object_list *list, const db_clause_list_t *clause_list) {
    return readable(list) && clause_list != nullptr ? read_into(list, clause_list) : DB_ERROR;
}

// Builds a one-clause list from the column and source. A failure there is reported through
// unusable_lookup with the table's name.
int object_list_get_by(object_list *list, const object_column *column, const void *source) {
    if (!readable(list) || column == nullptr) return DB_ERROR;
    db::clause_list_ptr clauses(db_clause_list_new());
    if (clauses == nullptr || object_clause(column, clauses.get(), source) == nullptr) {
        return unusable_lookup(list->description, list->table->name);
    }
    return read_into(list, clauses.get());
}

// Makes a list and reads it in one step. On any failure the owning pointer frees the list and null
// is returned.
object_list *object_list_new_get(const object_table &table, const db_connection_t *connection,
                                 const db_clause_list_t *clause_list) {
    if (connection == nullptr) return nullptr;
    object_list_ptr list(object_list_new(table, connection));
    if (list == nullptr || read_into(list.get(), clause_list) != DB_OK) return nullptr;
    return list.release();
}

object_list *object_list_new_get_by_clauses(const object_table &table,
                                            const db_connection_t *connection,
                                            const db_clause_list_t *clause_list) {
    return clause_list != nullptr ? object_list_new_get(table, connection, clause_list) : nullptr;
}

object_list *object_list_new_get_by(const object_table &table, const db_connection_t *connection,
                                    const object_column *column, const void *source) {
    if (connection == nullptr || column == nullptr || source == nullptr) return nullptr;
    // For a reference column, source is a db_value_t id and must be set, or no read is tried.
    if (column->type == DB_TYPE_ANY &&
        db_value_not_empty(static_cast<const db_value_t *>(source)) != DB_OK) {
        return nullptr;
    }
    object_list_ptr list(object_list_new(table, connection));
    if (list == nullptr || object_list_get_by(list.get(), column, source) != DB_OK) return nullptr;
    return list.release();
}

// Starts a walk. In stream mode the returned record is the list's current one. In store mode it is
// slot 0, owned by the list and kept until the list is reread or freed.
object_record *object_list_begin(object_list *list) {
    if (list == nullptr) return nullptr;
    if (!list->object_store) {
        if (list->result_list == nullptr) return walk_ends(list, nullptr);
        return stream_row(list, db_result_list_begin(list->result_list));
    }
    // Items are made on the first walk only, and a second walk reuses the slots already parsed.
    if (list->items == nullptr && make_items(list) != items::made) return nullptr;
    list->position = 0;
    // Starting over answers a pending restart too: else the next call would
    // hand out the first item a second time.
    list->restart = false;
    const db_result_t *row = nullptr;
    // Only an empty slot consumes a row. When slot 0 is already filled, the result list stays
    // where it is.
    if (list->items[0] == nullptr) row = db_result_list_begin(list->result_list);
    return store_item(list, 0, row);
}

// Steps the walk. In store mode position moves over the slots, and a slot is parsed from the next
// row only the first time it is reached. For example, with an item_count of 2 and position 1,
// position becomes 2 and the walk ends with no failure.
object_record *object_list_next(object_list *list) {
    if (list == nullptr) return nullptr;
    if (!list->object_store) {
        if (list->result_list == nullptr) return walk_ends(list, nullptr);
        return stream_row(list, db_result_list_next(list->result_list));
    }
    if (list->items != nullptr) {
        // Set by object_list_copy, so the first step after a copy yields item 0 rather than item
        // 1.
        if (list->restart) {
            list->restart = false;
            list->position = 0;
        } else {
            list->position++;
        }
    } else {
        // Called without a begin: the items are made and the walk starts at slot 0.
        if (make_items(list) != items::made) return nullptr;
        list->position = 0;
    }
    if (list->position >= list->item_count) return walk_ends(list, nullptr);
    const db_result_t *row = nullptr;
    if (list->items[list->position] == nullptr) row = db_result_list_next(list->result_list);
    return store_item(list, list->position, row);
}

// The caller owns the returned record. In stream mode each row gets a fresh record and current is
// left alone. In store mode it is a copy of the stored item, so tables without kCopy yield null.
object_record *object_list_get_begin(object_list *list) {
    if (list == nullptr) return nullptr;
    if (!list->object_store) {
        if (list->result_list == nullptr) return nullptr;
        return parse_new(list, db_result_list_begin(list->result_list));
    }
    return object_new_copy(object_list_begin(list));
}

object_record *object_list_get_next(object_list *list) {
    if (list == nullptr) return nullptr;
    if (!list->object_store) {
        if (list->result_list == nullptr) return nullptr;
        return parse_new(list, db_result_list_next(list->result_list));
    }
    return object_new_copy(object_list_next(list));
}

// A null list sets kind to DB_ERROR_KIND_MISUSE and returns "no list". With no recorded failure
// the kind is DB_ERROR_KIND_NONE and the text is null. The text lives in the list and changes with
// the next walk step.
const char *object_list_failure(const object_list *list, db_error_kind_t *kind) {
    const db_error_kind_t found = list != nullptr ? list->failure.kind : DB_ERROR_KIND_MISUSE;
    if (kind != nullptr) *kind = found;
    if (list == nullptr) return "no list";
    return found != DB_ERROR_KIND_NONE ? list->failure.text : nullptr;
}

// A stored list counts its slots. Otherwise, or before items exist, it counts the rows of the
// result list, and it gives zero when nothing was read.
size_t object_list_size(const object_list *list) {
    if (list == nullptr) return 0;
    if (list->object_store && list->items != nullptr) return list->item_count;
    return list->result_list != nullptr ? db_result_list_size(list->result_list) : 0;
}

// The copy gets its own description reference through object_keep, since object_list_new_with
// takes over what it is given.
object_list *object_list_new_copy(const object_list *list) {
    if (list == nullptr || (list->table->operations & kCopy) == 0) return nullptr;
    object_list_ptr copy(object_list_new_with(*list->table, object_keep(list->description)));
    if (copy == nullptr || object_list_copy(copy.get(), list) != DB_OK) return nullptr;
    return copy.release();
}

// Replaces `to` with a copy of `from`. The checks reject mismatched tables, tables without kCopy
// and a stored source with zero slots. The result list is cloned before anything else, so a
// rejected source or a failed clone leaves `to` unchanged.
int object_list_copy(object_list *to, const object_list *from) {
    if (to == nullptr || from == nullptr || to->table != from->table ||
        (to->table->operations & kCopy) == 0 || (from->items != nullptr && from->item_count == 0)) {
        return DB_ERROR;
    }
    db_result_list_t *results = nullptr;
    if (from->result_list != nullptr) {
        results = db_result_list_clone(from->result_list);
        if (results == nullptr) return DB_ERROR;
    }
    db_result_list_free(to->result_list);
    to->result_list = results;
    // The old items go before the new ones are made. free_items also clears items_cut, so the
    // copied slots, all made whole by object_new_copy or parse_new, are later freed with
    // object_free.
    to->object_store = from->object_store;
    free_items(to);
    if (from->items != nullptr) {
        to->items =
            static_cast<object_record **>(std::calloc(from->item_count, sizeof(object_record *)));
        if (to->items == nullptr) return DB_ERROR;
        to->item_count = from->item_count;
        for (size_t i = 0; i < from->item_count; ++i) {
            // Empty slots in the source were never parsed, and they are filled from rows below.
            if (from->items[i] == nullptr) continue;
            to->items[i] = object_new_copy(from->items[i]);
            if (to->items[i] == nullptr) return DB_ERROR;
        }
        // The rows of a partly walked source are parsed now: the copied
        // result list starts its walk over, so slots left empty would be
        // filled from the wrong rows.
        size_t at = 0;
        for (const db_result_t *row = db_result_list_begin(to->result_list);
             row != nullptr && at < to->item_count; row = db_result_list_next(to->result_list)) {
            if (to->items[at] == nullptr) {
                to->items[at] = parse_new(to, row);
                if (to->items[at] == nullptr) return DB_ERROR;
            }
            ++at;
        }
    }
    // restart makes the first object_list_next yield item 0, and object_list_begin clears it.
    to->position = 0;
    to->restart = true;
    to->associated_fetch = from->associated_fetch;
    // Each associated list is replaced by a deep copy of the source's, or left null where the
    // source has none.
    for (size_t k = 0; k < kMaxReferences; ++k) {
        object_list_free(to->associated[k]);
        to->associated[k] = nullptr;
        if (from->associated[k] != nullptr) {
            to->associated[k] = object_list_new_copy(from->associated[k]);
            if (to->associated[k] == nullptr) return DB_ERROR;
        }
    }
    return DB_OK;
}
