// import-policies and import-zones: policy and zone lists loaded into the
// database through the list importer (objects/import_list.h), all of a
// document or nothing: keyportctl opens the file, holds the transaction
// and words what the importer reports.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "objects/import_list.h"
#include "tools/keyportctl_causes.h"
#include "tools/keyportctl_commands.h"
#include "tools/keyportctl_database.h"
#include "tools/keyportctl_output.h"

namespace keyportctl {

namespace {

// The document, mapped rather than read: the list reader takes it whole.
class mapped_file {
  public:
    // Owns one read-only mapping, which is unmapped on destruction; copying is deleted because two
    // copies would unmap the same range.
    mapped_file() = default;
    ~mapped_file() {
        if (data_ != nullptr) munmap(data_, size_);
    }
    mapped_file(const mapped_file &) = delete;
    mapped_file &operator=(const mapped_file &) = delete;

    // Empty on success, else why the file cannot be read.
    std::string map(const std::string &path) {
        // Refuses anything but a regular file and maps it only when it has bytes, so an empty file
        // leaves no mapping and size zero. Once open succeeds, the descriptor is closed on every
        // path, and the mapping stays readable after the close.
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
                // size_ is reset so that a failed map reads as empty, not as a size with no data
                // behind it.
                size_ = 0;
            } else {
                data_ = data;
                // A hint only; its result is ignored.
                madvise(data_, size_, MADV_SEQUENTIAL);
            }
        }
        close(fd);
        return error;
    }
    // An empty file gives an empty string, so the importer never receives a null pointer.
    const char *data() const { return data_ != nullptr ? static_cast<const char *>(data_) : ""; }
    size_t size() const { return size_; }

  private:
    void *data_ = nullptr;
    size_t size_ = 0;
};

// The state on_element reaches through the importer's void pointer: the words for the messages and
// the progress line to update.
struct import_run {
    const char *kind;    // "policy", "zone"
    const char *plural;  // "policies", "zones"
    progress_line *progress;
    // The per-record lines, printed once the transaction is committed: a
    // report of records that were rolled back would mislead.
    std::vector<std::string> lines;
};

// The importer calls this once per element. kWords is indexed by the outcome's numeric value, so
// created, updated and unchanged must be the enum's values 0, 1 and 2; refused elements are never
// indexed and get no line.
void on_element(const import_entry &entry, void *context) {
    import_run &run = *static_cast<import_run *>(context);
    static constexpr const char *kWords[] = {"created", "updated", "unchanged"};
    if (entry.outcome != import_outcome::refused) {
        run.lines.push_back(format("%s %s: %s", run.kind, entry.name.c_str(),
                                   kWords[static_cast<size_t>(entry.outcome)]));
    }
    // The twelfth zone, for example, shows as "import: 12 zones read".
    run.progress->update([&] { return format("import: %zu %s read", entry.position, run.plural); });
}

// The reason a refusal gives, with the database's failure in keyportctl's
// words when it was one.
std::string refusal_text(const open_database &database, const import_refusal &why) {
    if (why.kind == DB_ERROR_KIND_NONE) return why.reason;
    const std::string cause = cause_words(database.name(), why.kind, why.database_text.c_str());
    // With both texts present the result reads "reason: cause"; with an empty reason, only the
    // cause.
    return why.reason.empty() ? cause : why.reason + ": " + cause;
}

// "FILE:LINE: <Policy name="X"> reason", or the document's own failure.
std::string failure_text(const std::string &path, const char *element_name,
                         const open_database &database, const import_entry &failure) {
    const std::string reason = refusal_text(database, failure.why);
    // Position 0 marks a failure of the document as a whole, not of an element; it is placed by
    // line only when the importer reports one.
    if (failure.position == 0) {
        return failure.line > 0 ? format("%s:%ld: %s", path.c_str(), failure.line, reason.c_str())
                                : format("%s: %s", path.c_str(), reason.c_str());
    }
    // An element is placed by line when known, otherwise by its ordinal, e.g. "zones.xml, Zone 3:
    // <Zone name="example.org"> reason".
    const std::string place =
        failure.line > 0 ? format("%s:%ld", path.c_str(), failure.line)
                         : format("%s, %s %zu", path.c_str(), element_name, failure.position);
    return format("%s: <%s name=\"%s\"> %s", place.c_str(), element_name, failure.name.c_str(),
                  reason.c_str());
}

using list_import = int (*)(const db_connection_t *, const char *, size_t, const import_options &,
                            import_report *);

// Opens the database and the file, runs the importer inside one transaction and commits only when
// the importer succeeded. The per-record lines and the totals are printed only after the commit,
// and every failure before it says nothing was imported.
int run_import(const invocation &command, const char *element_name, const char *kind,
               const char *plural, list_import import, std::initializer_list<table> tables) {
    const std::string &path = command.operands.front();
    open_database database;
    if (const int status = database.open(command, tables); status != kSuccess) return status;
    mapped_file document;
    if (const std::string error = document.map(path); !error.empty()) {
        return fail(format("cannot read %s: %s", path.c_str(), error.c_str()));
    }

    progress_line progress;
    import_run run{kind, plural, &progress, {}};
    transaction work(database.connection());
    if (!work.begun()) {
        return fail(format("cannot begin a transaction: %s", database.cause().c_str()));
    }
    import_report report;
    const int imported = import(database.connection(), document.data(), document.size(),
                                import_options{on_element, &run}, &report);
    // The progress line is cleared before any message, so an error or a result is not printed over
    // it.
    progress.clear();
    if (imported != DB_OK) {
        return fail(failure_text(path, element_name, database, report.failure) +
                    "; nothing was imported");
    }
    if (!work.commit()) {
        return fail(
            format("cannot commit the import: %s; nothing was imported", database.cause().c_str()));
    }
    note_change_made("import committed");
    for (const std::string &line : run.lines) print_line(stdout, line);
    // For example "zones: 3 created, 1 updated, 0 unchanged".
    std::printf("%s: %zu created, %zu updated, %zu unchanged\n", plural, report.created,
                report.updated, report.unchanged);
    return kSuccess;
}

}  // namespace

int run_import_policies(const invocation &command) {
    // Policy lists use the policy and policy_key tables.
    return run_import(command, "Policy", "policy", "policies", import_policy_list,
                      {table::policy, table::policy_key});
}

int run_import_zones(const invocation &command) {
    // Zone lists need the policy table as well as the zone table.
    return run_import(command, "Zone", "zone", "zones", import_zone_list,
                      {table::policy, table::zone});
}

}  // namespace keyportctl
