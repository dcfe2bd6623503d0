// A token that goes away and comes back: SoftHSM behind `p11-kit server`,
// reached through p11-kit's client module, restarted --rounds times. For each
// restart, the time from the server being back to the first good signature:
// ours is hsm_reconnect, hsm_reconnect_context and hsm_sign_rrset with the
// key held from before (looked up again by its ID); the reference is the
// plain PKCS#11 way back through the same module: C_Finalize, C_Initialize,
// the slot by its label, a session, C_Login, the key by its ID, C_SignInit
// and C_Sign. Then signatures per second of hsm_sign_rrset before the first
// restart and after the last, each beside a raw C_SignInit/C_Sign loop.
//
// Usage: bench_hsm_reconnect [--seconds S] [--rounds N] (see --help)
#include <dlfcn.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/bench_args.h"
#include "hsm/internal.h"
#include "hsm/keyport.h"
#include "tests/fixtures/p11kit_server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char *kLabel = "bench";
constexpr const char *kPin = "1234";

double milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The context whose pending error a failure reports (NULL: the global one).
hsm_context *errors = nullptr;

[[noreturn]] void fail(const char *what) {
    keyport::text_ptr error(hsm_get_error(errors));
    std::fprintf(stderr, "bench_hsm_reconnect: %s: %s\n", what,
                 error != nullptr ? error.get() : "(no error recorded)");
    std::exit(1);
}

// Operations per second of `body` for `seconds`.
double rate(double seconds, const std::function<bool()> &body) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    long count = 0;
    const auto start = Clock::now();
    while (Clock::now() < end) {
        if (!body()) fail("a signature failed");
        count++;
    }
    return count / std::chrono::duration<double>(Clock::now() - start).count();
}

// The plain PKCS#11 user of the same module: its own session, the key by ID.
class raw_signer {
  public:
    raw_signer(CK_FUNCTION_LIST_PTR p11, std::vector<CK_BYTE> id) : p11_(p11), id_(std::move(id)) {}

    // Finds the slot, opens a session, logs in (an existing login counts)
    // and finds the key; false on any failure.
    bool connect() {
        CK_ULONG count = 0;
        if (p11_->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK) return false;
        std::vector<CK_SLOT_ID> slots(count);
        if (p11_->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK) return false;
        char wanted[32];
        std::memset(wanted, ' ', sizeof wanted);
        std::memcpy(wanted, kLabel, std::strlen(kLabel));
        for (CK_SLOT_ID slot : slots) {
            CK_TOKEN_INFO info;
            if (p11_->C_GetTokenInfo(slot, &info) != CKR_OK ||
                std::memcmp(info.label, wanted, sizeof wanted) != 0) {
                continue;
            }
            if (p11_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                    &session_) != CKR_OK) {
                return false;
            }
            CK_RV rv = p11_->C_Login(session_, CKU_USER,
                                     reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(kPin)),
                                     std::strlen(kPin));
            if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) return false;
            CK_OBJECT_CLASS private_class = CKO_PRIVATE_KEY;
            CK_ATTRIBUTE match[] = {{CKA_CLASS, &private_class, sizeof private_class},
                                    {CKA_ID, id_.data(), id_.size()}};
            CK_ULONG found = 0;
            if (p11_->C_FindObjectsInit(session_, match, 2) != CKR_OK) return false;
            rv = p11_->C_FindObjects(session_, &key_, 1, &found);
            p11_->C_FindObjectsFinal(session_);
            return rv == CKR_OK && found == 1;
        }
        return false;
    }
    // The module's state back: finalize, then start.
    bool reconnect() {
        p11_->C_Finalize(nullptr);
        return start();
    }
    // Initialize and connect.
    bool start() {
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        const CK_RV rv = p11_->C_Initialize(&args);
        return (rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) && connect();
    }
    // One ECDSA signature over a SHA-256-sized block, as the library signs.
    bool sign() {
        CK_MECHANISM mechanism{CKM_ECDSA, nullptr, 0};
        CK_BYTE digest[32] = {1};
        CK_BYTE signature[512];
        CK_ULONG length = sizeof signature;
        return p11_->C_SignInit(session_, &mechanism, key_) == CKR_OK &&
               p11_->C_Sign(session_, digest, sizeof digest, signature, &length) == CKR_OK;
    }

  private:
    CK_FUNCTION_LIST_PTR p11_;
    std::vector<CK_BYTE> id_;
    CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE key_ = 0;
};

}  // namespace

int main(int argc, char **argv) {
    double seconds = 2;
    long rounds = 5;
    bench::parse(argc, argv,
                 "Time from a restarted token server to the first good signature, and "
                 "signatures per second before and after, beside raw PKCS#11.",
                 {bench::number("--seconds", "S", "seconds per signing loop", &seconds, 0.01, 3600),
                  bench::count("--rounds", "N", "server restarts", &rounds, 1, 100)});
    // The client module writes to the server's socket.
    signal(SIGPIPE, SIG_IGN);

    vlm_test::softhsm_store store;
    store.init_token(kLabel, kPin);
    vlm_test::p11kit_server server(store, {kLabel});

    keyport::repository_ptr repository(hsm_repository_new(
        "bench", vlm_test::p11kit_server::client_module(), kLabel, kPin, 1, 0, 0));
    if (hsm_open2(repository.get(), nullptr) != HSM_RC_OK) fail("hsm_open2");
    keyport::context_ptr ctx(hsm_create_context());
    if (ctx == nullptr) fail("hsm_create_context");
    errors = ctx.get();
    keyport::key_ptr key(hsm_generate_ecdsa_key(ctx.get(), "bench", "P-256"));
    if (key == nullptr) fail("hsm_generate_ecdsa_key");
    keyport::text_ptr id_text(hsm_get_key_id(ctx.get(), key.get()));
    std::vector<CK_BYTE> id;
    for (size_t i = 0; id_text.get()[i] != '\0'; i += 2) {
        id.push_back(
            static_cast<CK_BYTE>(std::stoul(std::string(id_text.get() + i, 2), nullptr, 16)));
    }
    keyport::sign_params_ptr params(hsm_sign_params_new());
    params->alg = LDNS_ECDSAP256SHA256;
    params->signer = ldns_rdf_new_frm_str(LDNS_RDF_TYPE_DNAME, "example.com.");
    keyport::rr_list_ptr rrset(ldns_rr_list_new());
    ldns_rr *rr = nullptr;
    ldns_rr_new_frm_str(&rr, "www.example.com. 3600 IN A 192.0.2.1", 0, nullptr, nullptr);
    ldns_rr_list_push_rr(rrset.get(), rr);
    auto ours_sign = [&] {
        return keyport::rr_ptr(hsm_sign_rrset(ctx.get(), rrset.get(), key.get(), params.get())) !=
               nullptr;
    };
    // The reference loads a copy of the module file: an instance of its own,
    // whose finalize and sessions never meet the library's.
    const std::string copy = store.dir() + "/p11-kit-client-copy.so";
    std::filesystem::copy_file(vlm_test::p11kit_server::client_module(), copy);
    vlm::owned<void, dlclose> raw_module(dlopen(copy.c_str(), RTLD_NOW));
    CK_FUNCTION_LIST_PTR raw_list = nullptr;
    if (raw_module == nullptr) fail("loading the module copy");
    reinterpret_cast<CK_C_GetFunctionList>(dlsym(raw_module.get(), "C_GetFunctionList"))(&raw_list);
    raw_signer raw(raw_list, id);
    if (!raw.start()) fail("raw connect");

    const double ours_before = rate(seconds, ours_sign);
    const double raw_before = rate(seconds, [&] { return raw.sign(); });

    std::vector<double> ours_recovery, raw_recovery;
    for (long round = 0; round < rounds; round++) {
        server.stop();
        server.start();
        auto back = Clock::now();
        if (hsm_reconnect(nullptr) != HSM_RC_OK) fail("hsm_reconnect");
        if (hsm_reconnect_context(ctx.get()) != HSM_RC_OK) fail("hsm_reconnect_context");
        if (!ours_sign()) fail("first signature after the restart");
        ours_recovery.push_back(milliseconds(Clock::now() - back));

        server.stop();
        server.start();
        back = Clock::now();
        if (!raw.reconnect() || !raw.sign()) fail("raw first signature after the restart");
        raw_recovery.push_back(milliseconds(Clock::now() - back));
        // The library met that restart too.
        if (hsm_reconnect(nullptr) != HSM_RC_OK || hsm_reconnect_context(ctx.get()) != HSM_RC_OK) {
            fail("hsm_reconnect after the raw round");
        }
    }

    const double ours_after = rate(seconds, ours_sign);
    const double raw_after = rate(seconds, [&] { return raw.sign(); });

    std::printf("%-44s %12s %12s %7s\n", "", "raw", "ours", "ratio");
    std::printf("%-44s %12.1f %12.1f %7.3f\n", "signatures/s before the restarts", raw_before,
                ours_before, ours_before / raw_before);
    std::printf("%-44s %12.2f %12.2f %7.3f\n", "ms from server back to first good signature",
                median(raw_recovery), median(ours_recovery),
                median(ours_recovery) / median(raw_recovery));
    std::printf("%-44s %12.1f %12.1f %7.3f\n", "signatures/s after the restarts", raw_after,
                ours_after, ours_after / raw_after);
    std::printf(
        "ours after / ours before: %.3f (%ld restarts; recovery min %.2f ms, max %.2f ms)\n",
        ours_after / ours_before, rounds,
        *std::min_element(ours_recovery.begin(), ours_recovery.end()),
        *std::max_element(ours_recovery.begin(), ours_recovery.end()));
    ctx.reset();
    hsm_close();
    raw_list->C_Finalize(nullptr);
    return 0;
}
