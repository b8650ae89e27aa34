// Text recognition with the real engines: pages drawn with the program's own text renderer, read
// by Tesseract through `ocr_history` from a temporary library; a face found by dlib in a photo.

#include <gtest/gtest.h>

#include "tests/app/history/history_env.h"
#include "tests/app/ocr/ocr_fixture.h"
#include "tests/zv-ocr/rendered_page.h"
#include "zv-ocr/dlib_faces.h"
#include "zv-ocr/tesseract.h"

namespace zv::app::test {
namespace {

using ocr::testing::character_error_rate;
using ocr::testing::render_page;
using ocr::testing::sample_lines;
using ocr::testing::word_overlaps;

// Swaps the scripted engine for Tesseract. The base SetUp has to run first, because it creates the
// environment that set_engine changes. Faces stay with the fake detector until a test replaces it.
class RealOcr : public OcrFixture {
public:
    void SetUp() override {
        OcrFixture::SetUp();
        set_engine(ocr::make_tesseract_engine(ocr::default_tessdata_dir(), {"en-US"}));
    }
};

TEST_F(RealOcr, RenderedPagesThroughTheHistoryCommand) {
    struct Case {
        const char* name;
        std::uint32_t width, height;
        float px;
    };
    const Case kCases[] = {{"doubled", 600, 220, 24.0f},
                           {"own size", 1200, 260, 28.0f},
                           {"fitted", 12000, 300, 32.0f}};
    for (const Case& c : kCases) {
        // The text is the same on every page; only the page size and the font size differ.
        const auto page = render_page(c.width, c.height, sample_lines(), c.px);
        const std::int64_t id = record(page.image);
        json r = ok("ocr_history", {{"id", id}, {"force", false}});
        ASSERT_TRUE(r.is_object()) << c.name;
        const std::string text = r["text"];
        // At most one character in a hundred may be wrong.
        EXPECT_LE(character_error_rate(page.text, text), 0.01) << c.name << ": " << text;
        EXPECT_EQ(r["cached"], false);
        EXPECT_EQ(r["language"], "en-US");
        // The answer's lines go back through the library's own parser, which also checks that they
        // have the stored form.
        std::vector<ocr::OcrLine> lines = ocr::deserialize_ocr_lines(r["lines"].dump()).value();
        // Correct text is not enough: each word's box must also cover its drawn place to at least
        // 0.6.
        for (double overlap : word_overlaps(page, lines)) EXPECT_GE(overlap, 0.6) << c.name;
        // The second call is served from the row.
        json again = ok("ocr_history", {{"id", id}, {"force", false}});
        EXPECT_EQ(again["cached"], true);
        EXPECT_EQ(again["text"], text);
        EXPECT_EQ(again["lines"], r["lines"]);
    }
}

// A terminal's prompt line with its cursor, a solid block the size of a character cell, after it:
// the block is not read as a glyph, neither on the prompt's line nor as a line of its own, on a
// light terminal and on a dark one.
TEST_F(RealOcr, ATerminalsCursorBlockIsNotText) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark terminal" : "light terminal");
        auto page = render_page(700, 140, {"user@host:~/work$ ls -la", "user@host:~/work$"}, 24.0f);
        const auto& prompt = page.lines.at(1).back();
        const auto& first = page.lines.at(0).front();
        // The cell is derived from the ink of the first line: a height of 24 gives a cell 30 high
        // and 30 * 11 / 20 = 16 wide, rounded down.
        const int cell_h = static_cast<int>(first.h) + 6;
        const int cell_w = cell_h * 11 / 20;
        // The block starts 10 pixels after the prompt's last word and 3 above its top, so it
        // stands beside the text without touching it.
        const int left = static_cast<int>(prompt.x + prompt.w) + 10;
        const int top = static_cast<int>(prompt.y) - 3;
        for (int y = top; y < top + cell_h; ++y)
            for (int x = left; x < left + cell_w; ++x) {
                std::uint8_t* p = page.image.pixel(x, y);
                p[0] = p[1] = p[2] = 0;
            }
        // Inverted after the block is drawn, so text and block both turn white on black. Alpha is
        // left alone, or the page would become transparent.
        if (dark)
            for (std::size_t i = 0; i < page.image.data.size(); i += 4)
                for (std::size_t k = 0; k < 3; ++k)
                    page.image.data[i + k] =
                        static_cast<std::uint8_t>(255 - page.image.data[i + k]);
        const std::int64_t id = record(page.image);
        json r = ok("ocr_history", {{"id", id}, {"force", true}});
        const std::string text = r["text"];
        const auto lines = ocr::deserialize_ocr_lines(r["lines"].dump()).value();
        // A third line would be the block read on its own. The check also has to hold before
        // lines[1] is used.
        ASSERT_EQ(lines.size(), 2u) << text;
        // Catches the block being joined to the prompt: no word may end a pixel or more beyond the
        // block's left edge.
        for (const ocr::OcrWord& w : lines[1].words)
            EXPECT_LT(w.x + w.w, float(left) + 1) << "a word at the cursor: " << w.text;
    }
}

TEST_F(RealOcr, StoreTextOffWritesNothing) {
    // Turned off before the command runs; the text is still recognised and answered, and only the
    // row stays without it.
    set_store_text(false);
    const auto page = render_page(600, 100, {"Nothing stored here"}, 24.0f);
    const std::int64_t id = record(page.image);
    json r = ok("ocr_history", {{"id", id}, {"force", false}});
    EXPECT_LE(character_error_rate(page.text, r["text"]), 0.01) << r["text"];
    EXPECT_FALSE(stored(id).first);
    EXPECT_FALSE(stored(id).second);
}

TEST_F(RealOcr, EmptyLanguageFolderAnswersNoLanguage) {
    const auto empty = root / "tessdata";
    // The folder exists but holds no language data, so the engine is asked for a language it
    // cannot find.
    std::filesystem::create_directories(empty);
    set_engine(ocr::make_tesseract_engine(empty, {"en-US"}));
    const std::int64_t id = record(render_page(300, 60, {"text"}, 24.0f).image);
    EXPECT_EQ(err("ocr_history", {{"id", id}, {"force", false}}), "ocr.noLanguage");
    // Listing the languages is still a success with an empty list; only recognition answers with
    // an error.
    EXPECT_EQ(ok("ocr_languages")["available"], json::array());
    EXPECT_FALSE(stored(id).first);
}

// A photo of a football player from Debian's OpenCV examples (opencv-doc).
constexpr const char* kFacePhoto = "/usr/share/doc/opencv-doc/examples/data/messi5.jpg";

TEST_F(RealOcr, OneFaceInAPhoto) {
    ASSERT_TRUE(std::filesystem::exists(kFacePhoto)) << "install opencv-doc (scripts/setup)";
    ASSERT_TRUE(have("convert")) << "install imagemagick (scripts/setup)";
    const auto png = root / "photo.png";
    // The photo is a JPEG and the decoder below takes PNG. The copy lies in the test's folder and
    // goes with it.
    ASSERT_EQ(run_quiet(std::string("convert ") + kFacePhoto + " " + png.string()), 0);
    auto image = core::decode_png(file_bytes(png), 1u << 24);
    ASSERT_TRUE(image);
    // Replaces the fake before the first command is sent.
    env->faces = ocr::make_dlib_face_detector();
    // Needs no history row, since the command finds the picture by its capture id.
    auto capture = recent(*image, false);
    json faces = ok("faces_detect", {{"capture", capture->id}});
    ASSERT_EQ(faces.size(), 1u) << faces.dump();
    const float x = faces[0]["x"], y = faces[0]["y"], w = faces[0]["w"], h = faces[0]["h"];
    EXPECT_GE(w, 20);
    EXPECT_GE(h, 20);
    // The box is in the picture's own pixels and must lie within its right and lower edges.
    EXPECT_LE(x + w, float(image->width));
    EXPECT_LE(y + h, float(image->height));
}

}  // namespace
}  // namespace zv::app::test
