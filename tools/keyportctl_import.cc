// import-policies and import-zones: policy and zone lists loaded into the
// database through the importers, all of a document or nothing.
#include <fcntl.h>
#include <libxml/xmlerror.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "objects/import_list.h"
#include "objects/import_xml.h"
#include "objects/policy_import.h"
#include "objects/zone_import.h"
#include "tools/keyportctl_commands.h"
#include "tools/keyportctl_database.h"
#include "tools/keyportctl_output.h"

namespace keyportctl {

namespace {

// Lines past this are not told apart by libxml2 without XML_PARSE_BIG_LINES,
// which the list reader does not ask for.
constexpr long kLastTrueLine = 65534;

// The document, mapped rather than read: the list reader takes it whole.
class mapped_file {
  public:
    mapped_file() = default;
    ~mapped_file() {
        if (data_ != nullptr) munmap(data_, size_);
    }
    mapped_file(const mapped_file &) = delete;
    mapped_file &operator=(const mapped_file &) = delete;

    // Empty on success, else why the file cannot be read.
    std::string map(const std::string &path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::strerror(errno);
        struct stat status {};
        std::string error;
        if (fstat(fd, &status) != 0) {
            error = std::strerror(errno);
        } else if (!S_ISREG(status.st_mode)) {
            error = "not a file";
        } else if (status.st_size > 0) {
            size_ = static_cast<size_t>(status.st_size);
            void *data = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
            if (data == MAP_FAILED) {
                error = std::strerror(errno);
                size_ = 0;
            } else {
                data_ = data;
                madvise(data_, size_, MADV_SEQUENTIAL);
            }
        }
        close(fd);
        return error;
    }
    const char *data() const { return data_ != nullptr ? static_cast<const char *>(data_) : ""; }
    size_t size() const { return size_; }

  private:
    void *data_ = nullptr;
    size_t size_ = 0;
};

enum class outcome { created, updated, unchanged };

struct import_run {
    const db_connection_t *connection;
    const char *element_name;  // "Policy", "Zone"
    const char *kind;          // "policy", "zone"
    const char *plural;        // "policies", "zones"
    progress_line *progress;
    // The per-record lines, printed once the transaction is committed: a
    // report of records that were rolled back would mislead.
    std::string report;
    size_t counts[3] = {0, 0, 0};
    size_t elements = 0;
    // Set by the element that failed.
    std::string failure;
    long failed_line = 0;
    std::string failed_name;

    void done(const char *name, outcome result) {
        static constexpr const char *kWords[] = {"created", "updated", "unchanged"};
        const auto index = static_cast<size_t>(result);
        ++counts[index];
        report += format("%s %s: %s\n", kind, name, kWords[index]);
    }

    int failed(xmlNode *element, const char *why) {
        failure = why;
        failed_line = xmlGetLineNo(element);
        xml_text name(import_attribute(element, "name"));
        failed_name = name != nullptr ? text_of(name) : "";
        return DB_ERROR;
    }

    void step() {
        ++elements;
        progress->update([&] { return format("import: %zu %s read", elements, plural); });
    }
};

constexpr const char *kNotImported =
    "does not import (an element missing, misplaced or malformed; keyportctl -vv shows the "
    "importer's steps)";
constexpr const char *kRefused =
    "cannot be stored: the database refused it (an element the record needs may be missing)";

bool is_key_element(const xmlNode *node) {
    return is_element_named(node, "KSK") || is_element_named(node, "ZSK") ||
           is_element_named(node, "CSK");
}

// The policy keys the element names, for the policy with `id`; false when
// one does not import.
bool keys_of_element(const db_connection_t *connection, const xmlNode *policy_node,
                     const db_value_t *id, std::vector<policy_key_ptr> &keys) {
    for (const xmlNode *group = policy_node->children; group != nullptr; group = group->next) {
        if (!is_element_named(group, "Keys")) continue;
        for (xmlNode *node = group->children; node != nullptr; node = node->next) {
            if (!is_key_element(node)) continue;
            policy_key_ptr key(policy_key_new(connection));
            if (key == nullptr || policy_key_set_policy_id(key.get(), id) != DB_OK ||
                policy_key_create_from_xml(key.get(), node) != 0) {
                return false;
            }
            keys.push_back(std::move(key));
        }
    }
    return true;
}

void sort_keys(std::vector<policy_key_ptr> &keys) {
    std::sort(keys.begin(), keys.end(), [](const policy_key_ptr &a, const policy_key_ptr &b) {
        return policy_key_cmp(a.get(), b.get()) < 0;
    });
}

bool same_keys(std::vector<policy_key_ptr> &a, std::vector<policy_key_ptr> &b) {
    if (a.size() != b.size()) return false;
    sort_keys(a);
    sort_keys(b);
    for (size_t i = 0; i < a.size(); ++i) {
        if (policy_key_cmp(a[i].get(), b[i].get()) != 0) return false;
    }
    return true;
}

int import_policy(xmlNode *element, void *context) {
    import_run &run = *static_cast<import_run *>(context);
    run.step();
    policy_ptr incoming(policy_new(run.connection));
    if (incoming == nullptr) throw std::bad_alloc();
    if (policy_create_from_xml(incoming.get(), element) != 0)
        return run.failed(element, kNotImported);
    const std::string name = policy_name(incoming.get());

    policy_ptr stored(policy_new_get_by_name(run.connection, name.c_str()));
    const bool exists = stored != nullptr;
    bool changed = false;
    if (!exists) {
        // Create leaves the record without the id the row was given.
        if (policy_create(incoming.get()) != DB_OK) return run.failed(element, kRefused);
        stored.reset(policy_new_get_by_name(run.connection, name.c_str()));
        if (stored == nullptr) return run.failed(element, kRefused);
    } else {
        int updated = 0;
        if (policy_update_from_xml(stored.get(), element, &updated) != 0) {
            return run.failed(element, kNotImported);
        }
        if (updated != 0 && policy_update(stored.get()) != DB_OK) {
            return run.failed(element, kRefused);
        }
        changed = updated != 0;
    }

    // Policy keys have neither a name nor an update: the set is replaced
    // as a whole when it differs.
    std::vector<policy_key_ptr> wanted;
    if (!keys_of_element(run.connection, element, policy_id(stored.get()), wanted)) {
        return run.failed(element, kNotImported);
    }
    std::vector<policy_key_ptr> present;
    if (exists) {
        policy_key_list_ptr list(policy_fetch_policy_keys(stored.get()));
        if (list == nullptr) return run.failed(element, kRefused);
        while (policy_key_t *key = policy_key_list_get_next(list.get())) present.emplace_back(key);
    }
    if (!same_keys(wanted, present)) {
        changed = true;
        for (const policy_key_ptr &key : present) {
            if (policy_key_delete(key.get()) != DB_OK) return run.failed(element, kRefused);
        }
        for (const policy_key_ptr &key : wanted) {
            if (policy_key_create(key.get()) != DB_OK) return run.failed(element, kRefused);
        }
    }
    run.done(name.c_str(), !exists   ? outcome::created
                           : changed ? outcome::updated
                                     : outcome::unchanged);
    return DB_OK;
}

int import_zone(xmlNode *element, void *context) {
    import_run &run = *static_cast<import_run *>(context);
    run.step();
    xml_text name(import_attribute(element, "name"));
    zone_ptr stored(name != nullptr ? zone_db_new_get_by_name(run.connection, text_of(name))
                                    : nullptr);
    if (stored == nullptr) {
        zone_ptr zone(zone_db_new(run.connection));
        if (zone == nullptr) throw std::bad_alloc();
        if (zone_create_from_xml(zone.get(), element) != 0)
            return run.failed(element, kNotImported);
        if (zone_db_create(zone.get()) != DB_OK) return run.failed(element, kRefused);
        run.done(zone_db_name(zone.get()), outcome::created);
        return DB_OK;
    }
    int updated = 0;
    if (zone_update_from_xml(stored.get(), element, &updated) != 0) {
        return run.failed(element, kNotImported);
    }
    if (updated != 0 && zone_db_update(stored.get()) != DB_OK) return run.failed(element, kRefused);
    run.done(zone_db_name(stored.get()), updated != 0 ? outcome::updated : outcome::unchanged);
    return DB_OK;
}

// Why the walk over the document stopped, when no element said.
std::string walk_failure(const std::string &path, const import_run &run) {
    const xmlError *error = xmlGetLastError();
    // A warning left over from an element that went through is no reason.
    if (error != nullptr && error->code != XML_ERR_OK && error->level >= XML_ERR_ERROR &&
        error->message != nullptr) {
        std::string message = error->message;
        while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
            message.pop_back();
        }
        return format("%s:%d: %s", path.c_str(), error->line, message.c_str());
    }
    return format("%s: the list holds an element other than <%s> after %zu of them", path.c_str(),
                  run.element_name, run.elements);
}

int run_import(const invocation &command, const char *element_name, const char *kind,
               const char *plural, list_element_visit visit, std::initializer_list<table> tables) {
    const std::string &path = command.operands.front();
    open_database database;
    if (const int status = database.open(command, tables); status != kSuccess) return status;
    mapped_file document;
    if (const std::string error = document.map(path); !error.empty()) {
        return fail(format("cannot read %s: %s", path.c_str(), error.c_str()));
    }

    progress_line progress;
    import_run run{database.connection(), element_name, kind, plural, &progress};
    transaction work(database.connection());
    if (!work.begun()) {
        return fail(
            format("cannot begin a transaction on the database %s", database.where().c_str()));
    }
    xmlResetLastError();
    const int walked =
        walk_list_document(document.data(), document.size(), element_name, visit, &run);
    progress.clear();
    if (walked != DB_OK) {
        std::string where;
        if (run.failure.empty()) {
            where = walk_failure(path, run);
        } else {
            const std::string place =
                run.failed_line > 0 && run.failed_line <= kLastTrueLine
                    ? format("%s:%ld", path.c_str(), run.failed_line)
                    : format("%s, %s %zu", path.c_str(), element_name, run.elements);
            where = format("%s: <%s name=\"%s\"> %s", place.c_str(), element_name,
                           run.failed_name.c_str(), run.failure.c_str());
        }
        return fail(where + "; nothing was imported");
    }
    if (!work.commit()) {
        return fail(format("cannot commit the import to the database %s; nothing was imported",
                           database.where().c_str()));
    }
    std::fwrite(run.report.data(), 1, run.report.size(), stdout);
    std::printf("%s: %zu created, %zu updated, %zu unchanged\n", plural, run.counts[0],
                run.counts[1], run.counts[2]);
    return kSuccess;
}

}  // namespace

int run_import_policies(const invocation &command) {
    return run_import(command, "Policy", "policy", "policies", import_policy,
                      {table::policy, table::policy_key});
}

int run_import_zones(const invocation &command) {
    return run_import(command, "Zone", "zone", "zones", import_zone, {table::policy, table::zone});
}

}  // namespace keyportctl
