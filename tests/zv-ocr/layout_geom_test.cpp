#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "zv-ocr/layout/geom.h"

namespace zv::ocr::layout {
namespace {

OcrWord word(std::string text, float x, float y, float w, float h) {
    return {std::move(text), x, y, w, h};
}

// The rows as their words' texts.
std::vector<std::vector<std::string>> texts(const std::vector<LayoutRow>& rows) {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : rows) {
        out.emplace_back();
        for (const auto& w : r.words) out.back().push_back(w.text);
    }
    return out;
}

using Rows = std::vector<std::vector<std::string>>;

TEST(LayoutRows, UnusableWordsAreDropped) {
    const float nan = std::nanf("");
    const std::vector<OcrLine> lines = {
        {"a", {word("a", 0, 0, 0, 10)}},         {"b", {word("b", 0, 20, 10, -1)}},
        {"c", {word("c", nan, 40, 10, 10)}},     {"d", {word(" \u3000", 0, 60, 10, 10)}},
        {"e", {word("e", 0, 80, INFINITY, 10)}},
    };
    EXPECT_TRUE(build_rows(lines).empty());
    EXPECT_TRUE(build_rows({}).empty());
    const auto rows = build_rows({{"x", {word(" x\t", 1, 2, 3, 4)}}});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].words[0], (LayoutWord{"x", 1, 2, 4, 6}));
}

TEST(LayoutRows, MergingAtEachThreshold) {
    struct Case {
        const char* name;
        std::vector<OcrLine> lines;
        Rows rows;
    };
    const Case kCases[] = {
        {"side by side: one row ordered by x",
         {{"b", {word("b", 100, 0, 20, 10)}}, {"a", {word("a", 0, 1, 20, 10)}}},
         {{"a", "b"}}},
        {"overlap of half the box: merged",
         {{"a", {word("a", 0, 0, 20, 10)}}, {"b", {word("b", 100, 5, 20, 10)}}},
         {{"a", "b"}}},
        {"overlap below half: two rows",
         {{"a", {word("a", 0, 0, 20, 10)}}, {"b", {word("b", 100, 5.5f, 20, 10)}}},
         {{"a"}, {"b"}}},
        {"heights 1.6 apart: merged",
         {{"a", {word("a", 0, 0, 20, 10)}}, {"b", {word("b", 100, -3, 20, 16)}}},
         {{"a", "b"}}},
        {"heights more than 1.6 apart: two rows",
         {{"a", {word("a", 0, 0, 20, 10)}}, {"b", {word("b", 100, -3.25f, 20, 16.5f)}}},
         {{"a"}, {"b"}}},
        // Words 20 wide overlapping by 6 (0.3 x 20): still merged; by 6.5: kept apart.
        {"words overlapping by 0.3 of the narrower: merged",
         {{"a", {word("a", 0, 0, 20, 10)}}, {"b", {word("b", 14, 2, 20, 10)}}},
         {{"a", "b"}}},
        {"words overlapping by more: two rows",
         {{"a", {word("a", 0, 0, 20, 10)}}, {"b", {word("b", 13.5f, 2, 20, 10)}}},
         {{"a"}, {"b"}}},
        {"lines far apart stay apart",
         {{"a", {word("a", 0, 0, 20, 10)}}, {"b", {word("b", 100, 40, 20, 10)}}},
         {{"a"}, {"b"}}},
        // A line of two words one above the other: box 0..20, centre 10, height 10. A word below
        // it overlaps the box by more than half its own height; its centre is 6 (0.6 x 10) away:
        // merged; 6.25 away: two rows.
        {"centres 0.6 of the height apart: merged",
         {{"a c", {word("a", 0, 0, 20, 10), word("c", 30, 10, 20, 10)}},
          {"b", {word("b", 100, 11, 20, 10)}}},
         {{"a", "c", "b"}}},
        {"centres further apart: two rows",
         {{"a c", {word("a", 0, 0, 20, 10), word("c", 30, 10, 20, 10)}},
          {"b", {word("b", 100, 11.25f, 20, 10)}}},
         {{"a", "c"}, {"b"}}},
    };
    for (const Case& c : kCases) EXPECT_EQ(texts(build_rows(c.lines)), c.rows) << c.name;
}

TEST(LayoutRows, PageMeasuresAndTheirFallbacks) {
    struct Case {
        const char* name;
        std::vector<float> row_tops;  // rows of one word each, height 10
        float pitch;
        float row_gap;
    };
    const Case kCases[] = {
        {"one row: pitch 1.5 H", {0}, 15, 0},
        {"no pitch inside (0.3 H, 4 H): 1.5 H", {0, 40, 80}, 15, 0},
        {"two pitches: at most 1.6 H", {0, 20, 40}, 16, 10},
        {"two small pitches: their median", {0, 12, 24}, 12, 2},
        {"three pitches: their median", {0, 20, 40, 70}, 20, 10},
    };
    for (const Case& c : kCases) {
        std::vector<OcrLine> lines;
        for (float top : c.row_tops) lines.push_back({"w", {word("w", 0, top, 30, 10)}});
        const auto rows = build_rows(lines);
        const LayoutStats s = page_stats(rows);
        EXPECT_EQ(s.median_height, 10) << c.name;
        EXPECT_EQ(s.row_pitch, c.pitch) << c.name;
        EXPECT_EQ(s.row_gap, c.row_gap) << c.name;
        EXPECT_EQ(s.word_gap, 3) << c.name;  // no gap between words: 0.3 H
        EXPECT_EQ(s.column_gap, 9) << c.name;
    }
    // Gaps of 4 between words: word gap 4, column gap 2.5 x 4.
    const auto rows = build_rows(
        {{"a b c", {word("a", 0, 0, 10, 10), word("b", 14, 0, 10, 10), word("c", 28, 0, 10, 10)}}});
    const LayoutStats s = page_stats(rows);
    EXPECT_EQ(s.word_gap, 4);
    EXPECT_EQ(s.column_gap, 10);
    EXPECT_EQ(page_stats({}).median_height, 1);
}

// The measures' bounds, each with a case on either side (H = 10 throughout).
TEST(LayoutRows, PageMeasuresEachSideOfTheirBounds) {
    struct Case {
        const char* name;
        std::vector<float> row_tops;  // rows of one word each, 30 wide at x 0, height 10
        float pitch;
        float row_gap;
    };
    const Case kCases[] = {
        {"a distance of 0.3 H is no pitch", {0, 3}, 15, 0},
        {"just above 0.3 H is one", {0, 3.5f}, 3.5f, 0},
        {"a distance of 4 H is no pitch", {0, 40}, 15, 0},
        {"just below 4 H is one, at most 1.6 H", {0, 39.5f}, 16, 0},
        {"a gap of 2.5 H is no row gap", {0, 35}, 16, 0},
        {"just below 2.5 H is one", {0, 34.5f}, 16, 24.5f},
        {"an overlap of 0.5 H is no row gap", {0, 5, 17, 31}, 12, 3},
        {"just less overlap is one", {0, 5.5f, 17.5f, 31.5f}, 12, 2},
    };
    for (const Case& c : kCases) {
        std::vector<OcrLine> lines;
        for (float top : c.row_tops) lines.push_back({"w", {word("w", 0, top, 30, 10)}});
        const auto rows = build_rows(lines);
        ASSERT_EQ(rows.size(), c.row_tops.size()) << c.name;  // the words collide: no merging
        const LayoutStats s = page_stats(rows);
        EXPECT_EQ(s.row_pitch, c.pitch) << c.name;
        EXPECT_EQ(s.row_gap, c.row_gap) << c.name;
    }

    struct GapCase {
        const char* name;
        float gap;  // between two words 10 wide and 10 high
        float word_gap;
        float column_gap;
    };
    const GapCase kGaps[] = {
        {"a gap of H is not a word gap", 10, 3, 9},
        {"just below H is", 9.5f, 9.5f, 23.75f},
        {"overlapping words give no gap", -1, 3, 9},
        {"touching words: a median of 0 falls back", 0, 3, 9},
        {"2.5 x the word gap below 0.9 H: 0.9 H", 3.5f, 3.5f, 9},
        {"2.5 x the word gap above 0.9 H", 3.75f, 3.75f, 9.375f},
    };
    for (const GapCase& c : kGaps) {
        const auto rows =
            build_rows({{"a b", {word("a", 0, 0, 10, 10), word("b", 10 + c.gap, 0, 10, 10)}}});
        const LayoutStats s = page_stats(rows);
        EXPECT_EQ(s.word_gap, c.word_gap) << c.name;
        EXPECT_EQ(s.column_gap, c.column_gap) << c.name;
    }
}

// A row looks back at most kMaxMergeLookBack accepted rows for the row to merge into. Here its
// only candidate is the first row, behind a stack of taller lines that collide with one another
// and are no candidates (twice the height): one fewer than the bound leaves it in reach, as many
// as the bound do not.
TEST(LayoutRows, MergeLookBackIsBounded) {
    for (const std::size_t stacked : {kMaxMergeLookBack - 1, kMaxMergeLookBack}) {
        std::vector<OcrLine> lines = {{"a", {word("a", 0, 0, 20, 10)}}};
        for (std::size_t i = 1; i <= stacked; ++i)
            lines.push_back({"s", {word("s", 100, -0.01f * float(i), 20, 20)}});
        lines.push_back({"b", {word("b", 200, 5, 20, 10)}});
        const auto rows = build_rows(lines);
        const bool merged = stacked < kMaxMergeLookBack;
        EXPECT_EQ(rows.size(), stacked + (merged ? 1 : 2)) << stacked;
        const auto first = std::find_if(rows.begin(), rows.end(),
                                        [](const LayoutRow& r) { return r.words[0].text == "a"; });
        ASSERT_NE(first, rows.end());
        EXPECT_EQ(first->words.size(), merged ? 2u : 1u) << stacked;
    }
}

TEST(LayoutRows, SegmentsCutAtTheGap) {
    const std::vector<LayoutWord> words = {
        {"a", 0, 0, 10, 10}, {"b", 20, 0, 30, 10}, {"c", 39.5f, 0, 45, 10}, {"d", NAN, 0, 60, 10}};
    EXPECT_EQ(split_row_segments(words, 10),
              (std::vector<RowSegment>{{0, 1}, {1, 3}}));  // 10 cuts, 9.5 does not, NaN never
    EXPECT_EQ(split_row_segments(words, 9.5f), (std::vector<RowSegment>{{0, 1}, {1, 1}, {2, 2}}));
    EXPECT_TRUE(split_row_segments({}, 1).empty());
}

TEST(LayoutRows, WordSeparators) {
    struct Case {
        const char* so_far;
        const char* next;
        float gap;  // H is 10
        const char* sep;
    };
    const Case kCases[] = {
        {"日本", "語", 50, ""},
        {"a", ",", 2.9f, ""},
        {"a", ",", 3, " "},
        {"(", "a", 1, ""},
        {"a", "b", 1, " "},
        {"a", "漢", 3, " "},
        {"a", "漢", 2.9f, ""},
        {"漢", "a", 3, " "},
        {"\u201c", "a", 0, ""},
        {"a", "\u201d", 0, ""},
        {"", "a", 9, ""},
        {"a", "", 9, ""},
        {"a", "b", NAN, " "},
        // Korean: the engine's words are words, a few pixels apart or more ("다음 회의는");
        // boxes that touch or overlap are one word, a number with its counter too ("3월").
        {"한", "국", 0, ""},
        {"한", "국", -4, ""},
        {"한국", "어.", 1, ""},
        {"다음", "회의는", 2, " "},
        {"다음", "회의는", 2.9f, " "},
        {"한", "국", 3, " "},
        {"3", "월", -2, ""},
        {"14", "일", 1, ""},
        {"회의는", "3월", 2, " "},
        {"다.", "캡", 1, " "},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(word_separator(c.so_far, c.next, c.gap, 10), c.sep)
            << c.so_far << "|" << c.next << " " << c.gap;
    EXPECT_TRUE(is_cjk(U'\u3000'));
    EXPECT_FALSE(is_cjk(U'\uAC00'));
    EXPECT_TRUE(is_cjk(U'\U00020000'));
}

// Rows do not depend on the order of the engine's lines, nor on how one visual row was cut into
// lines.
TEST(LayoutRows, InvariantUnderShufflingAndResplitting) {
    std::mt19937 rng(5);
    for (int page = 0; page < 200; ++page) {
        std::vector<std::vector<OcrWord>> visual;
        const int rows = 1 + int(rng() % 12);
        for (int r = 0; r < rows; ++r) {
            visual.emplace_back();
            const int cells = 1 + int(rng() % 6);
            float x = float(rng() % 20);
            const float y = float(r * 30) + float(rng() % 3);
            for (int c = 0; c < cells; ++c) {
                const float w = 10 + float(rng() % 40);
                visual.back().push_back(
                    word(std::to_string(r) + "." + std::to_string(c), x, y, w, 12));
                x += w + 5 + float(rng() % 60);
            }
        }
        auto lines_of = [&](bool split) {
            std::vector<OcrLine> lines;
            for (const auto& v : visual) {
                std::size_t at = 0;
                while (at < v.size()) {
                    const std::size_t n = split ? 1 + rng() % v.size() : v.size();
                    OcrLine line{"", {}};
                    for (std::size_t i = at; i < std::min(v.size(), at + n); ++i)
                        line.words.push_back(v[i]);
                    at += n;
                    lines.push_back(std::move(line));
                }
            }
            if (split) std::shuffle(lines.begin(), lines.end(), rng);
            return lines;
        };
        const Rows want = texts(build_rows(lines_of(false)));
        ASSERT_EQ(want.size(), visual.size());
        EXPECT_EQ(texts(build_rows(lines_of(true))), want) << "page " << page;
    }
}

// Boxes that are not finite, huge or negative never break the rows or the measures.
TEST(LayoutRows, HostileBoxes) {
    std::mt19937 rng(9);
    const float kValues[] = {NAN, INFINITY, -INFINITY, 3e38f, -3e38f, -5, 0, 1e-30f, 7, 1e9f};
    for (int round = 0; round < 300; ++round) {
        std::vector<OcrLine> lines(1 + rng() % 6);
        std::size_t usable = 0;
        for (auto& line : lines)
            for (std::size_t i = 0, n = rng() % 5; i < n; ++i) {
                auto pick = [&] { return kValues[rng() % std::size(kValues)]; };
                line.words.push_back(word("w", pick(), pick(), pick(), pick()));
                const auto& w = line.words.back();
                usable += std::isfinite(w.x) && std::isfinite(w.y) && std::isfinite(w.w) &&
                          std::isfinite(w.h) && w.w > 0 && w.h > 0;
            }
        const auto rows = build_rows(lines);
        std::size_t words = 0;
        for (const auto& r : rows) {
            ASSERT_FALSE(r.words.empty());
            words += r.words.size();
        }
        EXPECT_EQ(words, usable);  // every usable word exactly once
        const LayoutStats st = page_stats(rows);
        EXPECT_GE(st.median_height, 1);
        EXPECT_GT(st.row_pitch, 0);
        EXPECT_GE(st.row_gap, 0);
        EXPECT_GT(st.word_gap, 0);
        EXPECT_EQ(column_flags(rows, st).size(), rows.size());
    }
}

TEST(LetterSizes, ShapesOfWords) {
    using T = LetterTop;
    using B = LetterBottom;
    struct Case {
        const char* text;
        LetterShape shape;
    };
    const Case kCases[] = {
        {"measures", {T::X, B::Baseline}},
        {"summer", {T::X, B::Baseline}},
        {"money", {T::X, B::Descender}},
        {"North", {T::Ascender, B::Baseline}},
        {"TOTAL", {T::Capital, B::Baseline}},
        {"tree", {T::Capital, B::Baseline}},
        {"1,204", {T::Capital, B::Little}},
        {"(a)", {T::Capital, B::Little}},
        {"Title", {T::Ascender, B::Baseline}},
        {"Spring", {T::Ascender, B::Descender}},
        {"Type", {T::Capital, B::Descender}},
        {"jam", {T::Ascender, B::Descender}},
        {"38,450.00", {T::Capital, B::Little}},
        {"caf\u00e9", {T::Ascender, B::Baseline}},
        {"\ud55c\uad6d\uc5b4", {T::Cjk, B::Baseline}},
        {"\u6f22\u5b57", {T::Cjk, B::Baseline}},
        // Nothing that stands on the baseline, or letters of a script not known here.
        {"...", {}},
        {"\u2022", {}},
        {"\u043c\u0438\u0440", {}},
    };
    for (const Case& c : kCases) EXPECT_EQ(letter_shape(c.text), c.shape) << c.text;
}

// A row of words whose boxes hug their ink, as an engine's do: the letters of size `size` (the
// height of a capital) stand on one baseline; x-height letters reach 0.75 of it, ascenders 1.04,
// commas 0.16 and descenders 0.32 below it.
std::vector<LayoutWord> inked(const std::vector<std::string>& texts, float baseline, float size) {
    std::vector<LayoutWord> out;
    float x = 0;
    for (const std::string& t : texts) {
        const LetterShape s = letter_shape(t);
        const float up = s.top == LetterTop::X          ? 0.75f * size
                         : s.top == LetterTop::Ascender ? 1.04f * size
                                                        : size;
        const float down = s.bottom == LetterBottom::Descender ? 0.32f * size
                           : s.bottom == LetterBottom::Little  ? 0.16f * size
                                                               : 0;
        const float w = 7.0f * float(t.size());
        out.push_back({t, x, baseline - up, x + w, baseline + down});
        x += w + 4;
    }
    return out;
}

TEST(LetterSizes, BoxesThatHugTheInkGiveTheSizeOfTheLetters) {
    // Row heights (medians of the boxes) 13.6, 7.5 and 10 for letters of one size, 10; the third
    // row shows that the boxes follow the ink (two words with descenders beside capitals).
    std::vector<LayoutRow> rows = {
        build_row(inked({"Spring", "begins", "early", "Today"}, 20, 10)),
        build_row(inked({"summer", "courses"}, 40, 10)),
        build_row(inked({"Region", "North", "1204", "Type", "TOTAL"}, 60, 10)),
        build_row(inked({"measures"}, 90, 14)),
        build_row(inked({"...", "--"}, 110, 10)),
    };
    const std::vector<float> sizes = row_letter_sizes(rows);
    ASSERT_EQ(sizes.size(), rows.size());
    EXPECT_NEAR(rows[0].height, 13.6, 0.01);
    EXPECT_NEAR(rows[1].height, 7.5, 0.01);
    for (std::size_t r = 0; r < 3; ++r) EXPECT_NEAR(sizes[r], 10, 0.05) << r;
    EXPECT_NEAR(sizes[3], 14, 0.05);
    // A row of punctuation says nothing about its letters: its box height.
    EXPECT_EQ(sizes[4], rows[4].height);
}

TEST(LetterSizes, BoxesOfWholeLinesKeepTheirHeights) {
    // Every word as tall as its line, descenders or not: the boxes do not follow the letters.
    std::vector<LayoutRow> rows;
    for (int i = 0; i < 3; ++i)
        rows.push_back(build_row({{"Spring", 0, 20.0f * i, 40, 20.0f * i + 12},
                                  {"North", 50, 20.0f * i, 90, 20.0f * i + 12},
                                  {"sum", 100, 20.0f * i, 120, 20.0f * i + 12}}));
    rows.push_back(build_row({{"measures", 0, 100, 60, 113}}));
    const std::vector<float> sizes = row_letter_sizes(rows);
    for (std::size_t r = 0; r < rows.size(); ++r) EXPECT_EQ(sizes[r], rows[r].height) << r;
    // Nor does a page without words of other shapes beside capitals show that they do.
    const std::vector<LayoutRow> unknown = {build_row(inked({"summer", "courses"}, 20, 10)),
                                            build_row(inked({"North"}, 40, 10))};
    const std::vector<float> kept = row_letter_sizes(unknown);
    EXPECT_EQ(kept[0], unknown[0].height);
    EXPECT_EQ(kept[1], unknown[1].height);
}

}  // namespace
}  // namespace zv::ocr::layout
