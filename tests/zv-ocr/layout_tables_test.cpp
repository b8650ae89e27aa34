/*
 * Runs table detection over made-up pages and checks the cells, the header flag, the numeric
 * columns and the span of rows it reports. Words with positions become rows through build_rows,
 * and detect_tables gets those rows, the first and last row of a run to start from, and the page's
 * statistics. Some tests give the whole page as the run, others a part of it to see which
 * neighbouring rows are taken in. The bounds are tested by pairs of cases that differ by one small
 * step, and random grids check what has to hold for whatever table is found.
 */
#include <gtest/gtest.h>

#include <random>
#include <tuple>

#include "tests/zv-ocr/layout_page.h"
#include "zv-ocr/layout/table.h"

namespace zv::ocr::layout {
namespace {

using testing::LayoutPage;

std::vector<LayoutRow> rows_of(const LayoutPage& page) { return build_rows(page.lines()); }

// Takes the whole page as the run. The page must give at least one row, since size() - 1 would
// wrap round on an empty vector.
std::optional<OcrTable> detect_all(const LayoutPage& page) {
    const auto rows = rows_of(page);
    return detect_tables(rows, 0, rows.size() - 1, 0, page_stats(rows));
}

// Keeps only the texts, so that a whole table compares in one go. Spans are lost: a cell covered
// by its neighbour looks the same here as an empty one.
std::vector<std::vector<std::string>> texts(const OcrTable& t) {
    std::vector<std::vector<std::string>> out;
    for (const auto& row : t.cells) {
        out.emplace_back();
        for (const auto& c : row) out.back().push_back(c.text);
    }
    return out;
}

TEST(TableDetection, HeaderAndNumericColumns) {
    LayoutPage page{{0, 150, 300}};
    page.row({"Name", "Qty", "Price"}).row({"Apple", "3", "1.20"}).row({"Pear", "10", "0.80"});
    const auto t = detect_all(page);
    ASSERT_TRUE(t);
    EXPECT_EQ(texts(*t),
              (std::vector<std::vector<std::string>>{
                  {"Name", "Qty", "Price"}, {"Apple", "3", "1.20"}, {"Pear", "10", "0.80"}}));
    EXPECT_TRUE(t->header);
    // The header's words do not count against a column: "Qty" stands over "3" and "10", and the
    // column is still numeric.
    EXPECT_EQ(t->numeric, (std::vector<bool>{false, true, true}));
    EXPECT_EQ(t->first_row, 0u);
    EXPECT_EQ(t->last_row, 2u);
}

TEST(TableDetection, ContinuationLinesJoinTheirCell) {
    LayoutPage page{{0, 150, 300}};
    // The last line fills the first column only and follows closely, so it continues the cell
    // above instead of starting a row.
    page.row({"Item", "Qty", "Sum"})
        .row({"Apple", "3", "1.20"})
        .row({"Total amount", "1", "9.00"})
        .row({"due"}, 12);
    const auto t = detect_all(page);
    ASSERT_TRUE(t);
    ASSERT_EQ(t->cells.size(), 3u);
    EXPECT_EQ(t->cells[2][0].text, "Total amount due");
    // last_row counts rows of the page, not of the table: four page rows make three table rows,
    // and the last index is 3.
    EXPECT_EQ(t->last_row, 3u);
    // The wrapped text is joined by the rule for lines of prose: the hyphen goes when a lower case
    // letter follows, with no space left behind.
    LayoutPage hyphen{{0, 150, 300}};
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
    // The markers, line numbers and prose here all line up in columns, so alignment alone must not
    // make a table. The prose texts add up to 175 characters in 6 cells, a mean of 29.2 and just
    // over the 28 that is still allowed. In the last case "i)" stands between "8" and "10", so one
    // misread number must not turn code into a table.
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
        {"a heading inside a list",
         {0, 60},
         {{"•", "first"}, {"•", "second"}, {"Steps"}, {"1.", "third"}, {"2.", "fourth"}}},
        {"numbered lines of code",
         {0, 40},
         {{"1", "int main() {"}, {"2", "run(argc);"}, {"3", "return 0;"}, {"4", "}"}}},
        {"numbered lines with a number misread",
         {0, 40, 120},
         {{"8", "if", "(a) {"}, {"i)", "run", "(b);"}, {"10", "return", "0;"}}},
    };
    for (const Case& c : kCases) {
        LayoutPage page{c.columns};
        for (const auto& r : c.rows) page.row(r);
        EXPECT_FALSE(detect_all(page)) << c.name;
    }
    // The same long texts in two rows only pass the prose test.
    LayoutPage two_rows{{0, 300}};
    // The mean is still above 28 here (117 / 4 = 29.25), so it is the number of rows that lets
    // this page through.
    two_rows.row({"this is a rather long sentence", "and this one is long too here"})
        .row({"another long sentence of text", "which continues over the page"});
    EXPECT_TRUE(detect_all(two_rows));
}

TEST(TableDetection, LeftAlignedHeadersOverRightAlignedNumbers) {
    // The header starts where the column starts; the numbers end where it ends, further right
    // than the header reaches, so a free band lies between the header and the numbers.
    auto word = [](const char* t, float x, float y) {
        return OcrWord{t, x, y, LayoutPage::advance(t), 10};
    };
    // Places a word by its right edge, so numbers of different lengths end at the same x and start
    // at different ones.
    auto right = [&](const char* t, float end, float y) {
        return word(t, end - LayoutPage::advance(t), y);
    };
    std::vector<OcrLine> lines;
    // The line's own text stays empty, so the texts expected below can only come from the words.
    lines.push_back({"", {word("Item", 0, 0), word("Amount", 150, 0), word("Shop", 300, 0)}});
    const char* data[][3] = {{"Apple", "12", "Corner"},
                             {"Pear", "7", "Market"},
                             {"Melon", "310", "Corner"},
                             {"Plum", "45", "Market"}};
    float y = 30;
    for (const auto& d : data) {
        lines.push_back({"", {word(d[0], 0, y), right(d[1], 250, y), word(d[2], 300, y)}});
        y += 30;
    }
    const auto rows = build_rows(lines);
    const auto t = detect_tables(rows, 0, rows.size() - 1, 0, page_stats(rows));
    ASSERT_TRUE(t);
    // Three columns are expected, not four: the free band between "Amount" and the numbers must
    // not split that column, or the header would stand over an empty one.
    EXPECT_EQ(texts(*t), (std::vector<std::vector<std::string>>{{"Item", "Amount", "Shop"},
                                                                {"Apple", "12", "Corner"},
                                                                {"Pear", "7", "Market"},
                                                                {"Melon", "310", "Corner"},
                                                                {"Plum", "45", "Market"}}));
    EXPECT_TRUE(t->header);
    EXPECT_EQ(t->numeric, (std::vector<bool>{false, true, false}));
}

// The first row has a text in front, but "2023" and "2024" are numbers like the data below them,
// so it is read as data.
TEST(TableDetection, NumbersInTheFirstRowAreNoHeader) {
    LayoutPage page{{0, 150, 300}};
    page.row({"Year", "2023", "2024"}).row({"Sales", "10", "12"}).row({"Costs", "4", "5"});
    const auto t = detect_all(page);
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->header);
}

// The table rules' bounds, each with a case on either side.
TEST(TableDetection, EachSideOfTheirBounds) {
    // One unbroken word of n letters, so that a case varies in length and in nothing else.
    const auto long_text = [](std::size_t n) { return std::string(n, 'a'); };
    struct Case {
        const char* name;
        std::vector<float> columns;
        std::vector<std::vector<std::string>> rows;
        bool table;
        // Compared only when a table is found, so the cases that expect none can leave it out.
        bool header = false;
    };
    // The two cases of a pair differ in one cell: "op" takes the filled share from 8 to 9 of 20,
    // one more letter takes the mean past 28, and one more letter in the first cell costs the
    // header but not the table.
    const Case kCases[] = {
        // 5 columns x 4 rows: 9 of 20 cells filled is 45 %; 8 of 20 is not enough.
        {"45 % of the cells filled",
         {0, 100, 200, 300, 400},
         {{"ab", "cd", "", "", ""},
          {"", "", "ef", "gh", ""},
          {"", "", "", "ij", "kl"},
          {"mn", "", "op", "", "qr"}},
         true},
        {"40 % filled",
         {0, 100, 200, 300, 400},
         {{"ab", "cd", "", "", ""},
          {"", "", "ef", "gh", ""},
          {"", "", "", "ij", "kl"},
          {"mn", "", "", "", "qr"}},
         false},
        // Two columns, three rows: a mean text length of 28.0 is still a table, 169 / 6 is prose.
        {"mean length 28",
         {0, 400},
         {{long_text(28), long_text(28)},
          {long_text(28), long_text(28)},
          {long_text(28), long_text(28)}},
         true},
        {"mean length above 28",
         {0, 400},
         {{long_text(28), long_text(28)},
          {long_text(28), long_text(28)},
          {long_text(28), long_text(29)}},
         false},
        // A first cell of 40 characters can head a table with a numeric column; 41 cannot.
        {"a head of 40 characters",
         {0, 400, 550},
         {{long_text(40), "Qty", "Price"}, {"Apple", "3", "1.20"}, {"Pear", "10", "0.80"}},
         true,
         true},
        {"a head of 41 characters",
         {0, 400, 550},
         {{long_text(41), "Qty", "Price"}, {"Apple", "3", "1.20"}, {"Pear", "10", "0.80"}},
         true,
         false},
    };
    for (const Case& c : kCases) {
        LayoutPage page{c.columns};
        for (const auto& r : c.rows) page.row(r);
        const auto t = detect_all(page);
        ASSERT_EQ(t.has_value(), c.table) << c.name;
        if (t) {
            EXPECT_EQ(t->header, c.header) << c.name;
        }
    }

    // A numeric column: at least 60 % of its data texts are numbers (3 of 5), 4 of 7 is not.
    for (const auto& [numbers, texts, numeric] :
         {std::tuple{3, 2, true}, std::tuple{4, 3, false}}) {
        LayoutPage page{{0, 150}};
        // The header stays out of the share. Counted with it, 3 numbers among 6 texts would be 50
        // % and the first case would fail; without it they are 3 of 5, exactly 60 %, while 4 of 7
        // is 57 %.
        page.row({"Name", "Value"});
        for (int i = 0; i < numbers; ++i) page.row({"row", "12"});
        for (int i = 0; i < texts; ++i) page.row({"row", "none"});
        const auto t = detect_all(page);
        ASSERT_TRUE(t) << numbers;
        EXPECT_EQ(t->numeric, (std::vector<bool>{false, numeric})) << numbers;
    }
}

// Rows next to a run join the table up to a vertical gap of 3 H (H = 10) and within 2 H of the
// run's left edge; just beyond, they stay out.
TEST(TableDetection, GrowthEachSideOfItsBounds) {
    // Only the first word moves with x; the second stays at 150, so a shifted row changes its left
    // edge and keeps its second column in place.
    const auto line = [](float x, float y, const std::string& a, const std::string& b) {
        return OcrLine{
            "", {{a, x, y, 7.0f * float(a.size()), 10}, {b, 150, y, 7.0f * float(b.size()), 10}}};
    };
    struct Case {
        const char* name;
        float gap_above;
        float left_above;
        float gap_below;
        std::size_t first_row;
        std::size_t last_row;
    };
    // The first case sits exactly on all the bounds, and each of the others moves one value half a
    // pixel or so past its own. A row that stays out therefore points to a single rule.
    const Case kCases[] = {
        {"gaps of 3 H and a row 2 H to the left join", 30, -20, 30, 0, 4},
        {"a gap above of more than 3 H", 30.5f, -20, 30, 1, 4},
        {"a row above more than 2 H to the left", 30, -20.5f, 30, 1, 4},
        {"a gap below of more than 3 H", 30, -20, 30.5f, 0, 3},
    };
    for (const Case& c : kCases) {
        std::vector<OcrLine> lines = {line(c.left_above, 0, "Head", "Qty")};
        // Rows are 10 high, so the run starts at the head's bottom edge plus the gap: with a gap
        // of 30, its rows lie at 40, 70 and 100.
        float y = 10 + c.gap_above;
        for (int i = 0; i < 3; ++i, y += 30) lines.push_back(line(0, y, "Apple", "3"));
        // The loop leaves y one step past the last row of the run, so y - 30 is that row's top and
        // adding 10 gives its bottom. With a gap of 30 this row starts at 130 - 30 + 10 + 30 =
        // 140.
        lines.push_back(line(0, y - 30 + 10 + c.gap_below, "Pear", "7"));
        const auto rows = build_rows(lines);
        // The run below is given by index, so the five lines must have stayed five rows.
        ASSERT_EQ(rows.size(), 5u) << c.name;
        // The run is the middle three rows only; rows 0 and 4 can get into the table only by
        // growth.
        const auto t = detect_tables(rows, 1, 3, 0, page_stats(rows));
        ASSERT_TRUE(t) << c.name;
        EXPECT_EQ(t->first_row, c.first_row) << c.name;
        EXPECT_EQ(t->last_row, c.last_row) << c.name;
    }
}

TEST(TableDetection, ATitleInLargerLettersStaysOutOfTheTable) {
    // "summer courses" over a table of two columns: each of its words falls into a column, so by
    // its geometry it would join the table as its first row; its letters (the rows' `letters`,
    // as `measure_letters` sets them) 1.25 times the table's keep it out, 1.2 times do not.
    const auto line = [](float y, const std::string& a, const std::string& b) {
        return OcrLine{
            "", {{a, 0, y, 7.0f * float(a.size()), 10}, {b, 150, y, 7.0f * float(b.size()), 10}}};
    };
    // The title ends 20 above the run, inside the bound of 3 H, and starts at the same left edge.
    // Only its letters can keep it out: 12.5 against 10 is 1.25 times and leaves the table
    // starting at row 1, 12.0 is 1.2 times and lets it start at row 0.
    for (const auto& [title, first_row] : {std::pair{12.5f, 1u}, std::pair{12.0f, 0u}}) {
        std::vector<OcrLine> lines = {line(0, "summer", "courses")};
        for (int i = 0; i < 4; ++i) lines.push_back(line(30.0f + 30 * i, "Drawing", "120.00"));
        auto rows = build_rows(lines);
        ASSERT_EQ(rows.size(), 5u);
        // The sizes are set by hand after build_rows, so the ratio is exact and does not depend on
        // how letters are measured.
        for (LayoutRow& row : rows) row.letters = 10;
        rows[0].letters = title;
        const auto t = detect_tables(rows, 1, 4, 0, page_stats(rows));
        ASSERT_TRUE(t) << title;
        EXPECT_EQ(t->first_row, first_row) << title;
    }
}

// Checks the shape of the tables found, not their texts: all rows equally wide, and each covered
// cell right behind the cell that spans it.
TEST(TableDetection, InvariantsOnRandomGrids) {
    // A fixed seed gives the same pages on each run. An added or removed draw changes all the
    // pages after it, and with them the number of tables found.
    std::mt19937 rng(3);
    int found = 0;
    const char* kWords[] = {"ab", "c", "def", "12", "3.5", "xyz", "q", "long word", "7"};
    for (int page_no = 0; page_no < 300; ++page_no) {
        const std::size_t cols = 2 + rng() % 4;
        LayoutPage page(std::vector<float>{});
        // Columns start about 120 apart and up to 9 off, so the grid is not perfectly regular.
        for (std::size_t c = 0; c < cols; ++c) page.columns.push_back(float(c * 120 + rng() % 10));
        const std::size_t rows = 2 + rng() % 8;
        for (std::size_t r = 0; r < rows; ++r) {
            std::vector<std::string> cells;
            // About one cell in five stays empty, which leaves gaps for spans and sparse rows.
            for (std::size_t c = 0; c < cols; ++c)
                cells.push_back(rng() % 5 ? kWords[rng() % std::size(kWords)] : "");
            page.row(cells, float(24 + rng() % 12));
        }
        const auto built = rows_of(page);
        // Without rows, size() - 1 below would wrap round.
        if (built.empty()) continue;
        const auto t = detect_tables(built, 0, built.size() - 1, 0, page_stats(built));
        // Finding no table is no failure for a single page; the count after the loop makes sure
        // that enough pages got as far as the checks.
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
            // Steps from one visible cell to the next. With a colspan of 2 at k = 1, cell 2 must
            // be covered and empty, and the walk goes on at 3.
            for (std::size_t k = 0; k < width;) {
                ASSERT_FALSE(row[k].covered) << "a covered cell without its cover";
                // This must end the test on failure: a colspan of 0 would leave k where it is and
                // the loop would not finish.
                ASSERT_GE(row[k].colspan, 1u);
                // Keeps k + j inside the row for the loop below.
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
