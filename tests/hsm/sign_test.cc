// RRset signing on a real SoftHSM token: every signature is verified by ldns
// against the DNSKEY the library built. What the token is asked to do, GOST,
// and token failures go through the test module.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "tests/hsm/sign_support.h"
#include "tests/p11shim/p11shim_client.h"

namespace sign_test {
namespace {

// This is 28 days of 86400 seconds: the span after now that TimesComeFromTheClockWhenNotGiven
// expects for an expiration that was not given.
constexpr uint32_t kFourWeeks = 2419200;

// Base for the signing tests. It adds a clock reset on teardown and a helper that ties sign params
// to the DNSKEY built from them.
class SignFixture : public KeyportTest {
  protected:
    void TearDown() override {
        // Sets the clock back to 0 before the base teardown, so a time fixed by one test does not
        // carry into the next.
        time_set_now(0);
        KeyportTest::TearDown();
    }

    // Sign parameters for key with its DNSKEY's key tag.
    sign_params_ptr params_with_tag(const keyport_key *key, uint32_t alg, rr_ptr &dnskey_out) {
        // The DNSKEY is built from the same params, and its computed key tag is written back so
        // the RRSIG carries the tag a validator matches against that DNSKEY. If the DNSKEY could
        // not be built, the tag is left untouched and dnskey_out stays null for the caller to
        // assert on.
        sign_params_ptr p = params(alg);
        dnskey_out = dnskey(key, p.get());
        if (dnskey_out != nullptr) p->key_tag = ldns_calc_keytag(dnskey_out.get());
        return p;
    }
};

struct verify_case {
    const char *name;
    key_kind kind;
    uint8_t alg;
    bool keep_public_key;
    // RSA signatures are as long as the modulus: 1024 bits give 128 bytes and 4096 give 512. ECDSA
    // is r then s at the curve size, so P-256 gives 32 + 32 = 64. DSA is 1 + 20 + 20 = 41.
    size_t signature_length;
};

class SignVerifyTest : public SignFixture, public ::testing::WithParamInterface<verify_case> {};

TEST_P(SignVerifyTest, SignatureVerifiesAgainstTheLibrarysDnskey) {
    const verify_case &c = GetParam();
    open(nullptr, c.keep_public_key);
    key_ptr key(generate(ctx_, c.kind));
    ASSERT_NE(key, nullptr) << error();
    // A public object must exist exactly when keep_public_key asked for one. The rows with false
    // show that signing and the DNSKEY still work without it.
    EXPECT_EQ(key->public_handle != 0, c.keep_public_key);
    rr_ptr dnskey;
    sign_params_ptr p = params_with_tag(key.get(), c.alg, dnskey);
    ASSERT_NE(dnskey, nullptr) << error();

    rr_list_ptr rrset = a_rrset("www.example.com.");
    rr_ptr rrsig(hsm_sign_rrset(ctx_, rrset.get(), key.get(), p.get()));
    ASSERT_NE(rrsig, nullptr) << error();
    EXPECT_EQ(ldns_rdf_size(ldns_rr_rrsig_sig(rrsig.get())), c.signature_length);
    EXPECT_EQ(verify(rrset.get(), rrsig.get(), dnskey.get()), LDNS_STATUS_OK);

    // The check means something: other data does not verify.
    rr_list_ptr other = a_rrset("www.example.com.", 3600);
    // Changes the address of the second record in a separately built RRset. ldns_rr_set_rdf hands
    // back the old rdf, which is freed here. With one record changed, the same RRSIG must no
    // longer verify.
    ldns_rdf_deep_free(ldns_rr_set_rdf(ldns_rr_list_rr(other.get(), 1),
                                       ldns_rdf_new_frm_str(LDNS_RDF_TYPE_A, "192.0.2.99"), 0));
    EXPECT_NE(verify(other.get(), rrsig.get(), dnskey.get()), LDNS_STATUS_OK);
    // A failed verification is reported by ldns, not by the library, so no library error may be
    // pending.
    EXPECT_EQ(error(), "");
}

// The last lambda turns each row's name into the test-name suffix. RsaSha512FullRoom's 512 bytes
// are the longest signature that fits, as SignatureLongerThanItsRoomFailsCleanly shows from the
// other side.
INSTANTIATE_TEST_SUITE_P(
    Algorithms, SignVerifyTest,
    ::testing::Values(verify_case{"RsaMd5", key_kind::rsa1024, 1, true, 128},
                      verify_case{"Dsa", key_kind::dsa1024, 3, true, 41},
                      verify_case{"RsaSha1", key_kind::rsa1024, 5, true, 128},
                      verify_case{"DsaNsec3", key_kind::dsa1024, 6, true, 41},
                      verify_case{"RsaSha1Nsec3", key_kind::rsa2048, 7, true, 256},
                      verify_case{"RsaSha256", key_kind::rsa2048, 8, true, 256},
                      verify_case{"RsaSha256NoPublicObject", key_kind::rsa2048, 8, false, 256},
                      verify_case{"RsaSha1NoPublicObject", key_kind::rsa1024, 5, false, 128},
                      verify_case{"RsaSha512", key_kind::rsa2048, 10, true, 256},
                      verify_case{"RsaSha512FullRoom", key_kind::rsa4096, 10, true, 512},
                      verify_case{"EcdsaP256", key_kind::p256, 13, true, 64},
                      verify_case{"EcdsaP384", key_kind::p384, 14, true, 96},
                      verify_case{"Ed25519", key_kind::ed25519, 15, true, 64},
                      verify_case{"Ed448", key_kind::ed448, 16, true, 114}),
    [](const auto &param) { return std::string(param.param.name); });

class SignTest : public SignFixture {};

TEST_F(SignTest, RrsigFields) {
    open();
    key_ptr key(hsm_generate_eddsa_key(ctx_, kRepository, "edwards25519"));
    ASSERT_NE(key, nullptr);
    rr_ptr dnskey;
    sign_params_ptr p = params_with_tag(key.get(), 15, dnskey);
    ASSERT_NE(dnskey, nullptr);

    struct {
        const char *owner;
        uint8_t labels;
    } const owners[] = {
        {"www.example.com.", 3}, {"*.example.", 1}, {".", 0}, {"*.", 0}, {"a.*.example.", 3}};
    for (const auto &o : owners) {
        SCOPED_TRACE(o.owner);
        // TTL 1234 must appear both as the RRSIG's own TTL and in its original-TTL field.
        rr_list_ptr rrset = a_rrset(o.owner, 1234);
        rr_ptr rrsig(hsm_sign_rrset(ctx_, rrset.get(), key.get(), p.get()));
        ASSERT_NE(rrsig, nullptr) << error();
        ldns_rr *sig = rrsig.get();
        EXPECT_EQ(ldns_rr_get_type(sig), LDNS_RR_TYPE_RRSIG);
        EXPECT_EQ(
            ldns_dname_compare(ldns_rr_owner(sig), ldns_rr_owner(ldns_rr_list_rr(rrset.get(), 0))),
            0);
        EXPECT_EQ(ldns_rr_get_class(sig), LDNS_RR_CLASS_IN);
        EXPECT_EQ(ldns_rr_ttl(sig), 1234u);
        EXPECT_EQ(ldns_rdf2rr_type(ldns_rr_rrsig_typecovered(sig)), LDNS_RR_TYPE_A);
        EXPECT_EQ(ldns_rdf2native_int8(ldns_rr_rrsig_algorithm(sig)), 15);
        EXPECT_EQ(ldns_rdf2native_int8(ldns_rr_rrsig_labels(sig)), o.labels);
        EXPECT_EQ(ldns_rdf2native_int32(ldns_rr_rrsig_origttl(sig)), 1234u);
        // The tag must be the one params_with_tag computed from the DNSKEY, not something the
        // library works out on its own.
        EXPECT_EQ(ldns_rdf2native_int16(ldns_rr_rrsig_keytag(sig)), p->key_tag);
        EXPECT_EQ(ldns_dname_compare(ldns_rr_rrsig_signame(sig), p->signer), 0);
        EXPECT_EQ(verify(rrset.get(), sig, dnskey.get()), LDNS_STATUS_OK);
    }
}

TEST_F(SignTest, TimesComeFromTheClockWhenNotGiven) {
    open();
    key_ptr key(hsm_generate_eddsa_key(ctx_, kRepository, "edwards25519"));
    ASSERT_NE(key, nullptr);
    const int64_t now = 1700000000;
    time_set_now(now);
    struct {
        uint32_t inception, expiration;
        uint32_t want_inception, want_expiration;
    } const cases[] = {
        {0, 0, now, now + kFourWeeks},
        {1600000000, 0, 1600000000, now + kFourWeeks},
        {0, 1800000000, now, 1800000000},
        {1600000000, 1800000000, 1600000000, 1800000000},
    };
    for (const auto &c : cases) {
        sign_params_ptr p = params(15);
        p->sig_inception = c.inception;
        p->sig_expiration = c.expiration;
        rr_list_ptr rrset = a_rrset("example.");
        rr_ptr rrsig(hsm_sign_rrset(ctx_, rrset.get(), key.get(), p.get()));
        ASSERT_NE(rrsig, nullptr) << error();
        // The inception must be typed as a TIME rdf, so ldns prints it as a timestamp rather than
        // a plain number.
        EXPECT_EQ(ldns_rdf_get_type(ldns_rr_rrsig_inception(rrsig.get())), LDNS_RDF_TYPE_TIME);
        EXPECT_EQ(ldns_rdf2native_int32(ldns_rr_rrsig_inception(rrsig.get())), c.want_inception);
        EXPECT_EQ(ldns_rdf2native_int32(ldns_rr_rrsig_expiration(rrsig.get())), c.want_expiration);
    }
}

TEST_F(SignTest, OwnerNamesAreSignedLoweredAndLeftAsGiven) {
    open();
    key_ptr key(hsm_generate_ecdsa_key(ctx_, kRepository, "P-256"));
    ASSERT_NE(key, nullptr);
    rr_ptr dnskey;
    sign_params_ptr p = params_with_tag(key.get(), 13, dnskey);
    // Mixed-case owner. verify canonicalizes before checking, so the signature only holds if the
    // library signed the lowered name. The loop below shows the caller's records kept their case.
    rr_list_ptr rrset = a_rrset("WWW.Example.COM.");
    rr_ptr rrsig(hsm_sign_rrset(ctx_, rrset.get(), key.get(), p.get()));
    ASSERT_NE(rrsig, nullptr) << error();
    for (size_t i = 0; i < ldns_rr_list_rr_count(rrset.get()); i++) {
        text_ptr owner(ldns_rdf2str(ldns_rr_owner(ldns_rr_list_rr(rrset.get(), i))));
        EXPECT_STREQ(owner.get(), "WWW.Example.COM.");
    }
    EXPECT_EQ(verify(rrset.get(), rrsig.get(), dnskey.get()), LDNS_STATUS_OK);
}

// A validator sorts the RRset it gets and sees each record once: whatever
// order the caller keeps, with names in any case and a record given twice,
// the RRSIG covers that RRset. The caller's list stays as it was given.
TEST_F(SignTest, RecordsAreSignedInCanonicalOrderEachOnce) {
    struct rrset_case {
        const char *name;
        std::vector<const char *> given;     // the caller's list, in its order
        std::vector<const char *> received;  // the RRset a validator gets
    };
    const rrset_case cases[] = {
        {"A shuffled",
         {"www.example.com. 3600 IN A 192.0.2.3", "www.example.com. 3600 IN A 192.0.2.10",
          "www.example.com. 3600 IN A 192.0.2.1", "www.example.com. 3600 IN A 192.0.2.2"},
         {"www.example.com. 3600 IN A 192.0.2.1", "www.example.com. 3600 IN A 192.0.2.2",
          "www.example.com. 3600 IN A 192.0.2.3", "www.example.com. 3600 IN A 192.0.2.10"}},
        {"A reversed",
         {"www.example.com. 3600 IN A 192.0.2.10", "www.example.com. 3600 IN A 192.0.2.3",
          "www.example.com. 3600 IN A 192.0.2.2", "www.example.com. 3600 IN A 192.0.2.1"},
         {"www.example.com. 3600 IN A 192.0.2.1", "www.example.com. 3600 IN A 192.0.2.2",
          "www.example.com. 3600 IN A 192.0.2.3", "www.example.com. 3600 IN A 192.0.2.10"}},
        {"A with a record twice, once with another TTL",
         {"www.example.com. 3600 IN A 192.0.2.2", "www.example.com. 3600 IN A 192.0.2.1",
          "www.example.com. 3600 IN A 192.0.2.2", "www.example.com. 60 IN A 192.0.2.1"},
         {"www.example.com. 3600 IN A 192.0.2.1", "www.example.com. 3600 IN A 192.0.2.2"}},
        // In upper case B sorts before a; in canonical form after it.
        {"NS upper case, reversed",
         {"example.com. 3600 IN NS c.NS.example.com.", "example.com. 3600 IN NS B.ns.example.com.",
          "example.com. 3600 IN NS a.ns.example.com."},
         {"example.com. 3600 IN NS a.ns.example.com.", "example.com. 3600 IN NS b.ns.example.com.",
          "example.com. 3600 IN NS c.ns.example.com."}},
        {"NS twice, in two cases",
         {"Example.COM. 3600 IN NS B.NS.EXAMPLE.COM.", "example.com. 3600 IN NS a.ns.example.com.",
          "example.com. 3600 IN NS b.ns.example.com."},
         {"example.com. 3600 IN NS a.ns.example.com.",
          "example.com. 3600 IN NS b.ns.example.com."}},
        // The preference leads the RDATA: 10 before 5 would be text order.
        {"MX shuffled, upper case",
         {"example.com. 3600 IN MX 10 Mail.Example.COM.",
          "example.com. 3600 IN MX 5 MX.example.com.",
          "example.com. 3600 IN MX 10 BACKUP.example.com.",
          "example.com. 3600 IN MX 10 mail.example.com."},
         {"example.com. 3600 IN MX 5 mx.example.com.",
          "example.com. 3600 IN MX 10 backup.example.com.",
          "example.com. 3600 IN MX 10 mail.example.com."}},
    };
    // Parses each text into a fresh list. A text that fails to parse is reported but skipped, so
    // the remaining records and cases still run.
    const auto rrset_of = [](const std::vector<const char *> &texts) {
        rr_list_ptr rrset(ldns_rr_list_new());
        for (const char *text : texts) {
            ldns_rr *rr = rr_from_text(text);
            EXPECT_NE(rr, nullptr) << text;
            if (rr != nullptr) ldns_rr_list_push_rr(rrset.get(), rr);
        }
        return rrset;
    };
    // Takes a text snapshot of a list, used to show that signing did not reorder, lower or drop
    // any of the caller's records.
    const auto texts_of = [](const ldns_rr_list *rrset) {
        std::vector<std::string> texts;
        for (size_t i = 0; i < ldns_rr_list_rr_count(rrset); i++) {
            text_ptr text(ldns_rr2str(ldns_rr_list_rr(rrset, i)));
            texts.push_back(text.get());
        }
        return texts;
    };

    open();
    // One RSA key signed as algorithm 8 and one P-256 key signed as 13, so ordering is checked for
    // both signature families.
    for (const auto &[kind, alg] :
         {std::pair{key_kind::rsa1024, 8}, std::pair{key_kind::p256, 13}}) {
        key_ptr key(generate(ctx_, kind));
        ASSERT_NE(key, nullptr) << error();
        rr_ptr dnskey;
        sign_params_ptr p = params_with_tag(key.get(), alg, dnskey);
        ASSERT_NE(dnskey, nullptr) << error();
        for (const rrset_case &c : cases) {
            SCOPED_TRACE(std::string(kind_name(kind)) + ": " + c.name);
            rr_list_ptr given = rrset_of(c.given);
            const std::vector<std::string> before = texts_of(given.get());
            rr_ptr rrsig(hsm_sign_rrset(ctx_, given.get(), key.get(), p.get()));
            ASSERT_NE(rrsig, nullptr) << error();
            // The caller's list must read the same after signing. Any sorting, lowering or
            // duplicate removal happens on a copy.
            EXPECT_EQ(texts_of(given.get()), before);
            rr_list_ptr received = rrset_of(c.received);
            // The signature is checked against the RRset a validator would get, sorted and without
            // duplicates, not against the caller's list.
            EXPECT_EQ(verify(received.get(), rrsig.get(), dnskey.get()), LDNS_STATUS_OK);
        }
    }
}

TEST_F(SignTest, RefusedAlgorithmsGiveNullAndRecordNothing) {
    open();
    key_ptr key(hsm_generate_rsa_key(ctx_, kRepository, 1024));
    ASSERT_NE(key, nullptr);
    // The library signs with none of these numbers. 264 is 256 + 8: cut to one byte it would read
    // as 8, which the library does sign, so the whole value must be refused.
    for (uint32_t alg : {0u, 2u, 4u, 9u, 11u, 17u, 253u, 255u, 256u + 8u}) {
        SCOPED_TRACE(alg);
        sign_params_ptr p = params(alg);
        rr_list_ptr rrset = a_rrset("example.");
        EXPECT_EQ(rr_ptr(hsm_sign_rrset(ctx_, rrset.get(), key.get(), p.get())), nullptr);
        // A refused algorithm gives null without recording an error.
        EXPECT_EQ(error(), "");
    }
}

TEST_F(SignTest, BadArguments) {
    open();
    key_ptr key(hsm_generate_eddsa_key(ctx_, kRepository, "edwards25519"));
    ASSERT_NE(key, nullptr);
    sign_params_ptr p = params(15);
    rr_list_ptr rrset = a_rrset("example.");

    // A null key or null params gives null and records nothing.
    EXPECT_EQ(rr_ptr(hsm_sign_rrset(ctx_, rrset.get(), nullptr, p.get())), nullptr);
    EXPECT_EQ(error(), "");
    EXPECT_EQ(rr_ptr(hsm_sign_rrset(ctx_, rrset.get(), key.get(), nullptr)), nullptr);
    EXPECT_EQ(error(), "");
    // error() reads ctx_, not the null context passed here, so only the null result is checked.
    EXPECT_EQ(rr_ptr(hsm_sign_rrset(nullptr, rrset.get(), key.get(), p.get())), nullptr);

    rr_list_ptr empty(ldns_rr_list_new());
    // An empty list and a null list give the same recorded error.
    EXPECT_EQ(rr_ptr(hsm_sign_rrset(ctx_, empty.get(), key.get(), p.get())), nullptr);
    EXPECT_EQ(error(), "hsm_sign_rrset(): Got empty RRset");
    EXPECT_EQ(rr_ptr(hsm_sign_rrset(ctx_, nullptr, key.get(), p.get())), nullptr);
    EXPECT_EQ(error(), "hsm_sign_rrset(): Got empty RRset");

    // Fresh params with only the algorithm set and no signer name. Signing reports the missing
    // signer by name.
    sign_params_ptr unsigned_params(hsm_sign_params_new());
    unsigned_params->alg = 15;
    EXPECT_EQ(rr_ptr(hsm_sign_rrset(ctx_, rrset.get(), key.get(), unsigned_params.get())), nullptr);
    EXPECT_EQ(error(), "hsm_sign_rrset(): Got NULL signer");

    // An unknown key: null, nothing recorded.
    keyport_key stranger{const_cast<char *>("elsewhere"), key->private_handle, 0};
    EXPECT_EQ(rr_ptr(hsm_sign_rrset(ctx_, rrset.get(), &stranger, p.get())), nullptr);
    EXPECT_EQ(error(), "");
}

// More than 512 bytes of signature do not fit; the session stays usable.
TEST_F(SignTest, SignatureLongerThanItsRoomFailsCleanly) {
    open();
    // 4104 bits make a 513-byte RSA signature, one byte over the 512 the library leaves for it.
    // The token answers at the sign-final step.
    key_ptr big(hsm_generate_rsa_key(ctx_, kRepository, 4104));
    ASSERT_NE(big, nullptr) << error();
    sign_params_ptr p = params(8);
    rr_list_ptr rrset = a_rrset("example.");
    EXPECT_EQ(rr_ptr(hsm_sign_rrset(ctx_, rrset.get(), big.get(), p.get())), nullptr);
    EXPECT_EQ(error(), "sign final: CKR_BUFFER_TOO_SMALL");

    // A second key signs on the same context afterwards, showing that the failed operation did not
    // leave the session busy.
    key_ptr small(hsm_generate_ecdsa_key(ctx_, kRepository, "P-256"));
    ASSERT_NE(small, nullptr);
    rr_ptr dnskey;
    sign_params_ptr q = params_with_tag(small.get(), 13, dnskey);
    rr_ptr rrsig(hsm_sign_rrset(ctx_, rrset.get(), small.get(), q.get()));
    ASSERT_NE(rrsig, nullptr) << error();
    EXPECT_EQ(verify(rrset.get(), rrsig.get(), dnskey.get()), LDNS_STATUS_OK);
}

// The DNSSEC DSA signature is T, R, S with T from the key's prime.
TEST_F(SignTest, DsaSignatureCarriesT) {
    open();
    key_ptr key(hsm_generate_dsa_key(ctx_, kRepository, 1024));
    ASSERT_NE(key, nullptr) << error();
    rr_ptr dnskey;
    sign_params_ptr p = params_with_tag(key.get(), 3, dnskey);
    ASSERT_NE(dnskey, nullptr);
    // Several signatures: now and then R or S begins with zero bytes and must
    // keep its place.
    for (int i = 0; i < 8; i++) {
        // A different owner each time, so each signature covers different data.
        rr_list_ptr rrset = a_rrset(("n" + std::to_string(i) + ".example.").c_str());
        rr_ptr rrsig(hsm_sign_rrset(ctx_, rrset.get(), key.get(), p.get()));
        ASSERT_NE(rrsig, nullptr) << error();
        const byte_vector signature = rdf_bytes(ldns_rr_rrsig_sig(rrsig.get()));
        // 41 bytes: one T byte, then R and S at 20 bytes each. A leading zero in R or S must stay
        // in place, so the length does not shrink.
        ASSERT_EQ(signature.size(), 41u);
        // The prime is 64 + 8T bytes long. A 1024-bit prime is 128 bytes, so T = (128 - 64) / 8 =
        // 8.
        EXPECT_EQ(signature[0], 8);
        EXPECT_EQ(verify(rrset.get(), rrsig.get(), dnskey.get()), LDNS_STATUS_OK);
    }
}

// Fixed bytes the test expects at the start of the RSA block, ahead of the digest. Their lengths,
// 15, 19, 19 and 18, appear in the block_length sums below.
const CK_BYTE kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                               0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
const CK_BYTE kSha256Prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const CK_BYTE kSha512Prefix[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
const CK_BYTE kMd5Prefix[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                              0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};

// Hashes the data the way the off-token cases should have. Algorithms 3 and 5 use SHA-1 (20
// bytes), 8 and 13 use SHA-256, 10 uses SHA-512 (64) and 14 uses SHA-384 (48). Any other algorithm
// gets the data back unchanged, which is what Ed25519's token receives.
byte_vector digest_of(uint8_t alg, const byte_vector &data) {
    const auto size = static_cast<unsigned int>(data.size());
    switch (alg) {
        case 3:
        case 5: {
            byte_vector d(20);
            ldns_sha1(data.data(), size, d.data());
            return d;
        }
        case 8:
        case 13:
            return sha256(data);
        case 10: {
            byte_vector d(64);
            ldns_sha512(data.data(), size, d.data());
            return d;
        }
        case 14: {
            byte_vector d(48);
            ldns_sha384(data.data(), size, d.data());
            return d;
        }
    }
    return data;
}

struct token_data_case {
    const char *name;
    key_kind kind;
    uint8_t alg;
    CK_MECHANISM_TYPE sign_mechanism;
    CK_MECHANISM_TYPE digest_mechanism;  // CK_UNAVAILABLE_INFORMATION: none
    // Empty for mechanisms whose block is the bare digest or the data itself. std::equal then
    // compares nothing.
    std::span<const CK_BYTE> prefix;
    // The total bytes the token must receive, for example 15 + 20 = 35 for the SHA-1 prefix plus
    // its digest.
    size_t block_length;
};

// Parameterized over token_data_case. shim_ is the test module's client, and its path is what
// open() loads.
class SignTokenDataTest : public SignFixture,
                          public ::testing::WithParamInterface<token_data_case> {
  protected:
    vlm_test::p11shim_client shim_;
};

// What the token is given: the DigestInfo block, the digest alone, or the
// signed data itself, over exactly the data an RRSIG covers.
TEST_P(SignTokenDataTest, TokenGetsTheDescribedBlock) {
    const token_data_case &c = GetParam();
    // Opens through the test module so the PKCS#11 calls are recorded.
    open(shim_.path().c_str());
    key_ptr key(generate(ctx_, c.kind));
    ASSERT_NE(key, nullptr) << error();
    rr_ptr dnskey;
    sign_params_ptr p = params_with_tag(key.get(), c.alg, dnskey);
    ASSERT_NE(dnskey, nullptr) << error();
    // Clears the calls recorded while generating the key and building the DNSKEY, so the checks
    // below see only the signing.
    shim_.reset();

    rr_list_ptr rrset = a_rrset("www.example.com.");
    rr_ptr rrsig(hsm_sign_rrset(ctx_, rrset.get(), key.get(), p.get()));
    ASSERT_NE(rrsig, nullptr) << error();
    // The bytes the RRSIG covers, rebuilt by ldns from the returned RRSIG. They are the reference
    // for both the digest and the raw data.
    const byte_vector data = signed_data(rrset.get(), rrsig.get());

    EXPECT_EQ(shim_.last_sign_mechanism(), c.sign_mechanism);
    EXPECT_EQ(shim_.last_digest_mechanism(), c.digest_mechanism);
    const byte_vector block = shim_.last_sign_data();
    ASSERT_EQ(block.size(), c.block_length);
    EXPECT_TRUE(std::equal(c.prefix.begin(), c.prefix.end(), block.begin()));
    // When the token does the digest (MD5 and GOST here), it must get the signed data in exactly
    // one C_Digest call. Otherwise the digest is made outside the token and must sit right after
    // the prefix.
    if (c.digest_mechanism != CK_UNAVAILABLE_INFORMATION) {
        EXPECT_EQ(shim_.last_digest_data(), data);
        EXPECT_EQ(shim_.calls("C_Digest"), 1u);
    } else {
        EXPECT_EQ(byte_vector(block.begin() + c.prefix.size(), block.end()),
                  digest_of(c.alg, data));
    }

    if (c.alg == LDNS_ECC_GOST) {
        // The test module's GOST is ECDSA P-256 over SHA-256 underneath, with
        // the public value X || Y: the signature verifies as such.
        EXPECT_EQ(block, sha256(data));
        // Field 3 of the DNSKEY rdata is the public key, after flags, protocol and algorithm.
        byte_vector public_key = rdf_bytes(ldns_rr_rdf(dnskey.get(), 3));
        buffer_ptr buffer(ldns_buffer_new(data.size()));
        ldns_buffer_write(buffer.get(), data.data(), data.size());
        // ldns checks ECDSA signatures in their DER form.
        buffer_ptr der(ldns_buffer_new(128));
        // Converts the raw r then s signature into DER in a 128-byte buffer.
        ASSERT_EQ(ldns_convert_ecdsa_rrsig_rdf2asn1(der.get(), ldns_rr_rrsig_sig(rrsig.get())),
                  LDNS_STATUS_OK);
        EXPECT_EQ(ldns_verify_rrsig_buffers_raw(
                      ldns_buffer_begin(der.get()), ldns_buffer_position(der.get()), buffer.get(),
                      public_key.data(), public_key.size(), LDNS_ECDSAP256SHA256),
                  LDNS_STATUS_OK);
    } else {
        EXPECT_EQ(verify(rrset.get(), rrsig.get(), dnskey.get()), LDNS_STATUS_OK);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Algorithms, SignTokenDataTest,
    ::testing::Values(
        token_data_case{"RsaMd5", key_kind::rsa1024, 1, CKM_RSA_PKCS, CKM_MD5, kMd5Prefix, 18 + 16},
        token_data_case{"Dsa", key_kind::dsa1024, 3, CKM_DSA, CK_UNAVAILABLE_INFORMATION, {}, 20},
        token_data_case{"RsaSha1", key_kind::rsa1024, 5, CKM_RSA_PKCS, CK_UNAVAILABLE_INFORMATION,
                        kSha1Prefix, 15 + 20},
        token_data_case{"RsaSha256", key_kind::rsa1024, 8, CKM_RSA_PKCS, CK_UNAVAILABLE_INFORMATION,
                        kSha256Prefix, 19 + 32},
        token_data_case{"RsaSha512", key_kind::rsa1024, 10, CKM_RSA_PKCS,
                        CK_UNAVAILABLE_INFORMATION, kSha512Prefix, 19 + 64},
        token_data_case{"Gost", key_kind::gost, 12, CKM_GOSTR3410, CKM_GOSTR3411, {}, 32},
        token_data_case{
            "EcdsaP256", key_kind::p256, 13, CKM_ECDSA, CK_UNAVAILABLE_INFORMATION, {}, 32},
        token_data_case{
            "EcdsaP384", key_kind::p384, 14, CKM_ECDSA, CK_UNAVAILABLE_INFORMATION, {}, 48},
        token_data_case{"Ed25519",
                        key_kind::ed25519,
                        15,
                        CKM_EDDSA,
                        CK_UNAVAILABLE_INFORMATION,
                        {},
                        // the whole signed data: RRSIG fields and two A records
                        18 + 13 + 2 * (17 + 10 + 4)}),
    [](const auto &param) { return std::string(param.param.name); });

class SignShimTest : public SignFixture {
  protected:
    vlm_test::p11shim_client shim_;
};

TEST_F(SignShimTest, TokenFailuresAreRecordedUnderTheirStep) {
    // Each row fails one PKCS#11 call with CKR_DEVICE_ERROR and expects the error under the step
    // that made it. The MD5 and GOST rows digest on the token, so their digest calls can fail. The
    // DSA row fails the attribute read the DSA path makes before signing.
    struct {
        const char *function;
        key_kind kind;
        uint8_t alg;
        const char *expected;
        bool resumable;  // the session can sign again afterwards
    } const cases[] = {
        {"C_SignInit", key_kind::p256, 13, "sign init: CKR_DEVICE_ERROR", true},
        {"C_Sign", key_kind::p256, 13, "sign final: CKR_DEVICE_ERROR", false},
        {"C_DigestInit", key_kind::rsa1024, 1, "HSM digest init: CKR_DEVICE_ERROR", true},
        {"C_Digest", key_kind::rsa1024, 1, "HSM digest: CKR_DEVICE_ERROR", false},
        {"C_DigestInit", key_kind::gost, 12, "HSM digest init: CKR_DEVICE_ERROR", true},
        {"C_GetAttributeValue", key_kind::dsa1024, 3, "C_GetAttributeValue: CKR_DEVICE_ERROR",
         true},
    };
    open(shim_.path().c_str());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.function);
        // A failure injected into C_Sign or C_Digest leaves SoftHSM's
        // operation active underneath, which a real failing call would not:
        // fresh sessions for every case.
        hsm_destroy_context(ctx_);
        ctx_ = hsm_create_context();
        ASSERT_NE(ctx_, nullptr);
        // Keys are generated in the new context each time, because the previous context was
        // destroyed.
        key_ptr key(generate(ctx_, c.kind));
        ASSERT_NE(key, nullptr) << error();
        sign_params_ptr p = params(c.alg);
        rr_list_ptr rrset = a_rrset("example.");
        // The failure is set only after key generation, so it hits the signing calls and not the
        // key's creation.
        shim_.fail(c.function, CKR_DEVICE_ERROR);
        EXPECT_EQ(rr_ptr(hsm_sign_rrset(ctx_, rrset.get(), key.get(), p.get())), nullptr);
        EXPECT_EQ(error(), c.expected);
        // Clears the injected failure before the retry, so the retry shows the state of the
        // session rather than the injected failure.
        shim_.reset();
        if (c.resumable) {
            // Nothing is left half done on the session.
            rr_ptr rrsig(hsm_sign_rrset(ctx_, rrset.get(), key.get(), p.get()));
            EXPECT_NE(rrsig, nullptr) << error();
        }
    }
}

TEST_F(SignShimTest, DsaKeyWithAnOutOfRangePrimeIsNotSigned) {
    open(shim_.path().c_str());
    key_ptr key(hsm_generate_dsa_key(ctx_, kRepository, 1024));
    ASSERT_NE(key, nullptr) << error();
    // The test module now reports a 63-byte prime for private keys. Primes are 64 + 8T bytes, so
    // 63 fits no T and the library refuses to sign.
    shim_.set_attribute(CKA_PRIME, byte_vector(63, 0x81), CKO_PRIVATE_KEY);
    sign_params_ptr p = params(3);
    rr_list_ptr rrset = a_rrset("example.");
    EXPECT_EQ(rr_ptr(hsm_sign_rrset(ctx_, rrset.get(), key.get(), p.get())), nullptr);
    EXPECT_EQ(error(), "hsm_sign_data(): DSA prime of 63 bytes is out of range");
}

}  // namespace
}  // namespace sign_test
