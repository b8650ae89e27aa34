// The clean desktop's strict journal reader (the repair at start is tested with the engine, in
// clean_desktop_test.cpp).

#include "app/desktop_integration/clean.h"

#include <gtest/gtest.h>

namespace zv::app {
namespace {

// Feeds a table of journal texts to parse_journal and checks either the two facts read from a good
// one or a piece of the message for a corrupt one. The rows fix where the reader is lenient
// (absent keys, unknown keys, the array form) and where it refuses the whole text: wrong types,
// repeated keys, numbers out of range and anything after the document.
TEST(CleanJournal, ReadStrictly) {
    // Only whether a snapshot was read is compared, not its contents.
    struct Read {
        bool icons_hidden;
        bool wallpaper;  // a snapshot was read
    };
    struct Case {
        const char* name;
        std::string text;
        std::optional<Read> want;  // none: corrupt
        // Looked at only when want is empty; rows that parse leave it blank.
        std::string fault;         // a part of the corrupt journal's description
    };
    // In a raw string the backslashes reach the JSON parser as written, where each pair stands for
    // one: the monitor becomes \\?\DISPLAY#1. The background is the largest value that fits 32
    // bits; a row below goes one higher and is refused.
    const std::string snapshot =
        R"({"background": 4294967295, "monitors": [{"monitor": "\\\\?\\DISPLAY#1", "path": "C:\\w.jpg"}], "slideshow": false})";
    // Absent fields take defaults, so "{}" means icons not hidden and no wallpaper, yet
    // "wallpaper": {} counts as a snapshot. The array form fills the fields by position. Columns
    // count from 1: in "{} x" the x is the fourth character. The 100,000 open brackets must end in
    // an error from a depth limit, not in recursion that uses up the stack.
    const Case cases[] = {
        {"empty object", "{}", Read{false, false}, ""},
        {"icons hidden", R"({"iconsHidden": true})", Read{true, false}, ""},
        {"array form", "[true]", Read{true, false}, ""},
        {"array form with a snapshot array", "[false, [7, [[\"m\", \"p\"]], true]]",
         Read{false, true}, ""},
        {"white space around", " \r\n\t{\"iconsHidden\": false}\n ", Read{false, false}, ""},
        {"an extra key is skipped", R"({"version": 3, "iconsHidden": true})", Read{true, false},
         ""},
        {"null wallpaper", R"({"iconsHidden": true, "wallpaper": null})", Read{true, false}, ""},
        {"a full snapshot", R"({"iconsHidden": false, "wallpaper": )" + snapshot + "}",
         Read{false, true}, ""},
        {"an empty snapshot", R"({"wallpaper": {}})", Read{false, true}, ""},
        {"key given twice", R"({"iconsHidden": true, "iconsHidden": false})", std::nullopt,
         "duplicate field `iconsHidden`"},
        {"key twice inside the snapshot",
         R"({"wallpaper": {"monitors": [{"path": "a", "path": "b"}]}})", std::nullopt,
         "duplicate field `path`"},
        {"number for iconsHidden", R"({"iconsHidden": 1})", std::nullopt, "expected a boolean"},
        {"null for iconsHidden", R"({"iconsHidden": null})", std::nullopt, "expected a boolean"},
        {"number for the wallpaper", R"({"wallpaper": 5})", std::nullopt,
         "expected struct WallpaperSnapshot"},
        {"text for the wallpaper", R"({"wallpaper": "C:\\w.jpg"})", std::nullopt,
         "expected struct WallpaperSnapshot"},
        {"true for the wallpaper", R"({"wallpaper": true})", std::nullopt,
         "expected struct WallpaperSnapshot"},
        {"negative background", R"({"wallpaper": {"background": -1}})", std::nullopt, "u32"},
        {"fractional background", R"({"wallpaper": {"background": 1.5}})", std::nullopt, "u32"},
        {"background above 32 bits", R"({"wallpaper": {"background": 4294967296}})", std::nullopt,
         "u32"},
        {"monitors not a list", R"({"wallpaper": {"monitors": {}}})", std::nullopt,
         "expected a sequence"},
        {"monitor path a number", R"({"wallpaper": {"monitors": [{"path": 3}]}})", std::nullopt,
         "expected a string"},
        {"monitor of the wrong shape", R"({"wallpaper": {"monitors": [3]}})", std::nullopt,
         "expected struct MonitorWallpaper"},
        {"slideshow a text", R"({"wallpaper": {"slideshow": "yes"}})", std::nullopt,
         "expected a boolean"},
        {"too many values in the array form", "[true, null, 1]", std::nullopt, "invalid length"},
        {"empty file", "", std::nullopt, "EOF while parsing a value at line 1 column 0"},
        {"null", "null", std::nullopt, "expected struct Journal"},
        {"a number", "3", std::nullopt, "expected struct Journal"},
        {"trailing characters", "{} x", std::nullopt, "trailing characters at line 1 column 4"},
        {"two documents", "{}{}", std::nullopt, "trailing characters at line 1 column 3"},
        {"nested too deep", "{\"x\": " + std::string(100'000, '[') + "}", std::nullopt,
         "nested deeper"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = parse_journal(c.text);
        if (c.want) {
            // An ASSERT, because reading the value of a failed result below would be undefined; it
            // also ends the test at that row, so later rows are not run.
            ASSERT_TRUE(read) << read.error().text;
            EXPECT_EQ(read->icons_hidden, c.want->icons_hidden);
            EXPECT_EQ(read->wallpaper.has_value(), c.want->wallpaper);
        } else {
            ASSERT_FALSE(read);
            // Compares a fragment, so the text around it may change without breaking the row.
            EXPECT_NE(read.error().text.find(c.fault), std::string::npos) << read.error().text;
        }
    }
}

}  // namespace
}  // namespace zv::app
