// Clauses, object fields and configuration entries, and the linking rules
// of their lists.
#include <gtest/gtest.h>

#include "db/owners.h"

namespace {

// The enum set used by every ENUM field in these tests: one named value, then an entry with a null
// name that ends the table. Tests compare its address, so clones and copies must keep pointing at
// this same array.
const db_enum_t kEnumSet[] = {{"enum1", 1}, {nullptr, 0}};

// Builds the smallest clause the list accepts: a field, an EQUAL type and an int32 value of 1. The
// caller owns the result until a list add succeeds. It uses EXPECT rather than ASSERT because
// gtest's ASSERT macros only work in functions that return void.
db_clause_t *complete_clause(const char *field) {
    db_clause_t *clause = db_clause_new();
    EXPECT_NE(clause, nullptr);
    EXPECT_EQ(db_clause_set_field(clause, field), DB_OK);
    EXPECT_EQ(db_clause_set_type(clause, DB_CLAUSE_EQUAL), DB_OK);
    EXPECT_EQ(db_value_from_int32(db_clause_get_value(clause), 1), DB_OK);
    return clause;
}

// A field with a name and the INT32 type is complete. INT32 needs no enum set, unlike ENUM, whose
// completeness the next tests check.
db_object_field_t *complete_field(const char *name) {
    db_object_field_t *field = db_object_field_new();
    EXPECT_NE(field, nullptr);
    EXPECT_EQ(db_object_field_set_name(field, name), DB_OK);
    EXPECT_EQ(db_object_field_set_type(field, DB_TYPE_INT32), DB_OK);
    return field;
}

// Entries need both a name and a value before a list takes them; this helper sets both.
db_configuration_t *complete_entry(const char *name, const char *value) {
    db_configuration_t *entry = db_configuration_new();
    EXPECT_NE(entry, nullptr);
    EXPECT_EQ(db_configuration_set_name(entry, name), DB_OK);
    EXPECT_EQ(db_configuration_set_value(entry, value), DB_OK);
    return entry;
}

// A new clause starts with type NONE, operator AND, no field and an empty value, so it reports
// itself incomplete.
TEST(DbClause, NewSetAndReadBack) {
    db::clause_ptr clause(db_clause_new());
    ASSERT_NE(clause.get(), nullptr);
    EXPECT_EQ(db_clause_type(clause.get()), DB_CLAUSE_NONE);
    EXPECT_EQ(db_clause_operator(clause.get()), DB_CLAUSE_OPERATOR_AND);
    EXPECT_EQ(db_clause_field(clause.get()), nullptr);
    EXPECT_EQ(db_value_type(db_clause_value(clause.get())), DB_TYPE_EMPTY);
    EXPECT_EQ(db_clause_not_empty(clause.get()), DB_ERROR);

    // The setters refuse NONE, so a stored type or operator is never NONE. NONE only comes back
    // from getters on a null clause.
    EXPECT_EQ(db_clause_set_type(clause.get(), DB_CLAUSE_NONE), DB_ERROR);
    EXPECT_EQ(db_clause_set_operator(clause.get(), DB_CLAUSE_OPERATOR_NONE), DB_ERROR);
    EXPECT_EQ(db_clause_set_field(clause.get(), nullptr), DB_ERROR);
    // Setting the field a second time replaces the first one; the read-back below expects "field".
    ASSERT_EQ(db_clause_set_field(clause.get(), "first"), DB_OK);
    ASSERT_EQ(db_clause_set_field(clause.get(), "field"), DB_OK);
    ASSERT_EQ(db_clause_set_type(clause.get(), DB_CLAUSE_NOT_EQUAL), DB_OK);
    ASSERT_EQ(db_clause_set_operator(clause.get(), DB_CLAUSE_OPERATOR_OR), DB_OK);
    // db_clause_get_value hands out the clause's own value to fill in place; the check further
    // down shows db_clause_value returns that same pointer.
    ASSERT_EQ(db_value_from_int32(db_clause_get_value(clause.get()), 1), DB_OK);

    EXPECT_EQ(db_clause_not_empty(clause.get()), DB_OK);
    EXPECT_STREQ(db_clause_field(clause.get()), "field");
    EXPECT_EQ(db_clause_type(clause.get()), DB_CLAUSE_NOT_EQUAL);
    EXPECT_EQ(db_clause_operator(clause.get()), DB_CLAUSE_OPERATOR_OR);
    EXPECT_EQ(db_clause_value(clause.get()), db_clause_get_value(clause.get()));
    EXPECT_EQ(db_clause_next(clause.get()), nullptr);
    clause.reset();

    // Every getter accepts null and returns its "none" answer instead of failing.
    EXPECT_EQ(db_clause_field(nullptr), nullptr);
    EXPECT_EQ(db_clause_type(nullptr), DB_CLAUSE_NONE);
    EXPECT_EQ(db_clause_operator(nullptr), DB_CLAUSE_OPERATOR_NONE);
    EXPECT_EQ(db_clause_value(nullptr), nullptr);
    EXPECT_EQ(db_clause_not_empty(nullptr), DB_ERROR);
}

TEST(DbClause, ListTakesOnlyCompleteUnlinkedClauses) {
    db::clause_list_ptr list(db_clause_list_new());
    db::clause_list_ptr other(db_clause_list_new());
    ASSERT_NE(list.get(), nullptr);
    ASSERT_NE(other.get(), nullptr);

    // No value: refused even for IS NULL, whose value is otherwise unused.
    db::clause_ptr no_value(db_clause_new());
    ASSERT_EQ(db_clause_set_field(no_value.get(), "f"), DB_OK);
    ASSERT_EQ(db_clause_set_type(no_value.get(), DB_CLAUSE_IS_NULL), DB_OK);
    EXPECT_EQ(db_clause_list_add(list.get(), no_value.get()), DB_ERROR);
    no_value.reset();

    db::clause_ptr owned_first(complete_clause("first"));
    db::clause_ptr owned_second(complete_clause("second"));
    // Raw pointers are kept so the test can still name the clauses after the list owns them.
    // release() is called only after a successful add; after a failed add the caller still owns
    // the clause.
    db_clause_t *first = owned_first.get();
    db_clause_t *second = owned_second.get();
    ASSERT_EQ(db_clause_list_add(list.get(), first), DB_OK);
    owned_first.release();  // the list owns it now
    EXPECT_EQ(db_clause_list_begin(list.get()), first);
    EXPECT_EQ(db_clause_list_add(list.get(), first), DB_ERROR);   // last of its own list
    EXPECT_EQ(db_clause_list_add(other.get(), first), DB_ERROR);  // in another list
    ASSERT_EQ(db_clause_list_add(list.get(), second), DB_OK);
    owned_second.release();
    EXPECT_EQ(db_clause_list_add(list.get(), first), DB_ERROR);  // something follows it
    // second is already linked in list, so other refuses it just as it refused first.
    EXPECT_EQ(db_clause_list_add(other.get(), second), DB_ERROR);
    db::clause_ptr unlisted(complete_clause("x"));
    // A null list refuses the clause, which then remains the caller's to free through reset().
    EXPECT_EQ(db_clause_list_add(nullptr, unlisted.get()), DB_ERROR);
    unlisted.reset();

    // Clauses stay in the order they were added, chained through next from begin.
    EXPECT_EQ(db_clause_list_begin(list.get()), first);
    EXPECT_EQ(db_clause_next(first), second);
    EXPECT_EQ(db_clause_next(second), nullptr);
    // None of the refused adds left anything behind in other.
    EXPECT_EQ(db_clause_list_begin(other.get()), nullptr);
}

TEST(DbObjectField, SettersAndCompleteness) {
    db::object_field_ptr field(db_object_field_new());
    ASSERT_NE(field.get(), nullptr);
    EXPECT_EQ(db_object_field_not_empty(field.get()), DB_ERROR);
    EXPECT_EQ(db_object_field_set_enum_set(field.get(), kEnumSet), DB_ERROR);  // type still empty
    // As with clause types, the EMPTY type cannot be set explicitly.
    EXPECT_EQ(db_object_field_set_type(field.get(), DB_TYPE_EMPTY), DB_ERROR);
    EXPECT_EQ(db_object_field_set_name(field.get(), nullptr), DB_ERROR);

    // These are static so the names outlive the field, because the field keeps the pointer it was
    // given rather than a copy.
    static const char first_name[] = "first";
    static const char second_name[] = "second";
    ASSERT_EQ(db_object_field_set_name(field.get(), first_name), DB_OK);
    ASSERT_EQ(db_object_field_set_name(field.get(), second_name), DB_OK);
    EXPECT_EQ(db_object_field_name(field.get()), second_name);  // the pointer, not a copy

    ASSERT_EQ(db_object_field_set_type(field.get(), DB_TYPE_INT32), DB_OK);
    // Only the ENUM type accepts an enum set; INT32 refuses it.
    EXPECT_EQ(db_object_field_set_enum_set(field.get(), kEnumSet), DB_ERROR);
    EXPECT_EQ(db_object_field_not_empty(field.get()), DB_OK);
    // Changing the type changes what completeness requires: an ENUM field is incomplete until its
    // set is given.
    ASSERT_EQ(db_object_field_set_type(field.get(), DB_TYPE_ENUM), DB_OK);
    EXPECT_EQ(db_object_field_not_empty(field.get()), DB_ERROR);  // enum without set
    ASSERT_EQ(db_object_field_set_enum_set(field.get(), kEnumSet), DB_OK);
    EXPECT_EQ(db_object_field_not_empty(field.get()), DB_OK);
    EXPECT_EQ(db_object_field_type(field.get()), DB_TYPE_ENUM);

    // The clone shares the name pointer and the enum set pointer with the original, so both must
    // outlive it.
    db::object_field_ptr clone(db_object_field_clone(field.get()));
    ASSERT_NE(clone.get(), nullptr);
    EXPECT_EQ(clone->name, field->name);
    EXPECT_EQ(clone->type, field->type);
    EXPECT_EQ(clone->enum_set, field->enum_set);
    clone.reset();
    field.reset();
    // A null field reports the EMPTY type.
    EXPECT_EQ(db_object_field_type(nullptr), DB_TYPE_EMPTY);
}

TEST(DbObjectField, ListOrderSizeCopyAndLinking) {
    db::object_field_list_ptr list(db_object_field_list_new());
    ASSERT_NE(list.get(), nullptr);
    db::object_field_ptr owned_field1(complete_field("field1"));
    db::object_field_ptr owned_field2(db_object_field_new());
    db_object_field_t *field1 = owned_field1.get();
    db_object_field_t *field2 = owned_field2.get();
    ASSERT_EQ(db_object_field_set_name(field2, "field2"), DB_OK);
    ASSERT_EQ(db_object_field_set_type(field2, DB_TYPE_ENUM), DB_OK);
    EXPECT_EQ(db_object_field_list_add(list.get(), field2), DB_ERROR);  // incomplete
    ASSERT_EQ(db_object_field_set_enum_set(field2, kEnumSet), DB_OK);
    // Order of adding is list order: field1 is added first, so begin yields it and its next is
    // field2.
    ASSERT_EQ(db_object_field_list_add(list.get(), field1), DB_OK);
    owned_field1.release();  // the list owns it now
    ASSERT_EQ(db_object_field_list_add(list.get(), field2), DB_OK);
    owned_field2.release();
    EXPECT_EQ(db_object_field_list_size(list.get()), 2u);
    EXPECT_STREQ(db_object_field_name(db_object_field_list_begin(list.get())), "field1");
    EXPECT_STREQ(db_object_field_name(db_object_field_next(field1)), "field2");

    // Linked fields join no second list and take no copy.
    db::object_field_list_ptr other(db_object_field_list_new());
    EXPECT_EQ(db_object_field_list_add(other.get(), field1), DB_ERROR);
    EXPECT_EQ(db_object_field_list_add(other.get(), field2), DB_ERROR);
    EXPECT_EQ(db_object_field_list_add(list.get(), field2), DB_ERROR);
    EXPECT_EQ(db_object_field_copy(field2, field1), DB_ERROR);
    EXPECT_EQ(db_object_field_list_size(other.get()), 0u);

    // Copy into an empty list clones every field in order.
    ASSERT_EQ(db_object_field_list_copy(other.get(), list.get()), DB_OK);
    ASSERT_EQ(db_object_field_list_size(other.get()), 2u);
    const db_object_field_t *copied = db_object_field_list_begin(other.get());
    // The copies are new objects that carry the same names, and field2's copy points at the same
    // enum set.
    EXPECT_NE(copied, field1);
    EXPECT_STREQ(db_object_field_name(copied), "field1");
    EXPECT_STREQ(db_object_field_name(db_object_field_next(copied)), "field2");
    EXPECT_EQ(db_object_field_next(copied)->enum_set, kEnumSet);

    // Copy into a list that holds fields fails and leaves it unchanged.
    EXPECT_EQ(db_object_field_list_copy(other.get(), list.get()), DB_ERROR);
    EXPECT_EQ(db_object_field_list_size(other.get()), 2u);

    // Cloning the list gives two fields, the same count as the source list.
    db::object_field_list_ptr clone(db_object_field_list_clone(list.get()));
    ASSERT_NE(clone.get(), nullptr);
    EXPECT_EQ(db_object_field_list_size(clone.get()), 2u);
    clone.reset();
    other.reset();
    list.reset();
    // A null list has size 0 and clones to null.
    EXPECT_EQ(db_object_field_list_size(nullptr), 0u);
    EXPECT_EQ(db_object_field_list_clone(nullptr), nullptr);
}

TEST(DbConfiguration, EntriesAndFind) {
    db::configuration_ptr incomplete(db_configuration_new());
    ASSERT_NE(incomplete.get(), nullptr);
    // A name alone does not make an entry complete, and a null value is refused.
    EXPECT_EQ(db_configuration_not_empty(incomplete.get()), DB_ERROR);
    ASSERT_EQ(db_configuration_set_name(incomplete.get(), "name"), DB_OK);
    EXPECT_EQ(db_configuration_not_empty(incomplete.get()), DB_ERROR);
    EXPECT_EQ(db_configuration_set_value(incomplete.get(), nullptr), DB_ERROR);

    db::configuration_list_ptr list(db_configuration_list_new());
    // The list refuses the incomplete entry, which then stays with its owner and is freed by
    // reset().
    EXPECT_EQ(db_configuration_list_add(list.get(), incomplete.get()), DB_ERROR);
    incomplete.reset();

    db::configuration_ptr owned_entry1(complete_entry("name1", "first"));
    db_configuration_t *entry1 = owned_entry1.get();
    // Setting the value again replaces "first"; later the test reads back "value1".
    ASSERT_EQ(db_configuration_set_value(entry1, "value1"), DB_OK);
    db::configuration_ptr owned_entry2(complete_entry("name2", "value2"));
    // This second entry reuses "name1", and the list accepts it: duplicate names are allowed.
    db::configuration_ptr owned_shadow(complete_entry("name1", "shadowed"));
    db_configuration_t *entry2 = owned_entry2.get();
    db_configuration_t *shadow = owned_shadow.get();
    ASSERT_EQ(db_configuration_list_add(list.get(), entry1), DB_OK);
    owned_entry1.release();  // the list owns it now
    ASSERT_EQ(db_configuration_list_add(list.get(), entry2), DB_OK);
    owned_entry2.release();
    ASSERT_EQ(db_configuration_list_add(list.get(), shadow), DB_OK);
    owned_shadow.release();
    // shadow is already the last entry of this list, so adding it again fails.
    EXPECT_EQ(db_configuration_list_add(list.get(), shadow), DB_ERROR);

    db::configuration_list_ptr other(db_configuration_list_new());
    EXPECT_EQ(db_configuration_list_add(other.get(), entry1), DB_ERROR);
    EXPECT_EQ(db_configuration_list_add(other.get(), shadow), DB_ERROR);
    other.reset();

    struct test_case {
        const char *name;
        const db_configuration_t *entry;
    };
    // find returns the first entry with the name, entry1 rather than shadow, because entry1 comes
    // earlier. Matching is exact and case-sensitive: "NAME1" and the prefix "name" find nothing.
    // Empty and null names find nothing either.
    const test_case cases[] = {
        {"name1", entry1}, {"name2", entry2}, {"NAME1", nullptr},
        {"name", nullptr}, {"", nullptr},     {nullptr, nullptr},
    };
    for (const test_case &c : cases) {
        // SCOPED_TRACE cannot take a null string, so a null name is shown as a label instead.
        SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
        EXPECT_EQ(db_configuration_list_find(list.get(), c.name), c.entry);
    }
    // Shadowing does not affect entry1's own value.
    EXPECT_STREQ(db_configuration_value(entry1), "value1");
    // A null list finds nothing.
    EXPECT_EQ(db_configuration_list_find(nullptr, "name1"), nullptr);
}

}  // namespace
