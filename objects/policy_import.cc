// The policy and policy key importers. The element tree of a policy is
// described once, as nested tables read like the document; one walk serves
// both modes of the policy import.
#include "objects/policy_import.h"

#include <cstdint>
#include <cstring>
#include <span>

#include "common/log.h"
#include "objects/import_xml.h"

namespace {

constexpr int kImportOk = 0;
constexpr int kImportFailed = 1;

// Elements whose absence a default covers, as bits of one mask.
enum seen_element : unsigned {
    kSeenOptOut = 1u << 0,
    kSeenShareKeys = 1u << 1,
    kSeenMaxZoneTtl = 1u << 2,
    kSeenPurge = 1u << 3,
    kSeenDenialTtl = 1u << 4,
    kSeenPassthrough = 1u << 5,
    kSeenAlgorithmLength = 1u << 6,
    kSeenStandby = 1u << 7,
    kSeenManualRollover = 1u << 8,
    kSeenRollType = 1u << 9,
    kSeenRfc5011 = 1u << 10,
};

// The policy ------------------------------------------------------------------

using number_getter = uint32_t (*)(const policy_t *);
using number_setter = int (*)(policy_t *, uint32_t);
using text_getter = const char *(*)(const policy_t *);
using text_setter = int (*)(policy_t *, const char *);

enum class policy_value {
    text,         // the element's text, stored as it is
    duration,     // a period, stored in seconds
    integer,      // a number, refused above `most`
    presence,     // the element's existence stores 1
    marker,       // the element's existence is only noted
    denial_type,  // the element's name is the denial type
    salt_length,  // a number from the attribute "length"
    group,        // a list of further elements
    skipped,      // looked at by someone else
};

struct policy_element {
    const char *name;
    policy_value value;
    // The message after the tag; with a value it is followed by the text.
    const char *label = nullptr;
    number_getter get_number = nullptr;
    number_setter set_number = nullptr;
    text_getter get_text = nullptr;
    text_setter set_text = nullptr;
    uint32_t most = UINT32_MAX;
    int denial_type = -1;
    unsigned seen = 0;
    std::span<const policy_element> children = {};
};

consteval policy_element text(const char *name, const char *label, text_getter get,
                              text_setter set) {
    return {name, policy_value::text, label, nullptr, nullptr, get, set};
}
consteval policy_element duration(const char *name, const char *label, number_getter get,
                                  number_setter set, unsigned seen = 0) {
    policy_element element{name, policy_value::duration, label, get, set};
    element.seen = seen;
    return element;
}
consteval policy_element integer(const char *name, const char *label, number_getter get,
                                 number_setter set, uint32_t most) {
    policy_element element{name, policy_value::integer, label, get, set};
    element.most = most;
    return element;
}
consteval policy_element presence(const char *name, const char *label, number_getter get,
                                  number_setter set, unsigned seen) {
    policy_element element{name, policy_value::presence, label, get, set};
    element.seen = seen;
    return element;
}
consteval policy_element marker(const char *name, unsigned seen) {
    policy_element element{name, policy_value::marker};
    element.seen = seen;
    return element;
}
consteval policy_element denial(const char *name, const char *label, int type,
                                std::span<const policy_element> children = {}) {
    policy_element element{name, policy_value::denial_type, label};
    element.denial_type = type;
    element.children = children;
    return element;
}
consteval policy_element salt_length(const char *name, const char *label, number_getter get,
                                     number_setter set, uint32_t most) {
    policy_element element{name, policy_value::salt_length, label, get, set};
    element.most = most;
    return element;
}
consteval policy_element group(const char *name, std::span<const policy_element> children) {
    policy_element element{name, policy_value::group};
    element.children = children;
    return element;
}
consteval policy_element skipped(const char *name) {
    return {name, policy_value::skipped};
}

constexpr policy_element kValidity[] = {
    duration("Default", "signature validity default", policy_signatures_validity_default,
             policy_set_signatures_validity_default),
    duration("Denial", "signature validity denial", policy_signatures_validity_denial,
             policy_set_signatures_validity_denial),
    duration("Keyset", "signature validity keyset", policy_signatures_validity_keyset,
             policy_set_signatures_validity_keyset),
};

constexpr policy_element kSignatures[] = {
    duration("Resign", "signature resign", policy_signatures_resign, policy_set_signatures_resign),
    duration("Refresh", "signature refresh", policy_signatures_refresh,
             policy_set_signatures_refresh),
    group("Validity", kValidity),
    duration("Jitter", "signature jitter", policy_signatures_jitter, policy_set_signatures_jitter),
    duration("InceptionOffset", "signature inception offset", policy_signatures_inception_offset,
             policy_set_signatures_inception_offset),
    duration("MaxZoneTTL", "signature max zone ttl", policy_signatures_max_zone_ttl,
             policy_set_signatures_max_zone_ttl, kSeenMaxZoneTtl),
};

// The record stores any number; the ranges are the protocol's (one octet
// for the hash algorithm and the salt length, two for the iterations).
constexpr policy_element kHash[] = {
    integer("Algorithm", "denial algorithm", policy_denial_algorithm, policy_set_denial_algorithm,
            255),
    integer("Iterations", "denial iterations", policy_denial_iterations,
            policy_set_denial_iterations, 65535),
    salt_length("Salt", "denial salt length", policy_denial_salt_length,
                policy_set_denial_salt_length, 255),
};

constexpr policy_element kNsec3[] = {
    duration("TTL", "denial ttl", policy_denial_ttl, policy_set_denial_ttl, kSeenDenialTtl),
    presence("OptOut", "denial optout", policy_denial_optout, policy_set_denial_optout,
             kSeenOptOut),
    duration("Resalt", "denial resalt", policy_denial_resalt, policy_set_denial_resalt),
    group("Hash", kHash),
};

// The children of NSEC are not looked at.
constexpr policy_element kDenial[] = {
    denial("NSEC", "denial nsec", POLICY_DENIAL_TYPE_NSEC),
    denial("NSEC3", "denial nsec3", POLICY_DENIAL_TYPE_NSEC3, kNsec3),
};

// The keys themselves are policy keys, imported one element at a time.
constexpr policy_element kKeys[] = {
    duration("TTL", "keys ttl", policy_keys_ttl, policy_set_keys_ttl),
    duration("RetireSafety", "keys retire safety", policy_keys_retire_safety,
             policy_set_keys_retire_safety),
    duration("PublishSafety", "keys publish safety", policy_keys_publish_safety,
             policy_set_keys_publish_safety),
    presence("ShareKeys", "keys shared keys", policy_keys_shared, policy_set_keys_shared,
             kSeenShareKeys),
    duration("Purge", "keys purge", policy_keys_purge_after, policy_set_keys_purge_after,
             kSeenPurge),
    skipped("KSK"),
    skipped("ZSK"),
    skipped("CSK"),
};

constexpr policy_element kZoneSoa[] = {
    duration("TTL", "zone soa ttl", policy_zone_soa_ttl, policy_set_zone_soa_ttl),
    duration("Minimum", "zone soa minimum", policy_zone_soa_minimum, policy_set_zone_soa_minimum),
    // The setter takes only the texts of the serial modes.
    text("Serial", "zone soa serial", policy_zone_soa_serial_text, policy_set_zone_soa_serial_text),
};

constexpr policy_element kZone[] = {
    duration("PropagationDelay", "zone propagation delay", policy_zone_propagation_delay,
             policy_set_zone_propagation_delay),
    group("SOA", kZoneSoa),
};

constexpr policy_element kParentSoa[] = {
    duration("TTL", "parent soa ttl", policy_parent_soa_ttl, policy_set_parent_soa_ttl),
    duration("Minimum", "parent soa minimum", policy_parent_soa_minimum,
             policy_set_parent_soa_minimum),
};

constexpr policy_element kParentDs[] = {
    duration("TTL", "parent ds ttl", policy_parent_ds_ttl, policy_set_parent_ds_ttl),
};

constexpr policy_element kParent[] = {
    duration("RegistrationDelay", "parent registration delay", policy_parent_registration_delay,
             policy_set_parent_registration_delay),
    duration("PropagationDelay", "parent propagation delay", policy_parent_propagation_delay,
             policy_set_parent_propagation_delay),
    group("SOA", kParentSoa),
    group("DS", kParentDs),
};

constexpr policy_element kPolicy[] = {
    text("Description", "description", policy_description, policy_set_description),
    marker("Passthrough", kSeenPassthrough),
    group("Signatures", kSignatures),
    group("Denial", kDenial),
    group("Keys", kKeys),
    group("Zone", kZone),
    group("Parent", kParent),
};

// Applied after the walk, in this order, for the elements it did not see.
struct policy_default {
    unsigned seen;
    const char *label;
    number_getter get;
    number_setter set;
    uint32_t value;
};

constexpr policy_default kPolicyDefaults[] = {
    {kSeenOptOut, "- denial optout", policy_denial_optout, policy_set_denial_optout, 0},
    {kSeenShareKeys, "- keys shared keys", policy_keys_shared, policy_set_keys_shared, 0},
    {kSeenMaxZoneTtl, "- signatures max zone ttl", policy_signatures_max_zone_ttl,
     policy_set_signatures_max_zone_ttl, 86400},
    {kSeenPurge, "- keys purge", policy_keys_purge_after, policy_set_keys_purge_after, 0},
    {kSeenDenialTtl, "- denial ttl", policy_denial_ttl, policy_set_denial_ttl, 0},
};

struct policy_run {
    policy_t *policy;
    int *updated;  // null in create mode
    unsigned seen = 0;
};

void note_change(const policy_run &run) {
    if (run.updated != nullptr) *run.updated = 1;
}

// Create mode stores every value. Update mode stores, and counts as a
// change, only a value that differs from the record's; that holds for the
// defaults as well, so that re-reading an unchanged element reports nothing.
bool store_number(const policy_run &run, number_getter get, number_setter set, uint32_t value) {
    if (run.updated != nullptr && get(run.policy) == value) return true;
    if (set(run.policy, value) != DB_OK) return false;
    note_change(run);
    return true;
}

bool store_text(const policy_run &run, text_getter get, text_setter set, const char *value) {
    const char *current = get(run.policy);
    if (run.updated != nullptr && current != nullptr && std::strcmp(current, value) == 0) {
        return true;
    }
    if (set(run.policy, value) != DB_OK) return false;
    note_change(run);
    return true;
}

bool store_denial_type(const policy_run &run, int type) {
    if (run.updated != nullptr && policy_denial_type(run.policy) == type) return true;
    if (policy_set_denial_type(run.policy, type) != DB_OK) return false;
    note_change(run);
    return true;
}

const policy_element *find_element(std::span<const policy_element> table, const xmlNode *node) {
    for (const policy_element &element : table) {
        if (is_element_named(node, element.name)) return &element;
    }
    return nullptr;
}

bool walk_policy(policy_run &run, const xmlNode *parent, std::span<const policy_element> table);

// Reads a number from `text`, which the caller has logged.
bool store_integer(const policy_run &run, const policy_element &element, const char *text) {
    const uint32_t number = import_integer(text);
    return number <= element.most &&
           store_number(run, element.get_number, element.set_number, number);
}

bool apply_policy_element(policy_run &run, const policy_element &element, const xmlNode *node) {
    run.seen |= element.seen;
    switch (element.value) {
        case policy_value::text:
        case policy_value::duration:
        case policy_value::integer: {
            const xml_text text = import_element_text(node);
            if (text == nullptr) return false;
            vlm_log_deep_debug("[policy_*_from_xml] %s %s", element.label, text_of(text));
            if (element.value == policy_value::text) {
                return store_text(run, element.get_text, element.set_text, text_of(text));
            }
            if (element.value == policy_value::integer) {
                return store_integer(run, element, text_of(text));
            }
            uint32_t seconds = 0;
            return import_duration(text_of(text), &seconds) &&
                   store_number(run, element.get_number, element.set_number, seconds);
        }
        case policy_value::presence:
            vlm_log_deep_debug("[policy_*_from_xml] %s", element.label);
            return store_number(run, element.get_number, element.set_number, 1);
        case policy_value::salt_length: {
            const xml_text length = import_attribute(node, "length");
            if (length == nullptr) return false;
            vlm_log_deep_debug("[policy_*_from_xml] %s %s", element.label, text_of(length));
            return store_integer(run, element, text_of(length));
        }
        case policy_value::denial_type:
            vlm_log_deep_debug("[policy_*_from_xml] %s", element.label);
            if (!store_denial_type(run, element.denial_type)) return false;
            return element.children.empty() || walk_policy(run, node, element.children);
        case policy_value::group:
            return walk_policy(run, node, element.children);
        case policy_value::marker:
        case policy_value::skipped:
            return true;
    }
    return false;
}

// The element children of `parent` in document order; the last of two
// equal elements wins, since each is applied in turn.
bool walk_policy(policy_run &run, const xmlNode *parent, std::span<const policy_element> table) {
    for (const xmlNode *child = parent->children; child != nullptr; child = child->next) {
        if (!is_element(child)) continue;
        const policy_element *element = find_element(table, child);
        if (element == nullptr) {
            vlm_log_deep_debug("[policy_*_from_xml] unknown %s", element_name(child));
            return false;
        }
        if (!apply_policy_element(run, *element, child)) return false;
    }
    return true;
}

bool apply_policy_defaults(policy_run &run) {
    for (const policy_default &fallback : kPolicyDefaults) {
        if ((run.seen & fallback.seen) != 0) continue;
        vlm_log_deep_debug("[policy_*_from_xml] %s", fallback.label);
        if (!store_number(run, fallback.get, fallback.set, fallback.value)) return false;
    }
    // Passthrough is stored, and told, only when it changes, in both modes.
    const uint32_t passthrough = (run.seen & kSeenPassthrough) != 0 ? 1 : 0;
    if (policy_passthrough(run.policy) != passthrough) {
        if (policy_set_passthrough(run.policy, passthrough) != DB_OK) return false;
        vlm_log_deep_debug("[policy_*_from_xml] - passthrough set to %d",
                           static_cast<int>(passthrough));
        note_change(run);
    }
    return true;
}

int import_policy(policy_t *policy, const xmlNode *node, int *updated) {
    if (policy == nullptr || node == nullptr) return kImportFailed;
    policy_run run{policy, updated};
    const xml_text name = import_attribute(node, "name");
    if (name == nullptr) return kImportFailed;
    vlm_log_deep_debug("[policy_*_from_xml] policy %s", text_of(name));
    if (!store_text(run, policy_name, policy_set_name, text_of(name)) ||
        !walk_policy(run, node, kPolicy) || !apply_policy_defaults(run)) {
        return kImportFailed;
    }
    return kImportOk;
}

// A policy key ------------------------------------------------------------------

struct roll_type {
    const char *text;
    uint32_t minimize;
};

constexpr roll_type kKskRollTypes[] = {
    {"KskDoubleRRset", 0}, {"KskDoubleDS", 2}, {"KskDoubleSignature", 4}};
constexpr roll_type kZskRollTypes[] = {
    {"ZskDoubleSignature", 0}, {"ZskPrePublication", 1}, {"ZskDoubleRRsig", 2}};
constexpr roll_type kCskRollTypes[] = {{"CskDoubleRRset", 0},
                                       {"CskSingleSignature", 1},
                                       {"CskDoubleDS", 2},
                                       {"CskDoubleSignature", 4},
                                       {"CskPrePublication", 5}};

struct key_role {
    const char *name;  // the element's own name, and its message
    int role;
    const char *roll_element;
    std::span<const roll_type> roll_types;
    uint32_t default_minimize;
    const char *default_minimize_label;
    bool has_rfc5011;
};

constexpr key_role kKeyRoles[] = {
    {"KSK", POLICY_KEY_ROLE_KSK, "KskRollType", kKskRollTypes, 4,
     "- minimize default KskDoubleSignature", true},
    {"ZSK", POLICY_KEY_ROLE_ZSK, "ZskRollType", kZskRollTypes, 1,
     "- minimize default ZskPrePublication", false},
    {"CSK", POLICY_KEY_ROLE_CSK, "CskRollType", kCskRollTypes, 5,
     "- minimize default CskPrePublication", true},
};

using key_number_setter = int (*)(policy_key_t *, uint32_t);

// Reads `text`, logged by the caller, into a number; refused above `most`.
bool set_key_integer(policy_key_t *key, key_number_setter set, const char *text, uint32_t most) {
    const uint32_t number = import_integer(text);
    return number <= most && set(key, number) == DB_OK;
}

// Logs the element's text after `label` and hands it to `use`.
template <typename Use>
bool with_key_text(const xmlNode *node, const char *label, Use use) {
    const xml_text text = import_element_text(node);
    if (text == nullptr) return false;
    vlm_log_deep_debug("[policy_key_*_from_xml] %s %s", label, text_of(text));
    return use(text_of(text));
}

// The optional attribute first, then the text, which is required. The
// algorithm number is one octet in DNSSEC.
bool apply_algorithm(policy_key_t *key, const xmlNode *node, unsigned &seen) {
    if (has_attribute(node, "length")) {
        const xml_text length = import_attribute(node, "length");
        if (length == nullptr) return false;
        vlm_log_deep_debug("[policy_key_*_from_xml] algorithm length %s", text_of(length));
        if (!set_key_integer(key, policy_key_set_bits, text_of(length), UINT32_MAX)) return false;
        seen |= kSeenAlgorithmLength;
    }
    return with_key_text(node, "algorithm", [key](const char *text) {
        return set_key_integer(key, policy_key_set_algorithm, text, 255);
    });
}

bool apply_roll_type(policy_key_t *key, const key_role &role, const xmlNode *node) {
    const xml_text text = import_element_text(node);
    if (text == nullptr) return false;
    vlm_log_deep_debug("[policy_key_*_from_xml] %s rolltype %s", role.name, text_of(text));
    for (const roll_type &type : role.roll_types) {
        if (std::strcmp(type.text, text_of(text)) == 0) {
            return policy_key_set_minimize(key, type.minimize) == DB_OK;
        }
    }
    return false;
}

bool apply_key_element(policy_key_t *key, const key_role &role, const xmlNode *node,
                       unsigned &seen) {
    if (is_element_named(node, "Algorithm")) return apply_algorithm(key, node, seen);
    if (is_element_named(node, "Lifetime")) {
        return with_key_text(node, "lifetime", [key](const char *text) {
            uint32_t seconds = 0;
            return import_duration(text, &seconds) &&
                   policy_key_set_lifetime(key, seconds) == DB_OK;
        });
    }
    if (is_element_named(node, "Repository")) {
        return with_key_text(node, "repository", [key](const char *text) {
            return policy_key_set_repository(key, text) == DB_OK;
        });
    }
    if (is_element_named(node, "Standby")) {
        seen |= kSeenStandby;
        return with_key_text(node, "standby", [key](const char *text) {
            return set_key_integer(key, policy_key_set_standby, text, UINT32_MAX);
        });
    }
    if (is_element_named(node, "ManualRollover")) {
        seen |= kSeenManualRollover;
        vlm_log_deep_debug("[policy_key_*_from_xml] manual rollover");
        return policy_key_set_manual_rollover(key, 1) == DB_OK;
    }
    if (is_element_named(node, role.roll_element)) {
        seen |= kSeenRollType;
        return apply_roll_type(key, role, node);
    }
    if (role.has_rfc5011 && is_element_named(node, "RFC5011")) {
        seen |= kSeenRfc5011;
        vlm_log_deep_debug("[policy_key_*_from_xml] rfc5011");
        return policy_key_set_rfc5011(key, 1) == DB_OK;
    }
    // Including a roll type or RFC5011 that the role does not have.
    return false;
}

bool apply_key_defaults(policy_key_t *key, const key_role &role, unsigned seen) {
    if ((seen & kSeenAlgorithmLength) == 0) {
        vlm_log_deep_debug("[policy_key_*_from_xml] - algorithm length");
        if (policy_key_set_bits(key, 0) != DB_OK) return false;
    }
    if ((seen & kSeenStandby) == 0) {
        vlm_log_deep_debug("[policy_key_*_from_xml] - standby");
        if (policy_key_set_standby(key, 0) != DB_OK) return false;
    }
    if ((seen & kSeenManualRollover) == 0) {
        vlm_log_deep_debug("[policy_key_*_from_xml] - manual rollover");
        if (policy_key_set_manual_rollover(key, 0) != DB_OK) return false;
    }
    if ((seen & kSeenRollType) == 0) {
        vlm_log_deep_debug("[policy_key_*_from_xml] %s", role.default_minimize_label);
        if (policy_key_set_minimize(key, role.default_minimize) != DB_OK) return false;
    }
    // A ZSK's rfc5011 is not touched.
    if (role.has_rfc5011 && (seen & kSeenRfc5011) == 0) {
        vlm_log_deep_debug("[policy_key_*_from_xml] - rfc5011");
        if (policy_key_set_rfc5011(key, 0) != DB_OK) return false;
    }
    return true;
}

const key_role *find_role(const xmlNode *node) {
    for (const key_role &role : kKeyRoles) {
        if (is_element_named(node, role.name)) return &role;
    }
    return nullptr;
}

}  // namespace

extern "C" {

int policy_create_from_xml(policy_t *policy, xmlNodePtr policy_node) {
    return import_policy(policy, policy_node, nullptr);
}

int policy_update_from_xml(policy_t *policy, xmlNodePtr policy_node, int *updated) {
    if (updated == nullptr) return kImportFailed;
    *updated = 0;
    return import_policy(policy, policy_node, updated);
}

int policy_key_create_from_xml(policy_key_t *policy_key, xmlNodePtr key_node) {
    if (policy_key == nullptr || key_node == nullptr) return kImportFailed;
    const key_role *role = find_role(key_node);
    if (role == nullptr) return kImportFailed;
    vlm_log_deep_debug("[policy_key_*_from_xml] %s", role->name);
    if (policy_key_set_role(policy_key, role->role) != DB_OK) return kImportFailed;

    unsigned seen = 0;
    for (const xmlNode *child = key_node->children; child != nullptr; child = child->next) {
        if (!is_element(child)) continue;
        if (!apply_key_element(policy_key, *role, child, seen)) return kImportFailed;
    }
    return apply_key_defaults(policy_key, *role, seen) ? kImportOk : kImportFailed;
}

}  // extern "C"
