// The repository list of tokenprobe's XML configuration file: any bytes as
// that file, read by parse_repository_list, and every repository it gives
// checked for the fields a later hsm_open2 relies on.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include "common/owned.h"
#include "hsm/keyport.h"
#include "tools/repository_list.h"

namespace {

using repository_ptr = vlm::owned<hsm_repository, hsm_repository_free>;

// The reader takes a file name: each input is written into one file in
// memory, reached by its /proc path. A file on disk would cost a flush at
// every rewrite (ext4 writes a truncated file out when it is closed).
int document = -1;
std::string document_path;

void ignore_xml_error(void *, const char *, ...) {}

void expect(bool holds, const char *promise) {
    if (holds) {
        return;
    }
    std::fprintf(stderr, "repository list: %s\n", promise);
    std::abort();
}

// Kept, so that the reads above are not left out as unused.
volatile size_t text_lengths = 0;

bool is_flag(int value) {
    return value == 0 || value == 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Parse errors of broken documents are expected by the thousand.
    xmlSetGenericErrorFunc(nullptr, ignore_xml_error);
    document = memfd_create("repository-list", MFD_CLOEXEC);
    if (document < 0) {
        std::perror("repository list: memfd_create");
        std::exit(1);
    }
    document_path = "/proc/self/fd/" + std::to_string(document);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (ftruncate(document, 0) != 0 ||
        pwrite(document, data, size, 0) != static_cast<ssize_t>(size)) {
        std::perror("repository list: writing the document");
        std::exit(1);
    }

    repository_ptr list(parse_repository_list(document_path.c_str()));
    for (const hsm_repository *r = list.get(); r != nullptr; r = r->next) {
        expect(r->name != nullptr && r->module != nullptr && r->token_label != nullptr,
               "a repository without name, module or token label");
        // Every byte read, so that a text without its terminator shows.
        text_lengths = std::strlen(r->name) + std::strlen(r->module) + std::strlen(r->token_label) +
                       (r->pin != nullptr ? std::strlen(r->pin) : 0);
        expect(
            is_flag(r->keep_public_key) && is_flag(r->extractable) && is_flag(r->backup_required),
            "a flag other than 0 or 1");
    }
    return 0;
}
