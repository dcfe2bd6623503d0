/*
 * Provides the pieces the tokenprobe tests share: XML configuration text, output templates for
 * sessions and keys, a reader that picks DNS records out of tokenprobe's printed output, an ldns
 * check of the printed signature, and a direct PKCS#11 read of private-key flags. printed_records
 * sorts output lines by record type. verify_printed_signature then parses those same lines again
 * and checks the RRSIG against the DNSKEY. private_key_flags opens its own module and session,
 * apart from the program under test. TokenprobeTest writes configuration files into the token
 * store's folder, so each test's files sit beside its own token.
 */
#include "tests/tools/probe_fixture.h"

#include <optional>
#include <sstream>

#include <ldns/ldns.h>
#include <p11-kit/pkcs11.h>

#include "hsm/owners.h"
#include "tests/fixtures/cryptoki.h"

namespace vlm_test {

namespace {

// Expected signer name of the RRSIG, and one of the two owner prefixes a printed record line may
// start with.
constexpr const char *kZone = "example.com.";
constexpr const char *kOwner = "www.example.com.";

// compare takes at most prefix.size() characters of line. A line shorter than the prefix compares
// as a shorter string, never equal, so the result is false.
bool starts_with(const std::string &line, const std::string &prefix) {
    return line.compare(0, prefix.size(), prefix) == 0;
}

using keyport::rr_list_ptr;
using keyport::rr_ptr;
using keyport::text_ptr;

// Cuts the text at its first ';'. Without one, find gives npos and substr keeps the whole text.
// Returns null when ldns cannot parse the rest; otherwise the smart pointer owns the new record.
rr_ptr parse_rr(const std::string &text) {
    // ldns prints a DNSKEY with a trailing ";{id = ...}" comment.
    std::string record = text.substr(0, text.find(';'));
    ldns_rr *rr = nullptr;
    if (ldns_rr_new_frm_str(&rr, record.c_str(), 0, nullptr, nullptr) != LDNS_STATUS_OK) {
        return nullptr;
    }
    return rr_ptr(rr);
}

}  // namespace

// Children come out in this order: Module, TokenLabel, PIN, then extra, then the closing tag. For
// example, repository_xml("A", "token-a", "1234") gives <Repository
// name="A"><Module>path</Module><TokenLabel>token-a</TokenLabel><PIN>1234</PIN></Repository> and a
// line feed. The values are pasted in as given.
std::string repository_xml(const std::string &name, const std::string &label,
                           const std::optional<std::string> &pin, const std::string &extra) {
    std::string xml = "<Repository name=\"" + name + "\"><Module>" + softhsm_module() +
                      "</Module><TokenLabel>" + label + "</TokenLabel>";
    if (pin) xml += "<PIN>" + *pin + "</PIN>";
    return xml + extra + "</Repository>\n";
}

// Repository elements go inside RepositoryList unchanged, so their order in the file is the
// caller's order.
std::string configuration_xml(const std::string &repositories) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Configuration>\n<RepositoryList>\n" +
           repositories + "</RepositoryList>\n</Configuration>\n";
}

// {ptr} and {n} are placeholders for matches_template. Module path, repository name and label
// appear literally.
std::string session_template(const std::string &repository, const std::string &label) {
    return std::string("\tSession at {ptr}\n\t\tmodule at {ptr} (sym {ptr})\n\t\tmodule path: ") +
           softhsm_module() + "\n\t\trepository name: " + repository +
           "\n\t\ttoken label: " + label + "\n\t\tsess handle: {n}\n";
}

// Only the public handle and size vary. Private handle and id stay placeholders, and the algorithm
// is always RSA.
std::string key_template(const std::string &repository, const std::string &public_handle,
                         const std::string &bits) {
    return "key:\n\tprivkey handle: {n}\n\tpubkey handle: " + public_handle +
           "\n\trepository: " + repository + "\n\talgorithm: RSA\n\tsize: " + bits +
           "\n\tid: {hex}\n";
}

// Keeps only lines that start with one of the two owner names and that ldns parses. Each A line is
// added to rrset in output order. For RRSIG and DNSKEY the last one seen wins. Records of other
// types are dropped.
record_lines printed_records(const std::string &out) {
    record_lines records;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (!starts_with(line, kOwner) && !starts_with(line, kZone)) continue;
        rr_ptr rr = parse_rr(line);
        if (rr == nullptr) continue;
        switch (ldns_rr_get_type(rr.get())) {
            case LDNS_RR_TYPE_A:
                records.rrset.push_back(line);
                break;
            case LDNS_RR_TYPE_RRSIG:
                records.rrsig = line;
                break;
            case LDNS_RR_TYPE_DNSKEY:
                records.dnskey = line;
                break;
            default:
                break;
        }
    }
    return records;
}

// Checks in a fixed order and returns the first failure as text: record parsing, signer name,
// algorithm, key tag, then the cryptographic verification. The key-tag check runs before
// ldns_verify_rrsig, so a DNSKEY that is not the signer's gives that message instead of a bare
// verification error.
std::string verify_printed_signature(const record_lines &records) {
    rr_list_ptr rrset(ldns_rr_list_new());
    for (const std::string &line : records.rrset) {
        rr_ptr rr = parse_rr(line);
        if (rr == nullptr) return "unparsable record: " + line;
        // The list now holds the record pointer, so the smart pointer gives it up rather than
        // freeing it a second time.
        ldns_rr_list_push_rr(rrset.get(), rr.release());
    }
    rr_ptr rrsig = parse_rr(records.rrsig);
    rr_ptr dnskey = parse_rr(records.dnskey);
    if (rrsig == nullptr) return "unparsable RRSIG: " + records.rrsig;
    if (dnskey == nullptr) return "unparsable DNSKEY: " + records.dnskey;

    ldns_rdf *signer = ldns_rr_rrsig_signame(rrsig.get());
    // When the RRSIG has no signer field, signer_name stays empty and the check below reports
    // "signer is " with nothing after it.
    text_ptr signer_text(signer != nullptr ? ldns_rdf2str(signer) : nullptr);
    std::string signer_name = signer_text != nullptr ? signer_text.get() : "";
    if (signer_name != kZone) return "signer is " + signer_name;
    if (ldns_rdf2native_int8(ldns_rr_rrsig_algorithm(rrsig.get())) != LDNS_RSASHA1) {
        return "algorithm is not 5";
    }
    if (ldns_rdf2native_int16(ldns_rr_rrsig_keytag(rrsig.get())) !=
        ldns_calc_keytag(dnskey.get())) {
        return "key tag differs from the DNSKEY's";
    }

    ldns_status verified = ldns_verify_rrsig(rrset.get(), rrsig.get(), dnskey.get());
    if (verified != LDNS_STATUS_OK) {
        return std::string("verification failed: ") + ldns_get_errorstr_by_id(verified);
    }
    return "";
}

// Returns an empty vector both when the token or login fails and when there is no private key, so
// callers cannot tell these apart. A key whose two attributes cannot be read is left out.
std::vector<key_flags> private_key_flags(const std::string &label, const std::string &pin) {
    std::vector<key_flags> flags;
    cryptoki_module cryptoki(softhsm_module());
    std::optional<CK_SLOT_ID> slot = cryptoki.find_token(label);
    CK_SESSION_HANDLE session;
    if (!slot || cryptoki.open_user_session(*slot, pin, &session) != CKR_OK) return flags;
    CK_FUNCTION_LIST_PTR p11 = cryptoki.get();
    CK_OBJECT_CLASS private_class = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE find[] = {{CKA_CLASS, &private_class, sizeof private_class}};
    p11->C_FindObjectsInit(session, find, 1);
    // One C_FindObjects call with room for 16 handles, so at most 16 private keys are seen.
    CK_OBJECT_HANDLE objects[16];
    CK_ULONG found = 0;
    p11->C_FindObjects(session, objects, 16, &found);
    p11->C_FindObjectsFinal(session);
    for (CK_ULONG i = 0; i < found; i++) {
        CK_BBOOL extractable = CK_FALSE;
        CK_BBOOL sensitive = CK_FALSE;
        CK_ATTRIBUTE read[] = {{CKA_EXTRACTABLE, &extractable, sizeof extractable},
                               {CKA_SENSITIVE, &sensitive, sizeof sensitive}};
        if (p11->C_GetAttributeValue(session, objects[i], read, 2) == CKR_OK) {
            flags.push_back({extractable == CK_TRUE, sensitive == CK_TRUE});
        }
    }
    // Logs out before closing the session, then the cryptoki_module object goes out of scope.
    p11->C_Logout(session);
    p11->C_CloseSession(session);
    return flags;
}

// Returns the full path in the store folder, so it can be passed straight to -c. A file of the
// same name is written over.
std::string TokenprobeTest::write_config(const std::string &name, const std::string &xml) {
    std::string path = store_.dir() + "/" + name;
    write_file(path, xml);
    return path;
}

// Rewritten on each call, with label probe-token and PIN 1234 from the fixture constants.
std::string TokenprobeTest::default_config() {
    return write_config("default.xml", configuration_xml(repository_xml("default", kLabel, kPin)));
}

}  // namespace vlm_test
