/*
 * Makes, checks, upgrades and copies the key database below the object model, through layer
 * objects that raw_object() builds from the declared schema object_schema() returns. Such an
 * object reads rows as value sets, counts them and writes them; one_number() and update_number()
 * write one number guarded by a row's id and revision. The version table's single row ties the
 * commands together: init writes kSchemaVersion, upgrade runs each kSteps entry above the held
 * version and raises the row, and copy takes a source no newer than kSchemaVersion into a target
 * at exactly it. Each command that writes does so inside a transaction and commits only once all
 * of its work succeeded.
 */
#include "tools/keyportctl_schema.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include "db/owners.h"
#include "hsm/dnssec_algorithms.h"
#include "objects/object_schema.h"
#include "tools/keyportctl_output.h"
#include "tools/keyportctl_tokens.h"

namespace keyportctl {

namespace {

constexpr const char *kVersionTable = "databaseVersion";

// The database layer's description of a declared table, for reads and
// writes past the object model: every column with its type, enumerations
// as plain numbers. With `guarded` the revision is the layer's revision
// field (a create writes 1, an update is guarded by it and raises it);
// without, it is a number written as given, as a copy writes it. With
// `only`, the id and those columns, in the order `only` gives them (an
// index's order, which need not be the table's).
db::object_ptr raw_object(const db_connection_t *connection, const db_table_definition &table,
                          bool guarded, const std::vector<std::string> *only = nullptr) {
    // With `only`, the id leads and the named columns follow, so set_key_types finds id, rev,
    // algorithm and keyType at 0 to 3; without `only`, the declared order stands.
    std::vector<const db_column_definition *> columns;
    for (const db_column_definition &column : table.columns) {
        if (only == nullptr || column.name == "id") columns.push_back(&column);
    }
    if (only != nullptr) {
        for (const std::string &name : *only) {
            const auto column =
                std::find_if(table.columns.begin(), table.columns.end(),
                             [&](const db_column_definition &each) { return each.name == name; });
            // A name the table does not declare is an error in the caller, not in the database.
            if (column == table.columns.end()) throw std::logic_error("no declared column");
            columns.push_back(&*column);
        }
    }
    db::object_field_list_ptr fields(db_object_field_list_new());
    if (fields == nullptr) throw std::bad_alloc();
    for (const db_column_definition *each : columns) {
        const db_column_definition &column = *each;
        db_type_t type = column.type;
        if (type == DB_TYPE_ENUM) type = DB_TYPE_INT32;
        if (type == DB_TYPE_REVISION && !guarded) type = DB_TYPE_INT64;
        db::object_field_ptr field(db_object_field_new());
        // The names live as long as the definitions, which outlive the
        // objects made of them.
        if (field == nullptr ||
            db_object_field_set_name(field.get(), column.name.c_str()) != DB_OK ||
            db_object_field_set_type(field.get(), type) != DB_OK ||
            db_object_field_list_add(fields.get(), field.get()) != DB_OK) {
            throw std::bad_alloc();
        }
        // The list holds the field now, so the smart pointer lets go of it; fields.release() below
        // hands the list to the object likewise.
        field.release();
    }
    db::object_ptr object(db_object_new());
    if (object == nullptr || db_object_set_connection(object.get(), connection) != DB_OK ||
        db_object_set_table(object.get(), table.name.c_str()) != DB_OK ||
        db_object_set_primary_key_name(object.get(), "id") != DB_OK ||
        db_object_set_object_field_list(object.get(), fields.release()) != DB_OK) {
        throw std::bad_alloc();
    }
    return object;
}

// Throws for a name the schema does not declare.
const db_table_definition &declared(const std::vector<db_table_definition> &schema,
                                    const char *name) {
    for (const db_table_definition &table : schema) {
        if (table.name == name) return table;
    }
    throw std::logic_error("no declared table");
}

std::string joined(const std::vector<std::string> &names) {
    std::string text;
    // Comma and space between names; an empty list gives "".
    for (const std::string &name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

// An index the catalog holds with the declared one's table, columns and
// uniqueness, whatever its name.
const db_catalog_index *same_index(const db_catalog &catalog, const std::string &table,
                                   const db_index_definition &index) {
    // Columns compare in order, so an index on (a, b) is not one on (b, a); the first match found
    // is returned.
    for (const db_catalog_index &held : catalog.indexes) {
        if (held.table == table && held.columns == index.columns && held.unique == index.unique) {
            return &held;
        }
    }
    return nullptr;
}

std::string describe(const std::string &table, const db_index_definition &index) {
    return format("%sindex \"%s\" on %s (%s)", index.unique ? "unique " : "", index.name.c_str(),
                  table.c_str(), joined(index.columns).c_str());
}

// One column written as a number, with the values it takes.
struct number_field {
    db::object_field_list_ptr fields;
    db::value_set_ptr values;
};
// A one-column UINT32 field list and a one-value set holding `number`, passed together to
// db_object_create or db_object_update.
number_field one_number(const char *column, uint32_t number) {
    number_field made{db::object_field_list_ptr(db_object_field_list_new()),
                      db::value_set_ptr(db_value_set_new(1))};
    db::object_field_ptr field(db_object_field_new());
    if (made.fields == nullptr || field == nullptr || made.values == nullptr ||
        db_object_field_set_name(field.get(), column) != DB_OK ||
        db_object_field_set_type(field.get(), DB_TYPE_UINT32) != DB_OK ||
        db_object_field_list_add(made.fields.get(), field.get()) != DB_OK) {
        throw std::bad_alloc();
    }
    field.release();
    if (db_value_from_uint32(db_value_set_get(made.values.get(), 0), number) != DB_OK) {
        throw std::bad_alloc();
    }
    return made;
}

// Writes `number` into `column` of the row whose id and revision are `id`
// and `revision`, guarded by both as the object model guards its updates;
// `object` is a guarded raw_object of the row's table.
int update_number(const db_object_t *object, const db_value_t *id, const db_value_t *revision,
                  const char *column, uint32_t number) {
    const number_field written = one_number(column, number);
    db::clause_list_ptr guard(db_clause_list_new());
    if (guard == nullptr) throw std::bad_alloc();
    // Two equality clauses, id and rev: the update matches the row only while both still hold the
    // values read, so a row changed since then is not written.
    for (const auto &[name, value] : {std::pair{"id", id}, std::pair{"rev", revision}}) {
        db::clause_ptr clause(db_clause_new());
        if (clause == nullptr || db_clause_set_field(clause.get(), name) != DB_OK ||
            db_clause_set_type(clause.get(), DB_CLAUSE_EQUAL) != DB_OK ||
            db_value_copy(db_clause_get_value(clause.get()), value) != DB_OK ||
            db_clause_list_add(guard.get(), clause.get()) != DB_OK) {
            throw std::bad_alloc();
        }
        clause.release();
    }
    return db_object_update(object, written.fields.get(), written.values.get(), guard.get());
}

// The version row: written by init, raised by each upgrade step.
int write_version(const open_database &database, const db_table_definition &table,
                  uint32_t version) {
    const db_connection_t *connection = database.connection();
    db::object_ptr object = raw_object(connection, table, true);
    db::result_list_ptr rows(db_object_read(object.get(), nullptr, nullptr));
    if (rows == nullptr) return DB_ERROR;
    // An empty table gets its row made; otherwise the first row read is updated, guarded by its id
    // (value 0) and revision (value 1).
    const db_result_t *row = db_result_list_next(rows.get());
    if (row == nullptr) {
        // No row and no error tell an empty table from a failed read; only then is a row created.
        db_error_kind_t kind = DB_ERROR_KIND_NONE;
        db_connection_last_error(connection, &kind);
        if (kind != DB_ERROR_KIND_NONE) return DB_ERROR;
        const number_field written = one_number("version", version);
        return db_object_create(object.get(), written.fields.get(), written.values.get());
    }
    const db_value_set_t *held = db_result_value_set(row);
    return update_number(object.get(), db_value_set_at(held, 0), db_value_set_at(held, 1),
                         "version", version);
}

// Rows that break a name the schema holds once: per declared unique index,
// the values held more than once, as "policy name \"x\" (ids 3, 9)".
int duplicates(const open_database &database, const std::vector<db_table_definition> &schema,
               std::vector<std::string> &found) {
    // For each unique index, the indexed columns of every row become a text key and the ids are
    // grouped by it; a key with two or more ids is reported. Example: policy rows 3 and 9 both
    // named "x" give "policy name \"x\" held 2 times (ids 3, 9)".
    for (const db_table_definition &table : schema) {
        for (const db_index_definition &index : table.indexes) {
            if (!index.unique) continue;
            db::object_ptr object = raw_object(database.connection(), table, false, &index.columns);
            db::result_list_ptr rows(db_object_read(object.get(), nullptr, nullptr));
            // fail() has printed the cause and gives kFailure, which add_indexes passes on.
            if (rows == nullptr) return fail("cannot read " + table.name + ": " + database.cause());
            std::map<std::vector<std::string>, std::vector<std::string>> ids;
            while (const db_result_t *row = db_result_list_next(rows.get())) {
                const db_value_set_t *values = db_result_value_set(row);
                std::vector<std::string> key;
                // Value 0 is the id, so the key starts at 1, in the index's column order.
                for (size_t i = 1; i < db_value_set_size(values); ++i) {
                    key.push_back(id_key(db_value_set_at(values, i)));
                }
                ids[key].push_back(id_key(db_value_set_at(values, 0)));
            }
            // The loop also stops on a read error, which only the connection's last error tells
            // apart from the end of the rows.
            db_error_kind_t kind = DB_ERROR_KIND_NONE;
            db_connection_last_error(database.connection(), &kind);
            if (kind != DB_ERROR_KIND_NONE) {
                return fail("cannot read " + table.name + ": " + database.cause());
            }
            for (const auto &[key, rows_of_key] : ids) {
                if (rows_of_key.size() < 2) continue;
                std::vector<std::string> quoted;
                for (const std::string &value : key) quoted.push_back("\"" + value + "\"");
                found.push_back(format("%s %s %s held %zu times (ids %s)", table.name.c_str(),
                                       joined(index.columns).c_str(), joined(quoted).c_str(),
                                       rows_of_key.size(), joined(rows_of_key).c_str()));
            }
        }
    }
    return kSuccess;
}

// Step 2: the declared indexes (those of the same definition kept, whatever
// their name; one of a declared name but another definition made anew) and
// the names held once.
int add_indexes(const open_database &database, const std::vector<db_table_definition> &schema) {
    std::vector<std::string> doubled;
    // Duplicates are looked for first, since a unique index cannot be made over them; any found
    // end the step before an index is made.
    if (const int status = duplicates(database, schema, doubled); status != kSuccess) {
        return status;
    }
    if (!doubled.empty()) {
        for (const std::string &line : doubled) print_line(stderr, "keyportctl: " + line);
        return fail(
            format("the database %s holds %zu names twice or more (listed above); "
                   "nothing was changed: remove or rename them, then upgrade again",
                   database.where().c_str(), doubled.size()));
    }
    db_catalog catalog;
    if (db_schema_read_catalog(database.connection(), &catalog) != DB_OK) {
        return fail("cannot read the catalog: " + database.cause());
    }
    for (const db_table_definition &table : schema) {
        for (const db_index_definition &index : table.indexes) {
            // An index of the declared table, columns and uniqueness counts as present whatever
            // its name.
            if (same_index(catalog, table.name, index) != nullptr) continue;
            const bool named =
                std::any_of(catalog.indexes.begin(), catalog.indexes.end(),
                            [&](const db_catalog_index &held) { return held.name == index.name; });
            // One that holds the declared name with another definition is dropped first, so the
            // name is free for the declared index.
            if ((named && db_schema_drop_index(database.connection(), index.name) != DB_OK) ||
                db_schema_create_index(database.connection(), table.name, index) != DB_OK) {
                return fail(format("cannot make the %s: %s", describe(table.name, index).c_str(),
                                   database.cause().c_str()));
            }
            std::printf("  made the %s\n", describe(table.name, index).c_str());
        }
    }
    return kSuccess;
}

// Step 3: records of keys of every type. Until now each record held RSA,
// whatever its key; each now holds the key type of its algorithm, which a
// build that knows only RSA cannot read (hence the step of the version).
// The rows are read as plain numbers, so that a row the object model
// cannot read does not stop the step.
int set_key_types(const open_database &database, const std::vector<db_table_definition> &schema) {
    const std::vector<std::string> columns = {"rev", "algorithm", "keyType"};
    // Guarded, so each update below is checked against the revision read here.
    db::object_ptr object =
        raw_object(database.connection(), declared(schema, "hsmKey"), true, &columns);
    struct change {
        db::value_ptr id;
        db::value_ptr revision;
        int type;
    };
    // Changes are gathered while the rows are read and written once the result list's block has
    // ended; each id and revision is copied out of its row for that reason.
    std::vector<change> changes;
    size_t unreadable = 0;
    {
        db::result_list_ptr rows(db_object_read(object.get(), nullptr, nullptr));
        if (rows == nullptr) return fail("cannot read the HSM keys: " + database.cause());
        while (const db_result_t *row = db_result_list_next(rows.get())) {
            const db_value_set_t *values = db_result_value_set(row);
            uint32_t number = 0;
            int32_t held = 0;
            if (db_value_to_uint32(db_value_set_at(values, 2), &number) != DB_OK ||
                db_value_to_int32(db_value_set_at(values, 3), &held) != DB_OK) {
                // Said below: such a row is one no build can read.
                ++unreadable;
                continue;
            }
            const keyport::dnssec_algorithm *algorithm = keyport::find_dnssec_algorithm(number);
            const int type = algorithm != nullptr ? recorded_key_type(algorithm->key_type) : 0;
            // An algorithm keyport makes no key for keeps what it holds.
            if (type == 0 || type == held) continue;
            change next{db::value_ptr(db_value_new()), db::value_ptr(db_value_new()), type};
            if (next.id == nullptr || next.revision == nullptr ||
                db_value_copy(next.id.get(), db_value_set_at(values, 0)) != DB_OK ||
                db_value_copy(next.revision.get(), db_value_set_at(values, 1)) != DB_OK) {
                throw std::bad_alloc();
            }
            changes.push_back(std::move(next));
        }
        db_error_kind_t kind = DB_ERROR_KIND_NONE;
        db_connection_last_error(database.connection(), &kind);
        if (kind != DB_ERROR_KIND_NONE) {
            return fail("cannot read the HSM keys: " + database.cause());
        }
    }
    for (const change &each : changes) {
        // A failed update ends the step before the version is raised or the work committed.
        if (update_number(object.get(), each.id.get(), each.revision.get(), "keyType",
                          static_cast<uint32_t>(each.type)) != DB_OK) {
            return fail(format("cannot set the key type of HSM key %s: %s",
                               id_key(each.id.get()).c_str(), database.cause().c_str()));
        }
    }
    std::printf("  set the key type of %zu HSM keys from their algorithms\n", changes.size());
    if (unreadable > 0) {
        warn(format("%zu HSM keys left as they were: their algorithm or key type is no number",
                    unreadable));
    }
    return kSuccess;
}

struct upgrade_step {
    uint32_t to;
    const char *what;
    int (*run)(const open_database &database, const std::vector<db_table_definition> &schema);
};

// Ordered by `to`, ascending: upgrade_schema runs each entry whose `to` is above the held version,
// so a version-1 database runs both and a version-2 one only the second.
constexpr upgrade_step kSteps[] = {
    {2, "indexes, and names held once", add_indexes},
    {3, "key types beyond RSA", set_key_types},
};

// The rows of `table` in a database, counted by the layer.
bool count_rows(const open_database &database, const db_table_definition &table, size_t *count) {
    // Unguarded: a count reads no revision.
    db::object_ptr object = raw_object(database.connection(), table, false);
    return db_object_count(object.get(), nullptr, nullptr, count) == DB_OK;
}

}  // namespace

// The version is value 2 of the row, as the table is declared; exactly one row must be held. The
// version is set only when `why` stays empty.
schema_version read_schema_version(const open_database &database) {
    const std::vector<db_table_definition> schema = object_schema();
    db::object_ptr object =
        raw_object(database.connection(), declared(schema, kVersionTable), false);
    db::result_list_ptr rows(db_object_read(object.get(), nullptr, nullptr));
    schema_version found;
    // A schema error on the read means the table is missing, which gets its own message; any other
    // failure gives the layer's cause.
    if (rows == nullptr) {
        db_error_kind_t kind = DB_ERROR_KIND_NONE;
        db_connection_last_error(database.connection(), &kind);
        found.why = kind == DB_ERROR_KIND_SCHEMA
                        ? format(
                              "the database %s has no table \"%s\" (not made with keyportctl "
                              "db init?)",
                              database.where().c_str(), kVersionTable)
                        : database.cause();
        return found;
    }
    std::vector<uint32_t> versions;
    while (const db_result_t *row = db_result_list_next(rows.get())) {
        uint32_t version = 0;
        // A row whose version is not a number ends the read at once.
        if (db_value_to_uint32(db_value_set_at(db_result_value_set(row), 2), &version) != DB_OK) {
            found.why = format("the database %s holds a version that is no number",
                               database.where().c_str());
            return found;
        }
        versions.push_back(version);
    }
    db_error_kind_t kind = DB_ERROR_KIND_NONE;
    db_connection_last_error(database.connection(), &kind);
    if (kind != DB_ERROR_KIND_NONE) {
        found.why = database.cause();
    } else if (versions.size() != 1) {
        found.why = format("the database %s holds %zu rows in \"%s\", not one",
                           database.where().c_str(), versions.size(), kVersionTable);
    } else {
        found.version = versions.front();
    }
    return found;
}

std::string newer_than_known(const open_database &database, uint32_t version) {
    return format("the database %s is of schema version %u, newer than this keyportctl knows (%u)",
                  database.where().c_str(), version, kSchemaVersion);
}

int init_schema(const open_database &database) {
    const db_connection_t *connection = database.connection();
    // The catalog is read under the write lock: a second init run at the
    // same time then finds the first one's tables rather than failing on
    // them half-way.
    transaction work(connection);
    if (!work.begun()) return fail("cannot begin: " + database.cause());
    db_catalog catalog;
    if (db_schema_read_catalog(connection, &catalog) != DB_OK) {
        return fail("cannot read the catalog: " + database.cause());
    }
    // Any table in the catalog, keyport's or not, stops init.
    if (!catalog.tables.empty()) {
        std::vector<std::string> names;
        for (const auto &[name, columns] : catalog.tables) names.push_back(name);
        return fail(
            format("the database %s holds tables already (%s); db init makes a key "
                   "database only in an empty one",
                   database.where().c_str(), joined(names).c_str()));
    }
    const std::vector<db_table_definition> schema = object_schema();
    // Tables in declared order, each with its indexes, then the version row at kSchemaVersion, all
    // in the one transaction; a failure returns before the commit.
    for (const db_table_definition &table : schema) {
        if (db_schema_create_table(connection, table) != DB_OK) {
            return fail(format("cannot make table \"%s\": %s", table.name.c_str(),
                               database.cause().c_str()));
        }
        for (const db_index_definition &index : table.indexes) {
            if (db_schema_create_index(connection, table.name, index) != DB_OK) {
                return fail(format("cannot make the %s: %s", describe(table.name, index).c_str(),
                                   database.cause().c_str()));
            }
        }
    }
    if (write_version(database, declared(schema, kVersionTable), kSchemaVersion) != DB_OK) {
        return fail("cannot write the schema's version: " + database.cause());
    }
    if (!work.commit()) return fail("cannot commit: " + database.cause());
    // Noted only after the commit, so a failure before it is never reported as a change made.
    note_change_made("key database made");
    std::printf("made a key database of schema version %u in %s: %zu tables\n", kSchemaVersion,
                database.where().c_str(), schema.size());
    return kSuccess;
}

// Lists what is missing without changing anything: whole tables, then for each table present its
// columns and indexes; tables, columns and indexes beyond the declared ones are not reported. A
// version that cannot be read ends up in report.version's why; only an unreadable catalog or
// read-only state fails.
int check_schema(const open_database &database, schema_report &report) {
    report.version = read_schema_version(database);
    db_catalog catalog;
    if (db_schema_read_catalog(database.connection(), &catalog) != DB_OK) {
        return fail("cannot read the catalog: " + database.cause());
    }
    bool read_only = false;
    if (db_schema_read_only(database.connection(), &read_only) != DB_OK) {
        return fail("cannot tell whether the database takes writes: " + database.cause());
    }
    report.read_only = read_only;
    for (const db_table_definition &table : object_schema()) {
        const std::vector<std::string> *columns = catalog.columns_of(table.name);
        if (columns == nullptr) {
            report.missing.push_back(format("table \"%s\"", table.name.c_str()));
            continue;
        }
        for (const db_column_definition &column : table.columns) {
            if (std::find(columns->begin(), columns->end(), column.name) == columns->end()) {
                report.missing.push_back(format("column \"%s\" of table \"%s\"",
                                                column.name.c_str(), table.name.c_str()));
            }
        }
        for (const db_index_definition &index : table.indexes) {
            if (same_index(catalog, table.name, index) == nullptr) {
                report.missing.push_back(describe(table.name, index));
            }
        }
    }
    return kSuccess;
}

int upgrade_schema(const open_database &database) {
    const schema_version held = read_schema_version(database);
    // held.version is empty exactly when `why` says why.
    if (!held.version) return fail(held.why);
    const uint32_t from = *held.version;
    if (from > kSchemaVersion) {
        return fail(newer_than_known(database, from) + ": use a keyportctl of that version");
    }
    if (from == kSchemaVersion) {
        std::printf("the database %s is of schema version %u already\n", database.where().c_str(),
                    from);
        return kSuccess;
    }
    const std::vector<db_table_definition> schema = object_schema();
    bool stepped = false;
    for (const upgrade_step &step : kSteps) {
        if (step.to <= from) continue;
        // One transaction per step: a step committed stays if a later one fails, and the version
        // row tells how far the upgrade got.
        transaction work(database.connection());
        if (!work.begun()) return fail("cannot begin: " + database.cause());
        // Another upgrade may have run the step while this one waited for
        // the lock: the version is read again under it.
        const schema_version locked = read_schema_version(database);
        if (!locked.version) return fail(locked.why);
        if (*locked.version >= step.to) continue;
        stepped = true;
        std::printf("step %u: %s\n", step.to, step.what);
        if (const int status = step.run(database, schema); status != kSuccess) return status;
        if (write_version(database, declared(schema, kVersionTable), step.to) != DB_OK) {
            return fail("cannot write the schema's version: " + database.cause());
        }
        if (!work.commit()) return fail("cannot commit: " + database.cause());
        note_change_made(format("upgraded to schema version %u", step.to));
    }
    // stepped stays false when every step was found done under the lock by another upgrade.
    std::printf("the database %s is of schema version %u %s\n", database.where().c_str(),
                kSchemaVersion, stepped ? "now" : "already");
    return kSuccess;
}

int copy_database(const open_database &from, const open_database &to) {
    const schema_version source = read_schema_version(from);
    if (!source.version) return fail(source.why);
    if (*source.version > kSchemaVersion) {
        return fail(newer_than_known(from, *source.version));
    }
    const schema_version target = read_schema_version(to);
    if (!target.version) return fail(target.why);
    if (*target.version != kSchemaVersion) {
        return fail(
            format("the database %s is of schema version %u; copy into one made by "
                   "keyportctl db init (version %u)",
                   to.where().c_str(), *target.version, kSchemaVersion));
    }
    const std::vector<db_table_definition> schema = object_schema();
    // The target must be empty before the copy starts: every table but the version table must
    // count zero rows.
    for (const db_table_definition &table : schema) {
        if (table.name == kVersionTable) continue;
        size_t rows = 0;
        if (!count_rows(to, table, &rows)) {
            return fail("cannot count the rows of " + table.name + ": " + to.cause());
        }
        if (rows != 0) {
            return fail(
                format("the database %s holds rows in \"%s\" already; copy into an empty "
                       "key database",
                       to.where().c_str(), table.name.c_str()));
        }
    }
    transaction work(to.connection());
    if (!work.begun()) return fail("cannot begin: " + to.cause());
    for (const db_table_definition &table : schema) {
        // The target's own version row stays.
        if (table.name == kVersionTable) continue;
        // Unguarded on both sides, so each revision is read and written as a plain number.
        db::object_ptr reader = raw_object(from.connection(), table, false);
        db::object_ptr writer = raw_object(to.connection(), table, false);
        db::result_list_ptr rows(db_object_read(reader.get(), nullptr, nullptr));
        if (rows == nullptr) return fail("cannot read " + table.name + ": " + from.cause());
        size_t copied = 0;
        while (const db_result_t *row = db_result_list_next(rows.get())) {
            // The row's value set goes in as read, id included, through a writer of the same
            // declared columns.
            if (db_object_create(writer.get(), nullptr, db_result_value_set(row)) != DB_OK) {
                return fail(format("cannot copy row %zu of \"%s\": %s", copied + 1,
                                   table.name.c_str(), to.cause().c_str()));
            }
            ++copied;
        }
        db_error_kind_t kind = DB_ERROR_KIND_NONE;
        db_connection_last_error(from.connection(), &kind);
        if (kind != DB_ERROR_KIND_NONE) {
            return fail("cannot read " + table.name + ": " + from.cause());
        }
        // Called after each table's rows, whose ids were written as given rather than made by the
        // target.
        if (db_schema_continue_ids(to.connection(), table.name) != DB_OK) {
            return fail("cannot continue the ids of " + table.name + ": " + to.cause());
        }
        size_t source_rows = 0;
        size_t target_rows = 0;
        if (!count_rows(from, table, &source_rows)) {
            return fail("cannot count the rows of " + table.name + ": " + from.cause());
        }
        if (!count_rows(to, table, &target_rows)) {
            return fail("cannot count the rows of " + table.name + ": " + to.cause());
        }
        // All three numbers must agree: e.g. 12 rows read while the source now counts 13 fail the
        // copy before the commit.
        if (source_rows != copied || target_rows != copied) {
            return fail(
                format("the copy of \"%s\" does not add up: %zu rows read, %zu in %s, "
                       "%zu in %s; nothing was copied",
                       table.name.c_str(), copied, source_rows, from.where().c_str(), target_rows,
                       to.where().c_str()));
        }
        std::printf("%s: %zu rows\n", table.name.c_str(), copied);
    }
    // Only here does the target take any row: every table is copied within this one transaction.
    if (!work.commit()) return fail("cannot commit the copy: " + to.cause());
    note_change_made("copy committed");
    std::printf("copied %s into %s\n", from.where().c_str(), to.where().c_str());
    return kSuccess;
}

}  // namespace keyportctl
