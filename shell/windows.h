#pragma once
// The page windows: a registry by label of what each window is (page address, title, sizes,
// position, flags) and where it is (monitor and scale). Positions and sizes are kept in physical
// pixels; requests may come in logical units and are scaled by the window's monitor.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zv-core/error.h"
#include "zv-core/geometry.h"

namespace zv::shell {

// The product name every window carries as its first title.
inline constexpr std::string_view kDefaultWindowTitle = "Zarvelle";

struct MonitorInfo {
    std::string name;
    core::Rect bounds;     // physical pixels
    core::Rect work_area;  // physical pixels
    double scale = 1.0;
    bool primary = false;
    bool operator==(const MonitorInfo&) const = default;
};

enum class Units { Logical, Physical };

struct Size {
    double width = 0;
    double height = 0;
    Units units = Units::Logical;
};

struct Position {
    double x = 0;
    double y = 0;
    Units units = Units::Logical;
};

// What a window manager's frame (title bar and borders) is taken to add to a decorated window's
// inner size, logical pixels, when a new window is fitted into the work area.
inline constexpr Size kFrameAllowance{16, 48};

// How a window is built.
struct WindowSpec {
    std::string label;
    std::string page;  // page address relative to the pages' root: "index.html#history"
    std::string title = std::string(kDefaultWindowTitle);
    Size inner_size{800, 600};
    std::optional<Size> min_inner_size;
    std::optional<Position> position;    // none: centred on the monitor's work area
    std::optional<std::size_t> monitor;  // none: the primary monitor
    bool visible = true;
    bool focused = true;
    bool resizable = true;
    bool decorations = true;
    bool maximizable = true;
    bool shadow = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool excluded_from_capture = false;  // left out of screenshots
    // Hidden, the window stays on the screen with nothing of it shown (an empty shape, clicks
    // going through) where the window engine can do so: its page keeps painting, and a show is
    // only the shape given back, with no page paint to wait for.
    bool painted_while_hidden = false;
    std::string theme;  // "dark", "light", or empty for the system's
};

// A change of a window's frame and behaviour; each member left empty stays as it is.
struct WindowStyle {
    std::optional<bool> decorations;
    std::optional<bool> resizable;
    std::optional<bool> maximizable;
    std::optional<bool> maximized;
    std::optional<bool> shadow;
    std::optional<bool> excluded_from_capture;
};

// What a window is now.
struct WindowInfo {
    std::string label;
    std::string page;
    std::string title;
    core::Point position;               // outer top-left, physical
    std::int32_t inner_width = 0;       // physical
    std::int32_t inner_height = 0;      // physical
    std::int32_t min_inner_width = 0;   // physical; 0 for none
    std::int32_t min_inner_height = 0;  // physical; 0 for none
    bool visible = true;
    bool minimized = false;
    bool maximized = false;
    bool focused = false;
    bool resizable = true;
    bool decorations = true;
    bool maximizable = true;
    bool shadow = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool excluded_from_capture = false;
    bool painted_while_hidden = false;
    std::string theme;
    std::size_t monitor = 0;  // index into the monitor list
    double scale = 1.0;       // that monitor's scale
};

// The single monitor assumed when nobody has told the shell about the real ones.
std::vector<MonitorInfo> default_monitors();

// Thread-safe registry of the open windows, in creation order.
class WindowRegistry {
public:
    explicit WindowRegistry(std::vector<MonitorInfo> monitors = default_monitors());

    void set_monitors(std::vector<MonitorInfo> monitors);
    std::vector<MonitorInfo> monitors() const;

    // Adds a window built from its description; fails when the label is empty or already taken.
    core::Result<WindowInfo> create(const WindowSpec& spec);
    // Removes the window; false when there was none.
    bool remove(const std::string& label);

    std::optional<WindowInfo> get(const std::string& label) const;
    bool exists(const std::string& label) const;
    std::vector<std::string> labels() const;
    std::size_t size() const;

    // Each change answers the window as it is afterwards, or an error when there is none.
    core::Result<WindowInfo> set_visible(const std::string& label, bool visible);
    core::Result<WindowInfo> set_minimized(const std::string& label, bool minimized);
    core::Result<WindowInfo> set_focused(const std::string& label);  // unfocuses the others
    core::Result<WindowInfo> set_title(const std::string& label, std::string title);
    core::Result<WindowInfo> set_page(const std::string& label, std::string page);
    core::Result<WindowInfo> set_inner_size(const std::string& label, Size size);
    core::Result<WindowInfo> set_min_inner_size(const std::string& label, std::optional<Size> size);
    core::Result<WindowInfo> set_position(const std::string& label, Position position);
    core::Result<WindowInfo> set_always_on_top(const std::string& label, bool on);
    core::Result<WindowInfo> set_skip_taskbar(const std::string& label, bool on);
    core::Result<WindowInfo> set_theme(const std::string& label, std::string theme);
    core::Result<WindowInfo> set_style(const std::string& label, const WindowStyle& style);
    // Records where the window really is (moved or resized by the user or the window manager):
    // outer top-left and inner size, physical, taken as they are.
    core::Result<WindowInfo> record_geometry(const std::string& label, core::Point position,
                                             std::int32_t inner_width, std::int32_t inner_height);

    // The monitor holding the window's centre, else the nearest one.
    std::optional<MonitorInfo> current_monitor(const std::string& label) const;

private:
    template <typename Fn>
    core::Result<WindowInfo> change(const std::string& label, Fn&& fn);
    std::size_t monitor_of(const WindowInfo& w) const;  // m_lock held
    std::int32_t to_physical(double value, Units units, double scale) const;
    void place(WindowInfo& w);  // m_lock held; keeps monitor and scale in step with position

    mutable std::mutex m_lock;
    std::vector<MonitorInfo> m_monitors;
    std::vector<WindowInfo> m_windows;  // creation order
};

}  // namespace zv::shell
