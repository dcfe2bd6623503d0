// The pending-error protocol and the names of PKCS#11 results.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/hsm/core_support.h"
#include "tests/p11shim/p11shim_client.h"

namespace {

using core_test::capture_stderr;
using core_test::repository_ptr;
using core_test::take_error;
using core_test::text_ptr;

// The first failure recorded stays pending until it is read. A later hsm_ctx_set_error or failing
// check_rv leaves both its text and its code in place. Reading it empties the slot, so the next
// failure is recorded again.
TEST(ErrorTest, FirstFailureWinsUntilRead) {
    hsm_context ctx{};
    // A zero-initialised context has nothing pending, so reading it gives an empty string rather
    // than failing.
    EXPECT_EQ(take_error(&ctx), "");

    hsm_ctx_set_error(&ctx, HSM_RC_FAILURE, "first()", "value %d", 1);
    hsm_ctx_set_error(&ctx, HSM_RC_BAD_PIN, "second()", "value %d", 2);
    // check_rv returns 1 for any result other than CKR_OK, whether or not the context had room to
    // record it.
    EXPECT_EQ(keyport::check_rv(&ctx, CKR_DEVICE_ERROR, "third"), 1);
    EXPECT_EQ(ctx.error, HSM_RC_FAILURE);
    EXPECT_EQ(take_error(&ctx), "first(): value 1");
    EXPECT_EQ(take_error(&ctx), "");

    // Once read, the next failure is recorded again.
    EXPECT_EQ(keyport::check_rv(&ctx, CKR_OK, "ok"), 0);
    EXPECT_EQ(take_error(&ctx), "");
    EXPECT_EQ(keyport::check_rv(&ctx, CKR_PIN_INCORRECT, "Login"), 1);
    // The pending code of a failed check_rv is the CK_RV itself, not one of the HSM_RC values.
    EXPECT_EQ(ctx.error, static_cast<int>(CKR_PIN_INCORRECT));
    EXPECT_EQ(take_error(&ctx), "Login: CKR_PIN_INCORRECT");
}

TEST(ErrorTest, MissingPartsAndLongMessages) {
    hsm_context ctx{};
    // A null place and an empty message are both replaced, giving "unknown(): unknown error".
    hsm_ctx_set_error(&ctx, -1, nullptr, "%s", "");
    EXPECT_EQ(take_error(&ctx), "unknown(): unknown error");

    // The 700-character message is stored cut to 511 characters. The whole text read back is also
    // 511 characters, so the "where(): " prefix takes 9 of them from the message.
    std::string long_text(700, 'x');
    hsm_ctx_set_error(&ctx, -1, "where()", "%s", long_text.c_str());
    EXPECT_EQ(std::string(ctx.error_message), std::string(511, 'x'));
    std::string text = take_error(&ctx);
    EXPECT_EQ(text.size(), 511u);
    EXPECT_EQ(text.substr(0, 9), "where(): ");

    // Null contexts are ignored; the CK_RV is kept in 32 bits.
    hsm_ctx_set_error(nullptr, -1, "x", "y");
    // Even with no context to record into, a failing result still returns 1.
    EXPECT_EQ(keyport::check_rv(nullptr, CKR_GENERAL_ERROR, "x"), 1);
    EXPECT_EQ(keyport::check_rv(&ctx, CKR_VENDOR_DEFINED | 5, "Vendor"), 1);
    // CKR_VENDOR_DEFINED | 5 is 0x80000005, which goes into the int error field. It only compares
    // equal once cast back to 32 unsigned bits.
    EXPECT_EQ(static_cast<uint32_t>(ctx.error), 0x80000005u);
    EXPECT_EQ(take_error(&ctx), "Vendor: Unknown error (0x80000005)");
}

TEST(ErrorTest, NullContextMeansTheGlobalOne) {
    // This holds only if no earlier test left a global context set.
    EXPECT_EQ(_hsm_ctx, nullptr);
    EXPECT_EQ(text_ptr(hsm_get_error(nullptr)), nullptr);

    hsm_context global{};
    _hsm_ctx = &global;
    hsm_ctx_set_error(&global, HSM_RC_NO_REPOSITORY, "hsm_open2()", "No repositories found");
    // A null context makes take_error read the pending error of _hsm_ctx.
    EXPECT_EQ(take_error(nullptr), "hsm_open2(): No repositories found");
    // Cleared so that no later test finds a global context pointing at this ended stack object.
    _hsm_ctx = nullptr;
}

TEST(ErrorTest, PrintErrorWritesToStandardError) {
    hsm_context ctx{};
    // With nothing pending, the printer still writes a line: "Unknown error".
    EXPECT_EQ(capture_stderr([&] { hsm_print_error(&ctx); }), "Unknown error\n");
    hsm_ctx_set_error(&ctx, -1, "act()", "msg %s", "here");
    EXPECT_EQ(capture_stderr([&] { hsm_print_error(&ctx); }), "act(): msg here\n");
    // Printing consumes the pending error, leaving the code back at 0.
    EXPECT_EQ(ctx.error, 0);
}

// Every result of PKCS#11 3.0 has its name; only codes outside it are
// unknown.
TEST(ErrorTest, ResultNames) {
    // Each row pairs a result code with the exact text rv_name must return for it.
    const struct {
        CK_RV rv;
        const char *name;
    } cases[] = {
        {CKR_OK, "CKR_OK"},
        {CKR_CANCEL, "CKR_CANCEL"},
        {CKR_HOST_MEMORY, "CKR_HOST_MEMORY"},
        {CKR_ARGUMENTS_BAD, "CKR_ARGUMENTS_BAD"},
        {CKR_ATTRIBUTE_TYPE_INVALID, "CKR_ATTRIBUTE_TYPE_INVALID"},
        {CKR_ACTION_PROHIBITED, "CKR_ACTION_PROHIBITED"},
        {CKR_FUNCTION_CANCELED, "CKR_FUNCTION_CANCELED"},
        {CKR_KEY_UNEXTRACTABLE, "CKR_KEY_UNEXTRACTABLE"},
        {CKR_OBJECT_HANDLE_INVALID, "CKR_OBJECT_HANDLE_INVALID"},
        {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT"},
        {CKR_PIN_EXPIRED, "CKR_PIN_EXPIRED"},
        {CKR_PIN_LOCKED, "CKR_PIN_LOCKED"},
        {CKR_SESSION_EXISTS, "CKR_SESSION_EXISTS"},
        {CKR_SESSION_READ_WRITE_SO_EXISTS, "CKR_SESSION_READ_WRITE_SO_EXISTS"},
        {CKR_UNWRAPPING_KEY_HANDLE_INVALID, "CKR_UNWRAPPING_KEY_HANDLE_INVALID"},
        {CKR_USER_TOO_MANY_TYPES, "CKR_USER_TOO_MANY_TYPES"},
        {CKR_WRAPPING_KEY_TYPE_INCONSISTENT, "CKR_WRAPPING_KEY_TYPE_INCONSISTENT"},
        {CKR_RANDOM_SEED_NOT_SUPPORTED, "CKR_RANDOM_SEED_NOT_SUPPORTED"},
        {CKR_CURVE_NOT_SUPPORTED, "CKR_CURVE_NOT_SUPPORTED"},
        {CKR_STATE_UNSAVEABLE, "CKR_STATE_UNSAVEABLE"},
        {CKR_CRYPTOKI_NOT_INITIALIZED, "CKR_CRYPTOKI_NOT_INITIALIZED"},
        {CKR_CRYPTOKI_ALREADY_INITIALIZED, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
        {CKR_MUTEX_NOT_LOCKED, "CKR_MUTEX_NOT_LOCKED"},
        {CKR_NEXT_OTP, "CKR_NEXT_OTP"},
        // p11-kit's values for these five, and the ones of the OASIS headers.
        {CKR_EXCEEDED_MAX_ITERATIONS, "CKR_EXCEEDED_MAX_ITERATIONS"},
        {CKR_PIN_TOO_WEAK, "CKR_PIN_TOO_WEAK"},
        {0x1b5, "CKR_EXCEEDED_MAX_ITERATIONS"},
        {0x1b8, "CKR_PIN_TOO_WEAK"},
        {0x1b9, "CKR_PUBLIC_KEY_INVALID"},
        {CKR_FUNCTION_REJECTED, "CKR_FUNCTION_REJECTED"},
        {0x201, "CKR_TOKEN_RESOURCE_EXCEEDED"},
        {0x202, "CKR_OPERATION_CANCEL_FAILED"},
        {CKR_VENDOR_DEFINED, "CKR_VENDOR_DEFINED"},
        // Codes outside the standard.
        {0x4, "Unknown error"},
        {0x1b2, "Unknown error"},
        {0x7777, "Unknown error"},
        {CKR_VENDOR_DEFINED + 1, "Unknown error"},
    };
    // The code is streamed on failure because the name rv_name got wrong cannot identify the case.
    for (const auto &c : cases) EXPECT_STREQ(keyport::rv_name(c.rv), c.name) << c.rv;
}

// A recorded failure names its result, and shows a code without a name in
// full, beyond the 32 bits the pending code keeps.
TEST(ErrorTest, RecordedResultsShowUnknownCodes) {
    // Each row is a result passed to check_rv and the full pending text it must produce.
    const struct {
        CK_RV rv;
        const char *text;
    } cases[] = {
        {CKR_PIN_LOCKED, "Login: CKR_PIN_LOCKED"},
        {0x202, "Login: CKR_OPERATION_CANCEL_FAILED"},
        {0x8000abcd, "Login: Unknown error (0x8000abcd)"},
        {0x7777, "Login: Unknown error (0x7777)"},
        {0x1000000a4, "Login: Unknown error (0x1000000a4)"},
    };
    // A fresh context per row, so the first-failure-wins rule cannot keep an earlier row's text.
    for (const auto &c : cases) {
        hsm_context ctx{};
        EXPECT_EQ(keyport::check_rv(&ctx, c.rv, "Login"), 1);
        EXPECT_EQ(take_error(&ctx), c.text);
    }
}

// A locked PIN says so when a repository is opened through a token that
// reports it (SoftHSM locks no PIN).
class LockedPinTest : public core_test::CoreTest {
  protected:
    // Client of the test module, which forwards to the real token except for the calls it is told
    // to fail.
    vlm_test::p11shim_client shim_;
};

TEST_F(LockedPinTest, OpenNamesTheRefusal) {
    store_.init_token("locked");
    repository_ptr list = core_test::repositories({{"repo0", shim_.path(), "locked"}});
    // Only the login is refused, so every earlier step of the open succeeds and the failure
    // surfaces at session setup.
    shim_.fail("C_Login", CKR_PIN_LOCKED);
    EXPECT_EQ(hsm_open2(list.get(), nullptr), HSM_RC_FAILURE);
    // The text names the session-setup step and the refusal's result name, not the C_Login call
    // itself.
    EXPECT_EQ(take_error(), "hsm_session_init(): CKR_PIN_LOCKED");
}

}  // namespace
