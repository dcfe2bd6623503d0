// Secrets the programs hold (PINs, database passwords): memory of their
// own, locked when the system allows it and wiped when they go, and a
// process that never dumps core with them in it.
#ifndef VLM_TOOLS_SECRET_H
#define VLM_TOOLS_SECRET_H

#include <cstddef>
#include <string>
#include <string_view>

namespace secret {

// Room for a secret of up to `capacity` bytes and its zero end, in pages
// of its own: locked (mlock) when allowed, left out of core dumps, and
// wiped and unmapped on destruction.
class text {
  public:
    text() = default;
    ~text() { release(); }
    text(text &&other) noexcept;
    text &operator=(text &&other) noexcept;
    text(const text &) = delete;
    text &operator=(const text &) = delete;

    // False when the memory cannot be had.
    bool allocate(std::size_t capacity);
    // The room, capacity() + 1 bytes, zero-filled at first.
    char *data() { return data_; }
    std::size_t capacity() const { return capacity_; }
    // Zero-ended; "" before allocate.
    const char *c_str() const { return data_ != nullptr ? data_ : ""; }
    std::string_view view() const { return c_str(); }

  private:
    void release();

    char *data_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t mapped_ = 0;
};

// Overwrites a string's characters in a way the compiler keeps, then
// empties it: for copies of a secret that an interface takes as a string.
void wipe(std::string &text);

// Turns core dumps off (not dumpable, core size limit 0): a core of a
// program that holds PINs and passwords would hold them in the clear.
// False when either step failed; the program goes on.
bool forbid_core_dumps();

}  // namespace secret

#endif
