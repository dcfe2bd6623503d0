// What the list importer reports of a document libxml2 cannot read: the
// parser's first error and its line, taken by the importer's own handler,
// with nothing written to standard error by libxml2 and the thread's error
// handlers left as they were.
#include <gtest/gtest.h>
#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <unistd.h>

#include <cstdio>
#include <fcntl.h>
#include <string>

#include "objects/import_list.h"
#include "tests/import/import_test.h"

namespace import_test {
namespace {

// Everything written to file descriptor 2 while it lives, libxml2's default
// handler included.
class stderr_capture {
  public:
    stderr_capture() : path_(dir_.file("stderr")) {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        const int file = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(file, 0);
        dup2(file, STDERR_FILENO);
        close(file);
    }
    ~stderr_capture() { restore(); }
    // What was written; standard error is restored first.
    std::string text() {
        restore();
        return vlm_test::read_file(path_);
    }

  private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    vlm_test::TempDir dir_;
    std::string path_;
    int saved_ = -1;
};

constexpr const char *kPolicyTail =
    "</Description><Denial><NSEC/></Denial><Zone><SOA><Serial>keep</Serial></SOA></Zone>"
    "</Policy>\n</KASP>\n";

class DocumentError : public testing::Test {
  protected:
    std::unique_ptr<objects_test::test_database> database_ = objects_test::make_sqlite_database();
    const db_connection_t *c_ = database_->connection();
};

TEST_F(DocumentError, TheFirstErrorAndItsLineWithoutAWordOnStandardError) {
    // Past libxml2's limit for one text node (10 MB without XML_PARSE_HUGE).
    const std::string huge(50 * 1024 * 1024, 'x');
    const struct {
        const char *what;
        std::string document;
        const char *reason;
        long line;
    } cases[] = {
        {"a 50 MB description", "<KASP>\n<Policy name=\"p\">\n<Description>" + huge + kPolicyTail,
         "xmlSAX2Characters: huge text node", 3},
        {"an end tag that does not match",
         "<KASP>\n<Policy name=\"p\">\n<Description>d</Descr>" + std::string(kPolicyTail),
         "Opening and ending tag mismatch: Description line 3 and Descr", 3},
        {"a control character, written as such",
         "<KASP>\n\n<Policy name=\"p\"><Description>\x01" + std::string(kPolicyTail),
         "PCDATA invalid Char value 1", 3},
        {"a control character, written as a reference",
         "<KASP>\n<Policy name=\"p\"><Description>&#1;" + std::string(kPolicyTail),
         "xmlParseCharRef: invalid xmlChar value 1", 2},
        {"a document cut short", "<KASP>\n<Policy name=\"p\"><Description>d", nullptr, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        import_report report;
        stderr_capture err;
        const int status =
            import_policy_list(c_, c.document.data(), c.document.size(), {}, &report);
        EXPECT_EQ(err.text(), "");
        EXPECT_EQ(status, DB_ERROR);
        ASSERT_TRUE(report.failed);
        EXPECT_EQ(report.failure.position, 0u);
        EXPECT_EQ(report.failure.line, c.line);
        if (c.reason != nullptr) {
            EXPECT_EQ(report.failure.why.reason, c.reason);
        }
        // One line, and no part of the document.
        EXPECT_FALSE(report.failure.why.reason.empty());
        EXPECT_EQ(report.failure.why.reason.find('\n'), std::string::npos);
        EXPECT_EQ(report.failure.why.reason.find("xxxx"), std::string::npos);
        EXPECT_EQ(report.failure.why.reason.find("<Description>"), std::string::npos);
    }
}

int thread_handler_calls = 0;
void count_call(void *, xmlErrorPtr) {
    ++thread_handler_calls;
}

// A host's own handler neither hears the list's errors nor loses its place.
TEST_F(DocumentError, TheThreadsHandlerIsLeftAsItWas) {
    xmlSetStructuredErrorFunc(nullptr, count_call);
    thread_handler_calls = 0;
    const std::string broken = "<KASP>\n<Policy name=\"p\"><Description>d</Descr>";
    walk_list_document(
        broken.data(), broken.size(), "Policy", [](xmlNode *, void *) { return DB_OK; }, nullptr);
    EXPECT_EQ(thread_handler_calls, 0);
    EXPECT_EQ(xmlStructuredError, count_call);
    const std::string also_broken = "<a></b>";
    xmlDocPtr doc = xmlReadMemory(also_broken.data(), static_cast<int>(also_broken.size()), nullptr,
                                  nullptr, XML_PARSE_NONET);
    EXPECT_EQ(doc, nullptr);
    xmlFreeDoc(doc);
    EXPECT_GT(thread_handler_calls, 0);
    xmlSetStructuredErrorFunc(nullptr, nullptr);
}

}  // namespace
}  // namespace import_test
