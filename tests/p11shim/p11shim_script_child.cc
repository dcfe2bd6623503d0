// A child process for the script tests, standing in for the programs other
// suites run: loads the module argv[1] and makes one fixed round of calls,
// C_GetFunctionList, C_Initialize, C_GetSlotList (the count, then the list)
// and C_Finalize, then closes the module, opens it again and calls
// C_GetFunctionList, printing "FUNCTION RV" (RV in hexadecimal) as each
// returns. Given a database argv[2], it then tries to write to it on a
// connection of its own and prints "write RC" (SQLite's result code).
// Exits 0 after the round, 2 when it cannot make it.
#include <dlfcn.h>

#include <cstdio>
#include <vector>

#include <p11-kit/pkcs11.h>
#include <sqlite3.h>

#include "common/owned.h"

namespace {

constexpr int kCannotRun = 2;
// Long enough for a lock held only by a finished statement to go; a lock
// held on purpose lasts until the process ends.
constexpr int kBusyTimeoutMs = 100;

using module_handle = vlm::owned<void, dlclose>;

CK_RV report(const char *function, CK_RV rv) {
    std::printf("%s 0x%lx\n", function, rv);
    // Printed lines stay printed if the process is killed at its next call.
    std::fflush(stdout);
    return rv;
}

// Loads the module and reports its C_GetFunctionList.
bool load(const char *path, module_handle &module, CK_FUNCTION_LIST_PTR &p11) {
    module.reset(dlopen(path, RTLD_NOW));
    void *get_list = module != nullptr ? dlsym(module.get(), "C_GetFunctionList") : nullptr;
    if (get_list == nullptr) {
        std::fprintf(stderr, "cannot load %s\n", path);
        return false;
    }
    return report("C_GetFunctionList", reinterpret_cast<CK_C_GetFunctionList>(get_list)(&p11)) ==
           CKR_OK;
}

int try_write(const char *path) {
    sqlite3 *raw = nullptr;
    int rc = sqlite3_open_v2(path, &raw, SQLITE_OPEN_READWRITE, nullptr);
    vlm::owned<sqlite3, sqlite3_close> database(raw);
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(raw, kBusyTimeoutMs);
        rc = sqlite3_exec(raw, "INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr);
    }
    return rc;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s MODULE [DATABASE]\n", argv[0]);
        return kCannotRun;
    }
    module_handle module;
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    if (!load(argv[1], module, p11)) return kCannotRun;
    report("C_Initialize", p11->C_Initialize(nullptr));
    CK_ULONG count = 0;
    report("C_GetSlotList", p11->C_GetSlotList(CK_FALSE, nullptr, &count));
    std::vector<CK_SLOT_ID> slots(count);
    report("C_GetSlotList", p11->C_GetSlotList(CK_FALSE, slots.data(), &count));
    report("C_Finalize", p11->C_Finalize(nullptr));
    // As a program does that closes the library and opens it again.
    module.reset();
    if (!load(argv[1], module, p11)) return kCannotRun;
    if (argc == 3) std::printf("write %d\n", try_write(argv[2]));
    return 0;
}
