/*
 * Runs the whole layout step, from the engine's lines of boxed words to the finished result, and
 * compares the texts it yields. Small pages placed by hand pin exact output for the column layout,
 * paragraphs, Markdown and table texts. Seeded random pages then check properties that must hold
 * for any input: no word lost or doubled, output of bounded size, and a result that does not
 * depend on how lines were cut or ordered. The seeds are fixed, so a failing page comes back on
 * the next run.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "tests/zv-ocr/layout_page.h"
#include "zv-ocr/layout/pipeline.h"

namespace zv::ocr::layout {
namespace {

// One line per row: words of 7 px per character at the given x positions.
OcrLine line_at(float y, std::vector<std::pair<float, std::string>> words, float h = 10) {
    OcrLine line;
    for (auto& [x, text] : words) {
        line.text += (line.text.empty() ? "" : " ") + text;
        // The width counts bytes, so the helper suits ASCII words only; a CJK character would come
        // out 21 px wide.
        line.words.push_back({text, x, y, 7.0f * float(text.size()), h});
    }
    return line;
}

TEST(LayoutText, FallbackAndEmpty) {
    const LayoutResult empty = layout_text({});
    EXPECT_TRUE(empty.tables.empty());
    // Joining the four texts lets one comparison show that each of them is empty.
    EXPECT_EQ(empty.layout + empty.paragraphs + empty.markdown + empty.tsv, "");
    // The only box has width 0 and is unusable, so the result comes from the lines' own texts:
    // trimmed, with the empty one dropped. Markdown also escapes the star and sets the lines apart
    // as paragraphs.
    const LayoutResult fallback =
        layout_text({{" first * ", {{"x", 0, 0, 0, 10}}}, {"", {}}, {"second", {}}});
    EXPECT_EQ(fallback.layout, "first *\nsecond");
    EXPECT_EQ(fallback.paragraphs, "first *\nsecond");
    EXPECT_EQ(fallback.markdown, "first \\*\n\nsecond\n");
    // Every key is written even when its value is empty, and the order is fixed because the whole
    // string is compared.
    EXPECT_EQ(layout_result_json(empty),
              R"({"tables":[],"tsv":"","csv":"","tableMarkdown":"","html":"","layout":"",)"
              R"("paragraphs":"","markdown":""})");
}

TEST(LayoutText, ColumnLayoutLinesAndColumns) {
    // Rows 15 apart (the pitch); the third row two pitches below the second, the fourth five.
    const std::vector<OcrLine> lines = {
        line_at(0, {{0, "abc"}, {70, "right"}}),
        line_at(15, {{7, "b"}, {21, "c"}}),
        line_at(45, {{0, "x"}}),
        line_at(120, {{0, "y"}}),
        line_at(135, {{0, "z"}}),
    };
    const LayoutResult r = layout_text(lines);
    // A character is 7 px wide here, so x 70 is column 10 and "right" follows "abc" after 7
    // spaces. A step of two pitches leaves one blank line; the step of five leaves two, not four,
    // so large gaps are capped.
    EXPECT_EQ(r.layout, "abc       right\n b c\n\nx\n\n\ny\nz");
    for (std::size_t at = r.layout.find('\n'); at != std::string::npos;
         at = r.layout.find('\n', at + 1))
        EXPECT_NE(r.layout[at - 1], ' ');
}

TEST(LayoutText, TablesAndTheirJoinedTexts) {
    std::vector<OcrLine> lines;
    float y = 0;
    for (auto row :
         std::vector<std::vector<std::string>>{{"Name", "Qty"}, {"Apple", "3"}, {"Pear", "10"}}) {
        lines.push_back(line_at(y, {{0, row[0]}, {150, row[1]}}));
        y += 15;
    }
    // The first table's last row is at y 30 and this line at 105, five pitches below it; the
    // second table starts at 165. Those distances keep the line out of both tables.
    lines.push_back(line_at(y + 60, {{0, "Between"}}));
    y += 120;
    for (auto row :
         std::vector<std::vector<std::string>>{{"City", "Pop"}, {"Oslo", "7"}, {"Rome", "9"}}) {
        lines.push_back(line_at(y, {{0, row[0]}, {150, row[1]}}));
        y += 15;
    }
    const LayoutResult r = layout_text(lines);
    ASSERT_EQ(r.tables.size(), 2u);
    // "Between" belongs to no table, so it is absent from the TSV and CSV and shows up in the
    // paragraphs. A CSV table already ends in CRLF, so one more CRLF makes the blank line between
    // the two.
    EXPECT_EQ(r.tsv, "Name\tQty\nApple\t3\nPear\t10\n\nCity\tPop\nOslo\t7\nRome\t9");
    EXPECT_EQ(r.csv, "Name,Qty\r\nApple,3\r\nPear,10\r\n\r\nCity,Pop\r\nOslo,7\r\nRome,9\r\n");
    EXPECT_NE(r.html.find("</table>\n<p></p>\n<table"), std::string::npos);
    EXPECT_EQ(r.paragraphs,
              "Name\tQty\nApple\t3\nPear\t10\n\nBetween\n\nCity\tPop\nOslo\t7\nRome\t9");
    EXPECT_TRUE(r.markdown.starts_with("| Name  | Qty |\n|-------|----:|\n"));
}

TEST(LayoutText, BlockRenditions) {
    // The first line is 13 high against 10 for the others and becomes a heading. The dash starts
    // 30 px to the right of the number, which nests it one level: two spaces in both texts, with a
    // bullet sign in the paragraphs and a dash in Markdown.
    const std::vector<OcrLine> lines = {
        line_at(0, {{0, "Title"}}, 13),
        line_at(40, {{0, "3."}, {18, "third"}}),
        line_at(55, {{30, "-"}, {41, "sub"}}),
    };
    const LayoutResult r = layout_text(lines);
    EXPECT_EQ(r.paragraphs, "Title\n\n3. third\n  \u2022 sub");
    EXPECT_EQ(r.markdown, "## Title\n\n3. third\n  - sub\n");
}

// Every usable word shows exactly once in the column layout; hostile boxes stay bounded.
TEST(LayoutText, WordsOnceAndHostileBoxes) {
    std::mt19937 rng(21);
    for (int page = 0; page < 100; ++page) {
        std::vector<OcrLine> lines;
        int n = 0;
        for (int r = 0; r < 1 + int(rng() % 15); ++r) {
            OcrLine line;
            float x = float(rng() % 30);
            for (int c = 0; c < 1 + int(rng() % 5); ++c) {
                // The counter runs across the whole page, so no two words share a text and a count
                // of one is meaningful.
                const std::string text = "w" + std::to_string(n++);
                line.words.push_back(
                    {text, x, float(r * 16 + rng() % 3), 7.0f * float(text.size()), 10});
                // The gap is 4 to 83 px, so words of a row never overlap, and both narrow word
                // gaps and wide column gaps occur.
                x += 7.0f * float(text.size()) + 4 + float(rng() % 80);
            }
            lines.push_back(std::move(line));
        }
        const LayoutResult res = layout_text(lines);
        for (int i = 0; i < n; ++i) {
            const std::string word = "w" + std::to_string(i);
            std::size_t count = 0;
            for (std::size_t at = 0; (at = res.layout.find(word, at)) != std::string::npos; ++at) {
                const char next =
                    at + word.size() < res.layout.size() ? res.layout[at + word.size()] : ' ';
                // "w1" is also found at the start of "w12", so a match followed by a digit is not
                // counted. A match at the very end of the text is given a space as its next
                // character.
                count += !(next >= '0' && next <= '9');
            }
            EXPECT_EQ(count, 1u) << word << " in\n" << res.layout;
        }
    }
    const float kValues[] = {NAN, INFINITY, -INFINITY, 3e38f, -3e38f, -5, 0, 1e-30f, 7, 1e9f};
    for (int round = 0; round < 300; ++round) {
        std::vector<OcrLine> lines(1 + rng() % 8);
        for (auto& line : lines)
            for (std::size_t i = 0, k = rng() % 6; i < k; ++i) {
                auto pick = [&] { return kValues[rng() % std::size(kValues)]; };
                line.words.push_back({"w", pick(), pick(), pick(), pick()});
            }
        const LayoutResult res = layout_text(lines);
        // At 7 px per character, a box at x 1e9 would ask for over 140 million spaces of padding.
        // A page here has at most 40 one-letter words, so the limit fails if padding ever follows
        // such positions.
        EXPECT_LT(res.layout.size(), 100'000u);
        (void)layout_result_json(res);
    }
}

// On seeded pages of jittered cells (Latin, CJK, hyphenated words, numbers, empty cells), the
// whole result is the same however the engine cut its lines from the visual rows and in whatever
// order it reported them, and every word shows in the column layout.
TEST(LayoutText, SameResultWhateverTheEngineLinesAndTheirOrder) {
    using testing::LayoutPage;
    std::mt19937 rng(5);
    const char* kLatin[] = {"apple", "12.50",  "inter-", "national", "Total",
                            "x",     "(note)", "3",      "-"};
    const char* kCjk[] = {"東京", "タワー", "日本語", "漢字", "、", "1,200円"};
    int tables = 0;
    for (std::uint32_t n = 0; n < 80; ++n) {
        LayoutPage page;
        // The jitter is applied once, when a row is added, so every cut of the page below sees
        // identical boxes.
        page.jitter = 1.5f;
        page.seed = n;
        const bool cjk = n % 4 == 3;
        // A default page already has one column at 0, which must go before the random ones are
        // added.
        page.columns.clear();
        for (std::size_t c = 0, k = 1 + rng() % 4; c < k; ++c)
            page.columns.push_back(float(c * 160 + rng() % 10));
        for (std::size_t r = 0, rows = 1 + rng() % 12; r < rows; ++r) {
            std::vector<std::string> cells;
            for (std::size_t c = 0; c < page.columns.size(); ++c) {
                std::string cell;
                // Zero words gives an empty cell. Three times "national" takes 3 x 56 + 2 x 4 =
                // 176 px, more than the 151 to 169 px between columns, so a cell can also run into
                // its neighbour.
                for (std::size_t w = 0, words = rng() % 4; w < words; ++w) {
                    cell += cell.empty() ? "" : " ";
                    cell += cjk && rng() % 2 ? kCjk[rng() % std::size(kCjk)]
                                             : kLatin[rng() % std::size(kLatin)];
                }
                cells.push_back(cell);
            }
            // Rows are 24 to 39 px apart. Even with 1.5 px of jitter on both sides, 21 px remain
            // between tops of boxes 10 high, so separate rows never overlap.
            page.row(cells, float(24 + rng() % 16));
        }
        const LayoutResult whole = layout_text(page.lines());
        // Comparing the JSON covers the tables and all their texts at once, not just the column
        // layout.
        const std::string want = layout_result_json(whole);
        tables += !whole.tables.empty();
        for (const auto cut : {LayoutPage::Cut::Rows, LayoutPage::Cut::Cells,
                               LayoutPage::Cut::Words, LayoutPage::Cut::Random})
            for (const bool shuffled : {false, true}) {
                // This combination is the reference itself.
                if (cut == LayoutPage::Cut::Rows && !shuffled) continue;
                EXPECT_EQ(layout_result_json(layout_text(page.lines(cut, shuffled, n + 1))), want)
                    << "page " << n << ", cut " << int(cut) << (shuffled ? ", shuffled" : "");
            }
        // A short word such as "x" may be found inside another one, so this shows presence only;
        // the exact count is checked by the test with numbered words.
        for (const std::string& w : page.words())
            EXPECT_NE(whole.layout.find(w), std::string::npos) << w << " in\n" << whole.layout;
    }
    EXPECT_GT(tables, 5);  // some of the pages are tables
}

}  // namespace
}  // namespace zv::ocr::layout
