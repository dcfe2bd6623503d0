// The token fixture itself: a private store whose token a PKCS#11 session
// can be opened and logged in on.
#include <dlfcn.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include "common/owned.h"
#include "tests/fixtures/softhsm_fixture.h"

namespace {

// Checks that the fixture's store shows exactly one initialized token, with the given label, on
// which user login refuses a wrong PIN and takes the right one. The calls run in the order PKCS#11
// requires: load the module, get its function list, initialize, list slots, open a session, log in
// and out, close, finalize.
class SoftHsmFixtureTest : public vlm_test::SoftHsmTest {};

TEST_F(SoftHsmFixtureTest, OpensAndLogsInOnAPrivateToken) {
    store_.init_token("fixture-token", "4321");

    // library calls dlclose when it goes out of scope, so the module is unloaded even when an
    // ASSERT returns early.
    vlm::owned<void, dlclose> library(dlopen(vlm_test::softhsm_module(), RTLD_NOW));
    ASSERT_NE(library, nullptr) << dlerror();
    auto get_list =
        reinterpret_cast<CK_C_GetFunctionList>(dlsym(library.get(), "C_GetFunctionList"));
    ASSERT_NE(get_list, nullptr);
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    ASSERT_EQ(get_list(&p11), CKR_OK);

    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    ASSERT_EQ(p11->C_Initialize(&args), CKR_OK);

    CK_ULONG count = 0;
    // A null buffer only reports the slot count. The second call fills the vector and updates
    // count.
    ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    std::vector<CK_SLOT_ID> slots(count);
    ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, slots.data(), &count), CKR_OK);

    // The store holds exactly our token (plus SoftHSM's free slot).
    CK_SLOT_ID found = 0;
    int matches = 0;
    for (CK_ULONG i = 0; i < count; i++) {
        CK_TOKEN_INFO info;
        ASSERT_EQ(p11->C_GetTokenInfo(slots[i], &info), CKR_OK);
        if (!(info.flags & CKF_TOKEN_INITIALIZED)) continue;
        // The token label is 32 blank-padded bytes with no terminator. The extra zero byte makes
        // it a C string, so "fixture-token" (13 characters) is compared with its 19 trailing
        // spaces.
        char label[33] = {};
        std::memcpy(label, info.label, 32);
        EXPECT_STREQ(label, "fixture-token                   ");
        found = slots[i];
        matches++;
    }
    ASSERT_EQ(matches, 1);

    CK_SESSION_HANDLE session;
    ASSERT_EQ(
        p11->C_OpenSession(found, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
        CKR_OK);
    CK_UTF8CHAR wrong[] = {'0', '0', '0', '0'};
    // The wrong PIN goes first, so the later success shows the PIN is really checked.
    EXPECT_EQ(p11->C_Login(session, CKU_USER, wrong, sizeof wrong), CKR_PIN_INCORRECT);
    CK_UTF8CHAR pin[] = {'4', '3', '2', '1'};
    EXPECT_EQ(p11->C_Login(session, CKU_USER, pin, sizeof pin), CKR_OK);
    EXPECT_EQ(p11->C_Logout(session), CKR_OK);
    EXPECT_EQ(p11->C_CloseSession(session), CKR_OK);
    EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
}

}  // namespace
