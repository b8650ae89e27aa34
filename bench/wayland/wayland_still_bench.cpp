// Takes 3840 x 2160 stills on a private headless sway: through the Screenshot portal as the
// program does (the request, the portal's answer, reading and decoding its PNG, the cut to the
// screen's rectangle), and with grim writing a PNG as a user would, each many times; prints the
// median of each and the ratio of the portal still to grim's (goal: at most 2). The portal of
// wlroots desktops runs grim itself, so the difference is the portal's round trip and our
// decoding.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/wayland/connection.h"
#include "platform/wayland/display.h"
#include "platform/wayland/portal.h"
#include "tests/support/wayland_session.h"

namespace {

using Clock = std::chrono::steady_clock;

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

}  // namespace

int main() {
    using namespace zv::platform;
    constexpr int kW = 3840, kH = 2160;
    zv::test::WaylandSession desktop({.width = kW, .height = kH});
    if (!desktop.ok()) {
        std::fprintf(stderr, "wayland_still_bench: %s\n", desktop.error().c_str());
        return 1;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", desktop.bus_address().c_str(), 1);
    auto conn = wayland::WaylandConnection::open(desktop.wayland_display());
    auto portal = wayland::Portal::connect();
    if (!conn || !portal) {
        std::fprintf(stderr, "wayland_still_bench: no compositor or no session bus\n");
        return 1;
    }
    wayland::InputState input;
    wayland::WaylandDisplay display(**conn, portal->get(), input);
    const Rect screen = display.virtual_screen();
    auto frame = display.allocate(static_cast<std::uint32_t>(screen.w),
                                  static_cast<std::uint32_t>(screen.h));
    if (!frame || !display.grab(screen, *frame)) {
        std::fprintf(stderr, "wayland_still_bench: the portal gave no still\n");
        return 1;
    }
    const std::string grim = desktop.env_prefix() + "grim " +
                             zv::test::quote(desktop.dir() / "grim.png") + " >/dev/null 2>&1";

    constexpr int kRuns = 15;
    const double with_grim = median_ms(kRuns, [&] { (void)!std::system(grim.c_str()); });
    const double with_portal = median_ms(kRuns, [&] { (void)display.grab(screen, *frame); });
    std::printf("4K still (%d x %d), median of %d\n", screen.w, screen.h, kRuns);
    std::printf("  grim to a PNG file        %8.1f ms\n", with_grim);
    std::printf("  Screenshot portal still   %8.1f ms   (%.2f x grim; goal at most 2)\n",
                with_portal, with_portal / with_grim);
    return 0;
}
