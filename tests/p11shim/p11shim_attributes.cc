// Attribute reads and token information as the control state shapes them.
#include <algorithm>
#include <cstring>

#include "tests/p11shim/p11shim_internal.h"

namespace p11shim {
namespace {

// The results PKCS#11 lets C_GetAttributeValue report per attribute while
// still filling in the others.
bool is_per_attribute(CK_RV rv) {
    // Any other result makes get_attribute_value return it at once, leaving the later attributes
    // untouched.
    return rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID ||
           rv == CKR_BUFFER_TOO_SMALL;
}

// Writes a value we make up into the caller's attribute, with the
// standard's rules for a length read and for a buffer that is too small.
CK_RV answer(CK_ATTRIBUTE &attribute, const std::vector<CK_BYTE> &value) {
    // A length read (pValue NULL) only reports the size: a 4-byte value gives ulValueLen 4 and
    // nothing is written.
    if (attribute.pValue == nullptr) {
        attribute.ulValueLen = value.size();
        return CKR_OK;
    }
    // With 8 bytes offered for a 64-byte value, nothing is copied and ulValueLen becomes
    // CK_UNAVAILABLE_INFORMATION, a per-attribute result the caller's loop carries on past.
    if (attribute.ulValueLen < value.size()) {
        attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(attribute.pValue, value.data(), value.size());
    attribute.ulValueLen = value.size();
    return CKR_OK;
}

// Reads an object's class and GOST mark lazily and at most once, so a template that needs them for
// several attributes asks SoftHSM only once each.
class object_facts {
  public:
    object_facts(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)
        : session_(session), object_(object) {}

    std::optional<CK_OBJECT_CLASS> object_class() {
        if (!class_read_) {
            class_read_ = true;
            CK_OBJECT_CLASS value;
            CK_ATTRIBUTE attribute = {CKA_CLASS, &value, sizeof value};
            // A failed class read leaves class_ empty, which never equals a class, so
            // class-filtered overrides and the public-value emulation pass that object by.
            if (real().C_GetAttributeValue(session_, object_, &attribute, 1) == CKR_OK) {
                class_ = value;
            }
        }
        return class_;
    }

    bool gost() {
        if (!gost_read_) {
            gost_read_ = true;
            gost_ = is_gost_object(session_, object_);
        }
        return gost_;
    }

  private:
    CK_SESSION_HANDLE session_;
    CK_OBJECT_HANDLE object_;
    bool class_read_ = false;
    std::optional<CK_OBJECT_CLASS> class_;
    bool gost_read_ = false;
    bool gost_ = false;
};

const attribute_override *find_override(const attribute_rule_set &rules, CK_ATTRIBUTE_TYPE type,
                                        object_facts &facts) {
    // A rule for one class wins over a rule for every object.
    const attribute_override *any = nullptr;
    // The class is read only when a class-filtered rule for this type exists; a matching class
    // rule returns at once, otherwise the last unfiltered rule seen is used.
    for (const attribute_override &o : rules.overrides) {
        if (o.type != type) continue;
        if (!o.class_filter) {
            any = &o;
        } else if (facts.object_class() == o.object_class) {
            return &o;
        }
    }
    return any;
}

}  // namespace

CK_RV get_attribute_value(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                          CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
    // A local copy, so the whole call answers from one set of rules.
    attribute_rule_set rules = attribute_rules();
    auto touched = [&](CK_ATTRIBUTE_TYPE type) {
        return type == CKA_KEY_TYPE || type == CKA_VALUE ||
               std::any_of(rules.overrides.begin(), rules.overrides.end(),
                           [&](const auto &o) { return o.type == type; }) ||
               std::any_of(rules.second_lengths.begin(), rules.second_lengths.end(),
                           [&](const auto &r) { return r.first == type; }) ||
               std::any_of(rules.first_lengths.begin(), rules.first_lengths.end(),
                           [&](const auto &r) { return r.first == type; });
    };
    // When no requested attribute can be altered, or there is no template, SoftHSM answers the
    // whole call in one go.
    if (attributes == nullptr ||
        std::none_of(attributes, attributes + count,
                     [&](const CK_ATTRIBUTE &a) { return touched(a.type); })) {
        return real().C_GetAttributeValue(session, object, attributes, count);
    }

    // One attribute at a time, so a made-up value can stand beside real ones.
    object_facts facts(session, object);
    CK_RV result = CKR_OK;
    // Order per attribute: an override, then the GOST key type, then the GOST public value, else
    // SoftHSM for that attribute alone.
    for (CK_ULONG i = 0; i < count; i++) {
        CK_ATTRIBUTE &attribute = attributes[i];
        CK_RV rv;
        if (const attribute_override *o = find_override(rules, attribute.type, facts);
            o != nullptr) {
            rv = answer(attribute, o->value);
        } else if (attribute.type == CKA_KEY_TYPE && facts.gost()) {
            CK_KEY_TYPE type = CKK_GOSTR3410;
            const auto *bytes = reinterpret_cast<const CK_BYTE *>(&type);
            // The key type is answered as the bytes of a native CK_KEY_TYPE, as SoftHSM would
            // store it.
            rv = answer(attribute, std::vector<CK_BYTE>(bytes, bytes + sizeof type));
        } else if (attribute.type == CKA_VALUE && facts.object_class() == CKO_PUBLIC_KEY &&
                   facts.gost()) {
            auto value = gost_public_value(session, object);
            // Attributes before this one have already been written when the call fails here.
            if (!value) return CKR_GENERAL_ERROR;
            rv = answer(attribute, *value);
        } else {
            rv = real().C_GetAttributeValue(session, object, &attribute, 1);
        }
        if (rv != CKR_OK && !is_per_attribute(rv)) return rv;
        // Only successful reads are relabelled: value reads take second_lengths and length reads
        // take first_lengths, so a 65-byte value with second length 10 is written whole yet
        // reports 10.
        if (rv == CKR_OK) {
            const auto &lengths =
                attribute.pValue != nullptr ? rules.second_lengths : rules.first_lengths;
            for (const auto &[type, length] : lengths) {
                if (type == attribute.type) attribute.ulValueLen = length;
            }
        }
        // The first per-attribute failure is returned, while the later attributes are still
        // filled.
        if (result == CKR_OK) result = rv;
    }
    return result;
}

CK_RV get_slot_list(CK_BBOOL token_present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    CK_RV rv = real().C_GetSlotList(token_present, list, count);
    // Only the size query is changed; the list SoftHSM writes when given a buffer, and its count,
    // stay SoftHSM's.
    if (rv == CKR_OK && list == nullptr && count != nullptr) {
        if (auto claimed = slot_count_override()) *count = *claimed;
    }
    return rv;
}

CK_RV get_token_info(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    CK_RV rv = real().C_GetTokenInfo(slot, info);
    // Failed calls and uninitialised tokens keep SoftHSM's answer; the override is looked up by
    // the real label.
    if (rv != CKR_OK || info == nullptr || !(info->flags & CKF_TOKEN_INITIALIZED)) return rv;
    if (auto label = label_override(info->label)) {
        // Overwrites the whole fixed-width label field, sizeof info->label bytes.
        std::memcpy(info->label, label->data(), sizeof info->label);
    }
    return rv;
}

}  // namespace p11shim
