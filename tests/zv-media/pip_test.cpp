// The webcam picture inside the recording: where it goes for each frame and camera size, the
// white ring along its rounded edge, nearest-neighbour sampling, buffer bounds, and the camera
// rows read by their real stride, flipped and mirrored.

#include "zv-media/pip.h"

#include <gtest/gtest.h>

#include "zv-media/webcam.h"

namespace zv::media {
namespace {

TEST(PictureInPicture, PlaceAndRadius) {
    struct Case {
        std::uint32_t fw, fh, cw, ch;
        std::optional<PipRect> rect;
        std::uint32_t radius;
    };
    const Case cases[] = {
        {1920, 1080, 640, 480, PipRect{1533, 783, 360, 270}, 33},
        {1280, 720, 1280, 720, PipRect{942, 522, 320, 180}, 22},
        {320, 240, 640, 480, PipRect{232, 172, 80, 60}, 7},
        {3840, 2160, 1920, 1080, PipRect{3426, 1904, 360, 202}, 25},
        {239, 400, 640, 480, std::nullopt, 0},
        {400, 179, 640, 480, std::nullopt, 0},
        {1000, 200, 100, 400, std::nullopt, 0},
        {1920, 1080, 0, 480, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.fw << "x" << c.fh << " camera " << c.cw << "x" << c.ch);
        const auto rect = place_pip(c.fw, c.fh, c.cw, c.ch);
        EXPECT_EQ(rect, c.rect);
        if (rect) {
            EXPECT_EQ(pip_radius(*rect), c.radius);
        }
    }
}

constexpr std::uint8_t kScreen = 0x40;

struct Frame {
    std::uint32_t w, h;
    std::vector<std::uint8_t> px;
    Frame(std::uint32_t width, std::uint32_t height)
        : w(width), h(height), px(std::size_t(width) * height * 4, kScreen) {}
    std::array<std::uint8_t, 4> at(std::uint32_t x, std::uint32_t y) const {
        const std::uint8_t* p = &px[(std::size_t(y) * w + x) * 4];
        return {p[0], p[1], p[2], p[3]};
    }
};

// Camera pixel (x, y) is B = x mod 256, G = y mod 256, R = 7.
std::vector<std::uint8_t> gradient(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &px[(std::size_t(y) * w + x) * 4];
            p[0] = static_cast<std::uint8_t>(x), p[1] = static_cast<std::uint8_t>(y), p[2] = 7;
            p[3] = 0;
        }
    }
    return px;
}

TEST(PictureInPicture, RingAlongTheRoundedEdgeAndTheCameraInside) {
    Frame f(320, 240);
    const auto camera = gradient(640, 480);
    const PipRect rect = *place_pip(320, 240, 640, 480);  // (232, 172, 80, 60), radius 7
    composite_pip(f.px, f.w, camera, 640, 480, rect);
    const std::array<std::uint8_t, 4> white{255, 255, 255, 255};
    const std::array<std::uint8_t, 4> screen{kScreen, kScreen, kScreen, kScreen};
    const auto cam = [&](std::uint32_t i, std::uint32_t t) {
        const std::uint32_t cx = i * 640 / 80, cy = t * 480 / 60;
        return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(cx),
                                           static_cast<std::uint8_t>(cy), 7, 255};
    };
    struct Case {
        std::uint32_t i, t;  // in the rectangle
        std::string_view what;
    };
    const Case cases[] = {
        {40, 0, "white"},   {40, 1, "white"},   {40, 2, "camera"},  {40, 59, "white"},
        {40, 58, "white"},  {40, 57, "camera"}, {0, 30, "white"},   {1, 30, "white"},
        {2, 30, "camera"},  {79, 30, "white"},  {78, 30, "white"},  {77, 30, "camera"},
        {0, 0, "screen"},   {2, 2, "screen"},   {3, 3, "white"},    {4, 4, "camera"},
        {79, 59, "screen"}, {76, 56, "white"},  {75, 55, "camera"}, {40, 30, "camera"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.i << "," << c.t);
        const auto got = f.at(rect.x + c.i, rect.y + c.t);
        if (c.what == "white") {
            EXPECT_EQ(got, white);
        }
        if (c.what == "screen") {
            EXPECT_EQ(got, screen);
        }
        if (c.what == "camera") {
            EXPECT_EQ(got, cam(c.i, c.t));
        }
    }
    // Nothing outside the rectangle changed.
    for (std::uint32_t y = 0; y < f.h; ++y) {
        for (std::uint32_t x = 0; x < f.w; ++x) {
            if (x >= rect.x && x < rect.x + rect.width && y >= rect.y && y < rect.y + rect.height)
                continue;
            ASSERT_EQ(f.at(x, y), screen) << x << "," << y;
        }
    }
}

TEST(PictureInPicture, ShortBuffersAreNeverOverrun) {
    const PipRect rect{232, 172, 80, 60};
    // A frame buffer that ends in the middle of the rectangle and a camera buffer of its first
    // 100 rows: the pixels that would reach past either are left alone.
    std::vector<std::uint8_t> frame(std::size_t(320) * 200 * 4, kScreen);
    const auto camera = gradient(640, 100);
    composite_pip(frame, 320, camera, 640, 480, rect);
    const auto pixel = [&](std::uint32_t x, std::uint32_t y) {
        return &frame[(std::size_t(y) * 320 + x) * 4];
    };
    EXPECT_EQ(pixel(272, 172 + 10)[1], 10 * 480 / 60);  // camera row 80
    EXPECT_EQ(pixel(272, 172 + 18)[1], kScreen);        // camera row 144 is not there
    EXPECT_EQ(pixel(232, 199)[1], 255);                 // the ring on the last row there is
    composite_pip(frame, 320, camera, 640, 480, PipRect{0, 0, 0, 10});
}

TEST(PictureInPicture, CameraRowsByStrideFlippedAndMirrored) {
    // Three pixels a row, two rows, 16 bytes from row to row with four bytes of padding.
    platform::CameraPicture p;
    p.width = 3;
    p.height = 2;
    p.stride = 16;
    p.bottom_up = true;
    p.pixels.assign(32, 0xEE);
    for (std::uint8_t row = 0; row < 2; ++row) {
        for (std::uint8_t k = 0; k < 3; ++k) {
            std::uint8_t* px = &p.pixels[row * 16 + k * 4];
            px[0] = static_cast<std::uint8_t>(10 * row + k), px[1] = 100, px[2] = 200, px[3] = 0;
        }
    }
    const auto f = webcam_frame_from(p);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->width, 3u);
    EXPECT_EQ(f->height, 2u);
    // Output row 0 is the bottom source row (1), read right to left.
    const std::vector<std::uint8_t> expected{12, 100, 200, 255, 11, 100, 200, 255,
                                             10, 100, 200, 255, 2,  100, 200, 255,
                                             1,  100, 200, 255, 0,  100, 200, 255};
    EXPECT_EQ(f->pixels, expected);

    p.pixels.resize(16 + 11);  // the last row is one byte short
    EXPECT_FALSE(webcam_frame_from(p));
    p.pixels.resize(16 + 12);  // the last row needs no padding after it
    EXPECT_TRUE(webcam_frame_from(p));
    p.stride = 8;  // rows narrower than the picture
    EXPECT_FALSE(webcam_frame_from(p));
}

}  // namespace
}  // namespace zv::media
