// The library on a second real token, opencryptoki's soft token, beside
// SoftHSM: opening, login and PIN lockout, RSA generation, listing, finding,
// DNSKEY, signing (verified by ldns against the DNSKEY the library built),
// removal and random numbers. The token offers RSA only; every other key
// type must be refused by name. Run through run_opencryptoki.sh.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "hsm/internal.h"
#include "hsm/keyport.h"
#include "tests/fixtures/cryptoki.h"
#include "tests/fixtures/dns_records.h"
#include "tests/fixtures/opencryptoki_fixture.h"

namespace {

using keyport::context_ptr;
using keyport::key_info_ptr;
using keyport::key_ptr;
using keyport::key_table;
using keyport::repository_ptr;
using keyport::rr_list_ptr;
using keyport::rr_ptr;
using keyport::sign_params_ptr;
using keyport::text_ptr;

class OpencryptokiTokenTest : public vlm_test::OpencryptokiTest {
  protected:
    void TearDown() override {
        ctx_.reset();
        hsm_close();
    }

    // A repository list on the token, one entry per name, all with `pin`.
    repository_ptr repositories(const std::vector<const char *> &names, const char *pin,
                                bool keep_public_key = true) {
        repository_ptr list;
        for (size_t i = names.size(); i-- > 0;) {
            hsm_repository *repository =
                hsm_repository_new(names[i], token().module.c_str(), token().label.c_str(), pin,
                                   keep_public_key, 0, 0);
            if (repository == nullptr) return nullptr;
            repository->next = list.release();
            list.reset(repository);
        }
        return list;
    }

    // Opens the library on the token with the right PIN and makes a context.
    void open(const std::vector<const char *> &names = {"oc"}, bool keep_public_key = true) {
        repository_ptr list = repositories(names, token().user_pin.c_str(), keep_public_key);
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(hsm_open2(list.get(), nullptr), HSM_RC_OK) << error(nullptr);
        ctx_.reset(hsm_create_context());
        ASSERT_NE(ctx_, nullptr);
    }

    std::string error(hsm_context *ctx) {
        text_ptr text(hsm_get_error(ctx));
        return text == nullptr ? "" : text.get();
    }
    std::string error() { return error(ctx_.get()); }

    std::string key_id(const keyport_key *key) {
        text_ptr id(hsm_get_key_id(ctx_.get(), key));
        return id == nullptr ? "" : id.get();
    }

    sign_params_ptr params(uint32_t alg) {
        sign_params_ptr p(hsm_sign_params_new());
        p->alg = alg;
        p->key_flags = 257;
        p->signer = ldns_rdf_new_frm_str(LDNS_RDF_TYPE_DNAME, "example.com.");
        return p;
    }

    // Objects of the class with this CKA_ID (hex), found through the
    // library's own logged-in session with plain PKCS#11 calls.
    size_t objects(CK_OBJECT_CLASS object_class, const std::string &hex_id) {
        const hsm_session *session = _hsm_ctx->sessions[0];
        CK_FUNCTION_LIST_PTR p11 = session->module->functions;
        std::vector<CK_BYTE> id;
        for (size_t i = 0; i + 1 < hex_id.size(); i += 2) {
            id.push_back(static_cast<CK_BYTE>(std::stoul(hex_id.substr(i, 2), nullptr, 16)));
        }
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &object_class, sizeof object_class},
                                 {CKA_ID, id.data(), id.size()}};
        CK_OBJECT_HANDLE found[8];
        CK_ULONG count = 0;
        if (p11->C_FindObjectsInit(session->session, search, 2) == CKR_OK) {
            p11->C_FindObjects(session->session, found, 8, &count);
            p11->C_FindObjectsFinal(session->session);
        }
        return count;
    }

    context_ptr ctx_;
};

// The token's flags, read beside the library through a module instance of
// our own (only while the library has the module finalized: one process
// initialises a module once).
CK_FLAGS token_flags(const vlm_test::opencryptoki_token &token) {
    vlm_test::cryptoki_module module(token.module);
    CK_TOKEN_INFO info{};
    if (!module.ok() || module.get()->C_GetTokenInfo(token.slot, &info) != CKR_OK) return 0;
    return info.flags;
}

TEST_F(OpencryptokiTokenTest, TwoRepositoriesShareTheToken) {
    open({"first", "second"});
    ASSERT_EQ(_hsm_ctx->session_total, 2u);
    EXPECT_STREQ(_hsm_ctx->sessions[0]->module->name, "first");
    EXPECT_STREQ(_hsm_ctx->sessions[1]->module->name, "second");
    EXPECT_EQ(hsm_check_context(), HSM_RC_OK);

    // A key made through one repository is the other's too: one token.
    key_ptr key(hsm_generate_rsa_key(ctx_.get(), "second", 2048));
    ASSERT_NE(key, nullptr) << error();
    const std::string id = key_id(key.get());
    for (const char *repository : {"first", "second"}) {
        SCOPED_TRACE(repository);
        key_table keys;
        keys.keys = hsm_list_keys_repository(ctx_.get(), &keys.count, repository);
        ASSERT_EQ(keys.count, 1u) << error();
        EXPECT_EQ(key_id(keys.keys[0]), id);
    }
    EXPECT_EQ(error(), "");
}

// The soft token locks the user PIN after three wrong tries: the third is
// still "incorrect", from the fourth on the token says "locked", even to
// the right PIN, and the library passes that on by name.
TEST_F(OpencryptokiTokenTest, WrongPinsLockTheToken) {
    repository_ptr wrong = repositories({"oc"}, "9999");
    ASSERT_NE(wrong, nullptr);
    for (int attempt = 1; attempt <= 3; attempt++) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(hsm_open2(wrong.get(), nullptr), HSM_RC_BAD_PIN);
        EXPECT_EQ(error(nullptr), "hsm_session_init(): Incorrect PIN for repository oc");
        EXPECT_EQ(_hsm_ctx->session_total, 0u);
        hsm_close();
    }
    EXPECT_NE(token_flags(token()) & CKF_USER_PIN_LOCKED, 0u);

    repository_ptr right = repositories({"oc"}, token().user_pin.c_str());
    ASSERT_NE(right, nullptr);
    for (const hsm_repository *list : {wrong.get(), right.get()}) {
        SCOPED_TRACE(list->pin);
        EXPECT_EQ(hsm_open2(list, nullptr), HSM_RC_FAILURE);
        EXPECT_EQ(error(nullptr), "hsm_session_init(): CKR_PIN_LOCKED");
        EXPECT_EQ(_hsm_ctx->session_total, 0u);
        hsm_close();
    }

    // The fixture's C_InitPIN lifts the lock: the next test starts clean.
    std::string step;
    ASSERT_EQ(vlm_test::reinitialise_opencryptoki(token(), &step), CKR_OK) << step;
    EXPECT_EQ(token_flags(token()) & CKF_USER_PIN_LOCKED, 0u);
    open();
    EXPECT_EQ(hsm_check_context(), HSM_RC_OK);
}

// One generated RSA-2048 key signs for every RSA algorithm of DNSSEC; each
// RRSIG verifies against the DNSKEY the library built, and only over the
// data it signed. Without a kept public object the DNSKEY comes from the
// private key's attributes.
class OpencryptokiSignTest : public OpencryptokiTokenTest,
                             public ::testing::WithParamInterface<bool> {};

TEST_P(OpencryptokiSignTest, RsaSignaturesVerifyAgainstTheLibrarysDnskey) {
    const bool keep_public_key = GetParam();
    open({"oc"}, keep_public_key);
    key_ptr key(hsm_generate_rsa_key(ctx_.get(), "oc", 2048));
    ASSERT_NE(key, nullptr) << error();
    EXPECT_EQ(key->public_handle != 0, keep_public_key);

    struct algorithm {
        const char *name;
        uint32_t number;
    } const algorithms[] = {
        {"RSAMD5", 1},    {"RSASHA1", 5},    {"RSASHA1-NSEC3-SHA1", 7},
        {"RSASHA256", 8}, {"RSASHA512", 10},
    };
    for (const algorithm &a : algorithms) {
        SCOPED_TRACE(a.name);
        sign_params_ptr p = params(a.number);
        rr_ptr dnskey(hsm_get_dnskey(ctx_.get(), key.get(), p.get()));
        ASSERT_NE(dnskey, nullptr) << error();
        EXPECT_EQ(ldns_rdf2native_int8(ldns_rr_rdf(dnskey.get(), 2)), a.number);
        p->key_tag = ldns_calc_keytag(dnskey.get());

        rr_list_ptr rrset = vlm_test::a_rrset("www.example.com.");
        rr_ptr rrsig(hsm_sign_rrset(ctx_.get(), rrset.get(), key.get(), p.get()));
        ASSERT_NE(rrsig, nullptr) << error();
        EXPECT_EQ(ldns_rdf_size(ldns_rr_rrsig_sig(rrsig.get())), 256u);
        EXPECT_EQ(ldns_rdf2native_int16(ldns_rr_rrsig_keytag(rrsig.get())), p->key_tag);
        EXPECT_EQ(vlm_test::verify(rrset.get(), rrsig.get(), dnskey.get()), LDNS_STATUS_OK);

        rr_list_ptr other = vlm_test::a_rrset("www.example.com.");
        ldns_rdf_deep_free(ldns_rr_set_rdf(ldns_rr_list_rr(other.get(), 1),
                                           ldns_rdf_new_frm_str(LDNS_RDF_TYPE_A, "192.0.2.99"), 0));
        EXPECT_NE(vlm_test::verify(other.get(), rrsig.get(), dnskey.get()), LDNS_STATUS_OK);
    }
    EXPECT_EQ(error(), "");
}

INSTANTIATE_TEST_SUITE_P(PublicObject, OpencryptokiSignTest, ::testing::Bool(),
                         [](const auto &param) {
                             return std::string(param.param ? "Kept" : "NotKept");
                         });

TEST_F(OpencryptokiTokenTest, ListFindAndRemove) {
    open();
    key_ptr first(hsm_generate_rsa_key(ctx_.get(), "oc", 2048));
    ASSERT_NE(first, nullptr) << error();
    key_ptr second(hsm_generate_rsa_key(ctx_.get(), "oc", 2048));
    ASSERT_NE(second, nullptr) << error();
    const std::string first_id = key_id(first.get()), second_id = key_id(second.get());
    ASSERT_EQ(first_id.size(), 32u);
    ASSERT_NE(first_id, second_id);

    {
        key_table keys;
        keys.keys = hsm_list_keys(ctx_.get(), &keys.count);
        ASSERT_EQ(keys.count, 2u) << error();
        std::vector<std::string> ids = {key_id(keys.keys[0]), key_id(keys.keys[1])};
        std::sort(ids.begin(), ids.end());
        std::vector<std::string> want = {first_id, second_id};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(ids, want);
    }

    // Found by ID in either letter case, with what the token says of it.
    std::string upper = second_id;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    key_ptr found(hsm_find_key_by_id(ctx_.get(), upper.c_str()));
    ASSERT_NE(found, nullptr) << error();
    EXPECT_EQ(found->private_handle, second->private_handle);
    key_info_ptr info(hsm_get_key_info(ctx_.get(), found.get()));
    ASSERT_NE(info, nullptr) << error();
    EXPECT_EQ(info->id, second_id);
    EXPECT_STREQ(info->type_name, "RSA");
    EXPECT_EQ(info->bits, 2048u);

    ASSERT_EQ(objects(CKO_PRIVATE_KEY, second_id), 1u);
    ASSERT_EQ(objects(CKO_PUBLIC_KEY, second_id), 1u);
    EXPECT_EQ(hsm_remove_key(ctx_.get(), found.get()), HSM_RC_OK) << error();
    EXPECT_EQ(objects(CKO_PRIVATE_KEY, second_id), 0u);
    EXPECT_EQ(objects(CKO_PUBLIC_KEY, second_id), 0u);
    EXPECT_EQ(objects(CKO_PRIVATE_KEY, first_id), 1u);

    EXPECT_EQ(key_ptr(hsm_find_key_by_id(ctx_.get(), second_id.c_str())), nullptr);
    key_table keys;
    keys.keys = hsm_list_keys(ctx_.get(), &keys.count);
    ASSERT_EQ(keys.count, 1u) << error();
    EXPECT_EQ(key_id(keys.keys[0]), first_id);
    EXPECT_EQ(error(), "");
}

TEST_F(OpencryptokiTokenTest, RandomNumbersComeFromTheToken) {
    open();
    std::vector<unsigned char> buffer(64, 0);
    ASSERT_EQ(hsm_random_buffer(ctx_.get(), buffer.data(), buffer.size()), 0);
    EXPECT_TRUE(std::any_of(buffer.begin(), buffer.end(), [](unsigned char b) { return b; }));
    // Two 64-bit draws agree with a chance of 2^-64.
    EXPECT_NE(hsm_random64(ctx_.get()), hsm_random64(ctx_.get()));
    const uint32_t a = hsm_random32(ctx_.get()), b = hsm_random32(ctx_.get()),
                   c = hsm_random32(ctx_.get());
    EXPECT_FALSE(a == b && b == c);
    EXPECT_EQ(error(), "");
}

// The soft token has no EC, EdDSA, DSA or GOST mechanism: the library says
// so by name and leaves nothing behind.
TEST_F(OpencryptokiTokenTest, KeyTypesTheTokenLacksAreRefusedByName) {
    open();
    struct refused {
        const char *name;
        keyport_key *(*generate)(hsm_context *ctx);
        const char *error;
    } const cases[] = {
        {"ECDSA P-256", [](hsm_context *ctx) { return hsm_generate_ecdsa_key(ctx, "oc", "P-256"); },
         "generate key pair: CKR_MECHANISM_INVALID"},
        {"ECDSA P-384", [](hsm_context *ctx) { return hsm_generate_ecdsa_key(ctx, "oc", "P-384"); },
         "generate key pair: CKR_MECHANISM_INVALID"},
        {"Ed25519",
         [](hsm_context *ctx) { return hsm_generate_eddsa_key(ctx, "oc", "edwards25519"); },
         "generate key pair: CKR_MECHANISM_INVALID"},
        {"Ed448", [](hsm_context *ctx) { return hsm_generate_eddsa_key(ctx, "oc", "edwards448"); },
         "generate key pair: CKR_MECHANISM_INVALID"},
        {"DSA 1024", [](hsm_context *ctx) { return hsm_generate_dsa_key(ctx, "oc", 1024); },
         "generate domain parameters: CKR_MECHANISM_INVALID"},
        {"GOST", [](hsm_context *ctx) { return hsm_generate_gost_key(ctx, "oc"); },
         "generate key pair: CKR_MECHANISM_INVALID"},
    };
    for (const refused &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(key_ptr(c.generate(ctx_.get())), nullptr);
        EXPECT_EQ(error(), c.error);
    }
    key_table keys;
    keys.keys = hsm_list_keys(ctx_.get(), &keys.count);
    EXPECT_EQ(keys.count, 0u) << error();
}

}  // namespace
