/*
 * Checks the OCR engine from two sides. Some tests build an engine, hand recognize a page and
 * judge the text, language and boxes that come back, so they depend on the language data in
 * default_tessdata_dir. Others call the preparing and mending helpers, such as grey_for_engine and
 * mend_split_periods, on pixels painted by hand, where the expected number follows from the
 * drawing. barred_page draws the pages for the helpers that measure or convert a whole image.
 */
#include "zv-ocr/tesseract.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/zv-ocr/rendered_page.h"

namespace zv::ocr {
namespace {

using testing::character_error_rate;
using testing::render_page;
using testing::sample_lines;
using testing::word_overlaps;

std::unique_ptr<OcrEngine> system_engine() {
    return make_tesseract_engine(default_tessdata_dir(), {"en-US"});
}

TEST(Tesseract, SystemDataHasTheThreeLanguages) {
    auto engine = system_engine();
    const auto tags = engine->available_languages();
    // Has to stop the test: the next lines index tags[0] to tags[2], past the end of a shorter
    // list.
    ASSERT_GE(tags.size(), 3u) << "install tesseract-ocr-eng, -kor and -jpn (scripts/setup)";
    EXPECT_EQ(tags[0], "en-US");
    EXPECT_EQ(tags[1], "ko");
    EXPECT_EQ(tags[2], "ja");
    struct Case {
        const char* tag;
        bool supported;
    };
    // Matching ignores case and region, so "EN-gb" counts as supported although the list names
    // "en-US". Malformed tags (empty, one letter, nothing between two hyphens) give false, just
    // like "xx".
    const Case kCases[] = {{"en-US", true}, {"en", true},     {"EN-gb", true}, {"ko-KR", true},
                           {"ja", true},    {"xx", false},    {"!!", false},   {"", false},
                           {"e", false},    {"en--US", false}};
    for (const Case& c : kCases)
        EXPECT_EQ(engine->is_language_supported(c.tag), c.supported) << c.tag;
}

TEST(Tesseract, ProfileLanguageFollowsTheUserAndFallsBack) {
    // The list is in order of preference: "fr-FR" is passed over and "ko-KR" comes back as the
    // engine's own tag "ko". With no match at all the answer is "en-US".
    auto korean = make_tesseract_engine(default_tessdata_dir(), {"fr-FR", "ko-KR"});
    EXPECT_EQ(korean->profile_language(), "ko");
    auto other = make_tesseract_engine(default_tessdata_dir(), {"xx"});
    EXPECT_EQ(other->profile_language(), "en-US");
}

TEST(Tesseract, RenderedTextIsReadBackWithItsBoxes) {
    struct Case {
        const char* name;
        std::uint32_t width;
        std::uint32_t height;
        float px;
    };
    // 600: doubled before recognition; 1200: own size; 12000: fitted to the engine's maximum.
    const Case kCases[] = {{"doubled", 600, 220, 24.0f},
                           {"own size", 1200, 260, 28.0f},
                           {"fitted", 12000, 300, 32.0f}};
    auto engine = system_engine();
    for (const Case& c : kCases) {
        const auto page = render_page(c.width, c.height, sample_lines(), c.px);
        auto out = recognize(*engine, page.image.view(), "en-US");
        ASSERT_TRUE(out) << c.name << ": " << core::format_core_error(out.error());
        EXPECT_LE(character_error_rate(page.text, out->text), 0.01) << c.name << ": " << out->text;
        EXPECT_EQ(out->language, "en-US");
        // Right text in wrong places would pass the checks above. The boxes are compared with the
        // page as rendered, so those of a doubled or fitted page must be scaled back to it.
        for (double overlap : word_overlaps(page, out->lines))
            EXPECT_GE(overlap, 0.6) << c.name << ": " << out->text;
    }
}

TEST(Tesseract, EmptyLanguageFolderHasNoLanguage) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("zv-ocr-empty-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto engine = make_tesseract_engine(dir, {"en-US"});
    EXPECT_TRUE(engine->available_languages().empty());
    const auto page = render_page(200, 60, {"text"}, 24.0f);
    auto out = recognize(*engine, page.image.view(), "en-US");
    ASSERT_FALSE(out);
    EXPECT_TRUE(is_no_language_pack(out.error()));
    EXPECT_EQ(out.error().text, kNoLanguagePack);
    std::filesystem::remove_all(dir);
}

TEST(Tesseract, BlankImageHasNoLines) {
    auto engine = system_engine();
    const core::Image blank{300, 100, std::vector<std::uint8_t>(300 * 100 * 4, 255)};
    auto out = recognize(*engine, blank.view(), "en-US");
    ASSERT_TRUE(out) << core::format_core_error(out.error());
    EXPECT_TRUE(out->lines.empty());
    EXPECT_EQ(out->text, "");
}

// A page of `rows` bars of ink `tall` pixels high, three rows of paper apart, on paper of grey
// `paper` with ink of grey `ink`.
core::Image barred_page(std::uint32_t width, std::uint32_t tall, std::uint32_t rows,
                        std::uint8_t paper, std::uint8_t ink) {
    // Each bar takes 4 * tall rows, one part ink and three paper, below a first part of paper. For
    // tall 10 and 3 rows the height is 130, with ink in rows 10-19, 50-59 and 90-99.
    const std::uint32_t height = rows * (tall + 3 * tall) + tall;
    core::Image img{width, height,
                    std::vector<std::uint8_t>(std::size_t{width} * height * 4, paper)};
    // Ink runs from a tenth to half of the width, so most of the page and its first pixel stay
    // paper, which the tests rely on.
    for (std::uint32_t r = 0; r < rows; ++r)
        for (std::uint32_t y = tall + r * 4 * tall; y < 2 * tall + r * 4 * tall; ++y)
            for (std::uint32_t x = width / 10; x < width / 2; ++x)
                for (int b = 0; b < 3; ++b) img.pixel(x, y)[b] = ink;
    return img;
}

// Takes byte 1 of each pixel as its grey. barred_page gives the three colour bytes one value, and
// the tests below can paint by setting byte 1 alone.
std::vector<std::uint8_t> luma(const core::Image& img) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t y = 0; y < img.height; ++y)
        for (std::uint32_t x = 0; x < img.width; ++x) out.push_back(img.pixel(x, y)[1]);
    return out;
}

TEST(Tesseract, TextRowHeightIsTheMedianRunOfInkRows) {
    core::Image page = barred_page(200, 10, 3, 250, 20);
    EXPECT_EQ(text_row_height(luma(page), page.width, page.height), 10.0f);
    // A rule two pixels high is a border, not a row of text; a 30 px block among two 10 px rows
    // leaves the median at 10.
    for (std::uint32_t x = 0; x < 200; ++x)
        for (std::uint32_t y = 1; y < 3; ++y) page.pixel(x, y)[1] = 20;
    // Rows 90-119 swallow the third bar (90-99), so the runs that count are 10, 10 and 30 rows.
    for (std::uint32_t y = 90; y < 120; ++y) page.pixel(5, y)[1] = page.pixel(6, y)[1] = 20;
    EXPECT_EQ(text_row_height(luma(page), page.width, page.height), 10.0f);
    // Faint marks are no ink; a blank page has no rows.
    const core::Image faint = barred_page(200, 10, 3, 250, 200);
    // Ink of 200 is 50 below the paper of 250, too little to count; 0 means that no row was found.
    EXPECT_EQ(text_row_height(luma(faint), faint.width, faint.height), 0.0f);
    EXPECT_EQ(background_grey(luma(faint)), 250);
}

TEST(Tesseract, SmallTextIsDoubledAndDarkPagesTurnedLight) {
    struct Case {
        const char* name;
        std::uint32_t width, tall;
        std::uint8_t paper, ink;
        float enlarged;
    };
    // Doubling depends on the row height, with the bound between 20 and 21, and on the room left:
    // kTesseractMaxDimension / 2 + 1 pixels would exceed the maximum once doubled. A blank page
    // has no row height and keeps its size.
    const Case kCases[] = {
        {"small rows on paper", 300, 12, 250, 20, 2},
        {"rows just below the bound", 300, 20, 250, 20, 2},
        {"rows at the bound", 300, 21, 250, 20, 1},
        {"large rows", 300, 30, 250, 20, 1},
        {"small light rows on a dark page", 300, 12, 30, 230, 2},
        {"large light rows on a dark page", 300, 30, 30, 230, 1},
        {"too wide to double", kTesseractMaxDimension / 2 + 1, 12, 250, 20, 1},
        {"blank", 300, 12, 250, 250, 1},
    };
    for (const Case& c : kCases) {
        const core::Image page = barred_page(c.width, c.tall, 3, c.paper, c.ink);
        const EngineGrey g = grey_for_engine(page.view());
        EXPECT_EQ(g.enlarged, c.enlarged) << c.name;
        EXPECT_EQ(g.width, static_cast<std::uint32_t>(page.width * c.enlarged)) << c.name;
        EXPECT_EQ(g.height, static_cast<std::uint32_t>(page.height * c.enlarged)) << c.name;
        ASSERT_EQ(g.grey.size(), std::size_t{g.width} * g.height) << c.name;
        // The paper always reaches the engine light, the ink dark, at the same places.
        const std::uint8_t paper = std::max(c.paper, static_cast<std::uint8_t>(255 - c.paper));
        // Paper of 30 is inverted to 225 and its ink of 230 to 25; paper of 250 is kept.
        EXPECT_EQ(g.grey[0], paper) << c.name;
        if (c.paper != c.ink) {
            // A point inside the first bar, scaled like the page. For width 300 and tall 12,
            // doubled, it is x = 150, y = 36, within columns 60-299 and rows 24-47 of ink.
            const std::size_t x = std::size_t(page.width / 4 * c.enlarged);
            const std::size_t y = std::size_t(c.tall * 3 / 2 * c.enlarged);
            EXPECT_LT(g.grey[y * g.width + x], 40) << c.name;
        }
    }
}

TEST(Tesseract, PeriodsInsideWordsAreMendedByTheInkGap) {
    // Two words of a line 10 px high: the first's ink fills its box, the second's ink starts
    // `ink_from` while the engine's box for it starts 3 px further right (as it cuts a word).
    struct Case {
        const char* name;
        const char* first;
        const char* second;
        std::uint32_t ink_from;
        const char* text;  // the line's text afterwards
    };
    // The ink gap is ink_from - 40: after a period 2 or 3 px join the words, 6 or 8 px do not.
    // Boxes alone would mislead: those of "report." and "pdf" stand 6 px apart, as far as the ink
    // of "later." and "When". A comma or a lone period does not join even at 3 or 2 px.
    const Case kCases[] = {
        {"a file name's period", "report.", "pdf", 43, "report.pdf"},
        {"a version's period", "v2.", "0", 42, "v2.0"},
        {"a sentence's period", "later.", "When", 46, "later. When"},
        {"a comma", "one,", "two", 43, "one, two"},
        {"a list's number and its space", "1.", "Press", 48, "1. Press"},
        {"a period alone", ".", "pdf", 42, ". pdf"},
    };
    for (const Case& c : kCases) {
        EngineGrey g{std::vector<std::uint8_t>(100 * 20, 250), 100, 20, 1};
        auto ink = [&](std::uint32_t from, std::uint32_t to) {
            for (std::uint32_t y = 5; y < 15; ++y)
                for (std::uint32_t x = from; x < to; ++x) g.grey[y * 100 + x] = 20;
        };
        ink(10, 40);
        ink(c.ink_from, 70);
        const std::string split = std::string(c.first) + " " + c.second;
        std::vector<OcrLine> lines{
            {split, {{c.first, 10, 5, 30, 10}, {c.second, float(c.ink_from + 3), 5, 0, 10}}}};
        lines[0].words[1].w = 70 - lines[0].words[1].x;
        mend_split_periods(lines, g);
        EXPECT_EQ(lines[0].text, c.text) << c.name;
        const bool joined = std::string(c.text) != split;
        ASSERT_EQ(lines[0].words.size(), joined ? 1u : 2u) << c.name;
        if (joined) {
            // The joined box runs from the first word's left edge to the second's right edge, 10
            // to 70, hence 60 wide.
            EXPECT_EQ(lines[0].words[0], (OcrWord{c.text, 10, 5, 60, 10})) << c.name;
        }
    }
}

}  // namespace
}  // namespace zv::ocr
