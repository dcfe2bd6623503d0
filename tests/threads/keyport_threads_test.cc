// Several threads, each on its own context copy, listing keys, looking them
// up through the cache and by ID, and drawing random numbers at once. Run
// under ThreadSanitizer by the test script (label "threads").
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hsm/internal.h"
#include "hsm/keyport.h"
#include "tests/fixtures/softhsm_fixture.h"

namespace {

// Four threads, 15 rounds each, over 5 keys.
constexpr int kThreads = 4;
constexpr int kRounds = 15;
constexpr int kKeys = 5;

std::string id_text(int n) {
    char text[33];
    // Eight hex digits of 0xC0FFEE00 + n and 24 zeros; n = 2 gives "c0ffee02" followed by 24
    // zeros.
    std::snprintf(text, sizeof text, "%08x%024x", 0xC0FFEE00u + n, 0u);
    return text;
}

// Key pairs made through the global context's session.
void make_keys(const hsm_session *session) {
    CK_BBOOL yes = CK_TRUE;
    CK_BYTE params[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    for (int n = 0; n < kKeys; n++) {
        std::vector<CK_BYTE> id;
        const std::string text = id_text(n);
        // Two hex characters per byte make 16 ID bytes, matching the text IDs the lookups use.
        for (size_t i = 0; i < text.size(); i += 2) {
            id.push_back(static_cast<CK_BYTE>(std::stoul(text.substr(i, 2), nullptr, 16)));
        }
        CK_ATTRIBUTE public_template[] = {{CKA_TOKEN, &yes, sizeof yes},
                                          {CKA_VERIFY, &yes, sizeof yes},
                                          {CKA_EC_PARAMS, params, sizeof params},
                                          {CKA_ID, id.data(), id.size()}};
        CK_ATTRIBUTE private_template[] = {{CKA_TOKEN, &yes, sizeof yes},
                                           {CKA_PRIVATE, &yes, sizeof yes},
                                           {CKA_SIGN, &yes, sizeof yes},
                                           {CKA_ID, id.data(), id.size()}};
        CK_MECHANISM mechanism{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE public_key, private_key;
        // Four attributes in each template; both keys are token objects, so sessions of other
        // contexts see them.
        ASSERT_EQ(session->module->functions->C_GenerateKeyPair(
                      session->session, &mechanism, public_template, 4, private_template, 4,
                      &public_key, &private_key),
                  CKR_OK);
    }
}

// Written only by its own thread and read after the joins, so the results need no lock.
struct thread_result {
    std::vector<const keyport_key *> cached[kRounds];
    size_t listed[kRounds] = {};
    int found = 0;
    int random_failures = 0;
    bool context = false;
};

class ThreadsTest : public vlm_test::SoftHsmTest {
  protected:
    void TearDown() override { hsm_close(); }
};

TEST_F(ThreadsTest, ContextsPerThreadShareOneCache) {
    store_.init_token("threads");
    keyport::repository_ptr repository(
        hsm_repository_new("repo", vlm_test::softhsm_module(), "threads", "1234", 1, 0, 0));
    ASSERT_EQ(hsm_open2(repository.get(), nullptr), HSM_RC_OK);
    // The keys exist before any thread starts, so every listing should count 5.
    make_keys(_hsm_ctx->sessions[0]);

    std::vector<thread_result> results(kThreads);
    // Every thread makes its context before any of them starts working, so the work overlaps.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            thread_result &result = results[t];
            keyport::context_ptr owned_ctx(hsm_create_context());
            hsm_context *ctx = owned_ctx.get();
            start.arrive_and_wait();
            // The return comes after arrive_and_wait, so a failed context never leaves the others
            // waiting on the latch.
            if (ctx == nullptr) return;
            result.context = true;
            for (int round = 0; round < kRounds; round++) {
                keyport::key_table listed;
                listed.keys = hsm_list_keys(ctx, &listed.count);
                result.listed[round] = listed.count;
                for (int n = 0; n < kKeys; n++) {
                    // Threads walk the IDs in different orders to meet on misses.
                    const std::string id = id_text((n + t) % kKeys);
                    result.cached[round].push_back(keycache_lookup(ctx, id.c_str()));
                    // key_ptr frees the found key at once; only the count is kept.
                    if (keyport::key_ptr(hsm_find_key_by_id(ctx, id.c_str())) != nullptr) {
                        result.found++;
                    }
                }
                unsigned char buffer[32];
                if (hsm_random_buffer(ctx, buffer, sizeof buffer) != 0) result.random_failures++;
                hsm_random32(ctx);
                hsm_random64(ctx);
            }
        });
    }
    // All threads are joined before any result is read.
    for (std::thread &thread : threads) thread.join();

    // One record per ID, whichever thread asked first.
    std::vector<const keyport_key *> record(kKeys, nullptr);
    for (int t = 0; t < kThreads; t++) {
        SCOPED_TRACE(t);
        ASSERT_TRUE(results[t].context);
        EXPECT_EQ(results[t].found, kRounds * kKeys);
        EXPECT_EQ(results[t].random_failures, 0);
        for (int round = 0; round < kRounds; round++) {
            EXPECT_EQ(results[t].listed[round], static_cast<size_t>(kKeys));
            ASSERT_EQ(results[t].cached[round].size(), static_cast<size_t>(kKeys));
            for (int n = 0; n < kKeys; n++) {
                const keyport_key *key = results[t].cached[round][n];
                ASSERT_NE(key, nullptr);
                // The same rotation as in the lookup, mapping position n back to its ID.
                int id = (n + t) % kKeys;
                if (record[id] == nullptr) record[id] = key;
                EXPECT_EQ(key, record[id]);
            }
        }
    }
}

}  // namespace
