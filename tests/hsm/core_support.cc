/*
 * Builds the fixtures the library-core tests use: linked repository lists, error text, key objects
 * created directly through the PKCS#11 function list of a library session, and captured standard
 * output or error. Every PKCS#11 call passes through require, which turns any return value other
 * than CKR_OK into a std::runtime_error naming the call and the value, so a failed setup ends the
 * test with an exception rather than handing back an unusable handle. Attribute templates point at
 * local copies and at non-const objects because CK_ATTRIBUTE holds a non-const pointer, and those
 * buffers must outlive the call that reads them. CoreTest opens the library on fresh SoftHSM
 * tokens and closes it after each test.
 */
#include "tests/hsm/core_support.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

namespace core_test {

namespace {

// Encoded curve parameters passed byte for byte as CKA_EC_PARAMS; make_session_pair also copies
// kP256 into its own buffer.
const byte_vector kP256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const byte_vector kP384 = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
const byte_vector kEd25519 = {0x06, 0x03, 0x2B, 0x65, 0x70};
const byte_vector kEd448 = {0x06, 0x03, 0x2B, 0x65, 0x71};

// One shared object whose address every template uses for a boolean attribute set to true.
CK_BBOOL kTrue = CK_TRUE;

void require(CK_RV rv, const char *what) {
    if (rv != CKR_OK) {
        throw std::runtime_error(std::string(what) + " failed: " + keyport::rv_name(rv));
    }
}

// Adds token and verify flags to the caller's public template and builds a private template with
// token, private and sign, so both objects persist on the token. The mechanism takes no
// parameters. The ID is copied so both templates can point at one mutable buffer that lives until
// C_GenerateKeyPair returns.
key_pair generate_pair(const hsm_session *session, CK_MECHANISM_TYPE mechanism_type,
                       std::vector<CK_ATTRIBUTE> public_template, const byte_vector &id) {
    byte_vector id_copy = id;
    public_template.push_back({CKA_TOKEN, &kTrue, sizeof kTrue});
    public_template.push_back({CKA_VERIFY, &kTrue, sizeof kTrue});
    std::vector<CK_ATTRIBUTE> private_template = {
        {CKA_TOKEN, &kTrue, sizeof kTrue},
        {CKA_PRIVATE, &kTrue, sizeof kTrue},
        {CKA_SIGN, &kTrue, sizeof kTrue},
    };
    // An empty ID leaves CKA_ID out: the token then gives the objects none.
    if (!id_copy.empty()) {
        public_template.push_back({CKA_ID, id_copy.data(), id_copy.size()});
        private_template.push_back({CKA_ID, id_copy.data(), id_copy.size()});
    }
    CK_MECHANISM mechanism{mechanism_type, nullptr, 0};
    key_pair pair;
    require(session->module->functions->C_GenerateKeyPair(
                session->session, &mechanism, public_template.data(), public_template.size(),
                private_template.data(), private_template.size(), &pair.public_handle,
                &pair.private_handle),
            "C_GenerateKeyPair");
    return pair;
}

// The template is taken by value so callers can pass a braced list. A failed call throws, so a
// returned handle always comes from a successful C_CreateObject.
CK_OBJECT_HANDLE create_object(const hsm_session *session, std::vector<CK_ATTRIBUTE> attributes) {
    CK_OBJECT_HANDLE object = 0;
    require(session->module->functions->C_CreateObject(session->session, attributes.data(),
                                                       attributes.size(), &object),
            "C_CreateObject");
    return object;
}

// A private key object of the type with this ID, on the token or for the
// session only, and the values of its kind after the common attributes.
CK_OBJECT_HANDLE create_private_key(const hsm_session *session, CK_KEY_TYPE type,
                                    const byte_vector &id, CK_BBOOL on_token,
                                    std::initializer_list<CK_ATTRIBUTE> values) {
    CK_OBJECT_CLASS object_class = CKO_PRIVATE_KEY;
    byte_vector id_copy = id;
    std::vector<CK_ATTRIBUTE> attributes = {
        {CKA_CLASS, &object_class, sizeof object_class}, {CKA_KEY_TYPE, &type, sizeof type},
        {CKA_TOKEN, &on_token, sizeof on_token},         {CKA_PRIVATE, &kTrue, sizeof kTrue},
        {CKA_ID, id_copy.data(), id_copy.size()},
    };
    // The kind-specific values follow the common ones. Their pointers must stay valid until
    // create_object returns, which holds for buffers in the caller's frame.
    attributes.insert(attributes.end(), values);
    return create_object(session, attributes);
}

}  // namespace

repository_ptr repositories(const std::vector<repository_spec> &repos) {
    hsm_repository *head = nullptr;
    // Walks the specs backwards and prepends each new node, so the list keeps the given order: for
    // {a, b}, b is made first and a is then placed in front, giving a then b.
    for (auto it = repos.rbegin(); it != repos.rend(); ++it) {
        hsm_repository *repository = hsm_repository_new(it->name.c_str(), it->module.c_str(),
                                                        it->label.c_str(), it->pin, 1, 0, 0);
        // Throws at the first node that cannot be made.
        if (repository == nullptr) throw std::runtime_error("hsm_repository_new failed");
        repository->next = head;
        head = repository;
    }
    return repository_ptr(head);
}

std::string take_error(hsm_context *ctx) {
    // text_ptr takes ownership of the returned string; a null pointer means no error is pending
    // and yields the empty string.
    text_ptr text(hsm_get_error(ctx));
    return text == nullptr ? "" : text.get();
}

key_pair make_ec_pair(const hsm_session *session, const byte_vector &id, bool p384) {
    // A reference to one of the static encodings, so the attribute points at storage that outlives
    // the call; the const_cast only satisfies the non-const pValue.
    const byte_vector &params = p384 ? kP384 : kP256;
    return generate_pair(session, CKM_EC_KEY_PAIR_GEN,
                         {{CKA_EC_PARAMS, const_cast<CK_BYTE *>(params.data()), params.size()}},
                         id);
}

key_pair make_rsa_pair(const hsm_session *session, const byte_vector &id, CK_ULONG bits) {
    // bits is a by-value parameter whose address stays valid until generate_pair returns.
    static CK_BYTE exponent[] = {0x01, 0x00, 0x01};
    return generate_pair(
        session, CKM_RSA_PKCS_KEY_PAIR_GEN,
        {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}},
        id);
}

key_pair make_edwards_pair(const hsm_session *session, const byte_vector &id,
                           const std::string &curve) {
    // Any curve name other than "edwards448", including a misspelt one, selects the Ed25519
    // parameters.
    const byte_vector &params = curve == "edwards448" ? kEd448 : kEd25519;
    return generate_pair(session, CKM_EC_EDWARDS_KEY_PAIR_GEN,
                         {{CKA_EC_PARAMS, const_cast<CK_BYTE *>(params.data()), params.size()}},
                         id);
}

CK_OBJECT_HANDLE make_dsa_private(const hsm_session *session, const byte_vector &id,
                                  size_t prime_length) {
    // Constant filler rather than a real key: prime and base take prime_length bytes, subprime and
    // value 20 bytes each, so the prime length is all the caller chooses.
    byte_vector prime(prime_length, 0xC5), subprime(20, 0xB7), base(prime_length, 0x02),
        value(20, 0x11);
    return create_private_key(session, CKK_DSA, id, CK_TRUE,
                              {
                                  {CKA_PRIME, prime.data(), prime.size()},
                                  {CKA_SUBPRIME, subprime.data(), subprime.size()},
                                  {CKA_BASE, base.data(), base.size()},
                                  {CKA_VALUE, value.data(), value.size()},
                              });
}

CK_OBJECT_HANDLE make_rsa_private(const hsm_session *session, const byte_vector &id,
                                  const byte_vector &modulus) {
    // Copied because the attribute needs a non-const pointer; the private exponent is filler of
    // the modulus's length.
    byte_vector modulus_copy = modulus;
    CK_BYTE exponent[] = {0x01, 0x00, 0x01};
    byte_vector private_exponent(modulus.size(), 0x33);
    return create_private_key(
        session, CKK_RSA, id, CK_TRUE,
        {
            {CKA_MODULUS, modulus_copy.data(), modulus_copy.size()},
            {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
            {CKA_PRIVATE_EXPONENT, private_exponent.data(), private_exponent.size()},
        });
}

key_pair make_session_pair(const hsm_session *session, const byte_vector &id) {
    CK_OBJECT_CLASS public_class = CKO_PUBLIC_KEY;
    CK_KEY_TYPE type = CKK_EC;
    // Used as CKA_TOKEN for both objects, so they are session objects that end with the session.
    CK_BBOOL session_only = CK_FALSE;
    // The point is 67 bytes: a three-byte header set below, then 64 filler bytes; value is a
    // 32-byte filler private value.
    byte_vector id_copy = id, params = kP256, value(32, 0x5A), point(67, 0x22);
    point[0] = 0x04;  // OCTET STRING of 65 bytes holding an uncompressed point
    // 65 counts the 0x04 form byte at index 2 plus the 64 filler bytes after it.
    point[1] = 65;
    point[2] = 0x04;
    key_pair pair;
    pair.private_handle = create_private_key(session, CKK_EC, id, session_only,
                                             {
                                                 {CKA_EC_PARAMS, params.data(), params.size()},
                                                 {CKA_VALUE, value.data(), value.size()},
                                             });
    pair.public_handle = create_object(session, {
                                                    {CKA_CLASS, &public_class, sizeof public_class},
                                                    {CKA_KEY_TYPE, &type, sizeof type},
                                                    {CKA_TOKEN, &session_only, sizeof session_only},
                                                    {CKA_ID, id_copy.data(), id_copy.size()},
                                                    {CKA_EC_PARAMS, params.data(), params.size()},
                                                    {CKA_EC_POINT, point.data(), point.size()},
                                                });
    return pair;
}

void destroy_object(const hsm_session *session, CK_OBJECT_HANDLE object) {
    require(session->module->functions->C_DestroyObject(session->session, object),
            "C_DestroyObject");
}

byte_vector id_of(uint32_t n) {
    byte_vector id(16, 0xA0);
    // Writes n big-endian into the last four bytes after twelve 0xA0 bytes: n = 0x01020304 ends in
    // 01 02 03 04 and n = 1 ends in 00 00 00 01, so distinct n give distinct IDs.
    for (int i = 0; i < 4; i++) id[12 + i] = static_cast<CK_BYTE>(n >> (24 - 8 * i));
    return id;
}

namespace {

// What `body` writes to the stream, through GoogleTest's capture of it.
std::string capture(std::FILE *stream, void (*start)(), std::string (*finish)(),
                    const std::function<void()> &body) {
    // Flushing before start keeps output buffered earlier out of the capture; flushing after body
    // pushes its buffered writes through before finish collects them.
    std::fflush(stream);
    start();
    body();
    std::fflush(stream);
    return finish();
}

}  // namespace

std::string capture_stdout(const std::function<void()> &body) {
    return capture(stdout, testing::internal::CaptureStdout, testing::internal::GetCapturedStdout,
                   body);
}

std::string capture_stderr(const std::function<void()> &body) {
    return capture(stderr, testing::internal::CaptureStderr, testing::internal::GetCapturedStderr,
                   body);
}

// Runs after every test, whether or not open_tokens was called.
void CoreTest::TearDown() {
    hsm_close();
}

void CoreTest::open_tokens(const std::vector<std::string> &labels) {
    std::vector<repository_spec> repos;
    for (size_t i = 0; i < labels.size(); i++) {
        // Each label gets a freshly initialised token; repository i is named "repo" plus i and
        // uses the default PIN of repository_spec.
        store_.init_token(labels[i]);
        repos.push_back({"repo" + std::to_string(i), vlm_test::softhsm_module(), labels[i]});
    }
    repository_ptr list = repositories(repos);
    // On failure ASSERT_EQ only returns from this void function, so the calling test goes on
    // unless it checks for a fatal failure. The message is the pending error of the global
    // context.
    ASSERT_EQ(hsm_open2(list.get(), nullptr), HSM_RC_OK) << take_error();
}

const hsm_session *CoreTest::session(const char *repository) {
    // Looks the repository up by name in the global context that open_tokens opened.
    return hsm_find_repository_session(_hsm_ctx, repository);
}

}  // namespace core_test
