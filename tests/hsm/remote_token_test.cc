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

rr_list_ptr sample_rrset() {
    rr_list_ptr rrset(ldns_rr_list_new());
    ldns_rr *rr = nullptr;
    ldns_rr_new_frm_str(&rr, "www.example.com. 3600 IN A 192.0.2.1", 0, nullptr, nullptr);
    ldns_rr_list_push_rr(rrset.get(), rr);
    return rrset;
}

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
            rr_list_ptr rrset = sample_rrset();
            return rr_ptr(hsm_sign_rrset(ctx_.get(), rrset.get(), key.get(), params.get())) !=
                   nullptr;
        },
        std::chrono::milliseconds(150));
    // A host learns that the token is gone, and that reconnecting does not
    // help while it stays away.
    rr_list_ptr rrset = sample_rrset();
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

bool verifies(const ldns_rr_list *rrset, const ldns_rr *rrsig, const ldns_rr *dnskey) {
    rr_list_ptr keys(ldns_rr_list_new());
    ldns_rr_list_push_rr(keys.get(), ldns_rr_clone(dnskey));
    vlm::owned<ldns_rr_list, ldns_rr_list_free> good(ldns_rr_list_new());
    return ldns_verify_rrsig_keylist_notime(const_cast<ldns_rr_list *>(rrset),
                                            const_cast<ldns_rr *>(rrsig), keys.get(),
                                            good.get()) == LDNS_STATUS_OK;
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
    rr_list_ptr rrset = sample_rrset();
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
        EXPECT_TRUE(verifies(rrset.get(), rrsig.get(), dnskey.get()));
    }
    EXPECT_EQ(take_error(ctx_.get()), "");
    EXPECT_EQ(keycache_lookup(ctx_.get(), id.get()), cached);
    // A reconnect with nothing to repair changes nothing.
    EXPECT_EQ(hsm_reconnect(nullptr), HSM_RC_OK);
    EXPECT_EQ(hsm_reconnect_context(ctx_.get()), HSM_RC_OK);
    EXPECT_EQ(hsm_remove_key(ctx_.get(), key.get()), 0) << take_error(ctx_.get());
}

}  // namespace
