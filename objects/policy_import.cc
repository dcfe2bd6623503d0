// The policy and policy key importers. The element tree of a policy is
// described once, as nested tables read like the document; one walk serves
// both modes of the policy import.
#include "objects/policy_import.h"

#include <cstdint>
#include <cstring>
#include <span>

#include "common/log.h"
#include "common/memory.h"
#include "objects/import_element.h"
#include "objects/import_xml.h"

namespace {

// Results of the C entry points at the end of the file: 0 for a complete import, 1 for any
// refusal, bad argument or failure the memory guard catches.
constexpr int kImportOk = 0;
constexpr int kImportFailed = 1;

// Elements whose absence a default covers, as bits of one mask.
enum seen_element : unsigned {
    // One bit space serves both kinds of run. Bits 0 to 5, 11 and 12 are set while walking a
    // policy, and bits 6 to 10, 13 and 14 while reading a key. Sharing one enum keeps the two sets
    // from colliding.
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
    kSeenNsec = 1u << 11,
    kSeenNsec3 = 1u << 12,
    kSeenAlgorithm = 1u << 13,
    kSeenLifetime = 1u << 14,
};

// The policy ------------------------------------------------------------------

using number_getter = uint32_t (*)(const policy_t *);
using number_setter = int (*)(policy_t *, uint32_t);
using text_getter = const char *(*)(const policy_t *);
using text_setter = int (*)(policy_t *, const char *);

// apply_policy_element switches on this value to decide what an element reads (its text, an
// attribute, or nothing), what it stores, and whether it descends into children.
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

// One row of the nested tables that mirror the policy document. Which fields matter depends on
// value: number getter and setter for duration, integer, presence and salt_length; text getter and
// setter for text; children for group and denial_type.
struct policy_element {
    const char *name;
    policy_value value;
    // The message after the tag; with a value it is followed by the text.
    const char *label = nullptr;
    number_getter get_number = nullptr;
    number_setter set_number = nullptr;
    text_getter get_text = nullptr;
    text_setter set_text = nullptr;
    // Upper bound handed to take_number for integer and salt_length; durations go through
    // take_period and never consult it.
    uint32_t most = UINT32_MAX;
    // The POLICY_DENIAL_TYPE_* value that a denial_type element stores; -1 in every other kind of
    // row.
    int denial_type = -1;
    // The bit ORed into the run's seen mask whenever the element appears; 0 for elements that have
    // no default and no exclusion.
    unsigned seen = 0;
    // Walked by walk_policy for group rows, and for denial_type rows that have a table; empty
    // otherwise.
    std::span<const policy_element> children = {};
    // The texts a setter of a fixed set takes, for its refusal.
    const char *choices = nullptr;
};

// The builders are consteval, so every table below is checked and built at compile time. The brace
// list fills fields by position (name, value, label, two number accessors, two text accessors),
// and later fields are assigned afterwards.
consteval policy_element text(const char *name, const char *label, text_getter get, text_setter set,
                              const char *choices = nullptr) {
    policy_element element{name, policy_value::text, label, nullptr, nullptr, get, set};
    element.choices = choices;
    return element;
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
// A marker has no accessors; only its seen bit counts, and apply_policy_defaults reads that bit
// for Passthrough.
consteval policy_element marker(const char *name, unsigned seen) {
    policy_element element{name, policy_value::marker};
    element.seen = seen;
    return element;
}
consteval policy_element denial(const char *name, const char *label, int type, unsigned seen,
                                std::span<const policy_element> children = {}) {
    policy_element element{name, policy_value::denial_type, label};
    element.denial_type = type;
    element.seen = seen;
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
// Accepted and ignored in the walk, so the key elements inside Keys do not count as unknown;
// import_policy_key_element reads them.
consteval policy_element skipped(const char *name) {
    return {name, policy_value::skipped};
}

// The tables nest in the same way as the document: Policy contains Signatures, which contains
// Validity, which contains Default, Denial and Keyset.
constexpr policy_element kValidity[] = {
    duration("Default", "signature validity default", policy_signatures_validity_default,
             policy_set_signatures_validity_default),
    duration("Denial", "signature validity denial", policy_signatures_validity_denial,
             policy_set_signatures_validity_denial),
    duration("Keyset", "signature validity keyset", policy_signatures_validity_keyset,
             policy_set_signatures_validity_keyset),
};

// Only MaxZoneTTL carries a seen bit, so only its absence triggers a default, 86400 from
// kPolicyDefaults.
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

// TTL and OptOut carry seen bits and get defaults of 0 when absent; Resalt and Hash have none, so
// their absence leaves the record's values untouched.
constexpr policy_element kNsec3[] = {
    duration("TTL", "denial ttl", policy_denial_ttl, policy_set_denial_ttl, kSeenDenialTtl),
    presence("OptOut", "denial optout", policy_denial_optout, policy_set_denial_optout,
             kSeenOptOut),
    duration("Resalt", "denial resalt", policy_denial_resalt, policy_set_denial_resalt),
    group("Hash", kHash),
};

// The children of NSEC are not looked at. A policy holding both would
// flip its denial type on every update from the same document.
constexpr policy_element kDenial[] = {
    denial("NSEC", "denial nsec", POLICY_DENIAL_TYPE_NSEC, kSeenNsec),
    denial("NSEC3", "denial nsec3", POLICY_DENIAL_TYPE_NSEC3, kSeenNsec3, kNsec3),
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

// Serial is the one text element whose setter takes a fixed set of values, so its row carries
// choices for the refusal message.
constexpr policy_element kZoneSoa[] = {
    duration("TTL", "zone soa ttl", policy_zone_soa_ttl, policy_set_zone_soa_ttl),
    duration("Minimum", "zone soa minimum", policy_zone_soa_minimum, policy_set_zone_soa_minimum),
    // The setter takes only the texts of the serial modes.
    text("Serial", "zone soa serial", policy_zone_soa_serial_text, policy_set_zone_soa_serial_text,
         "counter, datecounter, unixtime, keep"),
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

// The root table, walked over the children of the Policy element. Description, Passthrough and
// each group may appear in any order.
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
    // The seen bit whose absence from the run's mask makes this default apply.
    unsigned seen;
    const char *label;
    number_getter get;
    number_setter set;
    // The number stored when the element is missing.
    uint32_t value;
};

// Each default goes through store_number, so in update mode it counts as a change only when the
// record holds something else. For example, an NSEC policy never has <NSEC3><TTL>, so its denial
// ttl is set to 0.
constexpr policy_default kPolicyDefaults[] = {
    {kSeenOptOut, "- denial optout", policy_denial_optout, policy_set_denial_optout, 0},
    {kSeenShareKeys, "- keys shared keys", policy_keys_shared, policy_set_keys_shared, 0},
    {kSeenMaxZoneTtl, "- signatures max zone ttl", policy_signatures_max_zone_ttl,
     policy_set_signatures_max_zone_ttl, 86400},
    {kSeenPurge, "- keys purge", policy_keys_purge_after, policy_set_keys_purge_after, 0},
    {kSeenDenialTtl, "- denial ttl", policy_denial_ttl, policy_set_denial_ttl, 0},
};

// State shared by one walk over a policy element and the defaults that follow it; nothing in it
// outlives the import.
struct policy_run {
    policy_t *policy;
    // Also the change flag: note_change writes 1 through it, and the update entry point clears it
    // to 0 beforehand.
    int *updated;  // null in create mode
    import_refusal *why;
    // Accumulates the seen bits of every element applied so far; read by the NSEC/NSEC3 check and
    // by apply_policy_defaults.
    unsigned seen = 0;
};

// Only update mode reports changes; in create mode there is nowhere to write.
void note_change(const policy_run &run) {
    if (run.updated != nullptr) *run.updated = 1;
}

// Create mode stores every value. Update mode stores, and counts as a
// change, only a value that differs from the record's; that holds for the
// defaults as well, so that re-reading an unchanged element reports nothing.
bool store_number(const policy_run &run, const char *element, number_getter get, number_setter set,
                  uint32_t value) {
    // A value equal to the stored one is skipped only in update mode, so create mode writes every
    // value, defaults included.
    if (run.updated != nullptr && get(run.policy) == value) return true;
    // Any failure of a numeric setter is reported as running out of memory.
    if (set(run.policy, value) != DB_OK) return refuse_no_memory(run.why, element, "set");
    note_change(run);
    return true;
}

bool store_text(const policy_run &run, const policy_element &element, const char *value) {
    const char *current = element.get_text(run.policy);
    // A record with no text yet always receives the value. For example, updating "counter" to
    // "counter" stores nothing and reports no change.
    if (run.updated != nullptr && current != nullptr && std::strcmp(current, value) == 0) {
        return true;
    }
    if (element.set_text(run.policy, value) != DB_OK) {
        // Without a list of choices a failure can only be a failed copy. With one, it means the
        // text was not among the accepted values, and the message lists them.
        if (element.choices == nullptr) return refuse_no_memory(run.why, element.name, "set");
        return refuse(run.why, "<%s> %s is not one of %s", element.name, quoted(value).c_str(),
                      element.choices);
    }
    note_change(run);
    return true;
}

bool store_denial_type(const policy_run &run, const policy_element &element) {
    // In update mode a repeated element of the same denial type stores nothing and reports no
    // change.
    if (run.updated != nullptr && policy_denial_type(run.policy) == element.denial_type) {
        return true;
    }
    if (policy_set_denial_type(run.policy, element.denial_type) != DB_OK) {
        return refuse_no_memory(run.why, element.name, "set");
    }
    note_change(run);
    return true;
}

// Searches the table linearly by element name; the first row whose name matches is used.
const policy_element *find_element(std::span<const policy_element> table, const xmlNode *node) {
    for (const policy_element &element : table) {
        if (is_element_named(node, element.name)) return &element;
    }
    return nullptr;
}

// Declared ahead because walk_policy and apply_policy_element call each other to descend through
// the nested tables.
bool walk_policy(policy_run &run, const xmlNode *parent, std::span<const policy_element> table);

// A value read from `node`'s text (or, for the salt, its length), which
// the caller has logged.
bool store_value(const policy_run &run, const policy_element &element, const xmlNode *node,
                 const char *text) {
    // Routes by kind: text is stored directly, and durations are converted to seconds. The salt
    // length is read from the "length" attribute with a limit of 255; integer rows use their own
    // most.
    uint32_t number = 0;
    switch (element.value) {
        case policy_value::text:
            return store_text(run, element, text);
        case policy_value::duration:
            if (!take_period(text, node, "a policy's", element.label, &number, run.why)) {
                return false;
            }
            break;
        case policy_value::salt_length:
            // The locator names the attribute, so a refusal points at <Salt length=...> rather
            // than at the element's text.
            if (!take_number(text, {node, "length"}, element.most, &number, run.why)) return false;
            break;
        default:
            if (!take_number(text, {node}, element.most, &number, run.why)) return false;
            break;
    }
    return store_number(run, element.name, element.get_number, element.set_number, number);
}

bool apply_policy_element(policy_run &run, const policy_element &element, const xmlNode *node) {
    // Refuses when the other denial type's bit is already set. For example, after <NSEC> the mask
    // holds kSeenNsec; for <NSEC3>, kSeenNsec & ~kSeenNsec3 is nonzero, so the import stops. A
    // second <NSEC3> gives kSeenNsec3 & ~kSeenNsec3 = 0 and passes.
    if (element.value == policy_value::denial_type &&
        (run.seen & (kSeenNsec | kSeenNsec3) & ~element.seen) != 0) {
        return refuse(run.why, "<Denial> holds both <NSEC> and <NSEC3>, and a policy uses one");
    }
    // The bit is set before the value is read; a refusal ends the whole import, so a failed
    // element's bit is never used.
    run.seen |= element.seen;
    switch (element.value) {
        case policy_value::text:
        case policy_value::duration:
        case policy_value::integer: {
            // These kinds need the element's text; take_text refuses when there is none.
            const xml_text text = take_text(node, run.why);
            if (text == nullptr) return false;
            vlm_log_deep_debug("[policy_*_from_xml] %s %s", element.label, text_of(text));
            return store_value(run, element, node, text_of(text));
        }
        case policy_value::presence:
            vlm_log_deep_debug("[policy_*_from_xml] %s", element.label);
            // Presence always stores 1; only a missing element, through kPolicyDefaults, brings
            // back 0.
            return store_number(run, element.name, element.get_number, element.set_number, 1);
        case policy_value::salt_length: {
            const xml_text length = take_attribute(node, "length", run.why);
            if (length == nullptr) return false;
            vlm_log_deep_debug("[policy_*_from_xml] %s %s", element.label, text_of(length));
            return store_value(run, element, node, text_of(length));
        }
        case policy_value::denial_type:
            vlm_log_deep_debug("[policy_*_from_xml] %s", element.label);
            if (!store_denial_type(run, element)) return false;
            // NSEC has no table, so its children are neither walked nor refused; NSEC3 descends
            // into kNsec3.
            return element.children.empty() || walk_policy(run, node, element.children);
        case policy_value::group:
            return walk_policy(run, node, element.children);
        case policy_value::marker:
        // These kinds need no work here: a marker's bit is already set, and skipped elements are
        // read elsewhere.
        case policy_value::skipped:
            return true;
    }
    return false;
}

// The element children of `parent` in document order; the last of two
// equal elements wins, since each is applied in turn.
bool walk_policy(policy_run &run, const xmlNode *parent, std::span<const policy_element> table) {
    // Nodes that are not elements, such as text and comments, are passed over. The first unknown
    // or refused element ends the walk, leaving the values already stored on the record.
    for (const xmlNode *child = parent->children; child != nullptr; child = child->next) {
        if (!is_element(child)) continue;
        const policy_element *element = find_element(table, child);
        if (element == nullptr) {
            vlm_log_deep_debug("[policy_*_from_xml] unknown %s", element_name(child));
            return refuse(run.why, "<%s> is not an element of <%s>", element_name(child),
                          element_name(parent));
        }
        if (!apply_policy_element(run, *element, child)) return false;
    }
    return true;
}

// Runs only after a successful walk, since by then the seen mask is complete.
bool apply_policy_defaults(policy_run &run) {
    for (const policy_default &fallback : kPolicyDefaults) {
        if ((run.seen & fallback.seen) != 0) continue;
        vlm_log_deep_debug("[policy_*_from_xml] %s", fallback.label);
        if (!store_number(run, "Policy", fallback.get, fallback.set, fallback.value)) return false;
    }
    // Passthrough is stored, and told, only when it changes, in both modes.
    const uint32_t passthrough = (run.seen & kSeenPassthrough) != 0 ? 1 : 0;
    if (policy_passthrough(run.policy) != passthrough) {
        if (policy_set_passthrough(run.policy, passthrough) != DB_OK) {
            return refuse_no_memory(run.why, "Passthrough", "set");
        }
        vlm_log_deep_debug("[policy_*_from_xml] - passthrough set to %d",
                           static_cast<int>(passthrough));
        // In update mode a flip either way counts as a change, like any other value.
        note_change(run);
    }
    return true;
}

// A policy key ------------------------------------------------------------------

struct roll_type {
    const char *text;
    uint32_t minimize;
};

// Each roll type's number goes into the key's minimize field, and texts must match exactly. For
// example, "KskDoubleDS" stores 2.
constexpr roll_type kKskRollTypes[] = {
    {"KskDoubleRRset", 0}, {"KskDoubleDS", 2}, {"KskDoubleSignature", 4}};
constexpr roll_type kZskRollTypes[] = {
    {"ZskDoubleSignature", 0}, {"ZskPrePublication", 1}, {"ZskDoubleRRsig", 2}};
constexpr roll_type kCskRollTypes[] = {{"CskDoubleRRset", 0},
                                       {"CskSingleSignature", 1},
                                       {"CskDoubleDS", 2},
                                       {"CskDoubleSignature", 4},
                                       {"CskPrePublication", 5}};

// Everything that differs between KSK, ZSK and CSK, so that one set of functions reads all three.
struct key_role {
    const char *name;  // the element's own name, and its message
    int role;
    // The name of this role's roll-type element; a roll type of another role under it is refused
    // as unknown.
    const char *roll_element;
    std::span<const roll_type> roll_types;
    // Stored when no roll-type element appears. Each default equals the value of a listed type:
    // KSK 4 (KskDoubleSignature), ZSK 1, CSK 5.
    uint32_t default_minimize;
    const char *default_minimize_label;
    // False for ZSK, so an RFC5011 element there is refused, and its rfc5011 value gets no
    // default.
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

// The same seen mask scheme as policy_run, but for one key element; role refers into the static
// kKeyRoles table.
struct key_run {
    policy_key_t *key;
    const key_role &role;
    import_refusal *why;
    unsigned seen = 0;
};

using key_number_setter = int (*)(policy_key_t *, uint32_t);

bool set_key_number(const key_run &run, const char *element, key_number_setter set,
                    uint32_t number) {
    // Returns true when the setter succeeds, and otherwise the result of the refusal; any setter
    // failure is reported as running out of memory.
    return set(run.key, number) == DB_OK || refuse_no_memory(run.why, element, "set");
}

// The element's text, logged after `label`; null after refusing it.
xml_text key_text(const key_run &run, const xmlNode *node, const char *label) {
    // Logs only after a successful read; a refused element has already been reported through why.
    xml_text text = take_text(node, run.why);
    if (text != nullptr) {
        vlm_log_deep_debug("[policy_key_*_from_xml] %s %s", label, text_of(text));
    }
    return text;
}

// The optional attribute first, then the text, which is required. The
// algorithm number is one octet in DNSSEC.
bool apply_algorithm(key_run &run, const xmlNode *node) {
    uint32_t number = 0;
    // The length attribute is optional and is stored as the key's bits, with no bound tighter than
    // 32 bits. Without it, apply_key_defaults stores 0.
    if (has_attribute(node, "length")) {
        const xml_text length = take_attribute(node, "length", run.why);
        if (length == nullptr) return false;
        vlm_log_deep_debug("[policy_key_*_from_xml] algorithm length %s", text_of(length));
        if (!take_number(text_of(length), {node, "length"}, UINT32_MAX, &number, run.why) ||
            !set_key_number(run, "Algorithm", policy_key_set_bits, number)) {
            return false;
        }
        run.seen |= kSeenAlgorithmLength;
    }
    const xml_text text = key_text(run, node, "algorithm");
    // The text is required; an algorithm above 255 is refused.
    if (text == nullptr || !take_number(text_of(text), {node}, 255, &number, run.why)) {
        return false;
    }
    // Set only after the number parses, so check_key_elements sees it only for a usable algorithm.
    run.seen |= kSeenAlgorithm;
    return set_key_number(run, "Algorithm", policy_key_set_algorithm, number);
}

bool apply_lifetime(key_run &run, const xmlNode *node) {
    const xml_text text = key_text(run, node, "lifetime");
    uint32_t seconds = 0;
    if (text == nullptr ||
        !take_period(text_of(text), node, "a policy key's", "lifetime", &seconds, run.why)) {
        return false;
    }
    run.seen |= kSeenLifetime;
    return set_key_number(run, "Lifetime", policy_key_set_lifetime, seconds);
}

bool apply_standby(key_run &run, const xmlNode *node) {
    // The bit is set before parsing, but a parse failure ends the import, so this order changes
    // nothing.
    run.seen |= kSeenStandby;
    const xml_text text = key_text(run, node, "standby");
    uint32_t number = 0;
    return text != nullptr && take_number(text_of(text), {node}, UINT32_MAX, &number, run.why) &&
           set_key_number(run, "Standby", policy_key_set_standby, number);
}

bool apply_roll_type(key_run &run, const xmlNode *node) {
    run.seen |= kSeenRollType;
    const xml_text text = take_text(node, run.why);
    if (text == nullptr) return false;
    vlm_log_deep_debug("[policy_key_*_from_xml] %s rolltype %s", run.role.name, text_of(text));
    // The comparison is exact and case-sensitive against this role's list only.
    for (const roll_type &type : run.role.roll_types) {
        if (std::strcmp(type.text, text_of(text)) == 0) {
            return set_key_number(run, run.role.roll_element, policy_key_set_minimize,
                                  type.minimize);
        }
    }
    // Builds the message list in table order. For a KSK it reads "KskDoubleRRset, KskDoubleDS,
    // KskDoubleSignature".
    std::string choices;
    for (const roll_type &type : run.role.roll_types) {
        choices += choices.empty() ? "" : ", ";
        choices += type.text;
    }
    return refuse(run.why, "<%s> %s is not one of %s", run.role.roll_element,
                  quoted(text_of(text)).c_str(), choices.c_str());
}

// Key elements may come in any order, and a repeated one overwrites the previous value. Repository
// has no seen bit and no default, so a missing Repository leaves the key's value as it was.
bool apply_key_element(key_run &run, const xmlNode *node) {
    if (is_element_named(node, "Algorithm")) return apply_algorithm(run, node);
    if (is_element_named(node, "Lifetime")) return apply_lifetime(run, node);
    if (is_element_named(node, "Repository")) {
        const xml_text text = key_text(run, node, "repository");
        return text != nullptr && (policy_key_set_repository(run.key, text_of(text)) == DB_OK ||
                                   refuse_no_memory(run.why, "Repository", "set"));
    }
    if (is_element_named(node, "Standby")) return apply_standby(run, node);
    if (is_element_named(node, "ManualRollover")) {
        run.seen |= kSeenManualRollover;
        vlm_log_deep_debug("[policy_key_*_from_xml] manual rollover");
        return set_key_number(run, "ManualRollover", policy_key_set_manual_rollover, 1);
    }
    // The element name depends on the role, so ZskRollType under a KSK falls through to the
    // refusal below.
    if (is_element_named(node, run.role.roll_element)) return apply_roll_type(run, node);
    if (run.role.has_rfc5011 && is_element_named(node, "RFC5011")) {
        run.seen |= kSeenRfc5011;
        vlm_log_deep_debug("[policy_key_*_from_xml] rfc5011");
        return set_key_number(run, "RFC5011", policy_key_set_rfc5011, 1);
    }
    // Including a roll type or RFC5011 that the role does not have.
    return refuse(run.why, "<%s> is not an element of <%s>", element_name(node), run.role.name);
}

// A key without an algorithm or a lifetime cannot be generated or rolled.
bool check_key_elements(const key_run &run) {
    // Checked before the defaults, since algorithm and lifetime have no fallback values.
    if ((run.seen & kSeenAlgorithm) == 0) {
        return refuse(run.why, "<%s> has no <Algorithm>, which every key needs", run.role.name);
    }
    if ((run.seen & kSeenLifetime) == 0) {
        return refuse(run.why, "<%s> has no <Lifetime>, which every key needs", run.role.name);
    }
    return true;
}

// Every key element that can be missing, except Repository, is reset here, so a reused key record
// does not keep values from an earlier import.
bool apply_key_defaults(const key_run &run) {
    const key_role &role = run.role;
    if ((run.seen & kSeenAlgorithmLength) == 0) {
        vlm_log_deep_debug("[policy_key_*_from_xml] - algorithm length");
        if (!set_key_number(run, "Algorithm", policy_key_set_bits, 0)) return false;
    }
    if ((run.seen & kSeenStandby) == 0) {
        vlm_log_deep_debug("[policy_key_*_from_xml] - standby");
        if (!set_key_number(run, "Standby", policy_key_set_standby, 0)) return false;
    }
    if ((run.seen & kSeenManualRollover) == 0) {
        vlm_log_deep_debug("[policy_key_*_from_xml] - manual rollover");
        if (!set_key_number(run, "ManualRollover", policy_key_set_manual_rollover, 0)) {
            return false;
        }
    }
    if ((run.seen & kSeenRollType) == 0) {
        vlm_log_deep_debug("[policy_key_*_from_xml] %s", role.default_minimize_label);
        if (!set_key_number(run, role.roll_element, policy_key_set_minimize,
                            role.default_minimize)) {
            return false;
        }
    }
    // A ZSK's rfc5011 is not touched.
    if (role.has_rfc5011 && (run.seen & kSeenRfc5011) == 0) {
        vlm_log_deep_debug("[policy_key_*_from_xml] - rfc5011");
        if (!set_key_number(run, "RFC5011", policy_key_set_rfc5011, 0)) return false;
    }
    return true;
}

// Matches the element's own name against KSK, ZSK and CSK; anything else is not a key.
const key_role *find_role(const xmlNode *node) {
    for (const key_role &role : kKeyRoles) {
        if (is_element_named(node, role.name)) return &role;
    }
    return nullptr;
}

}  // namespace

// Imports one Policy element into policy. In create mode (updated null) every value is stored. In
// update mode only values that differ are stored, and each one sets *updated. A refusal stops at
// once and leaves the values stored so far.
bool import_policy_element(policy_t *policy, const xmlNode *node, int *updated,
                           import_refusal *why) {
    if (policy == nullptr || node == nullptr) return refuse(why, "nothing to import");
    policy_run run{policy, updated, why};
    // The policy's name comes from the element via take_list_name; without a name nothing is
    // imported.
    const xml_text name = take_list_name(node, why);
    if (name == nullptr) return false;
    vlm_log_deep_debug("[policy_*_from_xml] policy %s", text_of(name));
    const char *current = policy_name(policy);
    // The name is set in create mode, when the record has no name yet, or when the name differs.
    if (updated == nullptr || current == nullptr || std::strcmp(current, text_of(name)) != 0) {
        if (policy_set_name(policy, text_of(name)) != DB_OK)
            return refuse_no_memory(run.why, "Policy", "set");
        note_change(run);
    }
    // Defaults are applied only after the whole walk succeeds.
    return walk_policy(run, node, kPolicy) && apply_policy_defaults(run);
}

// Reads one KSK, ZSK or CSK element into policy_key. The role is stored first, then the children
// are applied in document order, and finally the required elements are checked and the defaults
// applied.
bool import_policy_key_element(policy_key_t *policy_key, const xmlNode *node, import_refusal *why) {
    if (policy_key == nullptr || node == nullptr) return refuse(why, "nothing to import");
    const key_role *role = find_role(node);
    if (role == nullptr) {
        return refuse(why, "<%s> is not a key element (KSK, ZSK or CSK)", element_name(node));
    }
    vlm_log_deep_debug("[policy_key_*_from_xml] %s", role->name);
    key_run run{policy_key, *role, why};
    if (policy_key_set_role(policy_key, role->role) != DB_OK) {
        return refuse_no_memory(run.why, role->name, "set");
    }
    for (const xmlNode *child = node->children; child != nullptr; child = child->next) {
        if (is_element(child) && !apply_key_element(run, child)) return false;
    }
    return check_key_elements(run) && apply_key_defaults(run);
}

extern "C" {

int policy_create_from_xml(policy_t *policy, xmlNodePtr policy_node) {
    // No refusal record is passed, so a caller of these C functions learns only failure, not its
    // reason.
    return vlm::guard_memory(kImportFailed, [&] {
        return import_policy_element(policy, policy_node, nullptr, nullptr) ? kImportOk
                                                                            : kImportFailed;
    });
}

int policy_update_from_xml(policy_t *policy, xmlNodePtr policy_node, int *updated) {
    // A null flag is rejected before anything is read. The flag is then cleared, so only
    // note_change can set it during the import.
    if (updated == nullptr) return kImportFailed;
    *updated = 0;
    return vlm::guard_memory(kImportFailed, [&] {
        return import_policy_element(policy, policy_node, updated, nullptr) ? kImportOk
                                                                            : kImportFailed;
    });
}

int policy_key_create_from_xml(policy_key_t *policy_key, xmlNodePtr key_node) {
    // Creates a key from one element; there is no update mode for keys, so every value is stored.
    return vlm::guard_memory(kImportFailed, [&] {
        return import_policy_key_element(policy_key, key_node, nullptr) ? kImportOk : kImportFailed;
    });
}

}  // extern "C"
