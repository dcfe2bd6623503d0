// The test module's controls take effect: other suites build their failure
// paths on them, so a control that silently did nothing would turn those
// tests into false passes.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures/cryptoki.h"
#include "tests/fixtures/softhsm_fixture.h"
#include "tests/p11shim/p11shim_client.h"

namespace {

using byte_vector = std::vector<CK_BYTE>;

// A logged-in session on the fixture's token, reached through the module.
class ShimTest : public vlm_test::SoftHsmTest {
  protected:
    // Loads the module through the shim's path, so every call below passes through the shim. The
    // reset at the end clears the counts made while finding the token and logging in, so each test
    // counts only its own calls.
    void SetUp() override {
        store_.init_token("shim-token", "1234");
        cryptoki_ = std::make_unique<vlm_test::cryptoki_module>(shim_.path());
        ASSERT_TRUE(cryptoki_->ok());
        p11_ = cryptoki_->get();
        std::optional<CK_SLOT_ID> slot = cryptoki_->find_token("shim-token");
        ASSERT_TRUE(slot.has_value());
        slot_ = *slot;
        ASSERT_EQ(cryptoki_->open_user_session(slot_, "1234", &session_), CKR_OK);
        shim_.reset();
    }
    void TearDown() override { cryptoki_.reset(); }

    // A key pair with CKA_ID "id"; the mechanism decides its kind.
    void generate(CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE &pub, CK_OBJECT_HANDLE &priv) {
        static const CK_BYTE p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
        static const CK_BYTE gost_params[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};
        CK_BBOOL yes = CK_TRUE;
        CK_BYTE id[] = {'i', 'd'};
        // The mechanism alone picks the key type and the parameter attribute. Both halves share
        // CKA_ID "id", so each half's ID can be checked.
        bool gost = mechanism == CKM_GOSTR3410_KEY_PAIR_GEN;
        CK_KEY_TYPE type = gost ? CKK_GOSTR3410 : CKK_EC;
        std::vector<CK_ATTRIBUTE> pub_template = {
            {CKA_ID, id, sizeof id},
            {CKA_KEY_TYPE, &type, sizeof type},
            {CKA_TOKEN, &yes, sizeof yes},
            {CKA_VERIFY, &yes, sizeof yes},
        };
        if (gost) {
            pub_template.push_back(
                {CKA_GOSTR3410_PARAMS, const_cast<CK_BYTE *>(gost_params), sizeof gost_params});
        } else {
            pub_template.push_back({CKA_EC_PARAMS, const_cast<CK_BYTE *>(p256), sizeof p256});
        }
        // The count 5 passed to C_GenerateKeyPair below must equal the number of entries here.
        CK_ATTRIBUTE priv_template[] = {
            {CKA_ID, id, sizeof id},       {CKA_KEY_TYPE, &type, sizeof type},
            {CKA_TOKEN, &yes, sizeof yes}, {CKA_PRIVATE, &yes, sizeof yes},
            {CKA_SIGN, &yes, sizeof yes},
        };
        CK_MECHANISM mech = {mechanism, nullptr, 0};
        ASSERT_EQ(p11_->C_GenerateKeyPair(session_, &mech, pub_template.data(), pub_template.size(),
                                          priv_template, 5, &pub, &priv),
                  CKR_OK);
    }

    // Reads in two calls: the first, with a null buffer, learns the length and the second fills
    // the buffer. When expected is an error, only the first call is checked and an empty vector is
    // returned.
    byte_vector read(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, CK_RV expected = CKR_OK) {
        CK_ATTRIBUTE attribute = {type, nullptr, 0};
        EXPECT_EQ(p11_->C_GetAttributeValue(session_, object, &attribute, 1), expected);
        if (expected != CKR_OK) return {};
        byte_vector value(attribute.ulValueLen);
        attribute.pValue = value.data();
        EXPECT_EQ(p11_->C_GetAttributeValue(session_, object, &attribute, 1), CKR_OK);
        // The filling call may report a shorter length than the query did, as a second_length rule
        // makes it do. The value is cut to that length.
        value.resize(std::min<CK_ULONG>(attribute.ulValueLen, value.size()));
        return value;
    }

    vlm_test::p11shim_client shim_;
    std::unique_ptr<vlm_test::cryptoki_module> cryptoki_;
    CK_FUNCTION_LIST_PTR p11_ = nullptr;
    CK_SLOT_ID slot_ = 0;
    CK_SESSION_HANDLE session_ = 0;
};

// The nth 2 rule fails only the second call. The count still includes the failed call, so three
// calls give 3.
TEST_F(ShimTest, FailsTheChosenCallAndCountsEveryCall) {
    CK_BYTE buffer[8];
    shim_.fail("C_GenerateRandom", CKR_DEVICE_ERROR, 2);
    EXPECT_EQ(p11_->C_GenerateRandom(session_, buffer, sizeof buffer), CKR_OK);
    EXPECT_EQ(p11_->C_GenerateRandom(session_, buffer, sizeof buffer), CKR_DEVICE_ERROR);
    EXPECT_EQ(p11_->C_GenerateRandom(session_, buffer, sizeof buffer), CKR_OK);
    EXPECT_EQ(shim_.calls("C_GenerateRandom"), 3u);

    // nth 0 fails every call. The earlier rule stays in place, but its second call is long past,
    // so this rule decides.
    shim_.fail("C_GenerateRandom", CKR_FUNCTION_FAILED, 0);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(p11_->C_GenerateRandom(session_, buffer, sizeof buffer), CKR_FUNCTION_FAILED);
    }

    // After the reset neither rule remains and the count restarts, so one call gives 1. An unknown
    // function name is refused, and the client reports that as std::invalid_argument.
    shim_.reset();
    EXPECT_EQ(p11_->C_GenerateRandom(session_, buffer, sizeof buffer), CKR_OK);
    EXPECT_EQ(shim_.calls("C_GenerateRandom"), 1u);
    EXPECT_THROW(shim_.fail("C_NoSuchCall", CKR_OK), std::invalid_argument);
}

TEST_F(ShimTest, OverridesAttributesTokenLabelAndSecondLength) {
    CK_OBJECT_HANDLE pub, priv;
    generate(CKM_EC_KEY_PAIR_GEN, pub, priv);

    // Class-bound override: only the private object changes.
    shim_.set_attribute(CKA_ID, {0xAB, 0xCD, 0xEF}, CKO_PRIVATE_KEY);
    EXPECT_EQ(read(priv, CKA_ID), (byte_vector{0xAB, 0xCD, 0xEF}));
    EXPECT_EQ(read(pub, CKA_ID), (byte_vector{'i', 'd'}));
    // An override also answers for an attribute the object lacks.
    shim_.set_attribute(CKA_MODULUS, {0x01});
    EXPECT_EQ(read(pub, CKA_MODULUS), (byte_vector{0x01}));

    // Several attributes in one call: the made-up one beside a real one.
    CK_BYTE id[8], ec_params[16];
    // Reads two attributes in one call. The overridden CKA_ID reports its 3 bytes, and
    // CKA_EC_PARAMS reports the 10 bytes of the curve parameters given at generation.
    CK_ATTRIBUTE both[] = {{CKA_ID, id, sizeof id}, {CKA_EC_PARAMS, ec_params, sizeof ec_params}};
    EXPECT_EQ(p11_->C_GetAttributeValue(session_, priv, both, 2), CKR_OK);
    EXPECT_EQ(both[0].ulValueLen, 3u);
    EXPECT_EQ(both[1].ulValueLen, 10u);

    // The second length touches only the call that gets a buffer: the length query still reports
    // 10, and the filling call reports 4.
    shim_.second_length(CKA_EC_PARAMS, 4);
    CK_ATTRIBUTE length_read = {CKA_EC_PARAMS, nullptr, 0};
    ASSERT_EQ(p11_->C_GetAttributeValue(session_, pub, &length_read, 1), CKR_OK);
    EXPECT_EQ(length_read.ulValueLen, 10u);
    CK_ATTRIBUTE value_read = {CKA_EC_PARAMS, ec_params, 10};
    ASSERT_EQ(p11_->C_GetAttributeValue(session_, pub, &value_read, 1), CKR_OK);
    EXPECT_EQ(value_read.ulValueLen, 4u);

    auto label = [&] {
        CK_TOKEN_INFO info;
        EXPECT_EQ(p11_->C_GetTokenInfo(slot_, &info), CKR_OK);
        return std::string(reinterpret_cast<char *>(info.label), 32);
    };
    // A rule for another token's label leaves this token alone, so it still shows "shim-token"
    // padded with spaces to 32.
    shim_.token_label("other", "no-such-token");
    EXPECT_EQ(label(), "shim-token" + std::string(22, ' '));
    // The 39-character label is stored cut to 32, so the token reports the 32 L's.
    std::string long_label(32, 'L');
    shim_.token_label(long_label + "cut off", "shim-token");
    EXPECT_EQ(label(), long_label);
}

TEST_F(ShimTest, EmulatesGostOnTopOfEcdsa) {
    CK_ULONG count = 0;
    ASSERT_EQ(p11_->C_GetMechanismList(slot_, nullptr, &count), CKR_OK);
    std::vector<CK_MECHANISM_TYPE> mechanisms(count);
    ASSERT_EQ(p11_->C_GetMechanismList(slot_, mechanisms.data(), &count), CKR_OK);
    // The GOST mechanisms must appear in the mechanism list even though the shim provides them
    // itself.
    for (CK_MECHANISM_TYPE m : {CKM_GOSTR3410_KEY_PAIR_GEN, CKM_GOSTR3410, CKM_GOSTR3411}) {
        EXPECT_NE(std::find(mechanisms.begin(), mechanisms.end(), m), mechanisms.end()) << m;
    }

    CK_OBJECT_HANDLE pub, priv;
    generate(CKM_GOSTR3410_KEY_PAIR_GEN, pub, priv);
    CK_KEY_TYPE gost = CKK_GOSTR3410;
    // The key type is compared as raw bytes, the same bytes C_GetAttributeValue copies out.
    byte_vector gost_type(reinterpret_cast<CK_BYTE *>(&gost),
                          reinterpret_cast<CK_BYTE *>(&gost) + sizeof gost);
    EXPECT_EQ(read(pub, CKA_KEY_TYPE), gost_type);
    EXPECT_EQ(read(priv, CKA_KEY_TYPE), gost_type);
    EXPECT_EQ(read(priv, CKA_ID), (byte_vector{'i', 'd'}));
    byte_vector point = read(pub, CKA_EC_POINT);
    byte_vector value = read(pub, CKA_VALUE);
    ASSERT_EQ(value.size(), 64u);
    // The 64-byte CKA_VALUE must equal the last 64 bytes of CKA_EC_POINT.
    EXPECT_TRUE(std::equal(value.begin(), value.end(), point.end() - 64));

    // GOST R 34.11 is SHA-256 here.
    CK_BYTE data[] = {'a', 'b', 'c'};
    CK_BYTE digest[32];
    CK_ULONG digest_length = sizeof digest;
    CK_MECHANISM gostr3411 = {CKM_GOSTR3411, nullptr, 0};
    ASSERT_EQ(p11_->C_DigestInit(session_, &gostr3411), CKR_OK);
    ASSERT_EQ(p11_->C_Digest(session_, data, sizeof data, digest, &digest_length), CKR_OK);
    // Only the first eight bytes of the expected digest are compared.
    const CK_BYTE sha256_abc[] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea};
    EXPECT_EQ(digest_length, 32u);
    EXPECT_EQ(std::memcmp(digest, sha256_abc, sizeof sha256_abc), 0);
    // The shim records the mechanism the caller asked for and the exact input bytes.
    EXPECT_EQ(shim_.last_digest_mechanism(), CKM_GOSTR3411);
    EXPECT_EQ(shim_.last_digest_data(), (byte_vector{'a', 'b', 'c'}));

    // The GOST signature verifies as ECDSA over the same data.
    CK_BYTE signature[128];
    CK_ULONG signature_length = sizeof signature;
    CK_MECHANISM gostr3410 = {CKM_GOSTR3410, nullptr, 0};
    ASSERT_EQ(p11_->C_SignInit(session_, &gostr3410, priv), CKR_OK);
    // Signs the 32-byte digest. The 64-byte result is then verified with CKM_ECDSA on the public
    // key of the same pair.
    ASSERT_EQ(p11_->C_Sign(session_, digest, 32, signature, &signature_length), CKR_OK);
    EXPECT_EQ(signature_length, 64u);
    EXPECT_EQ(shim_.last_sign_mechanism(), CKM_GOSTR3410);
    EXPECT_EQ(shim_.last_sign_data(), byte_vector(digest, digest + 32));
    CK_MECHANISM ecdsa = {CKM_ECDSA, nullptr, 0};
    ASSERT_EQ(p11_->C_VerifyInit(session_, &ecdsa, pub), CKR_OK);
    EXPECT_EQ(p11_->C_Verify(session_, digest, 32, signature, signature_length), CKR_OK);

    // Plain EC keys stay EC.
    CK_OBJECT_HANDLE ec_pub, ec_priv;
    generate(CKM_EC_KEY_PAIR_GEN, ec_pub, ec_priv);
    CK_KEY_TYPE ec = CKK_EC;
    EXPECT_EQ(read(ec_priv, CKA_KEY_TYPE),
              byte_vector(reinterpret_cast<CK_BYTE *>(&ec),
                          reinterpret_cast<CK_BYTE *>(&ec) + sizeof ec));
    // A plain EC public key has no CKA_VALUE. With an expected error, read checks only the length
    // query.
    read(ec_pub, CKA_VALUE, CKR_ATTRIBUTE_TYPE_INVALID);
}

}  // namespace
