// hsm_reconnect and hsm_reconnect_context on tokens whose module lost its
// state behind the library's back (finalized by another user of the same
// module, as a proxy that restarts leaves it), and what bad input gets: a
// token that comes back with another label or without the key, a PIN that
// is now refused, a module that no longer initializes.
#include <dlfcn.h>
#include <signal.h>

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/fixtures/dns_records.h"
#include "tests/fixtures/p11kit_server.h"
#include "tests/hsm/core_support.h"
#include "tests/p11shim/p11shim_client.h"

namespace {

using namespace core_test;
using keyport::rr_list_ptr;
using keyport::rr_ptr;
using keyport::sign_params_ptr;

class ReconnectTest : public CoreTest {
  protected:
    // "lost" on the test module over the SoftHSM of this process; "steady"
    // behind p11-kit's server, in a process of its own that nothing here
    // disturbs.
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        store_.init_token("lost");
        store_.init_token("steady");
        server_ =
            std::make_unique<vlm_test::p11kit_server>(store_, std::vector<std::string>{"steady"});
        auto list = repositories({{"lost", shim_.path(), "lost"},
                                  {"steady", vlm_test::p11kit_server::client_module(), "steady"}});
        ASSERT_EQ(hsm_open2(list.get(), nullptr), HSM_RC_OK) << take_error();
        ctx_.reset(hsm_create_context());
        ASSERT_NE(ctx_, nullptr);
        params_.reset(hsm_sign_params_new());
        params_->alg = LDNS_ECDSAP256SHA256;
        params_->signer = ldns_rdf_new_frm_str(LDNS_RDF_TYPE_DNAME, "example.com.");
    }
    void TearDown() override {
        ctx_.reset();
        CoreTest::TearDown();
        server_.reset();
    }

    // Finalizes the module under the library: every session and handle of
    // the process is gone, as when a proxy restarts.
    void lose_module_state() {
        vlm::owned<void, dlclose> library(dlopen(shim_.path().c_str(), RTLD_NOW));
        CK_FUNCTION_LIST_PTR p11 = nullptr;
        reinterpret_cast<CK_C_GetFunctionList>(dlsym(library.get(), "C_GetFunctionList"))(&p11);
        ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    }

    std::string sign_with(const keyport_key *key, const ldns_rr *dnskey) {
        rr_list_ptr rrset = vlm_test::a_rrset();
        params_->key_tag = ldns_calc_keytag(dnskey);
        rr_ptr rrsig(hsm_sign_rrset(ctx_.get(), rrset.get(), key, params_.get()));
        if (rrsig == nullptr) return "no signature: " + take_error(ctx_.get());
        return vlm_test::verifies(rrset.get(), rrsig.get(), dnskey) ? "" : "does not verify";
    }
    rr_ptr dnskey_of(const keyport_key *key) {
        return rr_ptr(hsm_get_dnskey(ctx_.get(), key, params_.get()));
    }

    vlm_test::p11shim_client shim_;
    std::unique_ptr<vlm_test::p11kit_server> server_;
    context_ptr ctx_;
    sign_params_ptr params_;
};

TEST_F(ReconnectTest, KeysAreLookedUpAgainByIdAfterAReconnect) {
    key_ptr key(hsm_generate_ecdsa_key(ctx_.get(), "lost", "P-256"));
    ASSERT_NE(key, nullptr) << take_error(ctx_.get());
    rr_ptr dnskey = dnskey_of(key.get());
    ASSERT_EQ(sign_with(key.get(), dnskey.get()), "");

    lose_module_state();
    rr_list_ptr rrset = vlm_test::a_rrset();
    EXPECT_EQ(rr_ptr(hsm_sign_rrset(ctx_.get(), rrset.get(), key.get(), params_.get())), nullptr);
    EXPECT_EQ(hsm_token_gone(ctx_.get()), 1);
    EXPECT_EQ(take_error(ctx_.get()), "sign init: CKR_CRYPTOKI_NOT_INITIALIZED");
    EXPECT_EQ(hsm_check_context(), HSM_RC_FAILURE);
    take_error();

    shim_.reset();
    ASSERT_EQ(hsm_reconnect(nullptr), HSM_RC_OK) << take_error();
    // The module was initialized again once, for the one repository on it.
    EXPECT_EQ(shim_.calls("C_Initialize"), 1u);
    EXPECT_EQ(shim_.calls("C_Login"), 1u);
    EXPECT_EQ(take_error(), "");
    // Until the copy is reconnected, its old session is not used: its
    // handle may name the global context's new session.
    EXPECT_EQ(rr_ptr(hsm_sign_rrset(ctx_.get(), rrset.get(), key.get(), params_.get())), nullptr);
    EXPECT_EQ(hsm_token_gone(ctx_.get()), 1);
    EXPECT_EQ(take_error(ctx_.get()),
              "hsm_session_of_key(): The session of repository lost belongs to an earlier "
              "connection");
    ASSERT_EQ(hsm_reconnect_context(ctx_.get()), HSM_RC_OK) << take_error(ctx_.get());
    EXPECT_EQ(hsm_check_context(), HSM_RC_OK);

    // A pair made after the reconnect gets the first handles of the new
    // connection: the old key's handles may well name its objects now.
    key_ptr newer(hsm_generate_ecdsa_key(ctx_.get(), "lost", "P-256"));
    ASSERT_NE(newer, nullptr);
    rr_ptr newer_dnskey = dnskey_of(newer.get());
    EXPECT_EQ(sign_with(key.get(), dnskey.get()), "");
    // Looked up once: later signatures go straight to the token.
    shim_.reset();
    EXPECT_EQ(sign_with(key.get(), dnskey.get()), "");
    EXPECT_EQ(shim_.calls("C_FindObjectsInit"), 0u);
    EXPECT_EQ(shim_.calls("C_SignInit"), 1u);
    EXPECT_EQ(ldns_rr_compare(dnskey_of(key.get()).get(), dnskey.get()), 0);
    // Removing the old key removes it, not the newer one.
    EXPECT_EQ(hsm_remove_key(ctx_.get(), key.get()), 0) << take_error(ctx_.get());
    EXPECT_EQ(sign_with(newer.get(), newer_dnskey.get()), "");
    text_ptr id(hsm_get_key_id(ctx_.get(), newer.get()));
    EXPECT_NE(key_ptr(hsm_find_key_by_id(ctx_.get(), id.get())), nullptr);
}

TEST_F(ReconnectTest, WorkingSessionsAreLeftAlone) {
    shim_.reset();
    EXPECT_EQ(hsm_reconnect(nullptr), HSM_RC_OK);
    EXPECT_EQ(hsm_reconnect_context(ctx_.get()), HSM_RC_OK);
    EXPECT_EQ(shim_.calls("C_Initialize"), 0u);
    EXPECT_EQ(shim_.calls("C_Login"), 0u);
    EXPECT_EQ(shim_.calls("C_CloseSession"), 2u);  // the checks' test sessions
    // An error pending before stays pending.
    hsm_ctx_set_error(_hsm_ctx, HSM_RC_FAILURE, "earlier()", "still here");
    EXPECT_EQ(hsm_reconnect(nullptr), HSM_RC_OK);
    EXPECT_EQ(take_error(), "earlier(): still here");
    // The global context is restored by hsm_reconnect alone.
    EXPECT_EQ(hsm_reconnect_context(_hsm_ctx), HSM_RC_FAILURE);
    EXPECT_EQ(take_error(),
              "hsm_reconnect_context(): The global context is restored by hsm_reconnect");
    EXPECT_EQ(hsm_reconnect_context(nullptr), HSM_RC_FAILURE);
    EXPECT_EQ(hsm_token_gone(nullptr), 0);
}

TEST_F(ReconnectTest, WhatATokenThatComesBackWrongGets) {
    key_ptr key(hsm_generate_ecdsa_key(ctx_.get(), "lost", "P-256"));
    ASSERT_NE(key, nullptr);
    key_ptr steady(hsm_generate_ecdsa_key(ctx_.get(), "steady", "P-256"));
    ASSERT_NE(steady, nullptr);
    rr_ptr steady_dnskey = dnskey_of(steady.get());
    struct test_case {
        const char *name;
        std::function<void()> fault;
        int result;
        std::string error;
    } cases[] = {
        {"another label", [&] { shim_.token_label("someone-else", "lost"); }, HSM_RC_FAILURE,
         "hsm_get_slot_id(): could not find token with the name lost"},
        {"a refused PIN", [&] { shim_.fail("C_Login", CKR_PIN_INCORRECT, 0); }, HSM_RC_BAD_PIN,
         "hsm_session_init(): Incorrect PIN for repository lost"},
        {"a module that no longer initializes",
         [&] { shim_.fail("C_Initialize", CKR_DEVICE_ERROR, 0); }, HSM_RC_FAILURE,
         "Initialization: CKR_DEVICE_ERROR"},
    };
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.name);
        lose_module_state();
        shim_.reset();
        c.fault();
        EXPECT_EQ(hsm_reconnect(nullptr), c.result);
        EXPECT_EQ(take_error(), c.error);
        EXPECT_EQ(hsm_check_context(), HSM_RC_FAILURE);
        take_error();
        EXPECT_EQ(hsm_reconnect_context(ctx_.get()), HSM_RC_FAILURE);
        take_error(ctx_.get());
        // The other token keeps working, its session untouched.
        EXPECT_EQ(sign_with(steady.get(), steady_dnskey.get()), "");
        // The next call tries the failed session again.
        shim_.reset();
        ASSERT_EQ(hsm_reconnect(nullptr), HSM_RC_OK) << take_error();
        ASSERT_EQ(hsm_reconnect_context(ctx_.get()), HSM_RC_OK) << take_error(ctx_.get());
        EXPECT_EQ(hsm_check_context(), HSM_RC_OK);
    }

    // A token that comes back without the key: a clear error, nothing used.
    text_ptr id(hsm_get_key_id(ctx_.get(), key.get()));
    key_ptr twin(hsm_find_key_by_id(ctx_.get(), id.get()));
    ASSERT_EQ(hsm_remove_key(ctx_.get(), twin.get()), 0);
    lose_module_state();
    ASSERT_EQ(hsm_reconnect(nullptr), HSM_RC_OK) << take_error();
    ASSERT_EQ(hsm_reconnect_context(ctx_.get()), HSM_RC_OK);
    const std::string gone =
        "Key " + std::string(id.get()) + " is no longer on the token of repository lost";
    EXPECT_EQ(dnskey_of(key.get()), nullptr);
    EXPECT_EQ(take_error(ctx_.get()), "hsm_get_dnskey(): " + gone);
    EXPECT_EQ(hsm_remove_key(ctx_.get(), key.get()), -3);
    EXPECT_EQ(take_error(ctx_.get()), "hsm_remove_key(): " + gone);
    EXPECT_EQ(sign_with(steady.get(), steady_dnskey.get()), "");
}

}  // namespace
