/*
 * Gives the audit benchmark's key pairs their hexadecimal IDs, built from bench::key_pair_id, and
 * puts ranges of pairs on the token through bench::add_key_pairs, ending the run if creation
 * fails.
 */
#include "bench/keyportctl/token_keys.h"

#include <cstdio>
#include <vector>

#include "bench/common/ec_key_pairs.h"
#include "bench/keyportctl/measured_run.h"

namespace bench_ctl {

// Each ID byte becomes two lowercase hex digits, so a byte 0x0a adds "0a"; pair holds the two
// digits plus the terminator snprintf writes.
std::string key_id(uint32_t n) {
    std::string text;
    char pair[3];
    for (CK_BYTE byte : bench::key_pair_id(n)) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

void add_key_pairs(const vlm_test::cryptoki_module &module, CK_SESSION_HANDLE session,
                   uint32_t from, uint32_t to) {
    // Any failure to create the pairs ends the run through die.
    if (!bench::add_key_pairs(module.get(), session, from, to, true)) die("C_CreateObject failed");
}

}  // namespace bench_ctl
