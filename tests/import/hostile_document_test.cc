// Documents that try to reach outside or to grow without bound, read as
// the policy and zone list readers read them (import_list.h): no file or
// network access for external entities and DTDs, and entity references,
// which the parser keeps, expand inside the importers only within their
// limits.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "objects/import_list.h"
#include "objects/policy_import.h"
#include "objects/zone_import.h"
#include "tests/import/import_test.h"

namespace import_test {
namespace {

// A TCP port on the loopback that counts the connections made to it and
// closes each at once, so that a client that does connect is not left
// waiting for an answer.
class listener {
  public:
    listener() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(bind(socket_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        EXPECT_EQ(listen(socket_, 16), 0);
        EXPECT_EQ(getsockname(socket_, reinterpret_cast<sockaddr *>(&address), &length), 0);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            pollfd waiting{socket_, POLLIN, 0};
            while (!stop_) {
                if (poll(&waiting, 1, 50) == 1) {
                    const int peer = accept(socket_, nullptr, nullptr);
                    if (peer >= 0) {
                        ++contacts_;
                        close(peer);
                    }
                }
            }
        });
    }
    ~listener() {
        stop_ = true;
        thread_.join();
        close(socket_);
    }
    std::string url(const char *path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int contacts() const { return contacts_; }

  private:
    int socket_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> contacts_{0};
    std::thread thread_;
};

// A policy list whose one policy describes itself with `description`,
// after a DOCTYPE with `declarations`.
std::string policy_list(const std::string &declarations, const std::string &description,
                        const std::string &doctype_tail = "") {
    return "<?xml version=\"1.0\"?>\n<!DOCTYPE PolicyList" + doctype_tail + " [\n" + declarations +
           "\n]>\n<PolicyList><Policy name=\"p\"><Description>" + description +
           "</Description><Denial><NSEC/></Denial><Zone><SOA><Serial>keep</Serial></SOA></Zone>"
           "</Policy></PolicyList>\n";
}

std::string repeated(const std::string &text, int times) {
    std::string result;
    for (int i = 0; i < times; ++i) result += text;
    return result;
}

class HostileDocument : public testing::Test {
  protected:
    // The stored description of policy "p", or "(none)".
    std::string stored_description() {
        policy_ptr policy(policy_new_get_by_name(c_, "p"));
        const char *text = policy != nullptr ? policy_description(policy.get()) : nullptr;
        return text != nullptr ? text : "(none)";
    }
    int import(const std::string &text) {
        return import_policy_list(c_, text.data(), text.size(), {}, nullptr);
    }

    std::unique_ptr<objects_test::test_database> database_ = objects_test::make_sqlite_database();
    const db_connection_t *c_ = database_->connection();
    vlm_test::TempDir dir_;
};

TEST_F(HostileDocument, ExternalEntitiesAndDtdsAreNeitherReadNorFetched) {
    const std::string secret = dir_.file("secret");
    vlm_test::write_file(secret, "SECRET-CONTENT");
    listener server;
    const std::string document =
        policy_list("<!ENTITY file SYSTEM \"file://" + secret + "\">\n" + "<!ENTITY web SYSTEM \"" +
                        server.url("/entity") + "\">\n" + "<!ENTITY % remote SYSTEM \"" +
                        server.url("/parameter") + "\">\n%remote;",
                    "before &file;&web; after", " SYSTEM \"" + server.url("/policies.dtd") + "\"");
    ASSERT_EQ(import(document), DB_OK);
    EXPECT_EQ(stored_description(), "before  after");
    EXPECT_EQ(server.contacts(), 0);
}

TEST_F(HostileDocument, EntitiesExpandWithinTheLimit) {
    ASSERT_EQ(import(policy_list("<!ENTITY org \"Example Net\">", "&org; signs &amp; serves")),
              DB_OK);
    EXPECT_EQ(stored_description(), "Example Net signs & serves");
}

// 150 KB of document that xmlNodeGetContent or xmlGetProp would turn into
// a gigabyte: the importers refuse the text instead of reading it.
TEST_F(HostileDocument, AQuadraticBlowupFailsTheImport) {
    const std::string big = "<!ENTITY big \"" + std::string(50000, 'x') + "\">";
    const std::string references = repeated("&big;", 20000);
    EXPECT_EQ(import(policy_list(big, references)), DB_ERROR);
    EXPECT_EQ(stored_description(), "(none)");

    document policy(policy_list(big, "d"));
    ASSERT_NE(policy.root(), nullptr);
    xmlNode *node = document::child(policy.root(), "Policy");
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(xmlSetProp(node, BAD_CAST "name", BAD_CAST references.c_str()) != nullptr, true);
    policy_ptr record(policy_new(c_));
    EXPECT_EQ(policy_create_from_xml(record.get(), node), 1);

    const std::string zone = "<?xml version=\"1.0\"?>\n<!DOCTYPE Zone [" + big + "]>\n" +
                             "<Zone name=\"z\"><SignerConfiguration>" + references +
                             "</SignerConfiguration></Zone>";
    document zone_document(zone);
    zone_ptr zone_record(zone_db_new(c_));
    EXPECT_EQ(zone_create_from_xml(zone_record.get(), zone_document.root()), 1);
    EXPECT_EQ(zone_db_signconf_path(zone_record.get()), nullptr);
}

// Nested entities that double at every level are refused by the parser
// itself; the limit is the importers' second line.
TEST_F(HostileDocument, ExponentialEntitiesDoNotParse) {
    std::string laughs = "<!ENTITY l0 \"lol\">";
    for (int level = 1; level <= 30; ++level) {
        const std::string below = "&l" + std::to_string(level - 1) + ";";
        laughs += "\n<!ENTITY l" + std::to_string(level) + " \"" + below + below + "\">";
    }
    EXPECT_EQ(import(policy_list(laughs, "&l30;")), DB_ERROR);
    EXPECT_EQ(stored_description(), "(none)");
}

}  // namespace
}  // namespace import_test
