// The shared PIN store on System V IPC: opening and checking the semaphore
// and the segment, locking with a bounded wait, and removal.
#include "hsm/pin_store.h"

#include <grp.h>
#include <pwd.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/owned.h"
#include "hsm/hsm_pin.h"
#include "hsm/internal.h"

namespace keyport::pin_store {
namespace {

constexpr key_t semaphore_key = HSM_PIN_SEMAPHORE_KEY;
constexpr key_t segment_key = HSM_PIN_SHM_KEY;
constexpr int permissions = 0660;
constexpr mode_t permission_bits = 0777;
constexpr uid_t root = 0;

// The caller of semctl defines this union on Linux.
union semaphore_argument {
    int val;
    semid_ds *buf;
    unsigned short *array;
};

// getpwuid_r and getgrgid_r answer ERANGE until the buffer holds all the
// entry's strings; a group's member list may be long.
constexpr std::size_t first_lookup_size = 1024;
constexpr std::size_t last_lookup_size = std::size_t{1} << 20;

using lookup_buffer = vlm::owned<char, std::free>;

// One reentrant passwd or group lookup: true when there is an entry, whose
// strings then live in `strings`.
template <typename Entry, typename Id>
bool look_up(int (*lookup)(Id, Entry *, char *, std::size_t, Entry **), Id id, Entry &entry,
             lookup_buffer &strings) {
    for (std::size_t size = first_lookup_size; size <= last_lookup_size; size *= 2) {
        strings.reset(static_cast<char *>(std::malloc(size)));
        if (strings == nullptr) return false;
        Entry *found = nullptr;
        const int result = lookup(id, &entry, strings.get(), size, &found);
        if (result != ERANGE) return result == 0 && found != nullptr;
    }
    return false;
}

// Whether `user` may have made or own the store of `group`: this user,
// root, or a member of the group by primary group or member list. A user
// without a passwd entry is nobody's member.
bool trusted_user(uid_t user, gid_t group) {
    if (user == geteuid() || user == root) return true;
    passwd account{};
    lookup_buffer account_strings;
    if (!look_up(getpwuid_r, user, account, account_strings)) return false;
    if (account.pw_gid == group) return true;
    struct group members {};
    lookup_buffer group_strings;
    if (!look_up(getgrgid_r, group, members, group_strings) || members.gr_mem == nullptr) {
        return false;
    }
    for (char **member = members.gr_mem; *member != nullptr; ++member) {
        if (std::strcmp(*member, account.pw_name) == 0) return true;
    }
    return false;
}

bool trusted(const ipc_perm &perm) {
    const gid_t group = getegid();
    return (perm.mode & permission_bits) == permissions && perm.gid == group &&
           trusted_user(perm.uid, group) && trusted_user(perm.cuid, group);
}

// A user's or group's name for a message, else its number.
struct name_text {
    char text[64];
};

// The name a passwd or group entry gives `id` (its member `name`), else
// the number.
template <typename Entry, typename Id>
name_text name_of(int (*lookup)(Id, Entry *, char *, std::size_t, Entry **), Id id,
                  char *Entry::*name) {
    name_text text{};
    Entry entry{};
    lookup_buffer strings;
    if (look_up(lookup, id, entry, strings)) {
        std::snprintf(text.text, sizeof text.text, "%s", entry.*name);
    } else {
        std::snprintf(text.text, sizeof text.text, "%u", static_cast<unsigned>(id));
    }
    return text;
}

name_text user_name(uid_t user) {
    return name_of(getpwuid_r, user, &passwd::pw_name);
}

name_text group_name(gid_t id) {
    return name_of(getgrgid_r, id, &group::gr_name);
}

// Records a failed system call on the store: "Could not DOING the PIN
// store's WHAT (key 0x...): error".
void record_system_failure(const char *action, const char *doing, const char *what, key_t key,
                           int error) {
    hsm_ctx_set_error(_hsm_ctx, HSM_RC_FAILURE, action,
                      "Could not %s the PIN store's %s (key 0x%08X): %s", doing, what,
                      static_cast<unsigned>(key), std::strerror(error));
}

// Says who made the store's `what` and how, so that the user can tell a
// stranger's store from a misconfigured own one. `size` is the segment's.
void record_refusal(const char *action, const char *what, key_t key, const ipc_perm &perm,
                    const char *size) {
    hsm_ctx_set_error(
        _hsm_ctx, HSM_RC_FAILURE, action,
        "Refusing the PIN store's %s (key 0x%08X): owner %s, creator %s, group %s, mode %04o%s; "
        "it must have mode %04o, the group of this process (%s), and an owner and creator of "
        "this group or root",
        what, static_cast<unsigned>(key), user_name(perm.uid).text, user_name(perm.cuid).text,
        group_name(perm.gid).text, static_cast<unsigned>(perm.mode & permission_bits), size,
        static_cast<unsigned>(permissions), group_name(getegid()).text);
}

bool stat_semaphore(int id, semid_ds &status) {
    semaphore_argument argument{};
    argument.buf = &status;
    return semctl(id, 0, IPC_STAT, argument) != kSystemFailure;
}

// hsm_sem_open: the set's identifier, or nullopt.
std::optional<int> open_semaphore() {
    auto fail = [] {
        record_system_failure("hsm_sem_open()", "access", "semaphore", semaphore_key, errno);
        return std::nullopt;
    };
    int id = semget(semaphore_key, 1, IPC_CREAT | IPC_EXCL | permissions);
    if (id != kSystemFailure) {
        semaphore_argument argument{};
        argument.val = 1;
        if (semctl(id, 0, SETVAL, argument) == kSystemFailure) return fail();
    } else if ((id = semget(semaphore_key, 1, IPC_CREAT | permissions)) == kSystemFailure) {
        return fail();
    }
    semid_ds status{};
    if (!stat_semaphore(id, status)) return fail();
    if (!trusted(status.sem_perm)) {
        record_refusal("hsm_sem_open()", "semaphore", semaphore_key, status.sem_perm, "");
        return std::nullopt;
    }
    return id;
}

// Semaphore operations: take the store, give it back. Without undo: the
// login tool may lock in one process and unlock in another.
constexpr short kTake = -1;
constexpr short kGive = 1;

// Takes semaphore 0, waiting at most wait_bound_seconds in all: a process
// that died holding it, or a stranger who set it to 0, must not stop every
// program for ever. A signal only shortens one wait. False with errno
// EAGAIN on timeout.
bool take(int id) {
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + std::chrono::seconds(wait_bound_seconds);
    sembuf operation{0, kTake, 0};
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::max(deadline - clock::now(), clock::duration::zero()));
        timespec timeout{};
        timeout.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
        timeout.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
        if (semtimedop(id, &operation, 1, &timeout) != kSystemFailure) return true;
        if (errno != EINTR) return false;
    }
}

// hsm_sem_wait
bool lock(int id) {
    if (take(id)) return true;
    if (errno == EAGAIN) {
        hsm_ctx_set_error(_hsm_ctx, HSM_RC_FAILURE, "hsm_sem_wait()",
                          "Timed out after %d s waiting for the PIN store's semaphore (key "
                          "0x%08X): another process holds it; if none does, log out of the PIN "
                          "store to reset it",
                          wait_bound_seconds, static_cast<unsigned>(semaphore_key));
    } else {
        record_system_failure("hsm_sem_wait()", "lock", "semaphore", semaphore_key, errno);
    }
    return false;
}

// hsm_sem_post; giving back never waits.
bool unlock(int id) {
    sembuf operation{0, kGive, 0};
    int result;
    do {
        result = semop(id, &operation, 1);
    } while (result == kSystemFailure && errno == EINTR);
    if (result == kSystemFailure) {
        record_system_failure("hsm_sem_post()", "unlock", "semaphore", semaphore_key, errno);
        return false;
    }
    return true;
}

enum class segment_check { accepted, stranger, bad_size };

segment_check check_segment(const shmid_ds &status) {
    if (!trusted(status.shm_perm)) return segment_check::stranger;
    if (status.shm_segsz != store_size) return segment_check::bad_size;
    return segment_check::accepted;
}

// hsm_shm_open: the segment's identifier, or nullopt.
std::optional<int> open_segment() {
    int id = shmget(segment_key, store_size, IPC_CREAT | IPC_EXCL | permissions);
    if (id == kSystemFailure) {
        id = shmget(segment_key, store_size, IPC_CREAT | permissions);
        // A smaller segment refuses our size; find it all the same, so that
        // it is reported for its size below.
        if (id == kSystemFailure && errno == EINVAL) id = shmget(segment_key, 0, 0);
        if (id == kSystemFailure) {
            record_system_failure("hsm_shm_open()", "access", "shared memory", segment_key, errno);
            return std::nullopt;
        }
    }
    shmid_ds status{};
    if (shmctl(id, IPC_STAT, &status) == kSystemFailure) {
        record_system_failure("hsm_shm_open()", "read the status of", "shared memory", segment_key,
                              errno);
        return std::nullopt;
    }
    switch (check_segment(status)) {
        case segment_check::accepted:
            return id;
        case segment_check::stranger: {
            char size[32];
            std::snprintf(size, sizeof size, ", size %zu", static_cast<size_t>(status.shm_segsz));
            record_refusal("hsm_shm_open()", "shared memory", segment_key, status.shm_perm, size);
            return std::nullopt;
        }
        case segment_check::bad_size:
            hsm_ctx_set_error(_hsm_ctx, HSM_RC_FAILURE, "hsm_shm_open()",
                              "Bad memory size of the PIN store's shared memory (key 0x%08X): %zu "
                              "bytes instead of %zu, please read Getting Help/Troubleshooting on "
                              "Velmora Wiki about this.",
                              static_cast<unsigned>(segment_key),
                              static_cast<size_t>(status.shm_segsz), store_size);
            return std::nullopt;
    }
    return std::nullopt;
}

// Logging out wipes the slots so that no PIN outlives it in a process that
// still has the segment attached. A segment that fails the checks is not
// ours to read or write: it is only removed.
void wipe_store(int segment, int semaphore) {
    shmid_ds status{};
    if (shmctl(segment, IPC_STAT, &status) == kSystemFailure ||
        check_segment(status) != segment_check::accepted) {
        return;
    }
    // Under the semaphore when it can be had, so that no process is half-way
    // through a slot. When it cannot (left taken, or not ours), the PINs go
    // all the same: logging out is how a user resets a stuck store, and a
    // holder loses the store to the removal that follows anyway. A timeout
    // is not recorded: logging out still succeeds.
    semid_ds semaphore_status{};
    const bool locked = semaphore != kSystemFailure &&
                        stat_semaphore(semaphore, semaphore_status) &&
                        trusted(semaphore_status.sem_perm) && take(semaphore);
    void *memory = shmat(segment, nullptr, 0);
    if (memory != reinterpret_cast<void *>(kSystemFailure)) {
        wipe(memory, store_size);
        shmdt(memory);
    }
    // Given back in case the removal below fails.
    if (locked) unlock(semaphore);
}

}  // namespace

std::optional<session> session::open() {
    const std::optional<int> semaphore = open_semaphore();
    if (!semaphore || !lock(*semaphore)) return std::nullopt;
    const std::optional<int> segment = open_segment();
    if (!segment) {
        unlock(*semaphore);
        return std::nullopt;
    }
    void *memory = shmat(*segment, nullptr, 0);
    if (memory == reinterpret_cast<void *>(kSystemFailure)) {
        record_system_failure("hsm_shm_open()", "attach", "shared memory", segment_key, errno);
        unlock(*semaphore);
        return std::nullopt;
    }
    return session(*semaphore, memory);
}

session::session(session &&other) noexcept
    : semaphore_(other.semaphore_), memory_(other.memory_), locked_(other.locked_) {
    other.memory_ = nullptr;
    other.locked_ = false;
}

session::~session() {
    if (memory_ != nullptr) shmdt(memory_);
    if (locked_) unlock(semaphore_);
}

char *session::slot(unsigned int index) const {
    return static_cast<char *>(memory_) + static_cast<std::size_t>(index) * slot_size;
}

void session::release() {
    if (locked_) unlock(semaphore_);
    locked_ = false;
}

bool session::lock_again() {
    // What matters on failure is that a semaphore we do not hold is never
    // posted, which would let two processes into the store at once from
    // then on.
    locked_ = lock(semaphore_);
    return locked_;
}

int remove() {
    const int semaphore = semget(semaphore_key, 0, 0);
    if (semaphore == kSystemFailure && errno != ENOENT) {
        record_system_failure("hsm_logout_pin()", "access", "semaphore", semaphore_key, errno);
        return HSM_RC_FAILURE;
    }
    const int segment = shmget(segment_key, 0, 0);
    const int segment_error = errno;
    if (segment != kSystemFailure) wipe_store(segment, semaphore);
    if (semaphore != kSystemFailure && semctl(semaphore, 0, IPC_RMID) == kSystemFailure) {
        // The PINs go with the segment below, which is what logging out is
        // about; a semaphore left behind is only reported.
        record_system_failure("hsm_logout_pin()", "remove", "semaphore", semaphore_key, errno);
    }
    if (segment == kSystemFailure) {
        if (segment_error == ENOENT) return HSM_RC_OK;
        record_system_failure("hsm_logout_pin()", "access", "shared memory", segment_key,
                              segment_error);
        return HSM_RC_FAILURE;
    }
    if (shmctl(segment, IPC_RMID, nullptr) == kSystemFailure) {
        record_system_failure("hsm_logout_pin()", "remove", "shared memory", segment_key, errno);
        return HSM_RC_FAILURE;
    }
    return HSM_RC_OK;
}

void wipe(void *bytes, std::size_t n) {
    explicit_bzero(bytes, n);
}

}  // namespace keyport::pin_store
