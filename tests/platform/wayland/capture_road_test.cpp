// The program on a Wayland desktop, as a user runs it: headless sway with the desktop portals on
// a private session bus shows a known picture; `zarvelle capture fullscreen` saves exactly that
// picture, grim's picture of the screen, its pixels read through the compositor's screen copy
// with no screenshot file written anywhere, and `zarvelle capture region` shows our overlay
// full-screen, where a drag of the compositor's pointer saves exactly that region (grim's too)
// and puts it on the clipboard in place of another program's text, where wl-paste reads it; the
// overlay covers the desktop's panel too, on the layer above it. `zarvelle capture video` and
// `capture gif` over a window that counts its frames record files whose frames show the
// counter's numbers in the order shown, at the asked rate.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "platform/linux/ffmpeg_media.h"
#include "tests/support/folder_wait.h"
#include "tests/support/program.h"
#include "tests/support/test_support.h"
#include "tests/support/video_frames.h"
#include "tests/support/wayland_clipboard.h"
#include "tests/support/wayland_session.h"
#include "zv-core/png.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 640;
constexpr int kHeight = 480;

// Neighbouring pixels differ, so any offset, size or channel error shows; no pixel is black.
std::uint32_t known_pixel(int x, int y) {
    return 0x400000u | (std::uint32_t((x * 7) & 0xFF) << 8) |
           (std::uint32_t((y * 3 + x) | 1) & 0xFFu);
}

fs::path write_known_picture(const fs::path& dir) {
    core::Image img{kWidth, kHeight, std::vector<std::uint8_t>(std::size_t(kWidth) * kHeight * 4)};
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const std::uint32_t v = known_pixel(x, y) | 0xFF000000u;
            std::memcpy(img.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)), &v,
                        4);
        }
    const auto png = core::encode_png(img.view(), true);
    EXPECT_TRUE(png);
    const fs::path path = dir / "known.png";
    test::write_file(path, *png);
    return path;
}

std::uint32_t dimmed(std::uint32_t rgb) {
    std::uint32_t out = 0;
    for (int shift : {0, 8, 16}) {
        const std::uint32_t c = (rgb >> shift) & 0xFF;
        out |= (c / 2 + c / 8) << shift;
    }
    return out;
}

std::uint32_t rgb(const core::Image& img, int x, int y) {
    const std::uint8_t* p = img.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
    return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

class WaylandCapture : public ::testing::Test {
protected:
    explicit WaylandCapture(bool panel = false, bool alone = false)
        : desktop({.width = kWidth,
                   .height = kHeight,
                   .background = write_known_picture(scratch.path()),
                   .panel = panel,
                   .alone = alone}) {}

    test::ScratchDir scratch{"zvtest-wlpic"};
    test::WaylandSession desktop;
    zv::test::SavingProgram program;

    bool start(std::vector<std::string> args) {
        return program.start({.args = std::move(args),
                              .session_bus = desktop.bus_address(),
                              .env = desktop.program_env(program.home() / "run")});
    }
};

// The pictures a capture might leave behind in the program's runtime and temporary folders.
std::set<std::string> leftovers(const fs::path& home) {
    std::set<std::string> out;
    std::error_code ec;
    for (const char* dir : {"run", "tmp"}) {
        if (!fs::is_directory(home / dir, ec)) continue;
        for (const auto& e : fs::recursive_directory_iterator(home / dir, ec))
            // The tray's icon is the program's own picture, not a capture.
            if (e.is_regular_file(ec) && e.path().extension() == ".png" &&
                e.path().parent_path().filename() != "tray")
                out.insert(e.path().string());
    }
    return out;
}

// What the program logs when a grab goes through the Screenshot portal (whose wlroots backend
// writes each screenshot to a file in /tmp).
constexpr std::string_view kThroughPortal = "goes through the portal";

TEST_F(WaylandCapture, AFullScreenCaptureIsGrimsPictureAndLeavesNoFileBehind) {
    ASSERT_WAYLAND(desktop);
    ASSERT_TRUE(test::have_tool("grim")) << "grim is not installed (Debian grim)";
    const fs::path grim_file = scratch.path() / "grim.png";
    ASSERT_EQ(test::run_command(desktop.env_prefix() + "grim " + test::quote(grim_file)).status, 0);
    const auto grim = core::decode_png(test::read_bytes(grim_file), 1u << 24);
    ASSERT_TRUE(grim) << "grim read no picture\n" << desktop.logs();
    const auto before = leftovers(program.home());
    ASSERT_TRUE(start({"capture", "fullscreen"})) << program.error();
    const auto png = test::wait_png(program.shots());
    ASSERT_TRUE(png) << "no PNG was saved; the log:\n"
                     << program.log_text() << "\n"
                     << desktop.logs();
    ASSERT_EQ(png->width, static_cast<std::uint32_t>(kWidth));
    ASSERT_EQ(png->height, static_cast<std::uint32_t>(kHeight));
    std::size_t wrong = 0;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) wrong += rgb(*png, x, y) != known_pixel(x, y);
    EXPECT_EQ(wrong, 0u) << "pixels of the saved capture that differ from the screen";
    EXPECT_TRUE(*png == *grim) << "the saved capture differs from grim's picture";
    const std::string log = program.log_text();
    EXPECT_NE(log.find("desktop backend wayland"), std::string::npos) << log;
    EXPECT_NE(log.find("screen pixels: screencopy"), std::string::npos) << log;
    EXPECT_EQ(program.stop(), 0);
    // Without the portal's round trip no screenshot was written anywhere.
    EXPECT_EQ(program.log_text().find(kThroughPortal), std::string::npos) << program.log_text();
    EXPECT_EQ(leftovers(program.home()), before) << "pictures left in the program's folders";
}

// What the program's log says once the compositor gave the overlay all of the output, on the
// layer above the windows and the panels.
constexpr std::string_view kOverlayShown =
    "ZarvelleOverlay on the overlay layer of HEADLESS-1: 640x480";

// Waits (bounded) until the program says the overlay is up.
bool wait_overlay(const test::Program& program) {
    const std::string needle(kOverlayShown);
    return program.wait_for_log(needle).find(needle) != std::string::npos;
}

// Reads `area` ("x,y WxH") of the screen through grim until `fits` holds for what it shows: the
// compositor maps a surface before its first frame is on the screen, so it is read again until
// that frame is there (bounded; the verdict is the caller's, on the last reading).
template <typename F>
core::Image screen_until(const test::WaylandSession& w, const fs::path& file,
                         const std::string& area, F fits) {
    core::Image seen;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const auto shot =
            test::run_command(w.env_prefix() + "grim -g '" + area + "' " + test::quote(file));
        EXPECT_EQ(shot.status, 0) << shot.out;
        auto png = core::decode_png(test::read_bytes(file), 1u << 24);
        EXPECT_TRUE(png);
        if (!png) return seen;
        seen = std::move(*png);
        if (fits(seen) || std::chrono::steady_clock::now() >= until) return seen;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

TEST_F(WaylandCapture, TheRegionOverlayIsFullScreenAndADragSavesExactlyThatRegion) {
    ASSERT_WAYLAND(desktop);
    const auto before = leftovers(program.home());
    // The pointer is there before the program, as a user's mouse is.
    test::WaylandPointer mouse(desktop);
    ASSERT_TRUE(mouse.ok()) << mouse.error();
    ASSERT_TRUE(mouse.send("move 40 30"));
    // Another program's text is on the clipboard before, as it usually is.
    ASSERT_TRUE(test::wl_copy_text(desktop.env_prefix(), "another program's text"));
    ASSERT_TRUE(start({"capture", "region"})) << program.error();
    // The compositor gave the overlay the whole output (its log line says the size).
    ASSERT_TRUE(wait_overlay(program)) << "no overlay appeared; the log:\n" << program.log_text();
    // The overlay shows the frozen picture in place below its key bar, dimmed as everywhere
    // (each channel c/2 + c/8); the crosshair's vertical line at the pointer (x = 40) crosses it.
    const auto moved_in = [](const core::Image& seen) {
        std::size_t moved = 0;
        for (int y = 0; y < 80; ++y)
            for (int x = 0; x < kWidth; ++x)
                if (x != 40) moved += rgb(seen, x, y) != dimmed(known_pixel(x, 400 + y));
        return moved;
    };
    const auto strip = screen_until(desktop, scratch.path() / "overlay.png", "0,400 640x80",
                                    [&](const core::Image& seen) { return moved_in(seen) == 0; });
    ASSERT_EQ(strip.width, static_cast<std::uint32_t>(kWidth));
    EXPECT_EQ(moved_in(strip), 0u) << "the frozen picture is not where the screen was";

    for (const char* step : {"move 100 80", "down", "move 180 150", "move 520 330", "up"})
        ASSERT_TRUE(mouse.send(step)) << step;
    const auto png = test::wait_png(program.shots());
    ASSERT_TRUE(png) << "no PNG was saved; the log:\n" << program.log_text();
    ASSERT_EQ(png->width, 421u);  // 100..520 and 80..330, both ends included
    ASSERT_EQ(png->height, 251u);
    std::size_t wrong = 0;
    for (int y = 0; y < 251; ++y)
        for (int x = 0; x < 421; ++x) wrong += rgb(*png, x, y) != known_pixel(100 + x, 80 + y);
    EXPECT_EQ(wrong, 0u) << "pixels of the saved region that differ from the screen";
    // grim reads the same region once the overlay is gone (the pointer, which the compositor
    // draws into grim's picture too, moved out of it).
    ASSERT_TRUE(test::have_tool("grim")) << "grim is not installed (Debian grim)";
    ASSERT_TRUE(mouse.send("move 600 400"));
    const auto grim = screen_until(desktop, scratch.path() / "grim.png", "100,80 421x251",
                                   [&](const core::Image& seen) { return seen == *png; });
    EXPECT_TRUE(grim == *png) << "the saved region differs from grim's picture of it";
    EXPECT_EQ(program.log_text().find(kThroughPortal), std::string::npos) << program.log_text();
    EXPECT_EQ(leftovers(program.home()), before) << "pictures left in the program's folders";

    // The capture is on the clipboard as another Wayland program reads it.
    ASSERT_TRUE(test::have_tool("wl-paste")) << "wl-paste is not installed (Debian wl-clipboard)";
    std::string types;
    test::poll_until([&] {
        types = test::run_command(desktop.env_prefix() + "wl-paste --list-types").out;
        return types.find("image/png") != std::string::npos;
    });
    ASSERT_NE(types.find("image/png"), std::string::npos) << types << "\nthe log:\n"
                                                          << program.log_text();
    const fs::path pasted = scratch.path() / "pasted.png";
    ASSERT_EQ(
        test::run_command(desktop.env_prefix() + "wl-paste -t image/png > " + test::quote(pasted))
            .status,
        0);
    const auto board = core::decode_png(test::read_bytes(pasted), 1u << 24);
    ASSERT_TRUE(board) << "the clipboard's image/png is no PNG";
    EXPECT_EQ(*board, *png) << "the clipboard holds another picture than the saved capture";
    EXPECT_EQ(program.stop(), 0);
}

// A desktop with a panel docked at the top of the output (swaybar), whose room windows keep out
// of.
class WaylandCaptureWithPanel : public WaylandCapture {
protected:
    WaylandCaptureWithPanel() : WaylandCapture(true) {}
};

TEST_F(WaylandCaptureWithPanel, TheOverlayCoversThePanelAndADragOverItTakesThePanel) {
    ASSERT_WAYLAND(desktop);
    using Options = test::WaylandSessionOptions;
    constexpr int kPanel = Options::kPanelHeight;
    test::WaylandPointer mouse(desktop);
    ASSERT_TRUE(mouse.ok()) << mouse.error();
    ASSERT_TRUE(mouse.send("move 40 300"));
    ASSERT_TRUE(start({"capture", "region"})) << program.error();
    ASSERT_TRUE(wait_overlay(program)) << "no overlay appeared; the log:\n" << program.log_text();
    // Where the panel is, the screen shows the overlay's frozen picture of it, dimmed as the rest
    // of the picture: at both ends of the panel (the overlay's hint stands in the middle of the
    // top), but for the crosshair's vertical line at the pointer (x = 40).
    const std::uint32_t under = dimmed(Options::kPanelColour);
    const auto shown_in = [&](const core::Image& seen) {
        std::size_t wrong = 0;
        for (int y = 0; y < kPanel; ++y)
            for (int x = 0; x < kWidth; ++x)
                if ((x < 120 && x != 40) || x >= kWidth - 120) wrong += rgb(seen, x, y) != under;
        return wrong;
    };
    const auto top = screen_until(desktop, scratch.path() / "panel.png",
                                  fmt::format("0,0 {}x{}", kWidth, kPanel),
                                  [&](const core::Image& seen) { return shown_in(seen) == 0; });
    ASSERT_EQ(top.width, static_cast<std::uint32_t>(kWidth));
    EXPECT_EQ(shown_in(top), 0u) << fmt::format(
        "pixels of the panel's area that are not the overlay's (the first is {:06x}, the panel "
        "{:06x}, under the overlay {:06x})",
        rgb(top, 0, 0), Options::kPanelColour, under);

    // A drag that starts on the panel's area selects there: the capture holds the panel's rows as
    // the screen showed them, the picture below them.
    for (const char* step : {"move 10 5", "down", "move 60 30", "move 110 60", "up"})
        ASSERT_TRUE(mouse.send(step)) << step;
    const auto png = test::wait_png(program.shots());
    ASSERT_TRUE(png) << "no PNG was saved; the log:\n" << program.log_text();
    ASSERT_EQ(png->width, 101u);  // 10..110 and 5..60, both ends included
    ASSERT_EQ(png->height, 56u);
    std::size_t wrong = 0;
    for (int y = 0; y < 56; ++y)
        for (int x = 0; x < 101; ++x)
            wrong += rgb(*png, x, y) !=
                     (5 + y < kPanel ? Options::kPanelColour : known_pixel(10 + x, 5 + y));
    EXPECT_EQ(wrong, 0u) << "pixels of the saved region that differ from the screen";
    EXPECT_EQ(program.stop(), 0);
}

// The number a recorded frame shows of the counter's stripes, read along `row` of the frame
// (`width` pixels wide, its left edge at x = `left` of the screen), its white stripes at least
// `white` in every channel and at most `white` + 55; absent when a stripe is neither white nor
// black there (something else covers it).
std::optional<std::uint32_t> counter_number(const std::vector<std::uint8_t>& bgra, int width,
                                            int left, int row, int white) {
    using Counter = test::WaylandCounter;
    std::uint32_t n = 0;
    for (int i = 0; i < Counter::kBits; ++i) {
        const int x = Counter::kLeft + Counter::kStripe * i + Counter::kStripe / 2 - left;
        const std::uint8_t* p = &bgra[(std::size_t(row) * std::size_t(width) + std::size_t(x)) * 4];
        const int low = std::min({p[0], p[1], p[2]}), high = std::max({p[0], p[1], p[2]});
        if (low >= white && high <= white + 55) {
            n |= 1u << i;
        } else if (high >= 55) {
            return std::nullopt;
        }
    }
    return n;
}

// A recording of the counting window, as the tests below ask for it.
struct CounterRecording {
    const char* mode;        // the capture command's mode
    const char* extension;   // of the saved file
    const char* options;     // the capture settings besides the preview
    std::string log_line;    // what the program logs when it starts recording
    std::int64_t span;       // the frames counted are those stamped before this (100 ns units)
    std::size_t min_frames;  // in that span
    std::int64_t limit;      // no frame is stamped after this
};

// The frames of the counter's recording `file` (whose frames show 576 x 240 of the screen from
// (32, 40)): the numbers read, in order.
struct CounterFrames {
    std::size_t frames = 0;  // every frame of the file
    std::size_t in_span = 0;
    std::size_t unread = 0;
    std::int64_t overlay_until = -1;
    std::int64_t last_time = -1;
    std::vector<std::uint32_t> numbers;
    std::size_t ring_pixels = 0;  // of the area's outline, in the frames' edge bands
};

constexpr int kRecLeft = 32, kRecTop = 40, kRecW = 576, kRecH = 240;

// One frame of the recording, stamped `time` (100 ns units).
void take_frame(const std::vector<std::uint8_t>& pixels, std::int64_t time,
                const CounterRecording& rec, CounterFrames& out) {
    ++out.frames;
    ASSERT_EQ(pixels.size(), std::size_t(kRecW) * kRecH * 4);
    if (out.last_time >= 0) {
        EXPECT_GT(time, out.last_time) << "frame " << out.frames;
    }
    out.last_time = time;
    if (time < rec.span) ++out.in_span;
    // The outline lies just outside the area: not one of its red pixels in the frame's outer
    // bands (the bar, which the compositor floats where it likes, has the same red in its dot).
    constexpr int kBand = 6;
    for (int y = 0; y < kRecH; ++y)
        for (int x = 0; x < kRecW; ++x) {
            if (x >= kBand && x < kRecW - kBand && y >= kBand && y < kRecH - kBand) continue;
            const std::uint8_t* p = &pixels[(std::size_t(y) * kRecW + std::size_t(x)) * 4];
            out.ring_pixels += p[2] >= 190 && p[1] <= 120 && p[0] <= 120;
        }
    // Two rows near the top, above wherever the compositor floats the recording bar; both must
    // read the same number.
    const auto read = [&](int white) -> std::optional<std::uint32_t> {
        const auto a = counter_number(pixels, kRecW, kRecLeft, 70 - kRecTop, white);
        const auto b = counter_number(pixels, kRecW, kRecLeft, 110 - kRecTop, white);
        if (a && b && *a == *b) return a;
        return std::nullopt;
    };
    if (const auto live = read(200)) {
        out.numbers.push_back(*live);
    } else if (read(130)) {
        // The overlay's frozen picture, dimmed (white at 255/2 + 255/8): the program takes the
        // overlay down before it records, yet the compositor may show its last picture for a
        // frame or two just after the first; only at the start.
        out.overlay_until = std::max(out.overlay_until, time);
    } else {
        ++out.unread;
    }
}

// The frames of an MP4 through our own decoder.
void read_mp4_frames(const fs::path& file, const CounterRecording& rec, CounterFrames& out) {
    auto media = platform::linux_os::make_ffmpeg_media();
    auto source = media->open_source(file);
    ASSERT_TRUE(source) << core::format_core_error(source.error());
    ASSERT_FALSE((*source)->streams().empty());
    EXPECT_EQ((*source)->streams()[0].width, static_cast<std::uint32_t>(kRecW));
    EXPECT_EQ((*source)->streams()[0].height, static_cast<std::uint32_t>(kRecH));
    for (;;) {
        auto s = (*source)->read();
        ASSERT_TRUE(s) << core::format_core_error(s.error());
        if (!*s) break;
        if ((*s)->end_of_stream || (*s)->stream != 0) continue;
        take_frame((*s)->pixels, (*s)->time, rec, out);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// The frames of a GIF as FFmpeg's own programs read them: the pixels of every frame in order
// and each frame's time.
void read_gif_frames(const fs::path& file, const fs::path& scratch, const CounterRecording& rec,
                     CounterFrames& out) {
    const auto video = test::decode_video(file, scratch, kRecW, kRecH);
    ASSERT_TRUE(video.error.empty()) << video.error;
    ASSERT_GE(video.times.size(), video.frames()) << "fewer frame times than frames";
    for (std::size_t i = 0; i < video.frames(); ++i) {
        const std::vector<std::uint8_t> pixels(video.frame(i), video.frame(i) + video.frame_bytes);
        take_frame(pixels, static_cast<std::int64_t>(video.times[i] * 1e7 + 0.5), rec, out);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// A recording's frames are counted against the rate asked for: its desktop runs alone.
class WaylandRecording : public WaylandCapture,
                         public ::testing::WithParamInterface<CounterRecording> {
protected:
    WaylandRecording() : WaylandCapture(false, true) {}
};

// The counter changes its number at every frame the compositor asks of it (60 a second on the
// headless output), so a recording that takes the compositor's frames as they come shows a new
// number in every frame, at the rate asked for.
TEST_P(WaylandRecording, ACountingWindowIsRecordedAtTheAskedRateWithItsFramesInOrder) {
    const CounterRecording& rec = GetParam();
    ASSERT_WAYLAND(desktop);
    ASSERT_TRUE(test::have_tool("ffmpeg")) << "ffmpeg is not installed (Debian ffmpeg)";
    program.write_config(std::string(R"({"capture": {"showPreview": false, )") + rec.options +
                         R"(}, "output": {"autoSave": true, "saveDir": ")" +
                         program.shots().string() + R"("}})");
    test::WaylandPointer mouse(desktop);
    ASSERT_TRUE(mouse.ok()) << mouse.error();
    ASSERT_TRUE(mouse.send("move 10 10"));
    // Tiled alone on the output, the counter fills it.
    test::WaylandCounter counter(desktop);
    ASSERT_TRUE(counter.ok()) << counter.error() << "\n" << desktop.logs();
    ASSERT_TRUE(start({"capture", rec.mode})) << program.error();
    ASSERT_TRUE(wait_overlay(program)) << "no overlay appeared; the log:\n" << program.log_text();
    // The drag goes to the overlay once its frame is on the screen: before that the compositor
    // gives the pointer to the counter, as a user's drag would be too. The counter's grey margin
    // then shows dimmed.
    const auto dimmed_margin = [](const core::Image& seen) {
        std::size_t other = 0;
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 40; ++x) other += rgb(seen, x, y) != dimmed(0x808080);
        return other;
    };
    const auto margin =
        screen_until(desktop, scratch.path() / "margin.png", "20,300 40x20",
                     [&](const core::Image& seen) { return dimmed_margin(seen) == 0; });
    ASSERT_EQ(dimmed_margin(margin), 0u) << "the overlay's frame never came on the screen";
    // 32..607 and 40..279, both ends included: 576 x 240 over every stripe.
    for (const char* step : {"move 32 40", "down", "move 300 200", "move 607 279", "up"})
        ASSERT_TRUE(mouse.send(step)) << step;
    // While it records, the area's outline is on the screen just outside it: the middle of each
    // side two pixels out, past the one-pixel gap, the recording bar's red.
    const auto ring_shown = [](const core::Image& seen) {
        // The grab below covers 0,0 to 639,299.
        const int spots[][2] = {{kRecLeft + kRecW / 2, kRecTop - 2},
                                {kRecLeft + kRecW / 2, kRecTop + kRecH + 1},
                                {kRecLeft - 2, kRecTop + kRecH / 2},
                                {kRecLeft + kRecW + 1, kRecTop + kRecH / 2}};
        std::size_t red = 0;
        for (const auto& [x, y] : spots) red += rgb(seen, x, y) == 0xEF4444;
        return red;
    };
    const auto ring = screen_until(desktop, scratch.path() / "ring.png", "0,0 640x300",
                                   [&](const core::Image& seen) { return ring_shown(seen) == 4; });
    EXPECT_EQ(ring_shown(ring), 4u) << "the recorded area's outline is not on the screen";
    if (const char* keep = std::getenv("ZV_KEEP_SCREENSHOTS"))
        fs::copy_file(scratch.path() / "ring.png",
                      fs::path(keep) / (std::string("wayland-outline-") + rec.mode + ".png"),
                      fs::copy_options::overwrite_existing);
    const std::string ext = rec.extension;
    const auto file = test::wait_in_folder<fs::path>(
        program.shots(), [&](const fs::path& f) -> std::optional<fs::path> {
            if (f.extension() == ext) return f;
            return std::nullopt;
        });
    ASSERT_TRUE(file) << "no " << ext << " was saved; the log:\n" << program.log_text();
    const std::string log = program.wait_for_log(rec.log_line);
    ASSERT_NE(log.find(rec.log_line), std::string::npos) << log;
    EXPECT_NE(log.find("screen pixels: screencopy"), std::string::npos) << log;

    // The whole file decodes without an error by FFmpeg's own program too. Its frames are stamped
    // when they were taken, not on a grid, so the frames pass through with the file's own time
    // base.
    const auto strict = test::run_command("ffmpeg -v error -xerror -i " + test::quote(*file) +
                                          " -map 0:v -fps_mode passthrough -enc_time_base -1"
                                          " -f null - 2>&1");
    EXPECT_EQ(strict.status, 0) << strict.out;
    EXPECT_EQ(strict.out, "");

    CounterFrames got;
    if (ext == ".gif") {
        read_gif_frames(*file, scratch.path(), rec, got);
    } else {
        read_mp4_frames(*file, rec, got);
    }
    if (HasFatalFailure()) return;
    EXPECT_GE(got.in_span, rec.min_frames) << log;
    EXPECT_LE(got.last_time, rec.limit) << "a frame stamped after the limit";
    EXPECT_GE(got.last_time, rec.span - 10'000'000LL) << "the recording stopped long before";
    EXPECT_LE(got.unread, 2u) << "frames that show no number of the counter";
    EXPECT_LT(got.overlay_until, 10'000'000LL) << "the overlay's picture long after it was closed";
    std::size_t older = 0, same = 0;
    for (std::size_t i = 1; i < got.numbers.size(); ++i) {
        older += got.numbers[i] < got.numbers[i - 1];
        same += got.numbers[i] == got.numbers[i - 1];
    }
    EXPECT_EQ(got.ring_pixels, 0u) << "pixels of the area's outline in the recorded frames";
    const auto after = screen_until(desktop, scratch.path() / "after.png", "0,0 640x300",
                                    [&](const core::Image& seen) { return ring_shown(seen) == 0; });
    EXPECT_EQ(ring_shown(after), 0u) << "the outline outlived the recording";
    EXPECT_EQ(older, 0u) << "a frame shows an older picture than the frame before it: "
                         << fmt::format("{}", fmt::join(got.numbers, " "));
    ASSERT_GE(got.numbers.size(), 2u);
    EXPECT_GT(got.numbers.back(), got.numbers.front()) << "the recording shows one picture only";
    std::cout << "[ recorded ] " << rec.extension << ": " << got.frames << " frames, "
              << got.in_span << " in the counted span, numbers " << got.numbers.front() << " to "
              << got.numbers.back() << ", " << same << " repeating the number before, "
              << got.unread << " unread, the overlay's last picture "
              << (got.overlay_until < 0
                      ? std::string("in none")
                      : "until " + std::to_string(got.overlay_until / 10'000) + " ms")
              << "\n";
    EXPECT_EQ(program.stop(), 0);
}

// A GIF's shortest length is 10 s; its first 5 s are counted. The floors are the asked rate less
// a few frames, which the recorders' clocks drop when the machine is loaded.
INSTANTIATE_TEST_SUITE_P(
    Recordings, WaylandRecording,
    ::testing::Values(CounterRecording{"video", ".mp4",
                                       R"("videoFps": 30, "videoMaxSecs": 5, "videoAudio": false,)"
                                       R"( "videoMic": false, "videoWebcam": false)",
                                       "video: 576x240@30", 50'000'000LL, 140, 51'000'000LL},
                      CounterRecording{"gif", ".gif", R"("gifFps": 15, "gifMaxSecs": 10)",
                                       "gif: 576x240", 50'000'000LL, 70, 101'000'000LL}),
    [](const auto& info) { return std::string(info.param.mode); });

}  // namespace
}  // namespace zv::app
