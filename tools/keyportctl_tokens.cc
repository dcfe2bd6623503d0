/*
 * Opens the tokens named in a repository list file, groups repositories that reach the same module
 * and token label under one token name, and lists or finds keys on them. open() must succeed
 * before the other calls. It reads the list, refuses a name given twice, opens the tokens with a
 * terminal PIN prompt, groups them, then makes the context used by search_key, inventory and
 * error_text. inventory keeps each token's object table in the inventory beside the object
 * pointers taken from it, and list_keys builds on it by pairing private keys with public objects
 * of the same id. The file also maps the object model's key types to PKCS#11 types and builds
 * algorithm-number text for messages.
 */
#include "tools/keyportctl_tokens.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "hsm/dnssec_algorithms.h"
#include "objects/hsm_key.h"
#include "tools/keyportctl_output.h"
#include "tools/repository_list.h"

namespace keyportctl {

namespace {

// The repository of the first PIN the terminal could not give (end of
// input before a character), for the message: nothing was tried on it.
std::string repository_without_pin;

// keyport's terminal prompt, on standard error so that standard output
// carries only results.
char *ask_for_pin(unsigned int index, const char *repository, unsigned int mode) {
    char *pin = hsm_prompt_pin_stderr(index, repository, mode);
    // Only the first repository whose first prompt gave nothing is kept, so open() names that one
    // in its failure message.
    if (pin == nullptr && mode == PIN_ASK_FIRST && repository_without_pin.empty()) {
        repository_without_pin = repository;
    }
    return pin;
}

// The object model's key types beside keyport's PKCS#11 types.
struct key_type_pair {
    int recorded;
    CK_KEY_TYPE token;
};
// Both lookups scan this table in order and take the first match.
constexpr key_type_pair kKeyTypes[] = {
    {HSM_KEY_KEY_TYPE_RSA, CKK_RSA},        {HSM_KEY_KEY_TYPE_DSA, CKK_DSA},
    {HSM_KEY_KEY_TYPE_ECDSA, CKK_EC},       {HSM_KEY_KEY_TYPE_EDDSA, CKK_EC_EDWARDS},
    {HSM_KEY_KEY_TYPE_GOST, CKK_GOSTR3410},
};

}  // namespace

// Returns 0 for a PKCS#11 type the table does not name.
int recorded_key_type(unsigned long ck_key_type) {
    for (const key_type_pair &pair : kKeyTypes) {
        if (pair.token == ck_key_type) return pair.recorded;
    }
    return 0;
}

const char *recorded_key_type_name(int key_type) {
    for (const key_type_pair &pair : kKeyTypes) {
        if (pair.recorded == key_type) return keyport::key_type_name(pair.token);
    }
    return "?";
}

// Numbers come in the order dnssec_algorithms() gives them, joined by ", ". An empty table gives
// an empty string.
std::string known_algorithms() {
    std::string list;
    for (const keyport::dnssec_algorithm &algorithm : keyport::dnssec_algorithms()) {
        if (!list.empty()) list += ", ";
        list += std::to_string(algorithm.number);
    }
    return list;
}

// Returns lead followed by one group per key type, such as "numbers (type curves)", with a comma
// after every group but the last. Lines break before a group that would pass width. A single group
// longer than width still goes on its own line unbroken.
std::string algorithm_choices(const char *lead, size_t width) {
    const std::span<const keyport::dnssec_algorithm> algorithms = keyport::dnssec_algorithms();
    // One group per key type, in the order the table first names each.
    std::vector<std::string> groups;
    for (size_t i = 0; i < algorithms.size(); ++i) {
        const CK_KEY_TYPE type = algorithms[i].key_type;
        const auto same_type = [type](const keyport::dnssec_algorithm &algorithm) {
            return algorithm.key_type == type;
        };
        // Skips a type that an earlier entry already grouped, so each type appears once, at the
        // position where it first occurs.
        if (std::any_of(algorithms.begin(), algorithms.begin() + i, same_type)) continue;
        std::string numbers;
        std::string curves;
        for (const keyport::dnssec_algorithm &algorithm : algorithms) {
            if (!same_type(algorithm)) continue;
            if (!numbers.empty()) numbers += ", ";
            numbers += std::to_string(algorithm.number);
            // The first curve label follows the type name after a space, and later labels after ",
            // ".
            if (algorithm.curve_label != nullptr) {
                curves += curves.empty() ? " " : ", ";
                curves += algorithm.curve_label;
            }
        }
        groups.push_back(numbers + " (" + keyport::key_type_name(algorithms[i]) + curves + ")");
    }
    std::string text = lead;
    size_t line_start = 0;
    for (size_t i = 0; i < groups.size(); ++i) {
        const std::string piece = groups[i] + (i + 1 < groups.size() ? "," : "");
        // line_start is the index just past the last newline, so the lead counts toward the first
        // line. Example: with lead "x:", width 10 and a 10-character piece, 2 + 1 + 10 = 13 > 10,
        // so the piece starts a new line without a leading space.
        if (text.size() - line_start + 1 + piece.size() > width) {
            text += '\n';
            line_start = text.size();
        } else {
            text += ' ';
        }
        text += piece;
    }
    return text;
}

// The context is released before hsm_close(). hsm_close() runs only if open() got as far as
// hsm_open2().
open_tokens::~open_tokens() {
    context_.reset();
    if (opened_) hsm_close();
}

int open_tokens::open(const invocation &command) {
    if (!command.config) return usage_error(command.command, "needs -c FILE, the repository list");
    config_path_ = *command.config;
    std::string error;
    // A non-empty error means failure even if a list came back. A null list without an error means
    // the file named no repository.
    repositories_.reset(read_repository_list(config_path_.c_str(), &error));
    if (!error.empty()) return fail(error);
    if (repositories_ == nullptr) {
        return fail(config_path_ +
                    ": names no repository (Configuration/RepositoryList/Repository with a name, "
                    "Module and TokenLabel)");
    }

    // A name given twice would make every key of the second token answer to
    // the first one's name.
    for (const hsm_repository *r = repositories_.get(); r != nullptr; r = r->next) {
        // Each entry is compared with every earlier one, and the first repeat found ends open().
        for (const hsm_repository *earlier = repositories_.get(); earlier != r;
             earlier = earlier->next) {
            if (std::strcmp(earlier->name, r->name) == 0) {
                return fail(
                    format("%s names repository \"%s\" twice", config_path_.c_str(), r->name));
            }
        }
    }

    // Set before hsm_open2() so the destructor closes the library even when hsm_open2() fails.
    opened_ = true;
    const int result = hsm_open2(repositories_.get(), ask_for_pin);
    // PINs are forgotten straight after opening, whether or not it succeeded.
    forget_repository_pins(repositories_.get());
    if (result != HSM_RC_OK) {
        keyport::text_ptr text(hsm_get_error(nullptr));
        // Set by ask_for_pin when the prompt produced no PIN.
        if (!repository_without_pin.empty()) {
            // Nothing was tried on the token: say why there was no PIN (the
            // input ended, the PIN store was refused) and where one can come
            // from.
            return fail(
                format("no PIN for token %s: %s; give it on standard input, in %s (<PIN> "
                       "or <PINFile>), or log in with \"vlm-hsmutil login\" first",
                       repository_without_pin.c_str(),
                       text != nullptr ? text.get() : "none was given", config_path_.c_str()));
        }
        return fail(format("cannot open the tokens of %s: %s", config_path_.c_str(),
                           text != nullptr ? text.get() : "hsm_open2() failed"));
    }
    // Grouping comes before the context is made, so token_name() and inventory() see the final
    // names.
    group_tokens();
    context_.reset(hsm_create_context());
    if (context_ == nullptr) {
        keyport::text_ptr text(hsm_get_error(nullptr));
        return fail(format("cannot open the tokens of %s: %s", config_path_.c_str(),
                           text != nullptr ? text.get() : "hsm_create_context() failed"));
    }
    return kSuccess;
}

const hsm_repository *open_tokens::repository(const std::string &name) const {
    for (const hsm_repository *r = repositories_.get(); r != nullptr; r = r->next) {
        if (r->name != nullptr && name == r->name) return r;
    }
    return nullptr;
}

std::string open_tokens::unknown_repository(const std::string &name) const {
    return format("no repository \"%s\" in %s", name.c_str(), config_path_.c_str());
}

open_tokens::search open_tokens::search_key(const std::string &id, keyport::key_ptr &key,
                                            std::string &error) const {
    // A search that fails only says so through the pending error, which
    // must then be this search's own.
    keyport::text_ptr stale(hsm_get_error(context()));
    key.reset(hsm_find_key_by_id(context(), id.c_str()));
    if (key != nullptr) return search::found;
    if (keyport::text_ptr failed(hsm_get_error(context())); failed != nullptr) {
        error = failed.get();
        return search::failed;
    }
    return search::absent;
}

int open_tokens::find_key(const std::string &id, keyport::key_ptr &key) const {
    std::string error;
    switch (search_key(id, key, error)) {
        case search::found:
            return kSuccess;
        case search::absent:
            // search::failed falls to the default branch, which carries the library's error text.
            return fail(format("no key %s on the tokens of %s", id.c_str(), config_path_.c_str()));
        default:
            return fail(format("cannot look for key %s on the tokens of %s: %s", id.c_str(),
                               config_path_.c_str(), error.c_str()));
    }
}

std::string open_tokens::error_text(const char *fallback) const {
    keyport::text_ptr text(hsm_get_error(context_.get()));
    // fallback is returned when no error is pending.
    return text != nullptr ? text.get() : fallback;
}

// A name that group_tokens() never saw maps to itself. The result may refer to the argument, so it
// must not outlive it.
const std::string &open_tokens::token_name(const std::string &repository) const {
    const auto found = token_of_.find(repository);
    return found != token_of_.end() ? found->second : repository;
}

// Returns the other repositories that share this token, leaving out the token's own name.
std::vector<std::string> open_tokens::other_names(const std::string &token) const {
    std::vector<std::string> names;
    for (const hsm_repository *r = repositories_.get(); r != nullptr; r = r->next) {
        if (r->name != token && token_name(r->name) == token) names.push_back(r->name);
    }
    return names;
}

void open_tokens::group_tokens() {
    // The list holds the repositories last first; the first name is the
    // one the file gives first.
    std::vector<const hsm_repository *> in_file_order;
    for (const hsm_repository *r = repositories_.get(); r != nullptr; r = r->next) {
        // Inserting at the front reverses the list back into file order.
        in_file_order.insert(in_file_order.begin(), r);
    }
    std::map<std::string, std::string> first_of_identity;
    for (const hsm_repository *r : in_file_order) {
        // One module reached by two paths is one module.
        std::string module = r->module != nullptr ? r->module : "";
        // When realpath() fails, the module path is kept as written.
        if (char *real = realpath(module.c_str(), nullptr); real != nullptr) {
            module = real;
            std::free(real);
        }
        // The '\0' separator keeps pairs distinct: module "ab" with label "c" cannot equal module
        // "a" with label "bc".
        const std::string identity =
            module + '\0' + (r->token_label != nullptr ? r->token_label : "");
        // The first repository of an identity names the token. Later ones map to that name, and
        // only new identities extend token_names_.
        const auto [first, added] = first_of_identity.emplace(identity, r->name);
        if (added) token_names_.push_back(r->name);
        token_of_[r->name] = first->second;
    }
}

// With a repository, only its token is listed. Without one, each token is listed once. Objects are
// appended to into, and on failure the tokens already listed stay in it.
bool open_tokens::inventory(const char *repository, token_inventory &into,
                            std::string &error) const {
    hsm_context *ctx = context_.get();
    std::vector<std::string> names = token_names_;
    if (repository != nullptr) names = {token_name(repository)};
    for (const std::string &name : names) {
        // A listing that fails says so through the pending error, which
        // must then be this listing's own.
        keyport::text_ptr stale(hsm_get_error(ctx));
        auto table = std::make_unique<keyport::object_table>();
        table->objects = hsm_list_objects(ctx, name.c_str(), &table->count);
        if (table->objects == nullptr) {
            error = format("repository \"%s\": %s", name.c_str(),
                           error_text("hsm_list_objects() failed").c_str());
            return false;
        }
        for (size_t i = 0; i < table->count; ++i) {
            const keyport_object *object = table->objects[i];
            token_object listed;
            listed.repository = name;
            listed.is_private = object->object_class == CKO_PRIVATE_KEY;
            // Ids are lowercased so that list_keys matches public and private ids regardless of
            // case.
            listed.id = object->id != nullptr ? lowercase(object->id) : "";
            listed.type = object->type_name != nullptr ? object->type_name : "";
            listed.key_type = object->key_type;
            listed.bits = object->bits;
            if (object->label != nullptr) listed.label = object->label;
            listed.object = object;
            into.objects.push_back(std::move(listed));
        }
        // The table moves into the inventory, keeping alive the objects that listed.object points
        // to.
        into.tables.push_back(std::move(table));
    }
    return true;
}

bool open_tokens::list_keys(const char *repository, std::vector<token_key> &keys,
                            std::string &error) const {
    token_inventory held;
    if (!inventory(repository, held, error)) return false;
    // Holds the (repository, id) pairs of non-private objects with an id. A private key with an
    // empty id is never counted as having a public object.
    std::set<std::pair<std::string, std::string>> with_public;
    for (const token_object &object : held.objects) {
        if (!object.is_private && !object.id.empty())
            with_public.emplace(object.repository, object.id);
    }
    for (const token_object &object : held.objects) {
        if (!object.is_private) continue;
        keys.push_back(
            {object.repository, object.id, object.type, object.bits,
             !object.id.empty() && with_public.count({object.repository, object.id}) > 0});
    }
    // Sorts the whole vector by repository, then id, including any keys it held before the call.
    std::sort(keys.begin(), keys.end(), [](const token_key &a, const token_key &b) {
        return a.repository != b.repository ? a.repository < b.repository : a.id < b.id;
    });
    return true;
}

}  // namespace keyportctl
