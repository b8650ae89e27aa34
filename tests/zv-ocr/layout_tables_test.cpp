#include <gtest/gtest.h>

#include <random>

#include "zv-ocr/layout/table.h"

namespace zv::ocr::layout {
namespace {

// A page of rows of cells: each cell's words laid out from its column's x, 7 px per character,
// 4 px between words; rows `pitch` apart, words 10 high.
struct PageBuilder {
    std::vector<float> columns;
    float pitch = 30;
    std::vector<OcrLine> lines;
    float y = 0;

    PageBuilder& row(const std::vector<std::string>& cells, float dy = -1) {
        y += lines.empty() ? 0 : (dy < 0 ? pitch : dy);
        OcrLine line;
        for (std::size_t c = 0; c < cells.size() && c < columns.size(); ++c) {
            float x = columns[c];
            std::size_t start = 0;
            const std::string& text = cells[c];
            while (start < text.size()) {
                std::size_t end = text.find(' ', start);
                if (end == std::string::npos) end = text.size();
                const std::string word = text.substr(start, end - start);
                start = end + 1;
                if (word.empty()) continue;
                const float w = 7.0f * float(word.size());
                line.words.push_back({word, x, y, w, 10});
                x += w + 4;
            }
        }
        lines.push_back(std::move(line));
        return *this;
    }
    std::vector<LayoutRow> rows() const { return build_rows(lines); }
};

std::optional<OcrTable> detect_all(const PageBuilder& page) {
    const auto rows = page.rows();
    return detect_tables(rows, 0, rows.size() - 1, 0, page_stats(rows));
}

std::vector<std::vector<std::string>> texts(const OcrTable& t) {
    std::vector<std::vector<std::string>> out;
    for (const auto& row : t.cells) {
        out.emplace_back();
        for (const auto& c : row) out.back().push_back(c.text);
    }
    return out;
}

TEST(TableDetection, HeaderAndNumericColumns) {
    PageBuilder page{{0, 150, 300}};
    page.row({"Name", "Qty", "Price"}).row({"Apple", "3", "1.20"}).row({"Pear", "10", "0.80"});
    const auto t = detect_all(page);
    ASSERT_TRUE(t);
    EXPECT_EQ(texts(*t),
              (std::vector<std::vector<std::string>>{
                  {"Name", "Qty", "Price"}, {"Apple", "3", "1.20"}, {"Pear", "10", "0.80"}}));
    EXPECT_TRUE(t->header);
    EXPECT_EQ(t->numeric, (std::vector<bool>{false, true, true}));
    EXPECT_EQ(t->first_row, 0u);
    EXPECT_EQ(t->last_row, 2u);
}

TEST(TableDetection, ContinuationLinesJoinTheirCell) {
    PageBuilder page{{0, 150, 300}};
    page.row({"Item", "Qty", "Sum"})
        .row({"Apple", "3", "1.20"})
        .row({"Total amount", "1", "9.00"})
        .row({"due"}, 12);
    const auto t = detect_all(page);
    ASSERT_TRUE(t);
    ASSERT_EQ(t->cells.size(), 3u);
    EXPECT_EQ(t->cells[2][0].text, "Total amount due");
    EXPECT_EQ(t->last_row, 3u);
    PageBuilder hyphen{{0, 150, 300}};
    hyphen.row({"Item", "Qty", "Sum"})
        .row({"Apple", "3", "1.20"})
        .row({"inter-", "1", "9.00"})
        .row({"national"}, 12);
    ASSERT_TRUE(detect_all(hyphen));
    EXPECT_EQ(detect_all(hyphen)->cells[2][0].text, "international");
}

TEST(TableDetection, WhatIsNoTable) {
    struct Case {
        const char* name;
        std::vector<float> columns;
        std::vector<std::vector<std::string>> rows;
    };
    const Case kCases[] = {
        {"markers on the left: a list",
         {0, 60},
         {{"•", "first"}, {"•", "second"}, {"1.", "third"}}},
        {"two columns of prose",
         {0, 300},
         {{"this is a rather long sentence", "and this one is long too here"},
          {"another long sentence of text", "which continues over the page"},
          {"the third long line of prose!", "and the last one of them all."}}},
        {"one column", {0}, {{"a"}, {"b"}, {"c"}}},
    };
    for (const Case& c : kCases) {
        PageBuilder page{c.columns};
        for (const auto& r : c.rows) page.row(r);
        EXPECT_FALSE(detect_all(page)) << c.name;
    }
    // The same long texts in two rows only pass the prose test.
    PageBuilder two_rows{{0, 300}};
    two_rows.row({"this is a rather long sentence", "and this one is long too here"})
        .row({"another long sentence of text", "which continues over the page"});
    EXPECT_TRUE(detect_all(two_rows));
}

TEST(TableDetection, NumbersInTheFirstRowAreNoHeader) {
    PageBuilder page{{0, 150, 300}};
    page.row({"Year", "2023", "2024"}).row({"Sales", "10", "12"}).row({"Costs", "4", "5"});
    const auto t = detect_all(page);
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->header);
}

TEST(TableDetection, InvariantsOnRandomGrids) {
    std::mt19937 rng(3);
    int found = 0;
    const char* kWords[] = {"ab", "c", "def", "12", "3.5", "xyz", "q", "long word", "7"};
    for (int page_no = 0; page_no < 300; ++page_no) {
        const std::size_t cols = 2 + rng() % 4;
        PageBuilder page;
        for (std::size_t c = 0; c < cols; ++c) page.columns.push_back(float(c * 120 + rng() % 10));
        const std::size_t rows = 2 + rng() % 8;
        for (std::size_t r = 0; r < rows; ++r) {
            std::vector<std::string> cells;
            for (std::size_t c = 0; c < cols; ++c)
                cells.push_back(rng() % 5 ? kWords[rng() % std::size(kWords)] : "");
            page.row(cells, float(24 + rng() % 12));
        }
        const auto built = page.rows();
        if (built.empty()) continue;
        const auto t = detect_tables(built, 0, built.size() - 1, 0, page_stats(built));
        if (!t) continue;
        ++found;
        ASSERT_GE(t->cells.size(), 2u);
        const std::size_t width = t->cells[0].size();
        ASSERT_GE(width, 2u);
        EXPECT_EQ(t->numeric.size(), width);
        EXPECT_LE(t->first_row, t->last_row);
        EXPECT_LT(t->last_row, built.size());
        for (const auto& row : t->cells) {
            ASSERT_EQ(row.size(), width);
            for (std::size_t k = 0; k < width;) {
                ASSERT_FALSE(row[k].covered) << "a covered cell without its cover";
                ASSERT_GE(row[k].colspan, 1u);
                ASSERT_LE(k + row[k].colspan, width);
                for (std::size_t j = 1; j < row[k].colspan; ++j) {
                    EXPECT_TRUE(row[k + j].covered);
                    EXPECT_TRUE(row[k + j].text.empty());
                }
                k += row[k].colspan;
            }
        }
    }
    EXPECT_GT(found, 100);  // the pages are mostly tables
}

}  // namespace
}  // namespace zv::ocr::layout
