// Public points of EC and Edwards keys as a token hands them out: any bytes
// as a CKA_EC_POINT value, unwrapped from their DER OCTET STRING both as an
// uncompressed EC point and as an Edwards point.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "hsm/ec_point.h"

namespace {

void expect(bool holds, const char *promise) {
    if (holds) {
        return;
    }
    std::fprintf(stderr, "EC point: %s\n", promise);
    std::abort();
}

// The content, when there is one, is the non-empty tail of the value.
bool is_tail(std::span<const CK_BYTE> content, std::span<const CK_BYTE> der) {
    return !content.empty() && content.size() < der.size() &&
           content.data() + content.size() == der.data() + der.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // libFuzzer's buffer is exactly the input's size: AddressSanitizer
    // catches a read one byte beyond it.
    const std::span<const CK_BYTE> der(data, size);

    std::span<const CK_BYTE> edwards;
    const char *edwards_problem = keyport::unwrap_point(der, false, &edwards);
    expect(edwards_problem == nullptr || *edwards_problem != '\0', "an empty problem text");
    if (edwards_problem == nullptr) {
        expect(is_tail(edwards, der), "the Edwards point is not the tail of the value");
    }

    std::span<const CK_BYTE> point;
    const char *ec_problem = keyport::unwrap_point(der, true, &point);
    expect(ec_problem == nullptr || *ec_problem != '\0', "an empty problem text");
    if (ec_problem == nullptr) {
        expect(is_tail(point, der), "the EC point is not the tail of the value");
        // The same wrapper, read both ways: the EC point is the Edwards
        // reading without its leading 0x04.
        expect(
            edwards_problem == nullptr && edwards.size() == point.size() + 1 && edwards[0] == 0x04,
            "the EC reading disagrees with the Edwards reading");
    }
    return 0;
}
