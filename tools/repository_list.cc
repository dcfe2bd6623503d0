#include "tools/repository_list.h"

#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include "common/log.h"
#include "common/owned.h"

namespace {

constexpr const char *kTag = "parser";

// xmlFree is a variable of libxml2, not a function an owner can name.
void free_xml_text(xmlChar *text) {
    xmlFree(text);
}

using xml_doc_ptr = vlm::owned<xmlDoc, xmlFreeDoc>;
using xpath_context_ptr = vlm::owned<xmlXPathContext, xmlXPathFreeContext>;
using xpath_object_ptr = vlm::owned<xmlXPathObject, xmlXPathFreeObject>;
using xml_text_ptr = vlm::owned<xmlChar, free_xml_text>;

const char *text_of(const xml_text_ptr &text) {
    return reinterpret_cast<const char *>(text.get());
}

bool is_named(const xmlNode *node, const char *name) {
    return node->name != nullptr && xmlStrEqual(node->name, BAD_CAST name);
}

// Entity references stay in the tree (the file is parsed without entity
// substitution, so nothing outside it is read), and xmlNodeGetContent and
// xmlGetProp expand them on every read: a file of a few kilobytes could
// make one read build gigabytes. A text that would pass this many bytes,
// each node counted as one, is taken as missing.
constexpr size_t kMaxTextBytes = 64 * 1024;
constexpr int kMaxTextDepth = 64;

// Walks what those calls would gather below `first` and its siblings.
bool text_fits(const xmlNode *first, size_t &budget, int depth) {
    if (depth > kMaxTextDepth) return false;
    for (const xmlNode *node = first; node != nullptr; node = node->next) {
        size_t cost = 1;
        if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
            cost += node->content != nullptr ? static_cast<size_t>(xmlStrlen(node->content)) : 0;
        }
        if (cost > budget) return false;
        budget -= cost;
        const xmlNode *below = nullptr;
        if (node->type == XML_ELEMENT_NODE) {
            below = node->children;
        } else if (node->type == XML_ENTITY_REF_NODE) {
            const xmlEntity *entity = xmlGetDocEntity(node->doc, node->name);
            below = entity != nullptr ? entity->children : nullptr;
        }
        if (below != nullptr && !text_fits(below, budget, depth + 1)) return false;
    }
    return true;
}

xml_text_ptr content_of(const xmlNode *node) {
    size_t budget = kMaxTextBytes;
    return text_fits(node->children, budget, 0) ? xml_text_ptr(xmlNodeGetContent(node)) : nullptr;
}

xml_text_ptr attribute_of(const xmlNode *node, const char *name) {
    const xmlAttr *attribute = xmlHasProp(node, BAD_CAST name);
    size_t budget = kMaxTextBytes;
    if (attribute == nullptr ||
        (attribute->type == XML_ATTRIBUTE_NODE && !text_fits(attribute->children, budget, 0))) {
        return nullptr;
    }
    return xml_text_ptr(xmlGetProp(node, BAD_CAST name));
}

// One <Repository> element. Children are told apart by name alone, so a
// comment or attribute node never matches; the text is taken untrimmed and a
// later element of the same name replaces an earlier one.
hsm_repository *repository_from_node(xmlNode *node) {
    xml_text_ptr name(attribute_of(node, "name"));
    xml_text_ptr module;
    xml_text_ptr token_label;
    xml_text_ptr pin;
    uint8_t backup_required = 0;
    uint8_t keep_public_key = 1;
    uint8_t extractable = 0;

    for (xmlNode *child = node->children; child != nullptr; child = child->next) {
        if (is_named(child, "Module")) {
            module = content_of(child);
        } else if (is_named(child, "TokenLabel")) {
            token_label = content_of(child);
        } else if (is_named(child, "PIN")) {
            pin = content_of(child);
        } else if (is_named(child, "RequireBackup")) {
            backup_required = 1;
        } else if (is_named(child, "SkipPublicKey")) {
            keep_public_key = 0;
        } else if (is_named(child, "AllowExtraction")) {
            extractable = 1;
        }
    }

    hsm_repository *repository =
        hsm_repository_new(text_of(name), text_of(module), text_of(token_label), text_of(pin),
                           keep_public_key, extractable, backup_required);
    if (repository == nullptr) {
        vlm_log_error("[%s] unable to add %s repository: hsm_repository_new() failed", kTag,
                      name != nullptr ? text_of(name) : "-");
    } else {
        vlm_log_debug("[%s] added %s repository to repositorylist", kTag, text_of(name));
    }
    return repository;
}

}  // namespace

hsm_repository *parse_repository_list(const char *filename) {
    // No network; no external DTD or entity is loaded (no XML_PARSE_DTDLOAD,
    // no XML_PARSE_NOENT), so the file is the only thing read.
    xml_doc_ptr doc(xmlReadFile(filename, nullptr, XML_PARSE_NONET));
    if (doc == nullptr) {
        vlm_log_error("[%s] could not parse <RepositoryList>: xmlParseFile() failed", kTag);
        return nullptr;
    }
    xpath_context_ptr context(xmlXPathNewContext(doc.get()));
    if (context == nullptr) {
        vlm_log_error("[%s] could not parse <RepositoryList>: xmlXPathNewContext() failed", kTag);
        return nullptr;
    }
    xpath_object_ptr selected(xmlXPathEvalExpression(
        BAD_CAST "//Configuration/RepositoryList/Repository", context.get()));
    if (selected == nullptr) {
        vlm_log_error("[%s] could not parse <RepositoryList>: xmlXPathEvalExpression failed", kTag);
        return nullptr;
    }

    hsm_repository *list = nullptr;
    const xmlNodeSet *nodes = selected->nodesetval;
    const int count = nodes != nullptr ? nodes->nodeNr : 0;
    for (int i = 0; i < count; i++) {
        hsm_repository *repository = repository_from_node(nodes->nodeTab[i]);
        if (repository != nullptr) {
            repository->next = list;
            list = repository;
        }
    }
    return list;
}
