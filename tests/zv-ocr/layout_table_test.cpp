/*
 * Checks how the words of one table row are cut into pieces that span columns, and which texts
 * count as numbers. The cell cases place words on one shared line, pass them to assign_table_cells
 * with hand-written boundaries and compare the pieces, where {0, 1, "a"} runs from column 0 to
 * column 1. The numeric cases need no geometry and go straight to is_numeric_text.
 */
#include <gtest/gtest.h>

#include "zv-ocr/layout/table.h"

namespace zv::ocr::layout {
namespace {

LayoutWord w(std::string text, float left, float right) {
    return {std::move(text), left, 0, right, 10};
}

TEST(TableCells, PiecesAtTheBoundaries) {
    // One boundary, the band 50..60; H 10, column gap 25.
    const std::vector<ColumnBoundary> one = {{50, 60}};
    struct Case {
        const char* name;
        std::vector<LayoutWord> words;
        std::vector<CellPiece> pieces;
    };
    // Both a boundary and a wide gap can part words. "Total" and "12.50" are only 14 apart, less
    // than the column gap of 25, so the boundary alone cuts them; "one" and "two" are 26 apart and
    // split, yet share column 0 and become one piece again.
    const Case kCases[] = {
        {"a boundary between close words cuts them",
         {w("Total", 20, 48), w("12.50", 62, 90)},
         {{0, 0, "Total"}, {1, 1, "12.50"}}},
        {"one word over the whole band spans both columns", {w("Wide", 40, 70)}, {{0, 1, "Wide"}}},
        {"right edge just past end - 0.5 reaches right", {w("a", 10, 59.6f)}, {{0, 1, "a"}}},
        {"right edge at end - 0.5 stays", {w("a", 10, 59.5f)}, {{0, 0, "a"}}},
        {"left edge before start + 0.5 reaches left", {w("b", 50.4f, 90)}, {{0, 1, "b"}}},
        {"left edge at start + 0.5 stays", {w("b", 50.5f, 90)}, {{1, 1, "b"}}},
        {"two segments of one column merge, joined as words",
         {w("one", 0, 10), w("two", 36, 45)},
         {{0, 0, "one two"}}},
        {"all left of the boundary: column 0", {w("x", 0, 10), w("y", 14, 20)}, {{0, 0, "x y"}}},
        {"all right of the boundary: the last column",
         {w("x", 70, 80), w("y", 84, 90)},
         {{1, 1, "x y"}}},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(assign_table_cells(c.words, one, 10, 25), c.pieces) << c.name;
    const std::vector<ColumnBoundary> two = {{50, 60}, {100, 110}};
    EXPECT_EQ(assign_table_cells({w("a", 0, 20), w("b", 65, 95), w("c", 115, 130)}, two, 10, 25),
              (std::vector<CellPiece>{{0, 0, "a"}, {1, 1, "b"}, {2, 2, "c"}}));
}

TEST(TableCells, NumericTexts) {
    for (const char* yes : {"1,234.50", "-12 %", "(3.5)", "€ 1 200", "12 kg", "5USD", "USD 40",
                            "₩5,000", "USD 5", "12345678901234567890123456789012", " 7 "})
        EXPECT_TRUE(is_numeric_text(yes)) << yes;
    // A currency code in front needs a space and an amount: "USD 40" passes above, "USD40" and
    // "USD " do not.
    for (const char* no : {"12/31", "10:30", "USD40", "No. 5", "abc", "kg", "", "   ", "USD ",
                           "123456789012345678901234567890123", "USD5"})
        EXPECT_FALSE(is_numeric_text(no)) << no;
}

}  // namespace
}  // namespace zv::ocr::layout
