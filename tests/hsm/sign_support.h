// Shared pieces of the generation, DNSKEY and signing tests: a library
// opened on a private SoftHSM token (directly or through the test module),
// owning pointers for library and ldns records, RRsets, and verification of
// RRSIGs against the DNSKEY the library built.
#ifndef VLM_TESTS_HSM_SIGN_SUPPORT_H
#define VLM_TESTS_HSM_SIGN_SUPPORT_H

// Standard headers before ldns: its common.h defines bool macros otherwise.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hsm/internal.h"
#include "hsm/keyport.h"
#include "tests/fixtures/dns_records.h"
#include "tests/fixtures/softhsm_fixture.h"

namespace sign_test {

using keyport::byte_vector;

using keyport::buffer_ptr;
using keyport::key_info_ptr;
using keyport::key_ptr;
using keyport::key_table;
using keyport::repository_ptr;
using keyport::rr_list_ptr;
using keyport::rr_ptr;
using keyport::sign_params_ptr;
using keyport::text_ptr;

inline constexpr const char *kRepository = "repo";
inline constexpr const char *kTokenLabel = "signing";
inline constexpr const char *kPin = "1234";

// Key types the tests make, by name.
enum class key_kind { rsa1024, rsa2048, rsa4096, dsa1024, gost, p256, p384, ed25519, ed448 };
const char *kind_name(key_kind kind);
keyport_key *generate(hsm_context *ctx, key_kind kind);

// The library opened on one repository; ctx_ is a context of its own.
class KeyportTest : public vlm_test::SoftHsmTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Opens the library; module defaults to SoftHSM itself.
    void open(const char *module = nullptr, bool keep_public_key = true, bool extractable = false);

    // The pending error as "action: message", or "" when none is pending.
    std::string error();
    // Raw two-step attribute read through the library's own session.
    std::optional<byte_vector> attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type);
    CK_FUNCTION_LIST_PTR p11() const;
    CK_SESSION_HANDLE session() const;

    sign_params_ptr params(uint32_t alg, const char *signer = "example.com.", uint16_t flags = 256);
    rr_ptr dnskey(const keyport_key *key, const hsm_sign_params *params);

    hsm_context *ctx_ = nullptr;
    repository_ptr repository_;
};

using vlm_test::a_rrset;
using vlm_test::verify;
ldns_rr *rr_from_text(const char *text);
// The data an RRSIG signs, built independently by ldns from the RRSIG's
// fields and the RRset in canonical form.
byte_vector signed_data(const ldns_rr_list *rrset, const ldns_rr *rrsig);
byte_vector rdf_bytes(const ldns_rdf *rdf);
byte_vector sha256(const byte_vector &data);

}  // namespace sign_test

#endif
