#include "objects/import_xml.h"

#include <libxml/entities.h>

#include <cctype>
#include <climits>

#include "common/duration.h"

namespace {

using duration_ptr = vlm::owned<duration_type, duration_cleanup>;

struct text_budget {
    size_t bytes = kMaxImportTextBytes;
    size_t nodes = kMaxImportTextNodes;
};

// Walks `first` and its siblings the way xmlNodeGetContent and
// xmlNodeListGetString gather text: text and CDATA count, elements are
// descended into, an entity reference stands for the content of its
// declaration. False as soon as the budget runs out.
bool text_fits(const xmlNode *first, text_budget &budget, int depth) {
    if (depth > kMaxImportTextDepth) return false;
    for (const xmlNode *node = first; node != nullptr; node = node->next) {
        if (budget.nodes == 0) return false;
        --budget.nodes;
        switch (node->type) {
            case XML_TEXT_NODE:
            case XML_CDATA_SECTION_NODE: {
                const int length = node->content != nullptr ? xmlStrlen(node->content) : 0;
                if (static_cast<size_t>(length) > budget.bytes) return false;
                budget.bytes -= static_cast<size_t>(length);
                break;
            }
            case XML_ELEMENT_NODE:
                if (!text_fits(node->children, budget, depth + 1)) return false;
                break;
            case XML_ENTITY_REF_NODE: {
                const xmlEntity *entity = xmlGetDocEntity(node->doc, node->name);
                if (entity != nullptr && !text_fits(entity->children, budget, depth + 1)) {
                    return false;
                }
                break;
            }
            default:
                break;
        }
    }
    return true;
}

}  // namespace

void free_xml_text(xmlChar *text) {
    xmlFree(text);
}

xml_text import_element_text(const xmlNode *element) {
    text_budget budget;
    if (element == nullptr || !text_fits(element->children, budget, 0)) return nullptr;
    return xml_text(xmlNodeGetContent(element));
}

xml_text import_attribute(const xmlNode *element, const char *name) {
    const xmlAttr *attribute = xmlHasProp(element, BAD_CAST name);
    if (attribute == nullptr) return nullptr;
    // A default from the document's DTD is a declaration, whose value is a
    // plain text of the document; only a real attribute has children.
    if (attribute->type == XML_ATTRIBUTE_NODE) {
        text_budget budget;
        if (!text_fits(attribute->children, budget, 0)) return nullptr;
    }
    return xml_text(xmlGetProp(element, BAD_CAST name));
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
    return node != nullptr ? reinterpret_cast<const char *>(node->name) : nullptr;
}

uint32_t import_integer(const char *text) {
    if (text == nullptr) return 0;
    const char *cursor = text;
    while (std::isspace(static_cast<unsigned char>(*cursor)) != 0) ++cursor;
    bool negative = false;
    if (*cursor == '+' || *cursor == '-') {
        negative = *cursor == '-';
        ++cursor;
    }
    // One past INT_MAX in magnitude is where both ends of the range stop.
    constexpr long long kLimit = static_cast<long long>(INT_MAX) + 1;
    long long magnitude = 0;
    for (; *cursor >= '0' && *cursor <= '9'; ++cursor) {
        if (magnitude < kLimit) magnitude = magnitude * 10 + (*cursor - '0');
    }
    long long value = negative ? -magnitude : magnitude;
    if (value > INT_MAX) value = INT_MAX;
    if (value < INT_MIN) value = INT_MIN;
    return static_cast<uint32_t>(static_cast<int32_t>(value));
}

bool import_duration(const char *text, uint32_t *seconds) {
    if (text == nullptr) return false;
    duration_ptr duration(duration_create_from_string(text));
    if (duration == nullptr) return false;
    *seconds = static_cast<uint32_t>(duration_to_seconds(duration.get()));
    return true;
}
