#pragma once
// The screen of an X server: monitors from RandR 1.5 with work areas from the window manager's
// hints, grabs through MIT-SHM (GetImage where shared memory is missing), the pointer's picture
// from XFixes, and the pointer, keys and wheel through the core protocol and XTest.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/display.h"
#include "platform/x11/connection.h"
#include "platform/x11/keys.h"
#include "zv-core/frame_pool.h"

namespace zv::platform::x11 {

struct X11DisplayOptions {
    bool use_shm = true;  // false: every grab goes through GetImage
};

class X11Display final : public Display {
public:
    X11Display(X11Connection& conn, KeyMap& keys, X11DisplayOptions options = {});
    ~X11Display() override;

    std::vector<DisplayMonitor> monitors() override;
    Rect virtual_screen() override;
    OsResult<core::Image> allocate(std::uint32_t width, std::uint32_t height) override;
    void release(core::Image buffer) override;
    std::expected<void, GrabFailure> grab(Rect source, core::Image& dest) override;
    std::expected<void, GrabFailure> grab_opaque(Rect source, core::Image& dest) override;
    // A shared-memory grab into `scratch`, so that the segment exists and the server has
    // written into it before the first capture.
    void prepare_grab(Rect source, core::Image& scratch) override;
    std::optional<CursorState> cursor() override;
    Point cursor_pos() override;
    void set_cursor_pos(Point p) override;
    bool key_down(KeyCode key) override;
    void inject_wheel(std::int32_t delta, bool horizontal) override;
    NotificationState notification_state() override;

    // Called after every grab with its rectangle and pixels, to take out what must not be in it
    // (our surfaces excluded from capture), saying whether it wrote any pixel. Set before the
    // first grab.
    using GrabFilter = std::function<bool(Rect source, core::Image& dest)>;
    void set_grab_filter(GrabFilter filter) { m_grab_filter = std::move(filter); }

    // Whether grabs go through shared memory (false once it failed or when it is missing).
    bool using_shm();

private:
    struct Shm;
    std::expected<void, GrabFailure> grab_with(Rect source, core::Image& dest, bool opaque);
    std::expected<void, GrabFailure> grab_into(Rect part, core::Image& dest, std::int32_t dx,
                                               std::int32_t dy, bool opaque);
    bool grab_shm(Rect part, core::Image& dest, std::int32_t dx, std::int32_t dy, bool opaque);
    bool grab_plain(Rect part, core::Image& dest, std::int32_t dx, std::int32_t dy, bool opaque);
    std::optional<std::uint32_t> xft_dpi();

    X11Connection& m_conn;
    KeyMap& m_keys;
    GrabFilter m_grab_filter;
    bool m_has_randr = false;
    bool m_has_xfixes = false;
    bool m_has_xtest = false;
    bool m_bgrx = false;  // the root visual is 24-bit TrueColor in 32-bit pixels, BGRX in memory

    std::mutex m_grab_mutex;  // one grab at a time through the shared segment
    std::unique_ptr<Shm> m_shm;
    bool m_shm_ok = false;
    core::FramePool m_frames;  // grab buffers kept for reuse
};

// The DPI of a monitor `pixels` wide and `millimetres` wide: pixels per inch, rounded; absent
// when the size is unknown (0) or gives an unusable value.
std::optional<std::uint32_t> dpi_from_size(std::uint32_t pixels, std::uint32_t millimetres);
// The Xft.dpi value in the text of the RESOURCE_MANAGER property; absent when there is none.
std::optional<std::uint32_t> xft_dpi_of_resources(std::string_view resources);

}  // namespace zv::platform::x11
