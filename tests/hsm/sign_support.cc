/*
 * Sets up the shared pieces for the signing tests. A table pairs each key_kind with a display name
 * and a generator lambda, and kind_name and generate look rows up in it. KeyportTest initializes a
 * token in SetUp, then open() builds a repository and a context on that token. TearDown releases
 * them in reverse order. p11(), session() and attribute() reach into the PKCS#11 session held by
 * ctx_, so they only work after open() has succeeded. The free helpers parse records, rebuild the
 * bytes an RRSIG covers and hash data, so tests can compare these against what the library and the
 * token produced.
 */
#include "tests/hsm/sign_support.h"

#include <cstdlib>

namespace sign_test {

namespace {

// One row per kind of key the tests make: its name in test names and how
// the library generates it.
struct key_kind_entry {
    key_kind kind;
    const char *name;
    // Every generator creates its key in kRepository, so the library must already be opened on
    // that repository.
    keyport_key *(*generate)(hsm_context *ctx);
};

constexpr key_kind_entry kKeyKinds[] = {
    {key_kind::rsa1024, "RSA1024",
     [](hsm_context *ctx) { return hsm_generate_rsa_key(ctx, kRepository, 1024); }},
    {key_kind::rsa2048, "RSA2048",
     [](hsm_context *ctx) { return hsm_generate_rsa_key(ctx, kRepository, 2048); }},
    {key_kind::rsa4096, "RSA4096",
     [](hsm_context *ctx) { return hsm_generate_rsa_key(ctx, kRepository, 4096); }},
    {key_kind::dsa1024, "DSA1024",
     [](hsm_context *ctx) { return hsm_generate_dsa_key(ctx, kRepository, 1024); }},
    {key_kind::gost, "GOST",
     [](hsm_context *ctx) { return hsm_generate_gost_key(ctx, kRepository); }},
    {key_kind::p256, "P256",
     [](hsm_context *ctx) { return hsm_generate_ecdsa_key(ctx, kRepository, "P-256"); }},
    {key_kind::p384, "P384",
     [](hsm_context *ctx) { return hsm_generate_ecdsa_key(ctx, kRepository, "P-384"); }},
    {key_kind::ed25519, "Ed25519",
     [](hsm_context *ctx) { return hsm_generate_eddsa_key(ctx, kRepository, "edwards25519"); }},
    {key_kind::ed448, "Ed448",
     [](hsm_context *ctx) { return hsm_generate_eddsa_key(ctx, kRepository, "edwards448"); }},
};

// Linear search over kKeyKinds. A kind with no row gives nullptr, which kind_name turns into "?"
// and generate turns into a null key.
const key_kind_entry *entry_of(key_kind kind) {
    for (const key_kind_entry &entry : kKeyKinds) {
        if (entry.kind == kind) return &entry;
    }
    return nullptr;
}

}  // namespace

const char *kind_name(key_kind kind) {
    const key_kind_entry *entry = entry_of(kind);
    return entry != nullptr ? entry->name : "?";
}

keyport_key *generate(hsm_context *ctx, key_kind kind) {
    const key_kind_entry *entry = entry_of(kind);
    return entry != nullptr ? entry->generate(ctx) : nullptr;
}

void KeyportTest::SetUp() {
    // The token is initialized before each test so that open() can find it by kTokenLabel and log
    // in with kPin.
    store_.init_token(kTokenLabel, kPin);
}

void KeyportTest::TearDown() {
    // The context is destroyed before hsm_close because it holds the sessions the library opened.
    // Nulling it keeps a repeated teardown from destroying it twice.
    if (ctx_ != nullptr) hsm_destroy_context(ctx_);
    ctx_ = nullptr;
    hsm_close();
    repository_.reset();
}

void KeyportTest::open(const char *module, bool keep_public_key, bool extractable) {
    if (module == nullptr) module = vlm_test::softhsm_module();
    // keep_public_key decides whether generated keys get a public object, which the tests check
    // through public_handle.
    repository_.reset(hsm_repository_new(kRepository, module, kTokenLabel, kPin, keep_public_key,
                                         extractable, 0));
    ASSERT_NE(repository_, nullptr);
    ASSERT_EQ(hsm_open2(repository_.get(), nullptr), HSM_RC_OK) << error();
    ctx_ = hsm_create_context();
    ASSERT_NE(ctx_, nullptr);
}

std::string KeyportTest::error() {
    text_ptr text(hsm_get_error(ctx_));
    return text == nullptr ? "" : text.get();
}

CK_FUNCTION_LIST_PTR KeyportTest::p11() const {
    // Both accessors assume open() succeeded and the context has at least one session. They read
    // only the first session.
    return ctx_->sessions[0]->module->functions;
}
CK_SESSION_HANDLE KeyportTest::session() const {
    return ctx_->sessions[0]->session;
}

std::optional<byte_vector> KeyportTest::attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    // The first call has a null buffer and only asks for the length. The second call fills a
    // buffer of that size, and the resize keeps just the bytes the token reported. Any failing
    // call gives nullopt.
    CK_ATTRIBUTE attr{type, nullptr, 0};
    if (p11()->C_GetAttributeValue(session(), object, &attr, 1) != CKR_OK) return std::nullopt;
    byte_vector value(attr.ulValueLen);
    attr.pValue = value.data();
    if (p11()->C_GetAttributeValue(session(), object, &attr, 1) != CKR_OK) return std::nullopt;
    value.resize(attr.ulValueLen);
    return value;
}

sign_params_ptr KeyportTest::params(uint32_t alg, const char *signer, uint16_t flags) {
    sign_params_ptr p(hsm_sign_params_new());
    p->alg = alg;
    // The default flags value of 256 is the DNSKEY zone-key bit, and it goes into the DNSKEY the
    // library builds from these params.
    p->key_flags = flags;
    p->signer = ldns_rdf_new_frm_str(LDNS_RDF_TYPE_DNAME, signer);
    return p;
}

rr_ptr KeyportTest::dnskey(const keyport_key *key, const hsm_sign_params *p) {
    return rr_ptr(hsm_get_dnskey(ctx_, key, p));
}

ldns_rr *rr_from_text(const char *text) {
    ldns_rr *rr = nullptr;
    if (ldns_rr_new_frm_str(&rr, text, 0, nullptr, nullptr) != LDNS_STATUS_OK) return nullptr;
    return rr;
}

byte_vector signed_data(const ldns_rr_list *rrset, const ldns_rr *rrsig) {
    buffer_ptr buffer(ldns_buffer_new(LDNS_MAX_PACKETLEN));
    // The signed input starts with the RRSIG's own fields without the signature, followed by the
    // RRset records. This is the same order a validator rebuilds.
    ldns_rrsig2buffer_wire(buffer.get(), rrsig);
    // Canonical form is applied to a clone, so the caller's records keep their case. The clone is
    // not sorted, so the records go in as the list orders them.
    rr_list_ptr copy(ldns_rr_list_clone(rrset));
    for (size_t i = 0; i < ldns_rr_list_rr_count(copy.get()); i++) {
        ldns_rr2canonical(ldns_rr_list_rr(copy.get(), i));
    }
    ldns_rr_list2buffer_wire(buffer.get(), copy.get());
    const uint8_t *begin = ldns_buffer_begin(buffer.get());
    // Only the bytes written up to the buffer position are returned, not the whole
    // LDNS_MAX_PACKETLEN allocation.
    return byte_vector(begin, begin + ldns_buffer_position(buffer.get()));
}

byte_vector rdf_bytes(const ldns_rdf *rdf) {
    // A null rdf gives an empty vector instead of being dereferenced.
    if (rdf == nullptr) return {};
    return byte_vector(ldns_rdf_data(rdf), ldns_rdf_data(rdf) + ldns_rdf_size(rdf));
}

byte_vector sha256(const byte_vector &data) {
    // SHA-256 digests are 32 bytes. The size is narrowed to unsigned int because that is what ldns
    // takes.
    byte_vector digest(32);
    ldns_sha256(data.data(), static_cast<unsigned int>(data.size()), digest.data());
    return digest;
}

}  // namespace sign_test
