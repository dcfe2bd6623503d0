// keyportctl's JSON output: a writer that streams one document to a FILE,
// indented two spaces a level, so that a listing of 100,000 zones never
// sits in memory whole.
//
// Texts are written as valid JSON whatever they hold: quotes, backslashes
// and control characters are escaped, and bytes that are not UTF-8 (a
// database text can hold anything) become U+FFFD, so that a strict parser
// never refuses the document.
#ifndef VLM_TOOLS_KEYPORTCTL_JSON_H
#define VLM_TOOLS_KEYPORTCTL_JSON_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace keyportctl {

// The JSON string literal of text, quotes included.
std::string json_quote(std::string_view text);

class json_writer {
  public:
    explicit json_writer(std::FILE *out) : out_(out) {}
    json_writer(const json_writer &) = delete;
    json_writer &operator=(const json_writer &) = delete;

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // The member name of the next value; only inside an object.
    void key(std::string_view name);

    void value(std::string_view text);
    // NULL writes null.
    void value(const char *text);
    void value(int64_t number);
    void value(uint64_t number);
    void value(uint32_t number) { value(static_cast<uint64_t>(number)); }
    void value(int number) { value(static_cast<int64_t>(number)); }
    void value(bool flag);
    void null();
    // A member: its name, then its value.
    template <class T>
    void member(std::string_view name, const T &v) {
        key(name);
        value(v);
    }

    // Ends the document with a line feed once every container is closed.
    void finish();

  private:
    // Comma and line break before a value or member of the open container.
    void next_item();
    void open(char bracket);
    void close(char bracket);

    std::FILE *out_;
    // One entry per open container: whether it has an item yet.
    std::vector<bool> has_items_;
    bool after_key_ = false;
};

}  // namespace keyportctl

#endif
