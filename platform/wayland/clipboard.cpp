/*
 * Publishes the program's clipboard blocks to other Wayland programs and lets the program read
 * back its own. Calls run open, empty, put, close: blocks gather in `m_puts`, and close converts
 * them to MIME forms, sets the selection and waits to learn whether the compositor dropped it. A
 * data control is used where offered, else the ordinary data device with a serial won by a
 * short-lived focus window. Compositor events enter through the static listeners, share the state
 * with callers under `m_mutex`, and wake a waiting close through two condition variables.
 */
#include "platform/wayland/clipboard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/wayland/ext-data-control-client-protocol.h"
#include "platform/wayland/log.h"
#include "platform/wayland/wlr-data-control-client-protocol.h"
#include "platform/wayland/xdg-shell-client-protocol.h"
#include "platform/x11/clipboard.h"
#include "zv-core/logger.h"

namespace zv::platform::wayland {

namespace {

// The cast to unsigned char keeps `tolower` defined for bytes above 127, which can be negative as
// plain `char`.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Shared and constant, so that several MIME forms and a running writer thread can use one buffer,
// even after the selection that held it is replaced.
std::shared_ptr<const std::vector<std::uint8_t>> share(std::vector<std::uint8_t> bytes) {
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// How long the compositor's answer to a new selection is waited for: far beyond any round trip,
// so that only a compositor gone silent reaches it.
constexpr auto kAnswerBound = std::chrono::seconds(3);
// How long our own focus window waits for the keyboard: far beyond a compositor's mapping time,
// so that only one that gives it no focus at all reaches it.
constexpr auto kFocusBound = std::chrono::seconds(3);

void source_target(void*, wl_data_source*, const char*) {}
// A `wl_data_source` is a `wl_proxy` underneath, so both kinds of source can end in the same
// `on_send` and `on_cancelled`, which tell sources apart by pointer.
void source_send(void* data, wl_data_source* source, const char* mime, std::int32_t fd) {
    static_cast<WaylandClipboard*>(data)->on_send(reinterpret_cast<wl_proxy*>(source), mime, fd);
}
void source_cancelled(void* data, wl_data_source* source) {
    static_cast<WaylandClipboard*>(data)->on_cancelled(reinterpret_cast<wl_proxy*>(source));
}
void source_dnd_drop_performed(void*, wl_data_source*) {}
void source_dnd_finished(void*, wl_data_source*) {}
void source_action(void*, wl_data_source*, std::uint32_t) {}
const wl_data_source_listener kSourceListener = {source_target,       source_send,
                                                 source_cancelled,    source_dnd_drop_performed,
                                                 source_dnd_finished, source_action};
// A sync callback fires once, so it is destroyed as soon as it has been delivered.
const wl_callback_listener kAnswerListener = {[](void* data, wl_callback* callback, std::uint32_t) {
    wl_callback_destroy(callback);
    static_cast<WaylandClipboard*>(data)->on_answer();
}};

// The two data controls differ in their names only: the same requests and events in the same
// order with the same arguments. Their objects are spoken to as plain proxies with the
// protocol's opcodes.
struct ControlProtocol {
    std::string_view road;
    const wl_interface* manager;
    const wl_interface* device;
    const wl_interface* source;
};
const ControlProtocol kExtControl = {"ext-data-control", &ext_data_control_manager_v1_interface,
                                     &ext_data_control_device_v1_interface,
                                     &ext_data_control_source_v1_interface};
const ControlProtocol kWlrControl = {"wlr-data-control", &zwlr_data_control_manager_v1_interface,
                                     &zwlr_data_control_device_v1_interface,
                                     &zwlr_data_control_source_v1_interface};
// An opcode is a request's position in its interface, counted from 0. The offer's destroy is 1
// because its receive request, not used here, comes first.
constexpr std::uint32_t kManagerCreateSource = 0;
constexpr std::uint32_t kManagerGetDevice = 1;
constexpr std::uint32_t kManagerDestroy = 2;
constexpr std::uint32_t kDeviceSetSelection = 0;
constexpr std::uint32_t kDeviceDestroy = 1;
constexpr std::uint32_t kSourceOffer = 0;
constexpr std::uint32_t kSourceDestroy = 1;
constexpr std::uint32_t kOfferDestroy = 1;

// The flag sends the destructor request and frees our proxy in one step, so the pointer must not
// be used afterwards.
void destroy_proxy(wl_proxy* proxy, std::uint32_t opcode) {
    wl_proxy_marshal_flags(proxy, opcode, nullptr, wl_proxy_get_version(proxy),
                           WL_MARSHAL_FLAG_DESTROY);
}

// libwayland reads a listener as an array of function pointers indexed by event number, so the
// members must stay in the protocol's event order: send is 0, cancelled is 1.
struct ControlSourceListener {
    void (*send)(void*, wl_proxy*, const char*, std::int32_t);
    void (*cancelled)(void*, wl_proxy*);
};
// The address of this listener also marks a source as a data control's: `drop_source_locked`
// compares it to choose the right destroy request.
const ControlSourceListener kControlSourceListener = {
    [](void* data, wl_proxy* source, const char* mime, std::int32_t fd) {
        static_cast<WaylandClipboard*>(data)->on_send(source, mime, fd);
    },
    [](void* data, wl_proxy* source) {
        static_cast<WaylandClipboard*>(data)->on_cancelled(source);
    }};

// Another program's selection is never read, so every offer the device announces is dropped
// when the selection (or the primary selection) it belongs to is named.
struct ControlDeviceListener {
    // Only announces the offer; a later event says which selection it belongs to, and it is
    // destroyed there.
    void (*data_offer)(void*, wl_proxy*, wl_proxy*);
    void (*selection)(void*, wl_proxy*, wl_proxy*);
    void (*finished)(void*, wl_proxy*);
    void (*primary_selection)(void*, wl_proxy*, wl_proxy*);
};
const ControlDeviceListener kControlDeviceListener = {
    [](void*, wl_proxy*, wl_proxy*) {},
    [](void* data, wl_proxy*, wl_proxy* offer) {
        static_cast<WaylandClipboard*>(data)->on_control_selection(offer);
    },
    [](void* data, wl_proxy*) { static_cast<WaylandClipboard*>(data)->on_control_finished(); },
    [](void* data, wl_proxy*, wl_proxy* offer) {
        static_cast<WaylandClipboard*>(data)->on_control_selection(offer);
    }};

// Our own keyboard tells which surface of this connection has the focus and its serials; the
// keys themselves are the surfaces' business.
const wl_keyboard_listener kKeyboardListener = {
    [](void*, wl_keyboard*, std::uint32_t, std::int32_t fd, std::uint32_t) { ::close(fd); },
    [](void* data, wl_keyboard*, std::uint32_t serial, wl_surface* surface, wl_array*) {
        static_cast<WaylandClipboard*>(data)->on_keyboard_enter(serial, surface);
    },
    [](void* data, wl_keyboard*, std::uint32_t, wl_surface* surface) {
        static_cast<WaylandClipboard*>(data)->on_keyboard_leave(surface);
    },
    [](void* data, wl_keyboard*, std::uint32_t serial, std::uint32_t, std::uint32_t,
       std::uint32_t) { static_cast<WaylandClipboard*>(data)->on_keyboard_serial(serial); },
    [](void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
       std::uint32_t) {},
    [](void*, wl_keyboard*, std::int32_t, std::int32_t) {}};

// Removed globals are ignored, because the names are used only for the bind in the constructor.
const wl_registry_listener kControlRegistryListener = {
    [](void* data, wl_registry* registry, std::uint32_t name, const char* interface,
       std::uint32_t version) {
        static_cast<WaylandClipboard*>(data)->on_control_global(registry, name, interface, version);
    },
    [](void*, wl_registry*, std::uint32_t) {}};

// Writes every byte to the reader's end and closes it; a reader that goes away ends it early.
void write_all(int fd, std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
    // One write may take only part of the block, so `done` keeps the position: after 4096 of 10000
    // bytes the next write starts at byte 4096 with 5904 left.
    std::size_t done = 0;
    while (done < bytes->size()) {
        const ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
        if (n < 0 && errno == EINTR) continue;
        // The constructor ignores SIGPIPE, so a reader that closed its end shows up here as a
        // failed write and not as a signal that ends the program.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace

// Converts numbered blocks to the MIME forms other programs ask for. Each known kind is handled on
// its own; a block of an unknown kind adds nothing, and no blocks give an empty offer.
ClipboardOffer offer_of_blocks(const std::map<std::uint32_t, std::vector<std::uint8_t>>& blocks,
                               const std::map<std::uint32_t, std::string>& names) {
    ClipboardOffer offer;
    // Registered formats are looked up by name because their numbers depend on the order of
    // registration. Only blocks that were put are searched, so a name registered without a block
    // gives null.
    auto named = [&](std::string_view name) -> const std::vector<std::uint8_t>* {
        for (const auto& [format, block] : blocks) {
            const auto n = names.find(format);
            if (n != names.end() && lower(n->second) == lower(name)) return &block;
        }
        return nullptr;
    };
    if (const auto it = blocks.find(kClipboardText); it != blocks.end()) {
        const auto text = share(bytes_of(x11::utf8_from_text_block(it->second)));
        // The four names share one UTF-8 buffer, so the text is converted and stored once.
        for (const char* mime : {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT"})
            offer[mime] = text;
    }
    // Handled before the bitmap, so that a PNG the program supplied itself wins over one converted
    // from the bitmap.
    if (const auto* png = named("PNG")) {
        offer["image/png"] = share(*png);
    }
    if (const auto it = blocks.find(kClipboardBitmap); it != blocks.end()) {
        if (!offer.contains("image/png"))
            if (auto png = x11::png_from_dib(it->second)) offer["image/png"] = share(*png);
        // Offered whether or not a PNG exists, so a failed PNG conversion still leaves one image
        // form.
        offer["image/bmp"] = share(x11::bmp_from_dib(it->second));
    }
    if (const auto it = blocks.find(kClipboardFileList); it != blocks.end()) {
        const auto paths = x11::paths_from_file_list(it->second);
        // An empty path list adds neither form, so no reader is promised files that are not there.
        if (!paths.empty()) {
            offer["text/uri-list"] = share(bytes_of(x11::uri_list(paths)));
            offer["x-special/gnome-copied-files"] = share(bytes_of(x11::gnome_copied_files(paths)));
        }
    }
    if (const auto* html = named("HTML Format")) {
        if (auto h = x11::html_from_html_format(*html)) offer["text/html"] = share(bytes_of(*h));
    }
    return offer;
}

// The data control the compositor offers, found on a registry of its own.
struct WaylandClipboard::Control {
    // Stays alive until the destructor; the constructor binds the manager through it.
    wl_registry* registry = nullptr;
    std::uint32_t ext_name = 0;  // the globals' names; 0 when absent
    std::uint32_t wlr_name = 0;
    // Stays null when neither global was found, and then so do the manager and the device.
    const ControlProtocol* protocol = nullptr;
    wl_proxy* manager = nullptr;
    wl_proxy* device = nullptr;  // null once the compositor ended it
};

// The small window that takes the keyboard for one selection: one transparent pixel, shown once
// the compositor configured it.
struct WaylandClipboard::FocusWindow {
    // The listeners hold a raw pointer to this struct, so it must outlive every event still to be
    // dispatched for the window.
    wl_surface* surface = nullptr;
    xdg_surface* xdg = nullptr;
    xdg_toplevel* top = nullptr;
    wl_buffer* buffer = nullptr;
};

namespace {

const xdg_surface_listener kFocusSurfaceListener = {
    [](void* data, xdg_surface* xdg, std::uint32_t serial) {
        auto* w = static_cast<WaylandClipboard::FocusWindow*>(data);
        // The configure has to be acknowledged before the commit that answers it. This commit
        // carries the first buffer and so maps the window, which is what lets the compositor give
        // it the keyboard.
        xdg_surface_ack_configure(xdg, serial);
        wl_surface_attach(w->surface, w->buffer, 0, 0);
        wl_surface_damage(w->surface, 0, 0, 1, 1);
        wl_surface_commit(w->surface);
    }};
const xdg_toplevel_listener kFocusToplevelListener = {
    [](void*, xdg_toplevel*, std::int32_t, std::int32_t, wl_array*) {}, [](void*, xdg_toplevel*) {},
    nullptr, nullptr};

// One transparent pixel in shared memory; null when the memory cannot be had.
wl_buffer* transparent_pixel(wl_shm* shm) {
    const int fd = ::memfd_create("zarvelle-clipboard", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    // Four bytes hold one ARGB pixel. A freshly grown memfd reads as zeros, which means alpha 0,
    // so nothing has to be written.
    if (::ftruncate(fd, 4) != 0) {
        ::close(fd);
        return nullptr;
    }
    wl_shm_pool* pool = wl_shm_create_pool(shm, fd, 4);
    wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, 1, 1, 4, WL_SHM_FORMAT_ARGB8888);
    // The buffer keeps the pool's memory alive, and libwayland sends its own duplicate of the
    // descriptor, so both can be let go here.
    wl_shm_pool_destroy(pool);
    ::close(fd);
    return buffer;
}

}  // namespace

// Takes the ordinary data device where there is one, then looks for a data control, which `close`
// prefers. Without a seat there is neither; the object still works, and `close` records a refusal.
WaylandClipboard::WaylandClipboard(WaylandConnection& conn, WaylandSurfaces& surfaces)
    : m_conn(conn), m_surfaces(surfaces) {
    if (m_conn.data_device_manager() && m_conn.seat())
        m_device =
            wl_data_device_manager_get_data_device(m_conn.data_device_manager(), m_conn.seat());
    // A reader that closes its end early must not end the program.
    ::signal(SIGPIPE, SIG_IGN);
    if (!m_conn.seat()) return;
    // The globals are read on a queue of our own, answered before this returns: on the default
    // queue they would wait for whichever thread dispatches it, after the check below.
    wl_event_queue* queue = wl_display_create_queue(m_conn.display());
    // Objects created through the wrapper start out on its queue. Moving the registry only after
    // creating it would leave a gap in which another thread could dispatch the first globals on
    // the default queue.
    auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(m_conn.display()));
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue);
    auto control = std::make_unique<Control>();
    control->registry = wl_display_get_registry(wrapper);
    wl_proxy_wrapper_destroy(wrapper);
    {
        // The lock ends before the round trip below, because that runs `on_control_global`, which
        // takes the same mutex.
        std::lock_guard lock(m_mutex);
        m_control = std::move(control);
        wl_registry_add_listener(m_control->registry, &kControlRegistryListener, this);
    }
    (void)wl_display_roundtrip_queue(m_conn.display(), queue);
    // The registry has to leave the queue before the queue is destroyed. The manager and device
    // made from it below inherit the default queue, so their events come where the connection's
    // other events do.
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(m_control->registry), nullptr);
    wl_event_queue_destroy(queue);
    std::lock_guard lock(m_mutex);
    Control& c = *m_control;
    const bool ext = c.ext_name != 0;
    if (!ext && c.wlr_name == 0) return;
    // The ext protocol wins where the compositor offers both.
    c.protocol = ext ? &kExtControl : &kWlrControl;
    c.manager = static_cast<wl_proxy*>(
        wl_registry_bind(c.registry, ext ? c.ext_name : c.wlr_name, c.protocol->manager, 1));
    // After the version come the flags (0), a null placeholder for the new object's id, and then
    // the request's real argument, the seat.
    c.device = wl_proxy_marshal_flags(c.manager, kManagerGetDevice, c.protocol->device,
                                      wl_proxy_get_version(c.manager), 0, nullptr, m_conn.seat());
    wl_proxy_add_listener(c.device,
                          reinterpret_cast<void (**)(void)>(
                              const_cast<ControlDeviceListener*>(&kControlDeviceListener)),
                          this);
    m_conn.flush();
}

// Goes from the dependent objects to those that made them: source, device, manager, registry.
// Writer threads may still be running; they own their share of the bytes and do not touch this
// object.
WaylandClipboard::~WaylandClipboard() {
    std::lock_guard lock(m_mutex);
    if (m_source) drop_source_locked(m_source);
    if (m_keyboard) wl_keyboard_destroy(m_keyboard);
    if (m_device) wl_data_device_release(m_device);
    if (m_control) {
        if (m_control->device) destroy_proxy(m_control->device, kDeviceDestroy);
        if (m_control->manager) destroy_proxy(m_control->manager, kManagerDestroy);
        wl_registry_destroy(m_control->registry);
    }
    m_conn.flush();
}

// Only notes names, so that the constructor can choose once it has seen all the globals. The first
// global of each kind counts; a later one finds its name already set.
void WaylandClipboard::on_control_global(wl_registry*, std::uint32_t name,
                                         std::string_view interface, std::uint32_t) {
    std::lock_guard lock(m_mutex);
    if (!m_control) return;
    if (interface == ext_data_control_manager_v1_interface.name && m_control->ext_name == 0)
        m_control->ext_name = name;
    else if (interface == zwlr_data_control_manager_v1_interface.name && m_control->wlr_name == 0)
        m_control->wlr_name = name;
}

// Serves the ordinary and the primary selection alike. A null offer means that selection is empty.
// No member is touched, so no lock is taken.
void WaylandClipboard::on_control_selection(wl_proxy* offer) {
    if (offer) destroy_proxy(offer, kOfferDestroy);
}

// Wakes `focus_serial`, which checks whether the surface is the one it waits for.
void WaylandClipboard::on_keyboard_enter(std::uint32_t serial, wl_surface* surface) {
    {
        std::lock_guard lock(m_mutex);
        m_key_surface = surface;
        m_key_serial = serial;
    }
    m_key_change.notify_all();
}

void WaylandClipboard::on_keyboard_leave(wl_surface*) {
    // One surface of a client has the keyboard at a time; one we destroyed is named as null.
    std::lock_guard lock(m_mutex);
    m_key_surface = nullptr;
}

// Key events bring newer serials than the enter event did, and `focus_serial` returns the latest
// one stored.
void WaylandClipboard::on_keyboard_serial(std::uint32_t serial) {
    std::lock_guard lock(m_mutex);
    m_key_serial = serial;
}

// Returns the serial to set a selection with, or 0 when none can be had. `focus` may be filled
// even when the result is 0, so the caller must pass it to `destroy_focus_window` in either case.
// It can block for `kFocusBound` and takes `m_mutex` itself, so the caller must not hold it.
std::uint32_t WaylandClipboard::focus_serial(std::unique_ptr<FocusWindow>& focus) {
    {
        std::lock_guard lock(m_mutex);
        // The keyboard is fetched on first need, so it stays untouched while selections go through
        // a data control.
        if (!m_keyboard && (m_conn.seat_capabilities() & WL_SEAT_CAPABILITY_KEYBOARD)) {
            m_keyboard = wl_seat_get_keyboard(m_conn.seat());
            wl_keyboard_add_listener(m_keyboard, &kKeyboardListener, this);
        }
        // With no keyboard on the seat no window can gain its focus, so the serial the surfaces
        // report is used and no window is made.
        if (!m_keyboard) return m_surfaces.last_serial();
    }
    // Whether a surface of ours still has the keyboard is not known for sure (a destroyed one is
    // left without a word), so a window of our own takes it for this selection.
    std::unique_lock lock(m_mutex);
    if (!m_conn.wm_base() || !m_conn.compositor() || !m_conn.shm()) return 0;
    focus = std::make_unique<FocusWindow>();
    focus->buffer = transparent_pixel(m_conn.shm());
    if (!focus->buffer) return 0;
    focus->surface = wl_compositor_create_surface(m_conn.compositor());
    focus->xdg = xdg_wm_base_get_xdg_surface(m_conn.wm_base(), focus->surface);
    xdg_surface_add_listener(focus->xdg, &kFocusSurfaceListener, focus.get());
    focus->top = xdg_surface_get_toplevel(focus->xdg);
    xdg_toplevel_add_listener(focus->top, &kFocusToplevelListener, focus.get());
    xdg_toplevel_set_title(focus->top, "Zarvelle");
    xdg_toplevel_set_app_id(focus->top, "zarvelle");
    // xdg-shell wants a first commit without a buffer. The compositor answers it with a configure
    // event, whose listener attaches the pixel.
    wl_surface_commit(focus->surface);
    m_conn.flush();
    wl_surface* const wanted = focus->surface;
    // The wait releases `m_mutex`, so that `on_keyboard_enter` can store the surface. Focus on
    // another surface of ours does not end it.
    if (!m_key_change.wait_for(lock, kFocusBound, [&] { return m_key_surface == wanted; }))
        return 0;
    return m_key_serial;
}

// Takes ownership and frees the struct on return. Null is allowed, and so is a window that got no
// further than its missing buffer. Must be called without `m_mutex`.
void WaylandClipboard::destroy_focus_window(std::unique_ptr<FocusWindow> focus) {
    if (!focus) return;
    {
        std::lock_guard lock(m_mutex);
        // A later surface may be created at the same address, and a pointer left here would then
        // pass for its focus.
        if (m_key_surface == focus->surface) m_key_surface = nullptr;
    }
    // xdg-shell requires this order: the toplevel before its xdg_surface, and that before the
    // wl_surface.
    if (focus->top) xdg_toplevel_destroy(focus->top);
    if (focus->xdg) xdg_surface_destroy(focus->xdg);
    if (focus->surface) wl_surface_destroy(focus->surface);
    if (focus->buffer) wl_buffer_destroy(focus->buffer);
    // Once the compositor answered, no listener of the window runs any more.
    (void)m_conn.sync();
}

// Only the device goes; the manager is left for the destructor. With the device null, later calls
// of `close` take the ordinary data device.
void WaylandClipboard::on_control_finished() {
    std::lock_guard lock(m_mutex);
    if (!m_control || !m_control->device) return;
    core::log_warn(kLogTarget, "clipboard: the compositor ended its data control");
    destroy_proxy(m_control->device, kDeviceDestroy);
    m_control->device = nullptr;
}
// One session at a time: a second open is refused as busy until `close`. Opening leaves the
// current selection alone.
OsStatus WaylandClipboard::open() {
    std::lock_guard lock(m_mutex);
    if (m_open) return os_fail(kWaylandClipboardBusy);
    m_open = true;
    m_emptied = false;
    m_puts.clear();
    return {};
}

// Marks the selection for replacement, which `put` requires and `close` acts on. Nothing is sent
// yet, so the old selection stands until then. A second call discards the blocks put so far.
OsStatus WaylandClipboard::empty() {
    std::lock_guard lock(m_mutex);
    if (!m_open) return os_fail(kWaylandClipboardNotOpen);
    m_emptied = true;
    m_puts.clear();
    return {};
}

// Names that differ only in ASCII case share a number: if "PNG" comes first it gets
// `kClipboardFirstRegistered`, "png" gets the same, and the next new name gets one more. No entry
// is removed here, so the map's size always yields an unused number. An empty name gives 0.
std::uint32_t WaylandClipboard::register_format(std::string_view name) {
    if (name.empty()) return 0;
    std::lock_guard lock(m_mutex);
    const std::string key = lower(name);
    if (const auto it = m_formats.find(key); it != m_formats.end()) return it->second;
    const auto number = static_cast<std::uint32_t>(kClipboardFirstRegistered + m_formats.size());
    m_formats.emplace(key, number);
    m_format_names.emplace(number, std::string(name));
    return number;
}

std::expected<void, ClipboardPutFailure> WaylandClipboard::put(
    std::uint32_t format, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(m_mutex);
    if (!m_open || !m_emptied)
        return std::unexpected(
            ClipboardPutFailure{ClipboardPutFailure::Step::Hand, kWaylandClipboardNotOpen});
    // A second put of the same format replaces the first.
    m_puts[format].assign(bytes.begin(), bytes.end());
    return {};
}

// Answers from our own blocks only, and only while open. Blocks put in this session come first,
// then those of the selection we still own.
std::optional<std::vector<std::uint8_t>> WaylandClipboard::get(std::uint32_t format) {
    std::lock_guard lock(m_mutex);
    if (!m_open) return std::nullopt;
    if (const auto it = m_puts.find(format); it != m_puts.end()) return it->second;
    if (!m_source) return std::nullopt;
    if (const auto it = m_held.find(format); it != m_held.end()) return it->second;
    return std::nullopt;
}

// The caller must hold `m_mutex`, and `source` must not be used afterwards.
void WaylandClipboard::drop_source_locked(wl_proxy* source) {
    if (wl_proxy_get_listener(source) == reinterpret_cast<const void*>(&kControlSourceListener))
        destroy_proxy(source, kSourceDestroy);
    else
        wl_data_source_destroy(reinterpret_cast<wl_data_source*>(source));
}

// Publishes in three locked steps: take the blocks over, send the selection, wait for the verdict.
// `m_mutex` is free between the steps and during the waits because the event handlers need it,
// while `m_close_mutex` keeps two closes from mixing. Another thread has to dispatch the events
// meanwhile; otherwise each wait runs to its bound.
void WaylandClipboard::close() {
    std::lock_guard closing(m_close_mutex);
    ClipboardOffer offer;
    std::map<std::uint32_t, std::vector<std::uint8_t>> blocks;
    bool through_device = false;
    {
        std::lock_guard lock(m_mutex);
        if (!m_open) return;
        m_open = false;
        // A session without `empty` only read, so the selection and the last refusal stay as they
        // were.
        if (!m_emptied) return;
        m_emptied = false;
        m_refusal.reset();
        // A data control needs neither a serial nor the focus, so it is used as long as its device
        // lives.
        through_device = !(m_control && m_control->device);
        if (through_device && !m_device) {
            core::log_warn(kLogTarget, "clipboard: the compositor offers no data device");
            m_refusal = "the compositor offers no clipboard";
            return;
        }
        offer = offer_of_blocks(m_puts, m_format_names);
        // The raw blocks are kept beside the converted offer, since `get` looks up format numbers
        // and `on_send` looks up MIME names.
        blocks = std::move(m_puts);
        m_puts.clear();
    }
    std::unique_ptr<FocusWindow> focus;
    const std::uint32_t serial = through_device ? focus_serial(focus) : 0;
    wl_proxy* offered = nullptr;
    std::uint64_t cancels = 0;
    std::uint64_t answers = 0;
    {
        // Held from the creation of the source until `m_source` and `m_offer` describe it, so an
        // early send or cancel event waits and then finds matching members.
        std::lock_guard lock(m_mutex);
        if (!through_device) {
            Control& control = *m_control;
            offered = wl_proxy_marshal_flags(control.manager, kManagerCreateSource,
                                             control.protocol->source,
                                             wl_proxy_get_version(control.manager), 0, nullptr);
            wl_proxy_add_listener(offered,
                                  reinterpret_cast<void (**)(void)>(
                                      const_cast<ControlSourceListener*>(&kControlSourceListener)),
                                  this);
            for (const auto& [mime, bytes] : offer)
                wl_proxy_marshal_flags(offered, kSourceOffer, nullptr,
                                       wl_proxy_get_version(offered), 0, mime.c_str());
            // Comes after the offers, because the data control protocols make it an error to add a
            // form to a source already set as the selection.
            wl_proxy_marshal_flags(control.device, kDeviceSetSelection, nullptr,
                                   wl_proxy_get_version(control.device), 0, offered);
        } else {
            // The selection is still tried with serial 0. The warning comes once per object, so
            // that repeated copies do not fill the log.
            if (serial == 0 && !m_said_no_serial) {
                m_said_no_serial = true;
                core::log_warn(kLogTarget,
                               "clipboard: no window of ours has the keyboard; the compositor may "
                               "refuse the clipboard");
            }
            wl_data_source* source =
                wl_data_device_manager_create_data_source(m_conn.data_device_manager());
            wl_data_source_add_listener(source, &kSourceListener, this);
            for (const auto& [mime, bytes] : offer) wl_data_source_offer(source, mime.c_str());
            wl_data_device_set_selection(m_device, source, serial);
            offered = reinterpret_cast<wl_proxy*>(source);
        }
        // The old source goes only after the new selection was requested, so the clipboard is not
        // left empty in between.
        if (m_source) drop_source_locked(m_source);
        m_source = offered;
        m_held = std::move(blocks);
        m_offer = std::move(offer);
        cancels = m_cancels;
        // The compositor's answer: a refused selection is cancelled while the compositor handles
        // the request (GNOME's, where no window of ours has the keyboard), before it answers the
        // round trip asked after it. The answer comes on the queue the source's events come on,
        // so once it is dispatched, so is any cancel.
        answers = m_answers;
        wl_callback* answer = wl_display_sync(m_conn.display());
        wl_callback_add_listener(answer, &kAnswerListener, this);
        m_conn.flush();
    }
    {
        std::unique_lock lock(m_mutex);
        // Both parts are needed: the cancel of an older source also raises the count, but leaves
        // `m_source` equal to `offered`.
        const auto dropped = [&] { return m_cancels != cancels && m_source != offered; };
        // The result of the wait is not used. When the bound passes without an answer, `dropped`
        // decides by the events seen so far, so silence counts as accepted.
        m_cancel.wait_for(lock, kAnswerBound, [&] { return m_answers != answers; });
        const std::string_view road =
            through_device ? std::string_view("data-device") : m_control->protocol->road;
        if (!dropped()) {
            core::log_info(kLogTarget, "clipboard: offered {} forms through {}{}", m_offer.size(),
                           road, focus ? " from a focus window of its own" : "");
        } else {
            if (!through_device)
                m_refusal = "the compositor dropped the selection at once";
            else if (serial == 0)
                m_refusal =
                    "the compositor takes the clipboard only from the window with the keyboard "
                    "focus, and it gave none of ours the focus";
            else
                m_refusal =
                    "the compositor takes the clipboard only from the window with the keyboard "
                    "focus, and ours did not have it";
            core::log_warn(kLogTarget, "clipboard: refused through {}: {}", road, *m_refusal);
        }
    }
    // Runs outside the scope above because it takes `m_mutex` itself. The window is kept until
    // here so that it does not close while the request is being judged.
    destroy_focus_window(std::move(focus));
}

// Holds the reason for the latest attempt to replace the selection; absent when that attempt was
// not refused or none was made.
std::optional<std::string> WaylandClipboard::refusal() {
    std::lock_guard lock(m_mutex);
    return m_refusal;
}

// Owns `fd` from here on: it is closed at once, which the reader sees as an empty transfer, or
// handed to the writer, which closes it.
void WaylandClipboard::on_send(wl_proxy* source, const char* mime, int fd) {
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    {
        std::lock_guard lock(m_mutex);
        // A request that names a replaced source, or a form that was not offered, gets no bytes.
        if (source == m_source) {
            const auto it = m_offer.find(mime ? mime : "");
            if (it != m_offer.end()) bytes = it->second;
        }
    }
    if (!bytes) {
        ::close(fd);
        return;
    }
    // A slow reader can block a write for as long as it likes, so the writing must not hold up
    // event dispatch. The thread's own share keeps the bytes alive if the selection changes
    // meanwhile.
    std::thread(write_all, fd, std::move(bytes)).detach();
}

// Only this count ends the wait in `close`; a cancel signals the same condition variable but does
// not satisfy its test.
void WaylandClipboard::on_answer() {
    {
        std::lock_guard lock(m_mutex);
        ++m_answers;
    }
    m_cancel.notify_all();
}

// Destroys whichever source was cancelled, but clears the held blocks only for the current one.
// From then on `get` no longer answers with a selection we have lost.
void WaylandClipboard::on_cancelled(wl_proxy* source) {
    {
        std::lock_guard lock(m_mutex);
        drop_source_locked(source);
        ++m_cancels;
        if (source == m_source) {
            m_source = nullptr;
            m_held.clear();
            m_offer.clear();
        }
    }
    m_cancel.notify_all();
}

}  // namespace zv::platform::wayland
