// Memory kept for reuse instead of freed escapes AddressSanitizer's check
// for uses after free. Poisoning it while it waits (and unpoisoning it when
// it is handed out again) keeps that check; outside that build these do
// nothing.
#ifndef VLM_COMMON_POISON_H
#define VLM_COMMON_POISON_H

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define VLM_POISONS_MEMORY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VLM_POISONS_MEMORY 1
#endif
#endif

#ifdef VLM_POISONS_MEMORY
#include <sanitizer/asan_interface.h>
#endif

namespace vlm {

#ifdef VLM_POISONS_MEMORY
inline void poison(const void *address, size_t bytes) {
    ASAN_POISON_MEMORY_REGION(address, bytes);
}
inline void unpoison(const void *address, size_t bytes) {
    ASAN_UNPOISON_MEMORY_REGION(address, bytes);
}
#else
inline void poison(const void *, size_t) {}
inline void unpoison(const void *, size_t) {}
#endif

}  // namespace vlm

#endif
