/*
 * Keeps libxml2's first error of level error or worse in an xml_error and silences its plain
 * messages while an xml_error_capture lives; the destructor restores the thread's earlier
 * handlers.
 */
#include "common/xml_errors.h"

#include <libxml/globals.h>

#include <new>
#include <string_view>

namespace vlm {

namespace {

// Swallows libxml2's plain messages so nothing is printed.
void ignore_generic_error(void *, const char *, ...) {}

}  // namespace

void keep_first_xml_error(void *context, xmlErrorPtr error) {
    xml_error &first = *static_cast<xml_error *>(context);
    // Later errors and warnings are dropped, so the first real error is kept.
    if (first.seen || error == nullptr || error->level < XML_ERR_ERROR) return;
    first.seen = true;
    first.line = error->line;
    // libxml2's message is one line; whatever follows a line break would be
    // the document quoted.
    std::string_view message = error->message != nullptr ? error->message : "";
    message = message.substr(0, message.find('\n'));
    while (!message.empty() && (message.back() == ' ' || message.back() == '\t' ||
                                message.back() == '\r' || message.back() == '\n')) {
        message.remove_suffix(1);
    }
    // No exception may cross libxml2's frames.
    try {
        // A message left empty by trimming falls back to "XML error " followed by the code.
        first.message =
            !message.empty() ? std::string(message) : "XML error " + std::to_string(error->code);
    } catch (const std::bad_alloc &) {
        // seen stays true while message stays empty.
        first.out_of_memory = true;
    }
}

// The current handlers and their contexts are saved first so that the destructor can put them
// back.
xml_error_capture::xml_error_capture(xml_error &into)
    : structured_(xmlStructuredError),
      structured_context_(xmlStructuredErrorContext),
      generic_(xmlGenericError),
      generic_context_(xmlGenericErrorContext) {
    xmlSetStructuredErrorFunc(&into, keep_first_xml_error);
    xmlSetGenericErrorFunc(nullptr, ignore_generic_error);
}

xml_error_capture::~xml_error_capture() {
    xmlSetStructuredErrorFunc(structured_context_, structured_);
    xmlSetGenericErrorFunc(generic_context_, generic_);
}

}  // namespace vlm
