// Several threads, each on its own context, meet a token whose module lost
// its state, and reconnect at once: hsm_reconnect from each (the first
// restores the global context, the others find nothing left to do), then
// hsm_reconnect_context on its own context, then they sign again with a key
// shared through the cache, refreshed in place. Run under ThreadSanitizer
// by the test script (label "threads").
#include <dlfcn.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hsm/internal.h"
#include "hsm/keyport.h"
#include "tests/fixtures/dns_records.h"
#include "tests/fixtures/softhsm_fixture.h"

// SoftHSM is not built for ThreadSanitizer: its own locking is out of the
// sanitizer's sight, and it reports races inside SoftHSM's code whenever
// threads sign on one token at once. Races in our code stay reported.
extern "C" const char *__tsan_default_suppressions() {
    return "race:libsofthsm2.so\n";
}

namespace {

constexpr int kThreads = 4;

using keyport::rr_list_ptr;
using keyport::rr_ptr;
using keyport::sign_params_ptr;

struct thread_result {
    bool signed_before = false;
    bool token_gone = false;
    int reconnect = -1;
    int reconnect_context = -1;
    bool signed_after = false;
};

class ReconnectThreadsTest : public vlm_test::SoftHsmTest {
  protected:
    void TearDown() override { hsm_close(); }
};

TEST_F(ReconnectThreadsTest, ContextsReconnectAtOnce) {
    store_.init_token("threads");
    keyport::repository_ptr repository(
        hsm_repository_new("repo", vlm_test::softhsm_module(), "threads", "1234", 1, 0, 0));
    ASSERT_EQ(hsm_open2(repository.get(), nullptr), HSM_RC_OK);
    keyport::key_ptr made(hsm_generate_ecdsa_key(_hsm_ctx, "repo", "P-256"));
    ASSERT_NE(made, nullptr);
    keyport::text_ptr id(hsm_get_key_id(_hsm_ctx, made.get()));
    const keyport_key *cached = keycache_lookup(_hsm_ctx, id.get());
    ASSERT_NE(cached, nullptr);
    sign_params_ptr params(hsm_sign_params_new());
    params->alg = LDNS_ECDSAP256SHA256;
    params->signer = ldns_rdf_new_frm_str(LDNS_RDF_TYPE_DNAME, "example.com.");
    rr_ptr dnskey(hsm_get_dnskey(_hsm_ctx, cached, params.get()));
    ASSERT_NE(dnskey, nullptr);
    params->key_tag = ldns_calc_keytag(dnskey.get());

    std::vector<thread_result> results(kThreads);
    std::latch ready(kThreads + 1);
    std::latch lost(1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            thread_result &result = results[t];
            keyport::context_ptr ctx(hsm_create_context());
            auto sign = [&] {
                rr_list_ptr rrset = vlm_test::a_rrset();
                rr_ptr rrsig(hsm_sign_rrset(ctx.get(), rrset.get(), cached, params.get()));
                return rrsig != nullptr &&
                       vlm_test::verifies(rrset.get(), rrsig.get(), dnskey.get());
            };
            result.signed_before = ctx != nullptr && sign();
            ready.arrive_and_wait();
            lost.wait();
            if (ctx == nullptr) return;
            result.token_gone = !sign() && hsm_token_gone(ctx.get()) == 1;
            keyport::text_ptr error(hsm_get_error(ctx.get()));
            result.reconnect = hsm_reconnect(nullptr);
            result.reconnect_context = hsm_reconnect_context(ctx.get());
            result.signed_after = sign();
        });
    }
    ready.arrive_and_wait();
    // The module loses its state under every thread at once.
    {
        vlm::owned<void, dlclose> library(dlopen(vlm_test::softhsm_module(), RTLD_NOW));
        CK_FUNCTION_LIST_PTR p11 = nullptr;
        reinterpret_cast<CK_C_GetFunctionList>(dlsym(library.get(), "C_GetFunctionList"))(&p11);
        ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    }
    lost.count_down();
    for (std::thread &thread : threads) thread.join();

    for (int t = 0; t < kThreads; t++) {
        SCOPED_TRACE(t);
        EXPECT_TRUE(results[t].signed_before);
        EXPECT_TRUE(results[t].token_gone);
        EXPECT_EQ(results[t].reconnect, HSM_RC_OK);
        EXPECT_EQ(results[t].reconnect_context, HSM_RC_OK);
        EXPECT_TRUE(results[t].signed_after);
    }
    EXPECT_EQ(hsm_check_context(), HSM_RC_OK);
    EXPECT_EQ(keycache_lookup(_hsm_ctx, id.get()), cached);
}

}  // namespace
