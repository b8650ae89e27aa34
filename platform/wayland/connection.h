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

namespace zv::platform::wayland {

// One output as the compositor describes it, in the compositor's layout coordinates.
struct OutputInfo {
    std::uint32_t name = 0;  // the registry's global name
    std::string device;      // the output's own name ("HEADLESS-1", "DP-1"), or its global name
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;  // the current mode, in pixels
    std::int32_t height = 0;
    std::int32_t scale = 1;
    std::int32_t transform = 0;  // wl_output_transform: how the output is turned
    bool done = false;           // the compositor sent its whole description
};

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
    // Whether the compositor offers a global of that interface.
    bool has_global(std::string_view interface) const;

    // Every output the compositor described completely, in the order it announced them.
    std::vector<OutputInfo> outputs() const;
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
