/*
 * Checks the text parsers and formatters that settings values pass through: cleaned text, fixed
 * sizes, colours, absolute paths and the saved-colour list. Most tests walk a table with EXPECT,
 * so one failing row is reported by its name or input and the rest still run. The parsers answer
 * an empty optional for text they refuse, while the list functions drop such entries and go on.
 * The tests share no state and can run in any order.
 */
#include "zv-core/config/config_values.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zv::core {
namespace {

// Blanks left after the controls are gone use up the limit. In the first row the tab goes as a
// control, the cut at 5 leaves two spaces and "abc", and the trim then takes the spaces.
TEST(ConfigValues, CleanTextRemovesControlsThenCutsThenTrims) {
    struct Case {
        const char* name;
        std::string in;
        std::size_t limit;
        std::string out;
    };
    // One literal is split after its escapes because a hex escape takes every hex digit that
    // follows: "\x01b" would be the single character 0x1B.
    const Case kCases[] = {
        {"trim comes after the cut", "  \tabcdef", 5, "abc"},
        {"controls do not count",
         "a\x01"
         "b\x7f"
         "c\u0085d",
         3, "abc"},
        {"limit counts characters, not bytes", "\u00e9\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9"},
        {"unicode white space trimmed", "\u3000name\u00a0", 10, "name"},
        {"only controls", "\x01\x02", 5, ""},
    };
    for (const auto& c : kCases) EXPECT_EQ(clean_text(c.in, c.limit), c.out) << c.name;
}

// The rows put the bounds of a side at 1 and 16384. Spaces around the separator and one leading
// plus are accepted; a tab, a second sign or trailing text is not.
TEST(ConfigValues, FixedSizeEntries) {
    struct Case {
        const char* text;
        std::optional<FixedSize> size;
    };
    const Case kCases[] = {
        {"800x600", FixedSize{800, 600}},
        {"800 X 600", FixedSize{800, 600}},
        {"800\u00d7600", FixedSize{800, 600}},
        {"+800x600", FixedSize{800, 600}},
        {"1x16384", FixedSize{1, 16384}},
        {"0x600", std::nullopt},
        {"800x", std::nullopt},
        {"800*600", std::nullopt},
        {"800x600px", std::nullopt},
        {"800\t\u00d7600", std::nullopt},
        {"16385x10", std::nullopt},
        {"-5x10", std::nullopt},
        {"++5x10", std::nullopt},
        {"99999999999x10", std::nullopt},
        {"x600", std::nullopt},
    };
    for (const auto& c : kCases) EXPECT_EQ(parse_fixed_size(c.text), c.size) << c.text;

    // Refused entries vanish without an error and the others keep their order, so five entries
    // give two sizes.
    const std::vector<std::string> list{"800x600", "bad", "0x10", "16385x10", "10 \u00d7 20"};
    EXPECT_EQ(parse_fixed_sizes(list), (std::vector<FixedSize>{{800, 600}, {10, 20}}));
}

TEST(ConfigValues, HexColours) {
    EXPECT_EQ(parse_hex_color("2b2f36"), 0x2B2F36u);
    EXPECT_EQ(parse_hex_color("#2B2F36"), 0x2B2F36u);
    EXPECT_EQ(parse_hex_color("  #aBcDeF \t"), 0xABCDEFu);
    for (const char* bad : {"#abc", "#aabbccdd", "##aabbcc", "aabbcg", ""}) {
        EXPECT_EQ(parse_hex_color(bad), std::nullopt) << bad;
    }
    // This check is stricter than the parser above: the # is required and blanks at either end are
    // refused.
    EXPECT_TRUE(is_hex_color("#aBcDeF"));
    for (const char* bad : {"aabbcc", "#aabbcc ", " #aabbcc", "#aabbc", "#aabbcg"}) {
        EXPECT_FALSE(is_hex_color(bad)) << bad;
    }
    EXPECT_EQ(canonical_color_text(0x0a0b0c), "#0A0B0C");
}

TEST(ConfigValues, GeneralColourParser) {
    // Each text stands for 170, 187, 204. Alpha is accepted and dropped, and fractions are
    // rounded: 170.4 gives 170 and 186.5 gives 187.
    const char* kAabbcc[] = {
        "#abc",
        "0xAABBCC",
        "abc",
        "rgb(170 187 204)",
        "RGBA(170,187,204,0.5)",
        "color: #aabbcc;",
        "--brand: #aabbcc",
        "  rgb (170, 187, 204) ;;",
        "rgb(170/187/204)",
        "rgb(170.4, 186.5, 204)",
    };
    for (const char* text : kAabbcc) EXPECT_EQ(parse_color(text), 0xAABBCCu) << text;

    // A percentage in rgb() is taken as the channel number itself, 50 being 0x32, whereas hsl()
    // reads it as a share.
    EXPECT_EQ(parse_color("rgb(50%, 0%, 0%)"), 0x320000u);
    EXPECT_EQ(parse_color("hsl(120, 100%, 25%)"), 0x008000u);
    EXPECT_EQ(parse_color("hsl(-240, 100%, 50%)"), 0x00FF00u);
    // The expected colour comes from hsl_to_rgb, so this line tests the reading of "deg" and "/"
    // and not the conversion.
    EXPECT_EQ(parse_color("hsla(120deg 50% 25% / 0.3)"), hsl_to_rgb(120, 0.5, 0.25));
    EXPECT_EQ(parse_color("background: #abc"), std::nullopt);  // not a colour declaration

    const char* kRejected[] = {
        "rgb(256,0,0)", "rgb(1,2)",    "hsl(0,101%,50%)", "rgb(inf,0,0)", "rgb(1,2,3,4,5)",
        "rgb(1,2,x)",   "#abcd",       "0x12345",         "rgb(1,2,3",    "",
        "red",          "hsl(nan,1,1)"};
    for (const char* text : kRejected) EXPECT_EQ(parse_color(text), std::nullopt) << text;
}

TEST(ConfigValues, HslConversionCoversEverySector) {
    struct Case {
        double h;
        std::uint32_t rgb;
    };
    // Hues wrap, so -60 equals 300. For -1e-20, adding 360 rounds to exactly 360.0 in a double, so
    // a wrapped hue can land on the upper end and must still give red.
    const Case kCases[] = {{0, 0xFF0000},   {60, 0xFFFF00},  {120, 0x00FF00},
                           {180, 0x00FFFF}, {240, 0x0000FF}, {300, 0xFF00FF},
                           {360, 0xFF0000}, {-60, 0xFF00FF}, {-1e-20, 0xFF0000}};
    for (const auto& c : kCases) EXPECT_EQ(hsl_to_rgb(c.h, 1, 0.5), c.rgb) << c.h;
    EXPECT_EQ(hsl_to_rgb(0, 5, -1), 0x000000u);  // saturation and lightness clamped
    EXPECT_EQ(hsl_to_rgb(0, 0, 2), 0xFFFFFFu);
}

TEST(ConfigValues, AbsolutePathsOnThisSystem) {
    struct Case {
        const char* text;
        bool absolute;
    };
    // Blanks come off the ends before controls are looked for: a trailing U+0085 disappears, while
    // U+009F inside a name refuses the path.
    const Case kCases[] = {
        {"/", true},
        {"/home/me/Pictures", true},
        {"  /home/me ", true},
        {"/home/me/a:b*c?", true},  // reserved characters elsewhere, ordinary names here
        {"//server/share", true},   // the network-path form
        {"//abc", true},
        {"//ab", false},        // too short for a network path
        {"//./device", false},  // device path forms
        {"//?/device", false},
        {"relative/path", false},
        {"~/Pictures", false},
        {"C:\\shots", false},
        {"D:/shots", false},
        {"", false},
        {"/home/\x01me", false},
        {"/home/me\u0085", true},  // trimmed for the test: U+0085 is white space
        {"/home/m\u009fe", false},
    };
    for (const auto& c : kCases) EXPECT_EQ(is_absolute_path(c.text), c.absolute) << c.text;
}

TEST(ConfigValues, SavedColoursAreCanonicalDistinctAndAtMostTwenty) {
    // Three of these are spellings of one colour. Duplicates are found after conversion to
    // canonical form, and the first one's place is kept.
    const std::vector<std::string> mixed{"#abc", "rgb(170,187,204)", "not a colour", "#AABBCC",
                                         "#ff0000"};
    EXPECT_EQ(normalize_saved_colors(mixed), (std::vector<std::string>{"#AABBCC", "#FF0000"}));

    std::vector<std::string> many;
    std::vector<std::string> first20;
    // The input digits are lower case and the expected ones upper case, which differ from i = 10
    // on ("0a" and "0A"). The entries from 20 to 24 exceed the limit and are dropped.
    for (int i = 0; i < 25; ++i) {
        many.push_back(fmt::format("#0000{:02x}", i));
        if (i < 20) first20.push_back(fmt::format("#0000{:02X}", i));
    }
    EXPECT_EQ(normalize_saved_colors(many), first20);
}

}  // namespace
}  // namespace zv::core
