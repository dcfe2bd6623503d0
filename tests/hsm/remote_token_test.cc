// A token that disappears: SoftHSM behind p11-kit's remote forwarding, the
// server killed while the library lists, signs and generates. Every call
// must fail cleanly, with a pending error and without hanging, and
// hsm_check_context must report it.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "tests/fixtures/dns_records.h"
#include "tests/fixtures/cryptoki.h"
#include "tests/fixtures/p11kit_server.h"
#include "tests/hsm/core_support.h"

namespace {

using namespace core_test;
using keyport::rr_list_ptr;
using keyport::rr_ptr;
using keyport::sign_params_ptr;

constexpr const char *kLabel = "remote";
constexpr const char *kRepository = "remote";
// A call on a token that is gone must give up within this.
constexpr auto kNoHang = std::chrono::seconds(20);

class RemoteTokenTest : public CoreTest {
  protected:
    void SetUp() override {
        // The client writes to the server's socket: a far end that is gone
        // must fail the call, not end the process.
        signal(SIGPIPE, SIG_IGN);
        store_.init_token(kLabel);
        server_ =
            std::make_unique<vlm_test::p11kit_server>(store_, std::vector<std::string>{kLabel});
    }
    void TearDown() override {
        ctx_.reset();
        CoreTest::TearDown();
        server_.reset();
    }

    void open() {
        auto list = repositories({{kRepository, vlm_test::p11kit_server::client_module(), kLabel}});
        ASSERT_EQ(hsm_open2(list.get(), nullptr), HSM_RC_OK) << take_error();
        ctx_.reset(hsm_create_context());
        ASSERT_NE(ctx_, nullptr) << take_error();
    }

    // Runs `operation` (true: it worked) over and over while the server is
    // killed after `delay`, until it fails; that failure and every later
    // call must come back in time with an error pending.
    void kill_during(const std::function<bool()> &operation, std::chrono::milliseconds delay) {
        std::thread killer([&] {
            std::this_thread::sleep_for(delay);
            server_->stop();
        });
        bool failed = false;
        for (int round = 0; round < 100000 && !failed; round++) {
            const auto start = std::chrono::steady_clock::now();
            failed = !operation();
            EXPECT_LT(std::chrono::steady_clock::now() - start, kNoHang);
        }
        killer.join();
        EXPECT_TRUE(failed);
        EXPECT_NE(take_error(ctx_.get()), "");
        // Every later call fails the same way.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(operation());
        EXPECT_NE(take_error(ctx_.get()), "");
        EXPECT_EQ(hsm_check_context(), HSM_RC_FAILURE);
        EXPECT_NE(take_error(), "");
        EXPECT_LT(std::chrono::steady_clock::now() - start, kNoHang);
    }

    std::unique_ptr<vlm_test::p11kit_server> server_;
    context_ptr ctx_;
};

TEST_F(RemoteTokenTest, ListingFailsCleanlyWhenTheServerGoes) {
    open();
    for (uint32_t n = 1; n <= 20; n++) {
        key_ptr key(hsm_generate_ecdsa_key(ctx_.get(), kRepository, "P-256"));
        ASSERT_NE(key, nullptr) << take_error(ctx_.get());
    }
    kill_during(
        [&] {
            key_table listed;
            listed.keys = hsm_list_keys(ctx_.get(), &listed.count);
            return listed.count == 20;
        },
        std::chrono::milliseconds(150));
}

TEST_F(RemoteTokenTest, SigningFailsCleanlyWhenTheServerGoes) {
    open();
    key_ptr key(hsm_generate_rsa_key(ctx_.get(), kRepository, 1024));
    ASSERT_NE(key, nullptr) << take_error(ctx_.get());
    sign_params_ptr params(hsm_sign_params_new());
    params->signer = ldns_rdf_new_frm_str(LDNS_RDF_TYPE_DNAME, "example.com.");
    kill_during(
        [&] {
            rr_list_ptr rrset = vlm_test::a_rrset();
            return rr_ptr(hsm_sign_rrset(ctx_.get(), rrset.get(), key.get(), params.get())) !=
                   nullptr;
        },
        std::chrono::milliseconds(150));
    // A host learns that the token is gone, and that reconnecting does not
    // help while it stays away.
    rr_list_ptr rrset = vlm_test::a_rrset();
    EXPECT_EQ(rr_ptr(hsm_sign_rrset(ctx_.get(), rrset.get(), key.get(), params.get())), nullptr);
    EXPECT_EQ(hsm_token_gone(ctx_.get()), 1) << take_error(ctx_.get());
    take_error(ctx_.get());
    EXPECT_NE(hsm_reconnect(nullptr), HSM_RC_OK);
    EXPECT_NE(take_error(), "");
}

TEST_F(RemoteTokenTest, GeneratingFailsCleanlyWhenTheServerGoes) {
    open();
    std::vector<key_ptr> made;
    kill_during(
        [&] {
            made.emplace_back(hsm_generate_rsa_key(ctx_.get(), kRepository, 1024));
            return made.back() != nullptr;
        },
        std::chrono::milliseconds(300));
}

TEST_F(RemoteTokenTest, SignsAgainWithTheSameKeyAfterTheServerRestarts) {
    open();
    key_ptr made(hsm_generate_ecdsa_key(ctx_.get(), kRepository, "P-256"));
    ASSERT_NE(made, nullptr) << take_error(ctx_.get());
    text_ptr id(hsm_get_key_id(ctx_.get(), made.get()));
    // The key as a host holds it: found by ID, and through the cache.
    key_ptr key(hsm_find_key_by_id(ctx_.get(), id.get()));
    const keyport_key *cached = keycache_lookup(ctx_.get(), id.get());
    ASSERT_NE(key, nullptr);
    ASSERT_NE(cached, nullptr);
    sign_params_ptr params(hsm_sign_params_new());
    params->alg = LDNS_ECDSAP256SHA256;
    params->signer = ldns_rdf_new_frm_str(LDNS_RDF_TYPE_DNAME, "example.com.");
    rr_ptr dnskey(hsm_get_dnskey(ctx_.get(), key.get(), params.get()));
    ASSERT_NE(dnskey, nullptr);
    params->key_tag = ldns_calc_keytag(dnskey.get());
    rr_list_ptr rrset = vlm_test::a_rrset();
    ASSERT_NE(rr_ptr(hsm_sign_rrset(ctx_.get(), rrset.get(), key.get(), params.get())), nullptr);

    server_->stop();
    EXPECT_EQ(rr_ptr(hsm_sign_rrset(ctx_.get(), rrset.get(), key.get(), params.get())), nullptr);
    EXPECT_EQ(hsm_token_gone(ctx_.get()), 1);
    take_error(ctx_.get());
    // While the server is down, reconnecting fails and says why.
    EXPECT_NE(hsm_reconnect(nullptr), HSM_RC_OK);
    EXPECT_NE(take_error(), "");
    EXPECT_NE(hsm_reconnect_context(ctx_.get()), HSM_RC_OK);
    take_error(ctx_.get());

    server_->start();
    ASSERT_EQ(hsm_reconnect(nullptr), HSM_RC_OK) << take_error();
    EXPECT_EQ(take_error(), "");
    ASSERT_EQ(hsm_reconnect_context(ctx_.get()), HSM_RC_OK) << take_error(ctx_.get());
    EXPECT_EQ(hsm_check_context(), HSM_RC_OK) << take_error();
    // The key found before the restart signs again, and so does the cached
    // one; the signatures verify against the DNSKEY made before.
    for (const keyport_key *signer : {static_cast<const keyport_key *>(key.get()), cached}) {
        rr_ptr rrsig(hsm_sign_rrset(ctx_.get(), rrset.get(), signer, params.get()));
        ASSERT_NE(rrsig, nullptr) << take_error(ctx_.get());
        EXPECT_TRUE(vlm_test::verifies(rrset.get(), rrsig.get(), dnskey.get()));
    }
    EXPECT_EQ(take_error(ctx_.get()), "");
    EXPECT_EQ(keycache_lookup(ctx_.get(), id.get()), cached);
    // A reconnect with nothing to repair changes nothing.
    EXPECT_EQ(hsm_reconnect(nullptr), HSM_RC_OK);
    EXPECT_EQ(hsm_reconnect_context(ctx_.get()), HSM_RC_OK);
    EXPECT_EQ(hsm_remove_key(ctx_.get(), key.get()), 0) << take_error(ctx_.get());
}

// Private EC key objects with IDs id_of(first) on, stored straight on
// SoftHSM: no key generation and no public objects, since SoftHSM's file
// store takes longer for each object it already holds.
void make_stored_keys(const char *label, uint32_t first, uint32_t count) {
    vlm_test::cryptoki_module softhsm(vlm_test::softhsm_module());
    ASSERT_TRUE(softhsm.ok());
    const auto slot = softhsm.find_token(label);
    ASSERT_TRUE(slot);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(softhsm.open_user_session(*slot, "1234", &session), CKR_OK);
    CK_OBJECT_CLASS private_class = CKO_PRIVATE_KEY;
    CK_KEY_TYPE type = CKK_EC;
    CK_BBOOL yes = CK_TRUE;
    byte_vector params = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    byte_vector value(32, 0x5A);
    for (uint32_t n = first; n < first + count; n++) {
        byte_vector id = id_of(n);
        CK_ATTRIBUTE key_template[] = {{CKA_CLASS, &private_class, sizeof private_class},
                                       {CKA_KEY_TYPE, &type, sizeof type},
                                       {CKA_TOKEN, &yes, sizeof yes},
                                       {CKA_PRIVATE, &yes, sizeof yes},
                                       {CKA_ID, id.data(), id.size()},
                                       {CKA_EC_PARAMS, params.data(), params.size()},
                                       {CKA_VALUE, value.data(), value.size()}};
        CK_OBJECT_HANDLE object = 0;
        ASSERT_EQ(
            softhsm.get()->C_CreateObject(session, key_template, std::size(key_template), &object),
            CKR_OK);
    }
    softhsm.get()->C_CloseSession(session);
}

TEST_F(RemoteTokenTest, ARestartInTheMiddleOfAListingOfAThousandKeys) {
    constexpr size_t kKeys = 1000;
    server_->stop();
    make_stored_keys(kLabel, 1, kKeys - 1);
    server_->start();
    open();
    // One real pair among them, to sign with across the restart.
    key_ptr real(hsm_generate_ecdsa_key(ctx_.get(), kRepository, "P-256"));
    ASSERT_NE(real, nullptr) << take_error(ctx_.get());
    sign_params_ptr params(hsm_sign_params_new());
    params->alg = LDNS_ECDSAP256SHA256;
    params->signer = ldns_rdf_new_frm_str(LDNS_RDF_TYPE_DNAME, "example.com.");
    rr_ptr dnskey(hsm_get_dnskey(ctx_.get(), real.get(), params.get()));
    ASSERT_NE(dnskey, nullptr);
    params->key_tag = ldns_calc_keytag(dnskey.get());

    auto list_all = [&] {
        key_table listed;
        listed.keys = hsm_list_keys(ctx_.get(), &listed.count);
        return listed.count;
    };
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(list_all(), kKeys);
    const auto listing = std::chrono::steady_clock::now() - start;

    // The server dies halfway through a listing and comes back. Listings go
    // on until one is cut: whenever the server goes, the one under way is.
    std::thread restart([&] {
        std::this_thread::sleep_for(listing / 2);
        server_->stop();
        server_->start();
    });
    size_t cut = kKeys;
    for (int round = 0; round < 1000 && cut == kKeys; round++) cut = list_all();
    restart.join();
    EXPECT_EQ(cut, 0u) << "a listing that fails adds nothing";
    EXPECT_EQ(hsm_token_gone(ctx_.get()), 1) << take_error(ctx_.get());
    take_error(ctx_.get());

    ASSERT_EQ(hsm_reconnect(nullptr), HSM_RC_OK) << take_error();
    ASSERT_EQ(hsm_reconnect_context(ctx_.get()), HSM_RC_OK) << take_error(ctx_.get());
    EXPECT_EQ(list_all(), kKeys);
    rr_list_ptr rrset = vlm_test::a_rrset();
    rr_ptr rrsig(hsm_sign_rrset(ctx_.get(), rrset.get(), real.get(), params.get()));
    ASSERT_NE(rrsig, nullptr) << take_error(ctx_.get());
    EXPECT_TRUE(vlm_test::verifies(rrset.get(), rrsig.get(), dnskey.get()));
}

}  // namespace
