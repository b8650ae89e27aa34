/*
 * Connects to a compositor, binds the globals the program uses, and keeps its outputs and seat
 * capabilities up to date. `open` runs two round trips on the calling thread and then starts the
 * event thread, which dispatches the default queue until the destructor stops it. Output events
 * gather in a `pending` description that is copied to `info` when complete; `m_mutex` guards that
 * copy, the output list, the interface names and the seat state. Readers get copies, laid out in
 * one picture by `place_outputs`. `sync` waits on an event queue of its own, apart from the event
 * thread's.
 */
#include "platform/wayland/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/wayland/fractional-scale-v1-client-protocol.h"
#include "platform/wayland/layer-shell-client-protocol.h"
#include "platform/wayland/log.h"
#include "platform/wayland/viewporter-client-protocol.h"
#include "platform/wayland/xdg-output-unstable-v1-client-protocol.h"
#include "platform/wayland/xdg-shell-client-protocol.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::platform::wayland {

namespace {

// How long `sync` waits for the compositor: far beyond any answer a live compositor gives, so
// that only a hung one reaches it.
constexpr auto kSyncBound = std::chrono::seconds(10);

// The compositor may take a client that leaves pings unanswered for hung, so the answer goes out
// from the dispatching thread at once.
void on_wm_base_ping(void*, xdg_wm_base* base, std::uint32_t serial) {
    xdg_wm_base_pong(base, serial);
}
const xdg_wm_base_listener kWmBaseListener = {on_wm_base_ping};

}  // namespace

// `pending` is written by the listeners alone, without the lock; `info` is what other threads read
// under `m_mutex`. The listeners hold this object's address, so it must stay put while its proxies
// live; the list therefore stores pointers, not objects.
struct WaylandConnection::Output {
    WaylandConnection* owner = nullptr;
    wl_output* proxy = nullptr;
    zxdg_output_v1* logical = nullptr;
    OutputInfo info;
    OutputInfo pending;
};

// Two passes, because no place can be computed before the largest scale is known. Example:
// 3840x2160 pixels shown as 2560x1440 logical give 180; a 1920x1080 output of scale 120 at logical
// x 2560 is then placed at x 3840 and enlarged to 2880x1620.
std::uint32_t place_outputs(std::vector<OutputInfo>& outputs) {
    // The picture's scale never falls below 120, even with no outputs or with outputs that are all
    // scaled below 1.
    std::uint32_t top = 120;
    for (auto& o : outputs) {
        // The odd transform values are the quarter turns, flipped or not. The mode is told
        // unturned, so width and height swap to match the logical size.
        const bool quarter = (o.transform & 1) != 0;
        const std::int64_t pw = quarter ? o.height : o.width, ph = quarter ? o.width : o.height;
        const std::int32_t whole = std::max(o.scale, 1);
        // Without a logical size from xdg-output, the core position and the pixels over the whole
        // scale stand in; `max` above keeps a scale of 0 from dividing by zero.
        if (o.logical.w <= 0 || o.logical.h <= 0) {
            o.logical = Rect{o.x, o.y, static_cast<std::int32_t>(pw / whole),
                             static_cast<std::int32_t>(ph / whole)};
        }
        // The compositor counts the logical size from the pixels (rounded down), so the pixels
        // over it, to the nearest 120th, give the scale back.
        const std::int64_t lw = std::max(o.logical.w, 1);
        // Adding half the divisor rounds to nearest: 2560 pixels over 1706 logical give (307200 +
        // 853) / 1706 = 180, a scale of 1.5. The lower bound of 1 keeps the scale from becoming
        // zero.
        o.scale120 =
            static_cast<std::uint32_t>(std::max<std::int64_t>((pw * 120 + lw / 2) / lw, 1));
        top = std::max(top, o.scale120);
    }
    // Rounds halves away from zero on both sides, since plain integer division would treat outputs
    // left of or above the origin differently: at 180, logical 1 becomes 2 and -1 becomes -2. The
    // product is taken in 64 bits so that it cannot overflow.
    const auto at = [top](std::int64_t logical) {
        const std::int64_t v = logical * top;
        return static_cast<std::int32_t>(v >= 0 ? (v + 60) / 120 : -((-v + 60) / 120));
    };
    for (auto& o : outputs) {
        const bool quarter = (o.transform & 1) != 0;
        const std::int32_t pw = quarter ? o.height : o.width, ph = quarter ? o.width : o.height;
        const std::int32_t x = at(o.logical.x), y = at(o.logical.y);
        // The pixel size is used directly, because scaling the rounded logical size back can lose
        // a pixel: 1706 at 180 gives 2559, not 2560.
        if (o.scale120 == top) {
            o.place = Rect{x, y, pw, ph};
        } else {
            // Both edges are converted rather than the size, so two outputs placed this way that
            // share a logical edge get the same coordinate for it, with no gap or overlap from
            // rounding.
            o.place = core::rect_from_edges(x, y, at(std::int64_t{o.logical.x} + o.logical.w),
                                            at(std::int64_t{o.logical.y} + o.logical.h));
        }
    }
    return top;
}

namespace {

void output_geometry(void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t,
                     std::int32_t, std::int32_t, const char*, const char*, std::int32_t transform) {
    auto* o = static_cast<WaylandConnection::Output*>(data);
    o->pending.x = x;
    o->pending.y = y;
    o->pending.transform = transform;
}
void output_mode(void* data, wl_output*, std::uint32_t flags, std::int32_t width,
                 std::int32_t height, std::int32_t) {
    // A compositor may also list modes that are not in use; those must not overwrite the current
    // size.
    if ((flags & WL_OUTPUT_MODE_CURRENT) == 0) return;
    auto* o = static_cast<WaylandConnection::Output*>(data);
    o->pending.width = width;
    o->pending.height = height;
}
void output_scale(void* data, wl_output*, std::int32_t factor) {
    static_cast<WaylandConnection::Output*>(data)->pending.scale = factor;
}
// Sent from wl_output version 4 on; with older ones `device` keeps the global's number that
// `on_global` put there.
void output_name(void* data, wl_output*, const char* name) {
    static_cast<WaylandConnection::Output*>(data)->pending.device = name;
}
// The empty handler is needed: libwayland aborts the program when an event arrives whose listener
// entry is null.
void output_description(void*, wl_output*, const char*) {}

}  // namespace

// The output's listener needs the connection's lock, so `done` is a member-reaching function.
struct OutputEvents {
    // Publishes the whole description in one step, so a reader never sees a new position with an
    // old size. `pending` keeps its values afterwards, so a later change needs to send only the
    // fields that differ.
    static void done(void* data, wl_output*) {
        auto* o = static_cast<WaylandConnection::Output*>(data);
        std::lock_guard lock(o->owner->m_mutex);
        const bool first = !o->info.done;
        o->pending.done = true;
        o->info = o->pending;
        // Said once per output, so that what the program knows of the layout can be followed.
        if (first)
            core::log_info(kLogTarget, "output {}: {}x{} at {},{}, scale {}", o->info.device,
                           o->info.width, o->info.height, o->info.x, o->info.y, o->info.scale);
    }
    // Before version 3 xdg-output ends its own description; from it on, wl_output's `done` does.
    static void logical_done(void* data, zxdg_output_v1* proxy) {
        auto* o = static_cast<WaylandConnection::Output*>(data);
        // Under the older versions only the logical rectangle is taken over; core fields still
        // being collected wait in `pending` for wl_output's `done`.
        if (zxdg_output_v1_get_version(proxy) >= 3) return;
        std::lock_guard lock(o->owner->m_mutex);
        o->info.logical = o->pending.logical;
    }
};

namespace {

const wl_output_listener kOutputListener = {output_geometry, output_mode, OutputEvents::done,
                                            output_scale,    output_name, output_description};

void logical_position(void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
    auto* o = static_cast<WaylandConnection::Output*>(data);
    o->pending.logical.x = x;
    o->pending.logical.y = y;
}
void logical_size(void* data, zxdg_output_v1*, std::int32_t w, std::int32_t h) {
    auto* o = static_cast<WaylandConnection::Output*>(data);
    o->pending.logical.w = w;
    o->pending.logical.h = h;
}
void logical_name(void*, zxdg_output_v1*, const char*) {}
void logical_description(void*, zxdg_output_v1*, const char*) {}

}  // namespace

namespace {
const zxdg_output_v1_listener kLogicalListener = {
    logical_position, logical_size, OutputEvents::logical_done, logical_name, logical_description};
}  // namespace

// The registry may announce the xdg-output manager before or after an output, so both branches of
// `on_global` call this and whichever comes second takes effect. The callers hold `m_mutex`, which
// is not recursive, so it must not be locked here.
void WaylandConnection::watch_logical(Output& out) {
    if (!m_xdg_outputs || out.logical) return;
    out.logical = zxdg_output_manager_v1_get_xdg_output(m_xdg_outputs, out.proxy);
    zxdg_output_v1_add_listener(out.logical, &kLogicalListener, &out);
}

namespace {

void seat_capabilities(void* data, wl_seat*, std::uint32_t caps);
void seat_name(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeatListener = {seat_capabilities, seat_name};

}  // namespace

struct SeatEvents {
    static void capabilities(WaylandConnection& c, std::uint32_t caps) {
        WaylandConnection::SeatListener listener;
        {
            std::lock_guard lock(c.m_mutex);
            c.m_seat_caps = caps;
            listener = c.m_seat_listener;
        }
        // Called on a copy with the lock released, so that the listener may itself call
        // `seat_capabilities` or `set_seat_listener` without deadlocking.
        if (listener) listener(caps);
    }
};

namespace {
void seat_capabilities(void* data, wl_seat*, std::uint32_t caps) {
    SeatEvents::capabilities(*static_cast<WaylandConnection*>(data), caps);
}
}  // namespace

// Runs on the thread in `open` at first and on the event thread later. Apart from outputs, only
// the first global of an interface is bound. The version is the lower of what the compositor
// offers and what this code handles, since binding above the offer is a protocol error: a seat
// offered at 9 is bound at 5, one offered at 3 at 3.
void WaylandConnection::on_global(void* data, wl_registry* registry, std::uint32_t name,
                                  const char* interface, std::uint32_t version) {
    auto& c = *static_cast<WaylandConnection*>(data);
    const std::string_view iface(interface);
    {
        std::lock_guard lock(c.m_mutex);
        // Recorded whether or not it is bound below, as `has_global` also answers for interfaces
        // that are not bound here.
        c.m_globals.emplace_back(iface);
    }
    if (iface == wl_compositor_interface.name && !c.m_compositor) {
        c.m_compositor = static_cast<wl_compositor*>(
            wl_registry_bind(registry, name, &wl_compositor_interface, std::min(version, 4u)));
    } else if (iface == wl_shm_interface.name && !c.m_shm) {
        c.m_shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    } else if (iface == wl_seat_interface.name && !c.m_seat) {
        c.m_seat = static_cast<wl_seat*>(
            wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 5u)));
        wl_seat_add_listener(c.m_seat, &kSeatListener, &c);
    } else if (iface == wl_data_device_manager_interface.name && !c.m_data_devices) {
        c.m_data_devices = static_cast<wl_data_device_manager*>(wl_registry_bind(
            registry, name, &wl_data_device_manager_interface, std::min(version, 3u)));
    } else if (iface == xdg_wm_base_interface.name && !c.m_wm_base) {
        c.m_wm_base =
            static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
        xdg_wm_base_add_listener(c.m_wm_base, &kWmBaseListener, &c);
    } else if (iface == zwlr_layer_shell_v1_interface.name && !c.m_layer_shell) {
        c.m_layer_shell = static_cast<zwlr_layer_shell_v1*>(wl_registry_bind(
            registry, name, &zwlr_layer_shell_v1_interface, std::min(version, 3u)));
    } else if (iface == zxdg_output_manager_v1_interface.name && !c.m_xdg_outputs) {
        c.m_xdg_outputs = static_cast<zxdg_output_manager_v1*>(wl_registry_bind(
            registry, name, &zxdg_output_manager_v1_interface, std::min(version, 3u)));
        std::lock_guard lock(c.m_mutex);
        // Catches up on the outputs announced before the manager.
        for (auto& o : c.m_outputs) c.watch_logical(*o);
    } else if (iface == wp_viewporter_interface.name && !c.m_viewporter) {
        c.m_viewporter = static_cast<wp_viewporter*>(
            wl_registry_bind(registry, name, &wp_viewporter_interface, 1));
    } else if (iface == wp_fractional_scale_manager_v1_interface.name && !c.m_fractional) {
        c.m_fractional = static_cast<wp_fractional_scale_manager_v1*>(
            wl_registry_bind(registry, name, &wp_fractional_scale_manager_v1_interface, 1));
    } else if (iface == wl_output_interface.name) {
        auto out = std::make_unique<Output>();
        out->owner = &c;
        // The name goes into both descriptions: `done` overwrites `info` with `pending`, and
        // `on_global_remove` finds the output by `info.name`, possibly before any `done`.
        out->info.name = out->pending.name = name;
        out->pending.device = std::to_string(name);
        out->proxy = static_cast<wl_output*>(
            wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 4u)));
        wl_output_add_listener(out->proxy, &kOutputListener, out.get());
        std::lock_guard lock(c.m_mutex);
        c.watch_logical(*out);
        // Moving the pointer leaves the object where it is, so the address given to the listeners
        // stays valid.
        c.m_outputs.push_back(std::move(out));
    }
}

// The name may belong to any kind of global; one that is not an output is ignored. The output
// leaves the list under the lock, and its proxies are destroyed before `gone` frees the object
// their listeners point to.
void WaylandConnection::on_global_remove(void* data, wl_registry*, std::uint32_t name) {
    auto& c = *static_cast<WaylandConnection*>(data);
    std::unique_ptr<Output> gone;
    {
        std::lock_guard lock(c.m_mutex);
        auto it =
            std::ranges::find_if(c.m_outputs, [&](const auto& o) { return o->info.name == name; });
        if (it == c.m_outputs.end()) return;
        gone = std::move(*it);
        c.m_outputs.erase(it);
    }
    if (gone->logical) zxdg_output_v1_destroy(gone->logical);
    wl_output_destroy(gone->proxy);
}

core::Result<std::unique_ptr<WaylandConnection>> WaylandConnection::open(
    std::optional<std::string> display_name) {
    std::string name = display_name.value_or("");
    // An empty name given by the caller counts as absent and falls back to the environment too.
    if (name.empty()) {
        const char* env = std::getenv("WAYLAND_DISPLAY");
        name = env ? env : "";
    }
    if (name.empty()) return core::fail(core::CoreError::other("WAYLAND_DISPLAY is not set"));
    wl_display* display = wl_display_connect(name.c_str());
    if (!display) {
        return core::fail(
            core::CoreError::other(fmt::format("no Wayland compositor answers at {}", name)));
    }
    // From here on each early return runs the destructor, which copes with a half-built
    // connection: null proxies, pipe ends of -1 and a thread that was never started.
    std::unique_ptr<WaylandConnection> c(new WaylandConnection());
    c->m_display = display;
    c->m_name = name;
    c->m_registry = wl_display_get_registry(display);
    static const wl_registry_listener listener = {&WaylandConnection::on_global,
                                                  &WaylandConnection::on_global_remove};
    wl_registry_add_listener(c->m_registry, &listener, c.get());
    // Two round trips: the globals, then what the bound globals (outputs, seat) send at once.
    if (wl_display_roundtrip(display) < 0 || wl_display_roundtrip(display) < 0) {
        return core::fail(core::CoreError::other(
            fmt::format("the Wayland compositor at {} broke the connection", name)));
    }
    if (!c->m_compositor || !c->m_shm) {
        return core::fail(core::CoreError::other(
            fmt::format("the Wayland compositor at {} offers no shared-memory "
                        "surfaces",
                        name)));
    }
    if (::pipe2(c->m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        return core::fail(core::CoreError::other(fmt::format("pipe: {}", std::strerror(errno))));
    }
    // Started last, so that the round trips above do not compete with it for the default queue.
    // The raw pointer holds because the destructor joins the thread.
    c->m_thread = std::thread([raw = c.get()] { raw->run_events(); });
    return c;
}

WaylandConnection::~WaylandConnection() {
    // The flag must be set before the byte is written, so that the loop, once woken from its
    // unbounded poll, finds it set.
    m_stop = true;
    if (m_wake[1] >= 0) {
        const char b = 1;
        (void)!::write(m_wake[1], &b, 1);
    }
    // The thread has to end before the proxies, the display and the pipe it uses are released
    // below.
    if (m_thread.joinable()) m_thread.join();
    for (auto& o : m_outputs) {
        if (o->logical) zxdg_output_v1_destroy(o->logical);
        wl_output_destroy(o->proxy);
    }
    if (m_xdg_outputs) zxdg_output_manager_v1_destroy(m_xdg_outputs);
    if (m_viewporter) wp_viewporter_destroy(m_viewporter);
    if (m_fractional) wp_fractional_scale_manager_v1_destroy(m_fractional);
    if (m_layer_shell) {
        // The destroy request exists only from version 3 on; for an older one just the client's
        // proxy is freed.
        if (zwlr_layer_shell_v1_get_version(m_layer_shell) >= 3) {
            zwlr_layer_shell_v1_destroy(m_layer_shell);
        } else {
            wl_proxy_destroy(reinterpret_cast<wl_proxy*>(m_layer_shell));
        }
    }
    if (m_wm_base) xdg_wm_base_destroy(m_wm_base);
    if (m_data_devices) wl_data_device_manager_destroy(m_data_devices);
    if (m_seat) wl_seat_destroy(m_seat);
    if (m_shm) wl_shm_destroy(m_shm);
    if (m_compositor) wl_compositor_destroy(m_compositor);
    if (m_registry) wl_registry_destroy(m_registry);
    if (m_display) wl_display_disconnect(m_display);
    for (int fd : m_wake)
        if (fd >= 0) ::close(fd);
}

// Each turn empties the queue, sends what the handlers requested, sleeps until the socket or the
// wake pipe is readable, then reads and dispatches. It ends when `m_stop` is set or the connection
// fails.
void WaylandConnection::run_events() {
    pthread_setname_np(pthread_self(), "zv-wayland-ev");
    const int fd = wl_display_get_fd(m_display);
    while (!m_stop) {
        while (wl_display_prepare_read(m_display) != 0) wl_display_dispatch_pending(m_display);
        // Handlers may have buffered requests, such as a pong; unsent, they would wait as long as
        // the poll does.
        wl_display_flush(m_display);
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        const int n = ::poll(fds, 2, -1);
        // A successful prepare must be followed by a read or a cancel, or other threads reading
        // the display, such as one in `sync`, would block. An interrupted poll and a wake-up also
        // end here, and the loop condition decides whether to go on.
        if (n <= 0 || (fds[1].revents & POLLIN) || !(fds[0].revents & POLLIN)) {
            wl_display_cancel_read(m_display);
            if (fds[0].revents & (POLLERR | POLLHUP)) break;
            continue;
        }
        if (wl_display_read_events(m_display) < 0) break;
        if (wl_display_dispatch_pending(m_display) < 0) break;
    }
    if (!m_stop) {
        core::log_warn(kLogTarget, "the Wayland compositor at {} closed the connection", m_name);
    }
}

bool WaylandConnection::has_global(std::string_view interface) const {
    std::lock_guard lock(m_mutex);
    return std::ranges::find(m_globals, interface) != m_globals.end();
}

std::vector<OutputInfo> WaylandConnection::outputs() const {
    std::lock_guard lock(m_mutex);
    std::vector<OutputInfo> out;
    // Outputs without a finished description or a current mode are left out, as they have no
    // pixels to place.
    for (const auto& o : m_outputs)
        if (o->info.done && o->info.width > 0 && o->info.height > 0) out.push_back(o->info);
    place_outputs(out);
    return out;
}

// `outputs` has placed them already; the second run changes nothing and serves only for its return
// value.
std::uint32_t WaylandConnection::desktop_scale120() const {
    auto all = outputs();
    return place_outputs(all);
}

wl_output* WaylandConnection::output_proxy(std::uint32_t name) const {
    std::lock_guard lock(m_mutex);
    for (const auto& o : m_outputs)
        if (o->info.name == name) return o->proxy;
    return nullptr;
}

void WaylandConnection::flush() { wl_display_flush(m_display); }

// The answer arrives on a private queue, so it is dispatched on the calling thread and the event
// thread never touches `done`, which lives on this stack.
bool WaylandConnection::sync() {
    wl_event_queue* queue = wl_display_create_queue(m_display);
    auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(m_display));
    // The queue is set on a wrapper before the request is made, so the callback is created on it.
    // Moving the callback afterwards would leave a moment in which the event thread could dispatch
    // the answer from the default queue.
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue);
    bool done = false;
    wl_callback* cb = wl_display_sync(wrapper);
    static const wl_callback_listener listener = {
        [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }};
    wl_callback_add_listener(cb, &listener, &done);
    wl_display_flush(m_display);
    const auto until = std::chrono::steady_clock::now() + kSyncBound;
    const int fd = wl_display_get_fd(m_display);
    bool broken = false;
    while (!done && !broken) {
        // Comes before any waiting, since the event thread may already have read the answer into
        // this queue.
        if (wl_display_dispatch_queue_pending(m_display, queue) < 0) break;
        if (done) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // Non-zero means that events are waiting in the queue, so the loop goes back to dispatch
        // them instead of polling.
        if (wl_display_prepare_read_queue(m_display, queue) != 0) continue;
        pollfd p{fd, POLLIN, 0};
        // Sleeps at most 100 ms at a time and never past the deadline: with 40 ms left it waits
        // 40.
        const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
        if (n > 0 && (p.revents & POLLIN)) {
            broken = wl_display_read_events(m_display) < 0;
        } else {
            wl_display_cancel_read(m_display);
            broken = n > 0 && (p.revents & (POLLERR | POLLHUP));
        }
    }
    // Destroyed before returning, so that a late answer cannot write to `done` after it is gone.
    // The queue goes last, after the proxies attached to it.
    wl_callback_destroy(cb);
    wl_proxy_wrapper_destroy(wrapper);
    wl_event_queue_destroy(queue);
    return done;
}

void WaylandConnection::set_seat_listener(SeatListener listener) {
    std::uint32_t caps = 0;
    {
        std::lock_guard lock(m_mutex);
        m_seat_listener = listener;
        caps = m_seat_caps;
    }
    // The seat usually reports during `open`, before a listener can be set, so the known
    // capabilities are replayed here, on the caller's thread and outside the lock. With none known
    // yet, or an empty listener, nothing is called.
    if (listener && caps) listener(caps);
}

std::uint32_t WaylandConnection::seat_capabilities() const {
    std::lock_guard lock(m_mutex);
    return m_seat_caps;
}

}  // namespace zv::platform::wayland
