#pragma once
// The writer of the settings document's text: pretty-printed JSON with two-space indentation, or
// the same without any white space for the compact form the pages receive. Strings are written
// as UTF-8 with the short escapes; ill-formed UTF-8 becomes U+FFFD, so the text always reads back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::core::config_detail {

class JsonWriter {
public:
    explicit JsonWriter(bool pretty);

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }

    void key(std::string_view k);
    void string(std::string_view s);
    void boolean(bool b);
    void null();
    void number(std::int64_t v);

    std::string take() { return std::move(m_out); }

private:
    void newline();
    void before_value();
    void open(char c);
    void close(char c);
    void quoted(std::string_view s);

    std::string m_out;
    bool m_pretty;
    std::vector<bool> m_nonempty;  // per open object or array: whether it has members yet
    bool m_after_key = false;
};

}  // namespace zv::core::config_detail
