// DNSKEY records and key tags of keys on a real SoftHSM token; crafted
// public values through the test module.
#include <cstring>
#include <string>

#include "tests/hsm/sign_support.h"
#include "tests/p11shim/p11shim_client.h"

namespace sign_test {
namespace {

// Drops leading zero bytes but keeps at least one byte, so {0, 0} becomes {0} and an all-zero
// number never becomes empty.
byte_vector stripped(byte_vector value) {
    while (value.size() > 1 && value.front() == 0) value.erase(value.begin());
    return value;
}

// Left-pads the stripped number with zeros to width bytes: {0, 5} at width 3 gives {0, 0, 5}.
// width must be at least the stripped length.
byte_vector padded(const byte_vector &value, size_t width) {
    byte_vector number = stripped(value);
    byte_vector out(width - number.size(), 0);
    out.insert(out.end(), number.begin(), number.end());
    return out;
}

byte_vector concat(std::initializer_list<byte_vector> parts) {
    byte_vector out;
    for (const byte_vector &part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The fourth rdata of a DNSKEY, the public key field, as raw bytes.
byte_vector field_of(const ldns_rr *dnskey) {
    return rdf_bytes(ldns_rr_rdf(dnskey, 3));
}

// Checks the fields of a new parameter block, then that a block with a signer set, and a null
// pointer, can both be freed.
TEST(SignParamsTest, DefaultsAndFree) {
    hsm_sign_params *params = hsm_sign_params_new();
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(params->alg, 8u);
    EXPECT_EQ(params->key_flags, 256);
    EXPECT_EQ(params->sig_inception, 0u);
    EXPECT_EQ(params->sig_expiration, 0u);
    EXPECT_EQ(params->key_tag, 0);
    EXPECT_EQ(params->signer, nullptr);
    params->signer = ldns_dname_new_frm_str("example.");
    hsm_sign_params_free(params);
    hsm_sign_params_free(nullptr);
}

struct field_case {
    key_kind kind;
    uint8_t alg;
    size_t length;  // 0: depends on the key
};

class DnskeyFieldTest : public KeyportTest, public ::testing::WithParamInterface<field_case> {
  protected:
    // The field as the token's own public values give it.
    byte_vector expected_field(const keyport_key *key, key_kind kind) {
        const CK_OBJECT_HANDLE pub = key->public_handle;
        // Builds the expected field from the public object's own attributes: RSA is a fixed
        // exponent prefix then the stripped modulus, DSA a byte 8 then four numbers at fixed
        // widths, EC the point without its header, GOST the value as is.
        switch (kind) {
            case key_kind::rsa1024:
            case key_kind::rsa2048:
            case key_kind::rsa4096:
                // The prefix is a length byte 3 followed by three exponent bytes, so this assumes
                // the generated key's exponent is exactly those bytes.
                return concat({{3, 1, 0, 1}, stripped(*attribute(pub, CKA_MODULUS))});
            case key_kind::dsa1024:
                // 8 is the t value for a 128-byte prime, matching width 64 + 8 * 8 in
                // DsaPrimeSizes; the subprime is 20 bytes and the other numbers 128.
                return concat({{8},
                               padded(*attribute(pub, CKA_SUBPRIME), 20),
                               padded(*attribute(pub, CKA_PRIME), 128),
                               padded(*attribute(pub, CKA_BASE), 128),
                               padded(*attribute(pub, CKA_VALUE), 128)});
            case key_kind::p256:
            case key_kind::p384: {
                const byte_vector point = *attribute(pub, CKA_EC_POINT);  // 04 len 04 X Y
                // Skips the three header bytes, leaving X then Y: 64 bytes for P-256, 96 for
                // P-384.
                return byte_vector(point.begin() + 3, point.end());
            }
            case key_kind::ed25519:
            case key_kind::ed448: {
                const byte_vector point = *attribute(pub, CKA_EC_POINT);  // 04 len A
                // Skips the two header bytes: 32 bytes remain for Ed25519, 57 for Ed448.
                return byte_vector(point.begin() + 2, point.end());
            }
            case key_kind::gost:
                return *attribute(pub, CKA_VALUE);
        }
        // Only reached for a kind value outside the enumerators.
        return {};
    }
};

TEST_P(DnskeyFieldTest, RecordAndPublicKeyField) {
    const field_case &c = GetParam();
    open();
    key_ptr key(generate(ctx_, c.kind));
    ASSERT_NE(key, nullptr) << error();
    sign_params_ptr p = params(c.alg, "Example.COM.", 257);
    rr_ptr dnskey = this->dnskey(key.get(), p.get());
    ASSERT_NE(dnskey, nullptr) << error();

    EXPECT_EQ(ldns_rr_get_type(dnskey.get()), LDNS_RR_TYPE_DNSKEY);
    EXPECT_EQ(ldns_rr_get_class(dnskey.get()), LDNS_RR_CLASS_IN);
    // The record must have class IN, TTL 3600, the flags passed in, protocol 3 and the case's
    // algorithm in an ALG rdata.
    EXPECT_EQ(ldns_rr_ttl(dnskey.get()), 3600u);
    EXPECT_EQ(ldns_rdf_compare(ldns_rr_owner(dnskey.get()), p->signer), 0);
    ASSERT_EQ(ldns_rr_rd_count(dnskey.get()), 4u);
    EXPECT_EQ(ldns_rdf2native_int16(ldns_rr_rdf(dnskey.get(), 0)), 257);
    EXPECT_EQ(ldns_rdf2native_int8(ldns_rr_rdf(dnskey.get(), 1)), 3);
    EXPECT_EQ(ldns_rdf_get_type(ldns_rr_rdf(dnskey.get(), 2)), LDNS_RDF_TYPE_ALG);
    EXPECT_EQ(ldns_rdf2native_int8(ldns_rr_rdf(dnskey.get(), 2)), c.alg);
    EXPECT_EQ(ldns_rdf_get_type(ldns_rr_rdf(dnskey.get(), 3)), LDNS_RDF_TYPE_B64);

    const byte_vector field = field_of(dnskey.get());
    // A zero length skips the size check; every listed case gives one, e.g. RSA-1024 is 1 + 3 +
    // 128 = 132 bytes.
    if (c.length) {
        EXPECT_EQ(field.size(), c.length);
    }
    EXPECT_EQ(field, expected_field(key.get(), c.kind));
    EXPECT_EQ(error(), "");
}

// RSA lengths are one length byte, three exponent bytes and the modulus; DSA is one t byte, a
// 20-byte subprime and three 128-byte numbers, 405 in all. Each test is named by kind_name.
INSTANTIATE_TEST_SUITE_P(
    KeyTypes, DnskeyFieldTest,
    ::testing::Values(field_case{key_kind::rsa1024, 5, 1 + 3 + 128},
                      field_case{key_kind::rsa2048, 8, 1 + 3 + 256},
                      field_case{key_kind::dsa1024, 3, 1 + 20 + 3 * 128},
                      field_case{key_kind::p256, 13, 64}, field_case{key_kind::p384, 14, 96},
                      field_case{key_kind::ed25519, 15, 32}, field_case{key_kind::ed448, 16, 57}),
    [](const auto &param) { return std::string(kind_name(param.param.kind)); });

class DnskeyTest : public KeyportTest {};

// With keep_public_key false the key has no public handle, so the field must come from the modulus
// on the private object.
TEST_F(DnskeyTest, RsaWithoutPublicObjectReadsThePrivateKey) {
    open(nullptr, /*keep_public_key=*/false);
    key_ptr key(hsm_generate_rsa_key(ctx_, kRepository, 1024));
    ASSERT_NE(key, nullptr) << error();
    ASSERT_EQ(key->public_handle, 0u);
    sign_params_ptr p = params(8);
    rr_ptr dnskey = this->dnskey(key.get(), p.get());
    ASSERT_NE(dnskey, nullptr) << error();
    EXPECT_EQ(field_of(dnskey.get()),
              concat({{3, 1, 0, 1}, stripped(*attribute(key->private_handle, CKA_MODULUS))}));
}

// The other key types have no public values on the private object.
TEST_F(DnskeyTest, OtherTypesWithoutPublicObjectGiveNone) {
    open();
    for (key_kind kind : {key_kind::dsa1024, key_kind::p256, key_kind::ed25519}) {
        SCOPED_TRACE(kind_name(kind));
        key_ptr key(generate(ctx_, kind));
        ASSERT_NE(key, nullptr) << error();
        // Destroying the public object and clearing the handle leaves only the private object,
        // from which these types give no DNSKEY.
        ASSERT_EQ(p11()->C_DestroyObject(session(), key->public_handle), CKR_OK);
        key->public_handle = 0;
        sign_params_ptr p = params(13);
        EXPECT_EQ(dnskey(key.get(), p.get()), nullptr);
        EXPECT_NE(error(), "");
    }
}

TEST_F(DnskeyTest, BadArguments) {
    open();
    key_ptr key(hsm_generate_ecdsa_key(ctx_, kRepository, "P-256"));
    ASSERT_NE(key, nullptr);
    sign_params_ptr p = params(13);

    // A null key or null parameters return null with a named error; a null context also returns
    // null, and nothing is checked about its error.
    EXPECT_EQ(rr_ptr(hsm_get_dnskey(ctx_, nullptr, p.get())), nullptr);
    EXPECT_EQ(error(), "hsm_get_dnskey(): Got NULL key");
    EXPECT_EQ(rr_ptr(hsm_get_dnskey(ctx_, key.get(), nullptr)), nullptr);
    EXPECT_EQ(error(), "hsm_get_dnskey(): Got NULL sign_params");
    EXPECT_EQ(rr_ptr(hsm_get_dnskey(nullptr, key.get(), p.get())), nullptr);

    // Without a signer the record has no owner; its key data is whole.
    sign_params_ptr ownerless(hsm_sign_params_new());
    // Only the algorithm is set, to match the P-256 key; the signer stays null.
    ownerless->alg = 13;
    rr_ptr record(hsm_get_dnskey(ctx_, key.get(), ownerless.get()));
    ASSERT_NE(record, nullptr) << error();
    EXPECT_EQ(ldns_rr_owner(record.get()), nullptr);
    // 64 bytes: the P-256 X and Y with the point header removed.
    EXPECT_EQ(field_of(record.get()).size(), 64u);

    // A key of a repository the context does not have: null, nothing recorded.
    keyport_key stranger{const_cast<char *>("elsewhere"), key->private_handle, key->public_handle};
    EXPECT_EQ(rr_ptr(hsm_get_dnskey(ctx_, &stranger, p.get())), nullptr);
    EXPECT_EQ(error(), "");
}

TEST_F(DnskeyTest, KeyTagFollowsTheDnskeyAndItsSepFlag) {
    open();
    key_ptr key(hsm_generate_rsa_key(ctx_, kRepository, 1024));
    ASSERT_NE(key, nullptr);
    text_ptr id_text(hsm_get_key_id(ctx_, key.get()));
    const char *id = id_text.get();
    ASSERT_NE(id, nullptr);

    for (uint16_t flags : {256, 257}) {
        SCOPED_TRACE(flags);
        uint16_t tag = 0;
        // hsm_keytag takes the hex key ID, the algorithm and whether the SEP bit is set, which
        // here means flags 257 rather than 256.
        ASSERT_EQ(hsm_keytag(id, 8, flags == 257, &tag), 0);
        // The owner name plays no part.
        for (const char *owner : {"example.com.", "other.example.", "."}) {
            sign_params_ptr p = params(8, owner, flags);
            rr_ptr dnskey = this->dnskey(key.get(), p.get());
            ASSERT_NE(dnskey, nullptr);
            // The tag must equal the one ldns computes over each DNSKEY, whatever its owner.
            EXPECT_EQ(ldns_calc_keytag(dnskey.get()), tag);
        }
    }
    uint16_t tag5 = 0, tag8 = 0;
    ASSERT_EQ(hsm_keytag(id, 5, 0, &tag5), 0);
    ASSERT_EQ(hsm_keytag(id, 8, 0, &tag8), 0);
    // The algorithm is part of the tagged record, so 5 and 8 must give different tags for the same
    // key.
    EXPECT_NE(tag5, tag8);
    // A null output pointer is accepted and still returns 0.
    EXPECT_EQ(hsm_keytag(id, 8, 0, nullptr), 0);

    uint16_t untouched = 77;
    // A null ID, or an ID with no matching key, returns 1 and leaves the output value unchanged.
    EXPECT_EQ(hsm_keytag(nullptr, 8, 0, &untouched), 1);
    EXPECT_EQ(hsm_keytag("00112233445566778899aabbccddeeff", 8, 0, &untouched), 1);
    EXPECT_EQ(untouched, 77);
    // The key tag's errors stay in its own context.
    EXPECT_EQ(error(), "");
}

class DnskeyCraftedTest : public KeyportTest {
  protected:
    // Every test here opens the library on the shim module, so set_attribute can replace attribute
    // values the library reads for keys made afterwards.
    void SetUp() override {
        KeyportTest::SetUp();
        open(shim_.path().c_str());
    }
    // Empty when no DNSKEY is produced, so a refused key compares equal to byte_vector{}.
    byte_vector field(const keyport_key *key) {
        sign_params_ptr p = params(8);
        rr_ptr dnskey = this->dnskey(key, p.get());
        return dnskey != nullptr ? field_of(dnskey.get()) : byte_vector{};
    }
    // Generates a fresh key of the kind, which sees any overrides already set, and returns its
    // field.
    byte_vector field(key_kind kind) {
        key_ptr key(generate(ctx_, kind));
        EXPECT_NE(key, nullptr) << error();
        return key != nullptr ? field(key.get()) : byte_vector{};
    }
    vlm_test::p11shim_client shim_;
};

TEST_F(DnskeyCraftedTest, RsaExponentLayouts) {
    // A 131-byte modulus with three leading zeros; the field must hold only the 128 nonzero bytes.
    const byte_vector modulus = concat({byte_vector(3, 0), byte_vector(128, 0xc5)});
    struct {
        const char *name;
        byte_vector exponent;
        byte_vector prefix;
    } const cases[] = {
        {"three bytes", {1, 0, 1}, {3, 1, 0, 1}},
        {"leading zeroes", {0, 0, 1, 0, 1}, {3, 1, 0, 1}},
        {"255 bytes", byte_vector(255, 0x11), concat({{255}, byte_vector(255, 0x11)})},
        {"256 bytes", byte_vector(256, 0x11), concat({{0, 1, 0}, byte_vector(256, 0x11)})},
    };
    // Exponents of up to 255 bytes take one length byte; 256 bytes take a zero byte then the
    // length in two bytes, 1 then 0. Leading zero bytes of the exponent are dropped first.
    shim_.set_attribute(CKA_MODULUS, modulus, CKO_PUBLIC_KEY);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        shim_.set_attribute(CKA_PUBLIC_EXPONENT, c.exponent, CKO_PUBLIC_KEY);
        // The modulus is written without its leading zero bytes.
        EXPECT_EQ(field(key_kind::rsa1024), concat({c.prefix, byte_vector(128, 0xc5)}));
    }
    // A 65536-byte exponent does not fit two length bytes, so the key is refused with an error.
    shim_.set_attribute(CKA_PUBLIC_EXPONENT, byte_vector(65536, 0x11), CKO_PUBLIC_KEY);
    EXPECT_EQ(field(key_kind::rsa1024), byte_vector{});
    EXPECT_EQ(error(), "hsm_get_key_rdata_rsa(): Public exponent too big");
}

// Tokens drop leading zero bytes; the field keeps every number at its width.
TEST_F(DnskeyCraftedTest, DsaNumbersArePaddedToTheirWidth) {
    // Each number is shorter than its width; base also has two leading zeros, so its 125
    // significant bytes are padded to 128.
    const byte_vector short_base = concat({byte_vector(2, 0), byte_vector(125, 0x22)});
    const byte_vector short_value = byte_vector(120, 0x33);
    const byte_vector short_subprime = byte_vector(19, 0x44);
    shim_.set_attribute(CKA_BASE, short_base, CKO_PUBLIC_KEY);
    shim_.set_attribute(CKA_VALUE, short_value, CKO_PUBLIC_KEY);
    shim_.set_attribute(CKA_SUBPRIME, short_subprime, CKO_PUBLIC_KEY);
    const byte_vector f = field(key_kind::dsa1024);
    // 405 bytes: t byte 8, a 20-byte subprime, then prime, base and value of 128 bytes each.
    ASSERT_EQ(f.size(), 1u + 20 + 3 * 128) << error();
    EXPECT_EQ(f[0], 8);
    // Offsets: subprime 1 to 20, prime 21 to 148, base 149 to 276, value 277 to 404.
    EXPECT_EQ(byte_vector(f.begin() + 1, f.begin() + 21), padded(short_subprime, 20));
    EXPECT_EQ(byte_vector(f.begin() + 149, f.begin() + 277), padded(short_base, 128));
    EXPECT_EQ(byte_vector(f.begin() + 277, f.end()), padded(short_value, 128));
}

TEST_F(DnskeyCraftedTest, DsaPrimeSizes) {
    // t is the smallest value with 64 + 8 * t at least the prime length: 64 gives 0, 65 and 72
    // give 1, 120 gives 7, 128 gives 8; under 64 or over 128 bytes is refused.
    struct {
        size_t prime_length;
        int t;  // -1: refused
    } const cases[] = {{63, -1}, {64, 0}, {65, 1}, {72, 1}, {120, 7}, {128, 8}, {129, -1}};
    key_ptr key(generate(ctx_, key_kind::dsa1024));
    ASSERT_NE(key, nullptr) << error();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.prime_length);
        // Prime, base and value all get the case's length; the subprime keeps the token's own
        // value.
        shim_.set_attribute(CKA_PRIME, byte_vector(c.prime_length, 0x81), CKO_PUBLIC_KEY);
        shim_.set_attribute(CKA_BASE, byte_vector(c.prime_length, 0x22), CKO_PUBLIC_KEY);
        shim_.set_attribute(CKA_VALUE, byte_vector(c.prime_length, 0x33), CKO_PUBLIC_KEY);
        const byte_vector f = field(key.get());
        if (c.t < 0) {
            EXPECT_EQ(f, byte_vector{});
            EXPECT_EQ(error(), "hsm_get_key_rdata_dsa(): DSA prime of " +
                                   std::to_string(c.prime_length) + " bytes is out of range");
        } else {
            const size_t width = 64 + 8 * static_cast<size_t>(c.t);
            ASSERT_EQ(f.size(), 1 + 20 + 3 * width);
            EXPECT_EQ(f[0], c.t);
            // The prime starts after the t byte and the 20-byte subprime and is left-padded to
            // width.
            EXPECT_EQ(byte_vector(f.begin() + 21, f.begin() + 21 + width),
                      padded(byte_vector(c.prime_length, 0x81), width));
        }
    }
}

TEST_F(DnskeyCraftedTest, EcPointForms) {
    const byte_vector xy(64, 0x5a);
    // 0x41 is 65 bytes: a form byte then X and Y; only the 64 coordinate bytes reach the field.
    shim_.set_attribute(CKA_EC_POINT, concat({{0x04, 0x41, 0x04}, xy}), CKO_PUBLIC_KEY);
    EXPECT_EQ(field(key_kind::p256), xy);

    // A form byte of 0x02 instead of 0x04 is refused with an error.
    shim_.set_attribute(CKA_EC_POINT, concat({{0x04, 0x41, 0x02}, xy}), CKO_PUBLIC_KEY);
    EXPECT_EQ(field(key_kind::p256), byte_vector{});
    EXPECT_EQ(error(), "hsm_get_key_ecdsa_value(): The value is not uncompressed");

    const byte_vector a(32, 0x6b);
    // An Edwards point has only the two-byte header: 0x20 is 32 bytes of public value.
    shim_.set_attribute(CKA_EC_POINT, concat({{0x04, 0x20}, a}), CKO_PUBLIC_KEY);
    EXPECT_EQ(field(key_kind::ed25519), a);
}

TEST_F(DnskeyCraftedTest, UnknownKeyTypeGivesNoDnskey) {
    const CK_KEY_TYPE aes = CKK_AES;
    // The key type's bytes in host order, the form a CK_KEY_TYPE attribute value takes.
    const auto *bytes = reinterpret_cast<const CK_BYTE *>(&aes);
    key_ptr key(hsm_generate_ecdsa_key(ctx_, kRepository, "P-256"));
    ASSERT_NE(key, nullptr);
    // Overrides the private object's key type, so the library sees a type it has no DNSKEY layout
    // for.
    shim_.set_attribute(CKA_KEY_TYPE, byte_vector(bytes, bytes + sizeof aes), CKO_PRIVATE_KEY);
    sign_params_ptr p = params(13);
    EXPECT_EQ(dnskey(key.get(), p.get()), nullptr);
}

TEST_F(DnskeyCraftedTest, GostValueIsTakenAsTheTokenGivesIt) {
    key_ptr key(hsm_generate_gost_key(ctx_, kRepository));
    ASSERT_NE(key, nullptr) << error();
    sign_params_ptr p = params(12);
    rr_ptr dnskey = this->dnskey(key.get(), p.get());
    ASSERT_NE(dnskey, nullptr) << error();
    // The field is the public CKA_VALUE byte for byte, 64 bytes here, with no header removed and
    // no padding added.
    const byte_vector value = *attribute(key->public_handle, CKA_VALUE);
    EXPECT_EQ(value.size(), 64u);
    EXPECT_EQ(field_of(dnskey.get()), value);
}

}  // namespace
}  // namespace sign_test
