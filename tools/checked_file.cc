#include "tools/checked_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/owned.h"

namespace checked_file {

namespace {

// Any access of the group or of others, as libpq checks .pgpass.
constexpr mode_t kOthersAccess = S_IRWXG | S_IRWXO;
constexpr mode_t kPermissionBits = 07777;
// What a read() answers once a file is over, and on failure.
constexpr ssize_t kEndOfFile = 0;
constexpr ssize_t kReadFailed = -1;

const char *kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

std::string size_words(std::size_t bytes) {
    if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
    if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
    return std::to_string(bytes) + " bytes";
}

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & kPermissionBits));
    return text;
}

bool fill(failure &why, fault kind, const std::string &detail) {
    why.kind = kind;
    why.detail = detail;
    return false;
}

// Opens without blocking (a FIFO with no writer would wait for one) and
// checks what was opened: a regular file within the limit, private when
// `secret`.
bool open_checked(vlm::owned_descriptor &file, bool secret, failure &why, struct stat &status) {
    if (file.get() < 0) return fill(why, fault::cannot_open, std::strerror(errno));
    if (fstat(file.get(), &status) != 0) return fill(why, fault::read_error, std::strerror(errno));
    if (!S_ISREG(status.st_mode)) return fill(why, fault::not_regular, kind_of(status.st_mode));
    if (static_cast<std::size_t>(status.st_size) > why.limit) {
        return fill(why, fault::too_large, std::to_string(status.st_size));
    }
    if (secret && (status.st_mode & kOthersAccess) != 0) {
        return fill(why, fault::open_to_others, octal(status.st_mode));
    }
    return true;
}

int open_for_reading(const std::string &path) {
    return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// Reads into buffer until the end of the file or `room` bytes; the number
// read, or kReadFailed.
ssize_t read_all(int fd, char *buffer, std::size_t room) {
    std::size_t length = 0;
    while (length < room) {
        const ssize_t got = read(fd, buffer + length, room - length);
        if (got == kReadFailed && errno == EINTR) continue;
        if (got == kReadFailed) return kReadFailed;
        if (got == kEndOfFile) break;
        length += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(length);
}

}  // namespace

std::string failure_words(const failure &why) {
    const char *role = why.role.c_str();
    const char *path = why.path.c_str();
    char line[4096];
    switch (why.kind) {
        case fault::cannot_open:
        case fault::read_error:
            std::snprintf(line, sizeof line, "cannot read the %s %s: %s", role, path,
                          why.detail.c_str());
            break;
        case fault::not_regular:
            std::snprintf(line, sizeof line, "cannot read the %s %s: it is %s, not a regular file",
                          role, path, why.detail.c_str());
            break;
        case fault::too_large:
            std::snprintf(line, sizeof line, "cannot read the %s %s: it is larger than %s", role,
                          path, size_words(why.limit).c_str());
            break;
        case fault::open_to_others:
            std::snprintf(line, sizeof line,
                          "the %s %s is open to its group or others (mode %s); permissions "
                          "should be u=rw (0600) or less: chmod 600 %s",
                          role, path, why.detail.c_str(), path);
            break;
        case fault::empty:
            std::snprintf(line, sizeof line, "the %s %s is empty", role, path);
            break;
    }
    return line;
}

std::optional<std::string> read_document(const std::string &path, const std::string &role,
                                         std::size_t limit, failure &why, bool *open_to_others) {
    why = failure{fault::cannot_open, path, role, "", limit};
    vlm::owned_descriptor file(open_for_reading(path));
    struct stat status {};
    if (!open_checked(file, false, why, status)) return std::nullopt;
    if (open_to_others != nullptr) *open_to_others = (status.st_mode & kOthersAccess) != 0;
    why.detail = octal(status.st_mode);
    // Room for what fstat saw and one byte more; a file that grew since
    // fills that byte and gets room up to the limit and one byte more.
    std::string text(std::min(static_cast<std::size_t>(status.st_size), limit) + 1, '\0');
    std::size_t length = 0;
    for (bool grown = false;; grown = true) {
        const ssize_t got = read_all(file.get(), text.data() + length, text.size() - length);
        if (got == kReadFailed) {
            fill(why, fault::read_error, std::strerror(errno));
            return std::nullopt;
        }
        length += static_cast<std::size_t>(got);
        if (length < text.size() || grown) break;
        text.resize(limit + 1);
    }
    if (length > limit) {
        fill(why, fault::too_large, "");
        return std::nullopt;
    }
    text.resize(length);
    return text;
}

void refuse_open_to_others(failure &why, const std::string &role) {
    why.role = role;
    why.kind = fault::open_to_others;
}

std::optional<secret::text> read_secret(const std::string &path, const std::string &role,
                                        failure &why) {
    why = failure{fault::cannot_open, path, role, "", kSecretLimit};
    vlm::owned_descriptor file(open_for_reading(path));
    struct stat status {};
    if (!open_checked(file, true, why, status)) return std::nullopt;
    // One byte beyond the limit: a file that grew since fstat fills it.
    secret::text held;
    if (!held.allocate(kSecretLimit + 1)) {
        fill(why, fault::read_error, std::strerror(ENOMEM));
        return std::nullopt;
    }
    const ssize_t length = read_all(file.get(), held.data(), held.capacity());
    if (length == kReadFailed) {
        fill(why, fault::read_error, std::strerror(errno));
        return std::nullopt;
    }
    if (static_cast<std::size_t>(length) > kSecretLimit) {
        fill(why, fault::too_large, "");
        return std::nullopt;
    }
    // The first line is the secret; what follows it is wiped, not kept.
    char *text = held.data();
    const std::size_t end = std::strcspn(text, "\r\n");
    explicit_bzero(text + end, held.capacity() + 1 - end);
    if (end == 0) {
        fill(why, fault::empty, "");
        return std::nullopt;
    }
    return held;
}

}  // namespace checked_file
