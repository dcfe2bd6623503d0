// Internal to the object model: how one table is described, and the record
// and list layouts every type shares. A per-type file describes its table
// once, as a constant array of columns read like the schema:
//
//     constexpr object_column kKeyStateColumns[] = {
//         reference<&key_state::key_data>("keyDataId", kKeyDataTable),
//         enumeration<&key_state::type>("type", kKeyStateTypes, -1),
//         ...
//         column<&key_state::ttl>("ttl")};
//
// and the generic operations (object_engine.h) do the rest. Every table
// starts with "id" (primary key) and "rev" (revision), held in the record
// header; a column array lists the columns after them, in schema order.
#ifndef VLM_OBJECTS_OBJECT_TABLE_H
#define VLM_OBJECTS_OBJECT_TABLE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <type_traits>

#include "db/db.h"
#include "db/db_row_memory_private.h"

struct object_table;

// The database layer's description of a table on one connection. It never
// changes once built, so the connection's records and lists share it (the
// connection keeps one per table, object_description.h), a list with the
// records it makes and a copy with its source; the last user frees it. It
// may outlive its connection, for the records and lists that hold it. Users
// may sit on different threads (a record handed out by a list), hence the
// atomic count.
struct object_description {
    db_object_t *object = nullptr;
    std::atomic<int> users{1};
    // The memory the connection keeps for its reads, kept: where the lists
    // on this description cut their records from.
    db_row_pool *row_pool = nullptr;
};

// The first member of every record type: its table, its description and the
// two columns every table has. id and rev stay empty until a row is parsed.
// Record types are standard-layout structs that start with this header, so
// a record's pointer and its header's convert into each other.
struct object_record {
    const object_table *table = nullptr;
    object_description *description = nullptr;
    db_value_t id{};
    db_value_t rev{};
};

// A foreign key and the record it references: `borrowed` points into an
// associated list of the list the record belongs to (never freed here),
// `held` is the record's own copy (freed with it).
struct object_reference {
    db_value_t id{};
    object_record *borrowed = nullptr;
    object_record *held = nullptr;
};

// Most foreign keys of one table ("keyDependency" has three).
constexpr size_t kMaxReferences = 3;

// Why a parse or a walk failed: the kind and one line naming the table, the
// row's id and the column.
struct object_failure {
    db_error_kind_t kind = DB_ERROR_KIND_NONE;
    char text[240] = "";
};

// One list layout for every type. In stream mode `current` is refilled for
// each row; in store mode `items` holds one record per row, made on the
// first walk. A list filled by the associated fetch may hold items without
// a result list; an empty one has no item array at all. The items a walk
// makes are cut from the list's own `records` and borrow the list's
// description; items put in by other means (copies, the fetch) are
// allocated one by one, and a list never holds both kinds.
struct object_list {
    const object_table *table = nullptr;
    object_description *description = nullptr;
    db_result_list_t *result_list = nullptr;
    object_record *current = nullptr;
    bool object_store = false;
    object_record **items = nullptr;
    size_t item_count = 0;
    // Where a walk's items are cut from (set when they were); its chunks
    // come from the description's pool and go back as the list frees them.
    db_row_arena records{};
    bool items_cut = false;
    size_t position = 0;
    bool restart = false;
    bool associated_fetch = false;
    // One per foreign key, in column order; filled by the associated fetch.
    object_list *associated[kMaxReferences] = {};
    // Why the last walk ended before its last item. Kept by the list, not
    // its connection: a list may be walked on another thread while its
    // connection serves the next request.
    object_failure failure;
};

// Where a column's value lives in a record.
using member_address = void *(*)(object_record *record);
// Where a child cache lives in a record.
using cache_address = object_list **(*)(object_record *record);

// One column after "id" and "rev". The type says the member's C form:
// DB_TYPE_ANY an object_reference, DB_TYPE_UINT32 a uint32_t, DB_TYPE_INT32
// an int32_t, DB_TYPE_ENUM an int from `enum_set`, DB_TYPE_TEXT an owned
// char pointer.
struct object_column {
    const char *name;
    db_type_t type;
    member_address member;
    const db_enum_t *enum_set = nullptr;
    const object_table *references = nullptr;  // DB_TYPE_ANY: the table referenced
    long long initial_number = 0;              // what a new record holds
    const char *initial_text = nullptr;        // copied into a new record; else null
    // Parsed leniently: a value that does not convert leaves 0 and the
    // row still reads.
    bool lenient = false;
};

// A cached list of the rows of another table whose `column` holds this
// record's id.
struct object_child {
    const object_table *table;
    const char *column;
    cache_address cache;
};

// The operations a type offers beyond its reads, lookups and walks; the
// generic code refuses the others.
enum object_operation : unsigned {
    kCreate = 1u << 0,
    kUpdate = 1u << 1,
    kDelete = 1u << 2,
    kCount = 1u << 3,
    kCopy = 1u << 4,       // record and list copies
    kStoreMode = 1u << 5,  // the list can switch to store mode (else stream only)
};

// An index of the key database beside those of the foreign keys (every
// reference column has one): the columns a lookup searches by, and whether
// the database holds each value (or pair) once.
struct object_index {
    const char *columns[2];  // the second may be null
    bool unique;
};

struct object_table {
    const char *name;
    std::span<const object_column> columns;
    std::span<const object_child> children;
    unsigned operations;
    // The size of one record, and a fresh one made at `at` (memory of that
    // size, malloc's or a store-mode list's block). Records need no
    // destructor: freeing the memory ends them.
    size_t record_size;
    object_record *(*place_record)(void *at);
    std::span<const object_index> indexes = {};
};

// The eight tables, each defined in its type's file.
extern const object_table kHsmKeyTable;
extern const object_table kKeyDataTable;
extern const object_table kKeyStateTable;
extern const object_table kKeyDependencyTable;
extern const object_table kPolicyTable;
extern const object_table kPolicyKeyTable;
extern const object_table kDatabaseVersionTable;
extern const object_table kZoneTable;

// Building descriptions from member pointers ------------------------------

template <typename Class, typename Member>
Class class_of(Member Class::*);
template <typename Class, typename Member>
Member type_of(Member Class::*);

template <auto Member>
using member_class = decltype(class_of(Member));
template <auto Member>
using member_type = decltype(type_of(Member));

template <auto Member>
void *member_of(object_record *record) {
    return &(reinterpret_cast<member_class<Member> *>(record)->*Member);
}

template <auto Cache>
object_list **cache_of(object_record *record) {
    return &(reinterpret_cast<member_class<Cache> *>(record)->*Cache);
}

// An unsigned, signed or text column, typed by its member. constexpr, not
// consteval: clang 14 refuses a consteval call that passes on a parameter
// of the consteval forms below, which the libFuzzer build compiles.
template <auto Member>
constexpr object_column column(const char *name) {
    using type = member_type<Member>;
    static_assert(std::is_same_v<type, uint32_t> || std::is_same_v<type, int32_t> ||
                      std::is_same_v<type, char *>,
                  "column<> takes uint32_t, int32_t and char * members");
    constexpr db_type_t db_type = std::is_same_v<type, uint32_t>  ? DB_TYPE_UINT32
                                  : std::is_same_v<type, int32_t> ? DB_TYPE_INT32
                                                                  : DB_TYPE_TEXT;
    return {name, db_type, &member_of<Member>};
}

// A number column whose new records hold `initially`.
template <auto Member>
consteval object_column column(const char *name, long long initially) {
    object_column described = column<Member>(name);
    described.initial_number = initially;
    return described;
}

// A text column whose new records hold a copy of `initially`.
template <auto Member>
consteval object_column column(const char *name, const char *initially) {
    static_assert(std::is_same_v<member_type<Member>, char *>, "a text initial value");
    object_column described = column<Member>(name);
    described.initial_text = initially;
    return described;
}

// An unsigned column read leniently.
template <auto Member>
consteval object_column lenient(const char *name) {
    static_assert(std::is_same_v<member_type<Member>, uint32_t>, "lenient columns are unsigned");
    object_column described = column<Member>(name);
    described.lenient = true;
    return described;
}

template <auto Member>
consteval object_column enumeration(const char *name, const db_enum_t *enum_set, int initially) {
    static_assert(std::is_same_v<member_type<Member>, int>, "enumerations are int members");
    object_column described{name, DB_TYPE_ENUM, &member_of<Member>, enum_set};
    described.initial_number = initially;
    return described;
}

template <auto Member>
consteval object_column reference(const char *name, const object_table &to) {
    static_assert(std::is_same_v<member_type<Member>, object_reference>,
                  "foreign keys are object_reference members");
    return {name, DB_TYPE_ANY, &member_of<Member>, nullptr, &to};
}

template <auto Cache>
consteval object_child child(const object_table &table, const char *column) {
    static_assert(std::is_same_v<member_type<Cache>, object_list *>, "caches are object_list *");
    return {&table, column, &cache_of<Cache>};
}

template <typename Record>
object_record *place_record_of(void *at) {
    return &(new (at) Record{})->header;
}

template <typename Record>
consteval object_table table(const char *name, std::span<const object_column> columns,
                             std::span<const object_child> children, unsigned operations,
                             std::span<const object_index> indexes = {}) {
    static_assert(std::is_standard_layout_v<Record> && offsetof(Record, header) == 0,
                  "a record starts with its object_record header");
    static_assert(std::is_trivially_destructible_v<Record>,
                  "a record's memory is freed without a destructor");
    static_assert(alignof(Record) <= alignof(std::max_align_t), "malloc's alignment suffices");
    return {name, columns, children, operations, sizeof(Record), &place_record_of<Record>, indexes};
}

#endif
