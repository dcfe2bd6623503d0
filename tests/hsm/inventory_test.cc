// The inventory of key objects on SoftHSM tokens, and the destruction of one
// object it names; faults the token cannot produce come from our test module.
#include <algorithm>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/hsm/core_support.h"
#include "tests/p11shim/p11shim_client.h"

namespace {

using namespace core_test;
using keyport::object_table;

// One record as the tests compare it.
struct listed_object {
    // The C record's fields in comparable form. id and label are optional because the record's
    // pointers may be null.
    std::string repository;
    CK_OBJECT_CLASS object_class;
    CK_OBJECT_HANDLE handle;
    std::optional<std::string> id;
    CK_KEY_TYPE key_type;
    std::string type_name;
    unsigned long bits;
    std::optional<std::string> label;

    // The defaulted comparisons go member by member in declaration order. This gives sorted() a
    // total order: repository, class, handle and so on.
    bool operator==(const listed_object &) const = default;
    auto operator<=>(const listed_object &) const = default;
};

// gtest prints records this way on a mismatch. Any class other than private is shown as public.
std::ostream &operator<<(std::ostream &out, const listed_object &o) {
    return out << o.repository << (o.object_class == CKO_PRIVATE_KEY ? " private " : " public ")
               << o.handle << " id=" << o.id.value_or("(none)") << " " << o.type_name << "("
               << o.key_type << ") " << o.bits << " label=" << o.label.value_or("(none)");
}

// Keeps a null pointer apart from an empty string, which the compared records rely on.
std::optional<std::string> text_or_none(const char *text) {
    return text == nullptr ? std::nullopt : std::optional<std::string>(text);
}

// Copies the strings out of the record. type_name is converted directly, so the record must carry
// a non-null type name.
listed_object as_listed(const keyport_object &o) {
    return {o.repository, o.object_class, o.handle, text_or_none(o.id),
            o.key_type,   o.type_name,    o.bits,   text_or_none(o.label)};
}

// The records in a fixed order: the token's own order is its business.
std::vector<listed_object> sorted(const object_table &table) {
    // Sorting makes the comparison independent of the order the token returns objects in.
    std::vector<listed_object> listed;
    for (size_t i = 0; i < table.count; i++) listed.push_back(as_listed(*table.objects[i]));
    std::sort(listed.begin(), listed.end());
    return listed;
}

// Copies the label because CK_ATTRIBUTE takes a non-const pointer. The ASSERT only returns from
// this helper, so the calling test goes on after a failure.
void set_label(const hsm_session *session, CK_OBJECT_HANDLE object, const std::string &label) {
    std::string copy = label;
    CK_ATTRIBUTE attribute{CKA_LABEL, copy.data(), copy.size()};
    ASSERT_EQ(
        session->module->functions->C_SetAttributeValue(session->session, object, &attribute, 1),
        CKR_OK);
}

class InventoryTest : public CoreTest {
  protected:
    // The inventory of the repository (nullptr: all); asserts success.
    void list(object_table &table, const char *repository = nullptr) {
        // take_error() clears the recorded error, so the second check sees only what this listing
        // recorded, and success must record nothing.
        table.objects = hsm_list_objects(_hsm_ctx, repository, &table.count);
        ASSERT_NE(table.objects, nullptr) << take_error();
        EXPECT_EQ(take_error(), "");
    }
    // The record of the object with this handle; asserts it is listed.
    const keyport_object &record_of(const object_table &table, CK_OBJECT_HANDLE handle) {
        for (size_t i = 0; i < table.count; i++) {
            if (table.objects[i]->handle == handle) return *table.objects[i];
        }
        ADD_FAILURE() << "handle " << handle << " is not listed";
        // On a miss, a zeroed record is returned so the caller can go on after the recorded
        // failure.
        static const keyport_object none{};
        return none;
    }
};

TEST_F(InventoryTest, ListsBothObjectsOfEveryGeneratedKey) {
    // The tokens become repositories repo0 and repo1, in that order.
    open_tokens({"one", "two"});
    struct test_case {
        const char *repository;
        std::function<keyport_key *(const char *)> generate;
        CK_KEY_TYPE key_type;
        const char *type_name;
        unsigned long bits;
    } cases[] = {
        {"repo0", [](const char *r) { return hsm_generate_rsa_key(_hsm_ctx, r, 1024); }, CKK_RSA,
         "RSA", 1024},
        {"repo0", [](const char *r) { return hsm_generate_ecdsa_key(_hsm_ctx, r, "P-256"); },
         CKK_EC, "ECDSA", 256},
        {"repo1", [](const char *r) { return hsm_generate_ecdsa_key(_hsm_ctx, r, "P-384"); },
         CKK_EC, "ECDSA", 384},
        {"repo1", [](const char *r) { return hsm_generate_eddsa_key(_hsm_ctx, r, "edwards25519"); },
         CKK_EC_EDWARDS, "EDDSA", 255},
        {"repo0", [](const char *r) { return hsm_generate_eddsa_key(_hsm_ctx, r, "edwards448"); },
         CKK_EC_EDWARDS, "EDDSA", 448},
    };
    std::vector<listed_object> expected, expected_repo1;
    for (const test_case &c : cases) {
        // Keys are spread over both repositories so that the per-repository listing has something
        // to filter out.
        key_ptr key(c.generate(c.repository));
        ASSERT_NE(key, nullptr) << c.type_name << ": " << take_error();
        text_ptr id(hsm_get_key_id(_hsm_ctx, key.get()));
        ASSERT_NE(id, nullptr);
        // Generated keys carry their ID as label.
        for (auto [object_class, handle] : {std::pair{CKO_PRIVATE_KEY, key->private_handle},
                                            std::pair{CKO_PUBLIC_KEY, key->public_handle}}) {
            listed_object o{c.repository, object_class, handle, id.get(),
                            c.key_type,   c.type_name,  c.bits, id.get()};
            expected.push_back(o);
            // Keys on repo1 are also collected separately, for the per-repository listing below.
            if (std::string(c.repository) == "repo1") expected_repo1.push_back(o);
        }
    }
    std::sort(expected.begin(), expected.end());
    std::sort(expected_repo1.begin(), expected_repo1.end());

    object_table all;
    list(all);
    EXPECT_EQ(sorted(all), expected);
    // Session order, and within a repository private objects first.
    std::vector<std::pair<std::string, bool>> order;
    for (size_t i = 0; i < all.count; i++) {
        order.emplace_back(all.objects[i]->repository,
                           all.objects[i]->object_class == CKO_PUBLIC_KEY);
    }
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "repository, then class";

    object_table one;
    list(one, "repo1");
    EXPECT_EQ(sorted(one), expected_repo1);

    // Failures are NULL with the cause recorded; the count is 0.
    size_t count = 77;
    EXPECT_EQ(hsm_list_objects(_hsm_ctx, "nope", &count), nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(take_error(), "hsm_find_repository_session(): Can't find repository: nope");
    // A null count pointer is refused with a null result.
    EXPECT_EQ(hsm_list_objects(_hsm_ctx, nullptr, nullptr), nullptr);
    count = 77;
    EXPECT_EQ(hsm_list_objects(nullptr, nullptr, &count), nullptr);
    EXPECT_EQ(count, 0u);
    // Freeing a null list with a nonzero count must be harmless.
    keyport_object_list_free(nullptr, 3);

    // An empty token is an empty table, not a failure.
    hsm_close();
    open_tokens({"empty"});
    object_table none;
    list(none);
    EXPECT_EQ(none.count, 0u);
}

TEST_F(InventoryTest, ShowsWhatNoKeyListingShows) {
    open_tokens({"one"});
    const hsm_session *s = session();
    // orphan will lose its private object and lonely its public one. nameless has no ID at all.
    key_pair orphan = make_ec_pair(s, id_of(1));
    key_pair lonely = make_ec_pair(s, id_of(2));
    destroy_object(s, lonely.public_handle);
    key_pair nameless = make_ec_pair(s, {});
    // 128 bytes would be 1024 bits, but a leading 0x7F leaves the top bit clear, so the size is
    // 1023.
    byte_vector modulus(128, 0x55);
    modulus[0] = 0x7F;
    CK_OBJECT_HANDLE modulus_only = make_rsa_private(s, id_of(3), modulus);
    key_pair labelled = make_rsa_pair(s, id_of(4), 1024);
    // The label is also set on the public object, to a short one, so both read paths are covered.
    const std::string long_label(100, 'L');  // beyond the one-call read's buffer
    set_label(s, labelled.private_handle, long_label);
    set_label(s, labelled.public_handle, "short");

    // The private object of a pair goes, through the inventory's own call.
    {
        object_table before;
        list(before);
        // A record taken from the listing identifies the object exactly, so the destroy succeeds
        // with 0.
        EXPECT_EQ(hsm_destroy_object(_hsm_ctx, &record_of(before, orphan.private_handle)), 0);
        EXPECT_EQ(take_error(), "");
    }

    const std::string id1 = hex(id_of(1)), id2 = hex(id_of(2)), id3 = hex(id_of(3)),
                      id4 = hex(id_of(4));
    std::vector<listed_object> expected = {
        // Left public-only.
        {"repo0", CKO_PUBLIC_KEY, orphan.public_handle, id1, CKK_EC, "ECDSA", 256, {}},
        // An EC key's size is its public point's: none without one.
        {"repo0", CKO_PRIVATE_KEY, lonely.private_handle, id2, CKK_EC, "ECDSA", 0, {}},
        // Without ID nothing pairs the private object with the public one.
        {"repo0", CKO_PRIVATE_KEY, nameless.private_handle, {}, CKK_EC, "ECDSA", 0, {}},
        {"repo0", CKO_PUBLIC_KEY, nameless.public_handle, {}, CKK_EC, "ECDSA", 256, {}},
        {"repo0", CKO_PRIVATE_KEY, modulus_only, id3, CKK_RSA, "RSA", 1023, {}},
        {"repo0", CKO_PRIVATE_KEY, labelled.private_handle, id4, CKK_RSA, "RSA", 1024, long_label},
        {"repo0", CKO_PUBLIC_KEY, labelled.public_handle, id4, CKK_RSA, "RSA", 1024, "short"},
    };
    std::sort(expected.begin(), expected.end());
    object_table after;
    list(after);
    EXPECT_EQ(sorted(after), expected);

    // To the calls on keys the public-only object is no key.
    EXPECT_EQ(key_ptr(hsm_find_key_by_id(_hsm_ctx, id1.c_str())), nullptr);
    EXPECT_EQ(take_error(), "");
}

TEST_F(InventoryTest, DestroyRefusesARecordThatNoLongerNamesItsObject) {
    open_tokens({"one"});
    const hsm_session *s = session();
    key_pair a = make_ec_pair(s, id_of(1));
    key_pair b = make_ec_pair(s, id_of(2));
    set_label(s, a.private_handle, "a");
    object_table listed;
    list(listed);
    // Two EC pairs, private and public each.
    ASSERT_EQ(listed.count, 4u);
    const keyport_object &a_private = record_of(listed, a.private_handle);
    const std::string id2 = hex(id_of(2));

    struct test_case {
        const char *name;
        std::function<void(keyport_object &)> change;
    } cases[] = {
        {"another object's handle", [&](keyport_object &o) { o.handle = b.private_handle; }},
        {"a handle of no object", [](keyport_object &o) { o.handle = 0; }},
        {"the other class", [](keyport_object &o) { o.object_class = CKO_PUBLIC_KEY; }},
        {"another ID", [&](keyport_object &o) { o.id = const_cast<char *>(id2.c_str()); }},
        {"no ID", [](keyport_object &o) { o.id = nullptr; }},
        {"another key type", [](keyport_object &o) { o.key_type = CKK_RSA; }},
        {"another label", [](keyport_object &o) { o.label = const_cast<char *>("b"); }},
        {"no label", [](keyport_object &o) { o.label = nullptr; }},
    };
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, so each case changes one field of the real record and nothing else.
        keyport_object changed = a_private;
        c.change(changed);
        // Any one field that no longer matches the token's object makes the call refuse with -3
        // and destroy nothing.
        EXPECT_EQ(hsm_destroy_object(_hsm_ctx, &changed), -3);
        EXPECT_EQ(take_error(), "hsm_destroy_object(): Object " + std::to_string(changed.handle) +
                                    " of repository repo0 is no longer the one listed");
    }
    // The object changed on the token since it was listed.
    set_label(s, a.private_handle, "renamed");
    EXPECT_EQ(hsm_destroy_object(_hsm_ctx, &a_private), -3);
    take_error();
    object_table unchanged;
    list(unchanged);
    EXPECT_EQ(unchanged.count, 4u);

    // A record of the object as it now is; once gone, it names nothing.
    const keyport_object &current = record_of(unchanged, a.private_handle);
    // A fresh record matches and destroys the object. Repeating it finds nothing matching, so it
    // is refused with -3.
    EXPECT_EQ(hsm_destroy_object(_hsm_ctx, &current), 0);
    EXPECT_EQ(hsm_destroy_object(_hsm_ctx, &current), -3);
    take_error();

    // Records that name no key object anywhere.
    keyport_object wrong = record_of(unchanged, b.private_handle);
    // -1 is for records that cannot name a key object: a null record, a class other than private
    // or public key, or no repository. No error is recorded for these.
    EXPECT_EQ(hsm_destroy_object(_hsm_ctx, nullptr), -1);
    wrong.object_class = CKO_DATA;
    EXPECT_EQ(hsm_destroy_object(_hsm_ctx, &wrong), -1);
    wrong.object_class = CKO_PRIVATE_KEY;
    wrong.repository = nullptr;
    EXPECT_EQ(hsm_destroy_object(_hsm_ctx, &wrong), -1);
    EXPECT_EQ(take_error(), "");
    wrong.repository = const_cast<char *>("nope");
    // -2 is for a repository or context that cannot be reached. An unknown repository records the
    // lookup's message.
    EXPECT_EQ(hsm_destroy_object(_hsm_ctx, &wrong), -2);
    EXPECT_EQ(take_error(), "hsm_find_repository_session(): Can't find repository: nope");
    wrong.repository = const_cast<char *>("repo0");
    EXPECT_EQ(hsm_destroy_object(nullptr, &wrong), -2);

    object_table left;
    list(left);
    // Only a's private object was destroyed, of the four.
    EXPECT_EQ(left.count, 3u);
}

constexpr CK_RV kFail = CKR_DEVICE_ERROR;

// One EC pair on repository repo0 and an empty token on repo1, both through
// the test module.
class InventoryFaultTest : public InventoryTest {
  protected:
    // Both tokens go through the test module so its faults reach every token call. The reset makes
    // the call counts used by the tests start after the pair is made.
    void SetUp() override {
        store_.init_token("one");
        store_.init_token("two");
        auto list = repositories({{"repo0", shim_.path(), "one"}, {"repo1", shim_.path(), "two"}});
        ASSERT_EQ(hsm_open2(list.get(), nullptr), HSM_RC_OK) << take_error();
        pair_ = make_session_pair(session(), id_of(1));
        shim_.reset();
    }

    vlm_test::p11shim_client shim_;
    key_pair pair_;
};

// Any fault anywhere in the walk must give null and a count of 0, never a partial table.
TEST_F(InventoryFaultTest, AFailedListingIsNoEmptyOne) {
    struct test_case {
        const char *function;
        unsigned long nth;
        std::string error;
    } cases[] = {
        // The searches: repo0's private and public objects, then repo1's.
        {"C_FindObjectsInit", 1, "Find objects init: CKR_DEVICE_ERROR"},
        {"C_FindObjectsInit", 2, "Find objects init: CKR_DEVICE_ERROR"},
        {"C_FindObjectsInit", 4, "Find objects init: CKR_DEVICE_ERROR"},
        {"C_FindObjects", 1, "Find objects: CKR_DEVICE_ERROR"},
        {"C_FindObjectsFinal", 1, "Find objects final: CKR_DEVICE_ERROR"},
        // The private object's type, ID and label; then the public one's.
        {"C_GetAttributeValue", 1, "Get attr value algorithm type: CKR_DEVICE_ERROR"},
        {"C_GetAttributeValue", 2, "Get attr value: CKR_DEVICE_ERROR"},
        {"C_GetAttributeValue", 3, "Get attr value label: CKR_DEVICE_ERROR"},
        {"C_GetAttributeValue", 6, "Get attr value label: CKR_DEVICE_ERROR"},
        // The sizes: the private key's through its public point, two steps.
        {"C_GetAttributeValue", 7, "C_GetAttributeValue: CKR_DEVICE_ERROR"},
        {"C_GetAttributeValue", 8, "get attribute value: CKR_DEVICE_ERROR"},
    };
    // Each case resets first, so the nth count refers to calls made by this listing alone.
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.function + std::string(" ") + std::to_string(c.nth));
        shim_.reset();
        shim_.fail(c.function, kFail, c.nth);
        size_t count = 77;
        keyport_object **objects = hsm_list_objects(_hsm_ctx, nullptr, &count);
        EXPECT_EQ(objects, nullptr);
        // Freeing the null result with its count must be harmless.
        keyport_object_list_free(objects, count);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(take_error(), c.error);
    }
    // The search whose end never reached the token is ended by the next.
    shim_.reset();
    object_table all;
    list(all);
    EXPECT_EQ(all.count, 2u);
    object_table empty;
    list(empty, "repo1");
    EXPECT_EQ(empty.count, 0u);
}

// Size and type problems leave a bit count of 0 or a numeric type name in the record instead of
// failing the listing.
TEST_F(InventoryFaultTest, ValuesThatGiveNoSizeAreNoFailure) {
    const CK_KEY_TYPE unknown_type = 0x12345;
    struct test_case {
        const char *name;
        std::function<void()> fault;
        const char *type_name;
        unsigned long private_bits;
        unsigned long public_bits;
    } cases[] = {
        {"a hidden point", [&] { shim_.fail("C_GetAttributeValue", CKR_ATTRIBUTE_SENSITIVE, 7); },
         "ECDSA", 0, 256},
        {"a missing point",
         [&] { shim_.fail("C_GetAttributeValue", CKR_ATTRIBUTE_TYPE_INVALID, 9); }, "ECDSA", 256,
         0},
        {"a malformed point",
         [&] {
             // A point whose encoding cannot be parsed gives both objects a size of 0.
             shim_.set_attribute(CKA_EC_POINT, {0x04, 0x03, 0x03, 0x01, 0x02}, CKO_PUBLIC_KEY);
         },
         "ECDSA", 0, 0},
        {"a type keyport does not know",
         [&] {
             // An unknown key type is shown by its decimal value, 0x12345 being 74565, and gets no
             // size.
             shim_.set_attribute(CKA_KEY_TYPE,
                                 byte_vector(reinterpret_cast<const CK_BYTE *>(&unknown_type),
                                             reinterpret_cast<const CK_BYTE *>(&unknown_type + 1)));
         },
         "74565", 0, 0},
    };
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.name);
        shim_.reset();
        c.fault();
        object_table all;
        list(all);
        ASSERT_EQ(all.count, 2u);
        const keyport_object &private_object = record_of(all, pair_.private_handle);
        const keyport_object &public_object = record_of(all, pair_.public_handle);
        EXPECT_STREQ(private_object.type_name, c.type_name);
        EXPECT_EQ(private_object.bits, c.private_bits);
        EXPECT_EQ(public_object.bits, c.public_bits);
    }
}

TEST_F(InventoryFaultTest, DestroyFailures) {
    object_table listed;
    list(listed);
    // The record is valid, so each fault below strikes after the record was accepted.
    const keyport_object &record = record_of(listed, pair_.private_handle);
    struct test_case {
        const char *function;
        unsigned long nth;
        std::string error;
    } cases[] = {
        {"C_GetAttributeValue", 1, "Get attr value class: CKR_DEVICE_ERROR"},
        {"C_GetAttributeValue", 2, "Get attr value algorithm type: CKR_DEVICE_ERROR"},
        {"C_DestroyObject", 1, "Destroy object: CKR_DEVICE_ERROR"},
    };
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.error);
        shim_.reset();
        shim_.fail(c.function, kFail, c.nth);
        EXPECT_EQ(hsm_destroy_object(_hsm_ctx, &record), -4);
        EXPECT_EQ(take_error(), c.error);
    }
    shim_.reset();
    object_table still;
    list(still);
    // No failed attempt destroyed the object: both objects of the pair remain.
    EXPECT_EQ(still.count, 2u);
}

}  // namespace
