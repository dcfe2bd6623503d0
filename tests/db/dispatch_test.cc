// Dispatch from objects through connections and backends to a backend
// handle, with a recording handle in place of a real backend.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "db/owners.h"

namespace {

// Tokens stand for the request's arguments: only their addresses matter.
char data_token, configuration_token, field_list_token, value_set_token, join_token, clause_token,
    object_token, result_token;
// Each cast gives a token's address the type its parameter takes. The fake slots only store these
// pointers, and the tests compare them by address to see that each argument reaches the slot
// unchanged.
const auto *kConfiguration =
    reinterpret_cast<const db_configuration_list_t *>(&configuration_token);
const auto *kFieldList = reinterpret_cast<const db_object_field_list_t *>(&field_list_token);
const auto *kValueSet = reinterpret_cast<const db_value_set_t *>(&value_set_token);
const auto *kJoins = reinterpret_cast<const db_join_list_t *>(&join_token);
const auto *kClauses = reinterpret_cast<const db_clause_list_t *>(&clause_token);
const auto *kObjectToken = reinterpret_cast<const db_object_t *>(&object_token);
// Not const because fake_read returns it as a db_result_list_t *. A read that reaches the slot
// yields this address, and a read stopped on the way yields nullptr.
auto *kResultList = reinterpret_cast<db_result_list_t *>(&result_token);
// Passed as the count out-parameter only so that its address can be checked at the slot. No fake
// slot writes through it.
size_t count_target;

// What the last slot call received. The slots answer 42 so that a status
// passed through unchanged can be told from one made up on the way.
struct slot_call {
    // The slot name, spelled as the tests spell it in their expected rows.
    std::string slot;
    // Fields left out of a brace initialiser stay nullptr. A row therefore names only the
    // arguments its slot takes, and an argument passed as NULL compares equal to an unfilled one.
    const void *data = nullptr;
    const void *object = nullptr;
    const void *field_list = nullptr;
    const void *value_set = nullptr;
    const void *joins = nullptr;
    const void *clauses = nullptr;
    // The size_t * given to count; configuration holds the list given to connect.
    const void *count = nullptr;
    const void *configuration = nullptr;
};
// Shared by every test in this file. Each test or loop pass clears it before counting, because
// SetUp, earlier levels and earlier tests also append to it.
std::vector<slot_call> calls;
constexpr int kSlotStatus = 42;

// Appends a copy of the call and returns 42, so every int-returning fake reports the same status
// through one place.
int record(slot_call call) {
    calls.push_back(call);
    return kSlotStatus;
}

// One fake per handle slot. Each passes the handle's data pointer on as the data field, which the
// tests compare with &data_token.
int fake_initialize(void *data) {
    return record({"initialize", data});
}
int fake_shutdown(void *data) {
    return record({"shutdown", data});
}
// The configuration is assigned after the braced initialiser because it is the last field, past
// several that connect has no value for.
int fake_connect(void *data, const db_configuration_list_t *configuration) {
    slot_call call{"connect", data};
    call.configuration = configuration;
    return record(call);
}
int fake_disconnect(void *data) {
    return record({"disconnect", data});
}
int fake_create(void *data, const db_object_t *object, const db_object_field_list_t *field_list,
                const db_value_set_t *value_set) {
    return record({"create", data, object, field_list, value_set});
}
// Read returns a list rather than a status, so this fake records the call and hands back
// kResultList for the tests to compare.
db_result_list_t *fake_read(void *data, const db_object_t *object, const db_join_list_t *joins,
                            const db_clause_list_t *clauses) {
    record({"read", data, object, nullptr, nullptr, joins, clauses});
    return kResultList;
}
int fake_update(void *data, const db_object_t *object, const db_object_field_list_t *field_list,
                const db_value_set_t *value_set, const db_clause_list_t *clauses) {
    return record({"update", data, object, field_list, value_set, nullptr, clauses});
}
int fake_delete(void *data, const db_object_t *object, const db_clause_list_t *clauses) {
    return record({"delete", data, object, nullptr, nullptr, nullptr, clauses});
}
// The count pointer fills the eighth field, after field_list and value_set, which count does not
// take.
int fake_count(void *data, const db_object_t *object, const db_join_list_t *joins,
               const db_clause_list_t *clauses, size_t *count) {
    return record({"count", data, object, nullptr, nullptr, joins, clauses, count});
}
int fake_free(void *data) {
    return record({"free", data});
}
int fake_begin(void *data) {
    return record({"transaction_begin", data});
}
int fake_commit(void *data) {
    return record({"transaction_commit", data});
}
int fake_rollback(void *data) {
    return record({"transaction_rollback", data});
}

// Builds a handle with all thirteen slots bound to the fakes and its data set to &data_token. Each
// setter is checked with EXPECT rather than ASSERT, so a refused setter is reported and the handle
// is still returned. The caller owns it until a backend takes it.
db::backend_handle_ptr fake_handle() {
    db::backend_handle_ptr owned_handle(db_backend_handle_new());
    db_backend_handle_t *handle = owned_handle.get();
    EXPECT_EQ(db_backend_handle_set_initialize(handle, fake_initialize), DB_OK);
    EXPECT_EQ(db_backend_handle_set_shutdown(handle, fake_shutdown), DB_OK);
    EXPECT_EQ(db_backend_handle_set_connect(handle, fake_connect), DB_OK);
    EXPECT_EQ(db_backend_handle_set_disconnect(handle, fake_disconnect), DB_OK);
    EXPECT_EQ(db_backend_handle_set_create(handle, fake_create), DB_OK);
    EXPECT_EQ(db_backend_handle_set_read(handle, fake_read), DB_OK);
    EXPECT_EQ(db_backend_handle_set_update(handle, fake_update), DB_OK);
    EXPECT_EQ(db_backend_handle_set_delete(handle, fake_delete), DB_OK);
    EXPECT_EQ(db_backend_handle_set_count(handle, fake_count), DB_OK);
    EXPECT_EQ(db_backend_handle_set_free(handle, fake_free), DB_OK);
    EXPECT_EQ(db_backend_handle_set_transaction_begin(handle, fake_begin), DB_OK);
    EXPECT_EQ(db_backend_handle_set_transaction_commit(handle, fake_commit), DB_OK);
    EXPECT_EQ(db_backend_handle_set_transaction_rollback(handle, fake_rollback), DB_OK);
    // Data is set last. DataOnceAndFreeOrder shows that a second set_data is refused, so this
    // value stays for the handle's life.
    EXPECT_EQ(db_backend_handle_set_data(handle, &data_token), DB_OK);
    return owned_handle;
}

// The five requests of one level, with the level's own first argument
// bound. The object argument is ignored at the object level, where the
// object is the level itself.
struct request_level {
    // The level's name, used in SCOPED_TRACE and to pick out the object level.
    std::string name;
    std::function<int(const db_object_t *, const db_object_field_list_t *, const db_value_set_t *)>
        create;
    std::function<db_result_list_t *(const db_object_t *, const db_join_list_t *,
                                     const db_clause_list_t *)>
        read;
    std::function<int(const db_object_t *, const db_object_field_list_t *, const db_value_set_t *,
                      const db_clause_list_t *)>
        update;
    std::function<int(const db_object_t *, const db_clause_list_t *)> remove;
    std::function<int(const db_object_t *, const db_join_list_t *, const db_clause_list_t *,
                      size_t *)>
        count;
    // kObjectToken for the handle, backend and connection levels, which pass their object argument
    // through. At the object level it is the fixture's object, which passes itself.
    const void *object_seen;  // what the slot receives as object
};

// Builds an object bound to a connection, whose backend holds the recording handle. Requests can
// then enter at any of the four levels and be compared at the slot.
class DbDispatch : public ::testing::Test {
  protected:
    void SetUp() override {
        // Clears records left by earlier tests, since calls is global.
        calls.clear();
        // The connection owns the backend, the backend its handle, the
        // object its field list; the members below only point at them.
        connection_owner_.reset(db_connection_new());
        connection_ = connection_owner_.get();
        // The backend stays in an owning pointer until the connection takes it, so an ASSERT that
        // returns early still frees it.
        db::backend_ptr backend(db_backend_new());
        backend_ = backend.get();
        ASSERT_EQ(db_backend_set_name(backend_, "fake"), DB_OK);
        db::backend_handle_ptr handle = fake_handle();
        // The handle is released only after set_handle succeeds. From then on the backend owns it,
        // as DataOnceAndFreeOrder relies on.
        ASSERT_EQ(db_backend_set_handle(backend_, handle.get()), DB_OK);
        handle.release();
        ASSERT_EQ(db_connection_set_configuration_list(connection_, kConfiguration), DB_OK);
        // The backend is attached by assigning the field directly; ownership passes to the
        // connection here.
        connection_->backend = backend.release();
        object_owner_.reset(db_object_new());
        object_ = object_owner_.get();
        ASSERT_EQ(db_object_set_connection(object_, connection_), DB_OK);
        ASSERT_EQ(db_object_set_table(object_, "table"), DB_OK);
        ASSERT_EQ(db_object_set_primary_key_name(object_, "id"), DB_OK);
        // The list is released only after the object accepts it. own_fields_ keeps its address for
        // ObjectWritesItsOwnFieldsWhenGivenNone.
        db::object_field_list_ptr fields(db_object_field_list_new());
        own_fields_ = fields.get();
        ASSERT_EQ(db_object_set_object_field_list(object_, own_fields_), DB_OK);
        fields.release();
    }

    // The lambdas capture raw pointers by value. They stay usable only while the fixture's owners
    // live, that is, within one test. The generic parameters take their types from each
    // std::function signature.
    std::vector<request_level> levels() {
        const db_backend_handle_t *handle = backend_->handle;
        const db_backend_t *backend = backend_;
        const db_connection_t *connection = connection_;
        const db_object_t *object = object_;
        // Levels run from the handle outward. A failure is then traced to the innermost level that
        // mishandles the request.
        return {
            {"handle",
             [=](auto o, auto f, auto v) { return db_backend_handle_create(handle, o, f, v); },
             [=](auto o, auto j, auto c) { return db_backend_handle_read(handle, o, j, c); },
             [=](auto o, auto f, auto v, auto c) {
                 return db_backend_handle_update(handle, o, f, v, c);
             },
             [=](auto o, auto c) { return db_backend_handle_delete(handle, o, c); },
             [=](auto o, auto j, auto c, auto n) {
                 return db_backend_handle_count(handle, o, j, c, n);
             },
             kObjectToken},
            {"backend", [=](auto o, auto f, auto v) { return db_backend_create(backend, o, f, v); },
             [=](auto o, auto j, auto c) { return db_backend_read(backend, o, j, c); },
             [=](auto o, auto f, auto v, auto c) { return db_backend_update(backend, o, f, v, c); },
             [=](auto o, auto c) { return db_backend_delete(backend, o, c); },
             [=](auto o, auto j, auto c, auto n) { return db_backend_count(backend, o, j, c, n); },
             kObjectToken},
            {"connection",
             [=](auto o, auto f, auto v) { return db_connection_create(connection, o, f, v); },
             [=](auto o, auto j, auto c) { return db_connection_read(connection, o, j, c); },
             [=](auto o, auto f, auto v, auto c) {
                 return db_connection_update(connection, o, f, v, c);
             },
             [=](auto o, auto c) { return db_connection_delete(connection, o, c); },
             [=](auto o, auto j, auto c, auto n) {
                 return db_connection_count(connection, o, j, c, n);
             },
             kObjectToken},
            {"object", [=](auto, auto f, auto v) { return db_object_create(object, f, v); },
             [=](auto, auto j, auto c) { return db_object_read(object, j, c); },
             [=](auto, auto f, auto v, auto c) { return db_object_update(object, f, v, c); },
             [=](auto, auto c) { return db_object_delete(object, c); },
             [=](auto, auto j, auto c, auto n) { return db_object_count(object, j, c, n); },
             object},
        };
    }

    // The object goes first: it borrows the connection.
    db::connection_ptr connection_owner_;
    // Destroyed before connection_owner_, as the comment above requires.
    db::object_ptr object_owner_;
    // These four point into objects owned by connection_owner_ and object_owner_, and never free
    // anything.
    db_backend_t *backend_ = nullptr;
    db_connection_t *connection_ = nullptr;
    db_object_t *object_ = nullptr;
    db_object_field_list_t *own_fields_ = nullptr;
};

// For each level, nine requests must each produce one slot call with the same arguments, and the
// slot's 42 or kResultList must come back unchanged.
TEST_F(DbDispatch, RequestsArriveUnchangedAtEveryLevel) {
    for (const request_level &level : levels()) {
        SCOPED_TRACE(level.name);
        const void *object = level.object_seen;
        // Cleared per level so that calls[i] lines up with expected[i].
        calls.clear();
        EXPECT_EQ(level.create(kObjectToken, kFieldList, kValueSet), kSlotStatus);
        EXPECT_EQ(level.read(kObjectToken, kJoins, kClauses), kResultList);
        EXPECT_EQ(level.update(kObjectToken, kFieldList, kValueSet, kClauses), kSlotStatus);
        EXPECT_EQ(level.remove(kObjectToken, kClauses), kSlotStatus);
        EXPECT_EQ(level.count(kObjectToken, kJoins, kClauses, &count_target), kSlotStatus);
        // Optional arguments pass as NULL.
        EXPECT_EQ(level.read(kObjectToken, nullptr, nullptr), kResultList);
        EXPECT_EQ(level.update(kObjectToken, kFieldList, kValueSet, nullptr), kSlotStatus);
        EXPECT_EQ(level.remove(kObjectToken, nullptr), kSlotStatus);
        EXPECT_EQ(level.count(kObjectToken, nullptr, nullptr, &count_target), kSlotStatus);

        // The first five rows pass every argument. The last four pass NULL for joins and clauses,
        // which must arrive as nullptr rather than be refused or replaced.
        const slot_call expected[] = {
            {"create", &data_token, object, kFieldList, kValueSet},
            {"read", &data_token, object, nullptr, nullptr, kJoins, kClauses},
            {"update", &data_token, object, kFieldList, kValueSet, nullptr, kClauses},
            {"delete", &data_token, object, nullptr, nullptr, nullptr, kClauses},
            {"count", &data_token, object, nullptr, nullptr, kJoins, kClauses, &count_target},
            {"read", &data_token, object},
            {"update", &data_token, object, kFieldList, kValueSet},
            {"delete", &data_token, object},
            {"count", &data_token, object, nullptr, nullptr, nullptr, nullptr, &count_target},
        };
        // ASSERT, not EXPECT, so the loop below never indexes past either array when the counts
        // differ.
        ASSERT_EQ(calls.size(), std::size(expected));
        for (size_t i = 0; i < calls.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(calls[i].slot, expected[i].slot);
            EXPECT_EQ(calls[i].data, expected[i].data);
            EXPECT_EQ(calls[i].object, expected[i].object);
            EXPECT_EQ(calls[i].field_list, expected[i].field_list);
            EXPECT_EQ(calls[i].value_set, expected[i].value_set);
            EXPECT_EQ(calls[i].joins, expected[i].joins);
            EXPECT_EQ(calls[i].clauses, expected[i].clauses);
            EXPECT_EQ(calls[i].count, expected[i].count);
        }
    }
}

// A NULL value set or count pointer is refused at every level. A NULL object or field list is
// refused only below the object level. In both cases the request must stop before any slot runs.
TEST_F(DbDispatch, MissingRequiredArgumentsStopAtEveryLevel) {
    for (const request_level &level : levels()) {
        SCOPED_TRACE(level.name);
        calls.clear();
        EXPECT_EQ(level.create(kObjectToken, kFieldList, nullptr), DB_ERROR);
        EXPECT_EQ(level.update(kObjectToken, kFieldList, nullptr, kClauses), DB_ERROR);
        EXPECT_EQ(level.count(kObjectToken, kJoins, kClauses, nullptr), DB_ERROR);
        // Skipped for the object level, which ignores the object argument and, as the next test
        // shows, replaces a NULL field list with its own.
        if (level.name != "object") {
            EXPECT_EQ(level.create(kObjectToken, nullptr, kValueSet), DB_ERROR);
            EXPECT_EQ(level.update(kObjectToken, nullptr, kValueSet, kClauses), DB_ERROR);
            EXPECT_EQ(level.create(nullptr, kFieldList, kValueSet), DB_ERROR);
            EXPECT_EQ(level.read(nullptr, kJoins, kClauses), nullptr);
            EXPECT_EQ(level.update(nullptr, kFieldList, kValueSet, kClauses), DB_ERROR);
            EXPECT_EQ(level.remove(nullptr, kClauses), DB_ERROR);
            EXPECT_EQ(level.count(nullptr, kJoins, kClauses, &count_target), DB_ERROR);
        }
        // Empty because every refusal above happens before dispatch reaches the handle.
        EXPECT_TRUE(calls.empty());
    }
}

// With no field list given, the object's create and update pass the list set in SetUp. The
// object's own fields are then what gets written.
TEST_F(DbDispatch, ObjectWritesItsOwnFieldsWhenGivenNone) {
    EXPECT_EQ(db_object_create(object_, nullptr, kValueSet), kSlotStatus);
    EXPECT_EQ(db_object_update(object_, nullptr, kValueSet, kClauses), kSlotStatus);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].field_list, own_fields_);
    EXPECT_EQ(calls[1].field_list, own_fields_);
}

TEST_F(DbDispatch, IncompleteObjectOrMissingLevelFails) {
    // Objects missing each of the members a request needs.
    struct test_case {
        const char *name;
        bool connection, table, primary_key;
    };
    const test_case cases[] = {{"no connection", false, true, true},
                               {"no table", true, false, true},
                               {"no primary key name", true, true, false}};
    // Each case leaves exactly one of connection, table and primary key name unset. All five
    // requests must be refused for each case.
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.name);
        db::object_ptr object(db_object_new());
        if (c.connection) {
            ASSERT_EQ(db_object_set_connection(object.get(), connection_), DB_OK);
        }
        if (c.table) {
            ASSERT_EQ(db_object_set_table(object.get(), "table"), DB_OK);
        }
        if (c.primary_key) {
            ASSERT_EQ(db_object_set_primary_key_name(object.get(), "id"), DB_OK);
        }
        size_t n = 0;
        EXPECT_EQ(db_object_create(object.get(), kFieldList, kValueSet), DB_ERROR);
        EXPECT_EQ(db_object_read(object.get(), nullptr, nullptr), nullptr);
        EXPECT_EQ(db_object_update(object.get(), kFieldList, kValueSet, nullptr), DB_ERROR);
        EXPECT_EQ(db_object_delete(object.get(), nullptr), DB_ERROR);
        EXPECT_EQ(db_object_count(object.get(), nullptr, nullptr, &n), DB_ERROR);
    }
    // Checked once after the loop: no case may have reached a slot.
    EXPECT_TRUE(calls.empty());

    // Each member of an object can be set once.
    EXPECT_EQ(db_object_set_connection(object_, connection_), DB_ERROR);
    EXPECT_EQ(db_object_set_table(object_, "other"), DB_ERROR);
    EXPECT_EQ(db_object_set_primary_key_name(object_, "other"), DB_ERROR);
    // The refused list is not taken by the object, so list still owns it and reset frees it.
    db::object_field_list_ptr list(db_object_field_list_new());
    EXPECT_EQ(db_object_set_object_field_list(object_, list.get()), DB_ERROR);
    list.reset();
    EXPECT_STREQ(db_object_table(object_), "table");
    EXPECT_EQ(db_object_connection(object_), connection_);
    EXPECT_EQ(db_object_object_field_list(object_), own_fields_);

    // A connection without backend, a backend without handle.
    db::connection_ptr bare_connection(db_connection_new());
    size_t n = 0;
    EXPECT_EQ(db_connection_connect(bare_connection.get()), DB_ERROR);
    EXPECT_EQ(db_connection_create(bare_connection.get(), kObjectToken, kFieldList, kValueSet),
              DB_ERROR);
    EXPECT_EQ(db_connection_read(bare_connection.get(), kObjectToken, nullptr, nullptr), nullptr);
    EXPECT_EQ(db_connection_count(bare_connection.get(), kObjectToken, nullptr, nullptr, &n),
              DB_ERROR);
    bare_connection.reset();
    // A fresh backend has no handle, so initialize, connect and requests are refused.
    db::backend_ptr bare_backend(db_backend_new());
    EXPECT_EQ(db_backend_initialize(bare_backend.get()), DB_ERROR);
    EXPECT_EQ(db_backend_connect(bare_backend.get(), kConfiguration), DB_ERROR);
    EXPECT_EQ(db_backend_read(bare_backend.get(), kObjectToken, nullptr, nullptr), nullptr);
    EXPECT_EQ(db_backend_delete(bare_backend.get(), kObjectToken, nullptr), DB_ERROR);
    bare_backend.reset();
    EXPECT_TRUE(calls.empty());
}

// Clearing slots with nullptr is accepted. Afterwards every request must be refused at each level
// instead of calling an empty slot.
TEST_F(DbDispatch, EmptySlotsFail) {
    db_backend_handle_t *handle = backend_->handle;
    ASSERT_EQ(db_backend_handle_set_read(handle, nullptr), DB_OK);
    ASSERT_EQ(db_backend_handle_set_create(handle, nullptr), DB_OK);
    ASSERT_EQ(db_backend_handle_set_update(handle, nullptr), DB_OK);
    ASSERT_EQ(db_backend_handle_set_delete(handle, nullptr), DB_OK);
    ASSERT_EQ(db_backend_handle_set_count(handle, nullptr), DB_OK);
    ASSERT_EQ(db_backend_handle_set_connect(handle, nullptr), DB_OK);
    ASSERT_EQ(db_backend_handle_set_initialize(handle, nullptr), DB_OK);
    ASSERT_EQ(db_backend_handle_set_transaction_begin(handle, nullptr), DB_OK);
    for (const request_level &level : levels()) {
        SCOPED_TRACE(level.name);
        EXPECT_EQ(level.create(kObjectToken, kFieldList, kValueSet), DB_ERROR);
        EXPECT_EQ(level.read(kObjectToken, kJoins, kClauses), nullptr);
        EXPECT_EQ(level.update(kObjectToken, kFieldList, kValueSet, kClauses), DB_ERROR);
        EXPECT_EQ(level.remove(kObjectToken, kClauses), DB_ERROR);
        EXPECT_EQ(level.count(kObjectToken, kJoins, kClauses, &count_target), DB_ERROR);
    }
    // Connect, initialize and transaction begin, whose slots were also cleared, are refused
    // through the connection and the backend as well.
    EXPECT_EQ(db_connection_connect(connection_), DB_ERROR);
    EXPECT_EQ(db_backend_initialize(backend_), DB_ERROR);
    EXPECT_EQ(db_connection_transaction_begin(connection_), DB_ERROR);
    EXPECT_TRUE(calls.empty());
}

TEST_F(DbDispatch, DataSlotsPassTheDataAlong) {
    struct test_case {
        const char *slot;
        std::function<int()> call;
    };
    const db_backend_handle_t *handle = backend_->handle;
    // Each slot that takes only the data pointer is called twice: once straight on the handle and
    // once through a higher level. Both must reach the same slot with &data_token.
    const test_case cases[] = {
        {"initialize", [&] { return db_backend_handle_initialize(handle); }},
        {"initialize", [&] { return db_backend_initialize(backend_); }},
        {"shutdown", [&] { return db_backend_handle_shutdown(handle); }},
        {"shutdown", [&] { return db_backend_shutdown(backend_); }},
        {"disconnect", [&] { return db_backend_handle_disconnect(handle); }},
        {"disconnect", [&] { return db_connection_disconnect(connection_); }},
        {"transaction_begin", [&] { return db_backend_handle_transaction_begin(handle); }},
        {"transaction_begin", [&] { return db_connection_transaction_begin(connection_); }},
        {"transaction_commit", [&] { return db_backend_handle_transaction_commit(handle); }},
        {"transaction_commit", [&] { return db_backend_transaction_commit(backend_); }},
        {"transaction_rollback", [&] { return db_backend_handle_transaction_rollback(handle); }},
        {"transaction_rollback", [&] { return db_connection_transaction_rollback(connection_); }},
    };
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.slot);
        calls.clear();
        EXPECT_EQ(c.call(), kSlotStatus);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].slot, c.slot);
        EXPECT_EQ(calls[0].data, &data_token);
    }
    // Connect also takes the configuration list. It must receive the list the connection was given
    // in SetUp.
    calls.clear();
    EXPECT_EQ(db_connection_connect(connection_), kSlotStatus);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].configuration, kConfiguration);

    // All six share one signature, so the list deduces to one function pointer type. With a NULL
    // handle each must return DB_ERROR.
    for (auto call :
         {db_backend_handle_initialize, db_backend_handle_shutdown, db_backend_handle_disconnect,
          db_backend_handle_transaction_begin, db_backend_handle_transaction_commit,
          db_backend_handle_transaction_rollback}) {
        EXPECT_EQ(call(nullptr), DB_ERROR);
    }
}

// The read clause room must be 0 for the fixture's object, for a NULL object, and for an object
// with no connection.
TEST_F(DbDispatch, NoClauseRoomWithoutDialect) {
    // The recording handle writes no SQL, so it cannot say what fits.
    EXPECT_EQ(db_object_read_clause_room(object_, "id"), 0u);
    EXPECT_EQ(db_object_read_clause_room(nullptr, "id"), 0u);
    db::object_ptr unbound(db_object_new());
    ASSERT_EQ(db_object_set_table(unbound.get(), "table"), DB_OK);
    ASSERT_EQ(db_object_set_primary_key_name(unbound.get(), "id"), DB_OK);
    EXPECT_EQ(db_object_read_clause_room(unbound.get(), "id"), 0u);
}

// A setter on a backend's handle changes that handle's slot alone: the
// backend's other operations stay, and so do its other handles.
TEST(DbBackendHandle, SettersChangeOneHandleOfABackend) {
    calls.clear();
    // Two handles made by the same SQLite constructor.
    db::backend_handle_ptr changed(db_backend_sqlite_handle_new());
    db::backend_handle_ptr other(db_backend_sqlite_handle_new());
    ASSERT_NE(changed, nullptr);
    ASSERT_NE(other, nullptr);
    // Both start out pointing at one shared function table.
    EXPECT_EQ(changed->functions, other->functions) << "one table per backend";
    // After this setter, changed must run fake_begin while other keeps the SQLite begin.
    ASSERT_EQ(db_backend_handle_set_transaction_begin(changed.get(), fake_begin), DB_OK);
    EXPECT_EQ(db_backend_handle_transaction_begin(changed.get()), kSlotStatus);
    ASSERT_EQ(calls.size(), 1u);
    // The slot receives changed's own data pointer, whatever the SQLite handle stores there.
    EXPECT_EQ(calls[0].data, changed->data);
    // Initialize on changed must still be the SQLite one, and the dialect must stay shared, so the
    // setter changed begin alone.
    EXPECT_EQ(db_backend_handle_initialize(changed.get()), DB_OK);
    EXPECT_EQ(changed->functions->dialect, other->functions->dialect);
    // Not connected: the backend's own begin refuses.
    EXPECT_EQ(db_backend_handle_transaction_begin(other.get()), DB_ERROR);
    EXPECT_EQ(calls.size(), 1u);
    // With begin cleared, changed refuses the call and records nothing, rather than falling back
    // to the SQLite begin.
    ASSERT_EQ(db_backend_handle_set_transaction_begin(changed.get(), nullptr), DB_OK);
    EXPECT_EQ(db_backend_handle_transaction_begin(changed.get()), DB_ERROR);
    EXPECT_EQ(calls.size(), 1u);
}

TEST(DbBackendHandle, DataOnceAndFreeOrder) {
    calls.clear();
    db::backend_handle_ptr handle = fake_handle();
    // A handle's data can be set once: the second call is refused and the first pointer stays.
    EXPECT_EQ(db_backend_handle_set_data(handle.get(), &result_token), DB_ERROR);
    EXPECT_EQ(handle->data, &data_token);
    // Destroying the handle calls disconnect, then free with the handle's data, and nothing else:
    // two records in that order.
    handle.reset();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].slot, "disconnect");
    EXPECT_EQ(calls[1].slot, "free");
    EXPECT_EQ(calls[1].data, &data_token);

    // Setters refuse a NULL handle.
    EXPECT_EQ(db_backend_handle_set_read(nullptr, fake_read), DB_ERROR);
    EXPECT_EQ(db_backend_handle_set_data(nullptr, &data_token), DB_ERROR);

    // A backend owns one handle and a copy of its name.
    db::backend_ptr backend(db_backend_new());
    // The backend keeps a copy of the name, so changing the caller's buffer afterwards leaves
    // "name" in place.
    char name[] = "name";
    ASSERT_EQ(db_backend_set_name(backend.get(), name), DB_OK);
    name[0] = 'x';
    EXPECT_STREQ(backend->name, "name");
    EXPECT_EQ(db_backend_set_name(backend.get(), nullptr), DB_ERROR);
    db::backend_handle_ptr first(db_backend_handle_new());
    db::backend_handle_ptr second(db_backend_handle_new());
    // The first handle is taken. The second is refused and stays owned by second, so its reset
    // frees it.
    ASSERT_EQ(db_backend_set_handle(backend.get(), first.get()), DB_OK);
    first.release();  // the backend owns it now
    EXPECT_EQ(db_backend_set_handle(backend.get(), second.get()), DB_ERROR);
    second.reset();
    backend.reset();

    // A connection refuses a NULL configuration list, accepts one list, and refuses any later one.
    db::connection_ptr connection(db_connection_new());
    EXPECT_EQ(db_connection_set_configuration_list(connection.get(), nullptr), DB_ERROR);
    ASSERT_EQ(db_connection_set_configuration_list(connection.get(), kConfiguration), DB_OK);
    EXPECT_EQ(db_connection_set_configuration_list(connection.get(), kConfiguration), DB_ERROR);
}

}  // namespace
