// keyportctl's side of the tokens: the repository list of -c, the library
// opened on it, the keys a token holds, and the DNSSEC algorithms a token
// key can serve (keyport's table, hsm/dnssec_algorithms.h).
#ifndef VLM_TOOLS_KEYPORTCTL_TOKENS_H
#define VLM_TOOLS_KEYPORTCTL_TOKENS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hsm/keyport.h"
#include "hsm/owners.h"
#include "tools/keyportctl_options.h"

namespace keyportctl {

// The DNSSEC algorithms keyport makes keys for, from its table, by number:
// "1, 3, 5, ..." for messages.
std::string known_algorithms();
// The same grouped by key type (with the curves of the types that have
// them) for the help of --algorithm: `lead`, then "1, 5, 7, 8, 10 (RSA),
// 3, 6 (DSA), ...", broken between groups into lines at most `width` long.
std::string algorithm_choices(const char *lead, size_t width);

// One key as a token holds it.
struct token_key {
    std::string repository;
    std::string id;    // lowercase hexadecimal; "" when it cannot be read
    std::string type;  // "RSA", "ECDSA", ...; "" when it cannot be read
    unsigned long bits = 0;
    bool public_key = false;
};

// The library opened on the repositories of -c, and closed again on
// destruction (context first: its sessions use the modules hsm_close
// unloads).
class open_tokens {
  public:
    open_tokens() = default;
    ~open_tokens();
    open_tokens(const open_tokens &) = delete;
    open_tokens &operator=(const open_tokens &) = delete;

    // Reads the repository list and opens every token, asking the terminal
    // for a PIN the list lacks. kSuccess, or kFailure (or kUsage without
    // -c) after saying why.
    int open(const invocation &command);

    hsm_context *context() const { return context_.get(); }
    const std::string &config_path() const { return config_path_; }
    // The repositories of -c (in the order hsm_open2 attached them).
    const hsm_repository *repositories() const { return repositories_.get(); }
    // The configured repository of that name, or nullptr.
    const hsm_repository *repository(const std::string &name) const;
    // "no repository "X" in conf.xml"
    std::string unknown_repository(const std::string &name) const;

    // Every key of one repository (every repository for nullptr) with its
    // ID, type and size, in one listing per token, sorted by repository
    // and ID; `progress` hears of each key read. False after recording the
    // library's error in *error.
    bool list_keys(const char *repository, std::vector<token_key> &keys, std::string &error,
                   const std::function<void(size_t done, size_t total)> &progress = {}) const;

    // The key of that ID on the tokens into *key: kSuccess, or kFailure after
    // saying that no token holds it.
    int find_key(const std::string &id, keyport::key_ptr &key) const;

    // The library's pending error of the context, or `fallback`.
    std::string error_text(const char *fallback) const;

  private:
    std::string config_path_;
    keyport::repository_ptr repositories_;
    bool opened_ = false;
    keyport::context_ptr context_;
};

}  // namespace keyportctl

#endif
