#pragma once
// The wheel a scrolling capture turns on a wlroots compositor (sway, Hyprland, river, labwc),
// which takes another program's input only from a pointer device of its own making: a virtual
// pointer of the seat (zwlr_virtual_pointer_v1). It moves the seat's pointer over a point of the
// desktop's picture, and turns the wheel there as a mouse's wheel turns, a notch at a time; the
// window under the pointer scrolls. Between turns it can keep the pointer in the desktop's
// bottom-right corner, its picture off the screen: a compositor that draws the pointer into the
// screen's pixels itself (a software pointer, as a headless or virtual machine's) puts it into
// its screen copy whatever the copy asks. Elsewhere (GNOME, KDE) nothing is made.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/types.h"
#include "platform/wayland/connection.h"

struct wl_event_queue;
struct wl_registry;
struct zwlr_virtual_pointer_manager_v1;
struct zwlr_virtual_pointer_v1;

namespace zv::platform::wayland {

// Where the virtual pointer's absolute motion takes a point of the desktop's picture: the point
// of the compositor's logical layout inside the output whose pixels hold it, counted from the
// layout's top-left corner, with the layout's size as the motion's extent. Absent where no output
// holds the point.
struct PointerPlace {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PointerPlace&) const = default;
};
std::optional<PointerPlace> pointer_place(const std::vector<OutputInfo>& outputs, Point at);
// The pixel of the desktop's picture where the pointer shows least: the bottom-right one of the
// output whose place reaches furthest right and down; absent without outputs.
std::optional<Point> pointer_corner(const std::vector<OutputInfo>& outputs);

class VirtualPointer {
public:
    // The seat's virtual pointer; null where the compositor offers none (or has no seat).
    static std::unique_ptr<VirtualPointer> open(WaylandConnection& conn);
    ~VirtualPointer();
    VirtualPointer(const VirtualPointer&) = delete;
    VirtualPointer& operator=(const VirtualPointer&) = delete;

    // Moves the seat's pointer to `at` of the desktop's picture; false where no output shows it.
    bool move_to(Point at);
    // Moves the pointer to the bottom-right pixel of the output that reaches furthest right and
    // down, where only its tip shows.
    void park();
    // Turns the wheel at the pointer by `delta` (kWheelNotch a notch; positive is away from the
    // user, up the page, or to the right when `horizontal`), and waits (bounded) until the
    // compositor has handled it.
    void wheel(std::int32_t delta, bool horizontal);

private:
    explicit VirtualPointer(WaylandConnection& conn) : m_conn(conn) {}
    // Sends what was asked and waits (bounded) until the compositor has handled it.
    void settle();

    WaylandConnection& m_conn;
    wl_event_queue* m_queue = nullptr;
    wl_display* m_display_wrapper = nullptr;
    wl_registry* m_registry = nullptr;
    ::zwlr_virtual_pointer_manager_v1* m_manager = nullptr;
    ::zwlr_virtual_pointer_v1* m_pointer = nullptr;
};

}  // namespace zv::platform::wayland
