#include "tools/secret.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace secret {

text::text(text &&other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

text &text::operator=(text &&other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        capacity_ = std::exchange(other.capacity_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
}

bool text::allocate(std::size_t capacity) {
    release();
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t size = (capacity + 1 + page - 1) / page * page;
    // Pages of its own: malloc's memory would be shared with other data,
    // and what realloc leaves behind is never wiped.
    void *memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return false;
    // Neither may fail the program: a user without the right to lock memory
    // still gets the secret, only without the guarantee that it never
    // reaches swap.
    (void)mlock(memory, size);
    (void)madvise(memory, size, MADV_DONTDUMP);
    data_ = static_cast<char *>(memory);
    capacity_ = capacity;
    mapped_ = size;
    return true;
}

void text::release() {
    if (data_ == nullptr) return;
    explicit_bzero(data_, mapped_);
    munlock(data_, mapped_);
    munmap(data_, mapped_);
    data_ = nullptr;
    capacity_ = 0;
    mapped_ = 0;
}

void wipe(std::string &text) {
    explicit_bzero(text.data(), text.size());
    text.clear();
}

bool forbid_core_dumps() {
    const bool undumpable = prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
    const rlimit none{0, 0};
    const bool no_core = setrlimit(RLIMIT_CORE, &none) == 0;
    return undumpable && no_core;
}

}  // namespace secret
