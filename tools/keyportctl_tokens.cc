#include "tools/keyportctl_tokens.h"

#include <libxml/xmlerror.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "hsm/dnssec_algorithms.h"
#include "tools/keyportctl_output.h"
#include "tools/repository_list.h"

namespace keyportctl {

namespace {

// The first error libxml2 reports while the repository list is read: it
// would otherwise print its own lines on standard error.
struct xml_error {
    bool seen = false;
    std::string message;
    int line = 0;
};

void keep_first_error(void *context, xmlErrorPtr error) {
    auto &first = *static_cast<xml_error *>(context);
    if (first.seen || error == nullptr) return;
    first.seen = true;
    first.line = error->line;
    first.message = error->message != nullptr ? error->message : "not XML";
    while (!first.message.empty() &&
           std::isspace(static_cast<unsigned char>(first.message.back()))) {
        first.message.pop_back();
    }
}

// Restores libxml2's own error reporting when the read is over.
class xml_error_capture {
  public:
    explicit xml_error_capture(xml_error &error) {
        xmlSetStructuredErrorFunc(&error, keep_first_error);
    }
    ~xml_error_capture() { xmlSetStructuredErrorFunc(nullptr, nullptr); }
    xml_error_capture(const xml_error_capture &) = delete;
    xml_error_capture &operator=(const xml_error_capture &) = delete;
};

}  // namespace

std::string known_algorithms() {
    std::string list;
    for (const keyport::dnssec_algorithm &algorithm : keyport::dnssec_algorithms()) {
        if (!list.empty()) list += ", ";
        list += std::to_string(algorithm.number);
    }
    return list;
}

std::string algorithm_choices(const char *lead, size_t width) {
    const std::span<const keyport::dnssec_algorithm> algorithms = keyport::dnssec_algorithms();
    // One group per key type, in the order the table first names each.
    std::vector<std::string> groups;
    for (size_t i = 0; i < algorithms.size(); ++i) {
        const CK_KEY_TYPE type = algorithms[i].key_type;
        const auto same_type = [type](const keyport::dnssec_algorithm &algorithm) {
            return algorithm.key_type == type;
        };
        if (std::any_of(algorithms.begin(), algorithms.begin() + i, same_type)) continue;
        std::string numbers;
        std::string curves;
        for (const keyport::dnssec_algorithm &algorithm : algorithms) {
            if (!same_type(algorithm)) continue;
            if (!numbers.empty()) numbers += ", ";
            numbers += std::to_string(algorithm.number);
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

open_tokens::~open_tokens() {
    context_.reset();
    if (opened_) hsm_close();
}

int open_tokens::open(const invocation &command) {
    if (!command.config) return usage_error(command.command, "needs -c FILE, the repository list");
    config_path_ = *command.config;
    struct stat status {};
    if (stat(config_path_.c_str(), &status) != 0) {
        return fail(format("cannot read %s: %s", config_path_.c_str(), std::strerror(errno)));
    }
    if (S_ISDIR(status.st_mode))
        return fail(format("cannot read %s: it is a folder", config_path_.c_str()));

    xml_error error;
    {
        xml_error_capture capture(error);
        repositories_.reset(parse_repository_list(config_path_.c_str()));
    }
    if (repositories_ == nullptr) {
        if (error.seen) {
            return fail(
                format("%s:%d: %s", config_path_.c_str(), error.line, error.message.c_str()));
        }
        return fail(config_path_ +
                    ": names no repository (Configuration/RepositoryList/Repository with a name, "
                    "Module and TokenLabel)");
    }

    opened_ = true;
    const int result = hsm_open2(repositories_.get(), hsm_prompt_pin);
    if (result != HSM_RC_OK) {
        keyport::text_ptr text(hsm_get_error(nullptr));
        return fail(format("cannot open the tokens of %s: %s", config_path_.c_str(),
                           text != nullptr ? text.get() : "hsm_open2() failed"));
    }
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

int open_tokens::find_key(const std::string &id, keyport::key_ptr &key) const {
    key.reset(hsm_find_key_by_id(context(), id.c_str()));
    if (key != nullptr) return kSuccess;
    return fail(format("no key %s on the tokens of %s", id.c_str(), config_path_.c_str()));
}

std::string open_tokens::error_text(const char *fallback) const {
    keyport::text_ptr text(hsm_get_error(context_.get()));
    return text != nullptr ? text.get() : fallback;
}

bool open_tokens::list_keys(const char *repository, std::vector<token_key> &keys,
                            std::string &error,
                            const std::function<void(size_t, size_t)> &progress) const {
    hsm_context *ctx = context_.get();
    // A listing that fails only says so through the pending error, which
    // must then be this listing's own.
    keyport::text_ptr stale(hsm_get_error(ctx));
    keyport::key_table table;
    table.keys = repository != nullptr ? hsm_list_keys_repository(ctx, &table.count, repository)
                                       : hsm_list_keys(ctx, &table.count);
    if (table.keys == nullptr) {
        error = error_text("hsm_list_keys() failed");
        return false;
    }
    if (keyport::text_ptr failed(hsm_get_error(ctx)); failed != nullptr) {
        error = failed.get();
        return false;
    }
    keys.reserve(keys.size() + table.count);
    for (size_t i = 0; i < table.count; ++i) {
        const keyport_key *key = table.keys[i];
        token_key listed;
        listed.repository = key->repository != nullptr ? key->repository : "";
        listed.public_key = key->public_handle != 0;
        keyport::key_info_ptr info(hsm_get_key_info(ctx, key));
        if (info != nullptr) {
            listed.id = lowercase(info->id != nullptr ? info->id : "");
            listed.type = info->type_name != nullptr ? info->type_name : "";
            listed.bits = info->bits;
        } else {
            // A broken object: listed without ID, so that it shows.
            keyport::text_ptr ignored(hsm_get_error(ctx));
        }
        keys.push_back(std::move(listed));
        if (progress) progress(i + 1, table.count);
    }
    std::sort(keys.begin(), keys.end(), [](const token_key &a, const token_key &b) {
        return a.repository != b.repository ? a.repository < b.repository : a.id < b.id;
    });
    return true;
}

}  // namespace keyportctl
