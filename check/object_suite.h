// The engine of storecheck's object model suites. Each suite walks one
// record of one table through its life against "test.db": new object, set
// and read back every field, create the row, find it by clauses, count it,
// list it in both list modes, read it by id or by a column, change it,
// update it, read it again, compare it, delete it and check it is gone.
// The steps are written once here; a constant object_type per table says
// what differs (its fields and sample values, its clause builders, the
// operations it has), and the suite's check list names the steps in its
// order.
//
// The checks of a suite build on each other through the suite's state:
// plain pointers (see check_registry.h on CUnit's longjmp), each freed by
// the check that ends its life or by the suite's clean-up, which frees
// whatever a check that ended early left behind.
#ifndef VLM_CHECK_OBJECT_SUITE_H
#define VLM_CHECK_OBJECT_SUITE_H

#include <CUnit/CUnit.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <type_traits>

#include "check/check_registry.h"
#include "check/test_db_connection.h"
#include "db/db.h"

// "set fields" writes round 1 of the sample values, "change object" round
// 2: numbers 1 and 2, texts "<name> 1" and "<name> 2", the last and the
// first value of each enumeration.
constexpr int kSetRound = 1;
constexpr int kChangeRound = 2;

enum class field_kind { foreign_key, number, signed_number, text, enumeration, text_choice };

// One settable member. `getter` names the member in failure reports; a
// member without a getter is set but never checked.
template <class R>
struct object_field {
    const char *getter;
    field_kind kind;
    int (*set_key)(R *, const db_value_t *) = nullptr;
    const db_value_t *(*get_key)(const R *) = nullptr;
    int (*set_number)(R *, uint32_t) = nullptr;
    uint32_t (*get_number)(const R *) = nullptr;
    int (*set_signed)(R *, int32_t) = nullptr;
    int32_t (*get_signed)(const R *) = nullptr;
    // Texts; for an enumeration its text getter, for a choice its setter.
    int (*set_text)(R *, const char *) = nullptr;
    const char *(*get_text)(const R *) = nullptr;
    const char *samples[2] = {};
    int (*set_enum)(R *, int) = nullptr;
    int (*get_enum)(const R *) = nullptr;
    // An enumeration's values in table order and, with a text getter, their
    // texts; a choice's texts.
    std::span<const int> values = {};
    std::span<const char *const> texts = {};
};

template <class R>
consteval object_field<R> key_field(const char *getter, int (*set)(R *, const db_value_t *),
                                    const db_value_t *(*get)(const R *)) {
    object_field<R> field{getter, field_kind::foreign_key};
    field.set_key = set;
    field.get_key = get;
    return field;
}

template <class R>
consteval object_field<R> number_field(const char *getter, int (*set)(R *, uint32_t),
                                       uint32_t (*get)(const R *)) {
    object_field<R> field{getter, field_kind::number};
    field.set_number = set;
    field.get_number = get;
    return field;
}

template <class R>
consteval object_field<R> signed_field(const char *getter, int (*set)(R *, int32_t),
                                       int32_t (*get)(const R *)) {
    object_field<R> field{getter, field_kind::signed_number};
    field.set_signed = set;
    field.get_signed = get;
    return field;
}

template <class R>
consteval object_field<R> text_field(const char *getter, int (*set)(R *, const char *),
                                     const char *(*get)(const R *), const char *set_sample,
                                     const char *change_sample) {
    object_field<R> field{getter, field_kind::text};
    field.set_text = set;
    field.get_text = get;
    field.samples[0] = set_sample;
    field.samples[1] = change_sample;
    return field;
}

template <class R>
consteval object_field<R> enum_field(const char *getter, int (*set)(R *, int),
                                     int (*get)(const R *), std::span<const int> values,
                                     const char *(*get_text)(const R *) = nullptr,
                                     std::span<const char *const> texts = {}) {
    object_field<R> field{getter, field_kind::enumeration};
    field.set_enum = set;
    field.get_enum = get;
    field.values = values;
    field.get_text = get_text;
    field.texts = texts;
    return field;
}

// An enumeration set and read only by its texts.
template <class R>
consteval object_field<R> choice_field(const char *getter, int (*set)(R *, const char *),
                                       const char *(*get)(const R *),
                                       std::span<const char *const> texts) {
    object_field<R> field{getter, field_kind::text_choice};
    field.set_text = set;
    field.get_text = get;
    field.texts = texts;
    return field;
}

// A column of the table, in table order, with the clause builder the suite
// uses for it on the record's own value; null where it uses none.
template <class R>
struct object_column_clause {
    const char *column;
    db_clause_t *(*clause)(db_clause_list_t *clause_list, const R *record);
};

// What a record type offers the suite. Null operations are those the type
// or the suite does without.
template <class R, class L>
struct object_type {
    R *(*make)(const db_connection_t *);
    void (*release)(R *);
    const char *release_pass;
    L *(*make_list)(const db_connection_t *);
    void (*release_list)(L *);
    const char *release_list_pass;
    std::span<const object_field<R>> fields = {};
    std::span<const object_column_clause<R>> columns = {};

    int (*create)(R *) = nullptr;
    int (*update)(R *) = nullptr;
    int (*remove)(R *) = nullptr;
    int (*count)(R *, const db_clause_list_t *, size_t *) = nullptr;
    int (*compare)(const R *, const R *) = nullptr;
    const db_value_t *(*id)(const R *) = nullptr;
    int (*get_by_id)(R *, const db_value_t *) = nullptr;
    // The lookup by a text column and the values it finds before and after
    // the change.
    int (*get_by_column)(R *, const char *) = nullptr;
    const char *column_values[2] = {};

    int (*list_get)(L *) = nullptr;
    L *(*list_new_get)(const db_connection_t *) = nullptr;
    int (*list_get_by_clauses)(L *, const db_clause_list_t *) = nullptr;
    L *(*list_new_get_by_clauses)(const db_connection_t *, const db_clause_list_t *) = nullptr;
    // Read by clauses a second time, with an empty clause list.
    bool clauses_again_without = false;
    int (*list_object_store)(L *) = nullptr;
    R *(*list_begin)(L *) = nullptr;
    R *(*list_next)(L *) = nullptr;
    R *(*list_get_begin)(L *) = nullptr;
    R *(*list_get_next)(L *) = nullptr;
};

// Records one check whose condition is told as "<getter>(object) <what>".
inline void assert_field(bool ok, const char *getter, const char *what, unsigned int line,
                         bool fatal = false) {
    char condition[192];
    std::snprintf(condition, sizeof condition, "%s(object) %s", getter, what);
    CU_assertImplementation(ok ? CU_TRUE : CU_FALSE, line, condition, __FILE__, "",
                            fatal ? CU_TRUE : CU_FALSE);
}

// Records one check of a column, told as "column "<name>": <what>".
inline void assert_column(bool ok, const char *column, const char *what, unsigned int line) {
    char condition[192];
    std::snprintf(condition, sizeof condition, "column \"%s\": %s", column, what);
    CU_assertImplementation(ok ? CU_TRUE : CU_FALSE, line, condition, __FILE__, "", CU_FALSE);
}

// A passed check named by a text, for the frees that end a record's life
// (CU_PASS takes only a literal).
inline void pass(const char *what, unsigned int line) {
    CU_assertImplementation(CU_TRUE, line, what, __FILE__, "", CU_FALSE);
}

// Where a read by id takes its id from: the first row "list objects" saw,
// or a fresh id 1 (the first row of an empty table).
enum class id_from { listed, fresh };

template <const auto &type>
struct object_suite {
    using type_t = std::remove_cvref_t<decltype(type)>;
    using record_t = std::remove_pointer_t<decltype(type.make(nullptr))>;
    using list_t = std::remove_pointer_t<decltype(type.make_list(nullptr))>;

    struct suite_state {
        test_db_connection test_db;
        record_t *object;
        list_t *object_list;
        db_clause_list_t *clause_list;
        db_value_t id;
        db_value_t key;       // every foreign key: 1
        db_value_t fresh_id;  // 1
        // Made and freed within one check.
        record_t *local;
        record_t *taken;
        list_t *scratch_list;
        // The forms an id takes: 32-bit numbers for SQLite, 64-bit ones
        // for a backend that would want them.
        bool sqlite_ids;
        bool wide_ids;
    };
    static inline suite_state state{};

    static const db_connection_t *connection() { return state.test_db.connection; }

    static void free_record(record_t **slot) {
        type.release(*slot);
        *slot = nullptr;
    }
    static void free_list(list_t **slot) {
        type.release_list(*slot);
        *slot = nullptr;
    }

    static int init() {
        if (!test_db_is_closed(&state.test_db)) return kSuiteFailed;
        if (!configure_test_db(&state.test_db, test_step) ||
            !connect_test_db(&state.test_db, test_step)) {
            close_test_db(&state.test_db);
            return kSuiteFailed;
        }
        state.sqlite_ids = true;
        state.wide_ids = false;
        return kSuiteReady;
    }

    // Records and lists first: they were made on the connection.
    static int clean() {
        free_record(&state.object);
        free_record(&state.local);
        free_record(&state.taken);
        free_list(&state.object_list);
        free_list(&state.scratch_list);
        close_test_db(&state.test_db);
        db_value_reset(&state.id);
        db_value_reset(&state.key);
        db_value_reset(&state.fresh_id);
        free_slot<db_clause_list_free>(&state.clause_list);
        return kSuiteReady;
    }

    static CU_pSuite add(const char *name, std::span<const check_case> cases) {
        return add_check_suite(name, init, clean, cases.data(), cases.size());
    }

    // An id or foreign key: the number 1 in the form the backend uses.
    static void make_id(db_value_t *value) {
        db_value_reset(value);
        if (state.sqlite_ids) CU_ASSERT(db_value_from_int32(value, 1) == DB_OK);
        if (state.wide_ids) CU_ASSERT(db_value_from_uint64(value, 1) == DB_OK);
    }

    // Steps ------------------------------------------------------------------

    static void new_object() {
        free_record(&state.object);
        free_list(&state.object_list);
        CU_ASSERT_PTR_NOT_NULL_FATAL((state.object = type.make(connection())));
        CU_ASSERT_PTR_NOT_NULL_FATAL((state.object_list = type.make_list(connection())));
    }

    static void set_field(const object_field<record_t> &field, int round) {
        record_t *object = state.object;
        const unsigned number = static_cast<unsigned>(round);
        char what[96];
        switch (field.kind) {
            case field_kind::foreign_key:
                assert_field(field.set_key(object, &state.key) == DB_OK, field.getter, "set to 1",
                             __LINE__);
                return;
            case field_kind::number:
                std::snprintf(what, sizeof what, "set to %u", number);
                assert_field(field.set_number(object, number) == DB_OK, field.getter, what,
                             __LINE__);
                return;
            case field_kind::signed_number:
                std::snprintf(what, sizeof what, "set to %d", round);
                assert_field(field.set_signed(object, round) == DB_OK, field.getter, what,
                             __LINE__);
                return;
            case field_kind::text: {
                const char *sample = field.samples[round - 1];
                std::snprintf(what, sizeof what, "set to \"%s\"", sample);
                assert_field(field.set_text(object, sample) == DB_OK, field.getter, what, __LINE__);
                return;
            }
            case field_kind::enumeration: {
                // Every value in table order, so that the last one stays;
                // the change sets the first.
                const size_t count = round == kSetRound ? field.values.size() : 1;
                for (size_t i = 0; i < count; ++i) {
                    std::snprintf(what, sizeof what, "set to %d", field.values[i]);
                    assert_field(field.set_enum(object, field.values[i]) == DB_OK, field.getter,
                                 what, __LINE__);
                }
                return;
            }
            case field_kind::text_choice: {
                const size_t count = round == kSetRound ? field.texts.size() : 1;
                for (size_t i = 0; i < count; ++i) {
                    std::snprintf(what, sizeof what, "set to \"%s\"", field.texts[i]);
                    assert_field(field.set_text(object, field.texts[i]) == DB_OK, field.getter,
                                 what, __LINE__);
                }
                return;
            }
        }
    }

    static void check_text(const char *getter, const char *text, const char *expected) {
        char what[96];
        assert_field(text != nullptr, getter, "is not NULL", __LINE__, true);
        std::snprintf(what, sizeof what, "is \"%s\"", expected);
        assert_field(std::strcmp(text, expected) == 0, getter, what, __LINE__);
    }

    static void check_field(const object_field<record_t> &field, int round) {
        const record_t *object = state.object;
        char what[96];
        switch (field.kind) {
            case field_kind::foreign_key: {
                int order = -1;
                assert_field(db_value_cmp(field.get_key(object), &state.key, &order) == DB_OK,
                             field.getter, "compares with 1", __LINE__);
                assert_field(order == 0, field.getter, "is 1", __LINE__);
                return;
            }
            case field_kind::number:
                std::snprintf(what, sizeof what, "is %d", round);
                assert_field(field.get_number(object) == static_cast<uint32_t>(round), field.getter,
                             what, __LINE__);
                return;
            case field_kind::signed_number:
                std::snprintf(what, sizeof what, "is %d", round);
                assert_field(field.get_signed(object) == round, field.getter, what, __LINE__);
                return;
            case field_kind::text:
                check_text(field.getter, field.get_text(object), field.samples[round - 1]);
                return;
            case field_kind::enumeration: {
                if (field.get_enum == nullptr) return;
                const size_t at = round == kSetRound ? field.values.size() - 1 : 0;
                std::snprintf(what, sizeof what, "is %d", field.values[at]);
                assert_field(field.get_enum(object) == field.values[at], field.getter, what,
                             __LINE__);
                if (field.get_text != nullptr) {
                    check_text(field.getter, field.get_text(object), field.texts[at]);
                }
                return;
            }
            case field_kind::text_choice: {
                const size_t at = round == kSetRound ? field.texts.size() - 1 : 0;
                check_text(field.getter, field.get_text(object), field.texts[at]);
                return;
            }
        }
    }

    template <int round>
    static void set_fields() {
        CU_ASSERT_PTR_NOT_NULL_FATAL(state.object);
        make_id(&state.key);
        for (const object_field<record_t> &field : type.fields) set_field(field, round);
    }

    // "get fields", "verify fields" and their forms after the change.
    template <int round>
    static void check_fields() {
        CU_ASSERT_PTR_NOT_NULL_FATAL(state.object);
        make_id(&state.key);
        for (const object_field<record_t> &field : type.fields) check_field(field, round);
    }

    static void create_object() { CU_ASSERT_FATAL(type.create(state.object) == DB_OK); }

    static void new_clause_list() {
        free_slot<db_clause_list_free>(&state.clause_list);
        CU_ASSERT_PTR_NOT_NULL_FATAL((state.clause_list = db_clause_list_new()));
    }

    // Reads the list and a new one by the current clause list; each must
    // give a first row.
    static void read_by_clauses() {
        CU_ASSERT(type.list_get_by_clauses(state.object_list, state.clause_list) == DB_OK);
        CU_ASSERT_PTR_NOT_NULL(type.list_next(state.object_list));
        if (type.list_new_get_by_clauses == nullptr) return;
        free_list(&state.scratch_list);
        state.scratch_list = type.list_new_get_by_clauses(connection(), state.clause_list);
        CU_ASSERT_PTR_NOT_NULL(state.scratch_list);
        CU_ASSERT_PTR_NOT_NULL(type.list_next(state.scratch_list));
        free_list(&state.scratch_list);
    }

    static void object_clauses() {
        new_clause_list();
        for (const object_column_clause<record_t> &column : type.columns) {
            if (column.clause == nullptr) continue;
            assert_column(column.clause(state.clause_list, state.object) != nullptr, column.column,
                          "clause is not NULL", __LINE__);
        }
        read_by_clauses();
        if (type.clauses_again_without) {
            new_clause_list();
            read_by_clauses();
        }
    }

    static void object_count() {
        size_t count = 0;
        CU_ASSERT(type.count(state.object, nullptr, &count) == DB_OK);
        CU_ASSERT(count == 1);
        for (const object_column_clause<record_t> &column : type.columns) {
            new_clause_list();
            if (column.clause != nullptr) {
                assert_column(column.clause(state.clause_list, state.object) != nullptr,
                              column.column, "clause is not NULL", __LINE__);
            }
            count = 0;
            assert_column(type.count(state.object, state.clause_list, &count) == DB_OK,
                          column.column, "count succeeds", __LINE__);
            assert_column(count == 1, column.column, "count is 1", __LINE__);
        }
    }

    static void list_objects() {
        record_t *item = nullptr;
        CU_ASSERT_FATAL(type.list_get(state.object_list) == DB_OK);
        CU_ASSERT_PTR_NOT_NULL_FATAL((item = type.list_next(state.object_list)));
        db_value_reset(&state.id);
        CU_ASSERT_FATAL(db_value_copy(&state.id, type.id(item)) == DB_OK);
        CU_ASSERT_PTR_NOT_NULL_FATAL(type.list_begin(state.object_list));
        CU_ASSERT_FATAL(type.list_get(state.object_list) == DB_OK);
        free_record(&state.taken);
        CU_ASSERT_PTR_NOT_NULL_FATAL((state.taken = type.list_get_next(state.object_list)));
        free_record(&state.taken);
        if (type.list_get_begin != nullptr) {
            CU_ASSERT_PTR_NOT_NULL_FATAL((state.taken = type.list_get_begin(state.object_list)));
            free_record(&state.taken);
        }
        free_list(&state.scratch_list);
        state.scratch_list = type.list_new_get(connection());
        CU_ASSERT_PTR_NOT_NULL(state.scratch_list);
        CU_ASSERT_PTR_NOT_NULL(type.list_next(state.scratch_list));
        free_list(&state.scratch_list);
    }

    // "list objects (store)" and "list objects (associated)": a new list,
    // in store mode or not, read in full.
    template <bool store>
    static void list_objects_in_mode() {
        free_list(&state.scratch_list);
        CU_ASSERT_PTR_NOT_NULL_FATAL((state.scratch_list = type.make_list(connection())));
        if constexpr (store) {
            CU_ASSERT_FATAL(type.list_object_store(state.scratch_list) == DB_OK);
        }
        CU_ASSERT_FATAL(type.list_get(state.scratch_list) == DB_OK);
        CU_ASSERT_PTR_NOT_NULL_FATAL(type.list_next(state.scratch_list));
        CU_ASSERT_PTR_NOT_NULL_FATAL(type.list_begin(state.scratch_list));
        if (type.list_get_begin != nullptr) {
            free_record(&state.taken);
            CU_ASSERT_PTR_NOT_NULL_FATAL((state.taken = type.list_get_begin(state.scratch_list)));
            free_record(&state.taken);
        }
        free_list(&state.scratch_list);
    }

    template <id_from source>
    static void read_by_id() {
        const db_value_t *id = &state.id;
        if constexpr (source == id_from::fresh) {
            make_id(&state.fresh_id);
            id = &state.fresh_id;
        }
        CU_ASSERT_FATAL(type.get_by_id(state.object, id) == DB_OK);
    }

    template <int round>
    static void read_by_column() {
        CU_ASSERT_FATAL(type.get_by_column(state.object, type.column_values[round - 1]) == DB_OK);
    }

    static void update_object() { CU_ASSERT_FATAL(type.update(state.object) == DB_OK); }

    // A record with nothing set; where the type compares, it must differ.
    static void compare_objects() {
        free_record(&state.local);
        CU_ASSERT_PTR_NOT_NULL_FATAL((state.local = type.make(connection())));
        if (type.compare != nullptr) CU_ASSERT(type.compare(state.object, state.local) != 0);
        free_record(&state.local);
    }

    // A type without delete leaves its row; the check passes.
    static void delete_object() {
        if (type.remove == nullptr) {
            CU_PASS("the row stays");
            return;
        }
        CU_ASSERT_FATAL(type.remove(state.object) == DB_OK);
    }

    // With "list objects", the list is read again; without, it still holds
    // the read of "object clauses", whose only row was returned there.
    template <bool read_again>
    static void list_to_verify_delete() {
        if constexpr (read_again) {
            CU_ASSERT_FATAL(type.list_get(state.object_list) == DB_OK);
        }
        CU_ASSERT_PTR_NULL(type.list_next(state.object_list));
    }

    static void end_test() {
        if (state.object != nullptr) {
            free_record(&state.object);
            pass(type.release_pass, __LINE__);
        }
        if (state.object_list != nullptr) {
            free_list(&state.object_list);
            pass(type.release_list_pass, __LINE__);
        }
    }

    static void only_pass() { CU_PASS("nothing to check"); }
};

#endif
