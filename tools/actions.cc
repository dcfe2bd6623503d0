#include "tools/actions.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <ldns/ldns.h>

namespace {

// The sample RRset: its owner lies directly below the signer's zone.
constexpr const char *kZone = "example.com.";
constexpr const char *kSampleRecords[] = {
    "www.example.com. IN A 123.123.123.123",
    "www.example.com. IN A 124.124.124.124",
};
constexpr unsigned long kGeneratedKeyBits = 1024;
constexpr uint32_t kSignAlgorithm = LDNS_RSASHA1;

struct KeyFree {
    void operator()(keyport_key *key) const { keyport_key_free(key); }
};
using Key = std::unique_ptr<keyport_key, KeyFree>;

struct LdnsFree {
    void operator()(ldns_rr *rr) const { ldns_rr_free(rr); }
    void operator()(ldns_rr_list *list) const { ldns_rr_list_deep_free(list); }
};
using Record = std::unique_ptr<ldns_rr, LdnsFree>;
using RecordList = std::unique_ptr<ldns_rr_list, LdnsFree>;

struct SignParamsFree {
    void operator()(hsm_sign_params *params) const { hsm_sign_params_free(params); }
};
using SignParams = std::unique_ptr<hsm_sign_params, SignParamsFree>;

struct KeyListFree {
    size_t count;
    void operator()(keyport_key **keys) const { keyport_key_list_free(keys, count); }
};

Key generate_key(hsm_context *ctx) {
    Key key(hsm_generate_rsa_key(ctx, "default", kGeneratedKeyBits));
    if (!key) {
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
Key find_usable_key(hsm_context *ctx) {
    size_t count = 0;
    keyport_key **listed = hsm_list_keys(ctx, &count);
    std::unique_ptr<keyport_key *, KeyListFree> keys(listed, KeyListFree{listed ? count : 0});
    std::printf("Found %u keys\n", static_cast<unsigned>(count));

    Key usable;
    for (size_t i = 0; keys && i < count && !usable; i++) {
        std::printf("\nFound key!\n");
        hsm_print_key(ctx, keys.get()[i]);
        char *id = hsm_get_key_id(ctx, keys.get()[i]);
        if (id == nullptr) {
            std::printf("Got no key ID (broken key?), skipped...\n");
            continue;
        }
        std::printf("Using key ID: %s\n", id);
        usable.reset(hsm_find_key_by_id(ctx, id));
        std::printf("ptr: 0x%p\n", static_cast<void *>(usable.get()));
        std::free(id);
    }
    if (!usable) std::printf("Failed to find useful key\n");
    return usable;
}

RecordList sample_rrset() {
    RecordList rrset(ldns_rr_list_new());
    if (!rrset) return nullptr;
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

    RecordList rrset = sample_rrset();
    SignParams params(hsm_sign_params_new());
    if (params) {
        params->alg = kSignAlgorithm;
        params->signer = ldns_rdf_new_frm_str(LDNS_RDF_TYPE_DNAME, kZone);
    }
    Record dnskey(params ? hsm_get_dnskey(ctx, key, params.get()) : nullptr);
    // A key whose DNSKEY cannot be built gets no key tag; signing then
    // reports its own failure.
    if (params && dnskey) params->key_tag = ldns_calc_keytag(dnskey.get());

    Record rrsig(hsm_sign_rrset(ctx, rrset.get(), key, params.get()));
    if (!rrsig) {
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
    Key key;
    if (actions.generate) {
        key = generate_key(ctx);
        if (!key) return 1;
    } else if (actions.sign || actions.remove) {
        key = find_usable_key(ctx);
        if (!key) return 1;
    }

    if (actions.sign && key && !sign_sample(ctx, key.get())) return 255;
    if (actions.remove && key) delete_key(ctx, key.get());
    key.reset();

    if (actions.random) {
        std::printf("random 32: %u\n", hsm_random32(ctx));
        std::printf("random 64: %llu\n", static_cast<unsigned long long>(hsm_random64(ctx)));
    }
    return std::nullopt;
}
