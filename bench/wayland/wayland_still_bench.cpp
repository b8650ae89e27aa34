// Takes 3840 x 2160 stills on a private headless sway: through the Screenshot portal as the
// program does (the request, the portal's answer, reading and decoding its PNG, the cut to the
// screen's rectangle), and with grim writing a PNG as a user would, each many times; prints the
// median of each and the ratio of the portal still to grim's (goal: at most 2). Two desktops: a
// plain colour, and a busy picture whose PNG is as costly to write and read as a full screen of
// photos and text. The portal of wlroots desktops runs grim itself, so the difference is the
// portal's round trip and our decoding. Before timing, the portal's still is checked against the
// picture the desktop shows, so the figures are those of a still that is right.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/wayland/connection.h"
#include "platform/wayland/display.h"
#include "platform/wayland/portal.h"
#include "tests/support/wayland_session.h"
#include "zv-core/png.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kW = 3840, kH = 2160;
constexpr int kRuns = 15;

template <typename F>
double median_ms(int runs, F&& f) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const auto a = Clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// A picture with little a PNG encoder can squeeze: a gradient under a pattern that changes at
// every pixel, and blocks of pseudo-random colour.
zv::core::Image busy_picture() {
    zv::core::Image img{kW, kH, std::vector<std::uint8_t>(std::size_t(kW) * kH * 4)};
    std::uint32_t seed = 12345;
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            std::uint8_t* p =
                img.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
            seed = seed * 1664525u + 1013904223u;
            const bool noisy = ((x / 64) + (y / 64)) % 3 == 0;
            p[0] = noisy ? static_cast<std::uint8_t>(seed >> 24) : static_cast<std::uint8_t>(x * 7);
            p[1] = noisy ? static_cast<std::uint8_t>(seed >> 16)
                         : static_cast<std::uint8_t>(y * 3 + x);
            p[2] = static_cast<std::uint8_t>((x + y) / 24);
            p[3] = 0xFF;
        }
    }
    return img;
}

// The pixels of `still` that differ from `expected` (colour channels only).
std::size_t differing(const zv::core::Image& still, const zv::core::Image& expected) {
    if (still.width != expected.width || still.height != expected.height) return ~std::size_t{0};
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < still.data.size(); i += 4)
        wrong += std::memcmp(&still.data[i], &expected.data[i], 3) != 0;
    return wrong;
}

// One desktop: the portal still checked against `expected`, then both timed. False when the
// desktop or the portal failed.
bool run_scene(const char* name, const std::filesystem::path& background,
               const zv::core::Image& expected) {
    using namespace zv::platform;
    zv::test::WaylandSession desktop(
        {.width = kW, .height = kH, .background = background, .alone = true});
    if (!desktop.ok()) {
        std::fprintf(stderr, "wayland_still_bench: %s\n", desktop.error().c_str());
        return false;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", desktop.bus_address().c_str(), 1);
    auto conn = wayland::WaylandConnection::open(desktop.wayland_display());
    auto portal = wayland::Portal::connect();
    if (!conn || !portal) {
        std::fprintf(stderr, "wayland_still_bench: no compositor or no session bus\n");
        return false;
    }
    wayland::InputState input;
    wayland::WaylandDisplay display(**conn, portal->get(), input);
    const Rect screen = display.virtual_screen();
    auto frame = display.allocate(static_cast<std::uint32_t>(screen.w),
                                  static_cast<std::uint32_t>(screen.h));
    if (!frame || !display.grab(screen, *frame)) {
        std::fprintf(stderr, "wayland_still_bench: the portal gave no still\n");
        return false;
    }
    const std::size_t wrong = differing(*frame, expected);
    if (wrong != 0) {
        std::fprintf(stderr, "wayland_still_bench: %s: %zu pixels of the portal still are wrong\n",
                     name, wrong);
        return false;
    }
    const std::string grim = desktop.env_prefix() + "grim " +
                             zv::test::quote(desktop.dir() / "grim.png") + " >/dev/null 2>&1";
    const double with_grim = median_ms(kRuns, [&] { (void)!std::system(grim.c_str()); });
    const double with_portal = median_ms(kRuns, [&] { (void)display.grab(screen, *frame); });
    // Of the portal still, what our side costs: decoding the portal's PNG.
    const auto png = (*portal)->screenshot_png(std::uint64_t{kW} * kH);
    if (!png) {
        std::fprintf(stderr, "wayland_still_bench: %s\n",
                     zv::core::format_core_error(png.error()).c_str());
        return false;
    }
    const double decoding =
        median_ms(kRuns, [&] { (void)zv::core::decode_png(*png, std::uint64_t{kW} * kH); });
    std::printf("%s\n", name);
    std::printf("  grim to a PNG file        %8.1f ms\n", with_grim);
    std::printf("  Screenshot portal still   %8.1f ms   (%.2f x grim; goal at most 2)\n",
                with_portal, with_portal / with_grim);
    std::printf("    of which decoding its PNG %8.1f ms\n", decoding);
    return true;
}

}  // namespace

int main() {
    zv::core::Image plain{kW, kH, std::vector<std::uint8_t>(std::size_t(kW) * kH * 4)};
    for (std::size_t i = 0; i < plain.data.size(); i += 4) {
        plain.data[i] = 0x99;  // #336699, the session's plain background
        plain.data[i + 1] = 0x66;
        plain.data[i + 2] = 0x33;
        plain.data[i + 3] = 0xFF;
    }
    const zv::core::Image busy = busy_picture();
    zv::test::ScratchDir scratch("zvbench-wayland");
    const auto png = zv::core::encode_png(busy.view(), true);
    if (!png) {
        std::fprintf(stderr, "wayland_still_bench: the busy picture cannot be encoded\n");
        return 1;
    }
    const auto busy_file = scratch.path() / "busy.png";
    zv::test::write_file(busy_file, *png);

    std::printf("4K stills (%d x %d), median of %d\n", kW, kH, kRuns);
    if (!run_scene("a plain colour desktop", {}, plain)) return 1;
    if (!run_scene("a busy picture", busy_file, busy)) return 1;
    return 0;
}
