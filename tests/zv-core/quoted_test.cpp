/*
 * Checks the two escape spellings of quoted text against a table of exact outputs, then feeds
 * every byte value through the JSON spelling and a real parser.
 */
#include "zv-core/quoted.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace zv::core {
namespace {

// Starts from a non-empty string, so each expected value also shows that the text already in the
// output is kept.
std::string quoted(std::string_view text, QuoteStyle style) {
    std::string out = "x=";
    append_quoted(out, text, style);
    return out;
}

TEST(Quoted, BothSpellingsOfEveryEscape) {
    struct Case {
        const char* name;
        std::string text;
        std::string json;
        std::string debug;
    };
    // The NUL text passes its length, 3, because a plain literal would end at "a". A cut sequence
    // of two bytes becomes one replacement character in JSON, not two.
    const Case kCases[] = {
        {"plain", "abc", R"(x="abc")", R"(x="abc")"},
        {"empty", "", R"(x="")", R"(x="")"},
        {"quote and backslash", "a\"b\\c", R"(x="a\"b\\c")", R"(x="a\"b\\c")"},
        {"line ends and tab", "\n\r\t", R"(x="\n\r\t")", R"(x="\n\r\t")"},
        {"backspace and form feed", "\b\f", R"(x="\b\f")", R"(x="\u{8}\u{c}")"},
        {"NUL", std::string("a\0b", 3), R"(x="a\u0000b")", R"(x="a\0b")"},
        {"other control", "\x01\x1f", R"(x="\u0001\u001f")", R"(x="\u{1}\u{1f}")"},
        {"DEL", "\x7f", "x=\"\x7f\"", R"(x="\u{7f}")"},
        {"UTF-8", "\xC3\xA9\xE2\x82\xAC", "x=\"\xC3\xA9\xE2\x82\xAC\"",
         "x=\"\xC3\xA9\xE2\x82\xAC\""},
        // JSON must stay valid UTF-8; the log's spelling keeps the bytes it was given.
        {"not UTF-8", "a\xFFz", "x=\"a\xEF\xBF\xBDz\"", "x=\"a\xFFz\""},
        {"cut sequence", "\xE2\x82", "x=\"\xEF\xBF\xBD\"", "x=\"\xE2\x82\""},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(quoted(c.text, QuoteStyle::Json), c.json) << c.name;
        EXPECT_EQ(quoted(c.text, QuoteStyle::Debug), c.debug) << c.name;
    }
}

// Whatever the bytes, the JSON spelling reads back as a JSON string.
TEST(Quoted, JsonReadsBackForEveryByte) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    std::string out;
    append_json_string(out, all);
    // With exceptions off, a parse failure gives a discarded value, which the next line tests.
    const auto parsed = nlohmann::json::parse(out, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded());
    const std::string back = parsed.get<std::string>();
    // Only ASCII can come back unchanged: in rising order, bytes 128 to 255 never form valid
    // UTF-8, as 0xC3 follows 0xC2 where a continuation byte is needed.
    EXPECT_EQ(back.substr(0, 128), all.substr(0, 128));
}

}  // namespace
}  // namespace zv::core
