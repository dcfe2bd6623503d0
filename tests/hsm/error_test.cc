// The pending-error protocol and the names of PKCS#11 results.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/hsm/core_support.h"

namespace {

using core_test::capture_stderr;
using core_test::take_error;
using core_test::text_ptr;

TEST(ErrorTest, FirstFailureWinsUntilRead) {
    hsm_context ctx{};
    EXPECT_EQ(take_error(&ctx), "");

    hsm_ctx_set_error(&ctx, HSM_RC_FAILURE, "first()", "value %d", 1);
    hsm_ctx_set_error(&ctx, HSM_RC_BAD_PIN, "second()", "value %d", 2);
    EXPECT_EQ(keyport::check_rv(&ctx, CKR_DEVICE_ERROR, "third"), 1);
    EXPECT_EQ(ctx.error, HSM_RC_FAILURE);
    EXPECT_EQ(take_error(&ctx), "first(): value 1");
    EXPECT_EQ(take_error(&ctx), "");

    // Once read, the next failure is recorded again.
    EXPECT_EQ(keyport::check_rv(&ctx, CKR_OK, "ok"), 0);
    EXPECT_EQ(take_error(&ctx), "");
    EXPECT_EQ(keyport::check_rv(&ctx, CKR_PIN_INCORRECT, "Login"), 1);
    EXPECT_EQ(ctx.error, static_cast<int>(CKR_PIN_INCORRECT));
    EXPECT_EQ(take_error(&ctx), "Login: CKR_PIN_INCORRECT");
}

TEST(ErrorTest, MissingPartsAndLongMessages) {
    hsm_context ctx{};
    hsm_ctx_set_error(&ctx, -1, nullptr, "%s", "");
    EXPECT_EQ(take_error(&ctx), "unknown(): unknown error");

    std::string long_text(700, 'x');
    hsm_ctx_set_error(&ctx, -1, "where()", "%s", long_text.c_str());
    EXPECT_EQ(std::string(ctx.error_message), std::string(511, 'x'));
    std::string text = take_error(&ctx);
    EXPECT_EQ(text.size(), 511u);
    EXPECT_EQ(text.substr(0, 9), "where(): ");

    // Null contexts are ignored; the CK_RV is kept in 32 bits.
    hsm_ctx_set_error(nullptr, -1, "x", "y");
    EXPECT_EQ(keyport::check_rv(nullptr, CKR_GENERAL_ERROR, "x"), 1);
    EXPECT_EQ(keyport::check_rv(&ctx, CKR_VENDOR_DEFINED | 5, "Vendor"), 1);
    EXPECT_EQ(static_cast<uint32_t>(ctx.error), 0x80000005u);
    EXPECT_EQ(take_error(&ctx), "Vendor: Unknown error");
}

TEST(ErrorTest, NullContextMeansTheGlobalOne) {
    EXPECT_EQ(_hsm_ctx, nullptr);
    EXPECT_EQ(text_ptr(hsm_get_error(nullptr)), nullptr);

    hsm_context global{};
    _hsm_ctx = &global;
    hsm_ctx_set_error(&global, HSM_RC_NO_REPOSITORY, "hsm_open2()", "No repositories found");
    EXPECT_EQ(take_error(nullptr), "hsm_open2(): No repositories found");
    _hsm_ctx = nullptr;
}

TEST(ErrorTest, PrintErrorWritesToStandardError) {
    hsm_context ctx{};
    EXPECT_EQ(capture_stderr([&] { hsm_print_error(&ctx); }), "Unknown error\n");
    hsm_ctx_set_error(&ctx, -1, "act()", "msg %s", "here");
    EXPECT_EQ(capture_stderr([&] { hsm_print_error(&ctx); }), "act(): msg here\n");
    EXPECT_EQ(ctx.error, 0);
}

TEST(ErrorTest, ResultNames) {
    const struct {
        CK_RV rv;
        const char *name;
    } cases[] = {
        {CKR_OK, "CKR_OK"},
        {CKR_CANCEL, "CKR_CANCEL"},
        {CKR_HOST_MEMORY, "CKR_HOST_MEMORY"},
        {CKR_ATTRIBUTE_TYPE_INVALID, "CKR_ATTRIBUTE_TYPE_INVALID"},
        {CKR_FUNCTION_CANCELED, "CKR_FUNCTION_CANCELED"},
        {CKR_OBJECT_HANDLE_INVALID, "CKR_OBJECT_HANDLE_INVALID"},
        {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT"},
        {CKR_SESSION_EXISTS, "CKR_SESSION_EXISTS"},
        {CKR_WRAPPING_KEY_TYPE_INCONSISTENT, "CKR_WRAPPING_KEY_TYPE_INCONSISTENT"},
        {CKR_RANDOM_SEED_NOT_SUPPORTED, "CKR_RANDOM_SEED_NOT_SUPPORTED"},
        {CKR_STATE_UNSAVEABLE, "CKR_STATE_UNSAVEABLE"},
        {CKR_CRYPTOKI_NOT_INITIALIZED, "CKR_CRYPTOKI_NOT_INITIALIZED"},
        {CKR_CRYPTOKI_ALREADY_INITIALIZED, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
        {CKR_MUTEX_NOT_LOCKED, "CKR_MUTEX_NOT_LOCKED"},
        {CKR_VENDOR_DEFINED, "CKR_VENDOR_DEFINED"},
        // Standard codes outside the named set, and everything else.
        {CKR_PIN_EXPIRED, "Unknown error"},
        {CKR_FUNCTION_REJECTED, "Unknown error"},
        {CKR_VENDOR_DEFINED + 1, "Unknown error"},
        {0x7777, "Unknown error"},
    };
    for (const auto &c : cases) EXPECT_STREQ(keyport::rv_name(c.rv), c.name) << c.rv;
}

}  // namespace
