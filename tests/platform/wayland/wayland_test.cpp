// The Wayland backend's own rules, without a compositor: the portal's file addresses, a
// screenshot cut to the rectangle asked for, the outputs' layout (turned outputs too) and their
// places in the desktop's picture at mixed and fractional scales, a frame
// source's buffer converted to the picture the user sees, keys and modifiers of the
// seat, the premultiplied pixels our surfaces hand over, the forms the clipboard offers, and the
// backend choice where WAYLAND_DISPLAY names no compositor.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/desktop_backend.h"
#include "platform/wayland/clipboard.h"
#include "platform/wayland/display.h"
#include "platform/wayland/display_socket.h"
#include "platform/wayland/frame_source.h"
#include "platform/wayland/portal.h"
#include "platform/wayland/surfaces.h"
#include "platform/wayland/virtual_pointer.h"
#include "platform/x11/clipboard.h"
#include "tests/support/test_support.h"
#include "zv-core/png.h"

namespace zv::platform::wayland {
namespace {

TEST(WaylandPortal, FileAddressesBecomeLocalPathsAndAnythingElseIsRefused) {
    struct Case {
        const char* uri;
        std::optional<std::string> path;
    };
    const Case cases[] = {
        {"file:///tmp/out.png", "/tmp/out.png"},
        {"file://localhost/home/a/Pictures/Screenshot.png", "/home/a/Pictures/Screenshot.png"},
        {"file:///home/a/Bilder/Bildschirmfoto%20vom%202026.png",
         "/home/a/Bilder/Bildschirmfoto vom 2026.png"},
        {"file:///home/a/%E5%9B%BE.png", "/home/a/\xE5\x9B\xBE.png"},
        {"file:///a/%3Fq.png", "/a/?q.png"},
        {"file://otherhost/tmp/out.png", std::nullopt},  // another machine's file
        {"https://example.com/out.png", std::nullopt},
        {"file:///a/%zz.png", std::nullopt},  // a broken escape
        {"file:///a/%4", std::nullopt},       // cut short
        {"file:///a/%00.png", std::nullopt},  // a zero byte would cut the path
        {"file:///a/b.png?x=1", std::nullopt},
        {"file:relative.png", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        const auto got = path_of_file_uri(c.uri);
        if (c.path) {
            ASSERT_TRUE(got);
            EXPECT_EQ(got->string(), *c.path);
        } else {
            EXPECT_FALSE(got);
        }
    }
}

core::Image numbered(std::uint32_t w, std::uint32_t h) {
    core::Image img{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint32_t v = (y << 16) | x | 0xFF000000u;
            std::memcpy(img.pixel(x, y), &v, 4);
        }
    return img;
}

std::uint32_t at(const core::Image& img, std::uint32_t x, std::uint32_t y) {
    std::uint32_t v = 0;
    std::memcpy(&v, img.pixel(x, y), 4);
    return v;
}

TEST(WaylandDisplay, AScreenshotIsCutToTheRectangleAskedForAndWhatItLacksIsBlack) {
    // Two outputs side by side, the left one starting at -100: the shot shows the whole layout.
    const std::vector<OutputInfo> outputs = {
        {.name = 1, .device = "A", .x = -100, .y = 0, .width = 100, .height = 50, .done = true},
        {.name = 2, .device = "B", .x = 0, .y = 10, .width = 60, .height = 40, .done = true},
    };
    const Rect layout = layout_bounds(outputs);
    EXPECT_EQ(layout, (Rect{-100, 0, 160, 50}));
    EXPECT_EQ(layout_bounds({}), Rect{});
    const core::Image shot = numbered(160, 50);

    core::Image inside = numbered(20, 10);
    copy_from_shot(shot, layout, Rect{-10, 5, 20, 10}, inside);
    for (std::uint32_t y = 0; y < 10; ++y)
        for (std::uint32_t x = 0; x < 20; ++x)
            ASSERT_EQ(at(inside, x, y), at(shot, 90 + x, 5 + y)) << x << "," << y;

    // Half outside the layout: the outside is black, the inside in place.
    core::Image edge = numbered(20, 10);
    copy_from_shot(shot, layout, Rect{50, 45, 20, 10}, edge);
    EXPECT_EQ(at(edge, 0, 0), at(shot, 150, 45));
    EXPECT_EQ(at(edge, 9, 4), at(shot, 159, 49));
    EXPECT_EQ(at(edge, 10, 0), 0u);
    EXPECT_EQ(at(edge, 0, 5), 0u);

    // A shot smaller than the layout (a scaled output) is never read past its end.
    const core::Image small = numbered(40, 20);
    core::Image all = numbered(160, 50);
    copy_from_shot(small, layout, layout, all);
    EXPECT_EQ(at(all, 39, 19), at(small, 39, 19));
    EXPECT_EQ(at(all, 40, 0), 0u);
    EXPECT_EQ(at(all, 0, 20), 0u);

    // Entirely elsewhere: all black.
    core::Image away = numbered(5, 5);
    copy_from_shot(shot, layout, Rect{1000, 1000, 5, 5}, away);
    EXPECT_TRUE(std::ranges::all_of(away.data, [](std::uint8_t b) { return b == 0; }));
}

TEST(WaylandDisplay, ATurnedOutputTakesItsTurnedSizeInTheLayout) {
    const std::vector<OutputInfo> outputs = {
        {.name = 1, .x = 0, .y = 0, .width = 100, .height = 50, .transform = 1, .done = true},
        {.name = 2, .x = 50, .y = 0, .width = 60, .height = 40, .transform = 2, .done = true},
    };
    EXPECT_EQ(output_rect(outputs[0]), (Rect{0, 0, 50, 100}));
    EXPECT_EQ(output_rect(outputs[1]), (Rect{50, 0, 60, 40}));
    EXPECT_EQ(layout_bounds(outputs), (Rect{0, 0, 110, 100}));
}

// The desktop's picture is the logical layout at the largest output scale: an output of that scale
// has its own pixels there, a smaller one a larger place; fractional scales come back from the
// logical sizes the compositor rounds down.
TEST(WaylandDisplay, OutputsArePlacedInTheDesktopsPictureAtTheLargestScale) {
    struct Case {
        const char* name;
        std::vector<OutputInfo> outputs;
        std::uint32_t scale120;
        std::vector<Rect> places;
    };
    const auto out = [](std::int32_t w, std::int32_t h, Rect logical, std::int32_t transform = 0,
                        std::int32_t whole = 1) {
        return OutputInfo{.x = logical.x,
                          .y = logical.y,
                          .width = w,
                          .height = h,
                          .scale = whole,
                          .transform = transform,
                          .logical = logical,
                          .done = true};
    };
    const Case cases[] = {
        {"one scale: pixels side by side",
         {out(1920, 1080, {0, 0, 1920, 1080}), out(1280, 1024, {1920, 0, 1280, 1024})},
         120,
         {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}}},
        {"1 and 2: the first enlarged twice",
         {out(1920, 1080, {0, 0, 1920, 1080}), out(1920, 1080, {1920, 0, 960, 540}, 0, 2)},
         240,
         {{0, 0, 3840, 2160}, {3840, 0, 1920, 1080}}},
        {"no logical sizes told: the whole scale",
         {out(1920, 1080, {0, 0, 0, 0}, 0, 2), out(800, 600, {960, 0, 0, 0})},
         240,
         {{0, 0, 1920, 1080}, {1920, 0, 1600, 1200}}},
        {"1.5 and 1",
         {out(1920, 1080, {0, 0, 1280, 720}, 0, 2), out(1920, 1080, {1280, 0, 1920, 1080})},
         180,
         {{0, 0, 1920, 1080}, {1920, 0, 2880, 1620}}},
        {"1.25 and 1.75, the logical sizes rounded down",
         {out(1920, 1080, {0, 0, 1536, 864}, 0, 2), out(1920, 1080, {1536, 0, 1097, 617}, 0, 2)},
         210,
         {{0, 0, 2688, 1512}, {2688, 0, 1920, 1080}}},
        {"turned a quarter, left of the origin, at 2",
         {out(1920, 1080, {-540, 0, 540, 960}, 1, 2), out(1920, 1080, {0, 0, 1920, 1080})},
         240,
         {{-1080, 0, 1080, 1920}, {0, 0, 3840, 2160}}},
        {"offset down at 1.5",
         {out(1920, 1080, {0, 0, 1920, 1080}), out(1920, 1080, {1920, 300, 1280, 720}, 0, 2)},
         180,
         {{0, 0, 2880, 1620}, {2880, 450, 1920, 1080}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto outputs = c.outputs;
        EXPECT_EQ(place_outputs(outputs), c.scale120);
        ASSERT_EQ(outputs.size(), c.places.size());
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            EXPECT_EQ(outputs[i].place, c.places[i]) << i;
            EXPECT_EQ(output_rect(outputs[i]), c.places[i]) << i;
        }
    }
    std::vector<OutputInfo> none;
    EXPECT_EQ(place_outputs(none), 120u);
}

// The virtual pointer's absolute motion reaches a point of the desktop's picture through the
// compositor's logical layout, counted from its top-left corner over its whole size; between
// wheel turns it waits in the bottom-right pixel of the output reaching furthest.
TEST(WaylandPointerMotion, APointOfThePictureIsItsPlaceInTheLogicalLayout) {
    const auto out = [](std::int32_t w, std::int32_t h, Rect logical, std::int32_t whole = 1) {
        return OutputInfo{.x = logical.x,
                          .y = logical.y,
                          .width = w,
                          .height = h,
                          .scale = whole,
                          .logical = logical,
                          .done = true};
    };
    struct Case {
        const char* name;
        std::vector<OutputInfo> outputs;
        Point at;
        std::optional<PointerPlace> place;
        std::optional<Point> corner;
    };
    // clang-format off
    const Case cases[] = {
        {"one output", {out(640, 480, {0, 0, 640, 480})}, {250, 240}, PointerPlace{250, 240, 640, 480},
         Point{639, 479}},
        {"beside a 2x output, the 1x one enlarged",
         {out(1920, 1080, {0, 0, 1920, 1080}), out(1920, 1080, {1920, 0, 960, 540}, 2)},
         {3840 + 100, 50},
         PointerPlace{1920 + 50, 25, 2880, 1080},
         Point{3840 + 1920 - 1, 1079}},
        {"left of the origin", {out(800, 600, {-800, 0, 800, 600}), out(640, 480, {0, 0, 640, 480})},
         {-700, 10}, PointerPlace{100, 10, 1440, 600}, Point{639, 479}},
        {"outside every output", {out(640, 480, {0, 0, 640, 480})}, {700, 10}, std::nullopt,
         Point{639, 479}},
        {"no outputs", {}, {0, 0}, std::nullopt, std::nullopt},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto outputs = c.outputs;
        place_outputs(outputs);
        EXPECT_EQ(pointer_place(outputs, c.at), c.place);
        EXPECT_EQ(pointer_corner(outputs), c.corner);
    }
}

// An output of a smaller scale is enlarged into its place pixel by pixel (never a blend), and its
// part of the overlay, shrunk back to the output's own pixels, is exactly the picture it showed.
TEST(WaylandDisplay, AnEnlargedOutputIsItsOwnPixelsAndShrinksBackToThem) {
    struct Case {
        std::uint32_t w, h;  // the output's own pixels
        Rect place;          // its place in the desktop's picture
    };
    const Case cases[] = {
        {4, 3, {10, 20, 8, 6}},    // twice
        {7, 5, {0, 0, 10, 7}},     // 1.25 beside 1.75
        {12, 9, {-5, 3, 18, 14}},  // 1 beside 1.5, left of the origin
        {6, 4, {0, 0, 6, 4}},      // one scale: the same pixels
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.w << "x" << c.h << " at " << c.place.w << "x" << c.place.h);
        const core::Image own = numbered(c.w, c.h);
        core::Image shown =
            numbered(static_cast<std::uint32_t>(c.place.w), static_cast<std::uint32_t>(c.place.h));
        copy_scaled_into(own, c.place, c.place, shown);
        // Every pixel is one of the output's, the corners its corners, rows and columns in order.
        std::uint32_t last_x = 0;
        for (std::uint32_t y = 0; y < shown.height; ++y)
            for (std::uint32_t x = 0; x < shown.width; ++x) {
                const std::uint32_t v = at(shown, x, y);
                const std::uint32_t ox = v & 0xFFFF, oy = (v >> 16) & 0xFF;
                ASSERT_LT(ox, c.w);
                ASSERT_LT(oy, c.h);
                if (x > 0) {
                    ASSERT_GE(ox, last_x);
                }
                last_x = ox;
            }
        EXPECT_EQ(at(shown, 0, 0), at(own, 0, 0));
        EXPECT_EQ(at(shown, shown.width - 1, shown.height - 1), at(own, c.w - 1, c.h - 1));
        // A grab of part of the place takes the same pixels as the whole.
        const Rect part{c.place.x + 1, c.place.y + 1, c.place.w - 2, c.place.h - 2};
        core::Image cut =
            numbered(static_cast<std::uint32_t>(part.w), static_cast<std::uint32_t>(part.h));
        copy_scaled_into(own, c.place, part, cut);
        EXPECT_EQ(at(cut, 0, 0), at(shown, 1, 1));
        EXPECT_EQ(at(cut, cut.width - 1, cut.height - 1),
                  at(shown, shown.width - 2, shown.height - 2));
        // Shrunk to the output's own size, as its part of the overlay is: its own pixels.
        std::vector<std::uint8_t> back(std::size_t(c.w) * c.h * 4);
        resample_into(shown, Rect{0, 0, c.place.w, c.place.h}, back.data(), c.w, c.h, 255);
        EXPECT_EQ(back, own.data);
    }
}

// A 3 x 2 buffer whose pixel (x, y) holds the number y * 3 + x in its blue byte, R, G, B as 10,
// 20, 30 more, the fourth byte 0; one unused pixel at each row's end.
std::vector<std::uint8_t> numbered_buffer(FrameLayout::Order order) {
    std::vector<std::uint8_t> buf(2 * 16, 0xEE);
    for (std::uint8_t y = 0; y < 2; ++y)
        for (std::uint8_t x = 0; x < 3; ++x) {
            const std::uint8_t n = static_cast<std::uint8_t>(y * 3 + x);
            std::uint8_t* p = &buf[y * 16u + x * 4u];
            const std::uint8_t blue = n, green = n + 20, red = n + 10;
            p[0] = order == FrameLayout::Order::Bgrx ? blue : red;
            p[1] = green;
            p[2] = order == FrameLayout::Order::Bgrx ? red : blue;
            p[3] = 0;
        }
    return buf;
}

// The turns as sway applies them (`output ... transform`), each checked against grim's picture of
// the turned output.
TEST(WaylandFrames, ABufferBecomesThePictureTheUserSeesTurnedBackAndOpaque) {
    struct Case {
        const char* what;
        std::uint32_t transform;
        bool y_invert;
        FrameLayout::Order order;
        std::vector<std::vector<int>> shown;  // the buffer's numbers, row by row
    };
    using O = FrameLayout::Order;
    const Case cases[] = {
        {"as it is", 0, false, O::Bgrx, {{0, 1, 2}, {3, 4, 5}}},
        {"red and blue swapped in memory", 0, false, O::Rgbx, {{0, 1, 2}, {3, 4, 5}}},
        {"its first row last", 0, true, O::Bgrx, {{3, 4, 5}, {0, 1, 2}}},
        {"a quarter turn", 1, false, O::Bgrx, {{3, 0}, {4, 1}, {5, 2}}},
        {"a half turn", 2, false, O::Rgbx, {{5, 4, 3}, {2, 1, 0}}},
        {"three quarters", 3, false, O::Bgrx, {{2, 5}, {1, 4}, {0, 3}}},
        {"mirrored", 4, false, O::Bgrx, {{2, 1, 0}, {5, 4, 3}}},
        {"mirrored, a quarter turn", 5, false, O::Bgrx, {{0, 3}, {1, 4}, {2, 5}}},
        {"mirrored, a half turn", 6, false, O::Bgrx, {{3, 4, 5}, {0, 1, 2}}},
        {"mirrored, three quarters", 7, false, O::Bgrx, {{5, 2}, {4, 1}, {3, 0}}},
        {"a quarter turn, its first row last", 1, true, O::Bgrx, {{0, 3}, {1, 4}, {2, 5}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto buf = numbered_buffer(c.order);
        const FrameLayout layout{c.order, 3, 2, 16, c.y_invert, c.transform};
        core::Image out = numbered(7, 7);  // another size: made to fit
        convert_frame(buf.data(), layout, out);
        ASSERT_EQ(out.height, c.shown.size());
        ASSERT_EQ(out.width, c.shown[0].size());
        EXPECT_EQ(shown_width(layout), out.width);
        EXPECT_EQ(shown_height(layout), out.height);
        for (std::uint32_t y = 0; y < out.height; ++y)
            for (std::uint32_t x = 0; x < out.width; ++x) {
                const auto n = static_cast<std::uint8_t>(c.shown[y][x]);
                const std::uint8_t* p = out.pixel(x, y);
                EXPECT_EQ(p[0], n) << x << "," << y;
                EXPECT_EQ(p[1], n + 20) << x << "," << y;
                EXPECT_EQ(p[2], n + 10) << x << "," << y;
                EXPECT_EQ(p[3], 0xFF) << x << "," << y;
            }
    }
    EXPECT_EQ(order_of_shm_format(0), FrameLayout::Order::Bgrx);           // ARGB8888
    EXPECT_EQ(order_of_shm_format(0x34324258), FrameLayout::Order::Rgbx);  // XBGR8888
    EXPECT_EQ(order_of_shm_format(0x36314752), std::nullopt);              // RGB565
}

TEST(WaylandSurfaces, SeatKeysAndModifiersBecomeTheEngineCodes) {
    struct Case {
        std::uint32_t evdev;
        std::optional<KeyCode> key;
    };
    // clang-format off
    const Case cases[] = {
        {1, kKeyEscape},   {28, kKeyEnter},      {57, kKeySpace},   {16, KeyCode{'Q'}},
        {30, KeyCode{'A'}}, {46, KeyCode{'C'}},  {50, KeyCode{'M'}}, {2, KeyCode{'1'}},
        {11, KeyCode{'0'}}, {59, kKeyF1},        {88, kKeyF1 + 11}, {42, kKeyLeftShift},
        {97, kKeyRightControl}, {103, 0x26},     {108, 0x28},       {240, std::nullopt},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.evdev);
        EXPECT_EQ(key_of_evdev(c.evdev), c.key);
    }
    EXPECT_EQ(modifiers_of_mask(0x01 | 0x04), kModShift | kModCtrl);
    EXPECT_EQ(modifiers_of_mask(0x08 | 0x40), kModAlt | kModWin);
    EXPECT_EQ(modifiers_of_mask(0x02 | 0x10), 0u);  // Lock and NumLock are no modifiers
}

TEST(WaylandSurfaces, PixelsArePremultipliedByTheirAlphaAndTheSurfaces) {
    const std::uint8_t src[] = {200, 100, 50, 255, 200, 100, 50, 128, 10, 20, 30, 0};
    std::uint8_t dst[12] = {};
    premultiply_into(src, dst, 3, 255);
    EXPECT_EQ(std::vector<std::uint8_t>(dst, dst + 12),
              (std::vector<std::uint8_t>{200, 100, 50, 255, 100, 50, 25, 128, 0, 0, 0, 0}));
    premultiply_into(src, dst, 3, 128);
    EXPECT_EQ(std::vector<std::uint8_t>(dst, dst + 8),
              (std::vector<std::uint8_t>{100, 50, 25, 128, 50, 25, 13, 64}));
}

TEST(WaylandClipboard, BlocksAreOfferedInTheFormsOtherProgramsAskFor) {
    std::map<std::uint32_t, std::vector<std::uint8_t>> blocks;
    std::map<std::uint32_t, std::string> names = {{0xC000, "PNG"}, {0xC001, "HTML Format"}};
    // "hé" as UTF-16LE with its zero unit.
    blocks[kClipboardText] = {'h', 0, 0xE9, 0, 0, 0};
    const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G'};
    blocks[0xC000] = png;
    const std::vector<std::string> paths = {"/tmp/a b.png"};
    blocks[kClipboardFileList] = x11::file_list_from_paths(paths);
    const ClipboardOffer offer = offer_of_blocks(blocks, names);
    for (const char* mime : {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING"}) {
        ASSERT_TRUE(offer.contains(mime)) << mime;
        EXPECT_EQ(std::string(offer.at(mime)->begin(), offer.at(mime)->end()), "h\xC3\xA9");
    }
    ASSERT_TRUE(offer.contains("image/png"));
    EXPECT_EQ(*offer.at("image/png"), png);
    EXPECT_FALSE(offer.contains("image/bmp"));
    ASSERT_TRUE(offer.contains("text/uri-list"));
    EXPECT_EQ(std::string(offer.at("text/uri-list")->begin(), offer.at("text/uri-list")->end()),
              "file:///tmp/a%20b.png\r\n");
    EXPECT_TRUE(offer.contains("x-special/gnome-copied-files"));

    // A bitmap alone is offered as PNG too, made from it.
    core::Image img = numbered(3, 2);
    std::vector<std::uint8_t> dib(40, 0);
    const auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(&dib[at], &v, 4); };
    put32(0, 40);
    put32(4, 3);
    put32(8, static_cast<std::uint32_t>(-2));  // top-down
    dib[12] = 1;
    dib[14] = 32;
    dib.insert(dib.end(), img.data.begin(), img.data.end());
    const ClipboardOffer bitmap = offer_of_blocks({{kClipboardBitmap, dib}}, {});
    ASSERT_TRUE(bitmap.contains("image/png"));
    ASSERT_TRUE(bitmap.contains("image/bmp"));
    const auto decoded = core::decode_png(*bitmap.at("image/png"), 100);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 3u);
    EXPECT_EQ(decoded->height, 2u);
    EXPECT_TRUE(offer_of_blocks({}, {}).empty());
}

// A listening socket at `path`, as a compositor's; its descriptor (-1 on failure).
int listen_at(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool connects(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// WAYLAND_DISPLAY as the page windows' sandbox needs it: a name in the runtime folder. A socket
// named by its path is named by its place there, or linked there when it lies elsewhere; the link
// reaches the compositor, and a later start makes it again over a stale one.
TEST(WaylandDisplaySocket, ASocketNamedByItsPathIsNamedInTheRuntimeFolder) {
    test::ScratchDir dir;
    namespace fs = std::filesystem;
    const fs::path runtime = dir.path() / "run";
    const fs::path elsewhere = dir.path() / "nested";
    fs::create_directories(runtime);
    fs::create_directories(elsewhere);
    const int inside = listen_at(runtime / "wayland-3");
    const int outside = listen_at(elsewhere / "wayland-1");
    ASSERT_GE(inside, 0);
    ASSERT_GE(outside, 0);

    using Name = core::Result<std::optional<std::string>>;
    EXPECT_EQ(display_name_in_runtime_dir("wayland-0", runtime), Name(std::nullopt));
    EXPECT_EQ(display_name_in_runtime_dir("", runtime), Name(std::nullopt));
    EXPECT_EQ(display_name_in_runtime_dir((runtime / "wayland-3").string(), runtime),
              Name(std::optional<std::string>("wayland-3")));
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        const auto linked =
            display_name_in_runtime_dir((elsewhere / "wayland-1").string(), runtime);
        ASSERT_TRUE(linked) << core::format_core_error(linked.error());
        ASSERT_TRUE(*linked);
        EXPECT_TRUE((*linked)->starts_with("zarvelle-wayland-")) << **linked;
        EXPECT_TRUE(connects(runtime / **linked)) << "the link does not reach the socket";
    }
    const auto missing = display_name_in_runtime_dir((elsewhere / "wayland-9").string(), runtime);
    ASSERT_FALSE(missing);
    const std::string why = core::format_core_error(missing.error());
    EXPECT_NE(why.find("wayland-9"), std::string::npos) << why;
    ::close(inside);
    ::close(outside);
}

// WAYLAND_DISPLAY is tried first unless ZV_BACKEND=x11 or sim says otherwise; a compositor that
// does not answer sends the run on to the X server, and the reason says why Wayland was left.
TEST(WaylandBackend, IsTriedFirstAndWhatWasLeftIsSaid) {
    test::ScratchDir dir;
    struct Case {
        const char* name;
        std::string backend;
        std::string_view expected;
        std::string_view reason;
        bool mentions_wayland;
    };
    const Case cases[] = {
        {"no compositor at the name: on to the X server", "", "sim", "DISPLAY is not set", true},
        {"asked for, no compositor at the name", "wayland", "sim", "no Wayland compositor", true},
        {"X11 forced: Wayland is not tried", "x11", "sim", "DISPLAY is not set", false},
        {"simulation forced", "sim", "sim", "ZV_BACKEND=sim", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto b = open_desktop_backend({.registry_file = dir.path() / "registry.json",
                                       .trash = dir.path() / "Trash",
                                       .display = "",
                                       .wayland_display = (dir.path() / "wayland-none").string(),
                                       .backend = k.backend});
        ASSERT_TRUE(b);
        EXPECT_EQ(b->name(), k.expected);
        EXPECT_NE(b->reason().find(k.reason), std::string::npos) << b->reason();
        EXPECT_EQ(b->reason().find("Wayland") != std::string::npos, k.mentions_wayland)
            << b->reason();
    }
}

}  // namespace
}  // namespace zv::platform::wayland
