/*
 * Opens fopen streams named by a directory prefix and a file name, and keeps a process-wide tally
 * of them in one relaxed atomic: vlm_fopen raises it on success, vlm_fclose lowers it before
 * closing, and vlm_open_file_count reads it.
 */
#include "common/fileopen.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/log.h"
#include "common/memory.h"

namespace {

constexpr const char *file_tag = "file";

std::atomic<unsigned int> open_files{0};

bool is_empty(const char *text) {
    return text == nullptr || text[0] == '\0';
}

}  // namespace

// Matches exactly, so "rb" or "a+" give "unknown mode".
extern "C" const char *vlm_file_mode(const char *mode) {
    if (mode == nullptr) return "no mode";
    if (std::strcmp(mode, "a") == 0) return "appending";
    if (std::strcmp(mode, "r") == 0) return "reading";
    if (std::strcmp(mode, "w") == 0) return "writing";
    return "unknown mode";
}

extern "C" FILE *vlm_fopen(const char *file, const char *dir, const char *mode) {
    vlm_log_assert(mode);
    vlm_log_deep_debug("[%s] open file %s%s file=%s mode=%s", file_tag,
                       dir != nullptr ? "dir=" : "", dir != nullptr ? dir : "",
                       file != nullptr ? file : "(null)", vlm_file_mode(mode));
    // Nothing is logged as an error here: dir "" with file NULL simply yields NULL.
    if (is_empty(dir) && is_empty(file)) return nullptr;

    std::string path;
    // No separator is added: dir "/var/" and file "x" give "/var/x", while dir "/var" gives
    // "/varx".
    if (!vlm::guard_memory(
            [&] { path.append(dir != nullptr ? dir : "").append(file != nullptr ? file : ""); })) {
        vlm_log_error("[%s] unable to open file %s%s%s for %s: malloc() failed", file_tag,
                      dir != nullptr ? dir : "", dir != nullptr ? "/" : "",
                      file != nullptr ? file : "(null)", vlm_file_mode(mode));
        return nullptr;
    }

    // A directory alone names nothing to open.
    if (is_empty(file)) return nullptr;
    FILE *fd = std::fopen(path.c_str(), mode);
    if (fd != nullptr) {
        // fetch_add returns the old value, so adding 1 logs the count including this stream; the
        // first open logs 1.
        unsigned int count = open_files.fetch_add(1, std::memory_order_relaxed) + 1;
        vlm_log_debug("[%s] openfile %s count %u", file_tag, path.c_str(), count);
    } else {
        // errno is saved before the logging calls, which may change it.
        int error = errno;
        vlm_log_debug("[%s] unable to open file %s for %s: %s", file_tag, path.c_str(),
                      vlm_file_mode(mode), std::strerror(error));
    }
    return fd;
}

extern "C" int vlm_fclose(FILE *fd) {
    if (fd == nullptr) return 0;
    // Never below 0: a stream that did not come from vlm_fopen must not
    // wrap the count around to a huge number.
    unsigned int count = open_files.load(std::memory_order_relaxed);
    // compare_exchange_weak reloads count whenever it fails, spuriously or not, so the loop
    // retries until it lowers the value it last saw or finds 0; fclose runs either way.
    while (count > 0 &&
           !open_files.compare_exchange_weak(count, count - 1, std::memory_order_relaxed)) {
    }
    return std::fclose(fd);
}

extern "C" unsigned int vlm_open_file_count(void) {
    return open_files.load(std::memory_order_relaxed);
}
