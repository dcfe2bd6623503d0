// Configuration files and expected output pieces shared by the tokenprobe
// tests.
#ifndef VLM_TESTS_TOOLS_PROBE_FIXTURE_H
#define VLM_TESTS_TOOLS_PROBE_FIXTURE_H

#include <optional>
#include <string>
#include <vector>

#include "tests/fixtures/softhsm_fixture.h"
#include "tests/tools/probe_runner.h"

namespace vlm_test {

// One <Repository> element; a missing pin leaves out the PIN element and
// `extra` is put in as it is (flag elements, repeated elements).
std::string repository_xml(const std::string &name, const std::string &label,
                           const std::optional<std::string> &pin, const std::string &extra = "");

// A whole configuration file around these <Repository> elements.
std::string configuration_xml(const std::string &repositories);

// Template of one session as hsm_print_ctx prints it.
std::string session_template(const std::string &repository, const std::string &label);

// Template of one key as hsm_print_key prints it; public_handle is "{n}" or
// "NULL".
std::string key_template(const std::string &repository, const std::string &public_handle = "{n}",
                         const std::string &bits = "1024");

// The record lines of tokenprobe's output (owner in the sample zone).
struct record_lines {
    std::vector<std::string> rrset;
    std::string rrsig;
    std::string dnskey;
};
record_lines printed_records(const std::string &out);

// Parses the printed records with ldns and checks the RRSIG over the RRset
// against the DNSKEY; an empty text when it verifies, else what failed.
std::string verify_printed_signature(const record_lines &records);

struct key_flags {
    bool extractable;
    bool sensitive;
};
// CKA_EXTRACTABLE and CKA_SENSITIVE of every private key on the token,
// read straight from SoftHSM.
std::vector<key_flags> private_key_flags(const std::string &label, const std::string &pin);

// A fresh token store with the token "probe-token" (PIN 1234) and helpers to
// write configuration files into it.
class TokenprobeTest : public SoftHsmTest {
  protected:
    static constexpr const char *kLabel = "probe-token";
    static constexpr const char *kPin = "1234";

    void SetUp() override { store_.init_token(kLabel, kPin); }

    // Writes a configuration file into the store's folder; its path.
    std::string write_config(const std::string &name, const std::string &xml);
    // The configuration of one repository "default" on the token.
    std::string default_config();
};

}  // namespace vlm_test

#endif
