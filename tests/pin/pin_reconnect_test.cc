// Reconnecting a token whose PIN comes only from the shared PIN store: the
// library never keeps a PIN a callback gave it, so hsm_reconnect asks
// hsm_check_pin again, which serves it from the store.
#include <dlfcn.h>

#include <string>

#include <gtest/gtest.h>

#include "hsm/internal.h"
#include "hsm/keyport.h"
#include "tests/pin/pin_test_support.h"

namespace {

using pin_test::take_error;
using pin_test::write_slot;

class PinReconnectTest : public pin_test::PinRepositoryTest {
  protected:
    // Finalizes SoftHSM under the library, as a restarted token leaves it.
    void lose_module_state() {
        vlm::owned<void, dlclose> library(dlopen(vlm_test::softhsm_module(), RTLD_NOW));
        CK_FUNCTION_LIST_PTR p11 = nullptr;
        reinterpret_cast<CK_C_GetFunctionList>(dlsym(library.get(), "C_GetFunctionList"))(&p11);
        ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    }
};

TEST_F(PinReconnectTest, ThePinComesFromTheStoreAgain) {
    write_slot(0, "1234");
    ASSERT_EQ(hsm_open2(repository_.get(), hsm_check_pin), HSM_RC_OK) << take_error();
    keyport::context_ptr ctx(hsm_create_context());
    keyport::key_ptr key(hsm_generate_ecdsa_key(ctx.get(), "repo", "P-256"));
    ASSERT_NE(key, nullptr);
    lose_module_state();

    // Without a callback there is no PIN: the callback's was not kept.
    EXPECT_EQ(hsm_reconnect(nullptr), HSM_RC_FAILURE);
    EXPECT_EQ(take_error(), "hsm_reconnect(): No pin or callback function");
    // An empty store sends the user to the login tool.
    write_slot(0, "");
    EXPECT_EQ(hsm_reconnect(hsm_check_pin), HSM_RC_BAD_PIN);
    EXPECT_EQ(take_error(),
              "hsm_check_pin(): No PIN in shared memory. Please login with \"vlm-hsmutil login\"");
    EXPECT_EQ(hsm_reconnect_context(ctx.get()), HSM_RC_FAILURE);
    keyport::text_ptr(hsm_get_error(ctx.get()));

    write_slot(0, "1234");
    ASSERT_EQ(hsm_reconnect(hsm_check_pin), HSM_RC_OK) << take_error();
    ASSERT_EQ(hsm_reconnect_context(ctx.get()), HSM_RC_OK);
    keyport::sign_params_ptr params(hsm_sign_params_new());
    params->alg = LDNS_ECDSAP256SHA256;
    params->signer = ldns_rdf_new_frm_str(LDNS_RDF_TYPE_DNAME, "example.com.");
    EXPECT_NE(keyport::rr_ptr(hsm_get_dnskey(ctx.get(), key.get(), params.get())), nullptr);
    EXPECT_EQ(take_error(), "");
    ctx.reset();
    hsm_close();
}

}  // namespace
