// Grabs a 3840 x 2160 screen on a private Xvfb through shared memory and through GetImage, and
// copies one frame of that size with memcpy, each many times; prints the median of each and the
// ratio of the shared-memory grab to the copy (goal: at most 3).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/x11/connection.h"
#include "platform/x11/display.h"
#include "platform/x11/keys.h"
#include "tests/support/xvfb.h"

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
    constexpr std::uint32_t kW = 3840, kH = 2160;
    zv::test::Xvfb xvfb({.width = kW, .height = kH});
    if (!xvfb.ok()) {
        std::fprintf(stderr, "x11_grab_bench: %s\n", xvfb.error().c_str());
        return 1;
    }
    auto conn = x11::X11Connection::open(xvfb.display());
    if (!conn) return 1;
    x11::KeyMap keys(**conn);
    x11::X11Display shm(**conn, keys, {.use_shm = true});
    x11::X11Display plain(**conn, keys, {.use_shm = false});
    auto frame = shm.allocate(kW, kH);
    if (!frame || !shm.grab(Rect{0, 0, kW, kH}, *frame)) return 1;
    std::vector<std::uint8_t> src(frame->data.size(), 0x5A), dst(frame->data.size());

    constexpr int kRuns = 30;
    const double copy = median_ms(kRuns, [&] {
        std::memcpy(dst.data(), src.data(), src.size());
        asm volatile("" : : "r"(dst.data()) : "memory");
    });
    const double with_shm = median_ms(kRuns, [&] { (void)shm.grab(Rect{0, 0, kW, kH}, *frame); });
    const double with_get = median_ms(kRuns, [&] { (void)plain.grab(Rect{0, 0, kW, kH}, *frame); });
    std::printf("4K frame (%u x %u, %.1f MiB), median of %d\n", kW, kH,
                frame->data.size() / 1048576.0, kRuns);
    std::printf("  memcpy of one frame   %8.2f ms\n", copy);
    std::printf("  grab through MIT-SHM  %8.2f ms  (%.2fx the copy; goal at most 3x)\n", with_shm,
                with_shm / copy);
    std::printf("  grab through GetImage %8.2f ms  (%.2fx the copy)\n", with_get, with_get / copy);
    std::printf("  shared memory in use: %s\n", shm.using_shm() ? "yes" : "no");
    return 0;
}
