// Keys on SoftHSM tokens: listing, lookup by ID, IDs, sizes, removal,
// printing and the key cache.
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/hsm/core_support.h"

namespace {

using namespace core_test;

// Fixture that adds one helper to CoreTest, which opens the tokens and hands out sessions by
// repository name.
class KeysTest : public CoreTest {
  protected:
    // Copies the table's key pointers into a vector so range-for loops can walk them. The vector
    // holds the same pointers, so it must not be used after the table it came from is released.
    std::vector<keyport_key *> keys_of(const key_table &list) {
        return std::vector<keyport_key *>(list.keys, list.keys + list.count);
    }
};

// The public object a search per key finds: the first in the token's order.
CK_OBJECT_HANDLE public_by_search(const hsm_session *session, const byte_vector &id) {
    CK_FUNCTION_LIST_PTR p11 = session->module->functions;
    CK_OBJECT_CLASS object_class = CKO_PUBLIC_KEY;
    // CK_ATTRIBUTE takes a non-const pointer, so the search reads a local copy of the const ID.
    byte_vector copy = id;
    CK_ATTRIBUTE match[] = {{CKA_CLASS, &object_class, sizeof object_class},
                            {CKA_ID, copy.data(), copy.size()}};
    // The 2 is the number of entries in the match template: class and ID.
    EXPECT_EQ(p11->C_FindObjectsInit(session->session, match, 2), CKR_OK);
    CK_OBJECT_HANDLE found = 0;
    CK_ULONG count = 0;
    // Asks for at most one handle, so with several matches only the first in the token's search
    // order is returned.
    EXPECT_EQ(p11->C_FindObjects(session->session, &found, 1, &count), CKR_OK);
    EXPECT_EQ(p11->C_FindObjectsFinal(session->session), CKR_OK);
    // Returns 0 when nothing matched, which is the same value the listing stores for a key without
    // a public object.
    return count == 1 ? found : 0;
}

TEST_F(KeysTest, ListsEverySessionInOrder) {
    open_tokens({"one", "two"});
    key_pair a = make_ec_pair(session("repo0"), id_of(1));
    key_pair b = make_ec_pair(session("repo0"), id_of(2));
    // Pair b keeps only its private object, so it must still be listed, but with public handle 0.
    destroy_object(session("repo0"), b.public_handle);
    key_pair c = make_ec_pair(session("repo1"), id_of(3));

    key_table all;
    all.keys = hsm_list_keys(_hsm_ctx, &all.count);
    ASSERT_NE(all.keys, nullptr) << take_error();
    // There are three keys: a and b on repo0, and c on repo1.
    ASSERT_EQ(all.count, 3u);
    // The keys are indexed by hex ID so the checks do not depend on the order of keys within one
    // session.
    std::map<std::string, keyport_key *> by_id;
    for (keyport_key *key : keys_of(all)) {
        text_ptr id(hsm_get_key_id(_hsm_ctx, key));
        ASSERT_NE(id, nullptr);
        by_id[id.get()] = key;
    }
    // repo1's only key comes last, because sessions are listed in order.
    EXPECT_STREQ(all.keys[2]->repository, "repo1");
    EXPECT_EQ(by_id[hex(id_of(1))]->private_handle, a.private_handle);
    EXPECT_EQ(by_id[hex(id_of(1))]->public_handle, a.public_handle);
    EXPECT_STREQ(by_id[hex(id_of(1))]->repository, "repo0");
    EXPECT_EQ(by_id[hex(id_of(2))]->private_handle, b.private_handle);
    EXPECT_EQ(by_id[hex(id_of(2))]->public_handle, 0u);
    EXPECT_EQ(by_id[hex(id_of(3))]->public_handle, c.public_handle);
    // A key without a public object is listed with no pending error.
    EXPECT_EQ(take_error(), "");

    key_table one;
    // The 77 is a sentinel; it proves that the call overwrites the count with 1.
    one.count = 77;
    one.keys = hsm_list_keys_repository(_hsm_ctx, &one.count, "repo1");
    ASSERT_EQ(one.count, 1u);
    EXPECT_EQ(one.keys[0]->private_handle, c.private_handle);

    // A null name leaves the count alone; an unknown one sets it to 0.
    size_t count = 77;
    EXPECT_EQ(hsm_list_keys_repository(_hsm_ctx, &count, nullptr), nullptr);
    EXPECT_EQ(count, 77u);
    EXPECT_EQ(hsm_list_keys_repository(_hsm_ctx, &count, "nope"), nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(take_error(), "hsm_find_repository_session(): Can't find repository: nope");
    count = 77;
    // A null context gives null and also resets the count to 0, unlike a null repository name.
    EXPECT_EQ(hsm_list_keys(nullptr, &count), nullptr);
    EXPECT_EQ(count, 0u);

    // An empty token lists as an empty, freeable table.
    hsm_close();
    open_tokens({"empty"});
    key_table none;
    // The count pointer may be null; this only checks that a non-null table comes back.
    none.keys = hsm_list_keys(_hsm_ctx, nullptr);
    EXPECT_NE(none.keys, nullptr);
}

TEST_F(KeysTest, PublicObjectsMatchAsASearchPerKeyWould) {
    open_tokens({"one"});
    const hsm_session *s = session();
    // Shared IDs, a missing public object, a public object without private
    // one, and a pair made before another pair's public object.
    make_ec_pair(s, id_of(1));
    make_ec_pair(s, id_of(1));
    key_pair lonely = make_ec_pair(s, id_of(2));
    destroy_object(s, lonely.public_handle);
    key_pair orphan = make_ec_pair(s, id_of(3));
    destroy_object(s, orphan.private_handle);
    make_ec_pair(s, id_of(4));
    make_rsa_pair(s, id_of(5), 1024);

    key_table all;
    all.keys = hsm_list_keys(_hsm_ctx, &all.count);
    ASSERT_EQ(all.count, 5u);
    for (keyport_key *key : keys_of(all)) {
        text_ptr id(hsm_get_key_id(_hsm_ctx, key));
        byte_vector bytes;
        // Turns the hex ID back into bytes two digits at a time, so "0a01" becomes 0x0a, 0x01.
        for (size_t i = 0; id.get()[i] != '\0'; i += 2) {
            unsigned byte = 0;
            std::sscanf(id.get() + i, "%2x", &byte);
            bytes.push_back(static_cast<CK_BYTE>(byte));
        }
        // Both ID-1 keys must carry whichever public object the search finds first, not each its
        // own.
        EXPECT_EQ(key->public_handle, public_by_search(s, bytes));
    }
}

// A token shared with other programs holds key pairs made without CKA_ID
// (as pkcs11-tool --keypairgen makes them without --id). keyport names keys
// by ID, so it leaves those out, and lists every key of its own beside them.
TEST_F(KeysTest, KeysWithoutIdAreLeftOutAndTheirSessionIsListed) {
    open_tokens({"one", "two"});
    std::set<std::string> made;  // "repository id"; repo0's sorts first
    for (const char *repository : {"repo0", "repo1"}) {
        // Generated keys receive IDs from the library, so the expected set is built from what it
        // reports.
        key_ptr key(hsm_generate_ecdsa_key(_hsm_ctx, repository, "P-256"));
        ASSERT_NE(key, nullptr) << take_error();
        text_ptr id(hsm_get_key_id(_hsm_ctx, key.get()));
        made.insert(std::string(repository) + " " + id.get());
    }
    // These pairs have no CKA_ID, because the empty ID vector is passed.
    make_ec_pair(session("repo0"), {});
    make_rsa_pair(session("repo0"), {}, 1024);
    key_pair nameless = make_ec_pair(session("repo0"), {});
    // A public object without ID whose private one is gone is no key either.
    destroy_object(session("repo0"), nameless.private_handle);

    // Builds a "repository id" string for each listed key. A key without a readable ID shows as
    // "?", so it fails the set comparison instead of dereferencing null.
    const auto listed = [&](const key_table &table) {
        std::set<std::string> keys;
        for (keyport_key *key : keys_of(table)) {
            text_ptr id(hsm_get_key_id(_hsm_ctx, key));
            // Every key that is listed here has a public object.
            EXPECT_NE(key->public_handle, 0u);
            keys.insert(std::string(key->repository) + " " + (id != nullptr ? id.get() : "?"));
        }
        return keys;
    };
    key_table all;
    all.keys = hsm_list_keys(_hsm_ctx, &all.count);
    ASSERT_NE(all.keys, nullptr);
    // Set equality means only the two generated keys appear; none of the three ID-less objects
    // does.
    EXPECT_EQ(listed(all), made);
    EXPECT_EQ(take_error(), "");

    key_table first;
    first.keys = hsm_list_keys_repository(_hsm_ctx, &first.count, "repo0");
    ASSERT_NE(first.keys, nullptr) << take_error();
    ASSERT_EQ(first.count, 1u);
    // "repo0 …" sorts before "repo1 …", so the first element of made is the repo0 key.
    EXPECT_EQ(listed(first), std::set<std::string>{*made.begin()});
    EXPECT_EQ(take_error(), "");
}

TEST_F(KeysTest, ManyKeys) {
    open_tokens({"one"});
    // 250 keys make the listing fetch handles over several rounds.
    const int total = 250;  // more than two batches of object handles
    std::set<CK_OBJECT_HANDLE> made;
    for (int i = 0; i < total; i++) {
        // Only private handles are collected. The listing counts one key per private object.
        made.insert(make_session_pair(session(), id_of(i)).private_handle);
    }
    key_table all;
    all.keys = hsm_list_keys(_hsm_ctx, &all.count);
    ASSERT_EQ(all.count, static_cast<size_t>(total));
    std::set<CK_OBJECT_HANDLE> listed;
    for (keyport_key *key : keys_of(all)) {
        listed.insert(key->private_handle);
        EXPECT_NE(key->public_handle, 0u);
    }
    // Together with the count of 250, set equality means each key was listed exactly once, with
    // none missing or repeated.
    EXPECT_EQ(listed, made);
}

TEST_F(KeysTest, FindByIdInEitherCase) {
    open_tokens({"one", "two"});
    // These five bytes are "0abcdef123" in hex. The repo0 key with ID 9 is a decoy.
    const byte_vector id = {0x0a, 0xbc, 0xde, 0xf1, 0x23};
    key_pair pair = make_ec_pair(session("repo1"), id);
    make_ec_pair(session("repo0"), id_of(9));

    for (const char *text : {"0abcdef123", "0ABCDEF123", "0aBcDeF123"}) {
        key_ptr key(hsm_find_key_by_id(_hsm_ctx, text));
        ASSERT_NE(key, nullptr) << text;
        EXPECT_STREQ(key->repository, "repo1");
        EXPECT_EQ(key->private_handle, pair.private_handle);
        EXPECT_EQ(key->public_handle, pair.public_handle);
        text_ptr lower(hsm_get_key_id(_hsm_ctx, key.get()));
        // Whatever case the lookup used, hsm_get_key_id gives the ID back in lowercase.
        EXPECT_STREQ(lower.get(), "0abcdef123");
    }
    // Odd lengths, non-hex text, unknown IDs, the empty ID and nulls.
    for (const char *text : {"0abcdef12", "0abcdef1234", "zz", "0abcdef12g", "", "00"}) {
        // Cases: 9 digits (odd length), a 6-byte ID that is not on the token, "zz" and a trailing
        // "g" (not hex), the empty string, and "00" (unknown).
        EXPECT_EQ(key_ptr(hsm_find_key_by_id(_hsm_ctx, text)), nullptr) << text;
    }
    EXPECT_EQ(key_ptr(hsm_find_key_by_id(_hsm_ctx, nullptr)), nullptr);
    EXPECT_EQ(key_ptr(hsm_find_key_by_id(nullptr, "0abcdef123")), nullptr);
    EXPECT_EQ(text_ptr(hsm_get_key_id(_hsm_ctx, nullptr)), nullptr);
    // None of the rejected lookups leaves an error pending.
    EXPECT_EQ(take_error(), "");

    // A key of a repository the context has no session for.
    keyport_key stranger{const_cast<char *>("elsewhere"), pair.private_handle, 0};
    EXPECT_EQ(text_ptr(hsm_get_key_id(_hsm_ctx, &stranger)), nullptr);
    EXPECT_EQ(key_info_ptr(hsm_get_key_info(_hsm_ctx, &stranger)), nullptr);
}

TEST_F(KeysTest, KeyInfoSizesByType) {
    open_tokens({"one"});
    const hsm_session *s = session();
    // The modulus is 128 bytes, which is 1024 bits. Leading byte 0x7F has one zero bit, so the
    // expected size is 1023.
    byte_vector modulus(128, 0x55);
    modulus[0] = 0x7F;
    byte_vector short_modulus(128, 0x55);
    // Bytes 0x00 then 0x01 make 8+7 = 15 leading zero bits, so 1024-15 = 1009.
    short_modulus[0] = 0x00;
    short_modulus[1] = 0x01;

    struct test_case {
        const char *name;
        keyport_key key;
        const char *type_name;
        unsigned long key_type;
        unsigned long bits;
    };
    std::vector<test_case> cases;
    auto add = [&](const char *name, CK_OBJECT_HANDLE priv, CK_OBJECT_HANDLE pub, const char *type,
                   unsigned long key_type, unsigned long bits) {
        cases.push_back({name, {const_cast<char *>("repo0"), priv, pub}, type, key_type, bits});
    };
    key_pair rsa = make_rsa_pair(s, id_of(1), 1024);
    add("RSA via public", rsa.private_handle, rsa.public_handle, "RSA", CKK_RSA, 1024);
    // With public handle 0, the size must come from the private object's modulus.
    add("RSA via private modulus", make_rsa_private(s, id_of(2), modulus), 0, "RSA", CKK_RSA, 1023);
    add("RSA leading zero byte", make_rsa_private(s, id_of(3), short_modulus), 0, "RSA", CKK_RSA,
        1009);
    key_pair p256 = make_ec_pair(s, id_of(4));
    add("P-256", p256.private_handle, p256.public_handle, "ECDSA", CKK_EC, 256);
    key_pair p384 = make_ec_pair(s, id_of(5), true);
    add("P-384", p384.private_handle, p384.public_handle, "ECDSA", CKK_EC, 384);
    key_pair ed25519 = make_edwards_pair(s, id_of(6), "edwards25519");
    // Ed25519 reports 255 bits, not 256.
    add("Ed25519", ed25519.private_handle, ed25519.public_handle, "EDDSA", CKK_EC_EDWARDS, 255);
    key_pair ed448 = make_edwards_pair(s, id_of(7), "edwards448");
    add("Ed448", ed448.private_handle, ed448.public_handle, "EDDSA", CKK_EC_EDWARDS, 448);
    add("DSA", make_dsa_private(s, id_of(8), 128), 0, "DSA", CKK_DSA, 1024);

    for (const test_case &c : cases) {
        SCOPED_TRACE(c.name);
        key_info_ptr info(hsm_get_key_info(_hsm_ctx, &c.key));
        ASSERT_NE(info, nullptr);
        EXPECT_STREQ(info->type_name, c.type_name);
        EXPECT_EQ(info->key_type, c.key_type);
        EXPECT_EQ(info->bits, c.bits);
        // &c - cases.data() is the case's index. Cases were added with IDs 1 to 8 in order, so
        // index+1 is the ID each case was made with.
        EXPECT_EQ(info->id, hex(id_of(static_cast<uint32_t>(&c - cases.data() + 1))));
        EXPECT_EQ(take_error(), "");
    }

    // Without its public object an EC key has no readable point: size 0.
    keyport_key no_public{const_cast<char *>("repo0"), p256.private_handle, 0};
    key_info_ptr info(hsm_get_key_info(_hsm_ctx, &no_public));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->bits, 0u);
    // A record is still returned, with size 0, and the attribute failure is left pending as the
    // error.
    EXPECT_EQ(take_error(), "C_GetAttributeValue: CKR_OBJECT_HANDLE_INVALID");

    // A handle that is no object: empty ID, type 0 (RSA), size 0.
    keyport_key gone{const_cast<char *>("repo0"), 0, 0};
    info.reset(hsm_get_key_info(_hsm_ctx, &gone));
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->id, "");
    // Key type 0 is CKK_RSA, so a failed type read reports "RSA".
    EXPECT_STREQ(info->type_name, "RSA");
    EXPECT_EQ(info->bits, 0u);
    EXPECT_EQ(take_error(), "Get attr value: CKR_OBJECT_HANDLE_INVALID");
    // Freeing a null info must be accepted.
    keyport_key_info_free(nullptr);
}

TEST_F(KeysTest, RemoveTwice) {
    open_tokens({"one"});
    key_pair pair = make_ec_pair(session(), id_of(1));
    key_ptr key(hsm_find_key_by_id(_hsm_ctx, hex(id_of(1)).c_str()));
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->public_handle, pair.public_handle);

    // Success returns 0 and zeroes both handles in the caller's record.
    EXPECT_EQ(hsm_remove_key(_hsm_ctx, key.get()), 0);
    EXPECT_EQ(key->private_handle, 0u);
    EXPECT_EQ(key->public_handle, 0u);
    EXPECT_EQ(key_ptr(hsm_find_key_by_id(_hsm_ctx, hex(id_of(1)).c_str())), nullptr);
    // The public object was destroyed along with the private one.
    EXPECT_EQ(public_by_search(session(), id_of(1)), 0u);

    // The zeroed private handle makes a second removal fail with -3.
    EXPECT_EQ(hsm_remove_key(_hsm_ctx, key.get()), -3);
    EXPECT_EQ(take_error(), "Destroy private key: CKR_OBJECT_HANDLE_INVALID");
    // The failure codes are -1 for a null key and -2 for a repository the context has no session
    // for.
    EXPECT_EQ(hsm_remove_key(_hsm_ctx, nullptr), -1);
    keyport_key stranger{const_cast<char *>("elsewhere"), 1, 0};
    EXPECT_EQ(hsm_remove_key(_hsm_ctx, &stranger), -2);

    // A key without public object leaves nothing else to destroy.
    key_pair lonely = make_ec_pair(session(), id_of(2));
    destroy_object(session(), lonely.public_handle);
    keyport_key half{const_cast<char *>("repo0"), lonely.private_handle, 0};
    // Public handle 0 means only the private object is destroyed, and no error is left pending.
    EXPECT_EQ(hsm_remove_key(_hsm_ctx, &half), 0);
    EXPECT_EQ(take_error(), "");
}

TEST_F(KeysTest, PrintKey) {
    open_tokens({"one"});
    key_pair pair = make_ec_pair(session(), id_of(1));
    keyport_key with_public{const_cast<char *>("repo0"), pair.private_handle, pair.public_handle};
    char expected[512];
    // Handles are printed as unsigned decimals, and the ID in lowercase hex.
    std::snprintf(expected, sizeof expected,
                  "key:\n\tprivkey handle: %u\n\tpubkey handle: %u\n\trepository: repo0\n"
                  "\talgorithm: ECDSA\n\tsize: 256\n\tid: %s\n",
                  static_cast<unsigned>(pair.private_handle),
                  static_cast<unsigned>(pair.public_handle), hex(id_of(1)).c_str());
    EXPECT_EQ(capture_stdout([&] { hsm_print_key(_hsm_ctx, &with_public); }), expected);

    key_pair lonely = make_rsa_pair(session(), id_of(2), 1024);
    destroy_object(session(), lonely.public_handle);
    keyport_key without_public{const_cast<char *>("repo0"), lonely.private_handle, 0};
    // Public handle 0 prints as "NULL". Algorithm and size still come from the private RSA object.
    std::snprintf(expected, sizeof expected,
                  "key:\n\tprivkey handle: %u\n\tpubkey handle: NULL\n\trepository: repo0\n"
                  "\talgorithm: RSA\n\tsize: 1024\n\tid: %s\n",
                  static_cast<unsigned>(lonely.private_handle), hex(id_of(2)).c_str());
    EXPECT_EQ(capture_stdout([&] { hsm_print_key(_hsm_ctx, &without_public); }), expected);

    keyport_key stranger{const_cast<char *>("elsewhere"), 1, 0};
    // When key info cannot be built, one line is printed in place of the record.
    EXPECT_EQ(capture_stdout([&] { hsm_print_key(_hsm_ctx, &stranger); }),
              "key: hsm_get_key_info() returned NULL\n");
    EXPECT_EQ(capture_stdout([&] { hsm_print_key(_hsm_ctx, nullptr); }), "key: <void>\n");
}

TEST_F(KeysTest, KeyCacheHandsOutOneRecordPerId) {
    open_tokens({"one"});
    key_pair pair = make_ec_pair(session(), id_of(1));
    const std::string id = hex(id_of(1));

    const keyport_key *first = keycache_lookup(_hsm_ctx, id.c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->private_handle, pair.private_handle);
    // A second lookup returns the same record pointer, not a new copy.
    EXPECT_EQ(keycache_lookup(_hsm_ctx, id.c_str()), first);
    {
        // A context created afterwards sees the same cache, and so the same record.
        context_ptr copy(hsm_create_context());
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(keycache_lookup(copy.get(), id.c_str()), first);
    }
    // An ID not on the token is not cached, and unknown IDs, a null ID and a null context all give
    // null.
    EXPECT_EQ(keycache_lookup(_hsm_ctx, hex(id_of(2)).c_str()), nullptr);
    EXPECT_EQ(keycache_lookup(_hsm_ctx, nullptr), nullptr);
    EXPECT_EQ(keycache_lookup(nullptr, id.c_str()), nullptr);

    // Nothing is refreshed: a key removed from the token stays cached.
    destroy_object(session(), pair.private_handle);
    // The record is returned even though its private object is gone.
    EXPECT_EQ(keycache_lookup(_hsm_ctx, id.c_str()), first);

    // Destroying the cache clears the context's pointers; close copes.
    keycache_destroy(_hsm_ctx);
    // Both the cache and its lock pointer are nulled in the context, so later lookups give null
    // and not a dangling record.
    EXPECT_EQ(_hsm_ctx->keycache, nullptr);
    EXPECT_EQ(_hsm_ctx->cache_lock, nullptr);
    EXPECT_EQ(keycache_lookup(_hsm_ctx, id.c_str()), nullptr);
}

}  // namespace
