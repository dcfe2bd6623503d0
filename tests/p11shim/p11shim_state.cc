// The control state of the test module and the exported control functions.
#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "tests/p11shim/p11shim.h"
#include "tests/p11shim/p11shim_internal.h"

// Gives the control functions C linkage and default visibility, so they are exported under their
// plain, unmangled C names.
#define P11SHIM_API extern "C" __attribute__((visibility("default")))

namespace p11shim {
namespace {

// Holds one name per P11SHIM_FUNCTIONS entry, in that macro's order. function_by_name and
// function_name treat a position in this array as the numeric function_id, so this order and
// function_id's order must agree.
constexpr std::array<std::string_view, static_cast<std::size_t>(function_id::count)>
    function_names = {
#define P11SHIM_NAME(name) #name,
        P11SHIM_FUNCTIONS(P11SHIM_NAME)
#undef P11SHIM_NAME
};

// A failure to inject into calls of one function, kept until p11shim_reset. seen counts every call
// of that function since the rule was added. So with nth 2 the rule fires on the second call only,
// and lets the first and third through.
struct fail_rule {
    function_id function;
    CK_RV rv;
    unsigned long nth;  // 0: every call
    bool after;         // forward first, then replace the result
    unsigned long seen = 0;
};

// Maps a token label to the label reported in its place. Both strings are exactly 32 characters,
// like the CK_TOKEN_INFO field, so comparing them with the raw field is exact.
struct label_rule {
    std::optional<std::string> real_label;  // padded to 32; none: any initialised token
    std::string label;                      // padded to 32
};

// The mechanism and data of the latest sign or digest call. The mechanism stays
// CK_UNAVAILABLE_INFORMATION until one is recorded or after a reset.
struct call_record {
    CK_MECHANISM_TYPE mechanism = CK_UNAVAILABLE_INFORMATION;
    std::vector<CK_BYTE> data;
};

// All injected behaviour and all observations, shared by the module's entry points and by the
// control functions. Every read and write goes through locked, so calls from several threads see
// whole updates.
struct shim_state {
    std::mutex mutex;
    std::array<unsigned long, static_cast<std::size_t>(function_id::count)> calls{};
    std::vector<fail_rule> fail_rules;
    attribute_rule_set attributes;
    std::vector<label_rule> labels;
    call_record sign;
    call_record digest;
    std::optional<CK_ULONG> slot_count;
};

// A function-local static, built on first use; C++ makes that first construction thread-safe.
shim_state &state() {
    static shim_state instance;
    return instance;
}

// Short text is padded with spaces and longer text is cut, both to 32. For example, "shim-token"
// becomes its ten characters plus 22 spaces, and a 39-character text keeps its first 32.
std::string padded_label(const char *text) {
    std::string label(text);
    label.resize(32, ' ');
    return label;
}

// Copies at most size bytes but returns the full recorded length. A null buffer therefore asks
// only for the length, and a return above size shows the copy was cut.
unsigned long copy_record(const call_record &record, unsigned char *buffer, unsigned long size) {
    if (buffer != nullptr) {
        std::memcpy(buffer, record.data.data(), std::min<std::size_t>(size, record.data.size()));
    }
    return record.data.size();
}

// Runs body with the state's mutex held and returns what body returns. std::mutex is not
// recursive, so body must not call anything that takes the lock again.
template <typename Body>
auto locked(Body &&body) {
    shim_state &s = state();
    std::lock_guard lock(s.mutex);
    return body(s);
}

}  // namespace

// Linear search for an exact name. An unknown name gives nullopt rather than any default id.
std::optional<function_id> function_by_name(std::string_view name) {
    auto it = std::find(function_names.begin(), function_names.end(), name);
    if (it == function_names.end()) return std::nullopt;
    return static_cast<function_id>(it - function_names.begin());
}

std::string_view function_name(function_id function) {
    return function_names[static_cast<std::size_t>(function)];
}

// Counts the call, then scans the rules in the order they were added. Only the first rule that is
// due decides the call: it sets result.fail, or result.replace for an after rule. Example: with a
// nth 2 rule and a later every-call rule, on the fourth call the first has seen 4 and is skipped,
// and the second sets the result.
injected enter(function_id function) {
    // Before taking the state's lock: the script adds its fail rules
    // through the control functions, which take it too.
    run_script(function);
    return locked([&](shim_state &s) {
        s.calls[static_cast<std::size_t>(function)]++;
        injected result;
        for (fail_rule &rule : s.fail_rules) {
            if (rule.function != function) continue;
            rule.seen++;
            // The skip comes after the count has moved, so a rule's count keeps running even while
            // another rule decides the call. nth therefore always counts every call since the rule
            // was added.
            if (result.fail || result.replace || (rule.nth != 0 && rule.seen != rule.nth)) continue;
            (rule.after ? result.replace : result.fail) = rule.rv;
        }
        return result;
    });
}

std::optional<CK_ULONG> slot_count_override() {
    return locked([](shim_state &s) { return s.slot_count; });
}

attribute_rule_set attribute_rules() {
    return locked([](shim_state &s) { return s.attributes; });
}

// Rules are tried in the order they were added, and the first match wins. A rule for any
// initialised token therefore shadows later rules for specific labels.
std::optional<std::string> label_override(const CK_UTF8CHAR (&label)[32]) {
    // The label field is not null-terminated, so exactly 32 bytes are taken.
    std::string_view real(reinterpret_cast<const char *>(label), 32);
    return locked([&](shim_state &s) -> std::optional<std::string> {
        for (const label_rule &o : s.labels) {
            if (!o.real_label || *o.real_label == real) return o.label;
        }
        return std::nullopt;
    });
}

void record_sign_mechanism(CK_MECHANISM_TYPE mechanism) {
    locked([&](shim_state &s) { s.sign.mechanism = mechanism; });
}
// A null data pointer records empty data, whatever length says.
void record_sign_data(const CK_BYTE *data, CK_ULONG length) {
    locked([&](shim_state &s) { s.sign.data.assign(data, data + (data != nullptr ? length : 0)); });
}
void record_digest_mechanism(CK_MECHANISM_TYPE mechanism) {
    locked([&](shim_state &s) { s.digest.mechanism = mechanism; });
}
void record_digest_data(const CK_BYTE *data, CK_ULONG length) {
    locked(
        [&](shim_state &s) { s.digest.data.assign(data, data + (data != nullptr ? length : 0)); });
}

}  // namespace p11shim

using namespace p11shim;

namespace {

// Shared by p11shim_fail and p11shim_fail_after. A null or unknown name is refused with
// P11SHIM_REFUSED and adds nothing. Rules only accumulate: a new one never replaces an older one
// for the same function.
int add_fail_rule(const char *function, CK_RV rv, unsigned long nth, bool after) {
    auto id = function != nullptr ? function_by_name(function) : std::nullopt;
    if (!id) return P11SHIM_REFUSED;
    locked([&](shim_state &s) { s.fail_rules.push_back({*id, rv, nth, after}); });
    return 0;
}

}  // namespace

P11SHIM_API int p11shim_fail(const char *function, CK_RV rv, unsigned long nth) {
    return add_fail_rule(function, rv, nth, false);
}

P11SHIM_API int p11shim_fail_after(const char *function, CK_RV rv, unsigned long nth) {
    return add_fail_rule(function, rv, nth, true);
}

// Keeps at most one first-length rule per attribute type: any old rule for the type is dropped and
// the new one is appended.
P11SHIM_API int p11shim_attribute_length(CK_ATTRIBUTE_TYPE type, unsigned long length) {
    locked([&](shim_state &s) {
        auto &rules = s.attributes.first_lengths;
        std::erase_if(rules, [&](const auto &r) { return r.first == type; });
        rules.emplace_back(type, length);
    });
    return 0;
}

P11SHIM_API int p11shim_slot_count(unsigned long count) {
    locked([&](shim_state &s) { s.slot_count = count; });
    return 0;
}

// A null value is accepted only with length 0, which sets an empty value. A new rule replaces an
// old one with the same type and the same filter kind and, when filtered, the same class. So an
// unfiltered override and a class-bound override for one type coexist.
P11SHIM_API int p11shim_set_attribute(CK_ATTRIBUTE_TYPE type, const void *value,
                                      unsigned long length, int class_filter,
                                      CK_OBJECT_CLASS object_class) {
    if (value == nullptr && length != 0) return P11SHIM_REFUSED;
    const auto *bytes = static_cast<const CK_BYTE *>(value);
    attribute_override rule{type, class_filter != 0, object_class,
                            std::vector<CK_BYTE>(bytes, bytes + length)};
    locked([&](shim_state &s) {
        auto &rules = s.attributes.overrides;
        std::erase_if(rules, [&](const attribute_override &o) {
            return o.type == rule.type && o.class_filter == rule.class_filter &&
                   (!o.class_filter || o.object_class == rule.object_class);
        });
        rules.push_back(std::move(rule));
    });
    return 0;
}

// Uses the same replace-by-type rule as the first lengths, kept in a separate list.
P11SHIM_API int p11shim_second_length(CK_ATTRIBUTE_TYPE type, unsigned long length) {
    locked([&](shim_state &s) {
        auto &rules = s.attributes.second_lengths;
        std::erase_if(rules, [&](const auto &r) { return r.first == type; });
        rules.emplace_back(type, length);
    });
    return 0;
}

// A null real_label makes the rule apply to any initialised token. A null label only removes the
// existing rule for that real label. Both strings are padded or cut to 32 before they are stored.
P11SHIM_API int p11shim_token_label(const char *real_label, const char *label) {
    std::optional<std::string> real;
    if (real_label != nullptr) real = padded_label(real_label);
    locked([&](shim_state &s) {
        // Optional equality: nullopt matches only nullopt, so clearing the any-token rule leaves
        // the rules for specific labels in place.
        std::erase_if(s.labels, [&](const label_rule &o) { return o.real_label == real; });
        if (label != nullptr) s.labels.push_back({real, padded_label(label)});
    });
    return 0;
}

P11SHIM_API unsigned long p11shim_calls(const char *function) {
    auto id = function != nullptr ? function_by_name(function) : std::nullopt;
    // An unknown name returns P11SHIM_REFUSED converted to unsigned long, in place of a count.
    if (!id) return static_cast<unsigned long>(P11SHIM_REFUSED);
    return locked([&](shim_state &s) { return s.calls[static_cast<std::size_t>(*id)]; });
}

P11SHIM_API CK_MECHANISM_TYPE p11shim_last_sign_mechanism(void) {
    return locked([](shim_state &s) { return s.sign.mechanism; });
}

P11SHIM_API CK_MECHANISM_TYPE p11shim_last_digest_mechanism(void) {
    return locked([](shim_state &s) { return s.digest.mechanism; });
}

// Follows copy_record's convention: pass a null buffer to learn the length first.
P11SHIM_API unsigned long p11shim_last_sign_data(unsigned char *buffer, unsigned long size) {
    return locked([&](shim_state &s) { return copy_record(s.sign, buffer, size); });
}

P11SHIM_API unsigned long p11shim_last_digest_data(unsigned char *buffer, unsigned long size) {
    return locked([&](shim_state &s) { return copy_record(s.digest, buffer, size); });
}

// Returns every field to its initial value: counts, all rules, the slot count override and both
// records. A test after this starts with no injected behaviour.
P11SHIM_API void p11shim_reset(void) {
    locked([](shim_state &s) {
        s.calls.fill(0);
        s.fail_rules.clear();
        s.attributes = {};
        s.labels.clear();
        s.sign = {};
        s.digest = {};
        s.slot_count.reset();
    });
}
