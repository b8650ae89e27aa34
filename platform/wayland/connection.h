#pragma once
// One connection to the Wayland compositor that WAYLAND_DISPLAY names, shared by the Wayland
// pieces of the platform: the outputs (monitors), our surfaces and the clipboard. The
// connection's own thread ("zv-wayland-ev") reads and dispatches every event; listeners run
// there. Requests may be sent from any thread (libwayland-client is thread-safe); a caller that
// must see the compositor's answer first calls `sync`.

#include <wayland-client.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/display.h"
#include "zv-core/error.h"

struct xdg_wm_base;
struct zwlr_layer_shell_v1;
struct zxdg_output_manager_v1;
struct wp_viewporter;
struct wp_fractional_scale_manager_v1;

namespace zv::platform::wayland {

// One output as the compositor describes it, in the compositor's layout coordinates.
struct OutputInfo {
    std::uint32_t name = 0;  // the registry's global name
    std::string device;      // the output's own name ("HEADLESS-1", "DP-1"), or its global name
    std::int32_t x = 0;      // the place the core protocol tells (logical units)
    std::int32_t y = 0;
    std::int32_t width = 0;  // the current mode, in pixels
    std::int32_t height = 0;
    std::int32_t scale = 1;      // the core protocol's whole scale (a fractional one rounded up)
    std::int32_t transform = 0;  // wl_output_transform: how the output is turned
    // The output's place in the layout in logical units as xdg-output tells it; a width of 0 where
    // the compositor does not tell it (the place is then x, y and the pixels over `scale`).
    Rect logical;
    bool done = false;  // the compositor sent its whole description
    // Filled by `place_outputs`: the output's scale in 120ths (its pixels over its logical size,
    // to the nearest 120th, as fractional scales are counted) and the place of its pixels in the
    // desktop's picture.
    std::uint32_t scale120 = 120;
    Rect place;
};

// The desktop's picture, where every grab, the overlay and the monitors' rectangles live: the
// compositor's logical layout at the largest of the outputs' scales, so that an output of that
// scale has exactly its own pixels there (its `place` is its buffer's size) and one of a smaller
// scale is enlarged to fill its place; where all outputs have one scale the picture is their
// pixels side by side. Sets each output's `scale120` and `place` and returns the picture's scale
// in 120ths (120 without outputs).
std::uint32_t place_outputs(std::vector<OutputInfo>& outputs);

class WaylandConnection {
public:
    // Connects to `display_name` (WAYLAND_DISPLAY when absent), reads the globals and the outputs
    // and starts the event thread. Fails with a description when no compositor answers there.
    static core::Result<std::unique_ptr<WaylandConnection>> open(
        std::optional<std::string> display_name = std::nullopt);
    ~WaylandConnection();
    WaylandConnection(const WaylandConnection&) = delete;
    WaylandConnection& operator=(const WaylandConnection&) = delete;

    wl_display* display() const { return m_display; }
    const std::string& display_name() const { return m_name; }
    // The globals our pieces bind; null when the compositor has none.
    wl_compositor* compositor() const { return m_compositor; }
    wl_shm* shm() const { return m_shm; }
    wl_seat* seat() const { return m_seat; }
    wl_data_device_manager* data_device_manager() const { return m_data_devices; }
    ::xdg_wm_base* wm_base() const { return m_wm_base; }
    // The wlroots compositors' layer shell (sway, Hyprland, river, labwc); null elsewhere.
    ::zwlr_layer_shell_v1* layer_shell() const { return m_layer_shell; }
    // The viewports and the fractional scales of surfaces; null where the compositor has none.
    ::wp_viewporter* viewporter() const { return m_viewporter; }
    ::wp_fractional_scale_manager_v1* fractional_scale() const { return m_fractional; }
    // Whether the compositor offers a global of that interface.
    bool has_global(std::string_view interface) const;

    // Every output the compositor described completely, in the order it announced them, placed
    // in the desktop's picture (`place_outputs`). Outputs added, removed, moved or rescaled while
    // the program runs are in the next answer.
    std::vector<OutputInfo> outputs() const;
    // The scale of the desktop's picture in 120ths (`place_outputs`).
    std::uint32_t desktop_scale120() const;
    // The wl_output of an output's global name; null when it is gone.
    wl_output* output_proxy(std::uint32_t name) const;

    // Waits (bounded) until the compositor has handled every request sent before; false when the
    // connection broke or the compositor did not answer in time.
    bool sync();
    // Sends buffered requests now.
    void flush();

    // Called on the event thread whenever the seat's capabilities change (pointer, keyboard).
    using SeatListener = std::function<void(std::uint32_t capabilities)>;
    void set_seat_listener(SeatListener listener);
    // The seat's latest capabilities (WL_SEAT_CAPABILITY_*).
    std::uint32_t seat_capabilities() const;

    // One output's state, filled by its listener on the event thread.
    struct Output;

private:
    friend struct OutputEvents;
    void watch_logical(Output& out);
    friend struct SeatEvents;
    WaylandConnection() = default;
    static void on_global(void* data, wl_registry* registry, std::uint32_t name,
                          const char* interface, std::uint32_t version);
    static void on_global_remove(void* data, wl_registry* registry, std::uint32_t name);
    void run_events();

    wl_display* m_display = nullptr;
    wl_registry* m_registry = nullptr;
    wl_compositor* m_compositor = nullptr;
    wl_shm* m_shm = nullptr;
    wl_seat* m_seat = nullptr;
    wl_data_device_manager* m_data_devices = nullptr;
    ::xdg_wm_base* m_wm_base = nullptr;
    ::zwlr_layer_shell_v1* m_layer_shell = nullptr;
    ::zxdg_output_manager_v1* m_xdg_outputs = nullptr;
    ::wp_viewporter* m_viewporter = nullptr;
    ::wp_fractional_scale_manager_v1* m_fractional = nullptr;
    std::string m_name;
    mutable std::mutex m_mutex;
    std::vector<std::unique_ptr<Output>> m_outputs;
    std::vector<std::string> m_globals;
    SeatListener m_seat_listener;
    std::uint32_t m_seat_caps = 0;
    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace zv::platform::wayland
