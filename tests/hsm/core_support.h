// Shared pieces of the library-core tests: repository lists, the library
// opened on private SoftHSM tokens, key pairs made directly through PKCS#11
// (generation proper is tested elsewhere), and captured output.
#ifndef VLM_TESTS_HSM_CORE_SUPPORT_H
#define VLM_TESTS_HSM_CORE_SUPPORT_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hsm/internal.h"
#include "hsm/keyport.h"
#include "tests/fixtures/hex.h"
#include "tests/fixtures/softhsm_fixture.h"

namespace core_test {

using keyport::byte_vector;

using keyport::context_ptr;
using keyport::key_info_ptr;
using keyport::key_ptr;
using keyport::key_table;
using keyport::repository_ptr;
using keyport::text_ptr;

struct repository_spec {
    std::string name;
    std::string module;
    std::string label;
    const char *pin = "1234";  // nullptr: none configured
};

// A repository list in the given order.
repository_ptr repositories(const std::vector<repository_spec> &repos);

// The pending error of ctx (nullptr: the global one) as "action: message",
// or "" when none is pending. Reading clears it.
std::string take_error(hsm_context *ctx = nullptr);

// Key pairs made through the library's own session of the repository; an
// empty id makes objects without CKA_ID.
struct key_pair {
    CK_OBJECT_HANDLE private_handle = 0;
    CK_OBJECT_HANDLE public_handle = 0;
};
key_pair make_ec_pair(const hsm_session *session, const byte_vector &id, bool p384 = false);
key_pair make_rsa_pair(const hsm_session *session, const byte_vector &id, CK_ULONG bits);
// curve: "edwards25519" or "edwards448".
key_pair make_edwards_pair(const hsm_session *session, const byte_vector &id,
                           const std::string &curve);
// A DSA private key object with a prime of prime_length bytes (no public
// object).
CK_OBJECT_HANDLE make_dsa_private(const hsm_session *session, const byte_vector &id,
                                  size_t prime_length);
// An RSA private key object with this modulus and no public object.
CK_OBJECT_HANDLE make_rsa_private(const hsm_session *session, const byte_vector &id,
                                  const byte_vector &modulus);
// An EC P-256 private and public object pair made with C_CreateObject as
// session objects (fast: no key generation, no files), same ID on both.
key_pair make_session_pair(const hsm_session *session, const byte_vector &id);
void destroy_object(const hsm_session *session, CK_OBJECT_HANDLE object);

// Lowercase hex of bytes, and an ID of 16 bytes made from n.
using vlm_test::hex;
byte_vector id_of(uint32_t n);

// Standard output / error written while `body` runs.
std::string capture_stdout(const std::function<void()> &body);
std::string capture_stderr(const std::function<void()> &body);

// A fresh token store per test; the library is closed after each test.
class CoreTest : public vlm_test::SoftHsmTest {
  protected:
    void TearDown() override;

    // hsm_open2 on SoftHSM tokens with these labels (repositories "repo0",
    // "repo1", ... in that order, PIN "1234"); asserts success.
    void open_tokens(const std::vector<std::string> &labels);
    // The session of the global context for the repository.
    const hsm_session *session(const char *repository = "repo0");
};

}  // namespace core_test

#endif
