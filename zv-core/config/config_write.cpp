// The written form of the settings document: every member of every record, in declaration order
// (the records' field tables in config_records.cpp), as pretty-printed JSON with two-space
// indentation and no line break after the final "}" (or the same without any white space for the
// compact form the pages receive).

#include <fmt/format.h>

#include <iterator>

#include "zv-core/config/config.h"
#include "zv-core/config/config_decode.h"
#include "zv-core/config/json_writer.h"
#include "zv-core/unicode.h"

namespace zv::core {

namespace config_detail {

namespace {

// The written document of the defaults is about 3 KB.
constexpr std::size_t kInitialTextCapacity = 4096;

}  // namespace

JsonWriter::JsonWriter(bool pretty) : m_pretty(pretty) { m_out.reserve(kInitialTextCapacity); }

void JsonWriter::key(std::string_view k) {
    if (m_nonempty.back()) m_out += ',';
    m_nonempty.back() = true;
    newline();
    quoted(k);
    m_out += m_pretty ? ": " : ":";
    m_after_key = true;
}

void JsonWriter::string(std::string_view s) {
    before_value();
    quoted(s);
}

void JsonWriter::boolean(bool b) {
    before_value();
    m_out += b ? "true" : "false";
}

void JsonWriter::null() {
    before_value();
    m_out += "null";
}

void JsonWriter::number(std::int64_t v) {
    before_value();
    fmt::format_to(std::back_inserter(m_out), "{}", v);
}

void JsonWriter::newline() {
    if (!m_pretty) return;
    m_out += '\n';
    m_out.append(2 * m_nonempty.size(), ' ');
}

void JsonWriter::before_value() {
    if (m_after_key) {
        m_after_key = false;
        return;
    }
    if (m_nonempty.empty()) return;  // the document itself
    if (m_nonempty.back()) m_out += ',';
    m_nonempty.back() = true;
    newline();
}

void JsonWriter::open(char c) {
    before_value();
    m_out += c;
    m_nonempty.push_back(false);
}

void JsonWriter::close(char c) {
    const bool had_members = m_nonempty.back();
    m_nonempty.pop_back();
    if (had_members) newline();
    m_out += c;
}

// A quotation mark and backslash are escaped, the five short control escapes are used, the other
// characters below U+0020 become \u00xx; everything else is written as UTF-8.
void JsonWriter::quoted(std::string_view s) {
    m_out += '"';
    std::size_t pos = 0;
    while (pos < s.size()) {
        const auto b = static_cast<unsigned char>(s[pos]);
        if (b >= 0x80) {
            append_utf8(m_out, next_scalar(s, pos));
            continue;
        }
        ++pos;
        switch (b) {
            case '"':
                m_out += "\\\"";
                break;
            case '\\':
                m_out += "\\\\";
                break;
            case '\b':
                m_out += "\\b";
                break;
            case '\t':
                m_out += "\\t";
                break;
            case '\n':
                m_out += "\\n";
                break;
            case '\f':
                m_out += "\\f";
                break;
            case '\r':
                m_out += "\\r";
                break;
            default:
                if (b < 0x20) {
                    fmt::format_to(std::back_inserter(m_out), "\\u{:04x}", b);
                } else {
                    m_out += static_cast<char>(b);
                }
        }
    }
    m_out += '"';
}

}  // namespace config_detail

std::string serialize_config(const Config& c, ConfigLayout layout) {
    config_detail::JsonWriter w(layout == ConfigLayout::Pretty);
    config_detail::write_config(w, c);
    return w.take();
}

}  // namespace zv::core
