// The shared PIN store on System V IPC: opening and checking the semaphore
// and the segment, locking, and removal.
#include "hsm/pin_store.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hsm/hsm_pin.h"
#include "hsm/internal.h"

namespace keyport::pin_store {
namespace {

constexpr key_t semaphore_key = HSM_PIN_SEMAPHORE_KEY;
constexpr key_t segment_key = HSM_PIN_SHM_KEY;
constexpr int permissions = 0660;

// The caller of semctl defines this union on Linux.
union semaphore_argument {
    int val;
    semid_ds *buf;
    unsigned short *array;
};

bool owned_by_us(const ipc_perm &perm) {
    return (perm.mode & permissions) == permissions && perm.gid == getegid();
}

// Semaphore operations: take the store, give it back.
constexpr short kTake = -1;
constexpr short kGive = 1;

// hsm_sem_open: the set's identifier, or nullopt.
std::optional<int> open_semaphore() {
    auto fail = [] {
        hsm_ctx_set_error(_hsm_ctx, HSM_RC_FAILURE, "hsm_sem_open()",
                          "Could not access the semaphore: %s", std::strerror(errno));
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
    semaphore_argument argument{};
    argument.buf = &status;
    if (semctl(id, 0, IPC_STAT, argument) == kSystemFailure) return fail();
    if (!owned_by_us(status.sem_perm)) {
        hsm_ctx_set_error(_hsm_ctx, HSM_RC_FAILURE, "hsm_sem_open()",
                          "Bad permissions on the semaphore, please read Getting "
                          "Help/Troubleshooting on Velmora Wiki about this.");
        return std::nullopt;
    }
    return id;
}

// One operation on semaphore 0, without undo: the login tool may lock in
// one process and unlock in another. A signal does not make us give up.
bool change_semaphore(int id, short delta) {
    sembuf operation{0, delta, 0};
    int result;
    do {
        result = semop(id, &operation, 1);
    } while (result == kSystemFailure && errno == EINTR);
    return result != kSystemFailure;
}

// hsm_sem_wait
bool lock(int id) {
    if (!change_semaphore(id, kTake)) {
        hsm_ctx_set_error(_hsm_ctx, HSM_RC_FAILURE, "hsm_sem_wait()",
                          "Could not lock the semaphore: %s", std::strerror(errno));
        return false;
    }
    return true;
}

// hsm_sem_post
bool unlock(int id) {
    if (!change_semaphore(id, kGive)) {
        hsm_ctx_set_error(_hsm_ctx, HSM_RC_FAILURE, "hsm_sem_post()",
                          "Could not unlock the semaphore: %s", std::strerror(errno));
        return false;
    }
    return true;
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
            hsm_ctx_set_error(_hsm_ctx, HSM_RC_FAILURE, "hsm_shm_open()",
                              "Could not access the shared memory: %s", std::strerror(errno));
            return std::nullopt;
        }
    }
    shmid_ds status{};
    if (shmctl(id, IPC_STAT, &status) == kSystemFailure) {
        hsm_ctx_set_error(_hsm_ctx, HSM_RC_FAILURE, "hsm_shm_open()",
                          "Could not read the status of the shared memory: %s",
                          std::strerror(errno));
        return std::nullopt;
    }
    if (status.shm_segsz != store_size) {
        hsm_ctx_set_error(_hsm_ctx, HSM_RC_FAILURE, "hsm_shm_open()",
                          "Bad memory size, please read Getting Help/Troubleshooting on "
                          "Velmora Wiki about this.");
        return std::nullopt;
    }
    if (!owned_by_us(status.shm_perm)) {
        hsm_ctx_set_error(_hsm_ctx, HSM_RC_FAILURE, "hsm_shm_open()",
                          "Bad permissions on the shared memory, please read Getting "
                          "Help/Troubleshooting on Velmora Wiki about this.");
        return std::nullopt;
    }
    return id;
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
        hsm_ctx_set_error(_hsm_ctx, HSM_RC_FAILURE, "hsm_shm_open()",
                          "Could not attach the shared memory: %s", std::strerror(errno));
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
    // The caller goes on either way; what matters is that a semaphore we do
    // not hold is never posted, which would let two processes into the
    // store at once from then on.
    locked_ = change_semaphore(semaphore_, kTake);
    return locked_;
}

int remove() {
    int semaphore = semget(semaphore_key, 0, 0);
    if (semaphore == kSystemFailure) {
        if (errno != ENOENT) {
            hsm_ctx_set_error(_hsm_ctx, HSM_RC_FAILURE, "hsm_logout_pin()",
                              "Could not access the semaphore: %s", std::strerror(errno));
            return HSM_RC_FAILURE;
        }
    } else if (semctl(semaphore, 0, IPC_RMID) == kSystemFailure) {
        // The PINs go with the segment below, which is what logging out is
        // about; a semaphore left behind is only reported.
        hsm_ctx_set_error(_hsm_ctx, HSM_RC_FAILURE, "hsm_logout_pin()",
                          "Could not remove the semaphore: %s", std::strerror(errno));
    }
    int segment = shmget(segment_key, 0, 0);
    if (segment == kSystemFailure) {
        if (errno == ENOENT) return HSM_RC_OK;
        hsm_ctx_set_error(_hsm_ctx, HSM_RC_FAILURE, "hsm_logout_pin()",
                          "Could not access the shared memory: %s", std::strerror(errno));
        return HSM_RC_FAILURE;
    }
    if (shmctl(segment, IPC_RMID, nullptr) == kSystemFailure) {
        hsm_ctx_set_error(_hsm_ctx, HSM_RC_FAILURE, "hsm_logout_pin()",
                          "Could not remove the shared memory: %s", std::strerror(errno));
        return HSM_RC_FAILURE;
    }
    return HSM_RC_OK;
}

void wipe(void *bytes, std::size_t n) {
    explicit_bzero(bytes, n);
}

}  // namespace keyport::pin_store
