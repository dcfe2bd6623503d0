// Whole zones signed through keyport and judged by a validator we did not
// write. Every RRset of a zone of forty names, the DNSKEY RRset and the NSEC
// or NSEC3 chain (built by ldns) included, is signed with hsm_sign_rrset,
// each handed over in an order other than the canonical one; the zone is
// written out and ldns-verify-zone checks each signature against the zone's
// own DNSKEY, that nothing signable lacks one, and the chain.
#include <algorithm>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "tests/fixtures/child_process.h"
#include "tests/fixtures/programs.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/hsm/sign_support.h"

namespace sign_test {
namespace {

using zone_ptr = vlm::owned<ldns_dnssec_zone, ldns_dnssec_zone_deep_free>;
// Lists that only borrow records the zone owns.
using borrowed_list_ptr = vlm::owned<ldns_rr_list, ldns_rr_list_free>;

// Fixed signature times and a validation time between them: the run does
// not depend on the clock.
constexpr uint32_t kInception = 1700000000;   // 2023-11-14
constexpr uint32_t kExpiration = 1800000000;  // 2027-01-15
constexpr const char *kValidationTime = "20250101000000";

// NSEC3 with SHA-1, no opt-out, no extra iterations and a salt; the
// NSEC3PARAM at the apex says the same.
constexpr uint8_t kNsec3Sha1 = 1;
constexpr uint16_t kNsec3Iterations = 0;
constexpr uint8_t kNsec3Salt[] = {0xaa, 0xbb, 0xcc, 0xdd};
constexpr const char *kNsec3Param = "example. 0 IN NSEC3PARAM 1 0 0 aabbccdd";

// The shuffles are the same on every run.
constexpr std::mt19937::result_type kShuffleSeed = 4034;

constexpr int kHosts = 28;

// The apex, RRsets of several records, a wildcard, a service below an
// empty non-terminal, a secure delegation with glue, and numbered hosts, to
// forty names in all.
std::vector<std::string> zone_records() {
    std::vector<std::string> records = {
        "example. 3600 IN SOA ns1.example. hostmaster.example. 2024060101 7200 3600 1209600 300",
        "example. 3600 IN NS ns1.example.",
        "example. 3600 IN NS ns2.example.",
        "example. 3600 IN MX 20 mail2.example.",
        "example. 3600 IN MX 10 mail.example.",
        "example. 3600 IN TXT \"v=spf1 mx -all\"",
        "example. 3600 IN TXT \"a second text\"",
        "example. 3600 IN A 192.0.2.1",
        "example. 3600 IN AAAA 2001:db8::1",
        "ns1.example. 3600 IN A 192.0.2.53",
        "ns1.example. 3600 IN AAAA 2001:db8::53",
        "ns2.example. 3600 IN A 198.51.100.53",
        "mail.example. 3600 IN A 192.0.2.25",
        "mail2.example. 3600 IN A 198.51.100.25",
        "www.example. 300 IN A 192.0.2.10",
        "www.example. 300 IN A 192.0.2.2",
        "www.example. 300 IN A 192.0.2.1",
        "www.example. 300 IN AAAA 2001:db8::80",
        "www.example. 300 IN AAAA 2001:db8::8",
        "wild.example. 3600 IN TXT \"a wildcard below\"",
        "*.wild.example. 3600 IN A 192.0.2.100",
        "*.wild.example. 3600 IN A 192.0.2.99",
        "_sip._tcp.example. 3600 IN SRV 20 0 5060 mail2.example.",
        "_sip._tcp.example. 3600 IN SRV 10 60 5060 mail.example.",
        // The DS is ours to sign; the NS RRset and the glue are the child's.
        "sub.example. 3600 IN NS ns1.sub.example.",
        "sub.example. 3600 IN NS ns2.sub.example.",
        "sub.example. 3600 IN DS 12345 13 2 "
        "2bb183af5f22588179a53b0a98631fad1a292118c2d7ab2cc01c7fa8d7c2b3c4",
        "ns1.sub.example. 3600 IN A 192.0.2.200",
        "ns2.sub.example. 3600 IN AAAA 2001:db8::200",
    };
    for (int i = 1; i <= kHosts; i++) {
        const std::string owner = "host" + std::to_string(i) + ".example. 3600 IN ";
        records.push_back(owner + "A 203.0.113." + std::to_string(i));
        if (i % 3 == 0) {
            records.push_back(owner + "TXT \"host " + std::to_string(i) + "\"");
            records.push_back(owner + "TXT \"rack " + std::to_string(i / 3) + "\"");
        }
        if (i % 4 == 0) records.push_back(owner + "AAAA 2001:db8::" + std::to_string(i));
    }
    return records;
}

enum class denial { nsec, nsec3 };

struct zone_case {
    const char *name;
    key_kind kind;
    uint8_t alg;
    denial chain;
};

// Test listings show the case's name rather than its bytes.
void PrintTo(const zone_case &c, std::ostream *out) {
    *out << c.name;
}

class ZoneSignTest : public KeyportTest, public ::testing::WithParamInterface<zone_case> {
  protected:
    void TearDown() override {
        // The key goes before the library it came from is closed.
        key_.reset();
        KeyportTest::TearDown();
    }

    // Appends rrset (borrowed, in canonical order) and, when signed, its
    // RRSIG to the zone's text. The library gets the records shuffled, and
    // never in canonical order, so that only a signer that puts them in that
    // order itself makes an RRSIG a validator accepts.
    void write_rrset(std::vector<ldns_rr *> rrset, bool sign, std::string &text) {
        for (const ldns_rr *rr : rrset) append(rr, text);
        if (!sign) return;
        const std::vector<ldns_rr *> canonical = rrset;
        std::shuffle(rrset.begin(), rrset.end(), shuffle_);
        if (rrset.size() > 1 && rrset == canonical) std::reverse(rrset.begin(), rrset.end());
        borrowed_list_ptr given(ldns_rr_list_new());
        for (ldns_rr *rr : rrset) ldns_rr_list_push_rr(given.get(), rr);
        rr_ptr rrsig(hsm_sign_rrset(ctx_, given.get(), key_.get(), params_.get()));
        if (rrsig == nullptr) {
            ADD_FAILURE() << "no RRSIG over " << ldns_rr_list_type(given.get()) << ": " << error();
            return;
        }
        append(rrsig.get(), text);
    }

    static void append(const ldns_rr *rr, std::string &text) {
        text_ptr line(ldns_rr2str(rr));
        if (line != nullptr) text += line.get();
    }

    key_ptr key_;
    sign_params_ptr params_;
    std::mt19937 shuffle_{kShuffleSeed};
};

TEST_P(ZoneSignTest, LdnsVerifyZoneAcceptsTheSignedZone) {
    const zone_case &c = GetParam();
    const std::string missing = vlm_test::missing_program("ldns-verify-zone");
    ASSERT_EQ(missing, "");

    // One key signs everything, as a combined signing key.
    open();
    key_.reset(generate(ctx_, c.kind));
    ASSERT_NE(key_, nullptr) << error();
    params_ = params(c.alg, "example.", 257);
    params_->sig_inception = kInception;
    params_->sig_expiration = kExpiration;
    rr_ptr key_record = dnskey(key_.get(), params_.get());
    ASSERT_NE(key_record, nullptr) << error();
    ldns_rr_set_ttl(key_record.get(), 3600);
    params_->key_tag = ldns_calc_keytag(key_record.get());

    std::vector<std::string> texts = zone_records();
    if (c.chain == denial::nsec3) texts.push_back(kNsec3Param);
    zone_ptr zone(ldns_dnssec_zone_new());
    ASSERT_NE(zone, nullptr);
    const auto add = [&](ldns_rr *rr) {
        if (ldns_dnssec_zone_add_rr(zone.get(), rr) == LDNS_STATUS_OK) return true;
        ldns_rr_free(rr);
        return false;
    };
    for (const std::string &text : texts) {
        ldns_rr *rr = rr_from_text(text.c_str());
        ASSERT_NE(rr, nullptr) << text;
        ASSERT_TRUE(add(rr)) << text;
    }
    ASSERT_TRUE(add(ldns_rr_clone(key_record.get())));

    // The chain leaves out occluded names; NSEC3 also covers empty
    // non-terminals.
    ASSERT_EQ(ldns_dnssec_zone_mark_glue(zone.get()), LDNS_STATUS_OK);
    borrowed_list_ptr chain(ldns_rr_list_new());
    if (c.chain == denial::nsec) {
        ASSERT_EQ(ldns_dnssec_zone_create_nsecs(zone.get(), chain.get()), LDNS_STATUS_OK);
    } else {
        ASSERT_EQ(ldns_dnssec_zone_add_empty_nonterminals(zone.get()), LDNS_STATUS_OK);
        ASSERT_EQ(
            ldns_dnssec_zone_create_nsec3s(zone.get(), chain.get(), kNsec3Sha1, 0, kNsec3Iterations,
                                           sizeof kNsec3Salt, const_cast<uint8_t *>(kNsec3Salt)),
            LDNS_STATUS_OK);
    }
    ASSERT_GT(ldns_rr_list_rr_count(chain.get()), 0u);

    // What the zone signs (RFC 4035 section 2.2): every RRset of its names
    // but the NS RRset at a delegation, nothing at an occluded name.
    const ldns_rdf *apex = ldns_dnssec_name_name(zone->soa);
    std::string soa_text, text;
    for (ldns_rbnode_t *node = ldns_rbtree_first(zone->names); node != LDNS_RBTREE_NULL;
         node = ldns_rbtree_next(node)) {
        const auto *name = static_cast<const ldns_dnssec_name *>(node->data);
        const bool occluded = ldns_dnssec_name_is_glue(name);
        const bool delegation = ldns_dname_compare(ldns_dnssec_name_name(name), apex) != 0 &&
                                ldns_dnssec_name_find_rrset(name, LDNS_RR_TYPE_NS) != nullptr;
        for (const ldns_dnssec_rrsets *rrset = name->rrsets; rrset != nullptr;
             rrset = rrset->next) {
            std::vector<ldns_rr *> records;
            for (const ldns_dnssec_rrs *rr = rrset->rrs; rr != nullptr; rr = rr->next) {
                records.push_back(rr->rr);
            }
            const bool signed_here = !occluded && !(delegation && rrset->type == LDNS_RR_TYPE_NS);
            // The zone file opens with its SOA.
            write_rrset(records, signed_here, rrset->type == LDNS_RR_TYPE_SOA ? soa_text : text);
        }
        if (name->nsec != nullptr) write_rrset({name->nsec}, true, text);
    }
    ASSERT_FALSE(HasFailure());

    vlm_test::TempDir dir;
    const std::string zone_file = dir.file("example.zone");
    const std::string key_file = dir.file("example.dnskey");
    vlm_test::write_file(zone_file, soa_text + text);
    std::string key_text;
    append(key_record.get(), key_text);
    vlm_test::write_file(key_file, key_text);

    // -k: the DNSKEY RRset must be signed by the key given as trusted.
    const vlm_test::piped_run run =
        vlm_test::run_piped(vlm_test::program_path("ldns-verify-zone").c_str(),
                            {"-k", key_file, "-t", kValidationTime, zone_file});
    EXPECT_TRUE(run.status == 0 &&
                run.out.find("Zone is verified and complete") != std::string::npos)
        << "ldns-verify-zone exited with " << run.status << ":\n"
        << run.out << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Zones, ZoneSignTest,
    ::testing::Values(zone_case{"RsaSha256Nsec", key_kind::rsa2048, 8, denial::nsec},
                      zone_case{"RsaSha256Nsec3", key_kind::rsa2048, 8, denial::nsec3},
                      zone_case{"EcdsaP256Nsec", key_kind::p256, 13, denial::nsec},
                      zone_case{"EcdsaP256Nsec3", key_kind::p256, 13, denial::nsec3}),
    [](const auto &param) { return std::string(param.param.name); });

}  // namespace
}  // namespace sign_test
