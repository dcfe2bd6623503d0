// Key pairs without CKA_ID beside keyport's keys, as a token shared with
// other programs holds them: keys lists keyport's keys and counts the
// others per token, the audit counts them as not managed; and a token
// listing that fails fails the command rather than show an empty token.
#include <gtest/gtest.h>

#include <p11-kit/pkcs11.h>

#include <string>
#include <vector>

#include "tests/fixtures/cryptoki.h"
#include "tests/keyportctl/ctl_fixture.h"
#include "tests/p11shim/p11shim_client.h"

namespace ctl_test {
namespace {

// `count` key pairs on the token as pkcs11-tool --keypairgen without --id
// makes them: templates without CKA_ID, so the token gives both objects
// none. EC P-256 and RSA in turn.
void make_pairs_without_id(const std::string &label, const std::string &pin, size_t count) {
    vlm_test::cryptoki_module module(vlm_test::softhsm_module());
    ASSERT_TRUE(module.ok());
    const std::optional<CK_SLOT_ID> slot = module.find_token(label);
    ASSERT_TRUE(slot.has_value());
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(module.open_user_session(*slot, pin, &session), CKR_OK);
    CK_FUNCTION_LIST_PTR p11 = module.get();
    CK_BBOOL yes = CK_TRUE;
    CK_BYTE p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    CK_ULONG rsa_bits = 1024;
    CK_BYTE exponent[] = {0x01, 0x00, 0x01};
    for (size_t i = 0; i < count; ++i) {
        const bool ec = i % 2 == 0;
        CK_MECHANISM mechanism{ec ? CKM_EC_KEY_PAIR_GEN : CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        std::vector<CK_ATTRIBUTE> public_template = {{CKA_TOKEN, &yes, sizeof yes},
                                                     {CKA_VERIFY, &yes, sizeof yes}};
        if (ec) {
            public_template.push_back({CKA_EC_PARAMS, p256, sizeof p256});
        } else {
            public_template.push_back({CKA_MODULUS_BITS, &rsa_bits, sizeof rsa_bits});
            public_template.push_back({CKA_PUBLIC_EXPONENT, exponent, sizeof exponent});
        }
        CK_ATTRIBUTE private_template[] = {{CKA_TOKEN, &yes, sizeof yes},
                                           {CKA_PRIVATE, &yes, sizeof yes},
                                           {CKA_SIGN, &yes, sizeof yes}};
        CK_OBJECT_HANDLE public_key = 0;
        CK_OBJECT_HANDLE private_key = 0;
        ASSERT_EQ(p11->C_GenerateKeyPair(session, &mechanism, public_template.data(),
                                         public_template.size(), private_template, 3, &public_key,
                                         &private_key),
                  CKR_OK);
        // What the other program's keys are about: no ID at all.
        CK_ATTRIBUTE id{CKA_ID, nullptr, 0};
        ASSERT_EQ(p11->C_GetAttributeValue(session, private_key, &id, 1), CKR_OK);
        ASSERT_EQ(id.ulValueLen, 0u);
    }
    p11->C_CloseSession(session);
}

class KeyportctlNamelessTest : public KeyportctlTest {
  protected:
    static constexpr const char *kSecond = "second-token";

    void SetUp() override {
        KeyportctlTest::SetUp();
        import_samples();
        for (const char *role : {"KSK", "ZSK"}) {
            ids_.push_back(generate({"--repository", "default", "--algorithm", "13", "--policy",
                                     "default", "--role", role}));
            ASSERT_FALSE(ids_.back().empty());
        }
        store_.init_token(kSecond, kPin);
        two_ = write("two.xml", configuration_xml(repository_xml("default", kLabel, kPin) +
                                                  repository_xml("second", kSecond, kPin)));
    }

    // keyportctl on both tokens and the key database.
    ctl_run on_both(std::vector<std::string> args) const {
        args.insert(args.begin(), {"-c", two_, "--db", "file=" + database()});
        return run_keyportctl(args);
    }

    std::vector<std::string> ids_;  // keyport's keys, recorded
    std::string two_;
};

TEST_F(KeyportctlNamelessTest, KeysWithoutIdAreCountedNotListed) {
    const ctl_run clean = on_both({"audit"});
    ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
    make_pairs_without_id(kLabel, kPin, 3);

    std::string table = "REPOSITORY  ID                                ALGORITHM  BITS  PUBLIC\n";
    for (const std::string &id : {std::min(ids_[0], ids_[1]), std::max(ids_[0], ids_[1])}) {
        table += "default     " + id + "  ECDSA      256   yes\n";
    }
    // Only a token that holds such keys gets a line.
    const std::string note = "repository default: 3 private keys without an ID (not listed)\n";
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"keys"}, {"keys", "--repository", "default"}}) {
        const ctl_run run = on_both(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, table + note);
    }
    const ctl_run second = on_both({"keys", "--repository", "second"});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, "REPOSITORY  ID  ALGORITHM  BITS  PUBLIC\n");

    json keys = json::parse(R"({"keys": [
        {"repository": "default", "algorithm": "ECDSA", "bits": 256, "public_key": true},
        {"repository": "default", "algorithm": "ECDSA", "bits": 256, "public_key": true}],
        "keys_without_id": {"default": 3, "second": 0}})");
    keys["keys"][0]["id"] = std::min(ids_[0], ids_[1]);
    keys["keys"][1]["id"] = std::max(ids_[0], ids_[1]);
    const ctl_run listed = on_both({"keys", "--json"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(json_of(listed), keys);
    const json one = json_of(on_both({"keys", "--repository", "default", "--json"}));
    EXPECT_EQ(one["keys"], keys["keys"]);
    EXPECT_EQ(one["keys_without_id"], json::parse(R"({"default": 3})"));

    // The audit reports them (and their public objects) as another
    // program's, which asks for nothing: its status stays the clean one.
    const ctl_run audit = on_both({"audit"});
    EXPECT_EQ(audit.status, clean.status) << audit.out << audit.err;
    EXPECT_EQ(audit.err, "");
    EXPECT_NE(audit.out.find("\nrepository default: 3 private keys without an ID (not managed)\n"),
              std::string::npos)
        << audit.out;
    EXPECT_EQ(audit.out.find("repository second:"), std::string::npos) << audit.out;
    EXPECT_NE(audit.out.find(", 6 not managed\n"), std::string::npos) << audit.out;

    const ctl_run audit_json = on_both({"audit", "--json"});
    EXPECT_EQ(audit_json.status, clean.status) << audit_json.err;
    const json found = json_of(audit_json);
    EXPECT_EQ(found["keys_without_id"], json::parse(R"({"default": 3, "second": 0})"));
    size_t private_without_id = 0;
    for (const json &object : found["not_managed"]) {
        EXPECT_EQ(object["id"], "");
        private_without_id += object["class"] == "private";
    }
    EXPECT_EQ(found["not_managed"].size(), 6u);
    EXPECT_EQ(private_without_id, 3u);
}

// Every command that lists a token exits 1 when the listing fails, naming
// the repository and the token's answer, and prints no result: an empty
// listing would say the token holds no key.
TEST_F(KeyportctlNamelessTest, AListingThatFailsFailsTheCommand) {
    const std::string shim_config =
        write("shim.xml",
              configuration_xml(repository_xml("default", kLabel, kPin, "", VLM_P11SHIM_PATH)));
    const vlm_test::p11shim_script script(path("fail.script"), {"fail C_FindObjects 0x5 0"});
    const std::string cause = "repository \"default\": Find objects: CKR_GENERAL_ERROR\n";
    struct failing_command {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"keys"}, "keyportctl: cannot list the keys of the tokens: " + cause},
        {{"keys", "--json"}, "keyportctl: cannot list the keys of the tokens: " + cause},
        {{"keys", "--repository", "default"},
         "keyportctl: cannot list the keys of default: " + cause},
        {{"audit"}, "keyportctl: cannot list the key objects of the tokens: " + cause},
        {{"audit", "--json"}, "keyportctl: cannot list the key objects of the tokens: " + cause},
    };
    for (const failing_command &c : cases) {
        std::vector<std::string> args = {"-c", shim_config, "--db", "file=" + database()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ctl_run run = run_keyportctl(args);
        EXPECT_EQ(run.status, 1) << c.args.back();
        EXPECT_EQ(run.out, "") << c.args.back();
        EXPECT_EQ(run.err, c.error) << c.args.back();
    }
}

}  // namespace
}  // namespace ctl_test
