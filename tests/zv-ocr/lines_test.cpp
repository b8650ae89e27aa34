/*
 * Exercises the two filters over recognised lines, one for words inside a code's area and one for
 * cursor cells, and the JSON form in which lines are stored. The filter tests compare whole lists,
 * so a change in text, boxes or order shows up. The storage tests send lines through
 * serialize_ocr_lines and back through deserialize_ocr_lines: what the writer emits must be read
 * back unchanged, apart from words it leaves out for a non-finite box. The reader is then fed
 * hand-written, faulty and randomly damaged JSON on its own.
 */
#include "zv-ocr/lines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace zv::ocr {
namespace {

// A code's area (40 x 40 at 100, 100; words within 5 pixels of it lie inside) takes the words
// that lie inside it; a line keeps the rest as its text, and goes when none is left.
TEST(OcrLines, WordsWithinACodesAreaGo) {
    // With the margin the area reaches from 95 to 145 on both axes. "Le" at 96 to 106 is inside
    // although it starts left of 100, while "edge" runs from 130 to 150 and stays, since a word
    // must lie inside whole. A line that had no boxes to begin with has lost nothing and stays
    // too.
    const std::vector<core::Rect> areas = {{100, 100, 40, 40}};
    const std::vector<OcrLine> lines = {
        {"Le Isles", {{"Le", 102, 104, 10, 8}, {"Isles", 110, 120, 20, 8}}},
        {"see Le here",
         {{"see", 10, 104, 20, 8}, {"Le", 96, 104, 10, 8}, {"here", 150, 104, 20, 8}}},
        {"edge", {{"edge", 130, 130, 20, 8}}},
        {"a line without boxes", {}},
    };
    EXPECT_EQ(without_words_within(lines, areas),
              (std::vector<OcrLine>{
                  {"see here", {{"see", 10, 104, 20, 8}, {"here", 150, 104, 20, 8}}},
                  {"edge", {{"edge", 130, 130, 20, 8}}},
                  {"a line without boxes", {}},
              }));
    EXPECT_EQ(without_words_within(lines, {}), lines);
}

// A terminal's cursor, a solid cell of one colour unlike the line's background, is no word; a
// narrow solid letter, a dash, a hollow box, a glyph and a cell of the background's own colour
// are kept, on a dark terminal and on a light one.
TEST(OcrLines, ACursorCellIsNoWord) {
    for (const bool dark : {true, false}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        const std::uint8_t bg = dark ? 20 : 235, ink = dark ? 220 : 30;
        // Four bytes a pixel, all set to the background value; fill then writes the first three
        // and leaves the fourth.
        core::Image image{200, 40, std::vector<std::uint8_t>(200 * 40 * 4, bg)};
        const auto fill = [&](int x0, int y0, int w, int h, std::uint8_t v) {
            for (int y = y0; y < y0 + h; ++y)
                for (int x = x0; x < x0 + w; ++x) {
                    std::uint8_t* p = image.pixel(std::uint32_t(x), std::uint32_t(y));
                    p[0] = p[1] = p[2] = v;
                }
        };
        // Fills the 11 x 20 box of "ff" to its last pixel. The second line below holds that word
        // alone, so the line must go with it.
        fill(20, 10, 11, 20, ink);  // the cursor
        fill(40, 10, 3, 20, ink);   // a narrow solid letter
        fill(50, 18, 16, 3, ink);   // a dash
        fill(80, 10, 11, 20, ink);  // a hollow box
        // Clearing 7 x 16 pixels inside the 11 x 20 block leaves a border 2 pixels thick, so the
        // box of "[]" no longer has one colour.
        fill(82, 12, 7, 16, bg);
        for (int y = 10; y < 30; y += 4) fill(100, y, 11, 2, ink);  // a glyph's strokes
        // Nothing is drawn under "$" or "blank": their boxes have one colour, but it is the
        // background's.
        const std::vector<OcrLine> lines = {
            {"$ ff l - [] E",
             {{"$", 5, 10, 8, 20},
              {"ff", 20, 10, 11, 20},
              {"l", 40, 10, 3, 20},
              {"-", 50, 18, 16, 3},
              {"[]", 80, 10, 11, 20},
              {"E", 100, 10, 11, 20}}},
            {"ff", {{"ff", 20, 10, 11, 20}}},
            {"blank", {{"blank", 150, 10, 11, 20}}},
        };
        EXPECT_EQ(without_cursor_cells(lines, image.view()),
                  (std::vector<OcrLine>{
                      {"$ l - [] E",
                       {{"$", 5, 10, 8, 20},
                        {"l", 40, 10, 3, 20},
                        {"-", 50, 18, 16, 3},
                        {"[]", 80, 10, 11, 20},
                        {"E", 100, 10, 11, 20}}},
                      {"blank", {{"blank", 150, 10, 11, 20}}},
                  }));
    }
}

TEST(OcrLines, StoredFormIsCompactAndReadsBackEqual) {
    const std::vector<OcrLine> lines = {
        {"Hello \"world\"", {{"Hello", 1.5f, 2, 30.25f, 12}, {"\"world\"", 40, 2, 0.1f, 12}}},
        {"", {}},
        {"탭\t백\\슬래시 日本語", {{"탭\t백\\슬래시", 0, 0, 1e-7f, 3.4e38f}}},
    };
    const std::string stored = serialize_ocr_lines(lines);
    // The prefix pins the order of the keys and the lack of white space between them.
    EXPECT_TRUE(stored.starts_with(
        R"([{"text":"Hello \"world\"","words":[{"text":"Hello","x":1.5,"y":2,"w":30.25,"h":12},)"
        R"({"text":"\"world\"","x":40,"y":2,"w":0.1,"h":12}]},)"))
        << stored;
    EXPECT_NE(stored.find(R"({"text":"","words":[]})"), std::string::npos);
    auto back = deserialize_ocr_lines(stored);
    ASSERT_TRUE(back) << core::format_core_error(back.error());
    EXPECT_EQ(*back, lines);
    EXPECT_EQ(serialize_ocr_lines({}), "[]");
}

TEST(OcrLines, FloatsAreWrittenInTheirShortestExactForm) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::uint32_t> bits;
    for (int i = 0; i < 2000; ++i) {
        float v;
        const std::uint32_t b = bits(rng);
        std::memcpy(&v, &b, 4);
        // Bits with a full exponent, about one pattern in 256, are an infinity or a NaN, which
        // JSON cannot hold.
        if (!std::isfinite(v)) continue;
        const std::vector<OcrLine> lines = {{"a", {{"a", v, -v, v, v}}}};
        auto back = deserialize_ocr_lines(serialize_ocr_lines(lines));
        ASSERT_TRUE(back);
        // Bytes are compared because == takes 0 and -0 for equal and would miss a lost sign.
        EXPECT_EQ(std::memcmp(&(*back)[0].words[0].x, &v, 4), 0) << v;
    }
    std::string out;
    // Widened to double, 0.1f is about 0.100000001; 0.1 is the shortest text that still reads back
    // as the same float.
    write_json_float(out, 0.1f);
    EXPECT_EQ(out, "0.1");
}

TEST(OcrLines, WordsWithoutAFiniteBoxAreLeftOutSoTheStoredFormStaysReadable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // One non-finite number is enough to drop a word: "a" fails on x, "c" on y and "d" on h.
    const std::vector<OcrLine> lines = {
        {"a b c d",
         {{"a", nan, 0, 1, 1}, {"b", 0, 0, 1, 1}, {"c", 0, -inf, 1, 1}, {"d", 0, 0, 1, inf}}}};
    const std::string stored = serialize_ocr_lines(lines);
    // A null in place of such a number would make the reader refuse the whole text, good words
    // included.
    EXPECT_EQ(stored.find("null"), std::string::npos);
    auto back = deserialize_ocr_lines(stored);
    ASSERT_TRUE(back) << stored;
    ASSERT_EQ((*back)[0].words.size(), 1u);
    EXPECT_EQ((*back)[0].words[0].text, "b");
    // The line's text still names the dropped words, so text and words need not agree after a
    // round trip.
    EXPECT_EQ((*back)[0].text, "a b c d");
}

TEST(OcrLines, ReaderAcceptsWhatJsonAllows) {
    struct Case {
        const char* name;
        const char* stored;
        std::vector<OcrLine> lines;
    };
    const Case kCases[] = {
        {"integers",
         R"([{"text":"t","words":[{"text":"w","x":12,"y":-3,"w":0,"h":1}]}])",
         {{"t", {{"w", 12, -3, 0, 1}}}}},
        {"exponents and white space",
         " [ {\"words\" : [ {\"h\":1E1,\"w\":2.5e-1,\"y\":-0.0,\"x\":1e+2,\"text\":\"w\"} ] ,"
         " \"text\" : \"t\" } ]\r\n\t",
         {{"t", {{"w", 100, -0.0f, 0.25f, 10}}}}},
        {"unknown keys skipped at both levels",
         R"([{"conf":[1,{"a":null}],"text":"t","words":[{"text":"w","x":1,"y":2,"w":3,"h":4,"c":true}]}])",
         {{"t", {{"w", 1, 2, 3, 4}}}}},
        {"escapes",
         R"([{"text":"\u00e9\ud83d\ude00\n\/","words":[]}])",
         {{"\xc3\xa9\xf0\x9f\x98\x80\n/", {}}}},
        {"empty", "[]", {}},
    };
    for (const Case& c : kCases) {
        auto back = deserialize_ocr_lines(c.stored);
        ASSERT_TRUE(back) << c.name << ": " << core::format_core_error(back.error());
        EXPECT_EQ(*back, c.lines) << c.name;
    }
}

TEST(OcrLines, ReaderRefusesTheWholeTextOnAnyFault) {
    // A repeated key is a fault even when both values agree, as with the two "x":1 below. Numbers
    // follow the strict JSON grammar, so 01 and 1. are refused.
    const char* kCases[] = {
        "",
        "null",
        "{}",
        "[",
        R"([{"text":"t"}])",                                           // words missing
        R"([{"words":[]}])",                                           // text missing
        R"([{"text":"t","words":[],"text":"u"}])",                     // text twice
        R"([{"text":"t","words":[{"text":"w","x":1,"y":2,"w":3}]}])",  // h missing
        R"([{"text":"t","words":[{"text":"w","x":1,"x":1,"y":2,"w":3,"h":4}]}])",
        R"([{"text":"t","words":[{"text":"w","x":null,"y":2,"w":3,"h":4}]}])",
        R"([{"text":"t","words":[{"text":"w","x":"1","y":2,"w":3,"h":4}]}])",
        R"([{"text":1,"words":[]}])",
        R"([{"text":"t","words":{}}])",
        R"([{"text":"t","words":[]}] x)",
        R"([{"text":"t","words":[]},])",
        R"([{"text":"t\u12","words":[]}])",
        R"([{"text":"\ud800","words":[]}])",
        R"([{"text":"t","words":[{"text":"w","x":01,"y":2,"w":3,"h":4}]}])",
        R"([{"text":"t","words":[{"text":"w","x":1.,"y":2,"w":3,"h":4}]}])",
        "[{\"text\":\"a\nb\",\"words\":[]}]",
        "[{\"text\":\"\xff\",\"words\":[]}]",
    };
    for (const char* stored : kCases) EXPECT_FALSE(deserialize_ocr_lines(stored)) << stored;
}

TEST(OcrLines, ReaderSurvivesArbitraryBytes) {
    std::mt19937 rng(11);
    const std::string seed =
        R"([{"text":"t","x":[[[{"a":1}]]],"words":[{"text":"w","x":1e40,"y":2,"w":3,"h":4}]}])";
    // The nesting sits under an unknown key, so it reaches the code that skips values; one call
    // per level there could exhaust the stack.
    std::string deep = "[{\"text\":\"t\",\"words\":[],\"k\":" + std::string(100000, '[') + "]";
    EXPECT_FALSE(deserialize_ocr_lines(deep));
    for (int i = 0; i < 3000; ++i) {
        std::string s = seed;
        const int edits = 1 + int(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = rng() % s.size();
            switch (rng() % 3) {
                case 0:
                    s[at] = char(rng() % 256);
                    break;
                case 1:
                    s.erase(at, 1 + rng() % 3);
                    break;
                default:
                    // The literal has 12 characters, so index 12 picks its terminator and inserts
                    // a zero byte.
                    s.insert(at, 1, "[]{}\",:e-0\\u"[rng() % 13]);
            }
            // The next edit takes a remainder by s.size(), which must not be zero.
            if (s.empty()) s = "[";
        }
        (void)deserialize_ocr_lines(s);
    }
    // 1e40 is above the largest float, about 3.4e38; the reader takes it as infinity instead of
    // refusing the text.
    auto big = deserialize_ocr_lines(seed);
    ASSERT_TRUE(big);
    EXPECT_TRUE(std::isinf((*big)[0].words[0].x));
}

}  // namespace
}  // namespace zv::ocr
