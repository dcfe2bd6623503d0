// One life cycle, run over all eight record types from a table of what
// differs: new, set every column, create, read back by id and by each
// lookup column, count, update, a stale update refused, delete. Every
// column gets a value of its own, so a column mapped to the wrong member
// or written in the wrong position shows up in the read back.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "objects/objects.h"
#include "tests/objects/object_database.h"

namespace objects_test {
namespace {

// One settable and readable column, type-erased. The life cycle hands
// each column a number of its own; the column turns it into a value of
// its kind.
struct field {
    // Returns the typed setter's status code, so fill can expect DB_OK for each column and report
    // the failing column's index.
    std::function<int(void *record, int number)> set;
    // Renders the column as a string, so a whole record can be compared as one vector of strings
    // whatever the column kinds.
    std::function<std::string(const void *record)> get;
};

// Tries the 64-bit reading first and falls back to 32-bit; if neither succeeds, a null pointer
// gives "null" and any other value gives "unset". For example, a reference set from 1003 reads
// back as "1003" from whichever conversion accepts it.
std::string text_of(const db_value_t *value) {
    db_type_int64_t wide = 0;
    db_type_int32_t narrow = 0;
    if (db_value_to_int64(value, &wide) == DB_OK) return std::to_string(wide);
    if (db_value_to_int32(value, &narrow) == DB_OK) return std::to_string(narrow);
    return value == nullptr ? "null" : "unset";
}

// The number passes through unchanged as uint32_t, so column 3 in round 1 is set to 1003 and must
// read back as "1003".
template <typename R>
field unsigned_column(int (*set)(R *, uint32_t), uint32_t (*get)(const R *)) {
    return {[set](void *r, int n) { return set(static_cast<R *>(r), static_cast<uint32_t>(n)); },
            [get](const void *r) { return std::to_string(get(static_cast<const R *>(r))); }};
}

// Negates the number so the column holds a value below zero. For example, 1004 is stored as -1004,
// and the read back shows whether the sign survives the round trip.
template <typename R>
field signed_column(int (*set)(R *, int32_t), int32_t (*get)(const R *)) {
    return {[set](void *r, int n) { return set(static_cast<R *>(r), -n); },
            [get](const void *r) { return std::to_string(get(static_cast<const R *>(r))); }};
}

// The values list is captured by copy, so it lives as long as the lambda.
template <typename R>
field enum_column(int (*set)(R *, int), int (*get)(const R *), std::vector<int> values) {
    return {[set, values](void *r, int n) {
                // Picks from the listed values by remainder, so the setter only gets a value from
                // the list. For example, hsm_key state, column 2, round 1: 1002 % 4 = 2 gives 3.
                return set(static_cast<R *>(r), values[static_cast<size_t>(n) % values.size()]);
            },
            [get](const void *r) { return std::to_string(get(static_cast<const R *>(r))); }};
}

template <typename R>
field text_column(int (*set)(R *, const char *), const char *(*get)(const R *)) {
    // Every text column gets "text " plus its number, for example "text 1001". The temporary
    // string lasts until the end of the full expression, so the setter receives a valid pointer
    // during the call.
    return {[set](void *r, int n) {
                return set(static_cast<R *>(r), ("text " + std::to_string(n)).c_str());
            },
            [get](const void *r) {
                const char *text = get(static_cast<const R *>(r));
                // A null text reads as "null", so a missing value shows up in the comparison
                // instead of being dereferenced.
                return text != nullptr ? std::string(text) : "null";
            }};
}

template <typename R>
field reference_column(int (*set)(R *, const db_value_t *), const db_value_t *(*get)(const R *)) {
    // Sets an id built from the column's number and reads it back through text_of, so the expected
    // string is that same number in decimal.
    return {[set](void *r, int n) { return set(static_cast<R *>(r), id_value(n).get()); },
            [get](const void *r) { return text_of(get(static_cast<const R *>(r))); }};
}

// A lookup by a column value: reads a new record by the value the source
// record holds, through the record form and the new-get form.
struct lookup {
    // Used only to tag failure messages with the lookup that failed.
    const char *name;
    // Fills an existing record from the value that the source record holds in the lookup column,
    // and returns the status.
    std::function<int(void *record, const void *source)> get_by;
    // Returns a new record, or null; the test takes ownership of it and frees it with the type's
    // release.
    std::function<void *(const db_connection_t *, const void *source)> new_get_by;
};

// One row of the type table. An empty create, update, remove or count means the type lacks that
// operation, and the test skips that stage by testing the std::function for emptiness.
struct type_case {
    const char *name;
    // The SQL table name, used to clear the table and to list its row ids.
    const char *table;
    std::function<void *(const db_connection_t *)> make;
    std::function<void(void *)> release;
    // Order matters: fill numbers the columns by their position here, and values reads them back
    // in the same order.
    std::vector<field> fields;
    std::function<int(void *)> create, update, remove;
    std::function<int(void *, const db_value_t *)> get_by_id;
    std::function<int(void *, size_t *)> count;
    std::vector<lookup> lookups;
};

// The erased form of a typed operation.
template <typename R>
std::function<int(void *)> op(int (*f)(R *)) {
    // Casts back to the record type the function was made for; the void pointer must come from the
    // same type case's make.
    return [f](void *r) { return f(static_cast<R *>(r)); };
}
template <typename R>
std::function<int(void *, const db_value_t *)> by_id(int (*f)(R *, const db_value_t *)) {
    // Passes the id through as given; the result is the raw status, so callers can tell DB_OK from
    // DB_ERROR.
    return [f](void *r, const db_value_t *id) { return f(static_cast<R *>(r), id); };
}
template <typename R>
std::function<int(void *, size_t *)> counter(int (*f)(R *, const db_clause_list_t *, size_t *)) {
    // Passes a null clause list; the test expects the count to cover every row in the table.
    return [f](void *r, size_t *n) { return f(static_cast<R *>(r), nullptr, n); };
}
template <typename R, typename V>
lookup lookup_by(const char *name, int (*get_by)(R *, V),
                 R *(*new_get_by)(const db_connection_t *, V), V (*value)(const R *)) {
    // V is deduced from all three function pointers, so the getter, the new-get form and the
    // column reader must agree on the value type or the call does not compile.
    return {name,
            [=](void *r, const void *source) {
                // The value is read from the source record at call time, so each lookup uses
                // whatever the source holds right then.
                return get_by(static_cast<R *>(r), value(static_cast<const R *>(source)));
            },
            [=](const db_connection_t *c, const void *source) -> void * {
                return new_get_by(c, value(static_cast<const R *>(source)));
            }};
}
template <typename R>
type_case basics(const char *name, const char *table, R *(*make)(const db_connection_t *),
                 void (*release)(R *)) {
    // Aggregate initialisation sets only name and table; fields, operations and lookups stay empty
    // until the caller fills them in.
    type_case t{name, table};
    // Erases the record type so every case fits the same type_case shape.
    t.make = [make](const db_connection_t *c) -> void * { return make(c); };
    t.release = [release](void *r) { release(static_cast<R *>(r)); };
    return t;
}

// The policy's serial-text column takes one of these four words instead of "text n". It is column
// 27, so round 1 gives 1027 % 4 = 3, "keep", and round 2 gives 2027 % 4 = 3 as well.
const char *serial_text(int n) {
    static const char *const kTexts[] = {"counter", "datecounter", "unixtime", "keep"};
    return kTexts[n % 4];
}

std::vector<type_case> all_types() {
    // Each call builds new cases, so each backend receives its own copies.
    std::vector<type_case> types;

    // No remove is set, so the delete stage is skipped for this type.
    type_case hsm_key = basics("hsm_key", "hsmKey", hsm_key_new, hsm_key_free);
    hsm_key.fields = {reference_column(hsm_key_set_policy_id, hsm_key_policy_id),
                      text_column(hsm_key_set_locator, hsm_key_locator),
                      enum_column(hsm_key_set_state, hsm_key_state, {1, 2, 3, 4}),
                      unsigned_column(hsm_key_set_bits, hsm_key_bits),
                      unsigned_column(hsm_key_set_algorithm, hsm_key_algorithm),
                      enum_column(hsm_key_set_role, hsm_key_role, {1, 2, 3}),
                      unsigned_column(hsm_key_set_inception, hsm_key_inception),
                      text_column(hsm_key_set_repository, hsm_key_repository),
                      enum_column(hsm_key_set_backup, hsm_key_backup, {0, 1, 2, 3})};
    hsm_key.create = op(hsm_key_create);
    hsm_key.update = op(hsm_key_update);
    hsm_key.get_by_id = by_id(hsm_key_get_by_id);
    hsm_key.count = counter(hsm_key_count);
    hsm_key.lookups = {
        lookup_by("locator", hsm_key_get_by_locator, hsm_key_new_get_by_locator, hsm_key_locator)};
    // The case is pushed by value, so the local variable can be discarded afterwards.
    types.push_back(hsm_key);

    type_case key_data = basics("key_data", "keyData", key_data_new, key_data_free);
    key_data.fields = {
        reference_column(key_data_set_zone_id, key_data_zone_id),
        reference_column(key_data_set_hsm_key_id, key_data_hsm_key_id),
        unsigned_column(key_data_set_algorithm, key_data_algorithm),
        unsigned_column(key_data_set_inception, key_data_inception),
        enum_column(key_data_set_role, key_data_role, {1, 2, 3}),
        unsigned_column(key_data_set_introducing, key_data_introducing),
        unsigned_column(key_data_set_active_zsk, key_data_active_zsk),
        unsigned_column(key_data_set_publish, key_data_publish),
        unsigned_column(key_data_set_active_ksk, key_data_active_ksk),
        enum_column(key_data_set_ds_at_parent, key_data_ds_at_parent, {0, 1, 2, 3, 4, 5}),
        unsigned_column(key_data_set_keytag, key_data_keytag),
        unsigned_column(key_data_set_minimize, key_data_minimize)};
    key_data.create = op(key_data_create);
    key_data.update = op(key_data_update);
    // key_data sets every operation plus one lookup, so it runs every stage of the life cycle.
    key_data.remove = op(key_data_delete);
    key_data.get_by_id = by_id(key_data_get_by_id);
    key_data.count = counter(key_data_count);
    key_data.lookups = {lookup_by("hsmKeyId", key_data_get_by_hsm_key_id,
                                  key_data_new_get_by_hsm_key_id, key_data_hsm_key_id)};
    types.push_back(key_data);

    // No count and no lookups, so only create, read, update and delete run.
    type_case key_state = basics("key_state", "keyState", key_state_new, key_state_free);
    key_state.fields = {reference_column(key_state_set_key_data_id, key_state_key_data_id),
                        enum_column(key_state_set_type, key_state_type, {0, 1, 2, 3}),
                        enum_column(key_state_set_state, key_state_state, {0, 1, 2, 3, 4}),
                        unsigned_column(key_state_set_last_change, key_state_last_change),
                        unsigned_column(key_state_set_minimize, key_state_minimize),
                        unsigned_column(key_state_set_ttl, key_state_ttl)};
    key_state.create = op(key_state_create);
    key_state.update = op(key_state_update);
    key_state.remove = op(key_state_delete);
    key_state.get_by_id = by_id(key_state_get_by_id);
    types.push_back(key_state);

    // Create and remove only: with no update, the stale-revision stages are skipped and the record
    // read back is deleted directly.
    type_case key_dependency =
        basics("key_dependency", "keyDependency", key_dependency_new, key_dependency_free);
    key_dependency.fields = {
        reference_column(key_dependency_set_zone_id, key_dependency_zone_id),
        reference_column(key_dependency_set_from_key_data_id, key_dependency_from_key_data_id),
        reference_column(key_dependency_set_to_key_data_id, key_dependency_to_key_data_id),
        enum_column(key_dependency_set_type, key_dependency_type, {0, 1, 2, 3})};
    key_dependency.create = op(key_dependency_create);
    key_dependency.remove = op(key_dependency_delete);
    key_dependency.get_by_id = by_id(key_dependency_get_by_id);
    types.push_back(key_dependency);

    // No count is set; the name lookup reads rows back by the text that column 0 receives.
    type_case policy = basics("policy", "policy", policy_new, policy_free);
    policy.fields = {
        text_column(policy_set_name, policy_name),
        text_column(policy_set_description, policy_description),
        unsigned_column(policy_set_signatures_resign, policy_signatures_resign),
        unsigned_column(policy_set_signatures_refresh, policy_signatures_refresh),
        unsigned_column(policy_set_signatures_jitter, policy_signatures_jitter),
        unsigned_column(policy_set_signatures_inception_offset, policy_signatures_inception_offset),
        unsigned_column(policy_set_signatures_validity_default, policy_signatures_validity_default),
        unsigned_column(policy_set_signatures_validity_denial, policy_signatures_validity_denial),
        unsigned_column(policy_set_signatures_validity_keyset, policy_signatures_validity_keyset),
        unsigned_column(policy_set_signatures_max_zone_ttl, policy_signatures_max_zone_ttl),
        enum_column(policy_set_denial_type, policy_denial_type, {0, 1}),
        unsigned_column(policy_set_denial_optout, policy_denial_optout),
        unsigned_column(policy_set_denial_ttl, policy_denial_ttl),
        unsigned_column(policy_set_denial_resalt, policy_denial_resalt),
        unsigned_column(policy_set_denial_algorithm, policy_denial_algorithm),
        unsigned_column(policy_set_denial_iterations, policy_denial_iterations),
        unsigned_column(policy_set_denial_salt_length, policy_denial_salt_length),
        text_column(policy_set_denial_salt, policy_denial_salt),
        unsigned_column(policy_set_denial_salt_last_change, policy_denial_salt_last_change),
        unsigned_column(policy_set_keys_ttl, policy_keys_ttl),
        unsigned_column(policy_set_keys_retire_safety, policy_keys_retire_safety),
        unsigned_column(policy_set_keys_publish_safety, policy_keys_publish_safety),
        unsigned_column(policy_set_keys_shared, policy_keys_shared),
        unsigned_column(policy_set_keys_purge_after, policy_keys_purge_after),
        unsigned_column(policy_set_zone_propagation_delay, policy_zone_propagation_delay),
        unsigned_column(policy_set_zone_soa_ttl, policy_zone_soa_ttl),
        unsigned_column(policy_set_zone_soa_minimum, policy_zone_soa_minimum),
        {[](void *r, int n) {
             // The setter is given a word from serial_text rather than "text n", and the getter
             // below maps null to "null" like text_column does.
             return policy_set_zone_soa_serial_text(static_cast<policy_t *>(r), serial_text(n));
         },
         [](const void *r) {
             const char *text = policy_zone_soa_serial_text(static_cast<const policy_t *>(r));
             return std::string(text != nullptr ? text : "null");
         }},
        unsigned_column(policy_set_parent_registration_delay, policy_parent_registration_delay),
        unsigned_column(policy_set_parent_propagation_delay, policy_parent_propagation_delay),
        unsigned_column(policy_set_parent_ds_ttl, policy_parent_ds_ttl),
        unsigned_column(policy_set_parent_soa_ttl, policy_parent_soa_ttl),
        unsigned_column(policy_set_parent_soa_minimum, policy_parent_soa_minimum),
        unsigned_column(policy_set_passthrough, policy_passthrough)};
    policy.create = op(policy_create);
    policy.update = op(policy_update);
    policy.remove = op(policy_delete);
    policy.get_by_id = by_id(policy_get_by_id);
    policy.lookups = {lookup_by("name", policy_get_by_name, policy_new_get_by_name, policy_name)};
    types.push_back(policy);

    // No update is set, so the row read back goes straight to deletion.
    type_case policy_key = basics("policy_key", "policyKey", policy_key_new, policy_key_free);
    policy_key.fields = {
        reference_column(policy_key_set_policy_id, policy_key_policy_id),
        enum_column(policy_key_set_role, policy_key_role, {1, 2, 3}),
        unsigned_column(policy_key_set_algorithm, policy_key_algorithm),
        unsigned_column(policy_key_set_bits, policy_key_bits),
        unsigned_column(policy_key_set_lifetime, policy_key_lifetime),
        text_column(policy_key_set_repository, policy_key_repository),
        unsigned_column(policy_key_set_standby, policy_key_standby),
        unsigned_column(policy_key_set_manual_rollover, policy_key_manual_rollover),
        unsigned_column(policy_key_set_rfc5011, policy_key_rfc5011),
        unsigned_column(policy_key_set_minimize, policy_key_minimize)};
    policy_key.create = op(policy_key_create);
    policy_key.remove = op(policy_key_delete);
    policy_key.get_by_id = by_id(policy_key_get_by_id);
    types.push_back(policy_key);

    // No create is set, so the test takes its early branch: it only makes and frees a record.
    type_case database_version =
        basics("database_version", "databaseVersion", database_version_new, database_version_free);
    // The setter writes nothing and reports DB_OK; only the getter matters, and it reads the
    // version of a new record.
    database_version.fields = {{[](void *, int) { return DB_OK; },
                                [](const void *r) {
                                    return std::to_string(database_version_version(
                                        static_cast<const database_version_t *>(r)));
                                }}};
    types.push_back(database_version);

    // The record functions carry a zone_db prefix, while the table name is "zone".
    type_case zone = basics("zone", "zone", zone_db_new, zone_db_free);
    zone.fields = {
        reference_column(zone_db_set_policy_id, zone_db_policy_id),
        text_column(zone_db_set_name, zone_db_name),
        unsigned_column(zone_db_set_signconf_needs_writing, zone_db_signconf_needs_writing),
        text_column(zone_db_set_signconf_path, zone_db_signconf_path),
        signed_column(zone_db_set_next_change, zone_db_next_change),
        unsigned_column(zone_db_set_ttl_end_ds, zone_db_ttl_end_ds),
        unsigned_column(zone_db_set_ttl_end_dk, zone_db_ttl_end_dk),
        unsigned_column(zone_db_set_ttl_end_rs, zone_db_ttl_end_rs),
        unsigned_column(zone_db_set_roll_ksk_now, zone_db_roll_ksk_now),
        unsigned_column(zone_db_set_roll_zsk_now, zone_db_roll_zsk_now),
        unsigned_column(zone_db_set_roll_csk_now, zone_db_roll_csk_now),
        text_column(zone_db_set_input_adapter_type, zone_db_input_adapter_type),
        text_column(zone_db_set_input_adapter_uri, zone_db_input_adapter_uri),
        text_column(zone_db_set_output_adapter_type, zone_db_output_adapter_type),
        text_column(zone_db_set_output_adapter_uri, zone_db_output_adapter_uri),
        unsigned_column(zone_db_set_next_ksk_roll, zone_db_next_ksk_roll),
        unsigned_column(zone_db_set_next_zsk_roll, zone_db_next_zsk_roll),
        unsigned_column(zone_db_set_next_csk_roll, zone_db_next_csk_roll)};
    zone.create = op(zone_db_create);
    zone.update = op(zone_db_update);
    zone.remove = op(zone_db_delete);
    zone.get_by_id = by_id(zone_db_get_by_id);
    zone.count = counter(zone_db_count);
    zone.lookups = {lookup_by("name", zone_db_get_by_name, zone_db_new_get_by_name, zone_db_name)};
    types.push_back(zone);
    // The table holds eight types, all of them run against each backend.
    return types;
}

struct lifecycle_case {
    // Supplies the backend name for test names and the factory for a fresh database.
    backend_factory backend;
    type_case type;
};

// Tells GoogleTest how to print a parameter in failure messages, as backend/type.
void PrintTo(const lifecycle_case &c, std::ostream *out) {
    *out << c.backend.name << "/" << c.type.name;
}

// Joins the backend and type names with an underscore, because GoogleTest test names may contain
// only letters, digits and underscores.
std::string case_name(const testing::TestParamInfo<lifecycle_case> &info) {
    return std::string(info.param.backend.name) + "_" + info.param.type.name;
}

// Cross product: each backend is paired with each of the eight types.
std::vector<lifecycle_case> all_cases() {
    std::vector<lifecycle_case> cases;
    for (const backend_factory &backend : test_backends()) {
        for (const type_case &type : all_types()) cases.push_back({backend, type});
    }
    return cases;
}

class LifeCycle : public testing::TestWithParam<lifecycle_case> {
  protected:
    // A new database per test, so rows from one case never leak into another; connection_ points
    // into database_ and is valid only while database_ lives.
    void SetUp() override {
        database_ = GetParam().backend.make();
        connection_ = database_->connection();
    }

    // A record owned by the test.
    using record = std::unique_ptr<void, std::function<void(void *)>>;
    record make() const {
        const type_case &t = GetParam().type;
        record r(t.make(connection_), t.release);
        // EXPECT rather than ASSERT, because ASSERT macros can only be used in functions returning
        // void; on failure a null record is returned to the caller.
        EXPECT_NE(r, nullptr);
        return r;
    }
    // Sets every column to a value of its own; `round` tells the rounds apart.
    void fill(void *r, int round) const {
        const auto &fields = GetParam().type.fields;
        for (size_t i = 0; i < fields.size(); ++i) {
            // The number is round × 1000 + column index. For example, round 2, column 5 gives
            // 2005, which keeps values distinct across columns and rounds for fewer than 1000
            // columns.
            EXPECT_EQ(fields[i].set(r, round * 1000 + static_cast<int>(i)), DB_OK)
                << "column " << i;
        }
    }
    std::vector<std::string> values(const void *r) const {
        std::vector<std::string> all;
        // Reads in field order, so a column written to the wrong member changes exactly the
        // entries that differ.
        for (const field &f : GetParam().type.fields) all.push_back(f.get(r));
        return all;
    }
    record read(long long id) const {
        record r = make();
        // A fresh record loaded by id; a failed load is reported but the record is still returned.
        EXPECT_EQ(GetParam().type.get_by_id(r.get(), id_value(id).get()), DB_OK);
        return r;
    }

    std::unique_ptr<test_database> database_;
    // Borrowed from database_; the declaration order keeps database_ set before SetUp reads its
    // connection.
    db_connection_t *connection_ = nullptr;
};

TEST_P(LifeCycle, CreateReadUpdateDelete) {
    const type_case &t = GetParam().type;
    if (!t.create) {
        // No writes: a new record still comes and goes.
        record r = make();
        // database_version's single column reads "0" on a record that was never loaded.
        EXPECT_EQ(values(r.get()), std::vector<std::string>{"0"});
        return;
    }
    // Empties the table so row_ids sees only the rows this test writes; the name is quoted for
    // SQL.
    ASSERT_TRUE(database_->exec(std::string("DELETE FROM \"") + t.table + "\""));

    record written = make();
    fill(written.get(), 1);
    // Snapshots the values before create, so the later comparisons do not depend on what create
    // does to the record.
    const std::vector<std::string> first = values(written.get());
    ASSERT_EQ(t.create(written.get()), DB_OK);
    // Exactly one row after the first create shows it wrote one row and nothing else.
    std::vector<long long> ids = row_ids(connection_, t.table);
    ASSERT_EQ(ids.size(), 1u);
    // Create leaves the record unsaved, so creating it again writes a second row.
    EXPECT_EQ(t.create(written.get()), DB_OK);
    ids = row_ids(connection_, t.table);
    ASSERT_EQ(ids.size(), 2u);

    record loaded = read(ids[0]);
    EXPECT_EQ(values(loaded.get()), first);
    // A record loaded from the database must refuse create with DB_ERROR.
    EXPECT_EQ(t.create(loaded.get()), DB_ERROR) << "a record that was read is not created again";
    // ids[1] + 100 lies above both ids, so no row has it and the load must fail; the record made
    // for this is freed at the end of the statement.
    EXPECT_NE(t.get_by_id(make().get(), id_value(ids[1] + 100).get()), DB_OK);

    for (const lookup &by : t.lookups) {
        record found = make();
        // Both rows share every value, so either may come back.
        EXPECT_EQ(by.get_by(found.get(), loaded.get()), DB_OK) << by.name;
        EXPECT_EQ(values(found.get()), first) << by.name;
        // Wrapped at once, so the new record is freed through the type's release even if the next
        // ASSERT fails.
        record fresh(by.new_get_by(connection_, loaded.get()), t.release);
        ASSERT_NE(fresh, nullptr) << by.name;
        EXPECT_EQ(values(fresh.get()), first) << by.name;
    }

    if (t.count) {
        size_t count = 0;
        // Two creates made two rows, so the count must be 2; the record passed in only selects the
        // type.
        EXPECT_EQ(t.count(loaded.get(), &count), DB_OK);
        EXPECT_EQ(count, 2u);
    }

    if (t.update) {
        // Read before the update, so it holds the revision the row had before.
        record stale = read(ids[0]);
        // Round 2 gives every column a new number, for example 2003 instead of 1003, so each
        // changed column shows up.
        fill(loaded.get(), 2);
        const std::vector<std::string> second = values(loaded.get());
        ASSERT_EQ(t.update(loaded.get()), DB_OK);
        // A fresh read by id proves the update reached the database, not just the in-memory
        // record.
        EXPECT_EQ(values(read(ids[0]).get()), second);
        EXPECT_EQ(values(read(ids[1]).get()), first) << "the other row is untouched";
        // Both records still carry the revision the row had before.
        EXPECT_EQ(t.update(loaded.get()), DB_ERROR);
        EXPECT_EQ(t.update(stale.get()), DB_ERROR);
        EXPECT_EQ(values(read(ids[0]).get()), second);
        if (t.remove) {
            // Only checked when the type has remove; a refused delete must also leave the row in
            // place for the delete stage below.
            EXPECT_EQ(t.remove(loaded.get()), DB_ERROR) << "a stale revision deletes nothing";
        }
        // Reloads the row so the record carries its current revision, which the delete below
        // needs.
        loaded = read(ids[0]);
    }

    if (t.remove) {
        // Deleting the current revision must succeed and leave only the second row.
        ASSERT_EQ(t.remove(loaded.get()), DB_OK);
        EXPECT_EQ(row_ids(connection_, t.table), std::vector<long long>{ids[1]});
        // Unlike the check at 387, which only requires failure, loading a deleted id must return
        // exactly DB_ERROR.
        EXPECT_EQ(t.get_by_id(make().get(), id_value(ids[0]).get()), DB_ERROR);
        if (t.count) {
            size_t count = 0;
            // After the delete, exactly one row remains to be counted.
            EXPECT_EQ(t.count(loaded.get(), &count), DB_OK);
            EXPECT_EQ(count, 1u);
        }
    }
}

// ValuesIn evaluates all_cases once at registration; case_name gives each case a name such as
// backend_type.
INSTANTIATE_TEST_SUITE_P(AllTypes, LifeCycle, testing::ValuesIn(all_cases()), case_name);

}  // namespace
}  // namespace objects_test
