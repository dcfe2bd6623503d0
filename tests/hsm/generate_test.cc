// Key generation on a real SoftHSM token: the objects made, their templates
// and the repository settings; token failures through the test module.
#include <cstring>
#include <string>
#include <vector>

#include "tests/fixtures/hex.h"
#include "tests/hsm/sign_support.h"
#include "tests/p11shim/p11shim_client.h"

namespace sign_test {
namespace {

using vlm_test::hex;

// An attribute counts as set only when it was read, is exactly one byte long and holds CK_TRUE. A
// missing or unreadable attribute therefore counts as false, so the EXPECT_FALSE checks below also
// pass when the token does not report the attribute.
bool flag_of(const std::optional<byte_vector> &value) {
    return value && value->size() == 1 && (*value)[0] == CK_TRUE;
}

// A missing attribute becomes the marker text rather than an empty string, so a comparison with a
// real key ID fails and shows why.
std::string text_of(const std::optional<byte_vector> &value) {
    return value ? std::string(value->begin(), value->end()) : std::string("<unreadable>");
}

// One generated key kind, with what hsm_get_key_info must report for it.
struct generated_case {
    key_kind kind;
    CK_KEY_TYPE key_type;
    const char *type_name;
    // For Edwards curves this is the curve's stated size: 255 for ed25519, not 256.
    unsigned long bits;
};

// Runs once per generated_case. The open(), ctx_, attribute() and error() helpers come from
// KeyportTest.
class GenerateTest : public KeyportTest, public ::testing::WithParamInterface<generated_case> {};

TEST_P(GenerateTest, MakesBothObjectsWithTheirTemplates) {
    const generated_case &c = GetParam();
    open();
    key_ptr key(generate(ctx_, c.kind));
    // Streaming error() puts the recorded cause into the failure message.
    ASSERT_NE(key, nullptr) << error();
    EXPECT_STREQ(key->repository, kRepository);
    ASSERT_NE(key->private_handle, 0u);
    ASSERT_NE(key->public_handle, 0u);

    // The label is the ID in lowercase hexadecimal, on both objects.
    const std::optional<byte_vector> id = attribute(key->private_handle, CKA_ID);
    ASSERT_TRUE(id);
    // 16 bytes of ID give a 32-character lowercase hex label.
    EXPECT_EQ(id->size(), 16u);
    text_ptr key_id_text(hsm_get_key_id(ctx_, key.get()));
    const char *key_id = key_id_text.get();
    ASSERT_NE(key_id, nullptr);
    // hsm_get_key_id must be the hex of CKA_ID. The label checks below compare against this same
    // text.
    EXPECT_EQ(std::string(key_id), hex(*id));
    EXPECT_EQ(text_of(attribute(key->private_handle, CKA_LABEL)), key_id);
    EXPECT_EQ(text_of(attribute(key->public_handle, CKA_LABEL)), key_id);
    // Both objects must share the ID, because lookup by ID pairs them through it.
    EXPECT_EQ(attribute(key->public_handle, CKA_ID), id);

    // Round trip: looking the key up by its ID text must give the same two handles, not a copy
    // made elsewhere.
    key_ptr found(hsm_find_key_by_id(ctx_, key_id));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->private_handle, key->private_handle);
    EXPECT_EQ(found->public_handle, key->public_handle);

    EXPECT_TRUE(flag_of(attribute(key->private_handle, CKA_SIGN)));
    EXPECT_TRUE(flag_of(attribute(key->private_handle, CKA_SENSITIVE)));
    EXPECT_TRUE(flag_of(attribute(key->private_handle, CKA_TOKEN)));
    EXPECT_TRUE(flag_of(attribute(key->private_handle, CKA_PRIVATE)));
    // Because flag_of treats an unreadable value as false, this holds whether the token reports
    // CK_FALSE or hides the attribute.
    EXPECT_FALSE(flag_of(attribute(key->private_handle, CKA_EXTRACTABLE)));
    EXPECT_FALSE(flag_of(attribute(key->private_handle, CKA_DECRYPT)));
    EXPECT_TRUE(flag_of(attribute(key->public_handle, CKA_VERIFY)));
    EXPECT_TRUE(flag_of(attribute(key->public_handle, CKA_TOKEN)));

    key_info_ptr info(hsm_get_key_info(ctx_, key.get()));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->key_type, c.key_type);
    EXPECT_STREQ(info->type_name, c.type_name);
    EXPECT_EQ(info->bits, c.bits);
    // The whole sequence, lookups included, must leave no recorded error.
    EXPECT_EQ(error(), "");
}

// Each instance is named after kind_name of its kind, so a failure names the key type.
INSTANTIATE_TEST_SUITE_P(
    KeyTypes, GenerateTest,
    ::testing::Values(generated_case{key_kind::rsa1024, CKK_RSA, "RSA", 1024},
                      generated_case{key_kind::rsa2048, CKK_RSA, "RSA", 2048},
                      generated_case{key_kind::rsa4096, CKK_RSA, "RSA", 4096},
                      generated_case{key_kind::dsa1024, CKK_DSA, "DSA", 1024},
                      generated_case{key_kind::p256, CKK_EC, "ECDSA", 256},
                      generated_case{key_kind::p384, CKK_EC, "ECDSA", 384},
                      generated_case{key_kind::ed25519, CKK_EC_EDWARDS, "EDDSA", 255},
                      generated_case{key_kind::ed448, CKK_EC_EDWARDS, "EDDSA", 448}),
    [](const auto &param) { return std::string(kind_name(param.param.kind)); });

// The two flags are passed to open() as repository settings. name only labels the instance.
struct settings_case {
    const char *name;
    bool keep_public_key;
    bool extractable;
};

class GenerateSettingsTest : public KeyportTest,
                             public ::testing::WithParamInterface<settings_case> {};

// keep_public_key drops only the RSA public object; extractable never makes a
// key less sensitive.
TEST_P(GenerateSettingsTest, RepositorySettingsShapeTheObjects) {
    const settings_case &c = GetParam();
    // The first argument is the module path, as in the shim tests below. The next two are the
    // settings under test.
    open(nullptr, c.keep_public_key, c.extractable);

    key_ptr rsa(hsm_generate_rsa_key(ctx_, kRepository, 1024));
    ASSERT_NE(rsa, nullptr) << error();
    // A public handle of 0 means no public object was kept, and this must happen exactly when
    // keep_public_key is off.
    EXPECT_EQ(rsa->public_handle != 0, c.keep_public_key);
    EXPECT_EQ(flag_of(attribute(rsa->private_handle, CKA_EXTRACTABLE)), c.extractable);
    // Extractable or not, the private key stays sensitive.
    EXPECT_TRUE(flag_of(attribute(rsa->private_handle, CKA_SENSITIVE)));

    // No public object with the key's ID is left anywhere on the token.
    const std::optional<byte_vector> id = attribute(rsa->private_handle, CKA_ID);
    ASSERT_TRUE(id);
    CK_OBJECT_CLASS public_class = CKO_PUBLIC_KEY;
    // Search by class and ID, so that a public object the key no longer points to would still be
    // found.
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &public_class, sizeof public_class},
                             {CKA_ID, const_cast<unsigned char *>(id->data()), id->size()}};
    ASSERT_EQ(p11()->C_FindObjectsInit(session(), search, 2), CKR_OK);
    // Room for two results, so a duplicate public object would give a count of 2 and fail either
    // expectation.
    CK_OBJECT_HANDLE found[2];
    CK_ULONG count = 0;
    ASSERT_EQ(p11()->C_FindObjects(session(), found, 2, &count), CKR_OK);
    // The search must be ended before the session can start another one.
    ASSERT_EQ(p11()->C_FindObjectsFinal(session()), CKR_OK);
    EXPECT_EQ(count, c.keep_public_key ? 1u : 0u);

    // The size is then read from the private modulus.
    key_info_ptr info(hsm_get_key_info(ctx_, rsa.get()));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->bits, 1024u);

    // The EC key keeps its public object even when RSA's is dropped, because the setting applies
    // only to RSA.
    key_ptr ec(hsm_generate_ecdsa_key(ctx_, kRepository, "P-256"));
    ASSERT_NE(ec, nullptr) << error();
    EXPECT_NE(ec->public_handle, 0u);
    EXPECT_EQ(flag_of(attribute(ec->private_handle, CKA_EXTRACTABLE)), c.extractable);
}

INSTANTIATE_TEST_SUITE_P(Repositories, GenerateSettingsTest,
                         ::testing::Values(settings_case{"Defaults", true, false},
                                           settings_case{"SkipPublicKey", false, false},
                                           settings_case{"AllowExtraction", true, true},
                                           settings_case{"Both", false, true}),
                         [](const auto &param) { return std::string(param.param.name); });

class GenerateInputTest : public KeyportTest {};

TEST_F(GenerateInputTest, UnknownCurvesGiveNullAndRecordNothing) {
    open();
    struct {
        bool edwards;
        const char *curve;
    } const cases[] = {{false, "P-521"},   {false, "p-256"},  {false, ""},     {false, nullptr},
                       {true, "edwards1"}, {true, "Ed25519"}, {true, "P-256"}, {true, nullptr}};
    for (const auto &c : cases) {
        // SCOPED_TRACE cannot take a null pointer, so null is shown as "(null)".
        SCOPED_TRACE(c.curve ? c.curve : "(null)");
        key_ptr key(c.edwards ? hsm_generate_eddsa_key(ctx_, kRepository, c.curve)
                              : hsm_generate_ecdsa_key(ctx_, kRepository, c.curve));
        EXPECT_EQ(key, nullptr);
        // Refusing a curve name is a rejected input, not a recorded failure.
        EXPECT_EQ(error(), "");
    }
    key_table listed;
    // Preset to 99 so the test can see hsm_list_keys actually write 0: none of the refused calls
    // left a key on the token.
    listed.count = 99;
    listed.keys = hsm_list_keys(ctx_, &listed.count);
    EXPECT_EQ(listed.count, 0u);
}

TEST_F(GenerateInputTest, UnknownRepositoryAndNullContext) {
    open();
    EXPECT_EQ(key_ptr(hsm_generate_rsa_key(ctx_, "elsewhere", 1024)), nullptr);
    // The repository lookup's own message is what error() holds.
    EXPECT_EQ(error(), "hsm_find_repository_session(): Can't find repository: elsewhere");
    EXPECT_EQ(key_ptr(hsm_generate_rsa_key(nullptr, kRepository, 1024)), nullptr);
    EXPECT_EQ(key_ptr(hsm_generate_eddsa_key(nullptr, kRepository, "edwards25519")), nullptr);

    // A null name means the first session.
    key_ptr key(hsm_generate_ecdsa_key(ctx_, nullptr, "P-256"));
    ASSERT_NE(key, nullptr) << error();
    EXPECT_STREQ(key->repository, kRepository);
}

TEST_F(GenerateInputTest, KeysGetDistinctIds) {
    open();
    key_ptr first(hsm_generate_eddsa_key(ctx_, kRepository, "edwards25519"));
    key_ptr second(hsm_generate_eddsa_key(ctx_, kRepository, "edwards25519"));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Two keys made back to back on the same curve must not share an ID, or ID lookup could not
    // tell them apart.
    EXPECT_NE(attribute(first->private_handle, CKA_ID), attribute(second->private_handle, CKA_ID));
}

// Sizes just outside the range the token gives are refused before anything
// is made, and the message names that range.
TEST_F(GenerateInputTest, SizesOutsideTheTokensRangeAreRefused) {
    open();
    // Every object on the token, so that DSA domain parameters count too.
    auto objects = [&] {
        std::vector<CK_OBJECT_HANDLE> found(64);
        CK_ULONG count = 0;
        EXPECT_EQ(p11()->C_FindObjectsInit(session(), nullptr, 0), CKR_OK);
        EXPECT_EQ(p11()->C_FindObjects(session(), found.data(), found.size(), &count), CKR_OK);
        EXPECT_EQ(p11()->C_FindObjectsFinal(session()), CKR_OK);
        found.resize(count);
        return found;
    };
    // One key is made first, so the before list is not empty and the final comparison would catch
    // a removed object as well as an added one.
    key_ptr kept(hsm_generate_ecdsa_key(ctx_, kRepository, "P-256"));
    ASSERT_NE(kept, nullptr) << error();
    const std::vector<CK_OBJECT_HANDLE> before = objects();
    // The private and public objects of that one key.
    ASSERT_EQ(before.size(), 2u);

    struct {
        const char *algorithm;
        CK_MECHANISM_TYPE mechanism;
        // Both generators share this signature, so one loop can test both algorithms.
        keyport_key *(*generate)(hsm_context *, const char *, unsigned long);
    } const cases[] = {{"RSA", CKM_RSA_PKCS_KEY_PAIR_GEN, hsm_generate_rsa_key},
                       {"DSA", CKM_DSA_KEY_PAIR_GEN, hsm_generate_dsa_key}};
    CK_SESSION_INFO session_info;
    // C_GetMechanismInfo needs the slot ID, which is read from the session.
    ASSERT_EQ(p11()->C_GetSessionInfo(session(), &session_info), CKR_OK);
    for (const auto &c : cases) {
        CK_MECHANISM_INFO info;
        ASSERT_EQ(p11()->C_GetMechanismInfo(session_info.slotID, c.mechanism, &info), CKR_OK);
        // The minimum must be above 0 so that ulMinKeySize - 1 does not wrap around as an unsigned
        // value. The maximum must be above the minimum so the two probes differ.
        ASSERT_GT(info.ulMinKeySize, 0u);
        ASSERT_GT(info.ulMaxKeySize, info.ulMinKeySize);
        // If the token reported 512 and 4096 for RSA, this would read "the token's range of 512 to
        // 4096 bits for RSA".
        const std::string range = "the token's range of " + std::to_string(info.ulMinKeySize) +
                                  " to " + std::to_string(info.ulMaxKeySize) + " bits for " +
                                  c.algorithm;
        for (const CK_ULONG bits : {info.ulMinKeySize - 1, info.ulMaxKeySize + 1}) {
            SCOPED_TRACE(std::string(c.algorithm) + " " + std::to_string(bits));
            EXPECT_EQ(key_ptr(c.generate(ctx_, kRepository, bits)), nullptr);
            // The context also records the PKCS#11 code that a size out of range maps to.
            EXPECT_EQ(ctx_->error, static_cast<int>(CKR_KEY_SIZE_RANGE));
            EXPECT_EQ(error(), "generate key pair: key size " + std::to_string(bits) +
                                   " bits is outside " + range);
        }
    }
    // Same handles as before: no key pair and no DSA domain parameters were made by the refused
    // calls.
    EXPECT_EQ(objects(), before);
}

class GenerateShimTest : public KeyportTest {
  protected:
    // Gives the module path passed to open() and controls which token calls fail.
    vlm_test::p11shim_client shim_;
};

TEST_F(GenerateShimTest, GostPairOnTheTestModule) {
    open(shim_.path().c_str());
    key_ptr key(hsm_generate_gost_key(ctx_, kRepository));
    ASSERT_NE(key, nullptr) << error();
    EXPECT_NE(key->public_handle, 0u);
    key_info_ptr info(hsm_get_key_info(ctx_, key.get()));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->key_type, CKK_GOSTR3410);
    EXPECT_STREQ(info->type_name, "GOST");
    // Through the test module too, the label is the hex of the ID.
    EXPECT_EQ(text_of(attribute(key->private_handle, CKA_LABEL)),
              hex(*attribute(key->private_handle, CKA_ID)));
}

// A token that does not describe the mechanism judges the size itself; the
// fixed room for the domain parameters holds a 1024-bit prime only.
TEST_F(GenerateShimTest, WithoutTheTokensRangeDsaBeyond1024BitsFailsAtTheParameterRead) {
    open(shim_.path().c_str());
    // The test module answers every mechanism query with "not supported", so the generator gets no
    // range from the token.
    shim_.fail("C_GetMechanismInfo", CKR_FUNCTION_NOT_SUPPORTED, 0);
    EXPECT_EQ(key_ptr(hsm_generate_dsa_key(ctx_, kRepository, 2048)), nullptr);
    // With no range, 2048 is not refused up front. The failure appears only when reading the
    // domain parameters.
    EXPECT_EQ(error(), "get domain parameters: CKR_BUFFER_TOO_SMALL");
    // Asked once. The unsupported answer lets generation go on rather than stopping it.
    EXPECT_EQ(shim_.calls("C_GetMechanismInfo"), 1u);
}

// Each case fails one token call and expects the message prefixed with the step that made it.
TEST_F(GenerateShimTest, TokenFailuresAreRecordedUnderTheirStep) {
    struct {
        const char *function;
        unsigned long nth;
        key_kind kind;
        const char *expected;
    } const cases[] = {
        {"C_GenerateKeyPair", 1, key_kind::p256, "generate key pair: CKR_DEVICE_ERROR"},
        {"C_GenerateKeyPair", 1, key_kind::rsa1024, "generate key pair: CKR_DEVICE_ERROR"},
        {"C_GenerateKey", 1, key_kind::dsa1024, "generate domain parameters: CKR_DEVICE_ERROR"},
        // No key carries the new ID, so the ID search reads no attribute.
        {"C_GetAttributeValue", 1, key_kind::dsa1024, "get domain parameters: CKR_DEVICE_ERROR"},
        {"C_DestroyObject", 1, key_kind::dsa1024, "destroy domain parameters: CKR_DEVICE_ERROR"},
        {"C_GenerateRandom", 0, key_kind::ed25519,
         "hsm_new_key_id(): Could not draw a random key ID"},
    };
    open(shim_.path().c_str());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.function);
        // The last argument selects which call fails. The cases use 1 for the first call.
        shim_.fail(c.function, CKR_DEVICE_ERROR, c.nth);
        EXPECT_EQ(key_ptr(generate(ctx_, c.kind)), nullptr);
        EXPECT_EQ(error(), c.expected);
        // Clears the fault and counts so that the next case starts fresh.
        shim_.reset();
    }
    key_table listed;
    listed.count = 99;
    // No failed generation may leave a key behind, DSA domain parameters included.
    listed.keys = hsm_list_keys(ctx_, &listed.count);
    EXPECT_EQ(listed.count, 0u);
}

}  // namespace
}  // namespace sign_test
