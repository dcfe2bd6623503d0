// Clauses, object fields and configuration entries, and the linking rules
// of their lists.
#include <gtest/gtest.h>

#include <memory>

#include "db/db_clause.h"
#include "db/db_configuration.h"
#include "db/db_object.h"

namespace {

const db_enum_t kEnumSet[] = {{"enum1", 1}, {nullptr, 0}};

db_clause_t *complete_clause(const char *field) {
    db_clause_t *clause = db_clause_new();
    EXPECT_NE(clause, nullptr);
    EXPECT_EQ(db_clause_set_field(clause, field), DB_OK);
    EXPECT_EQ(db_clause_set_type(clause, DB_CLAUSE_EQUAL), DB_OK);
    EXPECT_EQ(db_value_from_int32(db_clause_get_value(clause), 1), DB_OK);
    return clause;
}

db_object_field_t *complete_field(const char *name) {
    db_object_field_t *field = db_object_field_new();
    EXPECT_NE(field, nullptr);
    EXPECT_EQ(db_object_field_set_name(field, name), DB_OK);
    EXPECT_EQ(db_object_field_set_type(field, DB_TYPE_INT32), DB_OK);
    return field;
}

db_configuration_t *complete_entry(const char *name, const char *value) {
    db_configuration_t *entry = db_configuration_new();
    EXPECT_NE(entry, nullptr);
    EXPECT_EQ(db_configuration_set_name(entry, name), DB_OK);
    EXPECT_EQ(db_configuration_set_value(entry, value), DB_OK);
    return entry;
}

TEST(DbClause, NewSetAndReadBack) {
    db_clause_t *clause = db_clause_new();
    ASSERT_NE(clause, nullptr);
    EXPECT_EQ(db_clause_type(clause), DB_CLAUSE_NONE);
    EXPECT_EQ(db_clause_operator(clause), DB_CLAUSE_OPERATOR_AND);
    EXPECT_EQ(db_clause_field(clause), nullptr);
    EXPECT_EQ(db_value_type(db_clause_value(clause)), DB_TYPE_EMPTY);
    EXPECT_EQ(db_clause_not_empty(clause), DB_ERROR);

    EXPECT_EQ(db_clause_set_type(clause, DB_CLAUSE_NONE), DB_ERROR);
    EXPECT_EQ(db_clause_set_operator(clause, DB_CLAUSE_OPERATOR_NONE), DB_ERROR);
    EXPECT_EQ(db_clause_set_field(clause, nullptr), DB_ERROR);
    ASSERT_EQ(db_clause_set_field(clause, "first"), DB_OK);
    ASSERT_EQ(db_clause_set_field(clause, "field"), DB_OK);
    ASSERT_EQ(db_clause_set_type(clause, DB_CLAUSE_NOT_EQUAL), DB_OK);
    ASSERT_EQ(db_clause_set_operator(clause, DB_CLAUSE_OPERATOR_OR), DB_OK);
    ASSERT_EQ(db_value_from_int32(db_clause_get_value(clause), 1), DB_OK);

    EXPECT_EQ(db_clause_not_empty(clause), DB_OK);
    EXPECT_STREQ(db_clause_field(clause), "field");
    EXPECT_EQ(db_clause_type(clause), DB_CLAUSE_NOT_EQUAL);
    EXPECT_EQ(db_clause_operator(clause), DB_CLAUSE_OPERATOR_OR);
    EXPECT_EQ(db_clause_value(clause), db_clause_get_value(clause));
    EXPECT_EQ(db_clause_next(clause), nullptr);
    db_clause_free(clause);

    EXPECT_EQ(db_clause_field(nullptr), nullptr);
    EXPECT_EQ(db_clause_type(nullptr), DB_CLAUSE_NONE);
    EXPECT_EQ(db_clause_operator(nullptr), DB_CLAUSE_OPERATOR_NONE);
    EXPECT_EQ(db_clause_value(nullptr), nullptr);
    EXPECT_EQ(db_clause_not_empty(nullptr), DB_ERROR);
}

TEST(DbClause, ListTakesOnlyCompleteUnlinkedClauses) {
    db_clause_list_t *list = db_clause_list_new();
    db_clause_list_t *other = db_clause_list_new();
    ASSERT_NE(list, nullptr);
    ASSERT_NE(other, nullptr);

    // No value: refused even for IS NULL, whose value is otherwise unused.
    db_clause_t *no_value = db_clause_new();
    ASSERT_EQ(db_clause_set_field(no_value, "f"), DB_OK);
    ASSERT_EQ(db_clause_set_type(no_value, DB_CLAUSE_IS_NULL), DB_OK);
    EXPECT_EQ(db_clause_list_add(list, no_value), DB_ERROR);
    db_clause_free(no_value);

    db_clause_t *first = complete_clause("first");
    db_clause_t *second = complete_clause("second");
    ASSERT_EQ(db_clause_list_add(list, first), DB_OK);
    EXPECT_EQ(db_clause_list_begin(list), first);
    EXPECT_EQ(db_clause_list_add(list, first), DB_ERROR);   // last of its own list
    EXPECT_EQ(db_clause_list_add(other, first), DB_ERROR);  // in another list
    ASSERT_EQ(db_clause_list_add(list, second), DB_OK);
    EXPECT_EQ(db_clause_list_add(list, first), DB_ERROR);  // something follows it
    EXPECT_EQ(db_clause_list_add(other, second), DB_ERROR);
    db_clause_t *unlisted = complete_clause("x");
    EXPECT_EQ(db_clause_list_add(nullptr, unlisted), DB_ERROR);
    db_clause_free(unlisted);

    EXPECT_EQ(db_clause_list_begin(list), first);
    EXPECT_EQ(db_clause_next(first), second);
    EXPECT_EQ(db_clause_next(second), nullptr);
    EXPECT_EQ(db_clause_list_begin(other), nullptr);
    db_clause_list_free(list);
    db_clause_list_free(other);
}

TEST(DbObjectField, SettersAndCompleteness) {
    db_object_field_t *field = db_object_field_new();
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(db_object_field_not_empty(field), DB_ERROR);
    EXPECT_EQ(db_object_field_set_enum_set(field, kEnumSet), DB_ERROR);  // type still empty
    EXPECT_EQ(db_object_field_set_type(field, DB_TYPE_EMPTY), DB_ERROR);
    EXPECT_EQ(db_object_field_set_name(field, nullptr), DB_ERROR);

    static const char first_name[] = "first";
    static const char second_name[] = "second";
    ASSERT_EQ(db_object_field_set_name(field, first_name), DB_OK);
    ASSERT_EQ(db_object_field_set_name(field, second_name), DB_OK);
    EXPECT_EQ(db_object_field_name(field), second_name);  // the pointer, not a copy

    ASSERT_EQ(db_object_field_set_type(field, DB_TYPE_INT32), DB_OK);
    EXPECT_EQ(db_object_field_set_enum_set(field, kEnumSet), DB_ERROR);
    EXPECT_EQ(db_object_field_not_empty(field), DB_OK);
    ASSERT_EQ(db_object_field_set_type(field, DB_TYPE_ENUM), DB_OK);
    EXPECT_EQ(db_object_field_not_empty(field), DB_ERROR);  // enum without set
    ASSERT_EQ(db_object_field_set_enum_set(field, kEnumSet), DB_OK);
    EXPECT_EQ(db_object_field_not_empty(field), DB_OK);
    EXPECT_EQ(db_object_field_type(field), DB_TYPE_ENUM);

    db_object_field_t *clone = db_object_field_clone(field);
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->name, field->name);
    EXPECT_EQ(clone->type, field->type);
    EXPECT_EQ(clone->enum_set, field->enum_set);
    db_object_field_free(clone);
    db_object_field_free(field);
    EXPECT_EQ(db_object_field_type(nullptr), DB_TYPE_EMPTY);
}

TEST(DbObjectField, ListOrderSizeCopyAndLinking) {
    db_object_field_list_t *list = db_object_field_list_new();
    ASSERT_NE(list, nullptr);
    db_object_field_t *field1 = complete_field("field1");
    db_object_field_t *field2 = db_object_field_new();
    ASSERT_EQ(db_object_field_set_name(field2, "field2"), DB_OK);
    ASSERT_EQ(db_object_field_set_type(field2, DB_TYPE_ENUM), DB_OK);
    EXPECT_EQ(db_object_field_list_add(list, field2), DB_ERROR);  // incomplete
    ASSERT_EQ(db_object_field_set_enum_set(field2, kEnumSet), DB_OK);
    ASSERT_EQ(db_object_field_list_add(list, field1), DB_OK);
    ASSERT_EQ(db_object_field_list_add(list, field2), DB_OK);
    EXPECT_EQ(db_object_field_list_size(list), 2u);
    EXPECT_STREQ(db_object_field_name(db_object_field_list_begin(list)), "field1");
    EXPECT_STREQ(db_object_field_name(db_object_field_next(field1)), "field2");

    // Linked fields join no second list and take no copy.
    db_object_field_list_t *other = db_object_field_list_new();
    EXPECT_EQ(db_object_field_list_add(other, field1), DB_ERROR);
    EXPECT_EQ(db_object_field_list_add(other, field2), DB_ERROR);
    EXPECT_EQ(db_object_field_list_add(list, field2), DB_ERROR);
    EXPECT_EQ(db_object_field_copy(field2, field1), DB_ERROR);
    EXPECT_EQ(db_object_field_list_size(other), 0u);

    // Copy into an empty list clones every field in order.
    ASSERT_EQ(db_object_field_list_copy(other, list), DB_OK);
    ASSERT_EQ(db_object_field_list_size(other), 2u);
    const db_object_field_t *copied = db_object_field_list_begin(other);
    EXPECT_NE(copied, field1);
    EXPECT_STREQ(db_object_field_name(copied), "field1");
    EXPECT_STREQ(db_object_field_name(db_object_field_next(copied)), "field2");
    EXPECT_EQ(db_object_field_next(copied)->enum_set, kEnumSet);

    // Copy into a list that holds fields fails and leaves it unchanged.
    EXPECT_EQ(db_object_field_list_copy(other, list), DB_ERROR);
    EXPECT_EQ(db_object_field_list_size(other), 2u);

    db_object_field_list_t *clone = db_object_field_list_clone(list);
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(db_object_field_list_size(clone), 2u);
    db_object_field_list_free(clone);
    db_object_field_list_free(other);
    db_object_field_list_free(list);
    EXPECT_EQ(db_object_field_list_size(nullptr), 0u);
    EXPECT_EQ(db_object_field_list_clone(nullptr), nullptr);
}

TEST(DbConfiguration, EntriesAndFind) {
    db_configuration_t *incomplete = db_configuration_new();
    ASSERT_NE(incomplete, nullptr);
    EXPECT_EQ(db_configuration_not_empty(incomplete), DB_ERROR);
    ASSERT_EQ(db_configuration_set_name(incomplete, "name"), DB_OK);
    EXPECT_EQ(db_configuration_not_empty(incomplete), DB_ERROR);
    EXPECT_EQ(db_configuration_set_value(incomplete, nullptr), DB_ERROR);

    db_configuration_list_t *list = db_configuration_list_new();
    EXPECT_EQ(db_configuration_list_add(list, incomplete), DB_ERROR);
    db_configuration_free(incomplete);

    db_configuration_t *entry1 = complete_entry("name1", "first");
    ASSERT_EQ(db_configuration_set_value(entry1, "value1"), DB_OK);
    db_configuration_t *entry2 = complete_entry("name2", "value2");
    db_configuration_t *shadow = complete_entry("name1", "shadowed");
    ASSERT_EQ(db_configuration_list_add(list, entry1), DB_OK);
    ASSERT_EQ(db_configuration_list_add(list, entry2), DB_OK);
    ASSERT_EQ(db_configuration_list_add(list, shadow), DB_OK);
    EXPECT_EQ(db_configuration_list_add(list, shadow), DB_ERROR);

    db_configuration_list_t *other = db_configuration_list_new();
    EXPECT_EQ(db_configuration_list_add(other, entry1), DB_ERROR);
    EXPECT_EQ(db_configuration_list_add(other, shadow), DB_ERROR);
    db_configuration_list_free(other);

    struct test_case {
        const char *name;
        const db_configuration_t *entry;
    };
    const test_case cases[] = {
        {"name1", entry1}, {"name2", entry2}, {"NAME1", nullptr},
        {"name", nullptr}, {"", nullptr},     {nullptr, nullptr},
    };
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
        EXPECT_EQ(db_configuration_list_find(list, c.name), c.entry);
    }
    EXPECT_STREQ(db_configuration_value(entry1), "value1");
    EXPECT_EQ(db_configuration_list_find(nullptr, "name1"), nullptr);
    db_configuration_list_free(list);
}

}  // namespace
