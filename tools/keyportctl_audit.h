// The audit's reading and comparing of the tokens and the key database,
// shared by audit (which prints what it found) and purge (which tidies up
// what it found); and the count of keys without an ID, which keys shows too.
#ifndef VLM_TOOLS_KEYPORTCTL_AUDIT_H
#define VLM_TOOLS_KEYPORTCTL_AUDIT_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tools/keyportctl_database.h"
#include "tools/keyportctl_tokens.h"

namespace keyportctl {

class json_writer;

// The private keys without an ID on each token a listing read. keyport names
// every key by its ID, so these are another program's: keys leaves them out
// and the audit counts them among the objects not managed, and both say how
// many each token holds.
class keys_without_id {
  public:
    // Every token, in the listing's order, at 0.
    explicit keys_without_id(const std::vector<std::string> &tokens);
    // One more on the token listed under that name.
    void count(const std::string &token);
    // "repository NAME: N private keys without an ID (VERDICT)" on standard
    // output for each token that holds any.
    void print(const char *verdict) const;
    // The member "keys_without_id": {"NAME": N, ...}, every token.
    void write(json_writer &json) const;

  private:
    std::vector<std::pair<std::string, size_t>> counts_;
};

// An HSM key record as the audit compares it.
struct recorded_key {
    std::string repository;
    std::string id;
    std::string policy;
    int role = 0;
    int state = 0;
    int backup = 0;
    int key_type = 0;
    uint32_t algorithm = 0;
    uint32_t bits = 0;
};

// What the audit reads: each configured token once (under its first name,
// with the other names of it), every key object on them, and every record.
struct collected {
    std::vector<std::string> tokens;
    std::map<std::string, std::vector<std::string>> other_names;
    token_inventory inventory;
    std::vector<recorded_key> records;
};

// Reads the tokens, then the records. kSuccess, or kFailure after saying
// which read failed: a listing or walk cut short would report whatever it
// did not reach as missing or orphaned.
int collect(const open_database &database, const open_tokens &tokens, collected &into);

// The private key objects among them: the keys the tokens hold.
size_t token_key_count(const collected &held);

struct mismatch {
    const recorded_key *record;
    const token_object *token;
    // What the token's key should be, from the record's algorithm.
    std::string wanted_type;
    unsigned long wanted_bits;
};

// A record in state DELETE, with the objects of its key the token still
// holds (none once the key is off the token).
struct unfinished_removal {
    const recorded_key *record;
    std::vector<const token_object *> objects;
};

// What the comparison found; each entry points into the collected data.
struct findings {
    // Records whose key no token holds.
    std::vector<const recorded_key *> missing;
    std::vector<unfinished_removal> unfinished;
    std::vector<mismatch> mismatched;
    // Keys in use whose backup is not done.
    std::vector<const recorded_key *> backup_pending;
    // Private keys no record names, labelled as keyport labels its keys,
    // each with its public objects (none when the token keeps none).
    struct orphan {
        const token_object *key;
        std::vector<const token_object *> public_objects;
    };
    std::vector<orphan> orphans;
    // Public objects whose private key is gone, labelled by keyport or
    // named by a record.
    std::vector<const token_object *> strays;
    // Objects of another program: keys without ID, and keys and lone public
    // objects no record names and keyport did not label.
    std::vector<const token_object *> not_managed;
    // Records of repositories the configuration lacks.
    std::vector<const recorded_key *> unchecked;
};

findings compare(const collected &held, const open_tokens &tokens);

// What audit and purge work on: the database and tokens of the command,
// what was read from them and what the comparison found.
struct audit_run {
    open_database database;
    open_tokens tokens;
    collected held;
    findings found;

    // Opens both, collects and compares; kSuccess, or the status of the
    // failure after saying why.
    int start(const invocation &command);
};

// kKeysMissing when a recorded key is missing, else kKeysUntidy when
// anything but keys not managed and unchecked records was found, else
// kSuccess.
int audit_status(const findings &found);

}  // namespace keyportctl

#endif
