// The first selection overlay after a start against a later one, with the real program on a
// private Xvfb: from the hotkey's key event (PrintScreen, sent through XTest) to the dimmed frame
// on the X screen, sampled by GetImage in a tight loop on a connection of its own. The screen shows
// two windows of another program; the pointer rests on the left one (the overlay shows the window
// under the pointer undimmed), and the right one's pixels turn dim once the overlay's first frame
// is there. Escape ends each overlay, and the next press waits until the screen is back.
//
// The program is started to the tray in a private home, and the first press comes once its
// start-up line is in the log and the start-up has had a moment to settle (what it builds at
// start, off the user's path, is done by then), as a user's first capture comes some time after
// logging in. Several starts; medians.
//
// Goal: the first and the second overlay after a start each at most 1.5 times a later one (the
// third on).
//
//   x11_overlay_bench [starts] [later shows per start]   (default 5 and 5, at least 2)

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_input.h"
#include "tests/support/program.h"
#include "tests/support/x11_client.h"
#include "tests/support/xvfb.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr std::uint32_t kRight = 0xC0C0C0;  // the right window's fill
constexpr int kSampleX = kWidth * 3 / 4, kSampleY = kHeight / 2;
// How long the start-up is given to settle before the first press.
constexpr auto kSettle = 3s;
// A frame not seen within this long counts as a failure of the run.
constexpr auto kLimit = 30s;

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Key event to the sample pixel's change to anything but the right window's colour (dimmed);
// absent when it does not come within kLimit.
std::optional<double> time_to_dim(zv::test::X11Client& screen, zv::test::FakeInput& user,
                                  xcb_keycode_t print) {
    const auto start = Clock::now();
    user.tap(print);
    while (Clock::now() - start < kLimit) {
        if (screen.pixel(kSampleX, kSampleY) != kRight)
            return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    return std::nullopt;
}

// Escape, then until the sample pixel is the window's own again and the capture has ended.
bool end_overlay(zv::test::X11Client& screen, zv::test::FakeInput& user, xcb_keycode_t escape) {
    user.tap(escape);
    const auto start = Clock::now();
    while (screen.pixel(kSampleX, kSampleY) != kRight) {
        if (Clock::now() - start > kLimit) return false;
        std::this_thread::sleep_for(1ms);
    }
    // The capture run ends just after its overlay goes; a press before that would be dropped.
    std::this_thread::sleep_for(300ms);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int starts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int later_shows = argc > 2 ? std::max(2, std::atoi(argv[2])) : 5;
    zv::test::Xvfb x({.width = kWidth, .height = kHeight, .extra_args = {"-br"}});
    if (!x.error().empty()) {
        std::fprintf(stderr, "Xvfb: %s\n", x.error().c_str());
        return 1;
    }
    zv::test::X11Client screen(x.display());
    zv::test::FakeInput user(x.display());
    if (!screen.ok() || !user.ok()) {
        std::fprintf(stderr, "no connection to the Xvfb\n");
        return 1;
    }
    screen.window(0, 0, kWidth / 2, kHeight, 0x406080, "Left", true);
    screen.window(kWidth / 2, 0, kWidth / 2, kHeight, kRight, "Right", true);
    const auto print = user.keycode(0xFF61);   // XK_Print
    const auto escape = user.keycode(0xFF1B);  // XK_Escape
    if (!print || !escape) {
        std::fprintf(stderr, "the keyboard has no Print or Escape key\n");
        return 1;
    }
    user.move(kWidth / 4, kHeight / 2);
    user.settle();

    std::vector<double> first, second, later;
    for (int i = 0; i < starts; ++i) {
        zv::test::Program app;
        if (!app.start({.display = x.display(),
                        .args = {"--tray"},
                        .env = {{"GSETTINGS_BACKEND", "memory"},
                                {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}})) {
            std::fprintf(stderr, "the program did not start: %s\n", app.error().c_str());
            return 1;
        }
        const std::string text = app.wait_for_log("startup: tray + hotkeys ready");
        if (text.find("hotkey Region: Registered") == std::string::npos) {
            std::fprintf(stderr, "the region hotkey is not registered:\n%s\n", text.c_str());
            return 1;
        }
        std::this_thread::sleep_for(kSettle);
        for (int shot = 0; shot <= later_shows; ++shot) {
            const auto dim = time_to_dim(screen, user, *print);
            if (!dim || !end_overlay(screen, user, *escape)) {
                std::fprintf(stderr, "no overlay seen; the log:\n%s\n", app.log_text().c_str());
                return 1;
            }
            (shot == 0 ? first : shot == 1 ? second : later).push_back(*dim);
        }
        app.stop();
    }
    const double f = median(first), s = median(second), l = median(later);
    std::printf("%d starts, %d later overlays each; medians, key event to the dimmed frame:\n",
                starts, later_shows);
    std::printf("  first overlay after a start  %8.1f ms   %.2fx\n", f, f / l);
    std::printf("  second overlay               %8.1f ms   %.2fx\n", s, s / l);
    std::printf("  a later overlay (third on)   %8.1f ms   1.00x\n", l);
    std::printf("  every first: ");
    for (const double v : first) std::printf(" %.0f", v);
    std::printf(" ms\n  every second:");
    for (const double v : second) std::printf(" %.0f", v);
    std::printf(" ms\n");
    std::printf("Goal (the first and the second overlay at most 1.5x a later one): %s\n",
                f / l <= 1.5 && s / l <= 1.5 ? "met" : "NOT met");
    return 0;
}
