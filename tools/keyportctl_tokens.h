// keyportctl's side of the tokens: the repository list of -c, the library
// opened on it, the keys a token holds, and the DNSSEC algorithms a token
// key can serve (keyport's table, hsm/dnssec_algorithms.h).
#ifndef VLM_TOOLS_KEYPORTCTL_TOKENS_H
#define VLM_TOOLS_KEYPORTCTL_TOKENS_H

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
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

// The object model's key type (HSM_KEY_KEY_TYPE_*) of a PKCS#11 key type,
// or 0 for one it has no value for.
int recorded_key_type(unsigned long ck_key_type);
// The name keyport gives the key type a record holds ("RSA", "ECDSA",
// ...), or "?".
const char *recorded_key_type_name(int key_type);

// One key as a token holds it: a private key object and, when the token
// keeps one, the public object of its ID.
struct token_key {
    std::string repository;
    std::string id;    // lowercase hexadecimal; "" when the object has none
    std::string type;  // "RSA", "ECDSA", ...
    unsigned long bits = 0;
    bool public_key = false;
};

// One key object (private or public) as keyport's inventory gives it.
struct token_object {
    std::string repository;  // the first name of its token (see open_tokens)
    bool is_private = false;
    std::string id;  // lowercase hexadecimal; "" when the object has none
    std::string type;
    unsigned long key_type = 0;
    unsigned long bits = 0;
    std::optional<std::string> label;
    // What hsm_destroy_object takes; lives as long as the inventory.
    const keyport_object *object = nullptr;

    // Labelled as keyport labels the keys it makes: with its own ID.
    bool labelled_by_keyport() const { return !id.empty() && label && *label == id; }
};

// The key objects of the tokens, in repository order, private before
// public within each.
struct token_inventory {
    std::vector<token_object> objects;
    std::vector<std::unique_ptr<keyport::object_table>> tables;  // owners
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
    // A token is known by its module and label (keyport opens the first token
    // of that label the module shows), so two repositories naming one token
    // are one token, listed under the first name. The first names in list
    // order; the name a repository's token is listed under; the other names
    // of a first name's token.
    const std::vector<std::string> &tokens() const { return token_names_; }
    const std::string &token_name(const std::string &repository) const;
    std::vector<std::string> other_names(const std::string &token) const;
    // "no repository "X" in conf.xml"
    std::string unknown_repository(const std::string &name) const;

    // The key objects of one repository's token (every token for nullptr),
    // each token listed once, into `into`. False after putting the
    // library's error in *error: a listing that failed is never an empty
    // token.
    bool inventory(const char *repository, token_inventory &into, std::string &error) const;
    // Every key (private key object) of one repository's token (every token
    // for nullptr) with its ID, type and size, sorted by repository and ID.
    // False after putting the library's error in *error.
    bool list_keys(const char *repository, std::vector<token_key> &keys, std::string &error) const;

    // Looks for the key of that ID on the tokens: found (into `key`),
    // absent, or failed (the library's words in `error`), which says
    // nothing about the key.
    enum class search { found, absent, failed };
    search search_key(const std::string &id, keyport::key_ptr &key, std::string &error) const;
    // The key of that ID on the tokens into *key: kSuccess, or kFailure after
    // saying that no token holds it or that the search failed.
    int find_key(const std::string &id, keyport::key_ptr &key) const;

    // The library's pending error of the context, or `fallback`.
    std::string error_text(const char *fallback) const;

  private:
    void group_tokens();

    std::string config_path_;
    keyport::repository_ptr repositories_;
    bool opened_ = false;
    std::vector<std::string> token_names_;
    // Each repository's first name of its token.
    std::map<std::string, std::string> token_of_;
    keyport::context_ptr context_;
};

}  // namespace keyportctl

#endif
