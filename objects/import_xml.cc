/*
 * Reads values from parsed libxml2 nodes for the importers, and words the refusals they report.
 * Before take_text or take_attribute calls xmlNodeGetContent or xmlGetProp, text_fits walks the
 * nodes that call would gather. It charges each node and each byte to a text_budget, so a value
 * whose entity references would expand past the limits is refused before anything is built. Every
 * refusal is formatted by format_reason into an import_refusal, and refuse_database also copies in
 * the connection's last error. take_number and take_period turn text that was read into 32-bit
 * values, and refuse anything out of range.
 */
#include "objects/import_xml.h"

#include <libxml/entities.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/duration.h"

namespace {

using duration_ptr = vlm::owned<duration_type, duration_cleanup>;

// Each value read gets a fresh budget, starting at the header's limits. Both counts only go down,
// and the walk ends when either one runs out.
struct text_budget {
    size_t bytes = kMaxImportTextBytes;
    size_t nodes = kMaxImportTextNodes;
};

// Walks `first` and its siblings the way xmlNodeGetContent and
// xmlNodeListGetString gather text: text and CDATA count, elements are
// descended into, an entity reference stands for the content of its
// declaration. False as soon as the budget runs out.
bool text_fits(const xmlNode *first, text_budget &budget, int depth) {
    // Depth rises for nested elements and for entity expansions alike, so an entity that refers to
    // itself, directly or through a chain, stops at depth 65 rather than recursing without end.
    if (depth > kMaxImportTextDepth) return false;
    for (const xmlNode *node = first; node != nullptr; node = node->next) {
        // Every sibling costs one node, whatever its type, so 4096 empty elements use up the
        // budget as surely as one long text does.
        if (budget.nodes == 0) return false;
        --budget.nodes;
        switch (node->type) {
            case XML_TEXT_NODE:
            case XML_CDATA_SECTION_NODE: {
                const int length = node->content != nullptr ? xmlStrlen(node->content) : 0;
                // The check comes before the subtraction, so the size_t count never wraps. A text
                // exactly as long as the bytes left still fits, and leaves 0.
                if (static_cast<size_t>(length) > budget.bytes) return false;
                budget.bytes -= static_cast<size_t>(length);
                break;
            }
            case XML_ELEMENT_NODE:
                if (!text_fits(node->children, budget, depth + 1)) return false;
                break;
            case XML_ENTITY_REF_NODE: {
                // A reference is charged for its declaration's content, which is what a read would
                // expand it to. A reference to an undeclared entity costs only its node.
                const xmlEntity *entity = xmlGetDocEntity(node->doc, node->name);
                if (entity != nullptr && !text_fits(entity->children, budget, depth + 1)) {
                    return false;
                }
                break;
            }
            // Comments, processing instructions and other node types add no text, so each costs
            // only its node.
            default:
                break;
        }
    }
    return true;
}

void format_reason(import_refusal *why, db_error_kind_t kind, const char *format, va_list args)
    VLM_PRINTF(3, 0);

// The length is measured with a copy of the arguments, because vsnprintf uses up a va_list and the
// second call needs the arguments unread.
void format_reason(import_refusal *why, db_error_kind_t kind, const char *format, va_list args) {
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    // Writing length + 1 bytes into data() relies on std::string keeping room for a terminating
    // null. A negative length, which is a format error, leaves the reason empty.
    why->reason.assign(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) std::vsnprintf(why->reason.data(), why->reason.size() + 1, format, args);
    why->kind = kind;
    why->database_text.clear();
}

// The layout of a document may surround a value with these.
bool is_xml_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The limits, as the refusals of oversized values state them.
constexpr const char *kTooMuchText = "more text than an importer reads (64 KiB)";

}  // namespace

bool refuse(import_refusal *why, const char *format, ...) {
    if (why == nullptr) return false;
    va_list args;
    va_start(args, format);
    format_reason(why, DB_ERROR_KIND_NONE, format, args);
    va_end(args);
    return false;
}

bool refuse_database(import_refusal *why, const db_connection_t *connection, const char *format,
                     ...) {
    if (why == nullptr) return false;
    // Read before anything else can make a request and clear it.
    db_error_kind_t kind = DB_ERROR_KIND_NONE;
    // The text is copied into an owned string at once; a null text becomes empty.
    const char *text = db_connection_last_error(connection, &kind);
    std::string database_text = text != nullptr ? text : "";
    va_list args;
    va_start(args, format);
    format_reason(why, kind, format, args);
    va_end(args);
    // This is assigned after format_reason, which clears database_text.
    why->database_text = std::move(database_text);
    return false;
}

bool refuse_no_memory(import_refusal *why, const char *element, const char *step) {
    if (why == nullptr) return false;
    refuse(why, "<%s> cannot be %s", element, step);
    // refuse set the kind to NONE, so it is overwritten here to mark memory, not the document, as
    // the cause.
    why->kind = DB_ERROR_KIND_NO_MEMORY;
    return false;
}

bool found_nothing(const db_connection_t *connection) {
    db_error_kind_t kind = DB_ERROR_KIND_NONE;
    // Only the kind is looked at; the error text is discarded.
    db_connection_last_error(connection, &kind);
    return kind == DB_ERROR_KIND_NOT_FOUND;
}

std::string quoted(const char *text) {
    constexpr size_t kShown = 64;
    std::string result = "\"";
    const size_t length = text != nullptr ? std::strlen(text) : 0;
    // Example: for a 70-byte text whose byte 64 continues a two-byte character that starts at byte
    // 63, shown backs off from 64 to 63. That drops the whole character instead of splitting it.
    size_t shown = length <= kShown ? length : kShown;
    // Cut between characters: back over UTF-8 continuation bytes.
    while (shown < length && shown > 0 &&
           (static_cast<unsigned char>(text[shown]) & 0xc0) == 0x80) {
        --shown;
    }
    for (size_t i = 0; i < shown; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Bytes from 0x80 up pass through unchanged, so UTF-8 characters stay whole.
        result += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
    }
    if (shown < length) result += "...";
    return result + "\"";
}

void free_xml_text(xmlChar *text) {
    xmlFree(text);
}

xml_text take_text(const xmlNode *element, import_refusal *why) {
    // A null element gives null without filling why.
    if (element == nullptr) return nullptr;
    text_budget budget;
    if (!text_fits(element->children, budget, 0)) {
        refuse(why, "<%s> holds %s", element_name(element), kTooMuchText);
        return nullptr;
    }
    xml_text text(xmlNodeGetContent(element));
    if (text == nullptr) refuse_no_memory(why, element_name(element), "read");
    return text;
}

xml_text take_attribute(const xmlNode *element, const char *name, import_refusal *why) {
    const xmlAttr *attribute = xmlHasProp(element, BAD_CAST name);
    if (attribute == nullptr) {
        refuse(why, "<%s> has no %s attribute", element_name(element), name);
        return nullptr;
    }
    // A default from the document's DTD is a declaration, whose value is a
    // plain text of the document; only a real attribute has children.
    if (attribute->type == XML_ATTRIBUTE_NODE) {
        text_budget budget;
        if (!text_fits(attribute->children, budget, 0)) {
            refuse(why, "<%s> %s holds %s", element_name(element), name, kTooMuchText);
            return nullptr;
        }
    }
    xml_text value(xmlGetProp(element, BAD_CAST name));
    if (value == nullptr) refuse_no_memory(why, element_name(element), "read");
    return value;
}

xml_text take_list_name(const xmlNode *element, import_refusal *why) {
    // This is checked first so that a missing name gets its own reason, separate from the ones
    // take_attribute gives.
    if (!has_attribute(element, "name")) {
        refuse(why, "has no name attribute");
        return nullptr;
    }
    xml_text name = take_attribute(element, "name", why);
    if (name == nullptr) {
        // Present, so too long, unless memory ran out.
        if (why != nullptr && why->kind == DB_ERROR_KIND_NONE) {
            // This replaces take_attribute's reason, which names the element, with one that leaves
            // the name out, as reasons about list elements do.
            refuse(why, "has a name of %s", kTooMuchText);
        }
        return nullptr;
    }
    // An empty name passes take_attribute but is refused here; a name made only of spaces is not.
    if (text_of(name)[0] == '\0') {
        refuse(why, "has an empty name");
        return nullptr;
    }
    return name;
}

bool has_attribute(const xmlNode *element, const char *name) {
    return xmlHasProp(element, BAD_CAST name) != nullptr;
}

bool is_element(const xmlNode *node) {
    return node != nullptr && node->type == XML_ELEMENT_NODE && node->name != nullptr;
}

bool is_element_named(const xmlNode *node, const char *name) {
    return is_element(node) && xmlStrEqual(node->name, BAD_CAST name) != 0;
}

const char *element_name(const xmlNode *node) {
    return node != nullptr && node->name != nullptr ? reinterpret_cast<const char *>(node->name)
                                                    : "";
}

bool take_number(const char *text, value_place place, uint32_t most, uint32_t *number,
                 import_refusal *why) {
    const char *cursor = text != nullptr ? text : "";
    while (is_xml_space(*cursor)) ++cursor;
    // Only one '+' is skipped, and only before the digits. A '-' stops the digit scan, so the text
    // is refused as having no digits.
    if (*cursor == '+') ++cursor;
    uint64_t value = 0;
    const char *digits = cursor;
    // Past `most` the value stops growing, so no length of digits overflows.
    for (; *cursor >= '0' && *cursor <= '9'; ++cursor) {
        // Since most is at most UINT32_MAX, value never goes past most * 10 + 9, which fits in 64
        // bits. For example, with most 100, "99999" stops at 999 and is refused.
        if (value <= most) value = value * 10 + static_cast<uint64_t>(*cursor - '0');
    }
    const bool has_digits = cursor != digits;
    while (is_xml_space(*cursor)) ++cursor;
    // " +42 \n" gives 42. "4 2" stops at the inner space, skips it, then finds '2' where '\0'
    // should be, so it is refused.
    if (!has_digits || *cursor != '\0' || value > most) {
        const std::string shown = quoted(text);
        if (place.attribute != nullptr) {
            return refuse(why, "<%s> %s %s is not a whole number from 0 to %u",
                          element_name(place.element), place.attribute, shown.c_str(), most);
        }
        return refuse(why, "<%s> %s is not a whole number from 0 to %u",
                      element_name(place.element), shown.c_str(), most);
    }
    *number = static_cast<uint32_t>(value);
    return true;
}

bool take_period(const char *text, const xmlNode *element, const char *owner, const char *field,
                 uint32_t *seconds, import_refusal *why) {
    const char *name = element_name(element);
    duration_ptr duration(text != nullptr ? duration_create_from_string(text) : nullptr);
    if (duration == nullptr) {
        return refuse(why, "<%s> %s is not a period such as PT3600S or P1D", name,
                      quoted(text).c_str());
    }
    const int64_t total = duration_to_seconds(duration.get());
    if (std::strchr(text, '-') != nullptr || total < 0) {
        return refuse(why, "<%s> %s is a negative period, which %s %s cannot be", name,
                      quoted(text).c_str(), owner, field);
    }
    // Exactly UINT32_MAX seconds is accepted; one second more is refused.
    if (total > static_cast<int64_t>(UINT32_MAX)) {
        return refuse(why,
                      "<%s> %s is longer than %u seconds (about 136 years), the most %s %s "
                      "holds",
                      name, quoted(text).c_str(), UINT32_MAX, owner, field);
    }
    *seconds = static_cast<uint32_t>(total);
    return true;
}
