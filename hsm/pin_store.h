// The shared PIN store: a System V segment of 100 slots of 256 bytes guarded
// by a System V semaphore, shared with the login tool. Internal; C++ only.
// Every failure is recorded in the global context with HSM_RC_FAILURE.
//
// Both are used only when their mode is exactly 0660, their group is the
// effective group of this process, and their owner and creator are this
// user, root or a member of that group: anyone else could read the PINs or
// plant one. Every wait on the semaphore ends after wait_bound_seconds.
#ifndef KEYPORT_PIN_STORE_H
#define KEYPORT_PIN_STORE_H

#include <cstddef>
#include <optional>

namespace keyport::pin_store {

constexpr std::size_t slot_size = 256;
constexpr std::size_t slot_count = 100;
constexpr std::size_t store_size = slot_size * slot_count;
// Longest wait for the semaphore: far beyond the moment a process holds
// it, short enough that a semaphore left taken does not look like a hang.
constexpr int wait_bound_seconds = 5;

// The store opened, locked and attached for one callback. The destructor
// detaches the segment and releases the semaphore if this object holds it.
class session {
  public:
    // Opens and checks the semaphore, locks it, opens, checks and attaches
    // the segment. On any failure nothing stays locked and nullopt comes
    // back.
    static std::optional<session> open();

    session(session &&other) noexcept;
    session &operator=(session &&) = delete;
    session(const session &) = delete;
    ~session();

    // Slot `index` (below slot_count): slot_size bytes.
    char *slot(unsigned int index) const;

    // Lets other processes use the store while this one waits on the user;
    // the segment stays attached, but the slots must not be touched until
    // lock_again() has succeeded.
    void release();
    // Takes the semaphore back (bounded wait); false when that failed, and
    // then the destructor leaves the semaphore alone.
    bool lock_again();

  private:
    session(int semaphore, void *memory) : semaphore_(semaphore), memory_(memory) {}

    int semaphore_;
    void *memory_;
    bool locked_ = true;
};

// Wipes every slot of the segment if it passes the checks, then removes the
// semaphore set and the segment: HSM_RC_OK (also when there is no store) or
// HSM_RC_FAILURE.
int remove();

// Fills n bytes with zero bytes in a way the compiler keeps.
void wipe(void *bytes, std::size_t n);

}  // namespace keyport::pin_store

#endif
