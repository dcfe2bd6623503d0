// Files the programs read on their user's word: the repository list, the
// entries of --db @FILE, and the files that hold a password or a PIN.
//
// Each is opened without blocking and checked on the opened descriptor
// before a byte is read, so a FIFO, a device or a folder (or a symbolic
// link to one) is refused at once instead of hanging the program or
// reading without end; a file that changes between a check and the read
// cannot slip past it. Files of secrets are refused, as libpq refuses
// .pgpass, when their group or others have any access to them, and their
// text is kept in memory that is locked when the system allows it and
// wiped when it goes.
//
// The words of each failure are made here once (failure_words), for both
// programs; keyportctl's other causes are in keyportctl_causes.h.
#ifndef VLM_TOOLS_CHECKED_FILE_H
#define VLM_TOOLS_CHECKED_FILE_H

#include <cstddef>
#include <optional>
#include <string>

#include "tools/secret.h"

namespace checked_file {

// Largest file read whole, and largest file of a secret.
constexpr std::size_t kDocumentLimit = 1024 * 1024;
constexpr std::size_t kSecretLimit = 4 * 1024;

enum class fault {
    cannot_open,     // open() failed: missing, no access, ...
    not_regular,     // a FIFO, device, folder or socket
    too_large,       // beyond its limit
    open_to_others,  // a secret its group or others may read
    empty,           // a secret file that holds nothing
    read_error,      // read() failed
};

struct failure {
    fault kind = fault::cannot_open;
    std::string path;
    // What the file is to the user: "password file", "PIN file", ...
    std::string role;
    // strerror's text, the kind of a file that is not regular ("a FIFO"),
    // or the mode of a secret ("0644").
    std::string detail;
    std::size_t limit = 0;
};

// One line for the user, e.g. "the PIN file /etc/pin can be read by its
// group or others (mode 0644): make it private with chmod 600 /etc/pin".
std::string failure_words(const failure &why);

// The whole of a regular file of at most `limit` bytes, or nullopt after
// filling `why`. With `open_to_others`, whether its group or others have
// any access to it, for a document that turns out to hold a secret.
std::optional<std::string> read_document(const std::string &path, const std::string &role,
                                         std::size_t limit, failure &why,
                                         bool *open_to_others = nullptr);

// For a document read_document read with open_to_others set, which turns
// out to hold a secret: turns the `why` that read filled (path, mode) into
// the refusal read_secret gives, naming the file as `role`.
void refuse_open_to_others(failure &why, const std::string &role);

// The secret a private regular file of at most kSecretLimit bytes holds,
// or nullopt after filling `why`.
std::optional<secret::text> read_secret(const std::string &path, const std::string &role,
                                        failure &why);

}  // namespace checked_file

#endif
