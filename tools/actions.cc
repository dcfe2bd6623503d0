#include "tools/actions.h"

#include <cstdio>
#include <cstdlib>

#include <ldns/ldns.h>

#include "hsm/owners.h"

namespace {

// The sample RRset: its owner lies directly below the signer's zone.
constexpr const char *kZone = "example.com.";
constexpr const char *kSampleRecords[] = {
    "www.example.com. IN A 123.123.123.123",
    "www.example.com. IN A 124.124.124.124",
};
constexpr unsigned long kGeneratedKeyBits = 1024;
constexpr uint32_t kSignAlgorithm = LDNS_RSASHA1;

using keyport::key_ptr;
using keyport::key_table;
using keyport::rr_list_ptr;
using keyport::rr_ptr;
using keyport::sign_params_ptr;
using keyport::text_ptr;

key_ptr generate_key(hsm_context *ctx) {
    key_ptr key(hsm_generate_rsa_key(ctx, "default", kGeneratedKeyBits));
    if (key == nullptr) {
        std::printf("Error creating key, bad token name?\n");
        hsm_print_error(ctx);
        return nullptr;
    }
    std::printf("\nCreated key!\n");
    hsm_print_key(ctx, key.get());
    std::printf("\n");
    return key;
}

// Walks the listed keys until one can be found again by its ID; that fresh
// copy is the key used. The listed keys themselves are all freed with the
// list, walked or not.
key_ptr find_usable_key(hsm_context *ctx) {
    key_table listed;
    listed.keys = hsm_list_keys(ctx, &listed.count);
    std::printf("Found %u keys\n", static_cast<unsigned>(listed.count));

    key_ptr usable;
    for (size_t i = 0; listed.keys != nullptr && i < listed.count && usable == nullptr; i++) {
        std::printf("\nFound key!\n");
        hsm_print_key(ctx, listed.keys[i]);
        text_ptr id(hsm_get_key_id(ctx, listed.keys[i]));
        if (id == nullptr) {
            std::printf("Got no key ID (broken key?), skipped...\n");
            continue;
        }
        std::printf("Using key ID: %s\n", id.get());
        usable.reset(hsm_find_key_by_id(ctx, id.get()));
        std::printf("ptr: 0x%p\n", static_cast<void *>(usable.get()));
    }
    if (usable == nullptr) std::printf("Failed to find useful key\n");
    return usable;
}

rr_list_ptr sample_rrset() {
    rr_list_ptr rrset(ldns_rr_list_new());
    if (rrset == nullptr) return nullptr;
    for (const char *text : kSampleRecords) {
        ldns_rr *rr = nullptr;
        if (ldns_rr_new_frm_str(&rr, text, 0, nullptr, nullptr) != LDNS_STATUS_OK) continue;
        if (!ldns_rr_list_push_rr(rrset.get(), rr)) ldns_rr_free(rr);
    }
    return rrset;
}

// Signs the sample RRset with key and prints RRset, RRSIG and DNSKEY.
// False when signing failed (the error has been printed).
bool sign_sample(hsm_context *ctx, keyport_key *key) {
    std::printf("\nSigning with:\n");
    hsm_print_key(ctx, key);
    std::printf("\n");

    rr_list_ptr rrset = sample_rrset();
    sign_params_ptr params(hsm_sign_params_new());
    if (params != nullptr) {
        params->alg = kSignAlgorithm;
        params->signer = ldns_rdf_new_frm_str(LDNS_RDF_TYPE_DNAME, kZone);
    }
    rr_ptr dnskey(params != nullptr ? hsm_get_dnskey(ctx, key, params.get()) : nullptr);
    // A key whose DNSKEY cannot be built gets no key tag; signing then
    // reports its own failure.
    if (params != nullptr && dnskey != nullptr) params->key_tag = ldns_calc_keytag(dnskey.get());

    rr_ptr rrsig(hsm_sign_rrset(ctx, rrset.get(), key, params.get()));
    if (rrsig == nullptr) {
        hsm_print_error(ctx);
        return false;
    }
    ldns_rr_list_print(stdout, rrset.get());
    ldns_rr_print(stdout, rrsig.get());
    ldns_rr_print(stdout, dnskey.get());
    return true;
}

void delete_key(hsm_context *ctx, keyport_key *key) {
    std::printf("\nDelete key:\n");
    hsm_print_key(ctx, key);
    int result = hsm_remove_key(ctx, key);
    std::printf("Deleted key. Result: %d\n", result);
    std::printf("\n");
}

}  // namespace

std::optional<int> run_actions(hsm_context *ctx, const probe_actions &actions) {
    key_ptr key;
    if (actions.generate) {
        key = generate_key(ctx);
        if (key == nullptr) return kExitNoKey;
    } else if (actions.sign || actions.remove) {
        key = find_usable_key(ctx);
        if (key == nullptr) return kExitNoKey;
    }

    if (actions.sign && key != nullptr && !sign_sample(ctx, key.get())) return kExitSignFailed;
    if (actions.remove && key != nullptr) delete_key(ctx, key.get());
    key.reset();

    if (actions.random) {
        std::printf("random 32: %u\n", hsm_random32(ctx));
        std::printf("random 64: %llu\n", static_cast<unsigned long long>(hsm_random64(ctx)));
    }
    return std::nullopt;
}
