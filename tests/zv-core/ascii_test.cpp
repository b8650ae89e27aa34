/*
 * Pins the boundary between ASCII-only case folding and full Unicode case mapping. Tables feed
 * each text through both functions under test and compare exact bytes, naming the row on failure.
 * The ASCII helpers must leave bytes outside the letters untouched, while the full mappings may
 * change a text's length.
 */
#include "zv-core/ascii.h"

#include <gtest/gtest.h>

#include "zv-core/case_map.h"

namespace zv::core {
namespace {

TEST(Ascii, FoldsOnlyTheAsciiLetters) {
    struct Case {
        const char* name;
        std::string_view text;
        std::string_view lower;
    };
    // The bytes 0xC1 and 0xDA are 'A' and 'Z' with the top bit set, so a fold that masked to seven
    // bits would wrongly change them.
    const Case kCases[] = {
        {"letters and digits", "PNG-File_09.Z", "png-file_09.z"},
        {"the bytes around A and Z stay", "@[`{", "@[`{"},
        {"UTF-8 stays byte for byte", "\xC3\x89t\xC3\xA9 \xC4\xB0", "\xC3\x89t\xC3\xA9 \xC4\xB0"},
        {"high bytes are no letters", "\xC1\xDA\xFF", "\xC1\xDA\xFF"},
        {"empty", "", ""},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(ascii_lowercase(c.text), c.lower) << c.name;
        EXPECT_TRUE(ascii_iequals(c.text, c.lower)) << c.name;
    }
}

TEST(Ascii, ComparesWithoutCaseOnly) {
    static_assert(ascii_iequals("Content-Type", "content-TYPE"));
    EXPECT_FALSE(ascii_iequals("image/png", "image/pn"));
    // The two texts differ only by 0x20 in their last byte, 0x89 against 0xA9, just as 'A' differs
    // from 'a'.
    EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9")) << "no case folding beyond ASCII";
    EXPECT_FALSE(ascii_iequals("[", "{")) << "only letters fold";
}

TEST(Ascii, PrefixesCompareWithoutCase) {
    static_assert(ascii_istarts_with("BEGIN:VCARD\nFN:A", "begin:vcard"));
    EXPECT_TRUE(ascii_istarts_with("www.example.org", "WWW."));
    EXPECT_TRUE(ascii_istarts_with("tel:", "TEL:"));
    EXPECT_FALSE(ascii_istarts_with("tel", "tel:")) << "a text shorter than the prefix";
    EXPECT_FALSE(ascii_istarts_with("\xC3\x89t\xC3\xA9", "\xC3\xA9")) << "no folding beyond ASCII";
}

// The full mappings, where one character may become several, beside the ASCII fast road.
TEST(CaseMap, MapsTheWholeUnicodeCase) {
    struct Case {
        const char* name;
        std::string_view text;
        std::string_view lower;
        std::string_view upper;
    };
    // The sharp s literals are split before "e" because a \x escape takes every hex digit that
    // follows, and "\x9Fe" would be read as one escape.
    const Case kCases[] = {
        {"ASCII", "Mail@Example.ORG", "mail@example.org", "MAIL@EXAMPLE.ORG"},
        {"sharp s grows in upper case",
         "Stra\xC3\x9F"
         "e",
         "stra\xC3\x9F"
         "e",
         "STRASSE"},
        {"dotted capital I lowers to two characters", "\xC4\xB0", "i\xCC\x87", "\xC4\xB0"},
        {"Greek", "\xCE\xA3\xCE\xB1", "\xCF\x83\xCE\xB1", "\xCE\xA3\xCE\x91"},
        {"ill-formed bytes read as U+FFFD", "a\xFF", "a\xEF\xBF\xBD", "A\xEF\xBF\xBD"},
        {"empty", "", "", ""},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(to_lower_full(c.text), c.lower) << c.name;
        EXPECT_EQ(to_upper_full(c.text), c.upper) << c.name;
    }
    EXPECT_TRUE(is_alphanumeric(U'\u00E9'));
    EXPECT_TRUE(is_alphanumeric(U'\u0663')) << "an Arabic-Indic digit";
    EXPECT_TRUE(is_alphanumeric(U'\u2163')) << "a letter number";
    EXPECT_FALSE(is_alphanumeric(U'-'));
    EXPECT_TRUE(is_control(U'\u0085'));
    EXPECT_FALSE(is_control(U' '));
}

}  // namespace
}  // namespace zv::core
