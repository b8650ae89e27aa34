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
    ASSERT_GE(tags.size(), 3u) << "install tesseract-ocr-eng, -kor and -jpn (scripts/setup)";
    EXPECT_EQ(tags[0], "en-US");
    EXPECT_EQ(tags[1], "ko");
    EXPECT_EQ(tags[2], "ja");
    struct Case {
        const char* tag;
        bool supported;
    };
    const Case kCases[] = {{"en-US", true}, {"en", true},     {"EN-gb", true}, {"ko-KR", true},
                           {"ja", true},    {"xx", false},    {"!!", false},   {"", false},
                           {"e", false},    {"en--US", false}};
    for (const Case& c : kCases)
        EXPECT_EQ(engine->is_language_supported(c.tag), c.supported) << c.tag;
}

TEST(Tesseract, ProfileLanguageFollowsTheUserAndFallsBack) {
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
        ASSERT_TRUE(out) << c.name << ": " << out.error();
        EXPECT_LE(character_error_rate(page.text, out->text), 0.01) << c.name << ": " << out->text;
        EXPECT_EQ(out->language, "en-US");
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
    EXPECT_EQ(out.error(), kNoLanguagePack);
    std::filesystem::remove_all(dir);
}

TEST(Tesseract, BlankImageHasNoLines) {
    auto engine = system_engine();
    const core::Image blank{300, 100, std::vector<std::uint8_t>(300 * 100 * 4, 255)};
    auto out = recognize(*engine, blank.view(), "en-US");
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->lines.empty());
    EXPECT_EQ(out->text, "");
}

}  // namespace
}  // namespace zv::ocr
