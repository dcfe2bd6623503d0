// The table of DNSSEC algorithms holds together: keyport knows each key
// type it names, and each entry has what generating and signing with its
// type need.
#include <gtest/gtest.h>

#include "hsm/dnssec_algorithms.h"
#include "hsm/key_type.h"

namespace {

using keyport::dnssec_algorithm;

TEST(DnssecAlgorithmsTest, EachEntryFitsItsKeyType) {
    uint32_t previous = 0;
    for (const dnssec_algorithm &algorithm : keyport::dnssec_algorithms()) {
        SCOPED_TRACE(algorithm.mnemonic);
        EXPECT_GT(algorithm.number, previous) << "numbers ascend";
        previous = algorithm.number;
        EXPECT_EQ(keyport::find_dnssec_algorithm(algorithm.number), &algorithm);

        const keyport::key_type_entry *type = keyport::find_key_type(algorithm.key_type);
        ASSERT_NE(type, nullptr);
        EXPECT_STREQ(keyport::key_type_name(algorithm), type->name);

        const bool sized_by_maker = algorithm.key_type == CKK_RSA || algorithm.key_type == CKK_DSA;
        EXPECT_EQ(algorithm.fixed_bits == 0, sized_by_maker);
        const bool on_curve = algorithm.key_type == CKK_EC || algorithm.key_type == CKK_EC_EDWARDS;
        EXPECT_EQ(algorithm.curve != nullptr, on_curve);
        // Only RSA signs a DigestInfo; EdDSA signs the data itself.
        EXPECT_EQ(!algorithm.digest_info.empty(), algorithm.key_type == CKK_RSA);
        EXPECT_EQ(algorithm.digest == keyport::digest_method::none,
                  algorithm.key_type == CKK_EC_EDWARDS);
        EXPECT_EQ(algorithm.digest_length == 0, algorithm.digest == keyport::digest_method::none);
    }
    EXPECT_EQ(keyport::find_dnssec_algorithm(2), nullptr);
    EXPECT_EQ(keyport::find_dnssec_algorithm(0), nullptr);
}

}  // namespace
