/*
 * Wraps the VFS named by kCleanVfs in one that registers itself as SQLite's default, counts open,
 * read, write, sync and lock calls, and fails one kind of call on command. The constructor sizes
 * each file block to hold a fault_file followed by the wrapped file. vfs_open fills that header,
 * and every file method then reaches the shared state through it. Tests call arm to reset the
 * counts and choose the call, its ordinal and the fault, then read count and injected. heal ends a
 * lasting fault once it has struck.
 */
#include "sqlite_fault_vfs.h"

#include <cstring>

namespace db_test {

// Shared by the fault_vfs object and every file opened through it, reached via pAppData and each
// fault_file's state pointer; counts holds one tally per vfs_call, indexed by its enum value.
struct fault_vfs::state {
    sqlite3_vfs *real = nullptr;
    std::array<unsigned, kVfsCalls.size()> counts{};
    bool armed = false;
    vfs_call armed_call = vfs_call::open;
    unsigned armed_n = 0;
    // io_error fails just the armed_n-th call; any other fault keeps failing from that call on.
    vfs_fault fault = vfs_fault::io_error;
    // Number of errors fail has returned since the last arm or count_only; heal reads it to tell
    // whether a lasting fault has struck.
    unsigned injected = 0;
};

namespace {

using vfs_state = fault_vfs::state;

// Our file, followed in the same block by the wrapped VFS's own file.
struct fault_file {
    // Must stay first: SQLite passes back the sqlite3_file pointer it allocated, and file_of casts
    // it straight to fault_file.
    sqlite3_file base;
    vfs_state *state;
    // Points just past this struct, into the same block, where vfs_open has the wrapped VFS build
    // its own file.
    sqlite3_file *real;
};

fault_file *file_of(sqlite3_file *file) {
    return reinterpret_cast<fault_file *>(file);
}
sqlite3_file *real_of(sqlite3_file *file) {
    return file_of(file)->real;
}

// Counts the call; true when it is the one to fail.
bool strikes(vfs_state *state, vfs_call call) {
    // The count rises before the armed check, so tallies are kept whether or not a fault is set;
    // the first call of a kind is number 1.
    const unsigned n = ++state->counts[static_cast<size_t>(call)];
    if (!state->armed || state->armed_call != call) return false;
    // With armed_n 3, an io_error strikes only the third call, since the count never returns to 3;
    // any other fault strikes the third and every later call until disarmed or healed.
    return state->fault == vfs_fault::io_error ? n == state->armed_n : n >= state->armed_n;
}

// Counts failures actually returned, not strikes that a disk_full write lets through.
int fail(vfs_state *state, int code) {
    ++state->injected;
    return code;
}

// Closing is never counted or failed, so a fault set on another call does not keep the wrapped
// file from being closed.
int file_close(sqlite3_file *file) {
    return real_of(file)->pMethods->xClose(real_of(file));
}

int file_read(sqlite3_file *file, void *buffer, int amount, sqlite3_int64 offset) {
    vfs_state *state = file_of(file)->state;
    if (strikes(state, vfs_call::read)) return fail(state, SQLITE_IOERR_READ);
    return real_of(file)->pMethods->xRead(real_of(file), buffer, amount, offset);
}

int file_write(sqlite3_file *file, const void *buffer, int amount, sqlite3_int64 offset) {
    vfs_state *state = file_of(file)->state;
    sqlite3_file *real = real_of(file);
    if (strikes(state, vfs_call::write)) {
        // A fault other than disk_full fails the write outright.
        if (state->fault != vfs_fault::disk_full) return fail(state, SQLITE_IOERR_WRITE);
        sqlite3_int64 size = 0;
        // disk_full refuses only writes that would grow the file, or whose size can't be read:
        // with a 4096-byte file, 1024 bytes at offset 3584 end at 4608 and fail with SQLITE_FULL,
        // while the same write at offset 0 goes through.
        if (real->pMethods->xFileSize(real, &size) != SQLITE_OK || offset + amount > size) {
            return fail(state, SQLITE_FULL);
        }
    }
    return real->pMethods->xWrite(real, buffer, amount, offset);
}

int file_truncate(sqlite3_file *file, sqlite3_int64 size) {
    return real_of(file)->pMethods->xTruncate(real_of(file), size);
}

// Counted and failed, but never passed on: without a crash a sync changes
// nothing a test can see, and real syncs would make a sweep of thousands
// of runs crawl on a disk.
int file_sync(sqlite3_file *file, int /*flags*/) {
    vfs_state *state = file_of(file)->state;
    if (strikes(state, vfs_call::sync)) return fail(state, SQLITE_IOERR_FSYNC);
    return SQLITE_OK;
}

int file_size(sqlite3_file *file, sqlite3_int64 *size) {
    return real_of(file)->pMethods->xFileSize(real_of(file), size);
}

int file_lock(sqlite3_file *file, int level) {
    vfs_state *state = file_of(file)->state;
    // Only taking a lock can fail; file_unlock passes releases straight on.
    if (strikes(state, vfs_call::lock)) return fail(state, SQLITE_IOERR_LOCK);
    return real_of(file)->pMethods->xLock(real_of(file), level);
}

int file_unlock(sqlite3_file *file, int level) {
    return real_of(file)->pMethods->xUnlock(real_of(file), level);
}

int file_check_reserved_lock(sqlite3_file *file, int *reserved) {
    return real_of(file)->pMethods->xCheckReservedLock(real_of(file), reserved);
}

int file_control(sqlite3_file *file, int op, void *argument) {
    return real_of(file)->pMethods->xFileControl(real_of(file), op, argument);
}

int file_sector_size(sqlite3_file *file) {
    return real_of(file)->pMethods->xSectorSize(real_of(file));
}

int file_device_characteristics(sqlite3_file *file) {
    return real_of(file)->pMethods->xDeviceCharacteristics(real_of(file));
}

int file_shm_map(sqlite3_file *file, int region, int size, int extend, void volatile **map) {
    return real_of(file)->pMethods->xShmMap(real_of(file), region, size, extend, map);
}

int file_shm_lock(sqlite3_file *file, int offset, int n, int flags) {
    return real_of(file)->pMethods->xShmLock(real_of(file), offset, n, flags);
}

void file_shm_barrier(sqlite3_file *file) {
    real_of(file)->pMethods->xShmBarrier(real_of(file));
}

int file_shm_unmap(sqlite3_file *file, int delete_flag) {
    return real_of(file)->pMethods->xShmUnmap(real_of(file), delete_flag);
}

// Memory-mapped reads would pass by xRead: refuse them, so that SQLite
// reads through it whatever its mmap_size.
int file_fetch(sqlite3_file * /*file*/, sqlite3_int64 /*offset*/, int /*amount*/, void **pointer) {
    *pointer = nullptr;
    return SQLITE_OK;
}

int file_unfetch(sqlite3_file * /*file*/, sqlite3_int64 /*offset*/, void * /*pointer*/) {
    return SQLITE_OK;
}

// Version 3 makes SQLite use the shm methods and file_fetch/file_unfetch as well.
const sqlite3_io_methods kFileMethods = {
    3,
    file_close,
    file_read,
    file_write,
    file_truncate,
    file_sync,
    file_size,
    file_lock,
    file_unlock,
    file_check_reserved_lock,
    file_control,
    file_sector_size,
    file_device_characteristics,
    file_shm_map,
    file_shm_lock,
    file_shm_barrier,
    file_shm_unmap,
    file_fetch,
    file_unfetch,
};

vfs_state *state_of(sqlite3_vfs *vfs) {
    return static_cast<vfs_state *>(vfs->pAppData);
}
sqlite3_vfs *real_vfs(sqlite3_vfs *vfs) {
    return state_of(vfs)->real;
}

int vfs_open(sqlite3_vfs *vfs, const char *name, sqlite3_file *file, int flags, int *out_flags) {
    vfs_state *state = state_of(vfs);
    fault_file *ours = file_of(file);
    // Cleared first, so an open failed by the wrapper leaves SQLite nothing to close.
    ours->base.pMethods = nullptr;
    ours->state = state;
    ours->real = reinterpret_cast<sqlite3_file *>(ours + 1);
    // The injected failure comes before the wrapped VFS is asked, so no wrapped file exists yet.
    if (strikes(state, vfs_call::open)) return fail(state, SQLITE_CANTOPEN);
    const int status = state->real->xOpen(state->real, name, ours->real, flags, out_flags);
    // SQLite closes a file only when its methods are set: follow the
    // wrapped file, which may be open even when its open failed.
    if (ours->real->pMethods != nullptr) ours->base.pMethods = &kFileMethods;
    return status;
}

int vfs_delete(sqlite3_vfs *vfs, const char *name, int sync_directory) {
    return real_vfs(vfs)->xDelete(real_vfs(vfs), name, sync_directory);
}

int vfs_access(sqlite3_vfs *vfs, const char *name, int flags, int *result) {
    return real_vfs(vfs)->xAccess(real_vfs(vfs), name, flags, result);
}

int vfs_full_pathname(sqlite3_vfs *vfs, const char *name, int size, char *out) {
    return real_vfs(vfs)->xFullPathname(real_vfs(vfs), name, size, out);
}

void *vfs_dl_open(sqlite3_vfs *vfs, const char *name) {
    return real_vfs(vfs)->xDlOpen(real_vfs(vfs), name);
}

void vfs_dl_error(sqlite3_vfs *vfs, int size, char *message) {
    real_vfs(vfs)->xDlError(real_vfs(vfs), size, message);
}

void (*vfs_dl_sym(sqlite3_vfs *vfs, void *handle, const char *symbol))(void) {
    return real_vfs(vfs)->xDlSym(real_vfs(vfs), handle, symbol);
}

void vfs_dl_close(sqlite3_vfs *vfs, void *handle) {
    real_vfs(vfs)->xDlClose(real_vfs(vfs), handle);
}

int vfs_randomness(sqlite3_vfs *vfs, int size, char *out) {
    return real_vfs(vfs)->xRandomness(real_vfs(vfs), size, out);
}

int vfs_sleep(sqlite3_vfs *vfs, int microseconds) {
    return real_vfs(vfs)->xSleep(real_vfs(vfs), microseconds);
}

int vfs_current_time(sqlite3_vfs *vfs, double *now) {
    return real_vfs(vfs)->xCurrentTime(real_vfs(vfs), now);
}

int vfs_get_last_error(sqlite3_vfs *vfs, int size, char *message) {
    return real_vfs(vfs)->xGetLastError(real_vfs(vfs), size, message);
}

int vfs_current_time_int64(sqlite3_vfs *vfs, sqlite3_int64 *now) {
    return real_vfs(vfs)->xCurrentTimeInt64(real_vfs(vfs), now);
}

}  // namespace

// A value outside the five named calls gets "?" rather than a null pointer.
const char *vfs_call_name(vfs_call call) {
    switch (call) {
        case vfs_call::open:
            return "open";
        case vfs_call::read:
            return "read";
        case vfs_call::write:
            return "write";
        case vfs_call::sync:
            return "sync";
        case vfs_call::lock:
            return "lock";
    }
    return "?";
}

fault_vfs::fault_vfs() : state_(new state) {
    state_->real = sqlite3_vfs_find(kCleanVfs);
    sqlite3_vfs *real = state_->real;
    // Version 2 tells SQLite the fields up to xCurrentTimeInt64 are filled and later ones are not
    // to be used.
    vfs_.iVersion = 2;
    // Room for the fault_file header plus the wrapped file, which vfs_open places at ours + 1.
    vfs_.szOsFile = static_cast<int>(sizeof(fault_file)) + real->szOsFile;
    vfs_.mxPathname = real->mxPathname;
    vfs_.zName = kName;
    // The static vfs_* functions find this object's state only through pAppData.
    vfs_.pAppData = state_;
    vfs_.xOpen = vfs_open;
    vfs_.xDelete = vfs_delete;
    vfs_.xAccess = vfs_access;
    vfs_.xFullPathname = vfs_full_pathname;
    vfs_.xDlOpen = vfs_dl_open;
    vfs_.xDlError = vfs_dl_error;
    vfs_.xDlSym = vfs_dl_sym;
    vfs_.xDlClose = vfs_dl_close;
    vfs_.xRandomness = vfs_randomness;
    vfs_.xSleep = vfs_sleep;
    vfs_.xCurrentTime = vfs_current_time;
    vfs_.xGetLastError = vfs_get_last_error;
    vfs_.xCurrentTimeInt64 = vfs_current_time_int64;
    // Registered as default, so connections opened without a VFS name go through the wrapper.
    sqlite3_vfs_register(&vfs_, 1);
}

fault_vfs::~fault_vfs() {
    // The wrapped VFS was the default before: it is again once ours goes.
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(state_->real, 1);
    // Freed only after SQLite can no longer find the wrapper by name.
    delete state_;
}

void fault_vfs::count_only() {
    // Counting restarts from zero with faults off; the stored call, ordinal and fault stay but go
    // unused while armed is false.
    state_->counts = {};
    state_->armed = false;
    state_->injected = 0;
}

void fault_vfs::arm(vfs_call call, unsigned n, vfs_fault fault) {
    // Fresh counts make n relative to this call: arming write with n 2 fails the second write
    // issued afterwards.
    count_only();
    state_->armed = true;
    state_->armed_call = call;
    state_->armed_n = n;
    state_->fault = fault;
}

void fault_vfs::heal() {
    // A lasting fault that has not struck yet is still to come.
    if (state_->fault != vfs_fault::io_error && state_->injected > 0) state_->armed = false;
}

void fault_vfs::disarm() {
    // Unlike count_only, keeps counts and injected.
    state_->armed = false;
}

unsigned fault_vfs::count(vfs_call call) const {
    // Calls made since the last arm or count_only, including those that were failed.
    return state_->counts[static_cast<size_t>(call)];
}

unsigned fault_vfs::injected() const {
    return state_->injected;
}

}  // namespace db_test
