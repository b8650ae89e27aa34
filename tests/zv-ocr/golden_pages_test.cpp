// Golden pairs: screenshot-like pages of known text and structure (the benchmark's generator,
// bench/ocr/pages.h) read by Tesseract, with the text the program stores and shows and the
// layout's structure held to what the benchmark measured, so that a change to the engine's page
// mode, the declared resolution, the row rebuild or the table, list and heading rules that makes
// the reading worse fails here. The benchmark runs the whole set beside the command line.

#include <gtest/gtest.h>

#include "bench/ocr/pages.h"
#include "bench/ocr/score.h"
#include "zv-ocr/engine.h"
#include "zv-ocr/layout/pipeline.h"
#include "zv-ocr/tesseract.h"

namespace zv::ocr {
namespace {

using pages::Kind;
using pages::Look;

struct Golden {
    const char* name;
    Kind kind;
    Look look;
    int variant;
    double max_error;  // character error rate of the shown text
    // Tables: every cell's text as drawn; otherwise the grid's shape and its header only (where
    // the engine misreads a letter or a space in a cell).
    bool exact_cells = true;
};

// One page of each kind the engine's page mode and the rebuild touch, small pictures first.
const Golden kGolden[] = {
    // Read column after column, the menu's shortcuts came after all of its commands.
    {"menu", Kind::Menu, {900, 16, false}, 0, 0.03},
    // Left-aligned headers over right-aligned numbers, a title over it and a caption under it.
    {"table", Kind::Table, {1100, 17, true}, 0, 0.01},
    // A short title with no descender over a table, and a caption with them under it.
    {"titled table", Kind::Table, {1000, 18, false}, 1, 0.02, false},
    // A title of x-height letters alone ("summer courses"): its word boxes are no taller than
    // those of the capitals and descenders under it; the size of its letters makes it a heading.
    {"x-height title", Kind::Table, {1000, 18, false}, 2, 0.02},
    {"small x-height title", Kind::Table, {700, 13, true}, 2, 0.02},
    // Bullets the engine reads as letters ("¢"); a heading between the two lists.
    {"list", Kind::List, {1920, 28, false}, 0, 0.02},
    // Line numbers in a gutter: code, not a two-column table.
    {"code", Kind::Code, {1100, 17, true}, 0, 0.03},
    // Syllables of one word come back as pieces a few pixels apart.
    {"korean", Kind::Korean, {1100, 17, false}, 0, 0.05},
    // A small picture is doubled; doubled by repeating pixels, the circle of Hangul turned square
    // ("에" read as "메", "이" as "미", one syllable in ten).
    {"small korean", Kind::Korean, {600, 12, false}, 0, 0.02},
    // Light on dark: read as it is, the engine loses a letter or a bracket in every few lines.
    {"light code", Kind::Code, {1920, 28, true}, 0, 0.01},
    // Rows of 17 px text are read at twice the size: as they are, "3.1 MB" lost its space.
    {"mid-size table", Kind::Table, {1100, 17, true}, 1, 0.01},
    // 11 px text: the engine split "report.pdf" after its period ("report. pdf"). It reads
    // "xlsx" there as "xIsx", a letter no layout rule can mend; the rate holds the space.
    {"small table", Kind::Table, {800, 11, false}, 1, 0.008, false},
};

TEST(GoldenPages, ReadAsTheyWereDrawn) {
    auto engine = make_tesseract_engine(default_tessdata_dir(), {});
    for (const Golden& g : kGolden) {
        const pages::Page page = pages::make_page(g.kind, g.look, g.variant);
        auto read = recognize(*engine, page.image.view(), page.language);
        ASSERT_TRUE(read) << g.name << ": " << core::format_core_error(read.error());
        const std::string shown = layout::reading_order_text(read->lines, "\n");
        EXPECT_LE(pages::character_errors(page.text, shown).rate(), g.max_error)
            << g.name << " shows:\n"
            << shown;
        const layout::LayoutResult layout = layout::layout_text(read->lines);
        const pages::Structure found = pages::markdown_structure(layout.markdown);
        if (g.kind == Kind::Table && g.exact_cells) {
            EXPECT_TRUE(pages::exact_grid(layout, page.grid)) << g.name << ":\n" << layout.markdown;
        } else if (g.kind == Kind::Table) {
            ASSERT_EQ(layout.tables.size(), 1u) << g.name << ":\n" << layout.markdown;
            const layout::OcrTable& t = layout.tables[0];
            EXPECT_TRUE(t.header) << g.name;
            ASSERT_EQ(t.cells.size(), page.grid.size()) << g.name << ":\n" << layout.markdown;
            for (const auto& row : t.cells) EXPECT_EQ(row.size(), page.grid[0].size()) << g.name;
        } else if (g.kind == Kind::List || g.kind == Kind::Code) {
            EXPECT_TRUE(layout.tables.empty()) << g.name << ":\n" << layout.markdown;
        }
        EXPECT_EQ(pages::found_count(page.items, found.items), page.items.size())
            << g.name << ":\n"
            << layout.markdown;
        EXPECT_EQ(pages::found_count(page.headings, found.headings), page.headings.size())
            << g.name << ":\n"
            << layout.markdown;
    }
}

// A side bar of links beside a page's content: read across, row by row, its links fell between
// the lines of the text beside them, misread ("History" as "ise story"), and the two columns came
// back as a table of two or three columns; each is read as a whole now, the bar first where it
// stands on the left, and only the table in the content is a table. Looks the benchmark does not
// draw.
TEST(GoldenPages, ASideBarIsReadAsARegionBesideTheText) {
    struct Case {
        Look look;
        int variant;
    };
    const Case kCases[] = {
        {{1000, 15, false}, 0}, {{700, 13, true}, 0},  {{1280, 20, true}, 1},
        {{960, 14, false}, 1},  {{900, 14, false}, 2}, {{1600, 24, true}, 2},
    };
    auto engine = make_tesseract_engine(default_tessdata_dir(), {});
    for (const Case& c : kCases) {
        const pages::Page page = pages::make_page(Kind::Sidebar, c.look, c.variant);
        auto read = recognize(*engine, page.image.view(), page.language);
        ASSERT_TRUE(read) << page.name << ": " << core::format_core_error(read.error());
        const std::string shown = layout::reading_order_text(read->lines, "\n");
        EXPECT_LE(pages::character_errors(page.text, shown).rate(), 0.01) << page.name << ":\n"
                                                                          << shown;
        const layout::LayoutResult layout = layout::layout_text(read->lines);
        if (page.grid.empty()) {
            EXPECT_TRUE(layout.tables.empty()) << page.name << ":\n" << layout.markdown;
        } else {
            // Its shape and header; the engine may misread a letter in a cell ("size").
            EXPECT_TRUE(pages::grid_shape(layout, page.grid)) << page.name << ":\n"
                                                              << layout.markdown;
        }
        const pages::Structure found = pages::markdown_structure(layout.markdown);
        EXPECT_EQ(found.headings, page.headings) << page.name << ":\n" << layout.markdown;
    }
}

// Lists drawn with each marker against its item's first word ("1.Press"): the engine reads the
// two as one word, which opened no item ("1.first" is no marker), so the list came back as a
// paragraph. Beside one another such lines are items.
TEST(GoldenPages, AListWhoseMarkersRunIntoTheirWordsIsAList) {
    struct Case {
        const char* name;
        std::vector<std::string> markers;  // as drawn; as items, "-" is a bullet "•"
        std::vector<std::string> items;
    };
    const Case kCases[] = {
        {"numbers", {"1.", "2.", "3."}, {"1.", "2.", "3."}},
        {"dashes", {"-", "-", "-"}, {"\u2022", "\u2022", "\u2022"}},
        {"letters", {"a)", "b)", "c)"}, {"\u2022 a)", "\u2022 b)", "\u2022 c)"}},
    };
    const char* const kTexts[] = {"Press the capture hotkey", "Drag over the region",
                                  "Release the mouse button"};
    auto engine = make_tesseract_engine(default_tessdata_dir(), {});
    for (const Look look : {Look{900, 16, false}, Look{1100, 17, true}, Look{800, 12, false}}) {
        for (const Case& c : kCases) {
            pages::detail::Painter p(look);
            auto body = p.sans();
            std::vector<std::string> want;
            for (std::size_t i = 0; i < c.markers.size(); ++i) {
                p.row({{body.get(), p.margin(), c.markers[i] + kTexts[i]}}, 0.5f);
                want.push_back(c.items[i] + " " + kTexts[i]);
            }
            const core::Image image = p.finish();
            auto read = recognize(*engine, image.view(), "en-US");
            ASSERT_TRUE(read) << c.name << ": " << core::format_core_error(read.error());
            const layout::LayoutResult layout = layout::layout_text(read->lines);
            EXPECT_EQ(pages::markdown_structure(layout.markdown).items, want)
                << c.name << " at " << look.px << " px:\n"
                << layout.markdown;
        }
    }
}

// Single rows where one rule of the recogniser or the row rebuild decides the text, each read
// back exactly as drawn: a Korean number with its counter and a word with its particle are one
// word each ("3월", "회의는"), and a Japanese list mark "・" is not a "•".
TEST(GoldenPages, RowsReadAsDrawn) {
    struct Row {
        const char* name;
        const char* tag;
        std::vector<std::pair<float, std::string>> items;  // left edge in ems, text
        const char* shown;
    };
    const Row kRows[] = {
        {"korean digits and particles",
         "ko",
         {{0, "다음 회의는 3월 14일 오후 2시에 열립니다."}},
         "다음 회의는 3월 14일 오후 2시에 열립니다."},
        {"japanese bullet",
         "ja",
         {{0, "・"}, {1.5f, "会議の資料を送ります"}},
         "・会議の資料を送ります"},
    };
    auto engine = make_tesseract_engine(default_tessdata_dir(), {});
    for (const Row& r : kRows) {
        pages::detail::Painter p({700, 18, false});
        auto font = p.cjk();
        std::vector<pages::detail::Painter::Item> items;
        for (const auto& [em, text] : r.items)
            items.push_back({font.get(), p.margin() + static_cast<std::int32_t>(em * 18), text});
        p.row(items);
        const core::Image image = p.finish();
        auto read = recognize(*engine, image.view(), r.tag);
        ASSERT_TRUE(read) << r.name << ": " << core::format_core_error(read.error());
        EXPECT_EQ(layout::reading_order_text(read->lines, "\n"), r.shown) << r.name;
    }
}

// With the automatic language of an English interface, a Korean and a Japanese page are read in
// their own language (read as English they are junk: 0.94 and 1.10 of their characters wrong).
TEST(GoldenPages, PagesInAnotherScriptAreReadInTheirOwnLanguage) {
    auto engine = make_tesseract_engine(default_tessdata_dir(), {});
    for (const Kind kind : {Kind::Korean, Kind::Japanese}) {
        const pages::Page page = pages::make_page(kind, {700, 17, false});
        auto read = recognize_any_script(*engine, page.image.view(), "en-US");
        ASSERT_TRUE(read) << page.name << ": " << core::format_core_error(read.error());
        EXPECT_EQ(read->language, page.language) << page.name;
        const std::string shown = layout::reading_order_text(read->lines, "\n");
        EXPECT_LE(pages::character_errors(page.text, shown).rate(), 0.05) << page.name << ":\n"
                                                                          << shown;
    }
}

}  // namespace
}  // namespace zv::ocr
