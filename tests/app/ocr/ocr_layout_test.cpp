// `ocr_structure` through the router: the argument's two forms and its limits, and rendered
// tables, lists and headings read by Tesseract coming back as their source grid.

#include "app/ocr/ocr_layout.h"

#include <gtest/gtest.h>

#include <future>

#include "shell/async_runtime.h"
#include "tests/zv-ocr/rendered_page.h"
#include "zv-ocr/engine.h"
#include "zv-ocr/tesseract.h"

namespace zv::app {
namespace {

using nlohmann::json;

// Registers only the layout commands and needs no library or application state, because the lines
// to arrange travel in the argument itself.
class OcrStructure : public ::testing::Test {
public:
    void SetUp() override {
        CommandTable table;
        add_ocr_layout_commands(table);
        router = std::make_unique<Router>(std::weak_ptr<shell::Shell>(), std::move(table), runtime);
    }
    // Stops the runtime's work before the router and the other members are destroyed.
    void TearDown() override { runtime->shutdown(); }
    shell::Outcome call(json lines) {
        std::promise<shell::Outcome> answered;
        auto future = answered.get_future();
        shell::Call c;
        c.window = "main";
        c.command = "ocr_structure";
        // Wraps the value as the command's single argument and passes it through text, so the
        // command gets numbers as a JSON parser makes them.
        c.args = json::parse(json{{"lines", std::move(lines)}}.dump());
        // The promise lives in this frame, and the wait below keeps it alive until the answer
        // arrives.
        c.responder =
            shell::Responder([&answered](shell::Outcome o) { answered.set_value(std::move(o)); });
        EXPECT_TRUE(router->invoke_handler(c));
        return future.get();
    }
    // Created with the fixture object, so it is there when SetUp hands it to the router.
    std::shared_ptr<shell::AsyncRuntime> runtime = std::make_shared<shell::AsyncRuntime>(2);
    std::unique_ptr<Router> router;
};

// The same line is written once with named fields and once by position, a word being text, x, y,
// width and height. The "c" field may be left out: the first word has it, the second does not, and
// the positional form has none.
TEST_F(OcrStructure, ArgumentForms) {
    const json object_form = json::array(
        {{{"text", "a b"},
          {"words",
           json::array({{{"text", "a"}, {"x", 0}, {"y", 0}, {"w", 7}, {"h", 10}, {"c", 0.9}},
                        {{"text", "b"}, {"x", 11.5}, {"y", 0}, {"w", 7}, {"h", 10}}})}}});
    const json array_form =
        json::array({json::array({"a b", json::array({json::array({"a", 0, 0, 7, 10}),
                                                      json::array({"b", 11.5, 0, 7, 10})})})});
    auto a = call(object_form);
    auto b = call(array_form);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(std::get<json>(*a), std::get<json>(*b));
    // The first word ends at 7 and the second starts at 11.5; that gap of 4.5 becomes a single
    // space.
    EXPECT_EQ(std::get<json>(*a)["layout"], "a b");
    // In order: a line with a third element, a line without words, a word with four elements where
    // five are needed, a coordinate given as text, and a value that is no array.
    const json bad_cases[] = {
        json::array({json::array({"a", json::array(), 3})}),
        json::array({{{"text", "a"}}}),
        json::array({{{"text", "a"}, {"words", json::array({json::array({"a", 0, 0, 7})})}}}),
        json::array({{{"text", "a"},
                      {"words",
                       json::array({{{"text", "a"}, {"x", "0"}, {"y", 0}, {"w", 7}, {"h", 1}}})}}}),
        json("lines"),
    };
    for (const json& bad : bad_cases) {
        auto out = call(bad);
        ASSERT_FALSE(out) << bad.dump();
        EXPECT_NE(out.error().find("invalid args `lines`"), std::string::npos) << out.error();
    }
    // These two checks go by position in the list above: entry 0 is wrong at the level of the
    // line, entry 2 inside a word, and the message names the level. Reordering the cases would
    // break them.
    EXPECT_NE(call(bad_cases[0]).error().find("struct OcrLine"), std::string::npos);
    EXPECT_NE(call(bad_cases[2]).error().find("struct OcrWord"), std::string::npos);
    // No lines at all is valid input and still gives the complete answer, with every field empty.
    // The keys compare in alphabetical order because this JSON type sorts them.
    auto empty = call(json::array());
    ASSERT_TRUE(empty);
    EXPECT_EQ(std::get<json>(*empty).dump(),
              R"({"csv":"","html":"","layout":"","markdown":"","paragraphs":"","tableMarkdown":"",)"
              R"("tables":[],"tsv":""})");
}

TEST_F(OcrStructure, SizeLimits) {
    // 200000 words and lines together pass; one more is too much.
    json words = json::array();
    // Lays the words out 400 to a row: word 399 is at x 3990, y 0, and word 400 at x 0, y 15. The
    // 199,999 words and their one line make exactly 200,000.
    for (int i = 0; i < 199'999; ++i)
        words.push_back(json::array({"w", (i % 400) * 10, (i / 400) * 15, 7, 10}));
    json lines = json::array({json::array({"", words})});
    ASSERT_TRUE(call(lines));
    // Index 0 is the line and 1 its word array, so this adds word 200,000 and brings the total to
    // 200,001.
    lines[0][1].push_back(json::array({"w", 0, 0, 7, 10}));
    EXPECT_EQ(call(lines).error(), "ocr.tooLarge");
    // Texts of more than 8 MiB in all are too much too.
    EXPECT_EQ(
        call(json::array({json::array({std::string(8 * 1024 * 1024 + 1, 'a'), json::array()})}))
            .error(),
        "ocr.tooLarge");
    // Far-out boxes are clamped: the column layout stays small.
    auto far = call(
        json::array({json::array({"a b", json::array({json::array({"a", 0, 0, 7, 10}),
                                                      json::array({"b", 1e30, 0, 7, 10})})})}));
    ASSERT_TRUE(far);
    // Spacing taken straight from a position of 1e30 could never fit in memory, so a short layout
    // shows that the box was pulled in.
    EXPECT_LT(std::get<json>(*far)["layout"].get<std::string>().size(), 10'000u);
}

// Turns the engine's result into the positional form of the argument, leaving out the words'
// confidence, which the command does not require.
json lines_json(const std::vector<ocr::OcrLine>& lines) {
    json out = json::array();
    for (const auto& l : lines) {
        json words = json::array();
        for (const auto& w : l.words) words.push_back(json::array({w.text, w.x, w.y, w.w, w.h}));
        out.push_back(json::array({l.text, words}));
    }
    return out;
}

TEST_F(OcrStructure, RenderedTableThroughTesseract) {
    // A grid drawn with the program's renderer, columns far apart.
    const std::vector<std::vector<std::string>> grid = {{"Fruit", "Count", "Price"},
                                                        {"Apple", "3", "120"},
                                                        {"Melon", "10", "450"},
                                                        {"Grape", "7", "300"}};
    // Every byte is 255, so the page is opaque white. Cell (r, c) starts at x 40 + 280c and y 30 +
    // 60r, which puts "450" at 600, 150, well inside the page.
    core::Image image{900, 300, std::vector<std::uint8_t>(900 * 300 * 4, 255)};
    core::Canvas canvas(image);
    auto font = core::open_font({"DejaVu Sans", 400, 28.0f});
    ASSERT_TRUE(font);
    for (std::size_t r = 0; r < grid.size(); ++r)
        for (std::size_t c = 0; c < grid[r].size(); ++c)
            core::draw_text(canvas, **font, {40 + std::int32_t(c) * 280, 30 + std::int32_t(r) * 60},
                            grid[r][c], core::Color{0, 0, 0, 255});
    auto engine = ocr::make_tesseract_engine(ocr::default_tessdata_dir(), {"en-US"});
    auto read = ocr::recognize(*engine, image.view(), "en-US");
    // Everything after this depends on what was read, so a failed reading ends the test with the
    // engine's own message.
    ASSERT_TRUE(read) << core::format_core_error(read.error());
    auto out = call(lines_json(read->lines));
    ASSERT_TRUE(out) << out.error();
    const json r = std::get<json>(*out);
    ASSERT_EQ(r["tables"].size(), 1u) << r.dump();
    std::string csv;
    // Rebuilds the expected CSV from the source grid. Rows end in CR LF, the last one too, and no
    // cell contains anything that would need quotes.
    for (const auto& row : grid) csv += row[0] + "," + row[1] + "," + row[2] + "\r\n";
    EXPECT_EQ(r["csv"], csv) << read->text;
    EXPECT_EQ(r["tables"][0]["header"], true);
    // Columns of numbers are aligned right, marked by the colon in the rule and by the padding,
    // while the column of names is aligned left.
    EXPECT_EQ(r["tableMarkdown"],
              "| Fruit | Count | Price |\n"
              "|-------|------:|------:|\n"
              "| Apple |     3 |   120 |\n"
              "| Melon |    10 |   450 |\n"
              "| Grape |     7 |   300 |\n");
}

TEST_F(OcrStructure, RenderedHeadingListAndParagraphThroughTesseract) {
    // A large heading, a numbered list and, well below it, a paragraph line; capitals and digits
    // only, so that every word box has the same ink height within its line.
    core::Image image{900, 520, std::vector<std::uint8_t>(900 * 520 * 4, 255)};
    core::Canvas canvas(image);
    auto big = core::open_font({"DejaVu Sans", 400, 56.0f});
    auto body = core::open_font({"DejaVu Sans", 400, 28.0f});
    ASSERT_TRUE(big && body);
    const core::Color black{0, 0, 0, 255};
    // Drawn at 56 pixels, twice the body's 28; this difference in size is what sets the heading
    // apart.
    core::draw_text(canvas, **big, {40, 30}, "FRUIT", black);
    const char* items[] = {"1. APPLE", "2. LEMON", "3. MELON"};
    // The items start at y 140, 190 and 240, and the last line at 400. The step of 50 within the
    // list against 160 after it is what makes that line a separate paragraph.
    for (std::int32_t i = 0; i < 3; ++i)
        core::draw_text(canvas, **body, {40, 140 + i * 50}, items[i], black);
    core::draw_text(canvas, **body, {40, 400}, "ALL RIPE TODAY.", black);
    auto engine = ocr::make_tesseract_engine(ocr::default_tessdata_dir(), {"en-US"});
    auto read = ocr::recognize(*engine, image.view(), "en-US");
    ASSERT_TRUE(read) << core::format_core_error(read.error());
    auto out = call(lines_json(read->lines));
    ASSERT_TRUE(out) << out.error();
    const json r = std::get<json>(*out);
    // Lines stacked at one left edge must not be taken for a table of one column.
    EXPECT_TRUE(r["tables"].empty()) << r.dump();
    EXPECT_EQ(r["markdown"], "# FRUIT\n\n1. APPLE\n2. LEMON\n3. MELON\n\nALL RIPE TODAY.\n")
        << read->text;
    // The same blocks as in the Markdown, without the heading mark and the final line break.
    EXPECT_EQ(r["paragraphs"], "FRUIT\n\n1. APPLE\n2. LEMON\n3. MELON\n\nALL RIPE TODAY.")
        << read->text;
}

}  // namespace
}  // namespace zv::app
