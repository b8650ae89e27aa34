// Regions of a page read one after the other: a side bar beside the text and two columns of
// prose are each read as a whole; the columns of a table, a form, a menu and code beside its line
// numbers stay rows read across. Word boxes as an engine reports them (7 px a character, 4 px
// between words, 10 px high), each side's rows spaced its own way, each row its own line.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zv-ocr/layout/pipeline.h"
#include "zv-ocr/layout/regions.h"

namespace zv::ocr::layout {
namespace {

struct RegionColumn {
    float x = 0;
    float top = 0;
    float pitch = 24;
    std::vector<std::string> rows;
};

std::vector<OcrLine> region_page(const std::vector<RegionColumn>& columns) {
    std::vector<OcrLine> lines;
    for (const RegionColumn& c : columns) {
        for (std::size_t r = 0; r < c.rows.size(); ++r) {
            OcrLine line{c.rows[r], {}};
            float x = c.x;
            std::size_t start = 0;
            while (start < c.rows[r].size()) {
                std::size_t end = c.rows[r].find(' ', start);
                if (end == std::string::npos) end = c.rows[r].size();
                const std::string word = c.rows[r].substr(start, end - start);
                start = end + 1;
                const float w = 7.0f * static_cast<float>(word.size());
                line.words.push_back({word, x, c.top + c.pitch * static_cast<float>(r), w, 10});
                x += w + 4;
            }
            lines.push_back(std::move(line));
        }
    }
    return lines;
}

std::string joined(const std::vector<std::string>& a, const std::vector<std::string>& b = {}) {
    std::string out;
    for (const auto* part : {&a, &b})
        for (const std::string& s : *part) out += (out.empty() ? "" : "\n") + s;
    return out;
}

const std::vector<std::string> kLinks = {"Getting started", "Captures",  "Recordings", "History",
                                         "Settings",        "Shortcuts", "Contact us"};
const std::vector<std::string> kProseRows = {
    "Screenshots are saved to the folder you choose",
    "in the settings and each capture gets a name",
    "from the template while the history keeps a",
    "copy with its text so that you can search for",
    "it later and when the disk is full the program",
    "tells you before it drops anything at all and",
    "the capture stays on the clipboard until you",
    "paste it somewhere else or take another one",
    "so that nothing you took is ever lost at all",
};

TEST(LayoutRegions, ASideBarAndTwoColumnsOfProseAreReadColumnByColumn) {
    struct Case {
        const char* name;
        std::vector<RegionColumn> columns;
        std::string read;
    };
    const std::vector<std::string> more_prose = {
        "A capture that cannot be saved is kept in the",
        "history and the card says why it was not saved",
        "and where the program tried to put it for you",
        "and what you can do to make room for the next",
    };
    const std::vector<Case> cases = {
        {"links on the left, text at its own spacing",
         {{0, 0, 37, kLinks}, {180, 3, 24, kProseRows}},
         joined(kLinks, kProseRows)},
        {"links on the right",
         {{0, 0, 24, kProseRows}, {400, 5, 41, {"On this page", "Folders", "Full disks", "Names"}}},
         joined(kProseRows, {"On this page", "Folders", "Full disks", "Names"})},
        {"two columns of prose, rows on one baseline",
         {{0, 0, 24, {kProseRows.begin(), kProseRows.begin() + 4}}, {380, 0, 24, more_prose}},
         joined({kProseRows.begin(), kProseRows.begin() + 4}, more_prose)},
    };
    for (const Case& c : cases) {
        const std::vector<OcrLine> lines = region_page(c.columns);
        EXPECT_EQ(reading_order_text(lines, "\n"), c.read) << c.name;
        EXPECT_EQ(region_boxes(lines).size(), 2u) << c.name;
        const LayoutResult layout = layout_text(lines);
        EXPECT_TRUE(layout.tables.empty()) << c.name << ":\n" << layout.markdown;
        // The paragraphs follow the regions too: the first region's rows come first, whole.
        EXPECT_EQ(layout.paragraphs.substr(0, c.read.find('\n')),
                  c.read.substr(0, c.read.find('\n')))
            << c.name << ":\n"
            << layout.paragraphs;
    }
}

TEST(LayoutRegions, ColumnsWhoseRowsGoTogetherAreReadRowByRow) {
    struct Case {
        const char* name;
        std::vector<RegionColumn> columns;
    };
    const std::vector<std::string> labels = {"Image format", "JPEG quality", "Save folder",
                                             "File name", "Delay"};
    const std::vector<std::string> values = {"PNG", "90 percent", "Pictures", "Capture {date}",
                                             "3 seconds"};
    const std::vector<Case> cases = {
        {"a form's labels and values", {{0, 0, 30, labels}, {200, 0, 30, values}}},
        {"a table of three columns",
         {{0, 0, 24, {"Region", "North", "South", "East", "West"}},
          {120, 0, 24, {"Orders", "1,204", "987", "2,311", "640"}},
          {240, 0, 24, {"Revenue", "38,450.00", "29,310.50", "71,002.25", "18,990.00"}}}},
        {"a table whose second column wraps onto two lines",
         {{0, 0, 48, {"Fixed", "Added", "Changed", "Removed"}},
          {120,
           0,
           24,
           {"the crash when saving a", "capture to a full disk", "a second language to the",
            "text capture of a page", "the name of the history", "view in the main window",
            "the old export of pins", "that no one used at all"}}}},
        {"a menu's commands and shortcuts",
         {{0, 0, 28, {"New capture", "Open image", "Copy text", "Quit"}},
          {300, 0, 28, {"Ctrl+N", "Ctrl+O", "Ctrl+Shift+C", "Ctrl+Q"}}}},
        {"code beside its line numbers",
         {{0, 0, 20, {"1", "2", "3", "4", "5"}},
          {40,
           0,
           20,
           {"int main() {", "if (argc < 2) return 1;", "auto image = load(path);", "show(*image);",
            "}"}}}},
    };
    for (const Case& c : cases) {
        const std::vector<OcrLine> lines = region_page(c.columns);
        EXPECT_TRUE(region_boxes(lines).empty()) << c.name;
        // Read row by row: the first row holds the first text of every column.
        std::string first_row;
        for (const RegionColumn& col : c.columns)
            first_row += (first_row.empty() ? "" : " ") + col.rows[0];
        const std::string read = reading_order_text(lines, "\n");
        EXPECT_EQ(read.substr(0, read.find('\n')), first_row) << c.name << ":\n" << read;
    }
}

// Each region's box holds its words and reaches no further than halfway into the band between
// it and the region beside it.
TEST(LayoutRegions, RegionBoxesHoldTheirWordsAndStopHalfwayAcrossTheBand) {
    const std::vector<OcrLine> lines =
        region_page({{0, 30, 37, kLinks},
                     {180, 33, 24, kProseRows},
                     {0, 0, 24, {"Help Center / Captures / Saving captures"}}});
    const std::vector<RegionBox> boxes = region_boxes(lines);
    ASSERT_EQ(boxes.size(), 3u);
    // Above the two columns, then the links (0 to 102 wide), then the text from 180 on.
    EXPECT_LT(boxes[0].bottom, boxes[1].top);
    EXPECT_LE(boxes[1].left, 0.0f);
    EXPECT_GE(boxes[1].right, 102.0f);
    EXPECT_LE(boxes[1].right, (102.0f + 180.0f) / 2);
    EXPECT_GE(boxes[2].left, (102.0f + 180.0f) / 2);
    EXPECT_LE(boxes[2].left, 180.0f);
    EXPECT_GE(boxes[2].bottom, 33.0f + 24 * 8 + 10);
}

}  // namespace
}  // namespace zv::ocr::layout
