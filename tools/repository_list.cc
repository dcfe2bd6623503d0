/*
 * Turns the XML repository list into the library's linked list of hsm_repository.
 * read_repository_list reads the file through checked_file, parses it from memory with libxml2 (no
 * network, no entity substitution, messages captured rather than printed), selects the Repository
 * elements by XPath and builds one repository from each with repository_from_node, putting each at
 * the front. Every element or attribute text is first sized by text_fits, so a few entity
 * references cannot expand into a huge read. A PIN comes from the list or from a PIN file beside
 * it, and forget_repository_pins wipes the PINs once the library has opened the tokens.
 */
#include "tools/repository_list.h"

#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "common/log.h"
#include "common/owned.h"
#include "common/xml_errors.h"
#include "hsm/owners.h"
#include "tools/checked_file.h"
#include "tools/secret.h"

namespace {

// Prefix of every log line written here.
constexpr const char *kTag = "parser";

// xmlFree is a variable of libxml2, not a function an owner can name.
void free_xml_text(xmlChar *text) {
    xmlFree(text);
}

using xml_doc_ptr = vlm::owned<xmlDoc, xmlFreeDoc>;
using xpath_context_ptr = vlm::owned<xmlXPathContext, xmlXPathFreeContext>;
using xpath_object_ptr = vlm::owned<xmlXPathObject, xmlXPathFreeObject>;
using xml_text_ptr = vlm::owned<xmlChar, free_xml_text>;
using keyport::repository_ptr;

const char *text_of(const xml_text_ptr &text) {
    return reinterpret_cast<const char *>(text.get());
}

// printf into one line of text.
std::string format_line(const char *pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format_line(const char *pattern, ...) {
    // vsnprintf cuts the text at 4095 bytes, so a longer message is returned truncated rather than
    // failing.
    char line[4096];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(line, sizeof line, pattern, args);
    va_end(args);
    return line;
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
    // Nested entity references recurse here; nesting deeper than 64 levels is refused, which
    // bounds the recursion.
    if (depth > kMaxTextDepth) return false;
    for (const xmlNode *node = first; node != nullptr; node = node->next) {
        // Each node costs 1, plus the length of its text for text and CDATA: a text node "abc"
        // costs 4 of the 65536-byte budget.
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
            // A reference is charged for its entity's whole content each time it appears: a
            // 1000-byte entity referenced 100 times costs about 100100 and fails.
            const xmlEntity *entity = xmlGetDocEntity(node->doc, node->name);
            below = entity != nullptr ? entity->children : nullptr;
        }
        if (below != nullptr && !text_fits(below, budget, depth + 1)) return false;
    }
    return true;
}

xml_text_ptr content_of(const xmlNode *node) {
    size_t budget = kMaxTextBytes;
    // Only what lies below the element is counted; a text over budget gives nullptr, the same as a
    // missing element.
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

std::string trimmed(const char *text) {
    std::string value = text != nullptr ? text : "";
    // "  1234\n" becomes "1234"; text made only of blanks becomes "".
    const size_t start = value.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) return "";
    const size_t end = value.find_last_not_of(" \t\r\n");
    return value.substr(start, end - start + 1);
}

// A PIN file's path as written, relative to the list's folder.
std::string beside_list(const std::string &list_path, const std::string &path) {
    // With list "/etc/x/conf.xml", "pin" becomes "/etc/x/pin"; with list "conf.xml" (no slash) it
    // stays "pin"; an absolute path is kept.
    if (path.empty() || path.front() == '/') return path;
    const size_t slash = list_path.rfind('/');
    return slash == std::string::npos ? path : list_path.substr(0, slash + 1) + path;
}

// One <Repository> element, or nullptr (with *error set when the list must
// be refused). Children are told apart by name alone, so a comment or
// attribute node never matches; the text is taken untrimmed and a later
// element of the same name replaces an earlier one.
hsm_repository *repository_from_node(xmlNode *node, const std::string &list_path,
                                     std::string *error) {
    xml_text_ptr name(attribute_of(node, "name"));
    xml_text_ptr module;
    xml_text_ptr token_label;
    xml_text_ptr pin;
    xml_text_ptr pin_file;
    // Defaults are no backup, public key kept, not extractable; the mere presence of a flag
    // element flips one, whatever its content.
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
        } else if (is_named(child, "PINFile")) {
            pin_file = content_of(child);
        } else if (is_named(child, "RequireBackup")) {
            backup_required = 1;
        } else if (is_named(child, "SkipPublicKey")) {
            keep_public_key = 0;
        } else if (is_named(child, "AllowExtraction")) {
            extractable = 1;
        }
    }

    // "-" is only for messages; a nameless repository still passes a null name to
    // hsm_repository_new.
    const char *shown_name = name != nullptr ? text_of(name) : "-";
    secret::text pin_from_file;
    if (pin_file != nullptr) {
        if (pin != nullptr) {
            *error = format_line(
                "repository \"%s\" has both <PIN> and <PINFile>: which one is "
                "meant cannot be told",
                shown_name);
            return nullptr;
        }
        checked_file::failure why;
        // The path is trimmed so that blanks or newlines around it in the element do not become
        // part of the file name.
        auto read = checked_file::read_secret(beside_list(list_path, trimmed(text_of(pin_file))),
                                              "PIN file", why);
        if (!read) {
            *error = format_line("repository \"%s\": %s", shown_name,
                                 checked_file::failure_words(why).c_str());
            return nullptr;
        }
        // The PIN lives in locked pages that are wiped when pin_from_file leaves scope, after
        // hsm_repository_new has been called.
        pin_from_file = std::move(*read);
    }
    // With neither element, text_of yields nullptr, so the repository is made without a PIN.
    const char *pin_text = pin_file != nullptr ? pin_from_file.c_str() : text_of(pin);

    hsm_repository *repository =
        hsm_repository_new(text_of(name), text_of(module), text_of(token_label), pin_text,
                           keep_public_key, extractable, backup_required);
    // libxml's buffer of an inline PIN is zeroed before its owner frees it.
    if (pin != nullptr) explicit_bzero(pin.get(), static_cast<size_t>(xmlStrlen(pin.get())));
    // This failure leaves *error empty, so the caller skips the repository and goes on with the
    // rest.
    if (repository == nullptr) {
        vlm_log_error("[%s] unable to add %s repository: hsm_repository_new() failed", kTag,
                      shown_name);
    } else {
        vlm_log_debug("[%s] added %s repository to repositorylist", kTag, text_of(name));
    }
    return repository;
}

}  // namespace

hsm_repository *read_repository_list(const char *filename, std::string *error) {
    // Cleared first: the caller and the loop below take a non-empty error as refusal of the whole
    // list.
    error->clear();
    checked_file::failure why;
    const std::optional<std::string> text =
        checked_file::read_document(filename, "repository list", checked_file::kDocumentLimit, why);
    if (!text) {
        *error = checked_file::failure_words(why);
        return nullptr;
    }
    vlm::xml_error xml_failure;
    // While capture is alive, libxml2's messages go into xml_failure instead of stderr.
    vlm::xml_error_capture capture(xml_failure);
    // No network; no external DTD or entity is loaded (no XML_PARSE_DTDLOAD,
    // no XML_PARSE_NOENT), so the file is the only thing read.
    xml_doc_ptr doc(xmlReadMemory(text->data(), static_cast<int>(text->size()), filename, nullptr,
                                  XML_PARSE_NONET));
    // Returns nullptr so each step can return it directly; the message carries the parser's line
    // and words when one was captured.
    auto parse_failure = [&](const char *step) {
        vlm_log_error("[%s] could not parse <RepositoryList>: %s failed", kTag, step);
        *error = !xml_failure.seen ? format_line("%s: %s failed", filename, step)
                 : xml_failure.out_of_memory
                     ? format_line("%s:%ld: out of memory", filename, xml_failure.line)
                     : format_line("%s:%ld: %s", filename, xml_failure.line,
                                   xml_failure.message.c_str());
        return nullptr;
    };
    if (doc == nullptr) return parse_failure("xmlParseFile()");
    xpath_context_ptr context(xmlXPathNewContext(doc.get()));
    if (context == nullptr) return parse_failure("xmlXPathNewContext()");
    xpath_object_ptr selected(xmlXPathEvalExpression(
        BAD_CAST "//Configuration/RepositoryList/Repository", context.get()));
    if (selected == nullptr) return parse_failure("xmlXPathEvalExpression");

    repository_ptr list;
    const xmlNodeSet *nodes = selected->nodesetval;
    // An empty selection may have no node set; a count of 0 ends with nullptr and an empty error.
    const int count = nodes != nullptr ? nodes->nodeNr : 0;
    for (int i = 0; i < count; i++) {
        hsm_repository *repository = repository_from_node(nodes->nodeTab[i], filename, error);
        // Returning here lets list free the repositories already built.
        if (!error->empty()) return nullptr;
        if (repository != nullptr) {
            // Prepending reverses order: document A, B, C gives the list C, B, A.
            repository->next = list.release();
            list.reset(repository);
        }
    }
    return list.release();
}

hsm_repository *parse_repository_list(const char *filename) {
    std::string error;
    hsm_repository *list = read_repository_list(filename, &error);
    // The error is logged only; callers of this form see just the list or nullptr.
    if (!error.empty()) vlm_log_error("[%s] %s", kTag, error.c_str());
    return list;
}

void forget_repository_pins(hsm_repository *list) {
    for (hsm_repository *repository = list; repository != nullptr; repository = repository->next) {
        // Repositories without a PIN are skipped; a freed PIN is set to nullptr, so a second call
        // skips it too.
        if (repository->pin == nullptr) continue;
        explicit_bzero(repository->pin, std::strlen(repository->pin));
        std::free(repository->pin);
        repository->pin = nullptr;
    }
}
