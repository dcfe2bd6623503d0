// Not found is not failed: a lookup that matches no row says "not found",
// one whose read failed says why, on both backends, for every kind of read
// the object model makes (lookups by id, name and locator, list reads,
// child caches, the associated fetch); a row that does not parse is a
// failure of the read, never a row left out.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/owned.h"
#include "objects/objects.h"
#include "objects/owners.h"
#include "tests/objects/object_database.h"

namespace objects_test {
namespace {

// The kind and text of a connection's last error, taken together; the text is held in a
// std::string, so it stays readable after later calls on the same connection.
struct last_failure {
    db_error_kind_t kind;
    std::string text;
};

last_failure last_error(const db_connection_t *connection) {
    // The kind starts as OTHER, so a call that does not write it reports OTHER and not an
    // indeterminate value.
    db_error_kind_t kind = DB_ERROR_KIND_OTHER;
    const char *text = db_connection_last_error(connection, &kind);
    return {kind, text};
}

struct database_factory {
    const char *name;
    // Each call builds a fresh database, so every test in the suite starts from its own store.
    std::unique_ptr<test_database> (*make)();
};

// Lock waits end after one second.
const database_factory kDatabases[] = {
    {"sqlite", [] { return make_sqlite_database(1); }},
    {"postgresql", [] { return make_postgresql_database(1); }},
};

// Each test gets its own database from the parameter's factory. The database holds one policy 'p',
// one policy key and one HSM key with locator 'abc'.
class Causes : public testing::TestWithParam<database_factory> {
  protected:
    void SetUp() override {
        database_ = GetParam().make();
        c_ = database_->connection();
        // INSERT ... SELECT id FROM policy takes whatever id the backend gave the policy, so no id
        // is written by hand on either backend.
        ASSERT_TRUE(database_->exec(
            "INSERT INTO policy (rev, name, description, \"denialSalt\") VALUES (1, 'p', 'd', '');"
            "INSERT INTO \"policyKey\" (rev, \"policyId\", role, algorithm, bits, lifetime,"
            " repository, standby, \"manualRollover\", rfc5011, minimize)"
            " SELECT 1, id, 1, 13, 256, 100, 'r', 0, 0, 0, 0 FROM policy;"
            "INSERT INTO \"hsmKey\" (rev, \"policyId\", locator, state, bits, algorithm, role,"
            " inception, \"isRevoked\", \"keyType\", repository, backup)"
            " SELECT 1, id, 'abc', 1, 256, 13, 1, 0, 0, 1, 'r', 0 FROM policy;"));
        // Reading the policy back by name gives its id. The id is copied into policy_id_ for the
        // reads that take one; the record itself is freed at the end of SetUp.
        objects::policy_ptr policy(policy_new_get_by_name(c_, "p"));
        ASSERT_NE(policy, nullptr) << last_error(c_).text;
        ASSERT_EQ(db_value_copy(policy_id_.get(), policy_id(policy.get())), DB_OK);
    }

    std::unique_ptr<test_database> database_;
    db_connection_t *c_ = nullptr;
    vlm::owned<db_value_t, db_value_free> policy_id_{db_value_new()};
};

// Each read the object model makes, true when it gave what it was asked.
struct lookup {
    const char *name;
    // The second argument is the seeded policy's id; reads that do not need it ignore it.
    std::function<bool(const db_connection_t *, const db_value_t *policy_id)> read;
};

// Six reads. Each returns true only on success: a non-null object from the _new_get_ forms, or
// DB_OK from the others.
std::vector<lookup> lookups() {
    return {
        {"policy by name",
         [](auto c, auto) {
             return objects::policy_ptr(policy_new_get_by_name(c, "p")) != nullptr;
         }},
        {"policy by id",
         [](auto c, auto id) {
             objects::policy_ptr policy(policy_new(c));
             return policy_get_by_id(policy.get(), id) == DB_OK;
         }},
        {"HSM key by locator",
         [](auto c, auto) {
             return objects::hsm_key_ptr(hsm_key_new_get_by_locator(c, "abc")) != nullptr;
         }},
        {"list of policies",
         [](auto c, auto) { return objects::policy_list_ptr(policy_list_new_get(c)) != nullptr; }},
        {"policy keys of a policy",
         [](auto c, auto id) {
             return objects::policy_key_list_ptr(policy_key_list_new_get_by_policy_id(c, id)) !=
                    nullptr;
         }},
        {"associated fetch",
         [](auto c, auto) {
             objects::hsm_key_list_ptr keys(hsm_key_list_new(c));
             vlm::owned<db_clause_list_t, db_clause_list_free> every(db_clause_list_new());
             // The associated fetch is requested on the list before it is read; the read then runs
             // with a new, empty clause list.
             return hsm_key_list_associated_fetch(keys.get()) == DB_OK &&
                    hsm_key_list_get_by_clauses(keys.get(), every.get()) == DB_OK;
         }},
    };
}

// The missing lookups come first. The loop then shows that a read which succeeds sets the kind
// back to NONE, so the NOT_FOUND they left does not linger.
TEST_P(Causes, LookupsOfMissingRowsSayNotFound) {
    EXPECT_EQ(objects::policy_ptr(policy_new_get_by_name(c_, "none")), nullptr);
    EXPECT_EQ(last_error(c_).kind, DB_ERROR_KIND_NOT_FOUND);
    EXPECT_EQ(objects::hsm_key_ptr(hsm_key_new_get_by_locator(c_, "none")), nullptr);
    EXPECT_EQ(last_error(c_).kind, DB_ERROR_KIND_NOT_FOUND);
    objects::policy_ptr policy(policy_new(c_));
    // 424242 is far beyond the one seeded policy's id.
    const id_value missing(424242);
    // The id lookup reports a missing row as DB_ERROR rather than null; only the kind tells a
    // missing row from a failed read.
    EXPECT_EQ(policy_get_by_id(policy.get(), missing.get()), DB_ERROR);
    EXPECT_EQ(last_error(c_).kind, DB_ERROR_KIND_NOT_FOUND);

    for (const lookup &each : lookups()) {
        EXPECT_TRUE(each.read(c_, policy_id_.get())) << each.name;
        EXPECT_EQ(last_error(c_).kind, DB_ERROR_KIND_NONE) << each.name;
    }
}

TEST_P(Causes, ReadsOfALockedDatabaseFailWithTheLockNeverAsNotFound) {
    // The lock lasts as long as `held`, to the end of the test. With the one-second lock wait,
    // each of the six reads fails after about a second, and each must say LOCK_TIMEOUT, not
    // NOT_FOUND.
    const std::shared_ptr<void> held = database_->lock({"policy", "policyKey", "hsmKey"});
    for (const lookup &each : lookups()) {
        EXPECT_FALSE(each.read(c_, policy_id_.get())) << each.name;
        const last_failure failure = last_error(c_);
        EXPECT_EQ(failure.kind, DB_ERROR_KIND_LOCK_TIMEOUT) << each.name << ": " << failure.text;
    }
}

// A policy key whose role is outside its enumeration, and one whose
// repository is NULL: neither is a row left out.
TEST_P(Causes, RowsThatDoNotParseFailTheRead) {
    // Every policy key, here the one seeded, gets role 99.
    ASSERT_TRUE(database_->exec("UPDATE \"policyKey\" SET role = 99"));
    // A bad-row failure must name the table with "(id " and the column "role"; `where` labels
    // which read produced it.
    const auto bad_row = [&](const char *where, const last_failure &failure) {
        EXPECT_EQ(failure.kind, DB_ERROR_KIND_BAD_ROW) << where;
        EXPECT_NE(failure.text.find("\"policyKey\" (id "), std::string::npos)
            << where << ": " << failure.text;
        EXPECT_NE(failure.text.find("\"role\""), std::string::npos)
            << where << ": " << failure.text;
    };
    // false walks the list in stream mode and true in store mode. In both, the get returns DB_OK.
    // The bad row shows only when next returns null and policy_key_list_failure gives a reason,
    // which keeps a failed walk apart from an empty one.
    for (const bool store : {false, true}) {
        objects::policy_key_list_ptr keys(policy_key_list_new(c_));
        if (store) {
            ASSERT_EQ(policy_key_list_object_store(keys.get()), DB_OK);
        }
        ASSERT_EQ(policy_key_list_get_by_policy_id(keys.get(), policy_id_.get()), DB_OK);
        EXPECT_EQ(policy_key_list_next(keys.get()), nullptr);
        db_error_kind_t kind = DB_ERROR_KIND_NONE;
        const char *why = policy_key_list_failure(keys.get(), &kind);
        ASSERT_NE(why, nullptr);
        bad_row(store ? "store mode" : "stream mode", {kind, why});
    }
    objects::policy_key_ptr key(policy_key_new(c_));
    // The only seeded policy key is at(0).
    const id_value key_id(row_ids(c_, "policyKey").at(0));
    // The single-record lookup fails at once and puts BAD_ROW on the connection.
    EXPECT_EQ(policy_key_get_by_id(key.get(), key_id.get()), DB_ERROR);
    bad_row("lookup", last_error(c_));

    // A walk that reaches the last row has no failure.
    ASSERT_TRUE(database_->exec("UPDATE \"policyKey\" SET role = 1"));
    {
        objects::policy_key_list_ptr keys(
            policy_key_list_new_get_by_policy_id(c_, policy_id_.get()));
        ASSERT_NE(keys, nullptr);
        // With role 1 the row parses. The first next gives it, the second gives null at the end,
        // and the failure is null; a null kind pointer is accepted.
        EXPECT_NE(policy_key_list_next(keys.get()), nullptr);
        EXPECT_EQ(policy_key_list_next(keys.get()), nullptr);
        EXPECT_EQ(policy_key_list_failure(keys.get(), nullptr), nullptr);
    }

    // A NULL repository makes the _new_get_ form return null. The whole read fails, and the row is
    // not silently left out.
    ASSERT_TRUE(database_->exec("UPDATE \"policyKey\" SET role = 1, repository = NULL"));
    EXPECT_EQ(
        objects::policy_key_list_ptr(policy_key_list_new_get_by_policy_id(c_, policy_id_.get())),
        nullptr);
    EXPECT_EQ(last_error(c_).kind, DB_ERROR_KIND_BAD_ROW) << last_error(c_).text;
}

INSTANTIATE_TEST_SUITE_P(Backends, Causes, testing::ValuesIn(kDatabases),
                         [](const testing::TestParamInfo<database_factory> &each) {
                             // Test names end in "sqlite" or "postgresql".
                             return std::string(each.param.name);
                         });

}  // namespace
}  // namespace objects_test
