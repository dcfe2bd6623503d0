#include "tools/repository_list.h"

#include <memory>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include "common/log.h"

namespace {

constexpr const char *kTag = "parser";

struct XmlFree {
    void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
    void operator()(xmlXPathContext *context) const { xmlXPathFreeContext(context); }
    void operator()(xmlXPathObject *object) const { xmlXPathFreeObject(object); }
    void operator()(xmlChar *text) const { xmlFree(text); }
};
using XmlDoc = std::unique_ptr<xmlDoc, XmlFree>;
using XmlXPathContext = std::unique_ptr<xmlXPathContext, XmlFree>;
using XmlXPathObject = std::unique_ptr<xmlXPathObject, XmlFree>;
using XmlText = std::unique_ptr<xmlChar, XmlFree>;

const char *text_of(const XmlText &text) {
    return reinterpret_cast<const char *>(text.get());
}

bool is_named(const xmlNode *node, const char *name) {
    return node->name != nullptr && xmlStrEqual(node->name, BAD_CAST name);
}

// One <Repository> element. Children are told apart by name alone, so a
// comment or attribute node never matches; the text is taken untrimmed and a
// later element of the same name replaces an earlier one.
hsm_repository *repository_from_node(xmlNode *node) {
    XmlText name(xmlGetProp(node, BAD_CAST "name"));
    XmlText module;
    XmlText token_label;
    XmlText pin;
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
                      name ? text_of(name) : "-");
    } else {
        vlm_log_debug("[%s] added %s repository to repositorylist", kTag, text_of(name));
    }
    return repository;
}

}  // namespace

hsm_repository *parse_repository_list(const char *filename) {
    XmlDoc doc(xmlParseFile(filename));
    if (!doc) {
        vlm_log_error("[%s] could not parse <RepositoryList>: xmlParseFile() failed", kTag);
        return nullptr;
    }
    XmlXPathContext context(xmlXPathNewContext(doc.get()));
    if (!context) {
        vlm_log_error("[%s] could not parse <RepositoryList>: xmlXPathNewContext() failed", kTag);
        return nullptr;
    }
    XmlXPathObject selected(xmlXPathEvalExpression(
        BAD_CAST "//Configuration/RepositoryList/Repository", context.get()));
    if (!selected) {
        vlm_log_error("[%s] could not parse <RepositoryList>: xmlXPathEvalExpression failed", kTag);
        return nullptr;
    }

    hsm_repository *list = nullptr;
    const xmlNodeSet *nodes = selected->nodesetval;
    const int count = nodes ? nodes->nodeNr : 0;
    for (int i = 0; i < count; i++) {
        hsm_repository *repository = repository_from_node(nodes->nodeTab[i]);
        if (repository != nullptr) {
            repository->next = list;
            list = repository;
        }
    }
    return list;
}
