/*
 * Checks pixel blending and canvas drawing against exact expected pixels. A typical test makes a
 * small image, paints on it through a Canvas and then reads the image itself, so the canvas has to
 * write straight into the image it was given. Whole shapes are compared as character pictures,
 * single pixels as colours, and nearest-pixel stretches byte for byte with their source. Most
 * expected colours are exact integers, so a change in rounding shows up here.
 */
#include "zv-core/gfx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace zv::core {
namespace {

constexpr Color kWhite = Color::rgb(0xFFFFFF);
constexpr Color kRed = Color::rgb(0xFF0000);
constexpr Color kClear = {0, 0, 0, 0};

// The canvas as a picture of characters: '.' for pixels equal to `background`, '#' for pixels
// equal to `ink`, '+' for anything else. Rows are joined with '\n'.
std::string picture(const Image& img, Color background, Color ink) {
    std::string out;
    for (std::uint32_t y = 0; y < img.height; ++y) {
        for (std::uint32_t x = 0; x < img.width; ++x) {
            const std::uint8_t* p = img.pixel(x, y);
            // Pixels lie in memory as B, G, R, A while Color lists r, g, b, a, so bytes 0 and 2
            // trade places.
            const Color c{p[2], p[1], p[0], p[3]};
            // Alpha is compared too: the right colour with another alpha gives '+'.
            out += c == background ? '.' : c == ink ? '#' : '+';
        }
        out += '\n';
    }
    return out;
}

Color at(const Image& img, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = img.pixel(x, y);
    return {p[2], p[1], p[0], p[3]};
}

TEST(BlendPixel, SourceOverWithStraightAlpha) {
    struct Case {
        const char* name;
        Color dst, src;
        // Scales the source alpha, with 255 as full coverage.
        std::uint32_t coverage;
        Color expect;
    };
    // clang-format off
    const Case kCases[] = {
        {"opaque replaces", kWhite, kRed, 255, kRed},
        {"transparent changes nothing", kWhite, kRed.with_alpha(0), 255, kWhite},
        {"zero coverage changes nothing", kWhite, kRed, 0, kWhite},
        {"half over opaque white", kWhite, Color::rgb(0x000000, 128), 255, {127, 127, 127, 255}},
        {"half coverage equals half alpha", kWhite, Color::rgb(0x000000), 128, {127, 127, 127, 255}},
        {"over transparent keeps the colour", kClear, Color::rgb(0x336699, 100), 255,
         Color::rgb(0x336699, 100)},
        {"half over half", Color::rgb(0x0000FF, 128), Color::rgb(0xFF0000, 128), 255,
         {170, 0, 85, 192}},
    };
    // clang-format on
    for (const Case& c : kCases) {
        // In "half over half" the new alpha is 128 + 128 * 127 / 255 = 191.75, stored as 192. Red
        // becomes 255 * 128 / 191.75 = 170 and blue 255 * 63.75 / 191.75 = 85, divided by the new
        // alpha because colours are stored unmultiplied.
        std::uint8_t p[4] = {c.dst.b, c.dst.g, c.dst.r, c.dst.a};
        blend_pixel(p, c.src, c.coverage);
        // The extra parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ((Color{p[2], p[1], p[0], p[3]}), c.expect) << c.name;
    }
}

// The line case reaches 1 to each side of y = 2, so rows 1 and 2 are fully covered between the end
// points. In columns 0 and 5 the pixel centres lie 0.71 from an end point, where the round cap
// covers them in part, hence the '+'.
TEST(Canvas, FillsAndFramesAreExactAndClipped) {
    struct Case {
        const char* name;
        void (*paint)(Canvas&);
        const char* expect;
    };
    // clang-format off
    const Case kCases[] = {
        {"fill", [](Canvas& c) { c.fill_rect({1, 1, 3, 2}, kRed); },
         "......\n.###..\n.###..\n......\n......\n"},
        {"fill overhanging the canvas", [](Canvas& c) { c.fill_rect({-2, 3, 4, 9}, kRed); },
         "......\n......\n......\n##....\n##....\n"},
        {"fill clipped", [](Canvas& c) {
             // The clip leaves columns 2 and 3, so of a fill six columns wide just those two are
             // painted.
             c.set_clip({2, 0, 2, 5});
             c.fill_rect({0, 1, 6, 2}, kRed);
         },
         "......\n..##..\n..##..\n......\n......\n"},
        {"frame 1", [](Canvas& c) { c.frame_rect({0, 0, 5, 4}, 1, kRed); },
         "#####.\n#...#.\n#...#.\n#####.\n......\n"},
        {"frame thicker than half fills", [](Canvas& c) { c.frame_rect({1, 1, 4, 3}, 2, kRed); },
         "......\n.####.\n.####.\n.####.\n......\n"},
        {"rounded rect with radius 0 is the fill",
         [](Canvas& c) { c.fill_rounded_rect({1, 1, 3, 2}, 0.0f, kRed); },
         "......\n.###..\n.###..\n......\n......\n"},
        {"rounded frame with radius 0 is the frame",
         [](Canvas& c) { c.frame_rounded_rect({0, 0, 5, 4}, 0.0f, 1.0f, kRed); },
         "#####.\n#...#.\n#...#.\n#####.\n......\n"},
        {"line on pixel edges", [](Canvas& c) { c.draw_line({1, 2}, {5, 2}, 2.0f, kRed); },
         "......\n+####+\n+####+\n......\n......\n"},
    };
    // clang-format on
    for (const Case& c : kCases) {
        // A new canvas for each case, so a clip set by one does not reach the next.
        Image img = make_image(6, 5, kWhite);
        Canvas canvas(img);
        c.paint(canvas);
        EXPECT_EQ(picture(img, kWhite, kRed), c.expect) << c.name;
    }
}

TEST(Canvas, TranslucentFramesAndLinesPaintEachPixelOnce) {
    const Color ink = Color::rgb(0x000000, 128);
    Image img = make_image(30, 30, kWhite);
    Canvas canvas(img);
    canvas.frame_rect({2, 2, 10, 10}, 3, ink);
    // The corner belongs to both the top and the left band. Painted once, the ink turns white into
    // 127; painted twice it would give 63 and differ from the rest of the frame.
    const Color once = at(img, 2, 2);
    for (std::uint32_t y = 2; y < 12; ++y) {
        for (std::uint32_t x = 2; x < 12; ++x) {
            const bool band = x < 5 || x >= 9 || y < 5 || y >= 9;
            EXPECT_EQ(at(img, x, y), band ? once : kWhite) << x << "," << y;
        }
    }

    // A polyline that runs back over itself, with a sharp join, against one straight line.
    Image there_and_back = make_image(30, 12, kWhite);
    Image straight = make_image(30, 12, kWhite);
    // The path counts as one shape. Blending its three segments in turn would take pixels on the
    // axis from 127 to 63 to 31.
    const PointF path[] = {{3, 6}, {25, 6}, {3, 6}, {25, 6}};
    Canvas(there_and_back).draw_polyline(path, 3.0f, ink);
    Canvas(straight).draw_line({3, 6}, {25, 6}, 3.0f, ink);
    EXPECT_EQ(there_and_back, straight);
}

TEST(Canvas, RoundedShapesAndCirclesAreSymmetricWithSoftEdges) {
    Image img = make_image(40, 30, kWhite);
    Canvas canvas(img);
    canvas.fill_rounded_rect({5, 5, 30, 20}, 6.0f, kRed);
    EXPECT_EQ(at(img, 5, 5), kWhite);   // the corner is cut away
    EXPECT_EQ(at(img, 20, 5), kRed);    // middle of the top edge
    EXPECT_EQ(at(img, 5, 15), kRed);    // middle of the left edge
    EXPECT_EQ(at(img, 20, 15), kRed);   // inside
    EXPECT_EQ(at(img, 20, 4), kWhite);  // outside
    int soft = 0;
    for (std::uint32_t y = 0; y < 30; ++y) {
        for (std::uint32_t x = 0; x < 40; ++x) {
            // Mirror images across both axes of the rectangle (centre 20, 15).
            EXPECT_EQ(at(img, x, y), at(img, 39 - x, y)) << x << "," << y;
            if (y >= 1 && y <= 28) {
                EXPECT_EQ(at(img, x, y), at(img, x, 29 - y)) << x << "," << y;
            }
            const Color c = at(img, x, y);
            if (c != kWhite && c != kRed) ++soft;
        }
    }
    EXPECT_GT(soft, 0);  // anti-aliased corners

    Image ring = make_image(40, 30, kWhite);
    // The stroke lies inside the rectangle: with width 2 it takes rows 5 and 6 at the top and
    // leaves row 7 alone.
    Canvas(ring).frame_rounded_rect({5, 5, 30, 20}, 6.0f, 2.0f, kRed);
    EXPECT_EQ(at(ring, 20, 5), kRed);
    EXPECT_EQ(at(ring, 20, 6), kRed);
    EXPECT_EQ(at(ring, 20, 7), kWhite);  // the inside stays untouched
    EXPECT_EQ(at(ring, 20, 15), kWhite);
    EXPECT_EQ(at(ring, 5, 5), kWhite);

    Image disc = make_image(41, 41, kWhite);
    Canvas(disc).fill_circle({20.5f, 20.5f}, 10.0f, kRed);
    double covered = 0;
    for (std::uint32_t y = 0; y < 41; ++y) {
        // Green is 0 in the red and 255 in the white, so its drop from 255 is the pixel's
        // coverage; the sum is the disc's area.
        for (std::uint32_t x = 0; x < 41; ++x) covered += (255 - at(disc, x, y).g) / 255.0;
    }
    EXPECT_NEAR(covered, M_PI * 100.0, 2.0);
    EXPECT_EQ(at(disc, 20, 20), kRed);
    EXPECT_EQ(at(disc, 20, 9), kWhite);
}

TEST(Canvas, PolylineHasRoundCaps) {
    const auto partial = [](Color c) { return c != kWhite && c != kRed; };
    Image img = make_image(20, 11, kWhite);
    // The axis runs through the centres of row 5, and the edge lies 2 away from it.
    Canvas(img).draw_polyline(std::vector<PointF>{{5, 5.5f}, {14, 5.5f}}, 4.0f, kRed);
    EXPECT_EQ(at(img, 9, 5), kRed);
    EXPECT_EQ(at(img, 9, 4), kRed);       // 1 from the axis
    EXPECT_TRUE(partial(at(img, 9, 3)));  // 2 from the axis: on the edge, half covered
    EXPECT_EQ(at(img, 9, 8), kWhite);     // 3 from the axis
    EXPECT_EQ(at(img, 3, 5), kRed);       // 1.5 before the start, on the axis: inside the cap
    EXPECT_EQ(at(img, 2, 5), kWhite);     // 2.5 before the start
    // Off the axis beyond the end the cap is round, not square: partly covered, and alike at
    // both ends and on both sides.
    EXPECT_TRUE(partial(at(img, 3, 4)));
    // The centre of pixel (3, 4) is 1.5 before the start and 1 off the axis, so 1.8 from the end
    // point and close to the edge at 2. Column 15 mirrors column 3, since the axis runs from 5 to
    // 14.
    EXPECT_EQ(at(img, 3, 4), at(img, 3, 6));
    EXPECT_EQ(at(img, 3, 4), at(img, 15, 4));
    EXPECT_EQ(at(img, 3, 4), at(img, 15, 6));
    // A single point draws a dot.
    Image dot = make_image(9, 9, kWhite);
    const PointF one[] = {{4.5f, 4.5f}};
    Canvas(dot).draw_polyline(one, 3.0f, kRed);
    EXPECT_EQ(at(dot, 4, 4), kRed);
    EXPECT_EQ(at(dot, 0, 0), kWhite);
}

TEST(Canvas, MasksAndImages) {
    Image img = make_image(6, 4, kWhite);
    Canvas canvas(img);
    const std::uint8_t mask[] = {255, 0, 128, 0, 255, 255};
    // The mask is 3 wide and 2 high and starts at x = -1, so its column 0 falls off the canvas and
    // column 1 lands on x = 0.
    canvas.fill_mask(mask, 3, 2, 3, -1, 1, Color::rgb(0x000000));
    EXPECT_EQ(at(img, 0, 1), kWhite);                       // mask column 1 is 0
    EXPECT_EQ(at(img, 1, 1), (Color{127, 127, 127, 255}));  // 128
    EXPECT_EQ(at(img, 0, 2), Color::rgb(0x000000));
    EXPECT_EQ(at(img, 1, 2), Color::rgb(0x000000));

    // blit copies alpha as it is; blend composites.
    Image src = make_image(2, 2, Color::rgb(0x0000FF, 128));
    Image copy = make_image(4, 4, kWhite);
    // Just the top right pixel of the source lands on the canvas, at (0, 3).
    Canvas(copy).blit(src.view(), {-1, 3});
    EXPECT_EQ(at(copy, 0, 3), Color::rgb(0x0000FF, 128));
    EXPECT_EQ(at(copy, 1, 3), kWhite);
    EXPECT_EQ(at(copy, 0, 2), kWhite);

    Image over = make_image(4, 4, kWhite);
    Canvas(over).blend(src.view(), {1, 1});
    EXPECT_EQ(at(over, 1, 1), (Color{127, 127, 255, 255}));
    EXPECT_EQ(at(over, 0, 0), kWhite);
    Image faint = make_image(4, 4, kWhite);
    // The last argument weakens the whole image: opaque black at 64 leaves 255 - 64 = 191 of the
    // white.
    Canvas(faint).blend(make_image(1, 1, Color::rgb(0x000000)).view(), {0, 0}, 64);
    EXPECT_EQ(at(faint, 0, 0), (Color{191, 191, 191, 255}));

    // A window into a wider image.
    Image wide = make_image(8, 2, kWhite);
    wide.pixel(5, 1)[0] = 0;
    // Five rows are asked for from row 1 of a two-row image, so the height is cut to 1. The
    // changed pixel (5, 1) becomes column 1 of the window.
    auto win = sub_view(wide.view(), {4, 1, 3, 5});
    ASSERT_TRUE(win);
    EXPECT_EQ(win->width, 3u);
    EXPECT_EQ(win->height, 1u);
    Image dst = make_image(3, 1, kClear);
    Canvas(dst).blit(*win, {0, 0});
    EXPECT_EQ(at(dst, 1, 0), Color::rgb(0xFFFF00));
    // Column 8 is just past the last one, so nothing overlaps and no view is returned.
    EXPECT_FALSE(sub_view(wide.view(), {8, 0, 2, 2}));
}

Image checker(std::uint32_t w, std::uint32_t h) {
    Image img = make_image(w, h);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = img.pixel(x, y);
            // Blue tells the column and green the row, so a pixel taken from the wrong place is
            // noticed.
            p[0] = std::uint8_t(x * 40), p[1] = std::uint8_t(y * 40), p[2] = 0, p[3] = 255;
        }
    }
    return img;
}

TEST(Canvas, NearestStretchTakesThePixelUnderEachCentre) {
    const Image src = checker(2, 2);
    Image up = make_image(4, 4);
    Canvas(up).stretch_nearest(src.view(), {0, 0, 4, 4});
    for (std::uint32_t y = 0; y < 4; ++y) {
        for (std::uint32_t x = 0; x < 4; ++x) {
            EXPECT_EQ(0, std::memcmp(up.pixel(x, y), src.pixel(x / 2, y / 2), 4)) << x << "," << y;
        }
    }
    const Image big = checker(4, 4);
    Image down = make_image(2, 2);
    Canvas(down).stretch_nearest(big.view(), {0, 0, 2, 2});
    // Output pixel 0 has its centre at 0.5 * 4 / 2 = 1.0 in the source, which belongs to pixel 1;
    // output pixel 1 maps to 3.0 and so to pixel 3.
    EXPECT_EQ(0, std::memcmp(down.pixel(0, 0), big.pixel(1, 1), 4));
    EXPECT_EQ(0, std::memcmp(down.pixel(1, 1), big.pixel(3, 3), 4));
    // Clipped to the canvas: the part outside is dropped, the rest keeps its mapping.
    Image part = make_image(2, 2);
    // Canvas pixel 0 is pixel 2 of the 4 wide target, which maps to source pixel 1.
    Canvas(part).stretch_nearest(src.view(), {-2, -2, 4, 4});
    EXPECT_EQ(0, std::memcmp(part.pixel(0, 0), src.pixel(1, 1), 4));
}

TEST(Canvas, BoxStretchAveragesAreasAndWeighsByAlpha) {
    Image src = make_image(4, 2, Color::rgb(0x000000));
    for (std::uint32_t y = 0; y < 2; ++y) {
        src.pixel(0, y)[0] = 100, src.pixel(1, y)[0] = 200;  // left half averages 150
        src.pixel(2, y)[2] = 255;                            // right half: red and clear
        src.pixel(3, y)[3] = 0;
    }
    Image out = make_image(2, 1);
    // On the right, two of four pixels are opaque, so alpha is 510 / 4 = 127.5, stored as 128. A
    // plain average would also halve the red.
    Canvas(out).stretch_box(src.view(), {0, 0, 2, 1});
    EXPECT_EQ(at(out, 0, 0), (Color{0, 0, 150, 255}));
    // The clear pixel does not darken the red: only the alpha is averaged.
    EXPECT_EQ(at(out, 1, 0), (Color{255, 0, 0, 128}));

    // Three columns into two: each output pixel covers 1.5 source pixels.
    Image row = make_image(3, 1, Color::rgb(0x000000));
    row.pixel(0, 0)[0] = 30, row.pixel(1, 0)[0] = 60, row.pixel(2, 0)[0] = 90;
    Image two = make_image(2, 1);
    Canvas(two).stretch_box(row.view(), {0, 0, 2, 1});
    EXPECT_EQ(two.pixel(0, 0)[0], 40);  // (30 + 60 / 2) / 1.5
    // The other half of the middle pixel counts here: (60 / 2 + 90) / 1.5.
    EXPECT_EQ(two.pixel(1, 0)[0], 80);

    // Enlarging a single pixel fills the box with it.
    Image one = make_image(1, 1, Color::rgb(0x123456, 200));
    Image nine = make_image(3, 3, kWhite);
    // The stretch replaces what was there: alpha 200 arrives unchanged instead of being blended
    // over the white.
    Canvas(nine).stretch_box(one.view(), {0, 0, 3, 3});
    EXPECT_EQ(picture(nine, Color::rgb(0x123456, 200), kWhite), "...\n...\n...\n");
}

}  // namespace
}  // namespace zv::core
