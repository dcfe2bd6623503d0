// Lists 1,000 and 4,000 key pairs with hsm_list_keys beside a raw PKCS#11
// enumeration of the same facts (private handles, IDs, matching public
// handles) done as cheaply as PKCS#11 allows, and times hsm_find_key_by_id
// and a keycache_lookup hit at 1,000 keys. Every figure comes from this one
// run on one private SoftHSM token.
//
// The keys are session objects made with C_CreateObject: generating
// thousands of token key pairs on SoftHSM takes many minutes, and listing
// reads the same attributes either way.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/common/bench_args.h"
#include "bench/common/ec_key_pairs.h"
#include "hsm/internal.h"
#include "hsm/keyport.h"
#include "tests/fixtures/programs.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<CK_BYTE>;

struct Fact {
    CK_OBJECT_HANDLE private_handle;
    Bytes id;
    CK_OBJECT_HANDLE public_handle;
};

[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "bench_hsm_keys: %s\n", what.c_str());
    std::exit(1);
}

Bytes id_of(uint32_t n) {
    return bench::key_pair_id(n);
}

std::string hex(const Bytes &bytes) {
    std::string text(2 * bytes.size(), '\0');
    keyport::write_hex(bytes, text.data());
    return text;
}

// Private and public EC objects with the same ID, as session objects of the
// library's own session.
void add_pairs(const hsm_session *session, uint32_t from, uint32_t to) {
    if (!bench::add_key_pairs(session->module->functions, session->session, from, to, false)) {
        die("C_CreateObject failed");
    }
}

// The raw reference: one search per class fetching every handle at once,
// one C_GetAttributeValue per object into a buffer large enough for any ID
// we made, and a hash map from ID to the first public object.
std::vector<Fact> raw_enumeration(const hsm_session *session) {
    CK_FUNCTION_LIST_PTR p11 = session->module->functions;
    auto find_all = [&](CK_OBJECT_CLASS object_class) {
        CK_ATTRIBUTE match{CKA_CLASS, &object_class, sizeof object_class};
        std::vector<CK_OBJECT_HANDLE> handles;
        if (p11->C_FindObjectsInit(session->session, &match, 1) != CKR_OK) die("find init");
        CK_OBJECT_HANDLE batch[4096];
        CK_ULONG found = 0;
        do {
            if (p11->C_FindObjects(session->session, batch, 4096, &found) != CKR_OK) die("find");
            handles.insert(handles.end(), batch, batch + found);
        } while (found > 0);
        p11->C_FindObjectsFinal(session->session);
        return handles;
    };
    auto read_id = [&](CK_OBJECT_HANDLE object) {
        CK_BYTE buffer[64];
        CK_ATTRIBUTE id{CKA_ID, buffer, sizeof buffer};
        if (p11->C_GetAttributeValue(session->session, object, &id, 1) != CKR_OK) die("id");
        return Bytes(buffer, buffer + id.ulValueLen);
    };
    std::vector<Fact> facts;
    for (CK_OBJECT_HANDLE handle : find_all(CKO_PRIVATE_KEY))
        facts.push_back({handle, read_id(handle), 0});
    std::unordered_map<std::string, CK_OBJECT_HANDLE> public_by_id;
    for (CK_OBJECT_HANDLE handle : find_all(CKO_PUBLIC_KEY)) {
        Bytes id = read_id(handle);
        public_by_id.emplace(std::string(id.begin(), id.end()), handle);
    }
    for (Fact &fact : facts) {
        auto match = public_by_id.find(std::string(fact.id.begin(), fact.id.end()));
        if (match != public_by_id.end()) fact.public_handle = match->second;
    }
    return facts;
}

// The best of `runs` timings of body, in seconds.
double best_seconds(int runs, const std::function<void()> &body) {
    double best = 1e9;
    for (int i = 0; i < runs; i++) {
        auto start = Clock::now();
        body();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

struct ListingFigures {
    double ours;
    double raw;
};

ListingFigures compare_listing(const hsm_session *session, size_t expected) {
    // Same facts from both, before timing anything.
    size_t count = 0;
    keyport_key **keys = hsm_list_keys(_hsm_ctx, &count);
    std::vector<Fact> facts = raw_enumeration(session);
    if (count != expected || facts.size() != expected) die("listing sizes differ");
    for (size_t i = 0; i < count; i++)
        if (keys[i]->private_handle != facts[i].private_handle ||
            keys[i]->public_handle != facts[i].public_handle || facts[i].public_handle == 0)
            die("listing facts differ");
    keyport_key_list_free(keys, count);

    // Alternating runs, best of each: the machine is shared, and the best
    // run is the one least disturbed by others.
    ListingFigures figures{1e9, 1e9};
    for (int run = 0; run < 9; run++) {
        figures.raw = std::min(figures.raw, best_seconds(1, [&] {
                                   if (raw_enumeration(session).size() != expected)
                                       die("raw count");
                               }));
        figures.ours = std::min(figures.ours, best_seconds(1, [&] {
                                    size_t n = 0;
                                    keyport_key **listed = hsm_list_keys(_hsm_ctx, &n);
                                    keyport_key_list_free(listed, n);
                                    if (n != expected) die("listed count");
                                }));
    }
    return figures;
}

std::string make_token_store() {
    char pattern[] = "/tmp/bench_hsm_keys.XXXXXX";
    if (mkdtemp(pattern) == nullptr) die("mkdtemp");
    std::string dir = pattern;
    std::filesystem::create_directory(dir + "/tokens");
    std::FILE *conf = std::fopen((dir + "/softhsm2.conf").c_str(), "w");
    std::fprintf(conf,
                 "directories.tokendir = %s/tokens\nobjectstore.backend = file\n"
                 "log.level = ERROR\n",
                 dir.c_str());
    std::fclose(conf);
    setenv("SOFTHSM2_CONF", (dir + "/softhsm2.conf").c_str(), 1);
    if (const std::string missing = vlm_test::missing_program("softhsm2-util"); !missing.empty()) {
        die(missing);
    }
    if (std::system("softhsm2-util --init-token --free --label bench --pin 1234 --so-pin 5678 "
                    ">/dev/null") != 0)
        die("softhsm2-util failed");
    return dir;
}

}  // namespace

int main(int argc, char **argv) {
    long pairs = 1000;
    bench::parse(
        argc, argv,
        "Lists N and 4N key pairs with hsm_list_keys beside a raw PKCS#11 enumeration,\n"
        "and times hsm_find_key_by_id and keycache_lookup at N pairs.",
        {bench::count("--pairs", "N", "key pairs of the first listing", &pairs, 10, 100000)});
    const uint32_t small = static_cast<uint32_t>(pairs), large = 4 * small;
    const std::string dir = make_token_store();
    hsm_repository *repository =
        hsm_repository_new("bench", VLM_SOFTHSM_MODULE, "bench", "1234", 1, 0, 0);
    if (hsm_open2(repository, nullptr) != HSM_RC_OK) die("hsm_open2 failed");
    hsm_repository_free(repository);
    const hsm_session *session = _hsm_ctx->sessions[0];

    add_pairs(session, 0, small);
    ListingFigures at1000 = compare_listing(session, small);

    // Lookups at the first size, spread over the keys.
    const int lookups = 200;
    double find =
        best_seconds(5,
                     [&] {
                         for (int i = 0; i < lookups; i++) {
                             keyport_key *key = hsm_find_key_by_id(
                                 _hsm_ctx,
                                 hex(id_of(static_cast<uint32_t>(i) * small / lookups)).c_str());
                             if (key == nullptr) die("hsm_find_key_by_id");
                             keyport_key_free(key);
                         }
                     }) /
        lookups;
    const std::string cached_id = hex(id_of(small / 2));
    if (keycache_lookup(_hsm_ctx, cached_id.c_str()) == nullptr) die("keycache_lookup");
    const int hits = 200000;
    double hit = best_seconds(5,
                              [&] {
                                  for (int i = 0; i < hits; i++)
                                      if (keycache_lookup(_hsm_ctx, cached_id.c_str()) == nullptr)
                                          die("cache hit");
                              }) /
                 hits;

    // The same search per key that a listing without the one-pass match
    // would make, for scale (one run).
    double per_key_search = best_seconds(1, [&] {
        std::vector<Fact> facts = raw_enumeration(session);
        CK_FUNCTION_LIST_PTR p11 = session->module->functions;
        for (Fact &fact : facts) {
            CK_OBJECT_CLASS object_class = CKO_PUBLIC_KEY;
            CK_ATTRIBUTE match[] = {{CKA_CLASS, &object_class, sizeof object_class},
                                    {CKA_ID, fact.id.data(), fact.id.size()}};
            CK_ULONG found = 0;
            p11->C_FindObjectsInit(session->session, match, 2);
            p11->C_FindObjects(session->session, &fact.public_handle, 1, &found);
            p11->C_FindObjectsFinal(session->session);
        }
    });

    add_pairs(session, small, large);
    ListingFigures at4000 = compare_listing(session, large);

    hsm_close();
    std::filesystem::remove_all(dir);

    std::printf("key listing on SoftHSM (best of 9 alternating runs)\n");
    std::printf(
        "  %5u pairs: raw PKCS#11 %8.2f ms   hsm_list_keys %8.2f ms   ratio %.2f (target <= "
        "1.5)\n",
        small, at1000.raw * 1e3, at1000.ours * 1e3, at1000.ours / at1000.raw);
    std::printf(
        "  %5u pairs: raw PKCS#11 %8.2f ms   hsm_list_keys %8.2f ms   ratio %.2f (target <= "
        "1.5)\n",
        large, at4000.raw * 1e3, at4000.ours * 1e3, at4000.ours / at4000.raw);
    std::printf("  growth %u -> %u: raw %.2fx   hsm_list_keys %.2fx (target <= 5)\n", small, large,
                at4000.raw / at1000.raw, at4000.ours / at1000.ours);
    std::printf("  for scale, a search per key for its public object at %u pairs: %.2f ms\n", small,
                per_key_search * 1e3);
    std::printf("lookups at %u pairs\n", small);
    std::printf("  hsm_find_key_by_id      %10.2f us per call\n", find * 1e6);
    std::printf("  keycache_lookup (hit)   %10.3f us per call\n", hit * 1e6);
    return 0;
}
