/*
 * Checks the parsing of what arrives from a phone before any image is decoded: the request head,
 * header values, names to be cleaned, decimal numbers and the first bytes of an image. The head
 * parser is fed whole byte strings and must tell a head that needs more bytes from one that no
 * further byte can mend. The text helpers follow on from it: a header value is decoded first and
 * then cleaned and cut. Most tests are tables in which neighbouring rows sit on either side of a
 * rule.
 */
#include "zv-phone/http_head.h"

#include <gtest/gtest.h>

#include <string>

#include "zv-phone/crypto.h"

namespace zv::phone {
namespace {

// Gives header lines without the empty line that ends a head, so the caller adds the last "\r\n".
std::string fields(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += "X-F" + std::to_string(i) + ": v\r\n";
    return out;
}

TEST(RequestHead, TellsCompleteIncompleteAndMalformedHeads) {
    struct Case {
        const char* name;
        std::string bytes;
        HeadState state;
    };
    // Incomplete means that the bytes so far may still become a valid head: after "GET /
    // HTTP/1.1\r" the LF can follow. Malformed is final, as for the 49th field, a space before the
    // colon or a folded line. The row with a NUL gives its length, 24, because a plain literal
    // would end at the NUL and leave an unfinished head.
    const Case kCases[] = {
        {"plain GET", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", HeadState::Complete},
        {"lines ended by LF alone", "GET / HTTP/1.1\nHost: a\n\n", HeadState::Complete},
        {"mixed line ends", "GET / HTTP/1.0\r\nHost: a\n\r\n", HeadState::Complete},
        {"leading blank lines skipped", "\r\n\n\r\nGET / HTTP/1.1\r\n\r\n", HeadState::Complete},
        {"48 fields", "GET / HTTP/1.1\r\n" + fields(48) + "\r\n", HeadState::Complete},
        {"49 fields", "GET / HTTP/1.1\r\n" + fields(49) + "\r\n", HeadState::Malformed},
        {"no empty line yet", "GET / HTTP/1.1\r\nHost: a\r\n", HeadState::Incomplete},
        {"request line arriving", "GE", HeadState::Incomplete},
        {"nothing yet", "", HeadState::Incomplete},
        {"CR arriving", "GET / HTTP/1.1\r", HeadState::Incomplete},
        {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", HeadState::Malformed},
        {"lower-case version", "GET / http/1.1\r\n\r\n", HeadState::Malformed},
        {"no version", "GET /\r\n\r\n", HeadState::Malformed},
        {"two spaces", "GET  / HTTP/1.1\r\n\r\n", HeadState::Malformed},
        {"invalid UTF-8 target", "GET /\xff\xfe HTTP/1.1\r\n\r\n", HeadState::Malformed},
        {"UTF-8 target", "GET /\xe2\x9c\x93 HTTP/1.1\r\n\r\n", HeadState::Complete},
        {"method not a token", "G(T / HTTP/1.1\r\n\r\n", HeadState::Malformed},
        {"bare CR inside a line", "GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", HeadState::Malformed},
        {"space before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", HeadState::Malformed},
        {"folded continuation", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", HeadState::Malformed},
        {"field without colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", HeadState::Malformed},
        {"NUL in a value", std::string("GET / HTTP/1.1\r\nA: \0\r\n\r\n", 24),
         HeadState::Malformed},
        {"starts with a space", " GET / HTTP/1.1\r\n\r\n", HeadState::Malformed},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_request_head(c.bytes).state, c.state);
    }
}

TEST(RequestHead, KeepsTheFieldsInOrderWithTheirCaseAndMeasuresTheHead) {
    const std::string head =
        "\r\nPOST /zv/v1/image?x=1 HTTP/1.1\r\nX-ZV-Name:  a b \t\r\n"
        "x-zv-name: second\r\nX-Bad: \xff\xfez\r\n\r\n";
    const auto parsed = parse_request_head(head + "BODY");
    ASSERT_EQ(parsed.state, HeadState::Complete);
    EXPECT_EQ(parsed.head.method, "POST");
    EXPECT_EQ(parsed.head.target, "/zv/v1/image?x=1");
    EXPECT_EQ(parsed.head.version, "HTTP/1.1");
    // The length includes the blank line skipped at the start and the empty line at the end, so
    // the body begins exactly there, at "BODY".
    EXPECT_EQ(parsed.head.length, head.size());
    ASSERT_EQ(parsed.head.headers.size(), 3u);
    // Blanks around a value are cut off, the one inside it is kept.
    EXPECT_EQ(parsed.head.headers[0], (Header{"X-ZV-Name", "a b"}));
    // Each of the two invalid bytes turns into U+FFFD, three bytes in UTF-8. A value is mended in
    // this way, whereas an invalid target makes the whole head malformed.
    EXPECT_EQ(parsed.head.headers[2].value, "\xef\xbf\xbd\xef\xbf\xbdz");
    // The search ignores case and the first match wins, so "second" is not found.
    EXPECT_EQ(find_header(parsed.head.headers, "x-zv-name"), "a b");
    EXPECT_EQ(find_header(parsed.head.headers, "x-zv-device"), std::nullopt);
}

TEST(HeaderText, PercentDecodesOnlyWholeEscapes) {
    struct Case {
        const char* value;
        const char* text;
    };
    // Escapes become bytes first, and the bytes are then read as UTF-8: "%E2%9C%93" makes one
    // character, while "%FF" alone becomes U+FFFD. An escape that is cut short or not hexadecimal
    // stays as it is, and '+' does not mean a space. The literal before "a.jpg" is split because
    // 'a' would otherwise continue the hex escape.
    const Case kCases[] = {
        {"%E2%9C%93a.jpg",
         "\xe2\x9c\x93"
         "a.jpg"},
        {"a%2Fb.png", "a/b.png"},
        {"%zz", "%zz"},
        {"trailing %4", "trailing %4"},
        {"100%", "100%"},
        {"a+b", "a+b"},
        {"%e2%9c%93", "\xe2\x9c\x93"},
        {"%FF", "\xef\xbf\xbd"},
        {"%41%4", "A%4"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(decode_header_text(c.value), c.text);
    }
}

TEST(Cleaning, DropsForbiddenCharactersTrimsAndCountsCharacters) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t n;
        std::string out;
    };
    // Forbidden characters go first, then the blanks at the ends: in the row with bidi controls at
    // the ends, trimming first would stop at the controls and leave " Pixel ". The limit counts
    // characters, so 2 keeps four bytes of the accented row. Letters written right to left and the
    // zero-width joiner are kept, as they are part of real names.
    const Case kCases[] = {
        {"decoded slash dropped", "a/b.png", 120, "ab.png"},
        {"every forbidden character", "a\"*/:<>?\\|b", 120, "ab"},
        {"controls",
         "a\x01\x1f\x7f"
         "b\xc2\x85",
         120, "ab"},
        {"trimmed after dropping", " \xe2\x80\x83:name\t ", 120, "name"},
        {"cut in characters", "\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9"},
        {"only dropped characters", "::", 40, ""},
        {"semicolon kept", "a;b", 40, "a;b"},
        // A name must not turn the text around it: "Pixel" + RLO + "gnp.exe" shows as
        // "Pixelexe.png" reversed.
        {"right-to-left override", "Pixel\xe2\x80\xaegnp.exe", 40, "Pixelgnp.exe"},
        {"every bidirectional control",
         "a\xd8\x9c"
         "b\xe2\x80\x8e"
         "c\xe2\x80\x8f"
         "d\xe2\x80\xaa"
         "e\xe2\x80\xab"
         "f\xe2\x80\xac"
         "g\xe2\x80\xad"
         "h\xe2\x81\xa6"
         "i\xe2\x81\xa7"
         "j\xe2\x81\xa8"
         "k\xe2\x81\xa9"
         "l",
         40, "abcdefghijkl"},
        {"bidi controls at the ends, then trimmed", "\xe2\x81\xa6 Pixel \xe2\x81\xa9", 40, "Pixel"},
        {"right-to-left letters kept", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d", 40,
         "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d"},
        {"zero-width joiner kept",
         "a\xe2\x80\x8d"
         "b",
         40,
         "a\xe2\x80\x8d"
         "b"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(truncate_chars(c.text, c.n), c.out);
    }
    EXPECT_EQ(truncate_chars(std::string(200, 'x'), 120), std::string(120, 'x'));
}

TEST(DecimalNumbers, ReadUnsigned64BitValuesWithAnOptionalPlus) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> value;
    };
    // One above UINT64_MAX must be refused and not wrap round to 0. Leading zeros do not mean
    // octal, blanks around the number are allowed, and a sign can be a single plus.
    const Case kCases[] = {
        {"12", 12},
        {"+12", 12},
        {" 007 ", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"-1", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"++1", std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_decimal_u64(c.text), c.value);
    }
}

TEST(ImageSniffing, LooksOnlyAtTheSignatures) {
    struct Case {
        const char* name;
        Bytes bytes;
        ImageType type;
    };
    // PNG needs its whole signature of 8 bytes, JPEG its first 3. Whatever follows is not looked
    // at, so a match does not promise an image that can be decoded.
    const Case kCases[] = {
        {"PNG", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, ImageType::Png},
        {"PNG cut short", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A}, ImageType::Unsupported},
        {"JPEG start", {0xFF, 0xD8, 0xFF}, ImageType::Jpeg},
        {"JPEG with anything after", {0xFF, 0xD8, 0xFF, 0, 0, 0}, ImageType::Jpeg},
        {"two bytes", {0xFF, 0xD8}, ImageType::Unsupported},
        {"GIF", {'G', 'I', 'F', '8', '9', 'a', 0, 0}, ImageType::Unsupported},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sniff_image_type(c.bytes), c.type);
    }
}

}  // namespace
}  // namespace zv::phone
