// Internal helpers for handing heap texts across the C boundary.
#ifndef VLM_COMMON_MEMORY_H
#define VLM_COMMON_MEMORY_H

#include <cstdlib>
#include <cstring>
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

}  // namespace vlm

#endif
