/*
 * Wraps the file system calls used across vlm: reading a character while counting lines, building
 * paths, writing a whole buffer or line, reading a modification time, copying a file from an
 * offset, and changing the owner of a file or of its directory. vlm_writeln and vlm_file_copy
 * write through vlm_writen, which completes short writes. vlm_chown relies on vlm_dir_name for its
 * directory case. Failures are logged with the tag "file" and reported as NULL, 0, -1 or a
 * VLM_STATUS code.
 */
#include "common/file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fileopen.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/owned.h"

namespace {

constexpr const char *file_tag = "file";
constexpr size_t copy_chunk = 16384;
// What the writers give on failure, as write(2) does.
constexpr ssize_t kWriteFailed = -1;

using vlm::owned_descriptor;

}  // namespace

extern "C" int vlm_fgetc(FILE *fd, unsigned int *line_nr) {
    vlm_log_assert(fd);
    vlm_log_assert(line_nr);
    // A stale errno from an earlier call must not pass for a read failure.
    errno = 0;
    // fgetc returns EOF both at end of file and on error; only a set errno tells the two apart
    // here.
    int c = std::fgetc(fd);
    if (c == '\n') ++*line_nr;
    if (c == EOF && errno != 0) {
        vlm_log_crit("[%s] fgetc() failed, enough memory? (%s)", file_tag, std::strerror(errno));
    }
    return c;
}

extern "C" char *vlm_build_path(const char *file, const char *suffix, int dir, int no_slash) {
    if (file == nullptr) return nullptr;
    size_t file_length = std::strlen(file);
    size_t suffix_length = suffix != nullptr ? std::strlen(suffix) : 0;
    // One extra byte for the trailing slash when dir is set. "a b/c" with suffix ".log" and
    // no_slash gives "a-b-c.log", and with dir as well "a-b-c.log/". Only the file part is
    // rewritten, never the suffix.
    size_t length = file_length + suffix_length + (dir ? 1 : 0);
    if (length == 0) return nullptr;

    auto *path = static_cast<char *>(std::malloc(length + 1));
    if (path == nullptr) {
        vlm_log_crit("[%s] build path failed: malloc failed", file_tag);
        return nullptr;
    }
    std::memcpy(path, file, file_length);
    if (no_slash) {
        for (size_t i = 0; i < file_length; ++i) {
            if (path[i] == ' ' || path[i] == '/') path[i] = '-';
        }
    }
    if (suffix_length > 0) std::memcpy(path + file_length, suffix, suffix_length);
    if (dir) path[length - 1] = '/';
    path[length] = '\0';
    return path;
}

extern "C" ssize_t vlm_writen(int fd, const void *buf, size_t nbytes) {
    const auto *bytes = static_cast<const char *>(buf);
    size_t left = nbytes;
    // Loops until every byte is written, retrying after EINTR or EAGAIN. An nbytes of 0 returns 0
    // without calling write.
    while (left > 0) {
        ssize_t written = write(fd, bytes, left);
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return kWriteFailed;
        }
        left -= static_cast<size_t>(written);
        bytes += written;
    }
    return static_cast<ssize_t>(nbytes);
}

extern "C" ssize_t vlm_writeln(int fd, const char *line) {
    if (line == nullptr) return kWriteFailed;
    size_t length = std::strlen(line);
    if (vlm_writen(fd, line, length) < 0) return kWriteFailed;
    if (vlm_writen(fd, "\n", 1) < 0) return kWriteFailed;
    // The count includes the newline: "abc" returns 4.
    return static_cast<ssize_t>(length + 1);
}

extern "C" int64_t vlm_file_lastmodified(const char *file) {
    vlm_log_assert(file);
    // Opening through vlm_fopen first means a file that cannot be opened fails here, before stat
    // is tried.
    FILE *fd = vlm_fopen(file, nullptr, "r");
    if (fd == nullptr) {
        vlm_log_error("[%s] unable to stat file %s: vlm_fopen() failed", file_tag, file);
        return 0;
    }
    struct stat status = {};
    int result = stat(file, &status);
    // Saved before vlm_fclose, which may change errno.
    int error = errno;
    vlm_fclose(fd);
    if (result != 0) {
        vlm_log_error("[%s] unable to stat file %s: %s", file_tag, file, std::strerror(error));
        return 0;
    }
    return static_cast<int64_t>(status.st_mtime);
}

extern "C" int vlm_file_copy(const char *file1, const char *file2, int64_t startpos, int append) {
    if (file1 == nullptr || file2 == nullptr) return VLM_STATUS_ARGUMENT_ERR;
    owned_descriptor source(open(file1, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!source.valid()) return VLM_STATUS_OPEN_ERR;
    owned_descriptor destination(
        open(file2, O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666));
    if (!destination.valid()) return VLM_STATUS_OPEN_ERR;

    vlm_log_debug("[%s] lseek file %s pos %ld", file_tag, file1, static_cast<long>(startpos));
    if (lseek(source.get(), static_cast<off_t>(startpos), SEEK_SET) == static_cast<off_t>(-1)) {
        return VLM_STATUS_SEEK_ERR;
    }

    // Copies in 16 KiB chunks until read returns 0 at end of file.
    char buffer[copy_chunk];
    for (;;) {
        ssize_t got = read(source.get(), buffer, sizeof buffer);
        if (got == 0) return VLM_STATUS_OK;
        if (got < 0) {
            vlm_log_error("[%s] read file %s error %s", file_tag, file1, std::strerror(errno));
            return VLM_STATUS_READ_ERR;
        }
        // A single write may be short; the rest of the chunk must not be lost.
        if (vlm_writen(destination.get(), buffer, static_cast<size_t>(got)) < 0) {
            vlm_log_error("[%s] write file %s error %s", file_tag, file2, std::strerror(errno));
            return VLM_STATUS_WRITE_ERR;
        }
    }
}

extern "C" char *vlm_dir_name(const char *file) {
    vlm_log_assert(file);
    std::string_view path(file);
    // For example, "/var/log/x" gives "/var/log", and "a//b" gives "a" once the doubled slash is
    // dropped. "x" and "/x" both give NULL, so vlm_chown logs its relative-path warning for a file
    // directly under "/" as well.
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return nullptr;
    size_t end = slash;
    while (end > 0 && path[end - 1] == '/') --end;
    if (end == 0) return nullptr;
    return vlm::malloc_copy(path.substr(0, end));
}

namespace {

void change_owner(const char *path, uint32_t uid, uint32_t gid) {
    vlm_log_debug("[%s] create and chown %s with user=%ld group=%ld", file_tag, path,
                  static_cast<long>(uid), static_cast<long>(gid));
    // A failed chown is only logged, since vlm_chown returns nothing to pass it on.
    if (chown(path, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
        vlm_log_error("[%s] chown() %s failed: %s", file_tag, path, std::strerror(errno));
    }
}

}  // namespace

extern "C" void vlm_chown(const char *file, uint32_t uid, uint32_t gid, int getdir) {
    if (file == nullptr) {
        vlm_log_warning("[%s] no filename given for chown()", file_tag);
        return;
    }
    if (!getdir) {
        change_owner(file, uid, gid);
        return;
    }
    // With getdir set, the owner change applies to the directory holding file; the copy returned
    // by vlm_dir_name is freed afterwards.
    char *dir = vlm_dir_name(file);
    if (dir == nullptr) {
        vlm_log_warning("[%s] use of relative path: %s", file_tag, file);
        return;
    }
    change_owner(dir, uid, gid);
    std::free(dir);
}
