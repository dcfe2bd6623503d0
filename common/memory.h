// Internal helpers for handing heap texts across the C boundary, and the one
// way exhausted memory inside a C entry point is handled: containers may
// throw std::bad_alloc, and no exception may leave the entry point.
#ifndef VLM_COMMON_MEMORY_H
#define VLM_COMMON_MEMORY_H

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace vlm {

// A copy the caller frees with free(); nullptr when memory is out.
inline char *malloc_copy(std::string_view text) {
    char *copy = static_cast<char *>(std::malloc(text.size() + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

// Runs `body`, in which a container may run out of memory, and returns its
// result, or `failure` once std::bad_alloc was thrown.
template <typename R, typename Body>
R guard_memory(R failure, Body &&body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return failure;
    }
}

// For a body without result: false once memory ran out.
template <typename Body>
bool guard_memory(Body &&body) noexcept {
    return guard_memory(false, [&body] {
        body();
        return true;
    });
}

}  // namespace vlm

#endif
