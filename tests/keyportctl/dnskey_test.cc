// dnskey: the DNSKEY record of a key on the token, its algorithm from the
// database or the command line, and its DS checked against ldns-key2ds.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "hsm/owners.h"
#include "tests/fixtures/programs.h"
#include "tests/keyportctl/ctl_fixture.h"

namespace ctl_test {
namespace {

using KeyportctlDnskeyTest = KeyportctlTest;

// A zone-file line as a record; ldns comments (";{id = ...}") dropped.
keyport::rr_ptr parse_record(const std::string &line) {
    // Cuts the text at the first ';' so the ";{id = ...}" note that ldns-key2ds appends is not
    // parsed. A line without ';' is kept whole, because find gives npos and substr then takes the
    // rest.
    const std::string text = line.substr(0, line.find(';'));
    ldns_rr *rr = nullptr;
    // The record is parsed with TTL 0, no origin and no previous owner. On failure the function
    // returns nullptr, so each caller's ASSERT_NE stops the test and prints the line.
    if (ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr) != LDNS_STATUS_OK) {
        return nullptr;
    }
    return keyport::rr_ptr(rr);
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops each '\n' and yields no empty last line for a trailing newline. So "A\nB\n"
    // gives two lines, which is the count the DS test expects.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// What ldns-key2ds makes of a DNSKEY line (-f: whatever its flags, -n: on
// standard output).
std::string ds_from_ldns(const std::string &dnskey_file, const char *digest_option) {
    const std::string missing = vlm_test::missing_program("ldns-key2ds");
    // When the program is absent, the test is marked failed without stopping, and the empty text
    // returned fails to parse as a record.
    if (!missing.empty()) {
        ADD_FAILURE() << missing;
        return "";
    }
    // The file path is single-quoted so a path with spaces reaches ldns-key2ds as one argument.
    // digest_option picks the digest: the test passes -2 for SHA256 and -4 for sha384.
    const std::string command =
        std::string("ldns-key2ds -f -n ") + digest_option + " '" + dnskey_file + "'";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "";
    std::string out;
    char buffer[4096];
    // Reads until fread returns 0 and appends only the n bytes read each time, so output of any
    // length is kept whole.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    // A nonzero wait status from pclose is reported with the command, but the captured output is
    // still returned.
    EXPECT_EQ(pclose(pipe), 0) << command;
    return out;
}

uint16_t flags_of(const ldns_rr *dnskey) {
    // In DNSKEY rdata, field 0 is the 16-bit flags and field 2 is the 8-bit algorithm (field 1 is
    // the protocol). Flags 257 mean zone key (256) plus SEP (1), as for a KSK; 256 alone is a ZSK.
    return ldns_rdf2native_int16(ldns_rr_rdf(dnskey, 0));
}

uint8_t algorithm_of(const ldns_rr *dnskey) {
    return ldns_rdf2native_int8(ldns_rr_rdf(dnskey, 2));
}

TEST_F(KeyportctlDnskeyTest, DsAgreesWithLdnsKey2dsForBothDigests) {
    import_samples();
    const std::string id = generate(
        {"--repository", "default", "--algorithm", "13", "--policy", "default", "--role", "KSK"});
    ASSERT_FALSE(id.empty());
    // The two digest names differ in case, so the --ds argument is tried both upper- and
    // lower-case.
    for (const auto &[digest, option] : {std::pair{"SHA256", "-2"}, std::pair{"sha384", "-4"}}) {
        const ctl_run run = ctl({"dnskey", id, "--ds", digest, "--owner", "example.com"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        const std::vector<std::string> lines = lines_of(run.out);
        // keyportctl prints the DNSKEY line first and the DS line second.
        ASSERT_EQ(lines.size(), 2u) << run.out;

        keyport::rr_ptr dnskey = parse_record(lines[0]);
        ASSERT_NE(dnskey, nullptr) << lines[0];
        EXPECT_EQ(ldns_rr_get_type(dnskey.get()), LDNS_RR_TYPE_DNSKEY);
        keyport::text_ptr owner(ldns_rdf2str(ldns_rr_owner(dnskey.get())));
        EXPECT_STREQ(owner.get(), "example.com.");
        // The database records the key as the policy's KSK of algorithm 13.
        EXPECT_EQ(flags_of(dnskey.get()), 257);
        EXPECT_EQ(algorithm_of(dnskey.get()), 13);

        const std::string key_file = write("key.dnskey", lines[0] + "\n");
        keyport::rr_ptr theirs = parse_record(ds_from_ldns(key_file, option));
        keyport::rr_ptr ours = parse_record(lines[1]);
        ASSERT_NE(theirs, nullptr);
        ASSERT_NE(ours, nullptr) << lines[1];
        // ldns_rr_compare gives 0 only for equal records. On a mismatch, the message runs
        // ldns-key2ds again to show its text.
        EXPECT_EQ(ldns_rr_compare(ours.get(), theirs.get()), 0)
            << "ours:   " << lines[1] << "\nldns-key2ds: " << ds_from_ldns(key_file, option);
    }
}

TEST_F(KeyportctlDnskeyTest, AlgorithmComesFromTheRecordElseTheCommandLineElseNowhere) {
    import_samples();
    // loose has no policy or role, so the database does not record it. recorded is the classic
    // policy's ZSK of algorithm 8.
    const std::string loose =
        generate({"--repository", "default", "--algorithm", "8", "--bits", "1024"});
    const std::string recorded = generate(
        {"--repository", "default", "--algorithm", "8", "--policy", "classic", "--role", "ZSK"});

    // Without a record: --algorithm, the owner at the root, a ZSK unless
    // told --ksk.
    for (const auto &[args, flags, algorithm] :
         {std::tuple{std::vector<std::string>{"dnskey", loose, "--algorithm", "10"}, 256, 10},
          std::tuple{std::vector<std::string>{"dnskey", loose, "--algorithm", "5", "--ksk"}, 257,
                     5},
          std::tuple{std::vector<std::string>{"dnskey", recorded}, 256, 8},
          std::tuple{std::vector<std::string>{"dnskey", recorded, "--algorithm", "8", "--ksk"}, 257,
                     8}}) {
        const ctl_run run = ctl(args);
        ASSERT_EQ(run.status, 0) << run.err;
        keyport::rr_ptr dnskey = parse_record(run.out);
        ASSERT_NE(dnskey, nullptr) << run.out;
        keyport::text_ptr owner(ldns_rdf2str(ldns_rr_owner(dnskey.get())));
        EXPECT_STREQ(owner.get(), ".");
        EXPECT_EQ(flags_of(dnskey.get()), flags);
        EXPECT_EQ(algorithm_of(dnskey.get()), algorithm);
    }

    struct refusal {
        std::vector<std::string> args;
        std::string error;
    };
    // Each case must exit 1 with nothing on standard output: an unrecorded key with no
    // --algorithm, a clash with the database, an RSA key asked for an ECDSA algorithm, and an
    // algorithm number keyport does not serve.
    const refusal refusals[] = {
        {{"dnskey", loose},
         "keyportctl: the DNSSEC algorithm of key " + loose +
             " is not known: the database does not record the key; give --algorithm\n"},
        {{"dnskey", recorded, "--algorithm", "10"},
         "keyportctl: the database " + database() + " records key " + recorded +
             " with algorithm 8, not 10\n"},
        {{"dnskey", loose, "--algorithm", "13"},
         "keyportctl: key " + loose +
             " is of type RSA: algorithm 13 (ECDSAP256SHA256) needs type ECDSA\n"},
        {{"dnskey", loose, "--algorithm", "4"},
         "keyportctl: keyport serves no DNSSEC algorithm 4 (it knows 1, 3, 5, 6, 7, 8, 10, 12, "
         "13, 14, 15, 16)\n"},
    };
    for (const refusal &c : refusals) {
        const ctl_run run = ctl(c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.error);
        EXPECT_EQ(run.out, "");
    }
    // Without --db nothing tells the algorithm of even a recorded key.
    const ctl_run unknown = run_keyportctl({"-c", config(), "dnskey", recorded});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "keyportctl: the DNSSEC algorithm of key " + recorded +
                               " is not known: give --algorithm, or --db with the database that "
                               "records it\n");
}

TEST_F(KeyportctlDnskeyTest, AKeyOfTheWrongCurveIsRefused) {
    // Algorithm 14 makes a P-384 key, so asking for 13 is refused on its bit size, not its type.
    const std::string p384 = generate({"--repository", "default", "--algorithm", "14"});
    const ctl_run run = ctl({"dnskey", p384, "--algorithm", "13"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "keyportctl: key " + p384 +
                           " has 384 bits: algorithm 13 (ECDSAP256SHA256) needs 256\n");
}

}  // namespace
}  // namespace ctl_test
