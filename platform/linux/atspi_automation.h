#pragma once
// Other programs' element trees, through the accessibility bus (AT-SPI2): the application of a
// window is found by the window's process among the applications the accessibility registry
// lists, the window's element is that application's frame over the window, and every element
// below it is an accessible object with its extents in screen coordinates. Where the desktop may
// not tell programs where their windows are (Wayland), an application's extents are believed only
// when its frame lies where the compositor shows the window.
//
// The bus is spoken to directly over a private D-Bus connection of this object (GDBus), not
// through libatspi: libatspi keeps process-wide state that its messages update on the window
// engine's main loop, and GTK's own accessibility bridge in this process shares it, so its calls
// are not safe from the element worker's thread. GDBus connections may be used from any thread.
//
// The bus is found as the desktop announces it: AT_SPI_BUS_ADDRESS, else the display's own
// announcement (the X root window's AT_SPI_BUS property), else org.a11y.Bus on the session bus
// (which starts the bus launcher where it is installed). Without one, `available` answers false and
// nothing else is asked. Each element's children are read with their extents in one round of calls
// (sent together, answered together), so a level costs one round trip, not one per child.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/automation.h"
#include "platform/windows.h"

typedef struct _GDBusConnection GDBusConnection;

namespace zv::platform::linux_os {

// How long one call to the bus may take before it counts as failed.
inline constexpr int kAccessibilityCallLimitMs = 500;
// How long finding the bus may take (the session bus may start its launcher first).
inline constexpr int kAccessibilityBusLookupMs = 5000;
// The children of one element whose extents are read along with them; further children's
// extents are read one by one when asked for.
inline constexpr std::size_t kAccessibilityReadAlong = 400;

class AtspiAutomation final : public Automation {
public:
    struct Options {
        // The bus address the display announces; empty or absent where it announces none.
        std::function<std::optional<std::string>()> display_bus_address;
        // Whether an application's frame counts only when it covers most of the window's
        // rectangle (its extents are then known to be on the screen).
        bool frame_must_cover_window = false;
        std::string_view log_target;
    };
    // `windows` gives a window's rectangle and process.
    AtspiAutomation(Windows& windows, Options options);
    ~AtspiAutomation() override;
    AtspiAutomation(const AtspiAutomation&) = delete;
    AtspiAutomation& operator=(const AtspiAutomation&) = delete;

    // Connects to the accessibility bus when not connected (again after it went away).
    bool available() override;
    std::optional<ElementRef> element_for_window(WindowId w) override;
    std::optional<std::vector<ElementRef>> children(ElementRef e) override;
    std::optional<Edges> bounds(ElementRef e) override;
    bool refresh(ElementRef e) override;

    // The bus address found for the accessibility bus, empty when none (for the log and tests).
    std::string bus_address();

private:
    struct Object {
        std::string bus;   // the application's name on the bus
        std::string path;  // the object's path in it
    };
    struct Node {
        Object object;
        std::optional<Edges> bounds;
        bool bounds_read = false;
        std::optional<std::vector<std::uint64_t>> children;  // once read
    };

    // A reference to the connection, made when needed; null when there is no bus.
    GDBusConnection* connection();
    std::optional<std::string> find_bus_address();
    // The process ids of the bus names, asked for those not known yet.
    std::vector<std::uint32_t> process_ids(GDBusConnection* bus,
                                           const std::vector<std::string>& names);
    ElementRef add_node(Object object, std::optional<Edges> bounds, bool bounds_read);
    // The object's children and, `with_extents`, the first ones' extents; none when the call
    // fails.
    std::optional<std::vector<std::pair<Object, std::optional<Edges>>>> read_children(
        GDBusConnection* bus, const Object& object, bool with_extents);

    Windows& m_windows;
    Options m_options;
    std::mutex m_mutex;
    GDBusConnection* m_bus = nullptr;
    std::string m_address;
    bool m_logged_missing = false;
    std::map<std::string, std::uint32_t> m_pids;  // unique bus names are never reused
    std::map<std::uint64_t, Node> m_nodes;
    std::uint64_t m_next = 1;
};

}  // namespace zv::platform::linux_os
