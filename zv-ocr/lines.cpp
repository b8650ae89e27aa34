#include "zv-ocr/lines.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "zv-core/quoted.h"
#include "zv-core/unicode.h"

namespace zv::ocr {

void write_json_float(std::string& out, float value) {
    char buf[32];
    const auto done = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, done.ptr);
}

namespace {

bool finite_box(const OcrWord& w) {
    return std::isfinite(w.x) && std::isfinite(w.y) && std::isfinite(w.w) && std::isfinite(w.h);
}

// A strict reader of the stored form. Skipped values nest at most this deep.
constexpr int kMaxSkipDepth = 64;

class Reader {
public:
    explicit Reader(std::string_view text) : m_text(text) {}

    std::expected<std::vector<OcrLine>, std::string> read_all() {
        std::vector<OcrLine> lines;
        skip_ws();
        if (!eat('[')) return fail("expected an array");
        skip_ws();
        if (!eat(']')) {
            for (;;) {
                auto line = read_line();
                if (!line) return std::unexpected(line.error());
                lines.push_back(std::move(*line));
                skip_ws();
                if (eat(']')) break;
                if (!eat(',')) return fail("expected ',' or ']'");
                skip_ws();
            }
        }
        skip_ws();
        if (m_pos != m_text.size()) return fail("trailing characters");
        return lines;
    }

private:
    std::unexpected<std::string> fail(std::string_view what) const {
        return std::unexpected(std::string(what) + " at " + std::to_string(m_pos));
    }
    void skip_ws() {
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++m_pos;
        }
    }
    bool eat(char c) {
        if (m_pos < m_text.size() && m_text[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }
    bool peek(char c) const { return m_pos < m_text.size() && m_text[m_pos] == c; }

    std::optional<std::uint32_t> hex4() {
        if (m_text.size() - m_pos < 4) return std::nullopt;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = m_text[m_pos++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= std::uint32_t(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= std::uint32_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= std::uint32_t(c - 'A' + 10);
            else
                return std::nullopt;
        }
        return v;
    }

    std::expected<std::string, std::string> read_string() {
        if (!eat('"')) return fail("expected a string");
        std::string out;
        for (;;) {
            if (m_pos >= m_text.size()) return fail("unterminated string");
            const char c = m_text[m_pos++];
            if (c == '"') break;
            if (static_cast<unsigned char>(c) < 0x20) return fail("control character in string");
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (m_pos >= m_text.size()) return fail("unterminated escape");
            const char e = m_text[m_pos++];
            switch (e) {
                case '"':
                    out.push_back('"');
                    break;
                case '\\':
                    out.push_back('\\');
                    break;
                case '/':
                    out.push_back('/');
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'u': {
                    auto hi = hex4();
                    if (!hi) return fail("bad \\u escape");
                    char32_t cp = *hi;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (!eat('\\') || !eat('u')) return fail("lone surrogate");
                        auto lo = hex4();
                        if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return fail("lone surrogate");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        return fail("lone surrogate");
                    }
                    core::append_utf8(out, cp);
                    break;
                }
                default:
                    return fail("bad escape");
            }
        }
        if (!core::is_valid_utf8(out)) return fail("invalid UTF-8 in string");
        return out;
    }

    // A JSON number's extent, checked against the JSON grammar.
    std::expected<std::string_view, std::string> number_text() {
        const std::size_t start = m_pos;
        auto digits = [&] {
            const std::size_t s = m_pos;
            while (m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') ++m_pos;
            return m_pos - s;
        };
        eat('-');
        if (eat('0')) {
        } else if (digits() == 0) {
            return fail("expected a number");
        }
        if (eat('.') && digits() == 0) return fail("bad number");
        if (peek('e') || peek('E')) {
            ++m_pos;
            if (!eat('+')) eat('-');
            if (digits() == 0) return fail("bad number");
        }
        return m_text.substr(start, m_pos - start);
    }

    std::expected<float, std::string> read_float() {
        auto text = number_text();
        if (!text) return std::unexpected(text.error());
        float v = 0;
        const auto done = std::from_chars(text->data(), text->data() + text->size(), v);
        if (done.ec == std::errc::result_out_of_range) {
            // Beyond the float range: the nearest float is infinite or zero.
            const double d = std::strtod(std::string(*text).c_str(), nullptr);
            return static_cast<float>(d);
        }
        if (done.ec != std::errc()) return fail("bad number");
        return v;
    }

    std::expected<void, std::string> skip_value(int depth) {
        if (depth > kMaxSkipDepth) return fail("nested too deeply");
        skip_ws();
        if (m_pos >= m_text.size()) return fail("expected a value");
        const char c = m_text[m_pos];
        if (c == '"') {
            auto s = read_string();
            if (!s) return std::unexpected(s.error());
            return {};
        }
        if (c == '[' || c == '{') {
            const bool object = c == '{';
            const char close = object ? '}' : ']';
            ++m_pos;
            skip_ws();
            if (eat(close)) return {};
            for (;;) {
                skip_ws();
                if (object) {
                    auto key = read_string();
                    if (!key) return std::unexpected(key.error());
                    skip_ws();
                    if (!eat(':')) return fail("expected ':'");
                }
                if (auto v = skip_value(depth + 1); !v) return v;
                skip_ws();
                if (eat(close)) return {};
                if (!eat(',')) return fail("expected ','");
            }
        }
        for (std::string_view word : {"true", "false", "null"}) {
            if (m_text.substr(m_pos, word.size()) == word) {
                m_pos += word.size();
                return {};
            }
        }
        auto n = number_text();
        if (!n) return std::unexpected(n.error());
        return {};
    }

    // Walks one object, handing each key to `field` (which reads its value and answers false for
    // a key it does not know, to be skipped).
    template <typename Field>
    std::expected<void, std::string> read_object(Field&& field) {
        skip_ws();
        if (!eat('{')) return fail("expected an object");
        skip_ws();
        if (eat('}')) return {};
        for (;;) {
            skip_ws();
            auto key = read_string();
            if (!key) return std::unexpected(key.error());
            skip_ws();
            if (!eat(':')) return fail("expected ':'");
            skip_ws();
            auto known = field(*key);
            if (!known) return std::unexpected(known.error());
            if (!*known) {
                if (auto s = skip_value(1); !s) return s;
            }
            skip_ws();
            if (eat('}')) return {};
            if (!eat(',')) return fail("expected ',' or '}'");
        }
    }

    std::expected<OcrWord, std::string> read_word() {
        OcrWord word;
        unsigned seen = 0;
        auto done = read_object([&](const std::string& key) -> std::expected<bool, std::string> {
            static constexpr std::string_view kKeys[] = {"text", "x", "y", "w", "h"};
            for (unsigned i = 0; i < 5; ++i) {
                if (key != kKeys[i]) continue;
                if (seen & (1u << i)) return fail("duplicate key");
                seen |= 1u << i;
                if (i == 0) {
                    auto s = read_string();
                    if (!s) return std::unexpected(s.error());
                    word.text = std::move(*s);
                    return true;
                }
                auto v = read_float();
                if (!v) return std::unexpected(v.error());
                float* slots[] = {nullptr, &word.x, &word.y, &word.w, &word.h};
                *slots[i] = *v;
                return true;
            }
            return false;
        });
        if (!done) return std::unexpected(done.error());
        if (seen != 0x1f) return fail("word without all of its keys");
        return word;
    }

    std::expected<OcrLine, std::string> read_line() {
        OcrLine line;
        bool has_text = false;
        bool has_words = false;
        auto done = read_object([&](const std::string& key) -> std::expected<bool, std::string> {
            if (key == "text") {
                if (has_text) return fail("duplicate key");
                has_text = true;
                auto s = read_string();
                if (!s) return std::unexpected(s.error());
                line.text = std::move(*s);
                return true;
            }
            if (key == "words") {
                if (has_words) return fail("duplicate key");
                has_words = true;
                if (!eat('[')) return fail("expected an array");
                skip_ws();
                if (eat(']')) return true;
                for (;;) {
                    auto word = read_word();
                    if (!word) return std::unexpected(word.error());
                    line.words.push_back(std::move(*word));
                    skip_ws();
                    if (eat(']')) return true;
                    if (!eat(',')) return fail("expected ',' or ']'");
                }
            }
            return false;
        });
        if (!done) return std::unexpected(done.error());
        if (!has_text || !has_words) return fail("line without text or words");
        return line;
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
};

}  // namespace

void write_ocr_line(std::string& out, const OcrLine& line) {
    out += "{\"text\":";
    core::append_json_string(out, line.text);
    out += ",\"words\":[";
    bool first = true;
    for (const OcrWord& w : line.words) {
        if (!finite_box(w)) continue;
        if (!first) out.push_back(',');
        first = false;
        out += "{\"text\":";
        core::append_json_string(out, w.text);
        out += ",\"x\":";
        write_json_float(out, w.x);
        out += ",\"y\":";
        write_json_float(out, w.y);
        out += ",\"w\":";
        write_json_float(out, w.w);
        out += ",\"h\":";
        write_json_float(out, w.h);
        out.push_back('}');
    }
    out += "]}";
}

std::string serialize_ocr_lines(const std::vector<OcrLine>& lines) {
    std::string out = "[";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out.push_back(',');
        write_ocr_line(out, lines[i]);
    }
    out.push_back(']');
    return out;
}

std::expected<std::vector<OcrLine>, std::string> deserialize_ocr_lines(std::string_view text) {
    return Reader(text).read_all();
}

}  // namespace zv::ocr
