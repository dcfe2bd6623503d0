// Signatures per second of hsm_sign_rrset (an RRset of two A records) beside
// a raw C_SignInit/C_Sign loop on the same key with a block of the size the
// library gives the token, on one private SoftHSM token, in one run. Then the
// same with two threads: each on its own context, against a raw loop run by
// two threads on two sessions of the same key.
//
// Usage: bench_hsm_sign [--seconds S] (see --help)
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_args.h"
#include "hsm/internal.h"
#include "hsm/keyport.h"
#include "tests/fixtures/programs.h"

namespace {

using Clock = std::chrono::steady_clock;

// A token store of its own in a temporary folder, removed at the end.
class TokenStore {
  public:
    // Makes a private temporary folder, writes a SoftHSM configuration whose token directory lies
    // inside it, and points SOFTHSM2_CONF at that file. main builds this store before hsm_open2,
    // so the module reads this configuration when it loads. Any failure here exits with 2, the
    // same code main uses when the library cannot open.
    TokenStore() {
        char pattern[] = "/tmp/bench_hsm_sign.XXXXXX";
        if (mkdtemp(pattern) == nullptr) std::exit(2);
        dir_ = pattern;
        std::filesystem::create_directory(dir_ + "/tokens");
        std::ofstream(dir_ + "/softhsm2.conf") << "directories.tokendir = " << dir_
                                               << "/tokens\nobjectstore.backend = file\n"
                                                  "log.level = ERROR\n";
        // The third argument 1 replaces any SOFTHSM2_CONF already in the environment, so a token
        // store set up outside the benchmark is never used.
        setenv("SOFTHSM2_CONF", (dir_ + "/softhsm2.conf").c_str(), 1);
        // missing_program gives an empty string when softhsm2-util can be run, and otherwise a
        // message saying what is missing.
        if (const std::string missing = vlm_test::missing_program("softhsm2-util");
            !missing.empty()) {
            std::fprintf(stderr, "bench_hsm_sign: %s\n", missing.c_str());
            std::exit(2);
        }
        // The label and PIN given here must match the label and PIN that main passes to
        // hsm_repository_new, or hsm_open2 finds no token to log in to.
        const std::string command =
            "softhsm2-util --init-token --free --label bench --pin 1234 --so-pin 5678 >/dev/null";
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "softhsm2-util failed\n");
            std::exit(2);
        }
    }
    // Removes the folder together with the token files, so each run starts from a newly
    // initialised token.
    ~TokenStore() { std::filesystem::remove_all(dir_); }

  private:
    std::string dir_;
};

// Returns a new list that the caller owns; main frees each list with ldns_rr_list_deep_free, which
// also frees the records.
ldns_rr_list *two_a_records() {
    ldns_rr_list *rrset = ldns_rr_list_new();
    for (const char *text :
         {"www.example.com. 3600 IN A 192.0.2.1", "www.example.com. 3600 IN A 192.0.2.2"}) {
        ldns_rr *rr = nullptr;
        ldns_rr_new_frm_str(&rr, text, 0, nullptr, nullptr);
        ldns_rr_list_push_rr(rrset, rr);
    }
    return rrset;
}

// Runs `body` on `threads` threads for `seconds`; operations per second.
double rate(int threads, double seconds, const std::function<bool(int)> &body) {
    // go holds every worker back until the start time has been taken, so no thread signs before
    // the measured interval begins. failed records the first failed call of body from any thread.
    std::atomic<bool> go{false}, stop{false}, failed{false};
    // Each thread counts only into its own slot, so the loop shares no counter; the slots are
    // added up once all threads have joined.
    std::vector<long> counts(threads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            while (!stop.load(std::memory_order_relaxed)) {
                if (!body(t)) {
                    failed = true;
                    return;
                }
                counts[t]++;
            }
        });
    }
    // The interval runs from before go to after the join, so it also covers the call that was
    // still running when stop was set. That call is counted too, which keeps the count and the
    // time in step.
    const Clock::time_point start = Clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread &worker : workers) worker.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (failed) {
        std::fprintf(stderr, "a signature failed\n");
        std::exit(1);
    }
    long total = 0;
    for (long count : counts) total += count;
    // Example: two threads finishing 1000 and 1100 calls in 0.2 s give 2100 / 0.2 = 10500
    // operations per second.
    return total / elapsed;
}

// One key type for the comparison. generate makes the key on a context, alg goes into the signing
// parameters, and mechanism with digest_block size the raw loop's C_Sign input. RSA uses 19 + 32 =
// 51 bytes and ECDSA uses 32.
struct Case {
    const char *name;
    uint32_t alg;
    std::function<keyport_key *(hsm_context *)> generate;
    CK_MECHANISM_TYPE mechanism;
    size_t digest_block;  // 0: the whole signed data
};

}  // namespace

int main(int argc, char **argv) {
    double seconds = 2.0;
    bench::parse(argc, argv,
                 "Signatures per second of hsm_sign_rrset beside a raw C_SignInit/C_Sign loop,\n"
                 "for RSA-2048, ECDSA P-256 and Ed25519, with one and two threads.",
                 {bench::number("--seconds", "S", "seconds per key type and thread count", &seconds,
                                0.01, 3600)});
    TokenStore store;
    hsm_repository *repository =
        hsm_repository_new("bench", VLM_SOFTHSM_MODULE, "bench", "1234", 1, 0, 0);
    if (hsm_open2(repository, nullptr) != HSM_RC_OK) {
        hsm_print_error(nullptr);
        return 2;
    }
    constexpr int kThreads = 2;
    // Each thread has its own context and its own RRset: index t is both the thread number passed
    // to body and the index into these arrays.
    hsm_context *contexts[kThreads] = {hsm_create_context(), hsm_create_context()};
    ldns_rr_list *rrsets[kThreads] = {two_a_records(), two_a_records()};

    const Case cases[] = {
        {"RSA-2048 (alg 8)", LDNS_RSASHA256,
         [](hsm_context *ctx) { return hsm_generate_rsa_key(ctx, "bench", 2048); }, CKM_RSA_PKCS,
         19 + 32},
        {"ECDSA P-256 (alg 13)", LDNS_ECDSAP256SHA256,
         [](hsm_context *ctx) { return hsm_generate_ecdsa_key(ctx, "bench", "P-256"); }, CKM_ECDSA,
         32},
        {"Ed25519 (alg 15)", LDNS_ED25519,
         [](hsm_context *ctx) { return hsm_generate_eddsa_key(ctx, "bench", "edwards25519"); },
         CKM_EDDSA, 0},
    };

    std::printf("%-22s %8s %12s %12s %7s\n", "key", "threads", "raw sig/s", "ours sig/s", "ratio");
    bool all_met = true;
    for (const Case &c : cases) {
        // The key is generated through context 0, and both contexts sign with it. The key is
        // removed from the token at the end of each case, so the next case starts from an empty
        // token.
        keyport_key *key = c.generate(contexts[0]);
        if (key == nullptr) {
            hsm_print_error(contexts[0]);
            return 2;
        }
        hsm_sign_params *params = hsm_sign_params_new();
        params->alg = c.alg;
        params->signer = ldns_dname_new_frm_str("example.com.");

        // The raw block has the size of what the library hands the token.
        size_t block_size = c.digest_block;
        // Ed25519 gets a size of 0 and signs the data itself, not a digest. The size is taken from
        // one real signature: the RRSIG's wire form followed by the RRset's wire form, written
        // into one buffer whose final position is the total byte count.
        if (block_size == 0) {
            ldns_rr *rrsig = hsm_sign_rrset(contexts[0], rrsets[0], key, params);
            ldns_buffer *data = ldns_buffer_new(LDNS_MAX_PACKETLEN);
            ldns_rrsig2buffer_wire(data, rrsig);
            ldns_rr_list2buffer_wire(data, rrsets[0]);
            block_size = ldns_buffer_position(data);
            ldns_buffer_free(data);
            ldns_rr_free(rrsig);
        }
        std::vector<CK_BYTE> block(block_size, 0x5a);

        // Frees the returned RRSIG straight away, so the only memory that piles up over the loop
        // is whatever the library itself keeps.
        auto ours = [&](int t) {
            ldns_rr *rrsig = hsm_sign_rrset(contexts[t], rrsets[t], key, params);
            ldns_rr_free(rrsig);
            return rrsig != nullptr;
        };
        auto raw = [&](int t) -> bool {
            // The raw loop uses the first session of the thread's own context, found through the
            // library's internal structures. With two threads that gives two sessions of the same
            // private key handle.
            const hsm_session *session = contexts[t]->sessions[0];
            CK_FUNCTION_LIST_PTR p11 = session->module->functions;
            CK_MECHANISM mechanism{c.mechanism, nullptr, 0};
            // C_SignInit is called before every C_Sign because a finished C_Sign ends the signing
            // operation on that session.
            if (p11->C_SignInit(session->session, &mechanism, key->private_handle) != CKR_OK)
                return false;
            CK_BYTE signature[512];
            CK_ULONG length = sizeof signature;
            return p11->C_Sign(session->session, block.data(), block.size(), signature, &length) ==
                   CKR_OK;
        };

        for (int threads = 1; threads <= kThreads; threads++) {
            // Many short rounds, alternating which loop goes first, so that
            // the load of a shared machine falls on both alike.
            double raw_rate = 0, our_rate = 0;
            // Each rate call runs for seconds / 10. With the default of 2 s, each of the twenty
            // calls per thread count runs for 0.2 s, and each side's ten rates are averaged.
            constexpr int kRounds = 10;
            for (int round = 0; round < kRounds; round++) {
                if (round % 2 == 0) {
                    raw_rate += rate(threads, seconds / kRounds, raw);
                    our_rate += rate(threads, seconds / kRounds, ours);
                } else {
                    our_rate += rate(threads, seconds / kRounds, ours);
                    raw_rate += rate(threads, seconds / kRounds, raw);
                }
            }
            raw_rate /= kRounds;
            our_rate /= kRounds;
            const double ratio = our_rate / raw_rate;
            // A single ratio under 0.9, for any key type or thread count, makes the final line
            // report "missed".
            all_met = all_met && ratio >= 0.9;
            std::printf("%-22s %8d %12.1f %12.1f %7.3f%s\n", c.name, threads, raw_rate, our_rate,
                        ratio, ratio >= 0.9 ? "" : "  (below 0.9)");
        }
        hsm_remove_key(contexts[0], key);
        keyport_key_free(key);
        hsm_sign_params_free(params);
    }

    // The contexts are destroyed before hsm_close, because they hold sessions of the module that
    // hsm_close shuts down.
    for (int t = 0; t < kThreads; t++) {
        ldns_rr_list_deep_free(rrsets[t]);
        hsm_destroy_context(contexts[t]);
    }
    hsm_close();
    hsm_repository_free(repository);
    std::printf("target ours >= 0.9 x raw: %s\n", all_met ? "met" : "missed");
    return 0;
}
