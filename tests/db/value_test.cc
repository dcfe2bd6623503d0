// Values and value sets.
#include <gtest/gtest.h>

#include <cstring>

#include "db/owners.h"

namespace {

// Enum set shared by the enum kinds and the lookup tests. The entry with a null name ends the
// list. Value 2 pairs with "enum2", which expect_contents checks through enum_text.
const db_enum_t kEnumSet[] = {{"enum1", 1}, {"enum2", 2}, {"enum3", 3}, {nullptr, 0}};

// Returns a fresh value owned by db::value_ptr. A failed allocation is recorded as a non-fatal
// failure, and the null pointer is still handed back to the caller.
db::value_ptr make_value() {
    db::value_ptr value(db_value_new());
    EXPECT_NE(value, nullptr);
    return value;
}

// One value of every value type, built by a setter.
struct value_kind {
    // Label passed to SCOPED_TRACE, so a failure names the kind it happened in.
    const char *name;
    // The type that db_value_type must report once set has run.
    db_type_t type;
    // Setter that must succeed on an empty value and fail on a filled one.
    // EveryKindSurvivesSetReadCopyAndCompare relies on both.
    int (*set)(db_value_t *);
};

// One entry per non-empty type. Each setter writes a fixed number or text that expect_contents
// compares against, so changing a value here means changing the matching case there as well.
const value_kind kKinds[] = {
    {"int32", DB_TYPE_INT32, [](db_value_t *v) { return db_value_from_int32(v, -12345); }},
    {"uint32", DB_TYPE_UINT32, [](db_value_t *v) { return db_value_from_uint32(v, 12345); }},
    {"int64", DB_TYPE_INT64,
     [](db_value_t *v) { return db_value_from_int64(v, INT64_C(-9223372036854775800)); }},
    {"uint64", DB_TYPE_UINT64,
     [](db_value_t *v) { return db_value_from_uint64(v, UINT64_C(17446744073709551615)); }},
    {"text", DB_TYPE_TEXT, [](db_value_t *v) { return db_value_from_text(v, "test"); }},
    {"enum", DB_TYPE_ENUM, [](db_value_t *v) { return db_value_from_enum_value(v, 2, kEnumSet); }},
};

// Reads the value back through the reader of its type and checks the
// number or text it was set to.
void expect_contents(const value_kind &kind, const db_value_t *value) {
    // Dispatches on the declared type, not the stored one, so a value holding some other type
    // fails the ASSERT of the expected reader. Each case checks both the copying reader
    // db_value_to_* and the pointer accessor db_value_*.
    switch (kind.type) {
        case DB_TYPE_INT32: {
            db_type_int32_t n = 0;
            // If the reader fails, ASSERT leaves the helper. The dereference of the accessor's
            // pointer two lines down is therefore only reached when the type matched.
            ASSERT_EQ(db_value_to_int32(value, &n), DB_OK);
            EXPECT_EQ(n, -12345);
            EXPECT_EQ(*db_value_int32(value), -12345);
            break;
        }
        case DB_TYPE_UINT32: {
            db_type_uint32_t n = 0;
            ASSERT_EQ(db_value_to_uint32(value, &n), DB_OK);
            EXPECT_EQ(n, 12345u);
            EXPECT_EQ(*db_value_uint32(value), 12345u);
            break;
        }
        case DB_TYPE_INT64: {
            db_type_int64_t n = 0;
            ASSERT_EQ(db_value_to_int64(value, &n), DB_OK);
            EXPECT_EQ(n, INT64_C(-9223372036854775800));
            EXPECT_EQ(*db_value_int64(value), INT64_C(-9223372036854775800));
            break;
        }
        case DB_TYPE_UINT64: {
            db_type_uint64_t n = 0;
            ASSERT_EQ(db_value_to_uint64(value, &n), DB_OK);
            EXPECT_EQ(n, UINT64_C(17446744073709551615));
            EXPECT_EQ(*db_value_uint64(value), UINT64_C(17446744073709551615));
            break;
        }
        case DB_TYPE_TEXT: {
            // Stops the case when the accessor gives no text, before the copying reader is tried.
            ASSERT_NE(db_value_text(value), nullptr);
            EXPECT_STREQ(db_value_text(value), "test");
            char *text = nullptr;
            // The reader hands back a string that text_ptr frees. The check after it shows this is
            // a separate buffer from the value's own text.
            ASSERT_EQ(db_value_to_text(value, &text), DB_OK);
            const db::text_ptr copy(text);
            EXPECT_STREQ(copy.get(), "test");
            EXPECT_NE(copy.get(), db_value_text(value));
            break;
        }
        case DB_TYPE_ENUM: {
            int n = 0;
            // db_value_enum_value reads the stored number with no set. db_value_to_enum_value then
            // resolves it against kEnumSet. n is reset in between so the second read cannot pass
            // on the first one's result.
            ASSERT_EQ(db_value_enum_value(value, &n), DB_OK);
            EXPECT_EQ(n, 2);
            n = 0;
            ASSERT_EQ(db_value_to_enum_value(value, &n, kEnumSet), DB_OK);
            EXPECT_EQ(n, 2);
            EXPECT_STREQ(value->enum_text, "enum2");
            break;
        }
        default:
            // A kind added to kKinds without a case here fails the test instead of passing
            // unchecked.
            FAIL() << "unexpected kind";
    }
}

// A fresh value is EMPTY: its accessors return null and db_value_not_empty gives DB_ERROR. A null
// value pointer is answered the same way as an empty value by both queries.
TEST(DbValue, NewValueIsEmpty) {
    db::value_ptr value = make_value();
    EXPECT_EQ(db_value_type(value.get()), DB_TYPE_EMPTY);
    EXPECT_EQ(db_value_not_empty(value.get()), DB_ERROR);
    EXPECT_EQ(db_value_text(value.get()), nullptr);
    EXPECT_EQ(db_value_int32(value.get()), nullptr);
    EXPECT_EQ(db_value_type(nullptr), DB_TYPE_EMPTY);
    EXPECT_EQ(db_value_not_empty(nullptr), DB_ERROR);
}

// For each kind: set, read back, refuse a second set, copy, compare equal, refuse a copy into a
// filled value, mark the primary key, then reset. The copy checks need the value still set. The
// reset comes last, so the final set proves the value can be reused.
TEST(DbValue, EveryKindSurvivesSetReadCopyAndCompare) {
    for (const value_kind &kind : kKinds) {
        SCOPED_TRACE(kind.name);
        db::value_ptr value = make_value();
        db::value_ptr copy = make_value();
        ASSERT_EQ(kind.set(value.get()), DB_OK);
        EXPECT_EQ(db_value_type(value.get()), kind.type);
        EXPECT_EQ(db_value_not_empty(value.get()), DB_OK);
        expect_contents(kind, value.get());

        // A second set without reset fails and changes nothing.
        EXPECT_EQ(kind.set(value.get()), DB_ERROR);
        // Reading again after the refused set shows the first contents are intact.
        expect_contents(kind, value.get());

        // copy is still empty here, which db_value_copy needs. The later copy into the now-filled
        // copy is refused.
        ASSERT_EQ(db_value_copy(copy.get(), value.get()), DB_OK);
        EXPECT_EQ(db_value_type(copy.get()), kind.type);
        expect_contents(kind, copy.get());
        // Seeded with 99 so an equal comparison must actually write 0.
        int result = 99;
        ASSERT_EQ(db_value_cmp(value.get(), copy.get(), &result), DB_OK);
        EXPECT_EQ(result, 0);

        // Copy into a non-empty value fails.
        EXPECT_EQ(db_value_copy(copy.get(), value.get()), DB_ERROR);

        // The primary key mark: refused for ENUM, carried by copy, cleared
        // by reset.
        const bool markable = kind.type != DB_TYPE_ENUM;
        // ENUM refuses the mark, so its copy carries 0. Every other kind accepts it, and its copy
        // carries 1. This shows db_value_copy takes the mark along with the contents.
        EXPECT_EQ(db_value_set_primary_key(value.get()), markable ? DB_OK : DB_ERROR);
        db::value_ptr marked = make_value();
        ASSERT_EQ(db_value_copy(marked.get(), value.get()), DB_OK);
        EXPECT_EQ(marked->primary_key, markable ? 1 : 0);

        // Reset clears type, primary_key, text and enum_text. The same setter that was refused
        // earlier then succeeds.
        db_value_reset(value.get());
        EXPECT_EQ(db_value_type(value.get()), DB_TYPE_EMPTY);
        EXPECT_EQ(value->primary_key, 0);
        EXPECT_EQ(value->text, nullptr);
        EXPECT_EQ(value->enum_text, nullptr);
        EXPECT_EQ(kind.set(value.get()), DB_OK);
    }
}

// Each reader and accessor succeeds only for its own type. For a TEXT value, the four number
// readers fail and the four number accessors return null. An ENUM value is refused by all five
// readers and accessors, since none is for ENUM.
TEST(DbValue, ReadersRefuseEveryOtherType) {
    for (const value_kind &kind : kKinds) {
        SCOPED_TRACE(kind.name);
        db::value_ptr value = make_value();
        ASSERT_EQ(kind.set(value.get()), DB_OK);
        // Outputs start at 7 so a reader that writes on failure is caught below.
        db_type_int32_t i32 = 7;
        db_type_uint32_t u32 = 7;
        db_type_int64_t i64 = 7;
        db_type_uint64_t u64 = 7;
        // Starts null because db_value_to_text refuses an output that already points somewhere, as
        // the next test shows.
        char *text = nullptr;
        EXPECT_EQ(db_value_to_int32(value.get(), &i32) == DB_OK, kind.type == DB_TYPE_INT32);
        EXPECT_EQ(db_value_to_uint32(value.get(), &u32) == DB_OK, kind.type == DB_TYPE_UINT32);
        EXPECT_EQ(db_value_to_int64(value.get(), &i64) == DB_OK, kind.type == DB_TYPE_INT64);
        EXPECT_EQ(db_value_to_uint64(value.get(), &u64) == DB_OK, kind.type == DB_TYPE_UINT64);
        EXPECT_EQ(db_value_to_text(value.get(), &text) == DB_OK, kind.type == DB_TYPE_TEXT);
        // Frees the text only when the TEXT reader filled it. For other kinds it stays null.
        const db::text_ptr copy(text);
        EXPECT_EQ(db_value_int32(value.get()) != nullptr, kind.type == DB_TYPE_INT32);
        EXPECT_EQ(db_value_uint32(value.get()) != nullptr, kind.type == DB_TYPE_UINT32);
        EXPECT_EQ(db_value_int64(value.get()) != nullptr, kind.type == DB_TYPE_INT64);
        EXPECT_EQ(db_value_uint64(value.get()) != nullptr, kind.type == DB_TYPE_UINT64);
        EXPECT_EQ(db_value_text(value.get()) != nullptr, kind.type == DB_TYPE_TEXT);
        // Failed readers leave their output untouched.
        if (kind.type != DB_TYPE_INT32) {
            EXPECT_EQ(i32, 7);
        }
        if (kind.type != DB_TYPE_INT64) {
            EXPECT_EQ(i64, 7);
        }
    }
}

// db_value_to_text refuses an output that already points at a buffer and leaves that pointer as it
// was. Given a null output, it fills in a copy that outlives the value, as the read after
// value.reset() shows.
TEST(DbValue, ToTextNeedsEmptyOutputAndGivesIndependentCopy) {
    db::value_ptr value = make_value();
    ASSERT_EQ(db_value_from_text(value.get(), "text"), DB_OK);
    char other[] = "x";
    char *busy = other;
    EXPECT_EQ(db_value_to_text(value.get(), &busy), DB_ERROR);
    EXPECT_EQ(busy, other);

    char *text = nullptr;
    ASSERT_EQ(db_value_to_text(value.get(), &text), DB_OK);
    const db::text_ptr copy(text);
    value.reset();
    EXPECT_STREQ(copy.get(), "text");
}

// The length caps the copy, but a NUL inside the first length bytes ends it sooner. "abcdef" with
// 3 stores "abc", and "abc" with 10 also stores "abc". A zero length or a null text fails and
// leaves the value EMPTY.
TEST(DbValue, FromTextLength) {
    struct test_case {
        const char *text;
        size_t length;
        int status;
        const char *stored;
    };
    const test_case cases[] = {
        {"abcdef", 3, DB_OK, "abc"}, {"abc", 10, DB_OK, "abc"},  // NUL comes first
        {"abc", 3, DB_OK, "abc"},    {"abc", 0, DB_ERROR, nullptr}, {nullptr, 3, DB_ERROR, nullptr},
    };
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.length);
        db::value_ptr value = make_value();
        EXPECT_EQ(db_value_from_text_length(value.get(), c.text, c.length), c.status);
        if (c.stored != nullptr) {
            EXPECT_STREQ(db_value_text(value.get()), c.stored);
        } else {
            EXPECT_EQ(db_value_type(value.get()), DB_TYPE_EMPTY);
        }
    }
    // The plain text setter refuses null text just as the length variant does.
    EXPECT_EQ(db_value_from_text(make_value().get(), nullptr), DB_ERROR);
}

// An empty value sorts before any set one and equals another empty value. Signed types compare
// across widths, and unsigned types compare across widths. Signed against unsigned, number against
// text, and enum against any other type are refused. For example, int32 5 against int64 1<<40
// gives -1, and UINT32_MAX against 1 gives 1, so uint32 is not compared as signed.
TEST(DbValue, CompareMatrix) {
    // Builders of the operands; nullptr stands for an empty value.
    using value_setter = int (*)(db_value_t *);
    struct test_case {
        const char *name;
        value_setter a;
        value_setter b;
        int status;
        int result;
    };
    const value_setter empty = nullptr;
    const value_setter i32_minus1 = [](db_value_t *v) { return db_value_from_int32(v, -1); };
    const value_setter i32_5 = [](db_value_t *v) { return db_value_from_int32(v, 5); };
    const value_setter i64_minus1 = [](db_value_t *v) { return db_value_from_int64(v, -1); };
    const value_setter i64_big = [](db_value_t *v) {
        return db_value_from_int64(v, INT64_C(1) << 40);
    };
    const value_setter u32_max = [](db_value_t *v) { return db_value_from_uint32(v, UINT32_MAX); };
    const value_setter u32_1 = [](db_value_t *v) { return db_value_from_uint32(v, 1); };
    const value_setter u64_max32 = [](db_value_t *v) {
        return db_value_from_uint64(v, UINT32_MAX);
    };
    const value_setter u64_big = [](db_value_t *v) { return db_value_from_uint64(v, UINT64_MAX); };
    const value_setter text_a = [](db_value_t *v) { return db_value_from_text(v, "a"); };
    const value_setter text_c = [](db_value_t *v) { return db_value_from_text(v, "c"); };
    const value_setter text_high = [](db_value_t *v) { return db_value_from_text(v, "\xff"); };
    const value_setter enum_1 = [](db_value_t *v) {
        return db_value_from_enum_value(v, 1, kEnumSet);
    };
    const value_setter enum_3 = [](db_value_t *v) {
        return db_value_from_enum_value(v, 3, kEnumSet);
    };
    const test_case cases[] = {
        {"empty empty", empty, empty, DB_OK, 0},
        {"empty int", empty, i32_5, DB_OK, -1},
        {"empty text", empty, text_a, DB_OK, -1},
        {"empty enum", empty, enum_1, DB_OK, -1},
        {"int empty", i32_5, empty, DB_OK, 1},
        {"int32 less", i32_minus1, i32_5, DB_OK, -1},
        {"int32 greater", i32_5, i32_minus1, DB_OK, 1},
        {"int32 int64 equal", i32_minus1, i64_minus1, DB_OK, 0},
        {"int64 int32 equal", i64_minus1, i32_minus1, DB_OK, 0},
        {"int32 int64 less", i32_5, i64_big, DB_OK, -1},
        {"int64 int32 greater", i64_big, i32_5, DB_OK, 1},
        {"uint32 unsigned", u32_max, u32_1, DB_OK, 1},
        {"uint32 uint64 equal", u32_max, u64_max32, DB_OK, 0},
        {"uint64 uint32 greater", u64_big, u32_max, DB_OK, 1},
        {"uint32 uint64 less", u32_1, u64_big, DB_OK, -1},
        {"enum", enum_1, enum_3, DB_OK, -1},
        {"int32 uint32", i32_5, u32_1, DB_ERROR, 42},
        {"int64 uint64", i64_minus1, u64_big, DB_ERROR, 42},
        {"int32 text", i32_5, text_a, DB_ERROR, 42},
        {"enum int32", enum_1, i32_5, DB_ERROR, 42},
        {"text enum", text_a, enum_1, DB_ERROR, 42},
    };
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.name);
        db::value_ptr a = make_value();
        db::value_ptr b = make_value();
        // A null setter leaves that operand empty.
        if (c.a != nullptr) {
            ASSERT_EQ(c.a(a.get()), DB_OK);
        }
        if (c.b != nullptr) {
            ASSERT_EQ(c.b(b.get()), DB_OK);
        }
        // Seeded with 42. Every refused case lists 42 as its result, so a refusal must leave
        // result untouched.
        int result = 42;
        EXPECT_EQ(db_value_cmp(a.get(), b.get(), &result), c.status);
        EXPECT_EQ(result, c.result);
    }

    // Texts pass the byte comparison's result through, unsigned bytes.
    db::value_ptr a = make_value();
    db::value_ptr c = make_value();
    db::value_ptr high = make_value();
    ASSERT_EQ(text_a(a.get()), DB_OK);
    ASSERT_EQ(text_c(c.get()), DB_OK);
    ASSERT_EQ(text_high(high.get()), DB_OK);
    int result = 0;
    // Text results are checked by sign only, not as -1 or 1, since the byte comparison's value is
    // passed through.
    ASSERT_EQ(db_value_cmp(a.get(), c.get(), &result), DB_OK);
    EXPECT_LT(result, 0);
    ASSERT_EQ(db_value_cmp(high.get(), a.get(), &result), DB_OK);
    EXPECT_GT(result, 0);
    // A null operand or a null result pointer is refused, unlike an empty value, which compares.
    EXPECT_EQ(db_value_cmp(nullptr, a.get(), &result), DB_ERROR);
    EXPECT_EQ(db_value_cmp(a.get(), nullptr, &result), DB_ERROR);
    EXPECT_EQ(db_value_cmp(a.get(), c.get(), nullptr), DB_ERROR);
}

// The lookup accepts ENUM values, TEXT matched against names exactly and case-sensitively, and
// INT32 matched by number. INT64 and UINT32 are refused even when their number is in the set.
// found starts at -1 and stays there on every refusal.
TEST(DbValue, EnumLookups) {
    // Repeats the number 5 under two names and the name "first" under two numbers. A text lookup
    // of "first" gives 5, from the earlier entry, not 6.
    const db_enum_t duplicates[] = {{"first", 5}, {"second", 5}, {"first", 6}, {nullptr, 0}};
    struct test_case {
        const char *name;
        int (*set)(db_value_t *);
        const db_enum_t *enum_set;
        int status;
        int found;
    };
    const test_case cases[] = {
        {"enum value", [](db_value_t *v) { return db_value_from_enum_value(v, 3, kEnumSet); },
         kEnumSet, DB_OK, 3},
        {"text", [](db_value_t *v) { return db_value_from_text(v, "enum1"); }, kEnumSet, DB_OK, 1},
        {"text is case sensitive", [](db_value_t *v) { return db_value_from_text(v, "ENUM1"); },
         kEnumSet, DB_ERROR, -1},
        {"int32 from a row", [](db_value_t *v) { return db_value_from_int32(v, 2); }, kEnumSet,
         DB_OK, 2},
        {"int32 not in set", [](db_value_t *v) { return db_value_from_int32(v, 4); }, kEnumSet,
         DB_ERROR, -1},
        {"int64 refused", [](db_value_t *v) { return db_value_from_int64(v, 2); }, kEnumSet,
         DB_ERROR, -1},
        {"uint32 refused", [](db_value_t *v) { return db_value_from_uint32(v, 2); }, kEnumSet,
         DB_ERROR, -1},
        {"enum value missing from other set",
         [](db_value_t *v) { return db_value_from_enum_value(v, 3, kEnumSet); }, duplicates,
         DB_ERROR, -1},
        {"first text match wins", [](db_value_t *v) { return db_value_from_text(v, "first"); },
         duplicates, DB_OK, 5},
    };
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.name);
        db::value_ptr value = make_value();
        ASSERT_EQ(c.set(value.get()), DB_OK);
        int found = -1;
        EXPECT_EQ(db_value_to_enum_value(value.get(), &found, c.enum_set), c.status);
        EXPECT_EQ(found, c.found);
    }

    db::value_ptr value = make_value();
    // Setting a number outside the set fails and leaves the value EMPTY. With duplicates, number 5
    // takes the name of its first entry, "first", not "second".
    EXPECT_EQ(db_value_from_enum_value(value.get(), 4, kEnumSet), DB_ERROR);
    EXPECT_EQ(db_value_type(value.get()), DB_TYPE_EMPTY);
    ASSERT_EQ(db_value_from_enum_value(value.get(), 5, duplicates), DB_OK);
    EXPECT_STREQ(value->enum_text, "first");
    int n = 0;
    // Reading the enum number of an empty value fails.
    EXPECT_EQ(db_value_enum_value(make_value().get(), &n), DB_ERROR);
}

// Sizes 1 through 128 are accepted, and 0 and 129 give null. For each size, every index below it
// gives an empty value, with db_value_set_at and db_value_set_get returning the same pointer. The
// index equal to size gives null from both.
TEST(DbValueSet, SizesAndBounds) {
    EXPECT_EQ(db_value_set_new(0), nullptr);
    EXPECT_EQ(db_value_set_new(129), nullptr);
    for (size_t size : {size_t{1}, size_t{2}, size_t{4}, size_t{5}, size_t{6}, size_t{13},
                        size_t{33}, size_t{128}}) {
        SCOPED_TRACE(size);
        db::value_set_ptr set(db_value_set_new(size));
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(db_value_set_size(set.get()), size);
        for (size_t i = 0; i < size; ++i) {
            ASSERT_NE(db_value_set_at(set.get(), i), nullptr);
            ASSERT_EQ(db_value_set_get(set.get(), i), db_value_set_at(set.get(), i));
            EXPECT_EQ(db_value_type(db_value_set_at(set.get(), i)), DB_TYPE_EMPTY);
            // Every position is usable storage.
            ASSERT_EQ(db_value_from_text(db_value_set_get(set.get(), i), "x"), DB_OK);
        }
        EXPECT_EQ(db_value_set_at(set.get(), size), nullptr);
        EXPECT_EQ(db_value_set_get(set.get(), size), nullptr);
    }
    // A null set reports size 0, and its accessors and clone all return null.
    EXPECT_EQ(db_value_set_size(nullptr), 0u);
    EXPECT_EQ(db_value_set_at(nullptr, 0), nullptr);
    EXPECT_EQ(db_value_set_get(nullptr, 0), nullptr);
    EXPECT_EQ(db_value_set_clone(nullptr), nullptr);
}

// The clone keeps every position, including the empty middle one, and copies the primary key mark.
// Freeing the original before any read shows the clone holds its own text.
TEST(DbValueSet, CloneKeepsEmptyPositionsAndOwnsItsTexts) {
    db::value_set_ptr set(db_value_set_new(3));
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(db_value_from_text(db_value_set_get(set.get(), 0), "name"), DB_OK);
    ASSERT_EQ(db_value_from_int32(db_value_set_get(set.get(), 2), 7), DB_OK);
    ASSERT_EQ(db_value_set_primary_key(db_value_set_get(set.get(), 2)), DB_OK);

    db::value_set_ptr clone(db_value_set_clone(set.get()));
    ASSERT_NE(clone, nullptr);
    set.reset();
    EXPECT_EQ(db_value_set_size(clone.get()), 3u);
    EXPECT_STREQ(db_value_text(db_value_set_at(clone.get(), 0)), "name");
    EXPECT_EQ(db_value_type(db_value_set_at(clone.get(), 1)), DB_TYPE_EMPTY);
    EXPECT_EQ(*db_value_int32(db_value_set_at(clone.get(), 2)), 7);
    EXPECT_EQ(db_value_set_at(clone.get(), 2)->primary_key, 1);
}

}  // namespace
