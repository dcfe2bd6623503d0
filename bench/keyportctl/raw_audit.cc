/*
 * Does keyportctl's audit by hand, for comparison. It searches the token once for public keys and
 * once for private keys. Each private key is keyed by its hex ID, with its key type and a size
 * taken from the public key of the same ID. The session is closed before the database is opened
 * read-only and every hsmKey row is matched against that map. Records of another repository count
 * as unchecked, and token keys that no record claims count as orphans. One summary line is
 * printed.
 */
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/keyportctl/measured_run.h"
#include "bench/keyportctl/raw_reference.h"
#include "common/owned.h"
#include "tests/fixtures/cryptoki.h"

namespace bench_ctl {

namespace {

using statement_ptr = vlm::owned<sqlite3_stmt, sqlite3_finalize>;

// Collects every handle of one object class in batches of 4096, stopping at the first call that
// returns none; a search can therefore take several rounds before the empty batch ends it.
std::vector<CK_OBJECT_HANDLE> find_all(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session,
                                       CK_OBJECT_CLASS object_class) {
    CK_ATTRIBUTE match{CKA_CLASS, &object_class, sizeof object_class};
    std::vector<CK_OBJECT_HANDLE> handles;
    if (p11->C_FindObjectsInit(session, &match, 1) != CKR_OK) die("C_FindObjectsInit");
    CK_OBJECT_HANDLE batch[4096];
    CK_ULONG found = 0;
    do {
        if (p11->C_FindObjects(session, batch, 4096, &found) != CKR_OK) die("C_FindObjects");
        handles.insert(handles.end(), batch, batch + found);
    } while (found > 0);
    p11->C_FindObjectsFinal(session);
    return handles;
}

// Each byte becomes two lowercase digits, high nibble first, e.g. 0x3a gives "3a", so IDs compare
// as text with the locator column.
std::string hex(const CK_BYTE *bytes, CK_ULONG length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(2 * length, '\0');
    for (CK_ULONG i = 0; i < length; ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0xF];
    }
    return text;
}

// What the token holds under one ID; known is set once a record claims the ID, and IDs still
// unknown at the end are the orphans.
struct token_fact {
    CK_KEY_TYPE type = 0;
    unsigned long bits = 0;
    bool known = false;
};

}  // namespace

int raw_audit(const char *module, const char *label, const char *pin, const char *database) {
    vlm_test::cryptoki_module cryptoki(module);
    if (!cryptoki.ok()) die("cannot load the module");
    const auto slot = cryptoki.find_token(label);
    CK_SESSION_HANDLE session = 0;
    if (!slot || cryptoki.open_user_session(*slot, pin, &session) != CKR_OK) die("no session");
    CK_FUNCTION_LIST_PTR p11 = cryptoki.get();

    // The public keys' sizes by ID, then each private key's ID and type.
    std::unordered_map<std::string, unsigned long> public_bits;
    for (CK_OBJECT_HANDLE handle : find_all(p11, session, CKO_PUBLIC_KEY)) {
        CK_BYTE id[64];
        CK_BYTE object_label[256];
        // With a null pointer, the CKA_EC_POINT entry only reports its length, which is all the
        // size calculation needs.
        CK_ATTRIBUTE attributes[] = {{CKA_ID, id, sizeof id},
                                     {CKA_EC_POINT, nullptr, 0},
                                     {CKA_LABEL, object_label, sizeof object_label}};
        if (p11->C_GetAttributeValue(session, handle, attributes, 3) != CKR_OK) die("public key");
        // A DER OCTET STRING of 04 || X || Y: four bits per byte of it.
        const CK_ULONG point = attributes[1].ulValueLen;
        // For a 256-bit curve the point is 04 plus 32 + 32 bytes, 65 bytes, wrapped as 04 41 ...
        // for 67 in all; 4 × (67 − 3) = 256. If two public keys share an ID, emplace keeps the
        // first.
        public_bits.emplace(hex(id, attributes[0].ulValueLen), point > 3 ? 4 * (point - 3) : 0);
    }
    std::unordered_map<std::string, token_fact> on_token;
    for (CK_OBJECT_HANDLE handle : find_all(p11, session, CKO_PRIVATE_KEY)) {
        CK_BYTE id[64];
        CK_BYTE object_label[256];
        CK_KEY_TYPE type = 0;
        // The label tells keyport's keys from another program's, as the
        // audit does.
        CK_ATTRIBUTE attributes[] = {{CKA_ID, id, sizeof id},
                                     {CKA_KEY_TYPE, &type, sizeof type},
                                     {CKA_LABEL, object_label, sizeof object_label}};
        if (p11->C_GetAttributeValue(session, handle, attributes, 3) != CKR_OK) die("private key");
        const std::string key = hex(id, attributes[0].ulValueLen);
        const auto bits = public_bits.find(key);
        // A private key without a public key of the same ID gets 0 bits, so any record matching it
        // counts as differing; a later private key with the same ID replaces an earlier one.
        on_token[key] = {type, bits != public_bits.end() ? bits->second : 0, false};
    }
    p11->C_Logout(session);
    p11->C_CloseSession(session);

    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(database, &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die("open");
    size_t records = 0, missing = 0, differ = 0, unchecked = 0;
    {
        sqlite3_stmt *raw = nullptr;
        if (sqlite3_prepare_v2(
                db, "SELECT \"locator\", \"repository\", \"algorithm\", \"bits\" FROM \"hsmKey\"",
                -1, &raw, nullptr) != SQLITE_OK) {
            die(sqlite3_errmsg(db));
        }
        statement_ptr select(raw);
        while (sqlite3_step(raw) == SQLITE_ROW) {
            ++records;
            const auto *locator = reinterpret_cast<const char *>(sqlite3_column_text(raw, 0));
            const auto *repository = reinterpret_cast<const char *>(sqlite3_column_text(raw, 1));
            // Only rows of the repository "bench" are matched; the others are counted and skipped,
            // so the token keys they name stay unclaimed.
            if (repository == nullptr || std::string(repository) != "bench") {
                ++unchecked;
                continue;
            }
            // A null locator is looked up as the empty string.
            const auto held = on_token.find(locator != nullptr ? locator : "");
            if (held == on_token.end()) {
                ++missing;
                continue;
            }
            held->second.known = true;
            // Algorithm 13: an EC key of 256 bits.
            if (sqlite3_column_int(raw, 2) != 13 || held->second.type != CKK_EC ||
                held->second.bits != 256) {
                ++differ;
            }
        }
    }
    sqlite3_close(db);
    size_t orphans = 0;
    // Orphans are the token keys that no "bench" record matched.
    for (const auto &[id, fact] : on_token) orphans += fact.known ? 0 : 1;
    // Worded as keyportctl words it.
    std::printf("audit: %zu records, %zu token keys: %zu missing, %zu %s, %zu %s, %zu unchecked\n",
                records, on_token.size(), missing, orphans, orphans == 1 ? "orphan" : "orphans",
                differ, differ == 1 ? "differs" : "differ", unchecked);
    return 0;
}

}  // namespace bench_ctl
