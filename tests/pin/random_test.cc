// Random numbers from the tokens of a context.
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "hsm/hsm_context.h"
#include "hsm/hsm_pin.h"
#include "hsm/owners.h"
#include "tests/fixtures/softhsm_fixture.h"
#include "tests/p11shim/p11shim_client.h"

namespace {

using keyport::context_ptr;
using keyport::repository_ptr;
using keyport::text_ptr;

// Opens the library over several tokens and draws random numbers through one context.
class RandomTest : public vlm_test::SoftHsmTest {
  protected:
    void TearDown() override {
        // The context is released before hsm_close.
        ctx_.reset();
        hsm_close();
    }

    // Opens the library on tokens named first, second, ... each reached
    // through its module, and makes a context of it.
    void open(const std::vector<const char *> &modules) {
        repository_ptr list;
        // Walks backwards so module 0 ends at the head: for {a, b}, random-1 is made first, then
        // random-0 with next pointing at it.
        for (size_t i = modules.size(); i-- > 0;) {
            std::string label = "random-" + std::to_string(i);
            store_.init_token(label, "1234");
            hsm_repository *repository =
                hsm_repository_new(label.c_str(), modules[i], label.c_str(), "1234", 1, 0, 0);
            ASSERT_NE(repository, nullptr);
            repository->next = list.release();
            list.reset(repository);
        }
        // Each repository carries PIN "1234", so no callback is passed.
        ASSERT_EQ(hsm_open2(list.get(), nullptr), HSM_RC_OK);
        ctx_.reset(hsm_create_context());
        ASSERT_NE(ctx_, nullptr);
    }

    context_ptr ctx_;
};

TEST_F(RandomTest, NothingToDrawFrom) {
    unsigned char buffer[8] = {};
    // A null buffer gives -1, no token to draw from gives 1, and the 32- and 64-bit draws give 0.
    EXPECT_EQ(hsm_random_buffer(nullptr, nullptr, 8), -1);
    EXPECT_EQ(hsm_random_buffer(nullptr, buffer, sizeof buffer), 1);
    EXPECT_EQ(hsm_random32(nullptr), 0u);
    EXPECT_EQ(hsm_random64(nullptr), 0u);

    // An open library without sessions.
    ASSERT_EQ(hsm_open2(nullptr, nullptr), HSM_RC_NO_REPOSITORY);
    ctx_.reset(hsm_create_context());
    ASSERT_NE(ctx_, nullptr);
    EXPECT_EQ(hsm_random_buffer(ctx_.get(), nullptr, 8), -1);
    EXPECT_EQ(hsm_random_buffer(ctx_.get(), buffer, sizeof buffer), 1);
    EXPECT_EQ(hsm_random32(ctx_.get()), 0u);
    EXPECT_EQ(hsm_random64(ctx_.get()), 0u);
}

TEST_F(RandomTest, DrawsFromTheToken) {
    open({vlm_test::softhsm_module()});
    std::vector<unsigned char> buffer(64, 0);
    ASSERT_EQ(hsm_random_buffer(ctx_.get(), buffer.data(), buffer.size()), 0);
    // A 64-byte draw of all zeros has a chance of 2^-512.
    EXPECT_TRUE(std::any_of(buffer.begin(), buffer.end(), [](unsigned char b) { return b; }));
    // Two 64-bit draws agree with a chance of 2^-64.
    EXPECT_NE(hsm_random64(ctx_.get()), hsm_random64(ctx_.get()));
    uint32_t a = hsm_random32(ctx_.get()), b = hsm_random32(ctx_.get()),
             c = hsm_random32(ctx_.get());
    // Three equal 32-bit draws have a chance of 2^-64.
    EXPECT_FALSE(a == b && b == c);
}

TEST_F(RandomTest, FailingTokensArePassedOverSilently) {
    vlm_test::p11shim_client shim;
    open({shim.path().c_str(), shim.path().c_str(), vlm_test::softhsm_module()});
    shim.fail("C_GenerateRandom", CKR_DEVICE_ERROR, 0);
    unsigned char buffer[16];
    // Both tokens behind the shim fail; the third serves.
    EXPECT_EQ(hsm_random_buffer(ctx_.get(), buffer, sizeof buffer), 0);
    // Each failing token is tried once before the third one serves.
    EXPECT_EQ(shim.calls("C_GenerateRandom"), 2u);
    EXPECT_EQ(text_ptr(hsm_get_error(ctx_.get())), nullptr);
}

TEST_F(RandomTest, AllTokensFailing) {
    vlm_test::p11shim_client shim;
    open({shim.path().c_str(), shim.path().c_str()});
    shim.fail("C_GenerateRandom", CKR_DEVICE_ERROR, 0);
    unsigned char buffer[16];
    EXPECT_EQ(hsm_random_buffer(ctx_.get(), buffer, sizeof buffer), 1);
    EXPECT_EQ(hsm_random32(ctx_.get()), 0u);
    EXPECT_EQ(hsm_random64(ctx_.get()), 0u);
    // The buffer, 32-bit and 64-bit draws each try both tokens: 3 x 2 = 6 calls.
    EXPECT_EQ(shim.calls("C_GenerateRandom"), 6u);
    EXPECT_EQ(text_ptr(hsm_get_error(ctx_.get())), nullptr);
}

}  // namespace
