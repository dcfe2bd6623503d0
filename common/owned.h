// One RAII owner for every C resource: `vlm::owned<T, free_fn>` is a
// std::unique_ptr whose deleter calls the C library's own free function, and
// `vlm::owned_descriptor` closes a file descriptor.
//
//     vlm::owned<ldns_rr, ldns_rr_free> rr(ldns_rr_new());
//     vlm::owned<sqlite3_stmt, sqlite3_finalize> statement(raw);
//
// Header-only, so that keyport (which links nothing of common/) uses the same
// alias as the database half. The free function is called only for a
// non-null pointer, so functions that reject null are safe here too; its
// result, if any, is dropped (an owner going out of scope has nobody to
// report to).
#ifndef VLM_COMMON_OWNED_H
#define VLM_COMMON_OWNED_H

#include <unistd.h>

#include <memory>

namespace vlm {

template <auto free_fn>
struct free_with {
    template <typename T>
    void operator()(T *pointer) const noexcept {
        if (pointer != nullptr) {
            static_cast<void>(free_fn(pointer));
        }
    }
};

template <typename T, auto free_fn>
using owned = std::unique_ptr<T, free_with<free_fn>>;

// The same for a file descriptor: closed on every path out (a negative one,
// a failed open, is left alone).
class owned_descriptor {
  public:
    explicit owned_descriptor(int fd) : fd_(fd) {}
    ~owned_descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    owned_descriptor(const owned_descriptor &) = delete;
    owned_descriptor &operator=(const owned_descriptor &) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

  private:
    int fd_;
};

}  // namespace vlm

#endif
