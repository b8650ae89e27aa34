/*
 * Pins the text forms of a recognised table to exact strings: TSV, CSV, Markdown, HTML and several
 * tables joined into one text. Tables are built by one helper from rows of strings plus a numeric
 * flag per column and a header flag, and are then passed straight to the render functions. Merged
 * cells are set by hand afterwards, since the helper makes only plain ones. The guard against
 * spreadsheet formulas and the display width are also checked on their own.
 */
#include <gtest/gtest.h>

#include "zv-ocr/layout/format.h"

namespace zv::ocr::layout {
namespace {

OcrTable table_of(std::vector<std::vector<std::string>> texts, std::vector<bool> numeric,
                  bool header) {
    OcrTable t;
    // The rows are taken by value, so a non-const reference lets each string be moved into its
    // cell.
    for (auto& row : texts) {
        t.cells.emplace_back();
        for (auto& text : row) t.cells.back().push_back({std::move(text), 1, false});
    }
    t.numeric = std::move(numeric);
    t.header = header;
    return t;
}

TEST(TableRenditions, FormulaGuard) {
    struct Case {
        const char* text;
        const char* guarded;
    };
    // A blank before = or @ does not hide it, the ideographic space included, while signed numbers
    // stay as they are. A leading tab or carriage return is guarded whatever follows.
    const Case kCases[] = {
        {"=SUM(A1:A3)", "'=SUM(A1:A3)"},
        {"-12.5", "-12.5"},
        {"+5", "+5"},
        {"@cmd", "'@cmd"},
        {"  =1+1", "'  =1+1"},
        {"\tx", "'\tx"},
        {"\rx", "'\rx"},
        {"plain", "plain"},
        {"", ""},
        {"  -3", "  -3"},
        {"\u3000=x", "'\u3000=x"},
        {"a=b", "a=b"},
    };
    for (const Case& c : kCases) EXPECT_EQ(guard_formula(c.text), c.guarded) << c.text;
}

TEST(TableRenditions, TsvAndCsv) {
    // Runs of tabs and line breaks inside a cell become one space, so they cannot split it. Quotes
    // are doubled and wrapped only where the cell starts with one.
    const auto t = table_of({{"=1+2", "a\tb\n\nc"}, {"\"q\" x", "say \"hi\""}, {"", ""}},
                            {false, false}, false);
    EXPECT_EQ(render_table_tsv(t), "'=1+2\ta b c\n\"\"\"q\"\" x\"\tsay \"hi\"\n\t");
    // Unlike TSV, CSV keeps the line break inside quotes and ends the last row with CRLF too.
    const auto c =
        table_of({{"a,b", "line\nbreak"}, {" lead", "ok"}, {"", ""}}, {false, false}, false);
    EXPECT_EQ(render_table_csv(c), "\"a,b\",\"line\nbreak\"\r\n\" lead\",ok\r\n,\r\n");
}

TEST(TableRenditions, Markdown) {
    // With the header flag off, the first row still stands above the rule. The escaped a\|b counts
    // as 4 wide, and the empty column is padded to 3.
    const auto t = table_of({{"Name", "Qty", ""}, {"a|b", "12", ""}}, {false, true, false}, false);
    EXPECT_EQ(render_table_markdown(t),
              "| Name | Qty |     |\n"
              "|------|----:|-----|\n"
              "| a\\|b |  12 |     |\n");
    // Padding stops at 40 columns: the rule has 40 + 2 dashes, and y gets 39 spaces.
    const auto wide = table_of({{std::string(50, 'x'), "b"}, {"y", "c"}}, {false, false}, true);
    const std::string md = render_table_markdown(wide);
    EXPECT_NE(md.find("|" + std::string(42, '-') + "|-----|"), std::string::npos) << md;
    EXPECT_NE(md.find("| y" + std::string(39, ' ') + " | c   |"), std::string::npos) << md;
    EXPECT_EQ(display_width("漢字"), 4u);
    EXPECT_EQ(display_width("e\u0301"), 1u);
    EXPECT_EQ(display_width("\U0001F600"), 2u);
}

TEST(TableRenditions, Html) {
    auto t = table_of({{"Item", "Sum"}, {"<a&\"b\">", "1\n2"}}, {false, true}, true);
    EXPECT_EQ(render_table_html(t),
              "<table style=\"border-collapse:collapse\">\n<thead>\n<tr>"
              "<th style=\"border:1px solid #c8c8c8;padding:3px 8px;vertical-align:top;text-align:"
              "left;font-weight:600\">Item</th>"
              "<th style=\"border:1px solid #c8c8c8;padding:3px 8px;vertical-align:top;text-align:"
              "left;font-weight:600\">Sum</th></tr>\n</thead>\n<tbody>\n<tr>"
              "<td style=\"border:1px solid #c8c8c8;padding:3px 8px;vertical-align:top\">"
              "&lt;a&amp;&quot;b&quot;&gt;</td>"
              "<td style=\"border:1px solid #c8c8c8;padding:3px 8px;vertical-align:top;text-align:"
              "right\">1<br>2</td></tr>\n</tbody>\n</table>");
    auto span = table_of({{"wide", "", ""}, {"a", "b", "c"}}, {false, false, false}, false);
    // The covered cells stay in the row, which is why the TSV below still has two tabs after
    // "wide".
    span.cells[0][0].colspan = 3;
    span.cells[0][1].covered = span.cells[0][2].covered = true;
    const std::string html = render_table_html(span);
    EXPECT_TRUE(
        html.starts_with("<table style=\"border-collapse:collapse\">\n<tbody>\n<tr><td "
                         "colspan=\"3\""))
        << html;
    EXPECT_EQ(join_table_renditions({span, span}, render_table_tsv, "\n\n"),
              "wide\t\t\na\tb\tc\n\nwide\t\t\na\tb\tc");
}

}  // namespace
}  // namespace zv::ocr::layout
