// The shared PIN store: a System V segment of 100 slots of 256 bytes guarded
// by a System V semaphore, shared with the login tool. Internal; C++ only.
// Every failure is recorded in the global context with HSM_RC_FAILURE.
#ifndef KEYPORT_PIN_STORE_H
#define KEYPORT_PIN_STORE_H

#include <cstddef>
#include <optional>

namespace keyport::pin_store {

constexpr std::size_t slot_size = 256;
constexpr std::size_t slot_count = 100;
constexpr std::size_t store_size = slot_size * slot_count;

// The store opened, locked and attached for one callback. The destructor
// detaches the segment and releases the semaphore if this object holds it.
class session {
  public:
    // Opens the semaphore, locks it, opens and attaches the segment. On any
    // failure nothing stays locked and nullopt comes back.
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
    // Takes the semaphore back; false when that failed, and then the
    // destructor leaves the semaphore alone.
    bool lock_again();

  private:
    session(int semaphore, void *memory) : semaphore_(semaphore), memory_(memory) {}

    int semaphore_;
    void *memory_;
    bool locked_ = true;
};

// Removes the semaphore set and the segment: HSM_RC_OK or HSM_RC_FAILURE.
int remove();

// Fills n bytes with zero bytes in a way the compiler keeps.
void wipe(void *bytes, std::size_t n);

}  // namespace keyport::pin_store

#endif
