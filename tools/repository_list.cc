#include "tools/repository_list.h"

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

// One <Repository> element. Children are told apart by name alone, so a
// comment or attribute node never matches; the text is taken untrimmed and a
// later element of the same name replaces an earlier one.
hsm_repository *repository_from_node(xmlNode *node) {
    xml_text_ptr name(xmlGetProp(node, BAD_CAST "name"));
    xml_text_ptr module;
    xml_text_ptr token_label;
    xml_text_ptr pin;
    uint8_t backup_required = 0;
    uint8_t keep_public_key = 1;
    uint8_t extractable = 0;

    for (xmlNode *child = node->children; child != nullptr; child = child->next) {
        if (is_named(child, "Module")) {
            module.reset(xmlNodeGetContent(child));
        } else if (is_named(child, "TokenLabel")) {
            token_label.reset(xmlNodeGetContent(child));
        } else if (is_named(child, "PIN")) {
            pin.reset(xmlNodeGetContent(child));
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
    xml_doc_ptr doc(xmlParseFile(filename));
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
