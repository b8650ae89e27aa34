#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <utility>

#include "zv-ocr/layout/blocks.h"

namespace zv::ocr::layout {
namespace {

// Rows of text drawn 7 px per character, words 4 px apart; each row one line of height `h`.
struct Page {
    std::vector<LayoutRow> rows;
    std::vector<OcrTable> tables;
    std::vector<LayoutItem> items;

    Page& line(const std::string& text, float x, float top, float h = 10) {
        std::vector<LayoutWord> words;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find(' ', start);
            if (end == std::string::npos) end = text.size();
            const std::string word = text.substr(start, end - start);
            start = end + 1;
            const float w = 7.0f * float(core_width(word));
            words.push_back({word, x, top, x + w, top + h});
            x += w + 4;
        }
        items.push_back({LayoutItem::Kind::Row, rows.size()});
        rows.push_back(build_row(std::move(words)));
        return *this;
    }
    // A line whose word boxes hug their ink, as an engine's do: letters of `size` (a capital's
    // height) on one baseline, x-height letters 0.75 of it high, ascenders 1.04, descenders 0.32
    // of it below.
    Page& inked_line(const std::string& text, float x, float baseline, float size) {
        std::vector<LayoutWord> words;
        std::istringstream in(text);
        for (std::string word; in >> word;) {
            const LetterShape shape = letter_shape(word);
            const float up = shape.top == LetterTop::X          ? 0.75f * size
                             : shape.top == LetterTop::Ascender ? 1.04f * size
                                                                : size;
            const float down = shape.bottom == LetterBottom::Descender ? 0.32f * size : 0;
            const float w = 0.7f * size * float(core_width(word));
            words.push_back({word, x, baseline - up, x + w, baseline + down});
            x += w + 0.4f * size;
        }
        items.push_back({LayoutItem::Kind::Row, rows.size()});
        rows.push_back(build_row(std::move(words)));
        return *this;
    }
    Page& table(std::vector<std::vector<std::string>> texts) {
        OcrTable t;
        for (auto& r : texts) {
            t.cells.emplace_back();
            for (auto& c : r) t.cells.back().push_back({c, 1, false});
        }
        t.numeric.assign(t.cells[0].size(), false);
        items.push_back({LayoutItem::Kind::Table, tables.size()});
        tables.push_back(std::move(t));
        return *this;
    }
    static std::size_t core_width(const std::string& s) {
        std::size_t n = 0;
        for (unsigned char c : s) n += (c & 0xC0) != 0x80;
        return n;
    }
    std::vector<LayoutBlock> blocks(float row_gap = 5) const {
        LayoutStats s;
        s.median_height = 10;
        s.word_gap = 4;
        s.column_gap = 10;
        s.row_gap = row_gap;
        s.row_pitch = 15;
        std::vector<LayoutRow> measured = rows;
        measure_letters(measured);
        return build_blocks(items, measured, tables, s);
    }
};

// A line of exactly n characters ("x" words of 9 characters).
std::string chars(std::size_t n) {
    std::string s;
    while (s.size() < n) s += s.size() % 10 == 9 ? ' ' : 'x';
    if (s.back() == ' ') s.back() = 'x';
    return s;
}

TEST(LayoutBlocks, RunsBreakAtGapsAndHeightChanges) {
    // G 5, H 10: the run gap limit is max(9, 10) = 10.
    struct Case {
        const char* name;
        float second_top;  // the first line is 0..10
        float second_height;
        std::size_t blocks;
    };
    const Case kCases[] = {
        {"gap at the limit: one run", 20, 10, 1},
        {"gap past the limit: two runs", 20.5f, 10, 2},
        {"1.2 times taller: one run", 15, 12, 1},
        {"1.25 times taller: two runs", 15, 12.5f, 2},
    };
    for (const Case& c : kCases) {
        Page p;
        // Both lines short, so that they stay apart as lines but in one paragraph.
        p.line("first line", 0, 0).line("second", 0, c.second_top, c.second_height);
        // A long reference line far below keeps the heading test out of the way.
        p.line(chars(60), 0, 200).line(chars(60), 0, 215).line(chars(60), 0, 230);
        EXPECT_EQ(p.blocks().size(), c.blocks + 1) << c.name;
    }
}

TEST(LayoutBlocks, HeadingsByHeightAndLength) {
    struct Case {
        const char* name;
        float height;
        std::size_t each;
        std::optional<int> level;
    };
    const Case kCases[] = {
        {"1.3 times: level 2", 13, 30, 2},
        {"1.7 times: level 1", 17, 30, 1},
        {"101 characters: no heading", 13, 50, std::nullopt},
    };
    for (const Case& c : kCases) {
        Page p;
        p.line(chars(c.each), 0, 0, c.height)
            .line(chars(c.each + (c.level ? 0 : 1)), 0, c.height + 3, c.height);
        for (int i = 0; i < 3; ++i) p.line("body text", 0, 100 + 15 * i);
        const auto blocks = p.blocks();
        ASSERT_FALSE(blocks.empty());
        const auto* heading = std::get_if<HeadingBlock>(&blocks[0]);
        EXPECT_EQ(heading != nullptr, c.level.has_value()) << c.name;
        if (heading) {
            EXPECT_EQ(heading->level, *c.level) << c.name;
            EXPECT_EQ(heading->text, chars(c.each) + " " + chars(c.each)) << c.name;
        }
    }
    Page marker;
    marker.line("1. Intro", 0, 0, 13);
    for (int i = 0; i < 3; ++i) marker.line("body text", 0, 100 + 15 * i);
    EXPECT_EQ(std::get<HeadingBlock>(marker.blocks()[0]), (HeadingBlock{"1. Intro", 2}));
}

TEST(LayoutBlocks, ParagraphsListsAndTables) {
    // Three full lines at one x flow into one line; hyphenation is undone.
    Page flow;
    flow.line(chars(40), 0, 0)
        .line("inter-" + std::string(" ") + chars(33), 0, 15)
        .line(chars(40), 0, 30);
    auto blocks = flow.blocks();
    ASSERT_EQ(blocks.size(), 1u);
    ASSERT_EQ(std::get<ParagraphBlock>(blocks[0]).lines.size(), 1u);

    Page hyphen;
    hyphen.line(chars(33) + " inter-", 0, 0).line("national " + chars(30), 0, 15);
    EXPECT_EQ(std::get<ParagraphBlock>(hyphen.blocks()[0]).lines,
              (std::vector<std::string>{chars(33) + " international " + chars(30)}));

    // A short line ends its paragraph line; the next starts a new line of the same paragraph.
    Page short_line;
    short_line.line(chars(40), 0, 0).line("short", 0, 15).line(chars(40), 0, 30);
    EXPECT_EQ(std::get<ParagraphBlock>(short_line.blocks()[0]).lines.size(), 2u);

    // Full lines a line's height apart (links under one another) stay lines of their own.
    Page spaced;
    spaced.line(chars(40), 0, 0).line(chars(40), 0, 20).line(chars(40), 0, 40);
    blocks = spaced.blocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(std::get<ParagraphBlock>(blocks[0]).lines.size(), 3u);

    // An indented first line under a line at the left edge starts a new paragraph.
    Page indent;
    indent.line(chars(40), 0, 0).line(chars(38), 13, 15);
    EXPECT_EQ(indent.blocks().size(), 2u);

    // Items, a continuation, then a plain line far left of the anchor closes the list.
    Page list;
    list.line("- first item", 0, 0)
        .line("- second", 0, 15)
        .line("goes on", 14, 30)
        .line(chars(40), 0, 45);
    blocks = list.blocks();
    ASSERT_EQ(blocks.size(), 2u);
    const auto& items = std::get<ListBlock>(blocks[0]).items;
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].text, "first item");
    EXPECT_EQ(items[1].text, "second goes on");
    EXPECT_TRUE(std::holds_alternative<BulletMarker>(items[1].marker));
    EXPECT_FALSE(items[0].indented);

    // A table between rows splits them.
    Page table;
    table.line("before", 0, 0).table({{"a", "b"}, {"1", "2"}}).line("after", 0, 100);
    blocks = table.blocks();
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(std::get<TableBlock>(blocks[1]).tsv, "a\tb\n1\t2");
    EXPECT_TRUE(Page{}.blocks().empty());
}

// A marker run together with its item's first word opens an item beside another item, never
// alone.
TEST(LayoutBlocks, JoinedMarkersAreItemsOnlyBesideItems) {
    auto items_of = [](const Page& page) {
        std::vector<std::string> out;
        for (const LayoutBlock& b : page.blocks())
            if (const auto* list = std::get_if<ListBlock>(&b))
                for (const ListItem& i : list->items) out.push_back(i.text);
        return out;
    };
    Page steps;
    steps.line("1.Press the hotkey", 0, 0).line("2.Drag over it", 0, 15).line("3.Paste", 0, 30);
    EXPECT_EQ(items_of(steps),
              (std::vector<std::string>{"Press the hotkey", "Drag over it", "Paste"}));
    Page mixed;
    mixed.line("- Close the windows", 0, 0).line("-Check the folder", 0, 15);
    EXPECT_EQ(items_of(mixed), (std::vector<std::string>{"Close the windows", "Check the folder"}));
    // Alone, or with a table between it and an item, it is the text it says.
    Page alone;
    alone.line("Some text", 0, 0).line("-Mode is on", 0, 15).line("More text", 0, 30);
    EXPECT_TRUE(items_of(alone).empty());
    Page apart;
    apart.line("1.Press", 0, 0).table({{"a", "b"}, {"1", "2"}}).line("2.Drag", 0, 100);
    EXPECT_TRUE(items_of(apart).empty());
}

// The block rules' bounds, each with a case on either side (H 10, G 5).
TEST(LayoutBlocks, EachSideOfTheirBounds) {
    // A title line far above three body lines of height 10: the reference height is 10.
    const auto title = [](float height, const std::string& text = "Title") {
        Page p;
        p.line(text, 0, 0, height);
        for (int i = 0; i < 3; ++i) p.line("body text", 0, 100 + 15 * i);
        return p.blocks();
    };
    struct HeadingCase {
        const char* name;
        float height;
        std::optional<int> level;
    };
    const HeadingCase kHeadings[] = {
        {"1.25 times the reference: a heading", 12.5f, 2},
        {"1.2 times: a paragraph", 12, std::nullopt},
        {"1.6 times: level 1", 16, 1},
        {"1.55 times: level 2", 15.5f, 2},
    };
    for (const HeadingCase& c : kHeadings) {
        const auto blocks = title(c.height);
        const auto* heading = std::get_if<HeadingBlock>(&blocks[0]);
        ASSERT_EQ(heading != nullptr, c.level.has_value()) << c.name;
        if (heading) {
            EXPECT_EQ(heading->level, *c.level) << c.name;
        }
    }
    // 100 characters in all still make a heading (101 do not: above).
    Page hundred;
    hundred.line(chars(50), 0, 0, 13).line(chars(50), 0, 16, 13);
    for (int i = 0; i < 3; ++i) hundred.line("body text", 0, 100 + 15 * i);
    EXPECT_TRUE(std::holds_alternative<HeadingBlock>(hundred.blocks()[0]));

    // An item 1.5 H right of the run's left edge is not indented; just beyond, it is.
    for (const auto& [x, indented] : {std::pair{15.0f, false}, std::pair{15.5f, true}}) {
        Page p;
        p.line("- a", 0, 0).line("- b", x, 15);
        const auto blocks = p.blocks();
        ASSERT_EQ(blocks.size(), 1u) << x;
        EXPECT_EQ(std::get<ListBlock>(blocks[0]).items[1].indented, indented) << x;
    }

    // "- second" 0..53 puts its text anchor at 53 x (1 - 6 / 8) = 13.25: a plain line from
    // 13.25 - 0.8 H continues the item, one from further left closes the list; so does one whose
    // top is G + 0.5 H below the item.
    struct ListCase {
        const char* name;
        float left;
        float top;  // the item is 15..25
        bool continues;
    };
    const ListCase kLists[] = {
        {"0.8 H left of the anchor", 5.25f, 30, true},
        {"further left", 5, 30, false},
        {"just less than G + 0.5 H below", 14, 34.5f, true},
        {"G + 0.5 H below", 14, 35, false},
    };
    for (const ListCase& c : kLists) {
        Page p;
        p.line("- first", 0, 0).line("- second", 0, 15).line("goes on", c.left, c.top);
        const auto blocks = p.blocks();
        ASSERT_FALSE(blocks.empty()) << c.name;
        EXPECT_EQ(blocks.size(), c.continues ? 1u : 2u) << c.name;
        EXPECT_EQ(std::get<ListBlock>(blocks[0]).items[1].text,
                  c.continues ? "second goes on" : "second")
            << c.name;
    }

    // A line 1.2 H right of a full line at the left edge flows on; just beyond, it starts a
    // new paragraph.
    for (const auto& [x, paragraphs] : {std::pair{12.0f, 1u}, std::pair{12.5f, 2u}}) {
        Page p;
        p.line(chars(40), 0, 0).line(chars(38), x, 15);
        const auto blocks = p.blocks();
        EXPECT_EQ(blocks.size(), paragraphs) << x;
        EXPECT_EQ(std::get<ParagraphBlock>(blocks[0]).lines.size(), 1u) << x;
    }
}

TEST(LayoutBlocks, ATitleOfShortLettersOverATableIsAHeading) {
    // "summer courses" has no ascender and no descender: its boxes, 1.35 times the body's size,
    // are lower than those of the body's words with ascenders and descenders (13.5 x 0.75 = 10.1
    // against 13.6). By the size of its letters it is a heading; so is a title with capitals.
    for (const char* title : {"summer courses", "Sales by region"}) {
        Page p;
        p.inked_line(title, 0, 14, 13.5f);
        p.table({{"Course", "Weeks"}, {"Drawing", "6"}, {"Pottery", "8"}});
        p.inked_line("Spring classes begin in early July", 0, 120, 10)
            .inked_line("Typing and pottery go on all year", 0, 136, 10)
            .inked_line("Prices per person", 0, 152, 10);
        const auto blocks = p.blocks(6);
        ASSERT_EQ(blocks.size(), 3u) << title;
        EXPECT_EQ(std::get<HeadingBlock>(blocks[0]), (HeadingBlock{title, 2})) << title;
        EXPECT_TRUE(std::holds_alternative<TableBlock>(blocks[1])) << title;
        EXPECT_TRUE(std::holds_alternative<ParagraphBlock>(blocks[2])) << title;
    }
    // Of body size, the same title is no heading.
    Page plain;
    plain.inked_line("summer courses", 0, 14, 10).inked_line("Spring classes begin", 0, 30, 10);
    plain.inked_line("Typing and pottery", 0, 46, 10).inked_line("Prices per person", 0, 62, 10);
    EXPECT_FALSE(std::holds_alternative<HeadingBlock>(plain.blocks(6)[0]));
}

}  // namespace
}  // namespace zv::ocr::layout
