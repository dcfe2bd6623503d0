// An SQLite VFS for tests that wraps the default one and fails a chosen
// call: the n-th file open, read, write, sync or lock of a run, every call
// of a kind from the n-th on, or a disk that is full from the n-th write on. While it exists it is
// the process's default VFS, so the backend, which opens its files through the default, goes
// through it without any change to its configuration; connections that must see the files untouched
// open them with kCleanVfs.
#ifndef VLM_TESTS_DB_SQLITE_FAULT_VFS_H
#define VLM_TESTS_DB_SQLITE_FAULT_VFS_H

#include <sqlite3.h>

#include <array>
#include <cstddef>
#include <string>

namespace db_test {

enum class vfs_call { open, read, write, sync, lock };
constexpr std::array<vfs_call, 5> kVfsCalls = {vfs_call::open, vfs_call::read, vfs_call::write,
                                               vfs_call::sync, vfs_call::lock};
const char *vfs_call_name(vfs_call call);

enum class vfs_fault {
    // The one armed call fails with the I/O error SQLite's own VFS gives
    // for it (SQLITE_CANTOPEN for an open), without reaching the file.
    io_error,
    // From the armed call on, every call of its kind fails as above, until
    // heal: a device that went away and comes back.
    failing_device,
    // From the armed write on, every write that would make its file grow
    // fails with SQLITE_FULL, until heal; writes within a file's present
    // size still succeed, as on a real full disk. Armed on writes only.
    disk_full,
};

class fault_vfs {
  public:
    static constexpr const char *kName = "vlm-fault";
    // The VFS this one wraps, by name, for connections that must not be
    // counted or failed.
    static constexpr const char *kCleanVfs = "unix";

    // Registers as the default VFS; the destructor gives the default back.
    // One at a time per process.
    fault_vfs();
    ~fault_vfs();
    fault_vfs(const fault_vfs &) = delete;
    fault_vfs &operator=(const fault_vfs &) = delete;

    // Starts counting from zero with nothing armed.
    void count_only();
    // Starts counting from zero and fails the n-th call (from 1) of `call`.
    void arm(vfs_call call, unsigned n, vfs_fault fault = vfs_fault::io_error);
    // Ends a lasting fault that has struck (the device is back, the disk
    // has room again); one still to come, or a single failing call, stays
    // armed.
    void heal();
    // Stops failing; counting goes on.
    void disarm();

    unsigned count(vfs_call call) const;
    // Calls failed since the last arm.
    unsigned injected() const;

    struct state;

  private:
    sqlite3_vfs vfs_{};
    state *state_;
};

}  // namespace db_test

#endif
