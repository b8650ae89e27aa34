// Golden pairs for what is a table and what is not: pages drawn with the benchmark's painter
// (bench/ocr/pages.h), read by Tesseract and rebuilt by the layout. A table in a ruled grid comes
// back as its grid, a dark page's too, whose rules the engine otherwise reads as letters or lets
// swallow whole rows; a list whose markers stand in a column of their own and lines of labels
// with their values come back as no table. The rule eraser is held to a picture of its own.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bench/ocr/pages.h"
#include "bench/ocr/score.h"
#include "zv-ocr/engine.h"
#include "zv-ocr/layout/pipeline.h"
#include "zv-ocr/tesseract.h"

namespace zv::ocr {
namespace {

using pages::GridStyle;
using pages::Look;

struct RuledGrid {
    const char* name;
    Look look;
    GridStyle style;
};

// Each of these came back as no table at all, or as two columns, before the rules were erased.
const RuledGrid kRuledGrids[] = {
    {"dark, light rules", {900, 16, true}, {0x9a9a9a, 1, false}},
    {"dark, thick dim rules", {900, 16, true}, {0x5a5c63, 2, false}},
    {"dark, shaded rows", {1100, 17, true}, {0x9a9a9a, 1, true}},
    {"dark, small text, shaded rows", {800, 12, true}, {0x5a5c63, 2, true}},
    {"light, dark rules", {1100, 17, false}, {0x606060, 2, false}},
};

TEST(GoldenTables, ARuledGridComesBackAsItsTable) {
    auto engine = make_tesseract_engine(default_tessdata_dir(), {});
    for (const RuledGrid& g : kRuledGrids) {
        const pages::Page page = pages::grid_page(g.look, g.style);
        auto read = recognize(*engine, page.image.view(), page.language);
        ASSERT_TRUE(read) << g.name << ": " << core::format_core_error(read.error());
        const layout::LayoutResult layout = layout::layout_text(read->lines);
        // The shape, the header and the first column exactly; a value may lose its space in the
        // engine's reading ("24ms").
        ASSERT_TRUE(pages::grid_shape(layout, page.grid)) << g.name << ":\n" << layout.markdown;
        const auto& cells = layout.tables[0].cells;
        for (std::size_t k = 0; k < page.grid[0].size(); ++k)
            EXPECT_EQ(cells[0][k].text, page.grid[0][k]) << g.name;
        for (std::size_t r = 0; r < page.grid.size(); ++r)
            EXPECT_EQ(cells[r][0].text, page.grid[r][0]) << g.name;
        EXPECT_LE(pages::character_errors(page.text, layout::reading_order_text(read->lines, "\n"))
                      .rate(),
                  0.05)
            << g.name;
    }
}

// Rows of items, each at its left edge in ems.
using Rows = std::vector<std::vector<std::pair<float, std::string>>>;

core::Image drawn_rows(Look look, const Rows& rows) {
    pages::detail::Painter p(look);
    auto body = p.sans();
    for (const auto& row : rows) {
        std::vector<pages::detail::Painter::Item> items;
        for (const auto& [em, text] : row)
            items.push_back(
                {body.get(), p.margin() + static_cast<std::int32_t>(em * look.px), text});
        p.row(items);
    }
    return p.finish();
}

// A list whose items end in a column of times, with its markers as they are drawn.
Rows timed_list(const std::string& marker) {
    const char* items[][2] = {{"Open the settings", "2 min"},
                              {"Pick a folder", "1 min"},
                              {"Turn on the history", "5 min"},
                              {"Save", "now"}};
    Rows rows;
    for (const auto& [item, time] : items) rows.push_back({{0, marker}, {1.5f, item}, {14, time}});
    return rows;
}

TEST(GoldenTables, ListsAndLabelledValuesAreNoTables) {
    struct Case {
        const char* name;
        Rows rows;
    };
    const std::vector<Case> cases = {
        // Read as "•", as a dash, or as letters the engine makes of the glyph ("m", "¥", "vy").
        {"bullets", timed_list("\u2022")},
        {"square bullets", timed_list("\u25aa")},
        {"check marks", timed_list("\u2713")},
        {"dashes", timed_list("\u2013")},
        {"numbers",
         {{{0, "1."}, {1.5f, "Press the capture hotkey"}, {14, "once"}},
          {{0, "2."}, {1.5f, "Drag over the region"}, {14, "1 s"}},
          {{0, "3."}, {1.5f, "Paste the picture"}, {14, "anywhere"}}}},
        {"labels with colons",
         {{{0, "Name:"}, {8, "Marta Keller"}},
          {{0, "Email:"}, {8, "marta@example.org"}},
          {{0, "Phone:"}, {8, "+41 44 555 12 34"}},
          {{0, "Address:"}, {8, "Seestrasse 12, Zurich"}}}},
    };
    auto engine = make_tesseract_engine(default_tessdata_dir(), {});
    for (const Look look : {Look{900, 16, false}, Look{1100, 17, true}, Look{800, 12, false}}) {
        for (const Case& c : cases) {
            const core::Image image = drawn_rows(look, c.rows);
            auto read = recognize(*engine, image.view(), "en-US");
            ASSERT_TRUE(read) << c.name << ": " << core::format_core_error(read.error());
            const layout::LayoutResult layout = layout::layout_text(read->lines);
            EXPECT_TRUE(layout.tables.empty())
                << c.name << " at " << look.width << " px" << (look.dark ? ", dark" : "") << ":\n"
                << layout.markdown;
        }
    }
}

// A grey plane of 200 x 120 on white, with what is drawn at its rectangles.
struct Plane {
    std::vector<std::uint8_t> grey = std::vector<std::uint8_t>(200 * 120, 255);
    void fill(int x, int y, int w, int h, std::uint8_t v) {
        for (int yy = y; yy < y + h; ++yy)
            for (int xx = x; xx < x + w; ++xx) grey[std::size_t(yy) * 200 + std::size_t(xx)] = v;
    }
    std::uint8_t at(int x, int y) const { return grey[std::size_t(y) * 200 + std::size_t(x)]; }
};

TEST(EraseRules, ThinLongLinesGoWhileStrokesBarsAndShortLinesStay) {
    Plane p;
    p.fill(10, 20, 180, 40, 200);  // a shaded header band, lighter than ink
    p.fill(10, 10, 180, 1, 90);    // a rule above it
    p.fill(10, 40, 180, 2, 90);    // a rule through it, two pixels thick
    p.fill(60, 5, 3, 110, 40);     // a vertical rule, three pixels across, through both
    p.fill(80, 80, 60, 4, 40);     // a bar four pixels thick
    p.fill(150, 70, 6, 50, 0);     // a large letter's stem, six pixels across
    p.fill(10, 100, 30, 1, 0);     // an underline shorter than a rule
    erase_rules(p.grey, 200, 120);
    EXPECT_EQ(p.at(100, 10), 255) << "the rule on the page takes the page's white";
    EXPECT_EQ(p.at(100, 40), 200) << "the rule through the band takes the band's shade";
    EXPECT_EQ(p.at(100, 41), 200);
    EXPECT_EQ(p.at(61, 30), 200) << "the vertical rule in the band";
    EXPECT_EQ(p.at(61, 100), 255) << "the vertical rule on the page";
    EXPECT_EQ(p.at(100, 81), 40) << "a bar is no rule";
    EXPECT_EQ(p.at(152, 90), 0) << "a stem is no rule";
    EXPECT_EQ(p.at(30, 100), 0) << "a short line is no rule";
}

}  // namespace
}  // namespace zv::ocr
