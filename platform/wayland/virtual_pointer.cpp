/*
 * Drives a virtual pointer of the Wayland seat, to place the seat's pointer on a pixel of the
 * desktop's picture and to turn the wheel there. Two free functions do the geometry: one converts
 * a picture pixel to the compositor's logical layout, the other picks the corner to park in. The
 * object binds the compositor's manager on an event queue of its own, creates the pointer from it,
 * and follows each action with a round trip so that the compositor has handled it before the
 * caller goes on. The connection is held by reference and must outlive the object.
 */
#include "platform/wayland/virtual_pointer.h"

#include <wayland-client.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/wayland/log.h"
#include "platform/wayland/virtual-pointer-client-protocol.h"
#include "zv-core/logger.h"

namespace zv::platform::wayland {

namespace {

// A wheel notch as a mouse's wheel reports it on Wayland: 15 units of the axis, one step.
constexpr double kAxisPerNotch = 15.0;

std::uint32_t now_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // The protocol's timestamps are 32-bit milliseconds, so the value wraps after about 49.7 days
    // of the clock. 12 s and 345678901 ns give 12345.
    return static_cast<std::uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

// An output's place in the compositor's logical layout.
Rect logical_rect(const OutputInfo& o) {
    // Without a known logical size the pixel size divided by the scale is used: 3840x2160 at scale
    // 2 becomes 1920x1080. A scale below 1 counts as 1, which also rules out a division by zero.
    if (o.logical.w > 0 && o.logical.h > 0) return o.logical;
    const std::int32_t scale = std::max(o.scale, 1);
    return Rect{o.x, o.y, o.width / scale, o.height / scale};
}

struct Bind {
    ::zwlr_virtual_pointer_manager_v1* manager = nullptr;
};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
               std::uint32_t) {
    auto& b = *static_cast<Bind*>(data);
    // The first matching global is kept and later ones are ignored. It is bound at version 1,
    // which has all the requests used here.
    if (b.manager || std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) != 0)
        return;
    b.manager = static_cast<::zwlr_virtual_pointer_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
}
// Does nothing, but must exist: libwayland aborts when an event arrives for an empty listener
// slot.
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener = {on_global, on_global_remove};

}  // namespace

std::optional<PointerPlace> pointer_place(const std::vector<OutputInfo>& outputs, Point at) {
    // The box around all usable outputs has to be complete before any point is converted, since
    // its corner is the origin and its size the extent. Outputs without a size are skipped in both
    // passes.
    std::optional<Rect> bounds;
    for (const OutputInfo& o : outputs) {
        const Rect r = logical_rect(o);
        if (r.w <= 0 || r.h <= 0) continue;
        bounds = bounds ? core::rect_from_edges(std::min(bounds->left(), r.left()),
                                                std::min(bounds->top(), r.top()),
                                                std::max(bounds->right(), r.right()),
                                                std::max(bounds->bottom(), r.bottom()))
                        : r;
    }
    if (!bounds) return std::nullopt;
    for (const OutputInfo& o : outputs) {
        // An output that has no place in the picture yet is taken to lie at its own position with
        // its pixel size.
        const Rect place = o.place.w > 0 ? o.place : Rect{o.x, o.y, o.width, o.height};
        const Rect logical = logical_rect(o);
        if (place.w <= 0 || place.h <= 0 || logical.w <= 0 || logical.h <= 0) continue;
        if (!place.contains(at)) continue;
        // Scales the offset inside the output from picture pixels to logical units, in 64 bits so
        // the product cannot overflow. Say an output has its place at 1920,0 with 3840x2160 pixels
        // and its logical rectangle at 1920,0 with 1920x1080, right of a 1920x1080 one at 0,0. The
        // point 3840,1080 then becomes 2880,540 in an extent of 3840x1080. Subtracting the box's
        // corner keeps the result from going negative when outputs lie left of or above the
        // origin.
        const std::int64_t lx =
            logical.x + (std::int64_t{at.x} - place.x) * logical.w / place.w - bounds->x;
        const std::int64_t ly =
            logical.y + (std::int64_t{at.y} - place.y) * logical.h / place.h - bounds->y;
        return PointerPlace{static_cast<std::uint32_t>(lx), static_cast<std::uint32_t>(ly),
                            static_cast<std::uint32_t>(bounds->w),
                            static_cast<std::uint32_t>(bounds->h)};
    }
    return std::nullopt;
}

std::optional<Point> pointer_corner(const std::vector<OutputInfo>& outputs) {
    std::optional<Rect> best;
    for (const OutputInfo& o : outputs) {
        const Rect place = o.place.w > 0 ? o.place : Rect{o.x, o.y, o.width, o.height};
        if (place.w <= 0 || place.h <= 0) continue;
        // Compares the sums of the right and bottom edges; on a tie the earlier output stays.
        if (!best || place.right() + place.bottom() > best->right() + best->bottom()) best = place;
    }
    if (!best) return std::nullopt;
    // The edges lie one past the last pixel. An output at 1920,0 of 2560x1440 gives 4479,1439.
    return Point{static_cast<std::int32_t>(best->right() - 1),
                 static_cast<std::int32_t>(best->bottom() - 1)};
}

std::unique_ptr<VirtualPointer> VirtualPointer::open(WaylandConnection& conn) {
    if (!conn.seat() || !conn.has_global(zwlr_virtual_pointer_manager_v1_interface.name))
        return nullptr;
    std::unique_ptr<VirtualPointer> p(new VirtualPointer(conn));
    p->m_queue = wl_display_create_queue(conn.display());
    // The wrapper lets the registry start out on the private queue, and the objects made from it
    // inherit that queue. Without it their events would land on the default queue, where the round
    // trips here would not dispatch them.
    p->m_display_wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(conn.display()));
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(p->m_display_wrapper), p->m_queue);
    p->m_registry = wl_display_get_registry(p->m_display_wrapper);
    Bind bind;
    wl_registry_add_listener(p->m_registry, &kRegistryListener, &bind);
    // One round trip is enough for the registry to announce its globals, so the manager is bound
    // by now or not at all. On the early returns the destructor releases whatever exists already.
    if (wl_display_roundtrip_queue(conn.display(), p->m_queue) < 0 || !bind.manager) {
        core::log_warn(kLogTarget, "virtual pointer: the compositor's global could not be bound");
        return nullptr;
    }
    p->m_manager = bind.manager;
    p->m_pointer =
        zwlr_virtual_pointer_manager_v1_create_virtual_pointer(p->m_manager, conn.seat());
    if (!p->m_pointer) return nullptr;
    p->settle();
    core::log_info(kLogTarget, "virtual pointer: the wheel turns through the seat's own pointer");
    return p;
}

VirtualPointer::~VirtualPointer() {
    // Objects go in the reverse order of their creation, each only if it was made, and the queue
    // goes last because no proxy may still be attached to it.
    if (m_pointer) zwlr_virtual_pointer_v1_destroy(m_pointer);
    if (m_manager) zwlr_virtual_pointer_manager_v1_destroy(m_manager);
    if (m_registry) wl_registry_destroy(m_registry);
    if (m_display_wrapper) wl_proxy_wrapper_destroy(m_display_wrapper);
    if (m_queue) {
        // The destroy requests are only buffered until now; the flush sends them without waiting
        // for an answer.
        wl_display_flush(m_conn.display());
        wl_event_queue_destroy(m_queue);
    }
}

void VirtualPointer::settle() {
    // A failure is only logged, so callers carry on as if the action had been handled.
    if (wl_display_roundtrip_queue(m_conn.display(), m_queue) < 0)
        core::log_warn(kLogTarget, "virtual pointer: the compositor did not answer");
}

bool VirtualPointer::move_to(Point at) {
    const auto place = pointer_place(m_conn.outputs(), at);
    if (!place) return false;
    zwlr_virtual_pointer_v1_motion_absolute(m_pointer, now_ms(), place->x, place->y, place->width,
                                            place->height);
    // The frame closes the group of events; compositors may hold back the motion until it arrives.
    zwlr_virtual_pointer_v1_frame(m_pointer);
    settle();
    return true;
}

void VirtualPointer::park() {
    if (const auto corner = pointer_corner(m_conn.outputs())) move_to(*corner);
}

void VirtualPointer::wheel(std::int32_t delta, bool horizontal) {
    // The division drops any part of a notch, in both directions, and nothing is carried over to
    // the next call. Less than one whole notch sends nothing.
    const std::int32_t notches = delta / kWheelNotch;
    if (notches == 0) return;
    // The wheel turned away from the user scrolls up, which is the axis's negative direction;
    // tilted right is its positive one.
    const std::int32_t steps = horizontal ? notches : -notches;
    const std::uint32_t axis =
        horizontal ? WL_POINTER_AXIS_HORIZONTAL_SCROLL : WL_POINTER_AXIS_VERTICAL_SCROLL;
    zwlr_virtual_pointer_v1_axis_source(m_pointer, WL_POINTER_AXIS_SOURCE_WHEEL);
    // Sends the distance and the step count together and with the same sign. Two notches up give
    // -2 steps and -30 units, two notches to the right give 2 and 30.
    zwlr_virtual_pointer_v1_axis_discrete(m_pointer, now_ms(), axis,
                                          wl_fixed_from_double(steps * kAxisPerNotch), steps);
    zwlr_virtual_pointer_v1_frame(m_pointer);
    settle();
}

}  // namespace zv::platform::wayland
