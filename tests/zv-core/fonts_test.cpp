#include "zv-core/fonts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>

namespace zv::core {
namespace {

namespace fs = std::filesystem;

const fs::path kDejaVu = "/usr/share/fonts/truetype/dejavu";

// Two font folders (system, then user) in a fresh temporary tree. Every fixture has its own
// paths, so the process-wide face cache never answers for another test's files.
class FontFolders : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        m_root = fs::temp_directory_path() /
                 ("zv-fonts-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::create_directories(m_root / "system");
        fs::create_directories(m_root / "user");
        m_folders = {m_root / "system", m_root / "user"};
        if (!fs::exists(kDejaVu / "DejaVuSans.ttf")) GTEST_SKIP() << "DejaVu fonts missing";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }
    // Installs a DejaVu file under a candidate's name.
    void install(const std::string& folder, const std::string& name, const std::string& from) {
        fs::copy_file(kDejaVu / from, m_root / folder / name, fs::copy_options::overwrite_existing);
    }
    void fresh() {
        TearDown();
        SetUp();
    }
    FontFaceHandle face(const std::string& folder, const std::string& name) {
        auto f = load_cached_face(m_root / folder / name, 0);
        EXPECT_TRUE(f.has_value()) << name;
        return f.value_or(nullptr);
    }
    std::vector<FontFaceHandle> find(std::string_view text, bool bold = false,
                                     std::string_view lang = "en",
                                     WatermarkFont family = WatermarkFont::Sans) {
        return find_fonts(text, family, bold, lang, m_folders);
    }

    fs::path m_root;
    std::vector<fs::path> m_folders;
};

TEST_F(FontFolders, FamilyFaceAndFallbacksInOrder) {
    // The face cache remembers misses, so each case lays out its files in a fresh tree first.
    install("system", "segoeui.ttf", "DejaVuSans.ttf");
    install("system", "arial.ttf", "DejaVuSans.ttf");
    EXPECT_EQ(find("Hello"), (std::vector{face("system", "segoeui.ttf")}));

    // Without the first choice the next one is taken.
    fresh();
    install("system", "arial.ttf", "DejaVuSans.ttf");
    EXPECT_EQ(find("Hello"), (std::vector{face("system", "arial.ttf")}));

    // Bold with no bold file at all: the family's regular first choice ends the bold list.
    fresh();
    install("system", "segoeui.ttf", "DejaVuSans.ttf");
    install("system", "arial.ttf", "DejaVuSans.ttf");
    EXPECT_EQ(find("Hello", true), (std::vector{face("system", "segoeui.ttf")}));

    // Mono and serif have their own lists.
    fresh();
    install("system", "arial.ttf", "DejaVuSans.ttf");
    install("system", "DejaVuSansMono.ttf", "DejaVuSansMono.ttf");
    install("system", "FreeSerif.ttf", "DejaVuSerif.ttf");
    EXPECT_EQ(find("Hello", false, "en", WatermarkFont::Mono),
              (std::vector{face("system", "DejaVuSansMono.ttf")}));
    EXPECT_EQ(find("Hello", false, "en", WatermarkFont::Serif),
              (std::vector{face("system", "FreeSerif.ttf")}));
}

TEST_F(FontFolders, FoldersAndUnusableFiles) {
    // Only in the user folder: found.
    install("user", "DejaVuSans.ttf", "DejaVuSans.ttf");
    EXPECT_EQ(find("Hi"), (std::vector{face("user", "DejaVuSans.ttf")}));
    // In both: the system folder wins.
    fresh();
    install("user", "segoeui.ttf", "DejaVuSans.ttf");
    install("system", "segoeui.ttf", "DejaVuSans.ttf");
    EXPECT_EQ(find("Hi"), (std::vector{face("system", "segoeui.ttf")}));
    // A directory, a file over 64 MiB and a non-font under candidate names are skipped.
    fresh();
    fs::create_directory(m_root / "system" / "segoeuib.ttf");
    {
        std::ofstream(m_root / "system" / "arialbd.ttf") << "not a font";
        std::ofstream(m_root / "system" / "DejaVuSans-Bold.ttf").close();
        fs::resize_file(m_root / "system" / "DejaVuSans-Bold.ttf", kMaxFontFileBytes + 1);
    }
    install("user", "FreeSansBold.ttf", "DejaVuSans-Bold.ttf");
    EXPECT_EQ(find("Hi", true), (std::vector{face("user", "FreeSansBold.ttf")}));
}

TEST_F(FontFolders, BlankTextAndNothingFound) {
    install("system", "arial.ttf", "DejaVuSans.ttf");
    install("system", "malgun.ttf", "DejaVuSerif.ttf");
    // Only spaces (and an empty text): the first face found is the whole chain.
    EXPECT_EQ(find(" \t\u3000"), (std::vector{face("system", "arial.ttf")}));
    EXPECT_EQ(find(""), (std::vector{face("system", "arial.ttf")}));
    m_folders = {m_root / "nowhere"};
    EXPECT_TRUE(find("Hello").empty());
}

TEST_F(FontFolders, MissesAreRememberedUntilRestart) {
    EXPECT_TRUE(find("Hi").empty());
    install("system", "segoeui.ttf", "DejaVuSans.ttf");
    EXPECT_TRUE(find("Hi").empty());
}

// A character DejaVu Sans (and its bold) draws but DejaVu Sans Mono does not.
char32_t sans_only_character() {
    auto load = [](const char* name) {
        std::ifstream in(kDejaVu / name, std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        return load_font_face(std::move(bytes), 0).value();
    };
    const auto sans = load("DejaVuSans.ttf");
    const auto bold = load("DejaVuSans-Bold.ttf");
    const auto mono = load("DejaVuSansMono.ttf");
    for (char32_t c = 0x370; c < 0x3000; ++c) {
        if (sans->glyph_index(c) && bold->glyph_index(c) && !mono->glyph_index(c)) return c;
    }
    return 0;
}

TEST_F(FontFolders, EastAsianGroupOrderFollowsLanguage) {
    const char32_t extra = sans_only_character();
    if (extra == 0) GTEST_SKIP() << "no suitable character";
    std::string text = "Hi ";
    // UTF-8 of the extra character (below U+3000: at most three bytes).
    if (extra < 0x800) {
        text += char(0xC0 | (extra >> 6)), text += char(0x80 | (extra & 0x3F));
    } else {
        text += char(0xE0 | (extra >> 12)), text += char(0x80 | ((extra >> 6) & 0x3F));
        text += char(0x80 | (extra & 0x3F));
    }
    install("system", "segoeui.ttf", "DejaVuSansMono.ttf");  // family face, lacks it
    install("system", "arial.ttf", "DejaVuSansMono.ttf");    // adds nothing: dropped
    install("system", "malgun.ttf", "DejaVuSans-Bold.ttf");  // Korean group
    install("system", "YuGothM.ttc", "DejaVuSans.ttf");      // Japanese group
    const auto family = face("system", "segoeui.ttf");
    EXPECT_EQ(find(text, false, "ja"), (std::vector{family, face("system", "YuGothM.ttc")}));
    EXPECT_EQ(find(text, false, "en"), (std::vector{family, face("system", "malgun.ttf")}));
    EXPECT_EQ(find(text, false, "ko"), (std::vector{family, face("system", "malgun.ttf")}));
}

TEST(FontCandidates, ListsByWeightAndLanguage) {
    const auto bold_ja = font_candidates(WatermarkFont::Serif, true, "ja");
    const std::vector<std::string_view> want{"georgiab.ttf",
                                             "timesbd.ttf",
                                             "DejaVuSerif-Bold.ttf",
                                             "FreeSerifBold.ttf",
                                             "georgia.ttf",
                                             "YuGothB.ttc",
                                             "meiryob.ttc",
                                             "msgothic.ttc",
                                             "malgunbd.ttf",
                                             "malgun.ttf",
                                             "msyhbd.ttc",
                                             "msyh.ttc",
                                             "msjhbd.ttc",
                                             "msjh.ttc",
                                             "seguisym.ttf",
                                             "arial.ttf",
                                             "NotoSansCJK-Regular.ttc",
                                             "DejaVuSans.ttf"};
    EXPECT_EQ(bold_ja, want);
    const auto tw = font_candidates(WatermarkFont::Mono, false, "zh-TW");
    EXPECT_EQ(tw.size(), 4u + 1 + 3 + 2 + 2 + 4);
    EXPECT_EQ(tw[4], "msjh.ttc");
    EXPECT_EQ(tw[6], "msyh.ttc");
    EXPECT_EQ(tw[8], "YuGothM.ttc");
    EXPECT_EQ(tw[11], "malgun.ttf");
    // The comparison is exact: "zh-cn" is not Simplified Chinese.
    EXPECT_EQ(font_candidates(WatermarkFont::Sans, false, "zh-cn")[4], "malgun.ttf");
    EXPECT_EQ(font_candidates(WatermarkFont::Sans, false, "zh-CN")[4], "msyh.ttc");
}

TEST(FontFace, FreeTypeMetricsAndRaster) {
    std::ifstream in(kDejaVu / "DejaVuSans.ttf", std::ios::binary);
    if (!in) GTEST_SKIP() << "DejaVu fonts missing";
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_FALSE(load_font_face({1, 2, 3}, 0).has_value());
    EXPECT_FALSE(load_font_face(bytes, 5).has_value());  // no such face
    const auto f = load_font_face(bytes, 0).value();
    EXPECT_EQ(f->units_per_em(), 2048u);
    EXPECT_GT(f->ascender(), 0);
    EXPECT_LT(f->descender(), 0);
    const auto h = f->glyph_index(U'H');
    ASSERT_NE(h, 0);
    EXPECT_EQ(f->glyph_index(U'\u4E00'), 0);
    EXPECT_GT(f->advance(h), 0);
    // "H" at 32 px (1/64 px per unit) on a baseline at y = 40: its cap height stands above it.
    const auto g = f->rasterize(h, 32.0f / 2048, 10.0f, 40.0f).value();
    EXPECT_GE(g.left, 10);
    EXPECT_LE(g.left, 14);
    EXPECT_NEAR(g.top + static_cast<int>(g.height), 40, 1);
    EXPECT_NEAR(static_cast<int>(g.height), 23, 2);
    float sum = 0;
    for (float c : g.coverage) sum += c;
    EXPECT_GT(sum, 50);
    EXPECT_FALSE(f->rasterize(f->glyph_index(U' '), 0.02f, 0, 0).has_value());
}

}  // namespace
}  // namespace zv::core
