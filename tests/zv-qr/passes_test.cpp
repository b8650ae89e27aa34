#include "zv-qr/passes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "code_images.h"
#include "zv-core/gfx.h"
#include "zv-core/text.h"
#include "zv-qr/reader.h"

namespace zv::qr {
namespace {

TEST(EnlargedPlane, CubicWeightsWithClampedEdges) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> plane;
        std::uint32_t w, h;
        std::vector<std::uint8_t> up;
    };
    const Case cases[] = {
        // Weights -3, 19, 57, -9 (/64) a quarter pixel either side of each centre: a step from
        // 100 to 160 dips below 100 and rises above 160 beside the edge, as bilinear never does.
        {"step_in_a_row",
         {100, 100, 160, 160},
         4,
         1,
         {100, 97, 92, 115, 145, 168, 163, 160, 100, 97, 92, 115, 145, 168, 163, 160}},
        {"step_in_a_column",
         {100, 100, 160, 160},
         1,
         4,
         {100, 100, 97, 97, 92, 92, 115, 115, 145, 145, 168, 168, 163, 163, 160, 160}},
        // Overshoot past black and white is clamped.
        {"clamped_edge", {0, 255}, 2, 1, {0, 64, 191, 255, 0, 64, 191, 255}},
        {"flat", {77, 77, 77, 77}, 2, 2, std::vector<std::uint8_t>(16, 77)},
        {"one_pixel", {200}, 1, 1, {200, 200, 200, 200}},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> up, inverse;
        enlarged_planes(c.plane.data(), c.w, c.h, up, &inverse);
        EXPECT_EQ(up, c.up) << c.name;
        ASSERT_EQ(inverse.size(), up.size()) << c.name;
        for (std::size_t i = 0; i < up.size(); ++i) EXPECT_EQ(inverse[i], 255 - up[i]) << c.name;
        EXPECT_EQ(enlarged_plane(c.plane.data(), c.w, c.h), c.up) << c.name;
    }
}

// The bars or modules of a code picture pasted at (x, y) lie inside the region: every pixel that
// differs from the picture's quiet zone.
bool covers(const Region& r, const core::Image& code, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t ground = code.pixel(0, 0)[0];
    for (std::uint32_t cy = 0; cy < code.height; ++cy)
        for (std::uint32_t cx = 0; cx < code.width; ++cx) {
            if (std::abs(code.pixel(cx, cy)[0] - ground) < 64) continue;
            if (x + cx < r.x || x + cx >= r.x + r.width || y + cy < r.y || y + cy >= r.y + r.height)
                return false;
        }
    return true;
}

// Only what looks like a code too fine for its own size is enlarged: codes of small modules or
// thin bars, light or dark, upright or turned, and not text, noise, coarse codes or codes that
// were read already.
TEST(FineStructureRegions, FindTheCodesThatNeedEnlarging) {
    using test::canvas;
    using test::paste;
    using ZXing::BarcodeFormat;
    const core::Image thin_qr = test::scaled(test::qr_image("small modules", 2), 0.67);
    const core::Image thin_ean =
        test::scaled(test::barcode_image(BarcodeFormat::EAN13, "4006381333931", 250, 60), 0.67);
    const core::Image coarse_qr = test::qr_image("coarse", 6);
    struct Placed {
        core::Image code;
        std::uint32_t x, y;
    };
    struct Case {
        const char* name;
        core::Image shot;
        std::vector<Placed> fine;  // each must lie inside one region
        std::vector<Region> read;  // codes already read
        int regions;               // how many regions are expected, -1 for any number
    };
    std::vector<Case> cases;
    const auto shot_with = [](std::vector<Placed> codes, std::uint8_t ground = 236) {
        core::Image shot = canvas(900, 600, ground);
        for (const Placed& p : codes) paste(shot, p.code, p.x, p.y);
        return shot;
    };
    cases.push_back({"thin_qr", shot_with({{thin_qr, 100, 120}}), {{thin_qr, 100, 120}}, {}, 1});
    cases.push_back({"thin_ean", shot_with({{thin_ean, 300, 300}}), {{thin_ean, 300, 300}}, {}, 1});
    {
        const core::Image turned = test::turned(thin_ean);
        cases.push_back(
            {"thin_ean_turned", shot_with({{turned, 300, 100}}), {{turned, 300, 100}}, {}, 1});
        const core::Image light = test::inverted(thin_qr);
        cases.push_back({"thin_qr_light_on_dark",
                         shot_with({{light, 400, 200}}, 30),
                         {{light, 400, 200}},
                         {},
                         1});
    }
    cases.push_back({"two_apart_top_down",
                     shot_with({{thin_ean, 500, 400}, {thin_qr, 60, 60}}),
                     {{thin_qr, 60, 60}, {thin_ean, 500, 400}},
                     {},
                     2});
    cases.push_back({"coarse_qr", shot_with({{coarse_qr, 100, 100}}), {}, {}, 0});
    cases.push_back({"already_read",
                     shot_with({{thin_qr, 100, 120}}),
                     {},
                     {{100, 120, thin_qr.width, thin_qr.height}},
                     0});
    {
        // Paragraphs of black text at two sizes, with a thin code among them.
        auto regular = core::open_font({"Segoe UI", 400, 13.0f});
        auto heading = core::open_font({"Segoe UI", 700, 20.0f});
        ASSERT_TRUE(regular && heading);
        core::Image text = canvas(900, 600, 255);
        core::Canvas c(text);
        for (int y = 20; y < 580; y += 19)
            core::draw_text(c, y % 7 == 0 ? **heading : **regular, {20, y},
                            "Capture history, export settings and the library: order 4821 total "
                            "EUR 12.40, backorder Grüße",
                            core::Color::rgb(0x000000));
        // Dense black text may show a few fine tiles, never most of the page.
        cases.push_back({"text", text, {}, {}, -1});
        paste(text, thin_qr, 600, 200);
        cases.push_back({"thin_qr_among_text", text, {{thin_qr, 600, 200}}, {}, -1});
    }
    {
        core::Image noise = canvas(900, 600);
        std::mt19937 rng(9);
        std::normal_distribution<double> n(0, 10);
        for (std::size_t i = 0; i < noise.data.size(); i += 4) {
            const auto v = static_cast<std::uint8_t>(std::clamp(236 + n(rng), 0.0, 255.0));
            noise.data[i] = noise.data[i + 1] = noise.data[i + 2] = v;
        }
        cases.push_back({"faint_noise", noise, {}, {}, 0});
    }
    for (const Case& c : cases) {
        const std::vector<std::uint8_t> plane = luminance_plane(c.shot.view());
        const auto regions =
            fine_structure_regions(plane.data(), c.shot.width, c.shot.height, c.read);
        if (c.regions >= 0) {
            EXPECT_EQ(regions.size(), static_cast<std::size_t>(c.regions)) << c.name;
            // In order from the top down.
            for (std::size_t i = 0; i < c.fine.size() && i < regions.size(); ++i)
                EXPECT_TRUE(covers(regions[i], c.fine[i].code, c.fine[i].x, c.fine[i].y))
                    << c.name << " code " << i;
        } else {
            for (const Placed& p : c.fine)
                EXPECT_TRUE(std::any_of(regions.begin(), regions.end(), [&](const Region& r) {
                    return covers(r, p.code, p.x, p.y);
                })) << c.name;
        }
        std::uint64_t area = 0;
        for (const Region& r : regions) area += std::uint64_t{r.width} * r.height;
        EXPECT_LT(area * 4, std::uint64_t{c.shot.width} * c.shot.height) << c.name;
    }
    // Fine structure over most of the picture gives the whole of it.
    core::Image stripes = canvas(400, 300);
    for (std::uint32_t x = 0; x < 400; x += 4) test::fill(stripes, x, 0, 2, 300, 20);
    const std::vector<std::uint8_t> plane = luminance_plane(stripes.view());
    const std::vector<Region> whole{Region{0, 0, 400, 300}};
    EXPECT_EQ(fine_structure_regions(plane.data(), 400, 300, {}), whole);
}

// A page of small text on a flat ground, as an application's content area has it.
core::Image text_page(std::uint32_t w, std::uint32_t h, std::uint8_t ground, core::Color ink) {
    auto regular = core::open_font({"Segoe UI", 400, 13.0f});
    auto mono = core::open_font({"Consolas", 400, 13.0f});
    core::Image page = test::canvas(w, h, ground);
    test::fill(page, 0, 0, w, h, ground);
    if (!regular || !mono) return page;
    core::Canvas c(page);
    int line = 0;
    for (int y = 20; y + 20 < static_cast<int>(h); y += 19, ++line)
        core::draw_text(c, line % 5 == 3 ? **mono : **regular, {20, y},
                        "shipment stock 2026-12-16 #4821 Zarvelle total capture window history "
                        "price monitor order code Grüße über backorder invoice ticket label",
                        ink);
    return page;
}

// Noise on the ground of text (a video call, a camera) crosses the text's mean everywhere, but
// seldom the middle between ink and ground: the page is not taken for codes too fine for their
// size, and a thin code on it still is.
TEST(FineStructureRegions, NoiseOnTheGroundOfTextIsNotFineStructure) {
    const core::Image thin_qr = test::scaled(test::qr_image("small modules", 2), 0.67);
    struct Case {
        const char* name;
        std::uint8_t ground;
        core::Color ink;
        bool dark;
    };
    const Case cases[] = {{"light_theme", 243, core::Color::rgb(0x707070), false},
                          {"dark_theme", 31, core::Color::rgb(0x9a9a9a), true}};
    for (const Case& c : cases) {
        core::Image page = text_page(1280, 800, c.ground, c.ink);
        const core::Image code = c.dark ? test::inverted(thin_qr) : thin_qr;
        const core::Image noisy_page = test::with_noise(page, 18, 7);

        test::paste(page, code, 700, 300);
        const core::Image noisy_with_code = test::with_noise(page, 18, 7);
        const auto area_of = [](const std::vector<Region>& regions) {
            std::uint64_t area = 0;
            for (const Region& r : regions) area += std::uint64_t{r.width} * r.height;
            return area;
        };
        const std::uint64_t whole = 1280ull * 800;
        std::vector<std::uint8_t> plane = luminance_plane(noisy_page.view());
        EXPECT_LT(area_of(fine_structure_regions(plane.data(), 1280, 800, {})) * 20, whole)
            << c.name;
        plane = luminance_plane(noisy_with_code.view());
        const auto regions = fine_structure_regions(plane.data(), 1280, 800, {});
        EXPECT_LT(area_of(regions) * 20, whole) << c.name;
        EXPECT_TRUE(std::any_of(regions.begin(), regions.end(), [&](const Region& r) {
            return covers(r, code, 700, 300);
        })) << c.name;
    }
}

// A barcode turned a few degrees is found with its turn, whichever way it is turned, light or
// dark, upright or on its side; upright barcodes, text, QR codes and barcodes read already are not.
TEST(CodeScanSkewedBars, FindTheBarcodesStandingAskew) {
    using ZXing::BarcodeFormat;
    const core::Image ean = test::barcode_image(BarcodeFormat::EAN13, "4006381333931", 300, 40);
    const core::Image c128 = test::barcode_image(BarcodeFormat::Code128, "ZV-20263-B", 360, 36);
    struct Case {
        const char* name;
        core::Image code;
        std::uint8_t ground;
        double degrees;  // the expected turn, 0 for none found
    };
    std::vector<Case> cases;
    cases.push_back({"ean_7", test::rotated(ean, 7, 236), 236, 7});
    cases.push_back({"ean_minus_5", test::rotated(ean, -5, 236), 236, -5});
    cases.push_back({"code128_12", test::rotated(c128, 12, 236), 236, 12});
    cases.push_back({"code128_light_on_dark_7", test::rotated(test::inverted(c128), 7, 30), 30, 7});
    // On its side and turned 7° more: the bars' normal lies 7° from the y axis.
    cases.push_back({"ean_on_its_side_7", test::rotated(test::turned(ean), 7, 236), 236, 7});
    cases.push_back({"ean_upright", ean, 236, 0});
    cases.push_back({"qr_7", test::rotated(test::qr_image("no bars", 3), 7, 236), 236, 0});
    for (const Case& c : cases) {
        core::Image shot = test::canvas(c.code.width + 200, c.code.height + 200, c.ground);
        test::paste(shot, c.code, 100, 100);
        const std::vector<std::uint8_t> plane = luminance_plane(shot.view());
        const auto found = skewed_bar_regions(plane.data(), shot.width, shot.height, {});
        if (c.degrees == 0) {
            EXPECT_TRUE(found.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(found.size(), 1u) << c.name;
        EXPECT_NEAR(found[0].angle * 180 / 3.14159265, c.degrees, 0.5) << c.name;
        // The box holds the bars (and their middle at least).
        const Region& r = found[0].box;
        EXPECT_LE(r.x, 100 + c.code.width / 4) << c.name;
        EXPECT_GE(r.x + r.width, 100 + c.code.width * 3 / 4) << c.name;
        EXPECT_LE(r.y, 100 + c.code.height / 4) << c.name;
        EXPECT_GE(r.y + r.height, 100 + c.code.height * 3 / 4) << c.name;
        // Bars that touch a code read already belong to it.
        const Region line{100 + c.code.width / 2 - 20, 100 + c.code.height / 2, 40, 1};
        EXPECT_TRUE(skewed_bar_regions(plane.data(), shot.width, shot.height, {line}).empty())
            << c.name;
    }
    // Text, light and dark, at its own size and turned.
    for (const bool dark : {false, true}) {
        const core::Image page =
            text_page(900, 600, dark ? 31 : 243, core::Color::rgb(dark ? 0xe8e8e8 : 0x202020));
        for (const double degrees : {0.0, 7.0}) {
            const core::Image shot =
                degrees == 0 ? page : test::rotated(page, degrees, dark ? 31 : 243);
            const std::vector<std::uint8_t> plane = luminance_plane(shot.view());
            EXPECT_TRUE(skewed_bar_regions(plane.data(), shot.width, shot.height, {}).empty())
                << (dark ? "dark" : "light") << " text turned " << degrees;
        }
    }
}

// The turned plane shows the box's centre at its own centre, and a point of the plane where the
// documented mapping puts it.
TEST(CodeScanTurnedPlane, MapsThePlaneAsDocumented) {
    const std::uint32_t w = 200, h = 120;
    std::vector<std::uint8_t> plane(std::size_t{w} * h, 0);
    // A bright 3 x 3 dot at (130, 50), centre (131.5, 51.5) in pixel-centre coordinates.
    for (std::uint32_t y = 50; y < 53; ++y)
        for (std::uint32_t x = 130; x < 133; ++x) plane[std::size_t{y} * w + x] = 255;
    for (const double degrees : {0.0, 7.0, -12.0, 30.0}) {
        const SkewedBars bars{{40, 20, 140, 80}, static_cast<float>(degrees * 3.14159265 / 180)};
        std::uint32_t ow = 0, oh = 0;
        const std::vector<std::uint8_t> up = turned_plane(plane.data(), w, h, bars, 2, ow, oh);
        ASSERT_EQ(up.size(), std::size_t{ow} * oh);
        const double a = bars.angle, c = std::cos(a), s = std::sin(a);
        EXPECT_NEAR(ow, 2 * (140 * std::fabs(c) + 80 * std::fabs(s)), 1.0) << degrees;
        EXPECT_NEAR(oh, 2 * (140 * std::fabs(s) + 80 * std::fabs(c)), 1.0) << degrees;
        // The brightness-weighted centre of the dot in the turned plane, mapped back.
        double su = 0, sv = 0, sw = 0;
        for (std::uint32_t v = 0; v < oh; ++v)
            for (std::uint32_t u = 0; u < ow; ++u) {
                const double weight = up[std::size_t{v} * ow + u];
                su += weight * (u + 0.5), sv += weight * (v + 0.5), sw += weight;
            }
        ASSERT_GT(sw, 0) << degrees;
        const double du = su / sw / 2 - ow / 4.0, dv = sv / sw / 2 - oh / 4.0;
        const double x = 40 + 70 + c * du - s * dv, y = 20 + 40 + s * du + c * dv;
        EXPECT_NEAR(x, 131.5, 0.75) << degrees;
        EXPECT_NEAR(y, 51.5, 0.75) << degrees;
    }
}

}  // namespace
}  // namespace zv::qr
