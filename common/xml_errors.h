// libxml2's errors kept rather than printed: while a document is read,
// every error libxml2 raises on this thread goes to one handler that keeps
// the first of level error or worse, so that nothing reaches standard error
// (libxml2's own printer quotes the document) and the caller can say in
// one line where and what went wrong. Used by the importers and by the
// repository list's reader alike.
#ifndef VLM_COMMON_XML_ERRORS_H
#define VLM_COMMON_XML_ERRORS_H

#include <libxml/xmlerror.h>

#include <string>

namespace vlm {

// The first error of level XML_ERR_ERROR or worse that libxml2 raised while
// a document was read; warnings are not kept.
struct xml_error {
    bool seen = false;
    long line = 0;  // where the parser was, from 1; 0 when it does not say
    // libxml2's words on one line, without the excerpt of the document its
    // own printer would add.
    std::string message;
    bool out_of_memory = false;  // the error was seen but could not be kept
};

// The handler itself, for handlers set per parser or reader
// (xmlTextReaderSetStructuredErrorHandler); `context` is an xml_error.
void keep_first_xml_error(void *context, xmlErrorPtr error);

// For as long as it lives, the errors libxml2 raises on this thread go to
// keep_first_xml_error for `into`, and its plain messages nowhere; the
// thread's handlers are put back afterwards.
class xml_error_capture {
  public:
    explicit xml_error_capture(xml_error &into);
    ~xml_error_capture();
    xml_error_capture(const xml_error_capture &) = delete;
    xml_error_capture &operator=(const xml_error_capture &) = delete;

  private:
    xmlStructuredErrorFunc structured_;
    void *structured_context_;
    xmlGenericErrorFunc generic_;
    void *generic_context_;
};

}  // namespace vlm

#endif
