// The colour a page window shows before its page paints is the page's own background: the table
// the engine keeps follows each page's style sheet, in both looks, and the window's theme picks
// the look.

#include "shell/page_look.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/page_sheet.h"

namespace zv::shell {
namespace {

PageColour sheet_colour(const std::string& sheet, bool dark) {
    const std::uint32_t rgb = zv::test::sheet_background(sheet, dark);
    return {static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
            static_cast<std::uint8_t>(rgb)};
}

TEST(PageLook, EachPagesBackgroundIsItsStyleSheetsInBothLooks) {
    struct Row {
        const char* page;
        const char* sheet;
    };
    const Row rows[] = {
        {"index.html", "main/main.css"},
        {"index.html#history", "main/main.css"},
        {"/editor.html?id=4", "editor/editor.css"},
        {"preview.html?id=1&x=2", "preview/preview.css"},
        {"viewer.html?then=close", "viewer/viewer.css"},
    };
    for (const Row& r : rows) {
        for (const bool dark : {false, true}) {
            SCOPED_TRACE(std::string(r.page) + (dark ? " dark" : " light"));
            EXPECT_EQ(page_background(r.page, dark), sheet_colour(r.sheet, dark));
        }
    }
    // Both looks differ where the sheet has two, so a window in the wrong look is seen.
    EXPECT_NE(page_background("index.html", true), page_background("index.html", false));
    EXPECT_EQ(page_background("unknown.html", true), page_background("index.html", true));
    EXPECT_EQ(page_background("unknown.html", false), (PageColour{0xff, 0xff, 0xff}));
}

TEST(PageLook, TheWindowsThemeOrElseTheDesktopsPicksTheLook) {
    EXPECT_TRUE(page_is_dark("dark", false));
    EXPECT_FALSE(page_is_dark("light", true));
    EXPECT_TRUE(page_is_dark("", true));
    EXPECT_FALSE(page_is_dark("", false));
    for (const char* name : {"Adwaita-dark", "Adwaita:dark", "Arc-Dark"})
        EXPECT_TRUE(theme_name_is_dark(name)) << name;
    for (const char* name : {"Adwaita", "Greybird", "Darkroom", ""})
        EXPECT_FALSE(theme_name_is_dark(name)) << name;
}

}  // namespace
}  // namespace zv::shell
