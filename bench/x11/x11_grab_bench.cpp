// Grabs a 3840 x 2160 screen on a private Xvfb through shared memory and through GetImage, and
// copies one frame of that size with memcpy. The three (and the server's part of a shared-memory
// grab alone) are timed in turn within each round, the order turning from round to round, so every
// side sees the same machine; medians of the rounds. Goal: the shared-memory grab within 2 times
// the copy.
//
// The server's part alone is a shared-memory request for the whole frame into a segment of the
// bench's own, with nothing copied out of it: the least any shared-memory grab can cost, since
// the server writes every pixel once before anyone reads it.
//
// Usage: x11_grab_bench [--rounds N]   (run by hand; never part of the tests)

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/common/proc.h"
#include "platform/x11/connection.h"
#include "platform/x11/display.h"
#include "platform/x11/keys.h"
#include "tests/support/xvfb.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double ms_of(const std::function<void()>& f) {
    const auto a = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - a).count();
}

// A shared segment of the bench's own, attached to the server.
struct BenchSegment {
    xcb_connection_t* c = nullptr;
    xcb_shm_seg_t seg = 0;
    void* addr = nullptr;
    BenchSegment(xcb_connection_t* conn, std::size_t bytes) : c(conn) {
        const int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (id < 0) return;
        addr = ::shmat(id, nullptr, 0);
        seg = xcb_generate_id(c);
        xcb_generic_error_t* err = xcb_request_check(c, xcb_shm_attach_checked(c, seg, id, 0));
        ::shmctl(id, IPC_RMID, nullptr);
        if (err) {
            std::free(err);
            seg = 0;
        }
    }
    ~BenchSegment() {
        if (seg) xcb_shm_detach(c, seg);
        if (addr && addr != reinterpret_cast<void*>(-1)) ::shmdt(addr);
    }
    bool ok() const { return seg != 0; }
};

}  // namespace

int main(int argc, char** argv) {
    using namespace zv::platform;
    int rounds = 31;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[++i]));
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
    xcb_connection_t* c = (*conn)->conn();
    BenchSegment own(c, frame->data.size());
    if (!own.ok()) return 1;

    const std::function<void()> sides[] = {
        [&] {
            std::memcpy(dst.data(), src.data(), src.size());
            asm volatile("" : : "r"(dst.data()) : "memory");
        },
        [&] {
            (void)shm.grab(Rect{0, 0, kW, kH}, *frame);
        },
        [&] {
            (void)plain.grab(Rect{0, 0, kW, kH}, *frame);
        },
        [&] {
            std::free(
                xcb_shm_get_image_reply(c,
                                        xcb_shm_get_image(c, (*conn)->root(), 0, 0, kW, kH, ~0u,
                                                          XCB_IMAGE_FORMAT_Z_PIXMAP, own.seg, 0),
                                        nullptr));
        },
    };
    constexpr int kSides = 4;
    for (const auto& side : sides) side();  // warm: first touches are nobody's cost
    std::vector<double> t[kSides];
    std::printf("4K frame (%u x %u, %.1f MiB), medians of %d interleaved rounds\n", kW, kH,
                frame->data.size() / 1048576.0, rounds);
    std::printf("load average at the start: %s\n", zv::bench::load_text().c_str());
    for (int r = 0; r < rounds; ++r)
        for (int k = 0; k < kSides; ++k) {
            const int side = (r + k) % kSides;
            t[side].push_back(ms_of(sides[side]));
        }
    const double copy = median(t[0]);
    const double with_shm = median(t[1]);
    std::printf("  memcpy of one frame           %8.2f ms\n", copy);
    std::printf("  grab through MIT-SHM          %8.2f ms  (%.2fx the copy; goal at most 2x)\n",
                with_shm, with_shm / copy);
    std::printf("  grab through GetImage         %8.2f ms  (%.2fx the copy)\n", median(t[2]),
                median(t[2]) / copy);
    std::printf("  the server's part of MIT-SHM  %8.2f ms  (%.2fx the copy)\n", median(t[3]),
                median(t[3]) / copy);
    std::printf("  shared memory in use: %s\n", shm.using_shm() ? "yes" : "no");
    std::printf("load average at the end: %s\n", zv::bench::load_text().c_str());
    std::printf("goal %s\n", with_shm <= 2 * copy ? "met" : "NOT met");
    return 0;
}
