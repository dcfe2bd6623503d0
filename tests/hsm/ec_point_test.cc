// The DER wrapper of public points, byte by byte. Each value sits in a
// buffer of exactly its size, so the sanitizer build catches any read past
// its end.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hsm/ec_point.h"

namespace {

using keyport::byte_vector;

byte_vector concat(byte_vector head, size_t filler_length, CK_BYTE filler = 0xAB) {
    head.insert(head.end(), filler_length, filler);
    return head;
}

TEST(EcPointTest, UnwrapsOrNamesTheProblem) {
    struct test_case {
        const char *name;
        byte_vector der;
        bool uncompressed;
        const char *problem;  // nullptr: content expected
        size_t content_length;
    } cases[] = {
        {"empty", {}, true, "The DER value is too short", 0},
        {"one byte", {0x04}, true, "The DER value is too short", 0},
        {"not an octet string",
         {0x03, 0x03, 0x04, 0x01, 0x02},
         true,
         "Invalid identifier octet in the DER value",
         0},
        {"indefinite length",
         {0x04, 0x80, 0x04, 0x01, 0x02},
         true,
         "Indefinite length is not supported in DER values",
         0},
        {"one content byte", {0x04, 0x01, 0x04}, true, "The value is too short", 0},
        {"no content", {0x04, 0x00}, false, "The value is too short", 0},
        {"compressed point",
         {0x04, 0x03, 0x02, 0x01, 0x02},
         true,
         "The value is not uncompressed",
         0},
        {"P-256 short form", concat({0x04, 0x41, 0x04}, 64), true, nullptr, 64},
        {"P-256 long form", concat({0x04, 0x81, 0x41, 0x04}, 64), true, nullptr, 64},
        {"two length octets", concat({0x04, 0x82, 0x00, 0x61, 0x04}, 96), true, nullptr, 96},
        // The declared length is not compared with what the value holds.
        {"declared longer than held", concat({0x04, 0x41, 0x04}, 10), true, nullptr, 10},
        {"Ed25519", concat({0x04, 0x20}, 32), false, nullptr, 32},
        {"Ed448", concat({0x04, 0x39}, 57), false, nullptr, 57},
        // Length octets running past the end of the value.
        {"length octets past the end", {0x04, 0x84, 0xFF, 0xFF}, true, "The value is too short", 0},
        {"127 length octets", {0x04, 0xFF, 0x01, 0x02}, false, "The value is too short", 0},
        {"length octets leave one byte",
         {0x04, 0x82, 0x00, 0x01, 0x04},
         true,
         "The value is too short",
         0},
    };
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.name);
        // An exact-size heap copy, so that reading one byte beyond is caught.
        std::unique_ptr<CK_BYTE[]> exact(new CK_BYTE[c.der.size() + (c.der.empty() ? 1 : 0)]);
        std::copy(c.der.begin(), c.der.end(), exact.get());
        std::span<const CK_BYTE> content;
        const char *problem =
            keyport::unwrap_point({exact.get(), c.der.size()}, c.uncompressed, &content);
        if (c.problem == nullptr) {
            EXPECT_EQ(problem, nullptr) << problem;
            EXPECT_EQ(content.size(), c.content_length);
            if (!content.empty()) {
                EXPECT_EQ(content.data() + content.size(), exact.get() + c.der.size());
            }
        } else {
            ASSERT_NE(problem, nullptr);
            EXPECT_STREQ(problem, c.problem);
        }
    }
}

}  // namespace
