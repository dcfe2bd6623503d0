// The keys of the audit benchmark: EC P-256 key pairs made as token
// objects with C_CreateObject (generating 10,000 pairs on SoftHSM would
// take many minutes; listing reads the same attributes either way), and
// their IDs.
#ifndef VLM_BENCH_KEYPORTCTL_TOKEN_KEYS_H
#define VLM_BENCH_KEYPORTCTL_TOKEN_KEYS_H

#include <cstdint>
#include <string>

#include "tests/fixtures/cryptoki.h"

namespace bench_ctl {

// The hexadecimal ID of key pair n.
std::string key_id(uint32_t n);

// Key pairs from..to-1 on the token of the logged-in session.
void add_key_pairs(const vlm_test::cryptoki_module &module, CK_SESSION_HANDLE session,
                   uint32_t from, uint32_t to);

}  // namespace bench_ctl

#endif
