// keyportctl logout: the PIN store cleared through keyport.
#include "hsm/hsm_pin.h"
#include "hsm/keyport.h"
#include "hsm/owners.h"
#include "tools/keyportctl_commands.h"
#include "tools/keyportctl_output.h"

namespace keyportctl {

int run_logout(const invocation &) {
    // keyport records why the store could not be cleared in its global
    // context, which only an open makes: opened on no repository (which it
    // refuses, leaving the context), the refusal taken off, so that the
    // error read after logging out is the logout's own.
    hsm_open2(nullptr, nullptr);
    keyport::text_ptr refusal(hsm_get_error(nullptr));
    const int result = hsm_logout_pin();
    keyport::text_ptr error(hsm_get_error(nullptr));
    hsm_close();
    if (result != HSM_RC_OK) {
        return fail(format("cannot clear the PIN store: %s",
                           error != nullptr ? error.get() : "hsm_logout_pin() failed"));
    }
    return kSuccess;
}

}  // namespace keyportctl
