/*
 * Grows a NULL-terminated pointer list, compares texts with NULL ordered below any text, and
 * replaces the first occurrence of one text in another; the list and replacement return memory
 * from calloc or malloc.
 */
#include "common/str.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/log.h"
#include "common/memory.h"

namespace {

constexpr const char *file_tag = "file";

int lower(char c) {
    return std::tolower(static_cast<unsigned char>(c));
}

}  // namespace

extern "C" void vlm_str_list_add(char ***list, char *str) {
    vlm_log_assert(list);
    size_t count = 0;
    if (*list != nullptr) {
        while ((*list)[count] != nullptr) ++count;
    }
    // Two extra slots: one for str and one left zero by calloc as the terminator; a two-entry list
    // grows to four slots.
    auto *grown = static_cast<char **>(std::calloc(count + 2, sizeof(char *)));
    if (grown == nullptr) {
        vlm_fatal_exit("[%s] fatal vlm_str_list_add(): calloc() failed", file_tag);
    }
    if (count > 0) std::memcpy(grown, *list, count * sizeof(char *));
    // Only the old array is freed; its texts move into the new one.
    std::free(*list);
    grown[count] = str;
    *list = grown;
}

extern "C" int vlm_strcmp(const char *a, const char *b) {
    if (a == nullptr && b == nullptr) return 0;
    if (a == nullptr) return -1;
    if (b == nullptr) return 1;
    size_t a_length = std::strlen(a);
    size_t b_length = std::strlen(b);
    // True only when a is a proper prefix of b, since a longer a meets b's terminator within
    // a_length: "ab" against "abcd" gives -2.
    if (a_length != b_length && std::strncmp(a, b, a_length) == 0) {
        return static_cast<int>(static_cast<long long>(a_length) -
                                static_cast<long long>(b_length));
    }
    return std::strncmp(a, b, a_length);
}

extern "C" int vlm_strcmp_nocase(const char *a, const char *b) {
    if (a == nullptr && b == nullptr) return 0;
    if (a == nullptr) return -1;
    if (b == nullptr) return 1;
    // Stops when either text ends; the shorter one is then smaller, so "Ab" against "abc" gives
    // -1.
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (lower(*a) != lower(*b)) return lower(*a) < lower(*b) ? -1 : 1;
    }
    if (*a == *b) return 0;
    return *a == '\0' ? -1 : 1;
}

extern "C" char *vlm_str_replace(char *str, const char *oldstr, const char *newstr) {
    if (str == nullptr) return nullptr;
    if (oldstr == nullptr || newstr == nullptr) return str;
    std::string_view text(str);
    std::string_view old_text(oldstr);
    std::string_view new_text(newstr);
    // An empty oldstr is found at 0, so newstr is inserted at the front.
    size_t at = text.find(old_text);
    if (at == std::string_view::npos) return vlm::malloc_copy(text);

    // Built in full: the result is never cut short.
    size_t length = text.size() - old_text.size() + new_text.size();
    auto *result = static_cast<char *>(std::malloc(length + 1));
    if (result == nullptr) return nullptr;
    char *out = result;
    out = std::copy(text.begin(), text.begin() + static_cast<ptrdiff_t>(at), out);
    out = std::copy(new_text.begin(), new_text.end(), out);
    out = std::copy(text.begin() + static_cast<ptrdiff_t>(at + old_text.size()), text.end(), out);
    *out = '\0';
    return result;
}
