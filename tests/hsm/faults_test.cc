// Failure paths reached through our test module, which forwards to SoftHSM
// and fails a chosen call or alters what the token reports.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/hsm/core_support.h"
#include "tests/p11shim/p11shim_client.h"

namespace {

using namespace core_test;

struct injected_fault {
    const char *function;
    CK_RV rv;
    unsigned long nth;
};

class FaultTest : public CoreTest {
  protected:
    // The library opened through the test module on tokens with these
    // labels (repositories "repo0", "repo1", ...).
    int open_shim(const std::vector<std::string> &labels, bool init = true) {
        // One repository per label, all loaded through the same test module path.
        std::vector<repository_spec> repos;
        for (size_t i = 0; i < labels.size(); i++) {
            // With init false, the tokens made by an earlier call or by the test itself are
            // reused; making them again would be redundant.
            if (init) store_.init_token(labels[i]);
            repos.push_back({"repo" + std::to_string(i), shim_.path(), labels[i]});
        }
        // The repository list is a temporary that lives until this full expression ends, which
        // covers the hsm_open2 call.
        return hsm_open2(repositories(repos).get(), nullptr);
    }
    void inject(const std::vector<injected_fault> &faults) {
        for (const injected_fault &f : faults) shim_.fail(f.function, f.rv, f.nth);
    }
    // A failed open may leave the module initialised (it is only finalized
    // after a refused login); finalize it so the next case starts afresh.
    void finalize_module() {
        // dlopen of a library already loaded in the process returns a handle to that same copy, so
        // C_Finalize reaches the module the failed open initialised. The owned wrapper calls
        // dlclose when it goes out of scope.
        vlm::owned<void, dlclose> library(dlopen(shim_.path().c_str(), RTLD_NOW));
        CK_FUNCTION_LIST_PTR p11 = nullptr;
        reinterpret_cast<CK_C_GetFunctionList>(dlsym(library.get(), "C_GetFunctionList"))(&p11);
        p11->C_Finalize(nullptr);
        // Clears the injected faults and call counts so they cannot reach the next case.
        shim_.reset();
    }

    vlm_test::p11shim_client shim_;
};

// The single result injected wherever a step is made to fail.
constexpr CK_RV kFail = CKR_DEVICE_ERROR;

// Each row fails one step of the open and checks the text naming that step. It also checks how
// many times C_Finalize was called: in these rows only a refused login gives 1.
TEST_F(FaultTest, OpenRecordsEachStep) {
    struct test_case {
        std::vector<injected_fault> faults;
        int result;
        std::string error;
        unsigned long finalizes;
    } cases[] = {
        {{{"C_Initialize", kFail, 1}}, HSM_RC_FAILURE, "Initialization: CKR_DEVICE_ERROR", 0},
        {{{"C_GetSlotList", kFail, 1}}, HSM_RC_FAILURE, "get slot list: CKR_DEVICE_ERROR", 0},
        {{{"C_GetSlotList", kFail, 2}}, HSM_RC_FAILURE, "get slot list: CKR_DEVICE_ERROR", 0},
        {{{"C_GetTokenInfo", kFail, 0}}, HSM_RC_FAILURE, "C_GetTokenInfo: CKR_DEVICE_ERROR", 0},
        {{{"C_OpenSession", kFail, 1}}, HSM_RC_FAILURE, "Open first session: CKR_DEVICE_ERROR", 0},
        // A refusal other than a wrong PIN is named.
        {{{"C_Login", kFail, 1}}, HSM_RC_FAILURE, "hsm_session_init(): CKR_DEVICE_ERROR", 1},
        {{{"C_Login", CKR_PIN_INCORRECT, 1}},
         HSM_RC_BAD_PIN,
         "hsm_session_init(): Incorrect PIN for repository repo0",
         1},
        {{{"C_Login", CKR_PIN_INCORRECT, 1}, {"C_CloseSession", kFail, 1}},
         HSM_RC_FAILURE,
         "finalize after failed login: CKR_DEVICE_ERROR",
         1},
        {{{"C_Login", CKR_PIN_INCORRECT, 1}, {"C_Finalize", kFail, 1}},
         HSM_RC_FAILURE,
         "finalize after failed login: CKR_DEVICE_ERROR",
         1},
    };
    // The token is made once, so each row's open_shim call passes init false.
    store_.init_token("one");
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.faults[0].function + std::string(" / ") + c.error);
        // Reset before injecting, so each row starts with no leftover fault and with zero counts.
        shim_.reset();
        inject(c.faults);
        EXPECT_EQ(open_shim({"one"}, false), c.result);
        EXPECT_EQ(take_error(), c.error);
        EXPECT_EQ(shim_.calls("C_Finalize"), c.finalizes);
        // hsm_close then finalize_module take the process back to nothing open, whatever point the
        // failed open reached.
        hsm_close();
        finalize_module();
    }
}

// The second token's PIN differs from the one the repositories carry, so only repo1's login fails.
// Because repo0 is logged in through the same module, the test expects no C_Finalize: the one
// session of repo0 survives and still passes hsm_check_context.
TEST_F(FaultTest, ASecondRepositoryDoesNotFinalizeASharedModule) {
    store_.init_token("one");
    store_.init_token("two", "5555");
    auto list = repositories({{"repo0", shim_.path(), "one"}, {"repo1", shim_.path(), "two"}});
    EXPECT_EQ(hsm_open2(list.get(), nullptr), HSM_RC_BAD_PIN);
    EXPECT_EQ(take_error(), "hsm_session_init(): Incorrect PIN for repository repo1");
    EXPECT_EQ(shim_.calls("C_Finalize"), 0u);
    ASSERT_EQ(_hsm_ctx->session_total, 1u);
    EXPECT_EQ(hsm_check_context(), HSM_RC_OK);
}

// Two tokens give the global context two sessions. A copy therefore opens two sessions of its own,
// and the check opens and closes a test session.
TEST_F(FaultTest, ContextCopiesAndChecks) {
    ASSERT_EQ(open_shim({"one", "two"}), HSM_RC_OK);
    struct test_case {
        injected_fault fault;
        // Each operation reports true when it failed, so the one EXPECT_TRUE covers both kinds of
        // call.
        std::function<bool()> operation;  // true: the operation failed
        std::string error;
    } cases[] = {
        {{"C_OpenSession", kFail, 2},
         [] { return hsm_create_context() == nullptr; },
         "Clone session: CKR_DEVICE_ERROR"},
        {{"C_GetSlotList", kFail, 1},
         [] { return hsm_create_context() == nullptr; },
         "get slot list: CKR_DEVICE_ERROR"},
        {{"C_GetSessionInfo", kFail, 2},
         [] { return hsm_check_context() != HSM_RC_OK; },
         "get session info: CKR_DEVICE_ERROR"},
        {{"C_OpenSession", kFail, 1},
         [] { return hsm_check_context() != HSM_RC_OK; },
         "test open session: CKR_DEVICE_ERROR"},
        {{"C_CloseSession", kFail, 1},
         [] { return hsm_check_context() != HSM_RC_OK; },
         "test close session: CKR_DEVICE_ERROR"},
    };
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.error);
        shim_.reset();
        inject({c.fault});
        EXPECT_TRUE(c.operation());
        EXPECT_EQ(take_error(), c.error);
    }
    // The copy that failed at its second session closed its first one.
    shim_.reset();
    // Failing the second C_OpenSession leaves the copy half built. The one C_CloseSession counted
    // is the copy's first session being closed before hsm_create_context returns null.
    inject({{"C_OpenSession", kFail, 2}});
    EXPECT_EQ(context_ptr(hsm_create_context()), nullptr);
    EXPECT_EQ(shim_.calls("C_CloseSession"), 1u);
    // Clears the pending error so it does not stay in the shared context.
    take_error();
}

TEST_F(FaultTest, CloseEndsEverySessionDespiteFailures) {
    ASSERT_EQ(open_shim({"one", "two"}), HSM_RC_OK);
    context_ptr copy(hsm_create_context());
    ASSERT_NE(copy, nullptr);
    shim_.reset();
    // Every C_CloseSession fails here, yet destroying the copy still calls it for both of its
    // sessions.
    inject({{"C_CloseSession", kFail, 0}});
    copy.reset();
    EXPECT_EQ(shim_.calls("C_CloseSession"), 2u);

    // hsm_close keeps going past failed logouts and finalizes. The counts are 2 logouts and 2
    // finalizes, one per session, and 4 closes: the copy's 2 from above plus the global context's
    // 2.
    inject({{"C_Logout", kFail, 0}, {"C_Finalize", kFail, 0}});
    hsm_close();
    EXPECT_EQ(_hsm_ctx, nullptr);
    EXPECT_EQ(shim_.calls("C_Logout"), 2u);
    EXPECT_EQ(shim_.calls("C_CloseSession"), 4u);
    EXPECT_EQ(shim_.calls("C_Finalize"), 2u);
}

TEST_F(FaultTest, CloseToleratesAnAlreadyFinalizedModule) {
    ASSERT_EQ(open_shim({"one", "two"}), HSM_RC_OK);
    // Both sessions share one module: the second session's calls meet a
    // finalized module and answer "not initialized".
    hsm_close();
    // Two C_Finalize calls reach the single shared module, and the second meets it already
    // finalized. The reopen that follows still succeeds.
    EXPECT_EQ(shim_.calls("C_Finalize"), 2u);
    ASSERT_EQ(open_shim({"one", "two"}, false), HSM_RC_OK) << take_error();
}

class FaultKeysTest : public FaultTest {
  protected:
    // Three key pairs with IDs 1 to 3 on one token. The reset that follows keeps these setup calls
    // out of each test's counts.
    void SetUp() override {
        ASSERT_EQ(open_shim({"one"}), HSM_RC_OK);
        for (uint32_t i = 1; i <= 3; i++) pairs_.push_back(make_session_pair(session(), id_of(i)));
        shim_.reset();
    }
    // A C_FindObjectsFinal that failed (and so never reached the token)
    // leaves the search active on the session; end it for the next case.
    void end_find_operation() {
        // Calls straight into the session's function list, bypassing the library's own error
        // handling.
        session()->module->functions->C_FindObjectsFinal(session()->session);
    }
    std::vector<key_pair> pairs_;
};

// Each row fails one call of a full listing, either during the search for private keys or during
// the later search for their public objects, and expects no keys at all.
TEST_F(FaultKeysTest, ListingFailures) {
    struct test_case {
        injected_fault fault;
        size_t count;
        size_t without_public;
        std::string error;
    } cases[] = {
        {{"C_FindObjectsInit", kFail, 1}, 0, 0, "Find objects init: CKR_DEVICE_ERROR"},
        {{"C_FindObjects", kFail, 1}, 0, 0, "Find first object: CKR_DEVICE_ERROR"},
        {{"C_FindObjectsFinal", kFail, 1}, 0, 0, "Find objects final: CKR_DEVICE_ERROR"},
        // The listing fails halfway: the keys made so far are freed.
        {{"C_GetAttributeValue", kFail, 2}, 0, 0, "Get attr value: CKR_DEVICE_ERROR"},
        // The search for the public keys fails: so does the listing, rather
        // than list keys without public objects they have.
        {{"C_FindObjectsInit", kFail, 2}, 0, 0, "Find objects init: CKR_DEVICE_ERROR"},
        {{"C_FindObjects", kFail, 3}, 0, 0, "Find object: CKR_DEVICE_ERROR"},
        {{"C_FindObjectsFinal", kFail, 2}, 0, 0, "Find object final: CKR_DEVICE_ERROR"},
        {{"C_GetAttributeValue", kFail, 5}, 0, 0, "Get attr value: CKR_DEVICE_ERROR"},
    };
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.error + " at call " + std::to_string(c.fault.nth));
        shim_.reset();
        inject({c.fault});
        key_table list;
        list.keys = hsm_list_keys(_hsm_ctx, &list.count);
        // Even a failed listing returns a non-null table, with a count of 0.
        ASSERT_NE(list.keys, nullptr);
        EXPECT_EQ(list.count, c.count);
        size_t without_public = 0;
        // Counts the keys listed without a public object.
        for (size_t i = 0; i < list.count; i++) without_public += list.keys[i]->public_handle == 0;
        EXPECT_EQ(without_public, c.without_public);
        EXPECT_EQ(take_error(), c.error);
        // Ends any search the failed call left open, so the next row's C_FindObjectsInit is not
        // refused.
        end_find_operation();
    }
}

// A token that keeps no CKA_ID for a key object answers its read with
// CKR_ATTRIBUTE_TYPE_INVALID: the object has no ID, so the key listings
// leave it out and the inventory shows it without one, and each goes on.
// Any other answer to the same read fails the listing.
TEST_F(FaultKeysTest, AnIdTheTokenDoesNotHaveIsNoFailure) {
    // A listing's IDs ("" for none), or nullopt for NULL.
    using listing = std::function<std::optional<std::vector<std::string>>()>;
    // Gives "?" where hsm_get_key_id returns null, so a failed ID read can never pass for the
    // empty ID the checks count.
    const auto key_ids = [&](const key_table &table) {
        std::vector<std::string> ids;
        for (size_t i = 0; i < table.count; i++) {
            text_ptr id(hsm_get_key_id(_hsm_ctx, table.keys[i]));
            ids.push_back(id != nullptr ? id.get() : "?");
        }
        return ids;
    };
    const listing all_keys = [&]() -> std::optional<std::vector<std::string>> {
        key_table table;
        table.keys = hsm_list_keys(_hsm_ctx, &table.count);
        if (table.keys == nullptr) return std::nullopt;
        return key_ids(table);
    };
    const listing repository_keys = [&]() -> std::optional<std::vector<std::string>> {
        key_table table;
        table.keys = hsm_list_keys_repository(_hsm_ctx, &table.count, "repo0");
        if (table.keys == nullptr) return std::nullopt;
        return key_ids(table);
    };
    const listing objects = [&]() -> std::optional<std::vector<std::string>> {
        keyport::object_table table;
        table.objects = hsm_list_objects(_hsm_ctx, "repo0", &table.count);
        if (table.objects == nullptr) return std::nullopt;
        std::vector<std::string> ids;
        for (size_t i = 0; i < table.count; i++) {
            ids.push_back(table.objects[i]->id != nullptr ? table.objects[i]->id : "");
        }
        return ids;
    };
    // For each listing, the C_GetAttributeValue call that reads the first private ID is either
    // refused as an unknown attribute or failed outright.
    struct test_case {
        const char *name;
        // A reference is enough because the three listings are locals that outlive the loop.
        const listing &list;
        unsigned long id_read;  // the C_GetAttributeValue call reading the first private ID
        CK_RV rv;
        std::optional<size_t> listed;
        size_t without_id;
        std::string error;
    } cases[] = {
        {"hsm_list_keys", all_keys, 1, CKR_ATTRIBUTE_TYPE_INVALID, 2, 0, ""},
        {"hsm_list_keys", all_keys, 1, kFail, 0, 0, "Get attr value: CKR_DEVICE_ERROR"},
        {"hsm_list_keys_repository", repository_keys, 1, CKR_ATTRIBUTE_TYPE_INVALID, 2, 0, ""},
        {"hsm_list_keys_repository", repository_keys, 1, kFail, std::nullopt, 0,
         "Get attr value: CKR_DEVICE_ERROR"},
        // The inventory reads each object's type before its ID.
        {"hsm_list_objects", objects, 2, CKR_ATTRIBUTE_TYPE_INVALID, 6, 1, ""},
        {"hsm_list_objects", objects, 2, kFail, std::nullopt, 0,
         "Get attr value: CKR_DEVICE_ERROR"},
    };
    // The expected outcomes: with CKR_ATTRIBUTE_TYPE_INVALID, both key listings return 2 of the 3
    // keys and the inventory returns all 6 objects, one without an ID. With a device error,
    // hsm_list_keys returns an empty table, while the other two return null.
    for (const test_case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + keyport::rv_name(c.rv));
        shim_.reset();
        inject({{"C_GetAttributeValue", c.rv, c.id_read}});
        const std::optional<std::vector<std::string>> ids = c.list();
        EXPECT_EQ(take_error(), c.error);
        ASSERT_EQ(ids.has_value(), c.listed.has_value());
        // A null result has no IDs to check.
        if (!ids) continue;
        EXPECT_EQ(ids->size(), *c.listed);
        EXPECT_EQ(static_cast<size_t>(std::count(ids->begin(), ids->end(), "")), c.without_id);
    }
}

TEST_F(FaultKeysTest, FindAndIdFailures) {
    // The search target is the second pair's ID, written as hex.
    const std::string id = hex(id_of(2));
    struct test_case {
        injected_fault fault;
        std::string error;
    } cases[] = {
        {{"C_FindObjectsInit", kFail, 1}, "Find objects init: CKR_DEVICE_ERROR"},
        {{"C_FindObjects", kFail, 1}, "Find object: CKR_DEVICE_ERROR"},
        {{"C_FindObjectsFinal", kFail, 1}, "Find object final: CKR_DEVICE_ERROR"},
        {{"C_GetAttributeValue", kFail, 1}, "Get attr value: CKR_DEVICE_ERROR"},
        // The search for the public object: a failure is no "none" (a key
        // without its public handle would be removed by halves).
        {{"C_FindObjectsInit", kFail, 2}, "Find objects init: CKR_DEVICE_ERROR"},
        {{"C_FindObjects", kFail, 2}, "Find object: CKR_DEVICE_ERROR"},
        {{"C_FindObjectsFinal", kFail, 2}, "Find object final: CKR_DEVICE_ERROR"},
    };
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.error);
        shim_.reset();
        inject({c.fault});
        // Each failure makes the lookup return null, including failures in the search for the
        // public object.
        EXPECT_EQ(key_ptr(hsm_find_key_by_id(_hsm_ctx, id.c_str())), nullptr);
        EXPECT_EQ(take_error(), c.error);
        end_find_operation();
    }

    // IDs longer than the first read's buffer take the two-step read.
    byte_vector long_id(100, 0x3C);
    key_pair pair = make_session_pair(session(), long_id);
    keyport_key key{const_cast<char *>("repo0"), pair.private_handle, pair.public_handle};
    text_ptr text(hsm_get_key_id(_hsm_ctx, &key));
    EXPECT_EQ(text.get(), hex(long_id));
    // The test expects the second C_GetAttributeValue call to fail with the first read's message
    // and the third to fail with "Get attr value 2".
    for (unsigned long nth : {2ul, 3ul}) {
        shim_.reset();
        inject({{"C_GetAttributeValue", kFail, nth}});
        EXPECT_EQ(text_ptr(hsm_get_key_id(_hsm_ctx, &key)), nullptr);
        EXPECT_EQ(take_error(), nth == 2 ? "Get attr value: CKR_DEVICE_ERROR"
                                         : "Get attr value 2: CKR_DEVICE_ERROR");
    }
    // A value read claiming more than the buffer it was given is refused.
    shim_.reset();
    // The test module makes the second read of CKA_ID claim 200 bytes for an ID whose first read
    // said otherwise.
    shim_.second_length(CKA_ID, 200);
    keyport_key short_key{const_cast<char *>("repo0"), pairs_[0].private_handle, 0};
    EXPECT_EQ(text_ptr(hsm_get_key_id(_hsm_ctx, &short_key)), nullptr);
    EXPECT_EQ(take_error(),
              "Get attr value 2: HSM returned two different lengths for attribute 0x102");
}

// Key sizes come from different attributes: 128 modulus bytes give 1024 bits, a 64-byte prime
// gives 512, the EC pair gives 256 and an edwards25519 pair gives 255.
TEST_F(FaultKeysTest, KeyInfoFailures) {
    byte_vector modulus(128, 0x91);
    keyport_key rsa{const_cast<char *>("repo0"), make_rsa_private(session(), id_of(7), modulus), 0};
    keyport_key dsa{const_cast<char *>("repo0"), make_dsa_private(session(), id_of(8), 64), 0};
    keyport_key ec{const_cast<char *>("repo0"), pairs_[0].private_handle, pairs_[0].public_handle};
    key_pair ed_pair = make_edwards_pair(session(), id_of(9), "edwards25519");
    keyport_key ed{const_cast<char *>("repo0"), ed_pair.private_handle, ed_pair.public_handle};
    struct test_case {
        keyport_key *key;
        unsigned long nth;  // of C_GetAttributeValue; the ID read is the first
        std::string error;
    } cases[] = {
        {&ec, 2, "Get attr value algorithm type: CKR_DEVICE_ERROR"},
        {&rsa, 3, "Could not get the size of the modulus of the private key: CKR_DEVICE_ERROR"},
        {&rsa, 4, "Could not get the modulus of the private key: CKR_DEVICE_ERROR"},
        {&dsa, 3, "Could not get the size of the prime of the private key: CKR_DEVICE_ERROR"},
        {&ec, 3, "C_GetAttributeValue: CKR_DEVICE_ERROR"},
        {&ec, 4, "get attribute value: CKR_DEVICE_ERROR"},
        {&ed, 4, "get attribute value: CKR_DEVICE_ERROR"},
    };
    // A failed size read still returns the info, with bits 0.
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.error);
        shim_.reset();
        inject({{"C_GetAttributeValue", kFail, c.nth}});
        key_info_ptr info(hsm_get_key_info(_hsm_ctx, c.key));
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->bits, 0u);
        EXPECT_EQ(take_error(), c.error);
    }
    // Without faults the same keys have their sizes.
    shim_.reset();
    const std::pair<keyport_key *, unsigned long> sizes[] = {
        {&rsa, 1024}, {&dsa, 512}, {&ec, 256}, {&ed, 255}};
    // Bits expected when no fault is injected: 1024, 512, 256 and 255.
    for (const auto &[key, bits] : sizes) {
        key_info_ptr info(hsm_get_key_info(_hsm_ctx, key));
        EXPECT_EQ(info->bits, bits);
    }
}

TEST_F(FaultKeysTest, ReportedKeyTypes) {
    keyport_key key{const_cast<char *>("repo0"), pairs_[0].private_handle, pairs_[0].public_handle};
    const struct {
        CK_KEY_TYPE type;
        const char *name;
        unsigned long bits;
    } cases[] = {
        {CKK_GOSTR3410, "GOST", 512},
        {0x12345, "74565", 0},
        {CKK_VENDOR_DEFINED, "2147483648", 0},
        {~CK_KEY_TYPE{0}, "184467440737095", 0},  // cut to 15 characters
    };
    for (const auto &c : cases) {
        // Stores the raw bytes of each type value as the key's CKA_KEY_TYPE, as the token would
        // report it.
        shim_.set_attribute(CKA_KEY_TYPE,
                            byte_vector(reinterpret_cast<const CK_BYTE *>(&c.type),
                                        reinterpret_cast<const CK_BYTE *>(&c.type + 1)));
        key_info_ptr info(hsm_get_key_info(_hsm_ctx, &key));
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->key_type, c.type);
        // An unnamed type is named by its decimal value: 0x12345 gives "74565". The 20-digit value
        // of ~0 keeps only its first 15 digits.
        EXPECT_STREQ(info->type_name, c.name);
        EXPECT_EQ(info->bits, c.bits);
    }
    // None of these types records an error, even those reported with 0 bits.
    EXPECT_EQ(take_error(), "");
}

TEST_F(FaultKeysTest, MalformedAndInconsistentPoints) {
    keyport_key ec{const_cast<char *>("repo0"), pairs_[0].private_handle, pairs_[0].public_handle};
    key_pair ed_pair = make_edwards_pair(session(), id_of(9), "edwards25519");
    keyport_key ed{const_cast<char *>("repo0"), ed_pair.private_handle, ed_pair.public_handle};
    // A 59-byte octet string: tag 0x04, length 57 and 57 content bytes. The test expects 448 bits.
    byte_vector ed448_point(59, 0x11);
    ed448_point[0] = 0x04;
    ed448_point[1] = 57;
    // A five-byte point matches no size the test expects, so bits stay 0 and no error is recorded.
    byte_vector odd_point = {0x04, 0x05, 1, 2, 3, 4, 5};
    struct test_case {
        keyport_key *key;
        byte_vector point;
        unsigned long bits;
        std::string error;
    } cases[] = {
        {&ec, {0x04, 0x84, 0xFF, 0xFF}, 0, "hsm_get_key_ecdsa_value(): The value is too short"},
        {&ec,
         {0x30, 0x03, 0x04, 0x01, 0x02},
         0,
         "hsm_get_key_ecdsa_value(): Invalid identifier octet in the DER value"},
        {&ec,
         {0x04, 0x03, 0x03, 0x01, 0x02},
         0,
         "hsm_get_key_ecdsa_value(): The value is not uncompressed"},
        {&ec, {}, 0, "hsm_get_key_ecdsa_value(): The DER value is too short"},
        {&ed,
         {0x04, 0x80, 0x01, 0x02},
         0,
         "hsm_get_key_eddsa_value(): Indefinite length is not supported in DER values"},
        {&ed, ed448_point, 448, ""},
        {&ed, odd_point, 0, ""},
    };
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.error);
        // The replacement point is read from the public key object.
        shim_.set_attribute(CKA_EC_POINT, c.point, CKO_PUBLIC_KEY);
        key_info_ptr info(hsm_get_key_info(_hsm_ctx, c.key));
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->bits, c.bits);
        EXPECT_EQ(take_error(), c.error);
    }

    shim_.reset();
    // The second read of CKA_EC_POINT claims 10 bytes, unlike the first read. Both the ECDSA and
    // EdDSA readers refuse it, with slightly different wording.
    shim_.second_length(CKA_EC_POINT, 10);
    EXPECT_FALSE(keyport::get_key_ecdsa_value(_hsm_ctx, session(), &ec));
    EXPECT_EQ(take_error(),
              "hsm_get_key_ecdsa_value(): HSM returned two different length for a same "
              "CKA_EC_POINT. Abnormal behaviour detected.");
    EXPECT_FALSE(keyport::get_key_eddsa_value(_hsm_ctx, session(), &ed));
    EXPECT_EQ(take_error(),
              "hsm_get_key_eddsa_value(): HSM returned two different length for the same "
              "CKA_EC_POINT. Abnormal behaviour detected.");
}

TEST_F(FaultKeysTest, RemoveFailures) {
    text_ptr repository(strdup("repo0"));
    // The key starts with both of the pair's handles.
    keyport_key key{repository.get(), pairs_[0].private_handle, pairs_[0].public_handle};
    // The public object goes first: when it stays, so does the private one.
    inject({{"C_DestroyObject", kFail, 1}});
    // Result -4: the public object stays, and so do both handles.
    EXPECT_EQ(hsm_remove_key(_hsm_ctx, &key), -4);
    EXPECT_EQ(take_error(), "Destroy public key: CKR_DEVICE_ERROR");
    EXPECT_EQ(key.private_handle, pairs_[0].private_handle);
    EXPECT_EQ(key.public_handle, pairs_[0].public_handle);

    // A removal stopped between the two leaves a key that listings show.
    inject({{"C_DestroyObject", kFail, 2}});
    // Result -3: the public object is gone and its handle is zeroed, while the private object and
    // its handle remain.
    EXPECT_EQ(hsm_remove_key(_hsm_ctx, &key), -3);
    EXPECT_EQ(take_error(), "Destroy private key: CKR_DEVICE_ERROR");
    EXPECT_EQ(key.private_handle, pairs_[0].private_handle);
    EXPECT_EQ(key.public_handle, 0u);
    // The half-removed key can still be found by ID and is listed with the other keys, with public
    // handle 0.
    key_ptr found(hsm_find_key_by_id(_hsm_ctx, hex(id_of(1)).c_str()));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->private_handle, pairs_[0].private_handle);
    EXPECT_EQ(found->public_handle, 0u);
    key_table listed;
    listed.keys = hsm_list_keys(_hsm_ctx, &listed.count);
    EXPECT_EQ(listed.count, pairs_.size());
}

TEST_F(CoreTest, AKillBetweenTheObjectsOfARemovalLeavesAListedKey) {
    // Exit codes that tell the parent which step the child stopped at, if the module did not kill
    // it.
    constexpr int kChildNotOpen = 2, kChildNoKey = 3, kChildNotKilled = 4;
    open_tokens({"one"});
    const std::string id = hex(id_of(1));
    make_ec_pair(session(), id_of(1));
    hsm_close();

    // The child removes the key through the test module, which kills it
    // before the second object's destroy reaches the token. The module reads
    // its script at its first call in a process: this one makes none, and
    // the area runs one process per test, so the child's first call is the
    // first.
    {
        vlm_test::p11shim_client shim;
        vlm_test::p11shim_script script(store_.dir() + "/script", {"kill C_DestroyObject 2"});
        // Flushes stdio before fork so buffered output is not written twice, once by each process.
        std::fflush(nullptr);
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            auto list = repositories({{"repo0", shim.path(), "one"}});
            // _exit ends the child at once, without the parent's exit handlers or test framework
            // teardown.
            if (hsm_open2(list.get(), nullptr) != HSM_RC_OK) _exit(kChildNotOpen);
            key_ptr key(hsm_find_key_by_id(_hsm_ctx, id.c_str()));
            if (key == nullptr) _exit(kChildNoKey);
            hsm_remove_key(_hsm_ctx, key.get());
            _exit(kChildNotKilled);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // Only a SIGKILL shows the kill came during the second C_DestroyObject. The failure
        // message maps any exit code back to its cause.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << " ("
            << kChildNotOpen << ": no open, " << kChildNoKey << ": no key, " << kChildNotKilled
            << ": the module read no script before this process's first call)";
    }

    // Reopens through the real module, without the test module in the way.
    auto list = repositories({{"repo0", vlm_test::softhsm_module(), "one"}});
    ASSERT_EQ(hsm_open2(list.get(), nullptr), HSM_RC_OK) << take_error();
    // Handles are those of the new connection: the key is known by its ID.
    key_table listed;
    listed.keys = hsm_list_keys(_hsm_ctx, &listed.count);
    ASSERT_EQ(listed.count, 1u);
    EXPECT_EQ(text_ptr(hsm_get_key_id(_hsm_ctx, listed.keys[0])).get(), id);
    // The first destroy removed the public object before the kill, so the key is listed with
    // public handle 0.
    EXPECT_EQ(listed.keys[0]->public_handle, 0u);
    key_ptr found(hsm_find_key_by_id(_hsm_ctx, id.c_str()));
    ASSERT_NE(found, nullptr);
    // The lookup by ID finds the same private object the listing found.
    EXPECT_EQ(found->private_handle, listed.keys[0]->private_handle);
}

TEST_F(FaultTest, TokenInfoPrinterStopsAtTheFirstFailure) {
    ASSERT_EQ(open_shim({"one"}), HSM_RC_OK);
    inject({{"C_GetTokenInfo", kFail, 0}});
    // With every C_GetTokenInfo failing, nothing reaches standard output and the error is
    // recorded.
    EXPECT_EQ(capture_stdout([] { hsm_print_tokeninfo(_hsm_ctx); }), "");
    EXPECT_EQ(take_error(), "C_GetTokenInfo: CKR_DEVICE_ERROR");
}

TEST_F(FaultTest, LabelsLongerThanThirtyTwoCharacters) {
    store_.init_token("real");
    const std::string reported = "a-token-label-of-more-than-32-characters";
    // The token named "real" is reported under a label longer than 32 characters.
    shim_.token_label(reported, "real");
    // All three names match: the full label, its first 32 characters, and those 32 characters plus
    // a different tail. The comparison therefore seems to cover only 32 characters.
    for (const std::string &wanted :
         {reported, reported.substr(0, 32), reported.substr(0, 32) + "-anything"}) {
        auto list = repositories({{"repo0", shim_.path(), wanted}});
        EXPECT_EQ(hsm_open2(list.get(), nullptr), HSM_RC_OK) << wanted << ": " << take_error();
        hsm_close();
    }
    // A 31-character prefix matches no token and fails the open.
    auto list = repositories({{"repo0", shim_.path(), reported.substr(0, 31)}});
    EXPECT_EQ(hsm_open2(list.get(), nullptr), HSM_RC_FAILURE);
    EXPECT_EQ(take_error(),
              "hsm_get_slot_id(): could not find token with the name " + reported.substr(0, 31));
}

TEST_F(FaultKeysTest, AStaleSearchIsEndedAndStartedAgain) {
    // The failed C_FindObjectsFinal never reaches the token: its search stays
    // open on the session, which then answers CKR_OPERATION_ACTIVE.
    inject({{"C_FindObjectsFinal", kFail, 1}});
    key_table failed;
    // The failed final leaves the list empty and the search open on the session.
    failed.keys = hsm_list_keys(_hsm_ctx, &failed.count);
    EXPECT_EQ(failed.count, 0u);
    EXPECT_EQ(take_error(), "Find objects final: CKR_DEVICE_ERROR");

    key_table listed;
    // The next listing succeeds and lists every key, with no error recorded.
    listed.keys = hsm_list_keys(_hsm_ctx, &listed.count);
    EXPECT_EQ(listed.count, pairs_.size());
    EXPECT_EQ(take_error(), "");
    const std::string id = hex(id_of(1));
    EXPECT_NE(key_ptr(hsm_find_key_by_id(_hsm_ctx, id.c_str())), nullptr);

    // A search that still cannot start reports its first answer.
    shim_.reset();
    // The first C_FindObjectsInit answers that a search is active. After a single
    // C_FindObjectsFinal the second try fails too, and the error recorded is the first answer.
    inject({{"C_FindObjectsInit", CKR_OPERATION_ACTIVE, 1}, {"C_FindObjectsInit", kFail, 2}});
    EXPECT_EQ(key_ptr(hsm_find_key_by_id(_hsm_ctx, id.c_str())), nullptr);
    EXPECT_EQ(take_error(), "Find objects init: CKR_OPERATION_ACTIVE");
    EXPECT_EQ(shim_.calls("C_FindObjectsFinal"), 1u);
}

TEST_F(FaultKeysTest, AFailedSearchForANewIdFailsTheGeneration) {
    // If the search for a free ID fails, the test expects no C_GenerateKeyPair call at all.
    for (const injected_fault &fault : {injected_fault{"C_FindObjectsInit", kFail, 1},
                                        injected_fault{"C_FindObjects", kFail, 1}}) {
        SCOPED_TRACE(fault.function);
        shim_.reset();
        inject({fault});
        EXPECT_EQ(key_ptr(hsm_generate_ecdsa_key(_hsm_ctx, "repo0", "P-256")), nullptr);
        EXPECT_EQ(shim_.calls("C_GenerateKeyPair"), 0u);
        EXPECT_EQ(take_error(), fault.function == std::string("C_FindObjects")
                                    ? "Find object: CKR_DEVICE_ERROR"
                                    : "Find objects init: CKR_DEVICE_ERROR");
    }
}

TEST_F(FaultKeysTest, SizesNoContainerCanHoldFailAsExhaustedMemory) {
    byte_vector modulus(128, 0x91);
    keyport_key rsa{const_cast<char *>("repo0"), make_rsa_private(session(), id_of(7), modulus), 0};
    keyport_key ec{const_cast<char *>("repo0"), pairs_[0].private_handle, pairs_[0].public_handle};
    // 2^63 + 1 bytes, a length no allocation is expected to satisfy.
    const unsigned long beyond = (1ul << 63) + 1;
    shim_.attribute_length(CKA_MODULUS, beyond);
    key_info_ptr info(hsm_get_key_info(_hsm_ctx, &rsa));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->bits, 0u);
    // The info is still returned, with bits 0 and an allocation error named after the RSA size
    // reader.
    EXPECT_EQ(take_error(), "hsm_get_key_size_rsa(): Error allocating memory for modulus");

    shim_.attribute_length(CKA_EC_POINT, beyond);
    keyport::sign_params_ptr params(hsm_sign_params_new());
    params->alg = LDNS_ECDSAP256SHA256;
    // Building the DNSKEY reads the EC point, so the failed allocation makes hsm_get_dnskey return
    // null.
    EXPECT_EQ(keyport::rr_ptr(hsm_get_dnskey(_hsm_ctx, &ec, params.get())), nullptr);
    EXPECT_EQ(take_error(), "hsm_get_key_ecdsa_value(): Error allocating memory for value");
}

TEST_F(FaultTest, ASlotCountNoTableCanHoldFailsTheOpen) {
    store_.init_token("one");
    // With 8-byte slot IDs the tables would take (2^60+5)·8 = 2^63+40 bytes and (2^61−1)·8 =
    // 2^64−8 bytes.
    for (unsigned long count : {(1ul << 60) + 5, (1ul << 61) - 1}) {
        shim_.slot_count(count);
        EXPECT_EQ(open_shim({"one"}, false), HSM_RC_FAILURE);
        EXPECT_EQ(take_error(), "hsm_get_slot_id(): Could not allocate slot ID table");
        hsm_close();
        finalize_module();
    }
}

TEST_F(CoreTest, TwoRepositoriesOnOneTokenShareItsLogin) {
    store_.init_token("shared");
    // Static so the capture-less lambda can record into it and still convert to the plain function
    // pointer hsm_open2 takes.
    static std::vector<unsigned int> modes;
    modes.clear();
    // Static so the PIN pointer returned by the callback stays valid after the callback returns.
    static char pin[8];
    auto callback = [](unsigned int, const char *, unsigned int mode) -> char * {
        modes.push_back(mode);
        std::strcpy(pin, "1234");
        return pin;
    };
    auto list = repositories({{"first", vlm_test::softhsm_module(), "shared", nullptr},
                              {"second", vlm_test::softhsm_module(), "shared", nullptr}});
    // Both repositories name the same token and carry a null PIN, so each login asks the callback.
    ASSERT_EQ(hsm_open2(list.get(), callback), HSM_RC_OK) << take_error();
    ASSERT_EQ(_hsm_ctx->session_total, 2u);
    // The second login found the token logged in: its PIN was never checked,
    // so it is not handed back to be stored.
    EXPECT_EQ(modes, (std::vector<unsigned int>{PIN_ASK_FIRST, PIN_STORE, PIN_ASK_FIRST}));
    EXPECT_EQ(hsm_check_context(), HSM_RC_OK);
    EXPECT_EQ(take_error(), "");
}

}  // namespace
