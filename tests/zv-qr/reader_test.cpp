#include "zv-qr/reader.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "code_images.h"
#include "zv-core/png.h"

namespace zv::qr {
namespace {

using test::barcode_image;
using test::canvas;
using test::inverted;
using test::paste;
using test::qr_image;

std::vector<std::string> scan(const core::Image& img) {
    return scan_image_codes(test::reader(), img.view());
}

TEST(QrScan, SizeAndBufferGates) {
    const core::Image code = qr_image("gate", 1);  // 29 x 29 with its quiet zone
    struct Case {
        const char* name;
        std::uint32_t w, h;
        bool found;
    };
    const Case cases[] = {
        {"narrow_20", 20, 2000, false},
        {"low_20", 2000, 20, false},
        {"exactly_40m_pixels", 8000, 5000, true},
        {"one_column_over_40m", 8001, 5000, false},
    };
    for (const Case& c : cases) {
        core::Image img = canvas(c.w, c.h, 255);
        core::Image big = qr_image("gate", std::min<std::uint32_t>(8, std::min(c.w, c.h) / 29));
        if (big.width <= c.w && big.height <= c.h) paste(img, big, 0, 0);
        EXPECT_EQ(!scan(img).empty(), c.found) << c.name;
    }
    // The smallest image that is searched at all.
    core::Image small = canvas(29, 29, 255);
    paste(small, code, 0, 0);
    const auto found = scan(small);
    EXPECT_TRUE(found.empty() || found == std::vector<std::string>{"gate"});
    // A buffer one byte short of its dimensions is not read.
    core::Image img = canvas(200, 200, 255);
    paste(img, qr_image("short"), 10, 10);
    ASSERT_EQ(scan(img), std::vector<std::string>{"short"});
    core::ImageView view = img.view();
    view.len -= 1;
    EXPECT_TRUE(scan_image_codes(test::reader(), view).empty());
}

TEST(QrScan, TextsAreTrimmedDeduplicatedAndBounded) {
    core::Image img = canvas(900, 400);
    paste(img, qr_image("  hello "), 20, 40);
    paste(img, qr_image("  hello "), 300, 40);  // a second copy of the same code
    paste(img, qr_image(" \t "), 600, 40);      // white space only
    EXPECT_EQ(scan(img), std::vector<std::string>{"hello"});

    // 4096 digits fit a code in numeric mode; trimmed 4096 bytes are kept, 4097 are not.
    const std::string digits4096(4096, '7');
    for (const auto& [payload, kept] :
         {std::pair{" " + digits4096 + " ", true}, std::pair{digits4096 + "7", false}}) {
        const core::Image code = qr_image(payload, 4, EccLevel::L);
        core::Image page = canvas(code.width + 40, code.height + 40);
        paste(page, code, 20, 20);
        const auto texts = scan(page);
        EXPECT_EQ(texts.size(), kept ? 1u : 0u);
        if (kept && !texts.empty()) {
            EXPECT_EQ(texts[0], digits4096);
        }
    }
}

TEST(QrScan, BytesThatAreNotUtf8AreLeftOutAlone) {
    core::Image img = canvas(600, 300);
    paste(img, qr_image("\xC3\x28 not utf-8 \xFF"), 20, 20);
    paste(img, qr_image("fine"), 320, 20);
    EXPECT_EQ(scan(img), std::vector<std::string>{"fine"});
}

TEST(QrScan, ColourBytesAloneAreRead) {
    core::Image img = canvas(300, 300);
    paste(img, qr_image("alpha"), 30, 30);
    for (std::size_t i = 3; i < img.data.size(); i += 4) img.data[i] = 0;
    EXPECT_EQ(scan(img), std::vector<std::string>{"alpha"});
}

// The largest 8-bit payload of lower-case letters that still fits `version` at `level`.
std::size_t capacity_of(int version, EccLevel level) {
    std::size_t lo = 1, hi = 3000;  // lo fits; hi does not
    while (hi - lo > 1) {
        const std::size_t mid = (lo + hi) / 2;
        auto m = encode_matrix(std::string(mid, 'a'), level);
        if (m && m->version <= version)
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

std::string random_letters(std::size_t n, std::mt19937& rng) {
    std::string s(n, 'a');
    for (char& c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
}

std::filesystem::path scratch_dir() {
    auto dir =
        std::filesystem::temp_directory_path() / ("zv-qr-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir;
}

// rsvg-convert draws the SVG text independently of our own pixel renderer.
core::Image rasterise_svg(const std::string& svg, const std::filesystem::path& dir) {
    const auto in = dir / "code.svg";
    const auto out = dir / "code.png";
    std::ofstream(in, std::ios::binary) << svg;
    const std::string cmd = "rsvg-convert -o '" + out.string() + "' '" + in.string() + "'";
    const int rc = std::system(cmd.c_str());
    EXPECT_EQ(rc, 0) << "rsvg-convert (package librsvg2-bin) failed or is missing: " << cmd;
    std::ifstream f(out, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
    auto img = core::decode_png(bytes, core::kMaxPngPixels);
    EXPECT_TRUE(img.has_value());
    return img ? *img : core::Image{};
}

core::Image on_white(const core::Image& rgba) {
    core::Image img = rgba;
    for (std::size_t i = 0; i < img.data.size(); i += 4) {
        const unsigned a = img.data[i + 3];
        for (int k = 0; k < 3; ++k)
            img.data[i + k] =
                static_cast<std::uint8_t>((img.data[i + k] * a + 255 * (255 - a)) / 255);
        img.data[i + 3] = 255;
    }
    return img;
}

// A code at the full capacity of its version and level goes through both renderings and back:
// the encoder picks that version and one letter more moves it up a version (or fails past 40),
// and the SVG text and the pixel renderer draw the same code. The rows are the versions where
// the code's structure changes, each level at least once: 1 (no alignment pattern), 2 (the first
// one), 7 (the version blocks begin), 9 and 10 (the byte-mode length field grows from 8 to 16
// bits), and 40 (the largest code and the too-long refusal) at the smallest and the largest
// level. Every version at every level is bench/codes/qr_sweep.
TEST(QrRoundTrip, VersionsWhereTheCodeChangesAtTheirCapacityThroughSvgAndPixels) {
    ASSERT_EQ(std::system("command -v rsvg-convert >/dev/null"), 0)
        << "rsvg-convert is missing (package librsvg2-bin)";
    const auto dir = scratch_dir();
    std::mt19937 rng(27);
    struct Case {
        int version;
        EccLevel level;
    };
    const Case cases[] = {{1, EccLevel::H},  {2, EccLevel::L},  {7, EccLevel::M}, {9, EccLevel::Q},
                          {10, EccLevel::Q}, {40, EccLevel::L}, {40, EccLevel::H}};
    for (const auto [version, level] : cases) {
        SCOPED_TRACE(testing::Message()
                     << "level " << ecc_level_name(level) << " version " << version);
        const std::size_t cap = capacity_of(version, level);
        const std::string payload = random_letters(cap, rng);
        auto m = encode_matrix(payload, level);
        ASSERT_TRUE(m.has_value());
        ASSERT_EQ(m->version, version);
        auto bigger = encode_matrix(payload + "a", level);
        if (version < 40) {
            ASSERT_TRUE(bigger.has_value());
            EXPECT_EQ(bigger->version, version + 1);
        } else {
            EXPECT_EQ(bigger.error(), kErrTooLong);
        }
        Style style;
        style.ecc = level;
        style.size = (m->width + 8) * 3;
        const core::Image pixels = *render_image(*m, style);
        EXPECT_EQ(scan(pixels), std::vector<std::string>{payload});
        style.bg = "transparent";
        const core::Image drawn = on_white(rasterise_svg(*render_svg(*m, style), dir));
        EXPECT_EQ(drawn.width, pixels.width);
        EXPECT_EQ(scan(drawn), std::vector<std::string>{payload});
    }
    std::filesystem::remove_all(dir);
}

TEST(QrRoundTrip, ContentTypesSurviveTheCode) {
    const QrContent contents[] = {
        TextContent{"Grüße, 世界 ✓"},
        UrlContent{"example.com/a?b=c"},
        Wifi{"Cafe; \"Net\"", WifiAuth::Wpa, "pass:word", false},
        EmailContent{"a@b.io", "Hi", "x"},
        PhoneContent{"+1 (555) 010-0100"},
    };
    for (const QrContent& content : contents) {
        auto encoded = encode_qr(content, EccLevel::Q);
        ASSERT_TRUE(encoded.has_value());
        const core::Image img = *render_image(encoded->matrix, Style{});
        EXPECT_EQ(scan(img), std::vector<std::string>{encoded->payload});
    }
}

TEST(CodeScanJob, ScreenshotWithQrAndBarcodesGivesTheOrderedLists) {
    core::Image shot = canvas(1200, 900);
    // Found as barcodes from the top down, whatever order the reader reports them in.
    paste(shot, barcode_image(ZXing::BarcodeFormat::Code128, "ZV-128-CODE", 300, 80), 700, 620);
    paste(shot, barcode_image(ZXing::BarcodeFormat::EAN13, "4006381333931", 300, 90), 100, 100);
    const core::Image page = qr_image("https://example.com/page");
    const core::Image wifi = qr_image("WIFI:S:Home;T:WPA;P:secret12;;");
    paste(shot, page, 600, 60);
    paste(shot, wifi, 100, 400);
    const CodeScan scan = scan_codes_job(test::reader(), shot.view());
    ASSERT_EQ(scan.texts.size(), 4u);
    // The QR codes' areas: their modules, inside the four modules (16 pixels) of quiet zone.
    std::vector<core::Rect> areas = scan.areas;
    std::sort(areas.begin(), areas.end(), [](const auto& a, const auto& b) { return a.x < b.x; });
    ASSERT_EQ(areas.size(), 2u);
    const core::Rect expected[] = {
        {100 + 16, 400 + 16, std::int32_t(wifi.width) - 32, std::int32_t(wifi.height) - 32},
        {600 + 16, 60 + 16, std::int32_t(page.width) - 32, std::int32_t(page.height) - 32}};
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_NEAR(areas[i].x, expected[i].x, 2) << i;
        EXPECT_NEAR(areas[i].y, expected[i].y, 2) << i;
        EXPECT_NEAR(areas[i].right(), expected[i].right(), 2) << i;
        EXPECT_NEAR(areas[i].bottom(), expected[i].bottom(), 2) << i;
    }
    // QR codes first in the reader's order, then barcodes top-down.
    std::vector<std::string> qr(scan.texts.begin(), scan.texts.begin() + 2);
    std::sort(qr.begin(), qr.end());
    EXPECT_EQ(qr, (std::vector<std::string>{"WIFI:S:Home;T:WPA;P:secret12;;",
                                            "https://example.com/page"}));
    EXPECT_EQ(scan.texts[2], "4006381333931");
    EXPECT_EQ(scan.texts[3], "ZV-128-CODE");
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(scan.actions[i].value, scan.texts[i]);
        EXPECT_EQ(scan.codes[i].raw, scan.texts[i]);
    }
    EXPECT_EQ(scan.actions[2], (core::TextAction{"EAN-13 · 4006381333931", "4006381333931",
                                                 core::ActionKind::Barcode}));
    EXPECT_EQ(scan.codes[3].format, "Code 128");
    for (std::size_t i = 0; i < 2; ++i) {
        const bool link = scan.texts[i].starts_with("https://");
        EXPECT_EQ(scan.actions[i].kind, link ? core::ActionKind::Url : core::ActionKind::Qr);
        EXPECT_EQ(scan.actions[i].text, "QR · " + scan.texts[i]);
        EXPECT_EQ(scan.codes[i].format, "QR");
        EXPECT_EQ(std::holds_alternative<UrlCode>(scan.codes[i].content), link);
    }
}

TEST(CodeScanJob, InvertedBarcodesAndHeights) {
    struct Case {
        const char* name;
        int bar_height;
        bool invert;
    };
    const Case cases[] = {{"tall", 120, false},
                          {"short_12px", 12, false},
                          {"inverted", 80, true},
                          {"inverted_short", 16, true}};
    for (const Case& c : cases) {
        core::Image code =
            barcode_image(ZXing::BarcodeFormat::EAN13, "4006381333931", 300, c.bar_height);
        core::Image shot = canvas(500, 200, c.invert ? 30 : 236);
        if (c.invert) code = inverted(code);
        paste(shot, code, 50, 50);
        const CodeScan scan = scan_codes_job(test::reader(), shot.view());
        EXPECT_EQ(scan.texts, std::vector<std::string>{"4006381333931"}) << c.name;
    }
}

// What one screenshot shows that the plane as it is does not give the reader: light modules on a
// dark ground, modules and bars of two pixels or less after the desktop was scaled down, and
// barcodes standing on their side.
TEST(CodeScanJob, CodesThatNeedTheNegativeTheEnlargedOrTheTurnedPlane) {
    using ZXing::BarcodeFormat;
    const auto ean = [] { return barcode_image(BarcodeFormat::EAN13, "4006381333931", 300, 80); };
    const auto c128 = [] { return barcode_image(BarcodeFormat::Code128, "ZV-7731", 260, 70); };
    struct Case {
        const char* name;
        core::Image code;
        std::uint8_t ground;
        std::vector<std::string> texts;
    };
    std::vector<Case> cases;
    cases.push_back({"qr_light_on_dark", inverted(qr_image("dark mode")), 30, {"dark mode"}});
    cases.push_back({"qr_2px_modules_at_67_percent",
                     test::scaled(qr_image("tiny code", 3), 0.67),
                     236,
                     {"tiny code"}});
    cases.push_back({"qr_light_on_dark_at_67_percent",
                     test::scaled(inverted(qr_image("tiny dark", 3)), 0.67),
                     30,
                     {"tiny dark"}});
    cases.push_back({"ean13_turned", test::turned(ean()), 236, {"4006381333931"}});
    cases.push_back(
        {"code128_light_on_dark_turned", test::turned(inverted(c128())), 30, {"ZV-7731"}});
    // Modules of two pixels blurred together: the enlarged plane reads these.
    {
        const std::string text = "https://example.com/a/blurred/code/" + std::string(60, 'q');
        cases.push_back({"qr_blurred", test::blurred(qr_image(text, 2)), 236, {text}});
        cases.push_back(
            {"qr_blurred_light_on_dark", test::blurred(inverted(qr_image(text, 2))), 30, {text}});
    }
    // Bars of 1.3 to 1.5 pixels: the enlarged plane reads these.
    cases.push_back(
        {"ean13_thin_bars",
         test::scaled(barcode_image(BarcodeFormat::EAN13, "4006381333931", 250, 60), 0.67),
         236,
         {"4006381333931"}});
    cases.push_back({"code39_thin_bars",
                     test::scaled(barcode_image(BarcodeFormat::Code39, "ZV77", 300, 60), 0.5),
                     236,
                     {"ZV77"}});
    cases.push_back(
        {"code128_thin_bars_light_on_dark", inverted(test::scaled(c128(), 0.67)), 30, {"ZV-7731"}});
    cases.push_back(
        {"code39_thin_bars_turned",
         test::turned(test::scaled(barcode_image(BarcodeFormat::Code39, "ZV77", 300, 60), 0.5)),
         236,
         {"ZV77"}});
    for (const Case& c : cases) {
        core::Image shot = canvas(c.code.width + 80, c.code.height + 80, c.ground);
        paste(shot, c.code, 40, 40);
        EXPECT_EQ(scan_codes_job(test::reader(), shot.view()).texts, c.texts) << c.name;
    }
}

// Codes read at their own size do not stop the enlarged search elsewhere in the picture.
TEST(CodeScanJob, ThinCodesBesideCodesReadAtTheirOwnSize) {
    core::Image shot = canvas(1000, 500);
    paste(shot, qr_image("big and plain", 5), 40, 40);
    paste(shot, barcode_image(ZXing::BarcodeFormat::EAN13, "4006381333931", 300, 80), 40, 300);
    paste(shot, test::scaled(qr_image("small beside", 3), 0.67), 500, 60);
    paste(shot, test::scaled(barcode_image(ZXing::BarcodeFormat::Code39, "ZV77", 300, 60), 0.5),
          600, 320);
    const CodeScan scan = scan_codes_job(test::reader(), shot.view());
    std::vector<std::string> qr(
        scan.texts.begin(), scan.texts.begin() + std::min<std::ptrdiff_t>(2, scan.texts.size()));
    std::sort(qr.begin(), qr.end());
    EXPECT_EQ(qr, (std::vector<std::string>{"big and plain", "small beside"}));
    ASSERT_EQ(scan.texts.size(), 4u);
    EXPECT_EQ(scan.texts[2], "4006381333931");
    EXPECT_EQ(scan.texts[3], "ZV77");
}

TEST(CodeScanJob, AnInvertedBarcodeBesideANormalOneIsReadToo) {
    core::Image shot = canvas(900, 400);
    paste(shot, barcode_image(ZXing::BarcodeFormat::EAN13, "4006381333931", 300, 80), 40, 60);
    test::fill(shot, 420, 0, 480, 400, 25);  // a dark panel
    paste(shot, inverted(barcode_image(ZXing::BarcodeFormat::Code128, "ZV-DARK-1", 300, 80)), 500,
          200);
    paste(shot, inverted(qr_image("dark qr")), 700, 20);
    paste(shot, qr_image("light qr"), 200, 200);
    const CodeScan scan = scan_codes_job(test::reader(), shot.view());
    ASSERT_EQ(scan.texts.size(), 4u);
    std::vector<std::string> qr(scan.texts.begin(), scan.texts.begin() + 2);
    std::sort(qr.begin(), qr.end());
    EXPECT_EQ(qr, (std::vector<std::string>{"dark qr", "light qr"}));
    // Barcodes still from the top down across both planes.
    EXPECT_EQ(scan.texts[2], "4006381333931");
    EXPECT_EQ(scan.texts[3], "ZV-DARK-1");
}

// Short barcodes turned a few degrees, which no row or column of the picture crosses whole (their
// bars are shorter than their length times the turn's tangent): turned upright, they are read.
TEST(CodeScanJob, ShortBarcodesStandingAskewAreRead) {
    using ZXing::BarcodeFormat;
    struct Case {
        const char* name;
        core::Image code;
        std::uint8_t ground;
        std::string text;
    };
    const auto ean = barcode_image(BarcodeFormat::EAN13, "4006381333931", 300, 36);
    const auto c128 = barcode_image(BarcodeFormat::Code128, "ZV-20263-B", 360, 36);
    const auto c39 = barcode_image(BarcodeFormat::Code39, "ZV558596", 420, 40);
    std::vector<Case> cases;
    cases.push_back({"ean13_7", test::rotated(ean, 7, 236), 236, "4006381333931"});
    cases.push_back({"ean13_minus_7", test::rotated(ean, -7, 236), 236, "4006381333931"});
    cases.push_back({"code128_7", test::rotated(c128, 7, 236), 236, "ZV-20263-B"});
    cases.push_back({"code128_12", test::rotated(c128, 12, 236), 236, "ZV-20263-B"});
    cases.push_back({"code39_minus_9", test::rotated(c39, -9, 236), 236, "ZV558596"});
    cases.push_back(
        {"code128_light_on_dark_7", test::rotated(inverted(c128), 7, 30), 30, "ZV-20263-B"});
    cases.push_back(
        {"ean13_on_its_side_7", test::rotated(test::turned(ean), 7, 236), 236, "4006381333931"});
    for (const Case& c : cases) {
        core::Image shot = canvas(c.code.width + 120, c.code.height + 120, c.ground);
        paste(shot, c.code, 60, 60);
        EXPECT_EQ(scan_codes_job(test::reader(), shot.view()).texts,
                  std::vector<std::string>{c.text})
            << c.name;
    }
    // Beside a barcode read upright, and beside a QR code.
    core::Image shot = canvas(1100, 500);
    paste(shot, barcode_image(BarcodeFormat::EAN13, "5901234123457", 300, 80), 40, 40);
    paste(shot, qr_image("beside the bars", 4), 500, 40);
    paste(shot, test::rotated(c128, 7, 236), 600, 330);
    const CodeScan scan = scan_codes_job(test::reader(), shot.view());
    EXPECT_EQ(scan.texts,
              (std::vector<std::string>{"beside the bars", "5901234123457", "ZV-20263-B"}));
}

// The one-dimensional readers find a short barcode in some QR codes' modules (here a Codabar
// "63"); a barcode read within a QR code read is left out.
TEST(CodeScanJob, BarsReadInsideAQrCodeAreItsModules) {
    const std::string text =
        "code 344 vzcoqsftncmsugeqdfvkjclpuffpfokwezloqsmztvktknmyvgftwpxptjrnujgfvzlckpbnlxshnl"
        "wszkeaellcxejvwxjwefbesyzxzflwogbhnfguxasndxoysdjkhxyofyccxlmpenzfiqbe";
    core::Image shot = canvas(700, 600);
    paste(shot, qr_image(text, 3, EccLevel::Q), 40, 40);
    EXPECT_EQ(scan_codes_job(test::reader(), shot.view()).texts, std::vector<std::string>{text});
    // A barcode beside the QR code is still read.
    paste(shot, barcode_image(ZXing::BarcodeFormat::EAN13, "4006381333931", 200, 60), 480, 480);
    EXPECT_EQ(scan_codes_job(test::reader(), shot.view()).texts,
              (std::vector<std::string>{text, "4006381333931"}));
}

// Screens without codes: text, toolbars, stripes and noise, in light and dark themes, give nothing
// in any of the planes.
TEST(CodeScanJob, ScreensWithoutCodesGiveNothing) {
    std::mt19937 rng(5);
    struct Case {
        const char* name;
        core::Image shot;
    };
    std::vector<Case> cases;
    {
        core::Image text = canvas(1000, 600);
        for (std::uint32_t line = 0; line < 24; ++line)
            for (std::uint32_t x = 30; x < 960;) {
                const std::uint32_t word = 8 + rng() % 40;
                for (std::uint32_t k = 0; k < word; k += 2 + rng() % 3)
                    test::fill(text, x + k, 40 + line * 22, 1 + rng() % 2, 6 + rng() % 6, 40);
                x += word + 6;
            }
        cases.push_back({"text_lines", text});
    }
    {
        core::Image bars = canvas(1000, 400);
        for (std::uint32_t x = 20; x < 980; x += 3 + rng() % 9)
            test::fill(bars, x, 100, 1 + rng() % 4, 200, 20);
        cases.push_back({"random_stripes", bars});
        core::Image even = canvas(1000, 400);
        for (std::uint32_t x = 20; x < 980; x += 6) test::fill(even, x, 100, 3, 200, 20);
        cases.push_back({"even_stripes", even});
    }
    {
        core::Image noise = canvas(800, 500);
        for (std::size_t i = 0; i < noise.data.size(); i += 4)
            noise.data[i] = noise.data[i + 1] = noise.data[i + 2] =
                static_cast<std::uint8_t>(rng() % 256);
        cases.push_back({"noise", noise});
    }
    const std::size_t plain = cases.size();
    for (std::size_t i = 0; i < plain; ++i)
        cases.push_back({"dark_theme", inverted(cases[i].shot)});
    for (const Case& c : cases) {
        const CodeScan scan = scan_codes_job(test::reader(), c.shot.view());
        EXPECT_TRUE(scan.texts.empty()) << c.name << ": " << scan.texts.front();
    }
}

TEST(CodeScanJob, SameTextInTwoLabelsOrFormatsGivesOneEntry) {
    core::Image shot = canvas(800, 700);
    paste(shot, barcode_image(ZXing::BarcodeFormat::EAN13, "4006381333931", 300, 80), 50, 500);
    paste(shot, barcode_image(ZXing::BarcodeFormat::EAN13, "4006381333931", 300, 80), 450, 300);
    paste(shot, barcode_image(ZXing::BarcodeFormat::Code128, "4006381333931", 300, 80), 50, 50);
    const CodeScan scan = scan_codes_job(test::reader(), shot.view());
    ASSERT_EQ(scan.texts, std::vector<std::string>{"4006381333931"});
    ASSERT_EQ(scan.codes.size(), 1u);
}

TEST(CodeScanJob, TwoEqualLabelsSideBySideDoNotLoseTheCode) {
    // The reader's own assertions abort on this picture; the scan survives it and still reads
    // the code once.
    core::Image shot = canvas(800, 300);
    paste(shot, barcode_image(ZXing::BarcodeFormat::EAN13, "4006381333931", 300, 80), 50, 100);
    paste(shot, barcode_image(ZXing::BarcodeFormat::EAN13, "4006381333931", 300, 80), 450, 100);
    const CodeScan scan = scan_codes_job(test::reader(), shot.view());
    EXPECT_EQ(scan.texts, std::vector<std::string>{"4006381333931"});
}

TEST(CodeScanJob, SizeGatesOfTheTwoReaders) {
    struct Case {
        const char* name;
        std::uint32_t w, h;
    };
    // Nothing to find, and nothing must break, on the edges of both gates.
    const Case cases[] = {{"22x100", 22, 100}, {"100x20", 100, 20}, {"20x7", 20, 7}, {"1x1", 1, 1}};
    for (const Case& c : cases) {
        const CodeScan scan = scan_codes_job(test::reader(), canvas(c.w, c.h).view());
        EXPECT_TRUE(scan.texts.empty() && scan.actions.empty() && scan.codes.empty()) << c.name;
    }
    EXPECT_TRUE(scan_codes_job(test::reader(), core::ImageView{}).texts.empty());
}

TEST(CodeScanJob, LabelsAreShortenedByCharacters) {
    EXPECT_EQ(shorten_label(std::string(48, 'x'), 48), std::string(48, 'x'));
    EXPECT_EQ(shorten_label(std::string(49, 'x'), 48), std::string(47, 'x') + "…");
    EXPECT_EQ(shorten_label("ééééé", 4), "ééé…");
    core::Image shot = canvas(700, 400);
    const std::string text49 = "HTTPS://EXAMPLE.COM/" + std::string(29, 'p');
    paste(shot, qr_image(text49), 20, 20);
    paste(shot, qr_image("https://a.io/x y"), 360, 20);
    CodeScan scan = scan_codes_job(test::reader(), shot.view());
    ASSERT_EQ(scan.actions.size(), 2u);
    std::sort(scan.actions.begin(), scan.actions.end(),
              [](const auto& a, const auto& b) { return a.value < b.value; });
    EXPECT_EQ(scan.actions[0], (core::TextAction{"QR · " + text49.substr(0, 47) + "…", text49,
                                                 core::ActionKind::Url}));
    EXPECT_EQ(scan.actions[1].kind, core::ActionKind::Qr);  // a space makes it no link
}

}  // namespace
}  // namespace zv::qr
