#include "platform/wayland/surfaces.h"

#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/wayland/layer-shell-client-protocol.h"
#include "platform/wayland/log.h"
#include "platform/wayland/xdg-shell-client-protocol.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::platform::wayland {

namespace {

// The code a failed creation reports.
constexpr std::uint32_t kNoSurface = 1;

struct EvdevKey {
    std::uint32_t code;
    KeyCode key;
};
// clang-format off
constexpr EvdevKey kEvdevKeys[] = {
    {KEY_ESC, kKeyEscape},         {KEY_ENTER, kKeyEnter},         {KEY_KPENTER, kKeyEnter},
    {KEY_SPACE, kKeySpace},        {KEY_TAB, kKeyTab},             {KEY_BACKSPACE, kKeyBackspace},
    {KEY_DELETE, kKeyDelete},      {KEY_LEFTSHIFT, kKeyLeftShift}, {KEY_RIGHTSHIFT, kKeyRightShift},
    {KEY_LEFTCTRL, kKeyLeftControl}, {KEY_RIGHTCTRL, kKeyRightControl},
    {KEY_LEFTALT, kKeyLeftAlt},    {KEY_RIGHTALT, kKeyRightAlt},   {KEY_LEFTMETA, kKeyLeftWin},
    {KEY_RIGHTMETA, kKeyRightWin}, {KEY_SYSRQ, kKeyPrintScreen},   {KEY_LEFT, 0x25},
    {KEY_UP, 0x26},                {KEY_RIGHT, 0x27},              {KEY_DOWN, 0x28},
    {KEY_HOME, 0x24},              {KEY_END, 0x23},                {KEY_PAGEUP, 0x21},
    {KEY_PAGEDOWN, 0x22},          {KEY_INSERT, 0x2D},             {KEY_MINUS, 0xBD},
    {KEY_EQUAL, 0xBB},             {KEY_COMMA, 0xBC},              {KEY_DOT, 0xBE},
    {KEY_SLASH, 0xBF},             {KEY_SEMICOLON, 0xBA},          {KEY_APOSTROPHE, 0xDE},
    {KEY_LEFTBRACE, 0xDB},         {KEY_RIGHTBRACE, 0xDD},         {KEY_BACKSLASH, 0xDC},
    {KEY_GRAVE, 0xC0},
};
// clang-format on
// The letters in the order of the US layout's rows.
constexpr std::pair<std::uint32_t, char> kLetters[] = {
    {KEY_Q, 'Q'}, {KEY_W, 'W'}, {KEY_E, 'E'}, {KEY_R, 'R'}, {KEY_T, 'T'}, {KEY_Y, 'Y'},
    {KEY_U, 'U'}, {KEY_I, 'I'}, {KEY_O, 'O'}, {KEY_P, 'P'}, {KEY_A, 'A'}, {KEY_S, 'S'},
    {KEY_D, 'D'}, {KEY_F, 'F'}, {KEY_G, 'G'}, {KEY_H, 'H'}, {KEY_J, 'J'}, {KEY_K, 'K'},
    {KEY_L, 'L'}, {KEY_Z, 'Z'}, {KEY_X, 'X'}, {KEY_C, 'C'}, {KEY_V, 'V'}, {KEY_B, 'B'},
    {KEY_N, 'N'}, {KEY_M, 'M'},
};

}  // namespace

std::optional<KeyCode> key_of_evdev(std::uint32_t code) {
    if (code >= KEY_1 && code <= KEY_9) return static_cast<KeyCode>('1' + (code - KEY_1));
    if (code == KEY_0) return KeyCode{'0'};
    if (code >= KEY_F1 && code <= KEY_F10) return static_cast<KeyCode>(kKeyF1 + (code - KEY_F1));
    if (code == KEY_F11) return static_cast<KeyCode>(kKeyF1 + 10);
    if (code == KEY_F12) return static_cast<KeyCode>(kKeyF1 + 11);
    for (const auto& [c, letter] : kLetters)
        if (c == code) return static_cast<KeyCode>(letter);
    for (const EvdevKey& k : kEvdevKeys)
        if (k.code == code) return k.key;
    return std::nullopt;
}

std::uint32_t modifiers_of_mask(std::uint32_t mask) {
    std::uint32_t out = 0;
    if (mask & 0x01) out |= kModShift;
    if (mask & 0x04) out |= kModCtrl;
    if (mask & 0x08) out |= kModAlt;
    if (mask & 0x40) out |= kModWin;
    return out;
}

void premultiply_into(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels,
                      std::uint8_t alpha) {
    for (std::size_t i = 0; i < pixels; ++i, src += 4, dst += 4) {
        const std::uint32_t a = (std::uint32_t{src[3]} * alpha + 127) / 255;
        if (a == 255) {
            std::memcpy(dst, src, 3);
        } else {
            for (int c = 0; c < 3; ++c)
                dst[c] = static_cast<std::uint8_t>((std::uint32_t{src[c]} * a + 127) / 255);
        }
        dst[3] = static_cast<std::uint8_t>(a);
    }
}

struct WaylandSurfaces::Buffer {
    WaylandSurfaces* owner = nullptr;
    wl_buffer* buffer = nullptr;
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool busy = false;
    ~Buffer() {
        if (buffer) wl_buffer_destroy(buffer);
        if (data) ::munmap(data, size);
    }
};

struct WaylandSurfaces::Surface {
    WaylandSurfaces* owner = nullptr;
    WindowId id;
    SurfaceSpec spec;
    EventQueue* queue = nullptr;
    wl_surface* surface = nullptr;
    xdg_surface* xdg = nullptr;
    xdg_toplevel* top = nullptr;
    zwlr_layer_surface_v1* layer = nullptr;  // instead of `xdg` and `top` on the overlay layer
    std::string output;                      // the output a layer surface covers
    bool shown = false;
    bool configured = false;
    std::vector<Rect> shape;
    core::Image pixels;  // the latest content, straight alpha
    std::vector<std::unique_ptr<Buffer>> buffers;
};

namespace {

void xdg_configure(void* data, xdg_surface*, std::uint32_t serial) {
    auto* s = static_cast<WaylandSurfaces::Surface*>(data);
    s->owner->on_configure(*s, serial);
}
const xdg_surface_listener kXdgSurfaceListener = {xdg_configure};

void top_configure(void*, xdg_toplevel*, std::int32_t, std::int32_t, wl_array*) {}
void top_close(void* data, xdg_toplevel*) {
    auto* s = static_cast<WaylandSurfaces::Surface*>(data);
    s->owner->on_close(*s);
}
const xdg_toplevel_listener kToplevelListener = {top_configure, top_close};

void layer_configure(void* data, zwlr_layer_surface_v1*, std::uint32_t serial, std::uint32_t width,
                     std::uint32_t height) {
    auto* s = static_cast<WaylandSurfaces::Surface*>(data);
    s->owner->on_layer_configure(*s, serial, width, height);
}
void layer_closed(void* data, zwlr_layer_surface_v1*) {
    auto* s = static_cast<WaylandSurfaces::Surface*>(data);
    s->owner->on_close(*s);
}
const zwlr_layer_surface_v1_listener kLayerListener = {layer_configure, layer_closed};

void buffer_release(void* data, wl_buffer*) {
    auto* b = static_cast<WaylandSurfaces::Buffer*>(data);
    b->owner->on_buffer_release(*b);
}
const wl_buffer_listener kBufferListener = {buffer_release};

WaylandSurfaces* owner_of(void* data) { return static_cast<WaylandSurfaces*>(data); }

const wl_pointer_listener kPointerListener = {
    [](void* d, wl_pointer*, std::uint32_t serial, wl_surface* s, wl_fixed_t x, wl_fixed_t y) {
        owner_of(d)->on_pointer_enter(serial, s, wl_fixed_to_double(x), wl_fixed_to_double(y));
    },
    [](void* d, wl_pointer*, std::uint32_t, wl_surface* s) { owner_of(d)->on_pointer_leave(s); },
    [](void* d, wl_pointer*, std::uint32_t, wl_fixed_t x, wl_fixed_t y) {
        owner_of(d)->on_pointer_motion(wl_fixed_to_double(x), wl_fixed_to_double(y));
    },
    [](void* d, wl_pointer*, std::uint32_t serial, std::uint32_t, std::uint32_t button,
       std::uint32_t state) {
        owner_of(d)->on_pointer_button(serial, button, state == WL_POINTER_BUTTON_STATE_PRESSED);
    },
    [](void* d, wl_pointer*, std::uint32_t, std::uint32_t axis, wl_fixed_t value) {
        owner_of(d)->on_pointer_axis(axis, wl_fixed_to_double(value));
    },
    [](void*, wl_pointer*) {},
    [](void*, wl_pointer*, std::uint32_t) {},
    [](void*, wl_pointer*, std::uint32_t, std::uint32_t) {},
    [](void*, wl_pointer*, std::uint32_t, std::int32_t) {},
};

const wl_keyboard_listener kKeyboardListener = {
    [](void*, wl_keyboard*, std::uint32_t, std::int32_t fd, std::uint32_t) { ::close(fd); },
    [](void* d, wl_keyboard*, std::uint32_t serial, wl_surface* s, wl_array*) {
        owner_of(d)->on_keyboard_enter(serial, s);
    },
    [](void* d, wl_keyboard*, std::uint32_t, wl_surface* s) { owner_of(d)->on_keyboard_leave(s); },
    [](void* d, wl_keyboard*, std::uint32_t serial, std::uint32_t, std::uint32_t key,
       std::uint32_t state) {
        owner_of(d)->on_key(serial, key, state == WL_KEYBOARD_KEY_STATE_PRESSED);
    },
    [](void* d, wl_keyboard*, std::uint32_t, std::uint32_t depressed, std::uint32_t latched,
       std::uint32_t, std::uint32_t) { owner_of(d)->on_modifiers(depressed | latched); },
    [](void*, wl_keyboard*, std::int32_t, std::int32_t) {},
};

}  // namespace

WaylandSurfaces::WaylandSurfaces(WaylandConnection& conn, InputState& input)
    : m_conn(conn), m_input(input) {
    m_conn.set_seat_listener([this](std::uint32_t caps) { on_seat(caps); });
}

WaylandSurfaces::~WaylandSurfaces() {
    m_conn.set_seat_listener(nullptr);
    std::lock_guard lock(m_mutex);
    for (auto& [id, s] : m_surfaces) unmap(*s);
    m_surfaces.clear();
    if (m_pointer) wl_pointer_destroy(m_pointer);
    if (m_keyboard) wl_keyboard_destroy(m_keyboard);
    m_conn.flush();
}

void WaylandSurfaces::on_seat(std::uint32_t caps) {
    std::lock_guard lock(m_mutex);
    wl_seat* seat = m_conn.seat();
    if (!seat) return;
    const bool pointer = caps & WL_SEAT_CAPABILITY_POINTER;
    const bool keyboard = caps & WL_SEAT_CAPABILITY_KEYBOARD;
    if (pointer && !m_pointer) {
        m_pointer = wl_seat_get_pointer(seat);
        wl_pointer_add_listener(m_pointer, &kPointerListener, this);
    } else if (!pointer && m_pointer) {
        wl_pointer_destroy(m_pointer);
        m_pointer = nullptr;
    }
    if (keyboard && !m_keyboard) {
        m_keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(m_keyboard, &kKeyboardListener, this);
    } else if (!keyboard && m_keyboard) {
        wl_keyboard_destroy(m_keyboard);
        m_keyboard = nullptr;
    }
}

WaylandSurfaces::Surface* WaylandSurfaces::find(WindowId id) {
    const auto it = m_surfaces.find(id.value);
    return it == m_surfaces.end() ? nullptr : it->second.get();
}

WaylandSurfaces::Surface* WaylandSurfaces::find(wl_surface* surface) {
    if (!surface) return nullptr;
    for (auto& [id, s] : m_surfaces)
        if (s->surface == surface) return s.get();
    return nullptr;
}

void WaylandSurfaces::post(Surface& s, Event e) {
    e.window = s.id;
    if (s.queue) s.queue->post(e);
}

OsResult<WindowId> WaylandSurfaces::create(const SurfaceSpec& spec, EventQueue& input) {
    if (!m_conn.wm_base() || spec.bounds.w <= 0 || spec.bounds.h <= 0) return os_fail(kNoSurface);
    std::lock_guard lock(m_mutex);
    auto s = std::make_unique<Surface>();
    s->owner = this;
    s->id = WindowId{m_next++};
    s->spec = spec;
    s->queue = &input;
    const WindowId id = s->id;
    m_surfaces.emplace(id.value, std::move(s));
    return id;
}

void WaylandSurfaces::map(Surface& s) {
    s.surface = wl_compositor_create_surface(m_conn.compositor());
    const Rect b = s.spec.bounds;
    wl_output* full = nullptr;
    for (const auto& o : m_conn.outputs()) {
        if (o.x == b.x && o.y == b.y && o.width == b.w && o.height == b.h) {
            full = m_conn.output_proxy(o.name);
            s.output = o.device;
        }
    }
    if (full && m_conn.layer_shell()) {
        // Above the windows and the panels of that output, all of it, whatever room the panels
        // keep for themselves; the keyboard is ours while it is up, unless it takes no input.
        s.layer = zwlr_layer_shell_v1_get_layer_surface(m_conn.layer_shell(), s.surface, full,
                                                        ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY,
                                                        s.spec.class_name.c_str());
        zwlr_layer_surface_v1_add_listener(s.layer, &kLayerListener, &s);
        zwlr_layer_surface_v1_set_anchor(
            s.layer, ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP | ZWLR_LAYER_SURFACE_V1_ANCHOR_BOTTOM |
                         ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT | ZWLR_LAYER_SURFACE_V1_ANCHOR_RIGHT);
        zwlr_layer_surface_v1_set_size(s.layer, 0, 0);
        zwlr_layer_surface_v1_set_exclusive_zone(s.layer, -1);
        const bool keys = !s.spec.flags.click_through && !s.spec.flags.no_activate;
        zwlr_layer_surface_v1_set_keyboard_interactivity(
            s.layer, keys ? ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_EXCLUSIVE
                          : ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_NONE);
        apply_input_region(s);
        s.configured = false;
        wl_surface_commit(s.surface);
        m_conn.flush();
        return;
    }
    s.xdg = xdg_wm_base_get_xdg_surface(m_conn.wm_base(), s.surface);
    xdg_surface_add_listener(s.xdg, &kXdgSurfaceListener, &s);
    s.top = xdg_surface_get_toplevel(s.xdg);
    xdg_toplevel_add_listener(s.top, &kToplevelListener, &s);
    xdg_toplevel_set_app_id(s.top, s.spec.class_name.c_str());
    xdg_toplevel_set_title(s.top, s.spec.title.c_str());
    if (full) {
        xdg_toplevel_set_fullscreen(s.top, full);
    } else {
        xdg_toplevel_set_min_size(s.top, b.w, b.h);
        xdg_toplevel_set_max_size(s.top, b.w, b.h);
    }
    apply_input_region(s);
    s.configured = false;
    wl_surface_commit(s.surface);
    m_conn.flush();
}

void WaylandSurfaces::unmap(Surface& s) {
    if (m_pointer_focus == s.id.value) m_pointer_focus = 0;
    if (m_key_focus == s.id.value) m_key_focus = 0;
    if (s.layer) zwlr_layer_surface_v1_destroy(s.layer);
    if (s.top) xdg_toplevel_destroy(s.top);
    if (s.xdg) xdg_surface_destroy(s.xdg);
    if (s.surface) wl_surface_destroy(s.surface);
    s.layer = nullptr;
    s.top = nullptr;
    s.xdg = nullptr;
    s.surface = nullptr;
    s.configured = false;
    s.buffers.clear();
    m_conn.flush();
}

void WaylandSurfaces::apply_input_region(Surface& s) {
    if (!s.surface) return;
    if (!s.spec.flags.click_through && s.shape.empty()) {
        wl_surface_set_input_region(s.surface, nullptr);
        return;
    }
    wl_region* region = wl_compositor_create_region(m_conn.compositor());
    if (!s.spec.flags.click_through)
        for (const Rect& r : s.shape) wl_region_add(region, r.x, r.y, r.w, r.h);
    wl_surface_set_input_region(s.surface, region);
    wl_region_destroy(region);
}

void WaylandSurfaces::on_configure(Surface& s, std::uint32_t serial) {
    std::lock_guard lock(m_mutex);
    if (!s.xdg) return;
    xdg_surface_ack_configure(s.xdg, serial);
    const bool first = !s.configured;
    s.configured = true;
    if (first) attach(s, std::nullopt);
}

void WaylandSurfaces::on_layer_configure(Surface& s, std::uint32_t serial, std::uint32_t width,
                                         std::uint32_t height) {
    std::lock_guard lock(m_mutex);
    if (!s.layer) return;
    zwlr_layer_surface_v1_ack_configure(s.layer, serial);
    const bool first = !s.configured;
    s.configured = true;
    if (!first) return;
    core::log_info(kLogTarget, "{} on the overlay layer of {}: {}x{}", s.spec.class_name, s.output,
                   width, height);
    attach(s, std::nullopt);
}

void WaylandSurfaces::on_close(Surface& s) {
    std::lock_guard lock(m_mutex);
    post(s, Event{.kind = EventKind::CloseRequested});
}

void WaylandSurfaces::on_buffer_release(Buffer& b) {
    std::lock_guard lock(m_mutex);
    b.busy = false;
}

void WaylandSurfaces::attach(Surface& s, std::optional<Rect> damage) {
    if (!s.surface || !s.configured || s.pixels.data.empty()) return;
    const std::uint32_t w = s.pixels.width, h = s.pixels.height;
    Buffer* free_buffer = nullptr;
    for (auto& b : s.buffers)
        if (!b->busy && b->width == w && b->height == h) free_buffer = b.get();
    if (!free_buffer) {
        std::erase_if(s.buffers, [&](const auto& b) { return !b->busy; });
        auto b = std::make_unique<Buffer>();
        b->owner = this;
        b->width = w;
        b->height = h;
        b->size = std::size_t{w} * h * 4;
        const int fd = ::memfd_create("zarvelle-surface", MFD_CLOEXEC);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(b->size)) != 0) {
            if (fd >= 0) ::close(fd);
            core::log_warn(kLogTarget, "surface buffer: {}", std::strerror(errno));
            return;
        }
        void* mem = ::mmap(nullptr, b->size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (mem == MAP_FAILED) {
            ::close(fd);
            return;
        }
        b->data = static_cast<std::uint8_t*>(mem);
        wl_shm_pool* pool =
            wl_shm_create_pool(m_conn.shm(), fd, static_cast<std::int32_t>(b->size));
        b->buffer = wl_shm_pool_create_buffer(
            pool, 0, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h),
            static_cast<std::int32_t>(w * 4), WL_SHM_FORMAT_ARGB8888);
        wl_shm_pool_destroy(pool);
        ::close(fd);
        wl_buffer_add_listener(b->buffer, &kBufferListener, b.get());
        free_buffer = b.get();
        s.buffers.push_back(std::move(b));
        damage.reset();  // a new buffer holds nothing yet: all of it is painted
    }
    premultiply_into(s.pixels.data.data(), free_buffer->data, std::size_t{w} * h, s.spec.alpha);
    free_buffer->busy = true;
    wl_surface_attach(s.surface, free_buffer->buffer, 0, 0);
    if (damage) {
        wl_surface_damage_buffer(s.surface, damage->x, damage->y, damage->w, damage->h);
    } else {
        wl_surface_damage_buffer(s.surface, 0, 0, static_cast<std::int32_t>(w),
                                 static_cast<std::int32_t>(h));
    }
    wl_surface_commit(s.surface);
    m_conn.flush();
}

void WaylandSurfaces::present(WindowId id, const core::ImageView& pixels,
                              std::optional<Rect> damage) {
    if (!pixels.well_formed()) return;
    std::lock_guard lock(m_mutex);
    Surface* s = find(id);
    if (!s) return;
    if (s->pixels.width != pixels.width || s->pixels.height != pixels.height) {
        s->pixels.width = pixels.width;
        s->pixels.height = pixels.height;
        s->pixels.data.assign(std::size_t{pixels.width} * pixels.height * 4, 0);
        damage.reset();
    }
    for (std::uint32_t y = 0; y < pixels.height; ++y)
        std::memcpy(s->pixels.pixel(0, y), pixels.row(y), std::size_t{pixels.width} * 4);
    attach(*s, damage);
}

void WaylandSurfaces::set_bounds(WindowId id, Rect bounds) {
    std::lock_guard lock(m_mutex);
    Surface* s = find(id);
    if (!s || bounds.w <= 0 || bounds.h <= 0) return;
    const bool resized = bounds.w != s->spec.bounds.w || bounds.h != s->spec.bounds.h;
    s->spec.bounds = bounds;
    // The place is the compositor's; a new size is asked for again.
    if (resized && s->top) {
        xdg_toplevel_set_min_size(s->top, bounds.w, bounds.h);
        xdg_toplevel_set_max_size(s->top, bounds.w, bounds.h);
        m_conn.flush();
    }
}

void WaylandSurfaces::set_alpha(WindowId id, std::uint8_t alpha) {
    std::lock_guard lock(m_mutex);
    Surface* s = find(id);
    if (!s || s->spec.alpha == alpha) return;
    s->spec.alpha = alpha;
    attach(*s, std::nullopt);
}

void WaylandSurfaces::set_flags(WindowId id, SurfaceFlags flags) {
    std::lock_guard lock(m_mutex);
    Surface* s = find(id);
    if (!s) return;
    s->spec.flags = flags;
    apply_input_region(*s);
    if (s->surface) {
        wl_surface_commit(s->surface);
        m_conn.flush();
    }
}

void WaylandSurfaces::set_shape(WindowId id, std::vector<Rect> region) {
    std::lock_guard lock(m_mutex);
    Surface* s = find(id);
    if (!s) return;
    s->shape = std::move(region);
    apply_input_region(*s);
    if (s->surface) {
        wl_surface_commit(s->surface);
        m_conn.flush();
    }
}

void WaylandSurfaces::show(WindowId id, bool) {
    std::lock_guard lock(m_mutex);
    Surface* s = find(id);
    if (!s || s->shown) return;
    s->shown = true;
    map(*s);
}

void WaylandSurfaces::hide(WindowId id) {
    std::lock_guard lock(m_mutex);
    Surface* s = find(id);
    if (!s || !s->shown) return;
    s->shown = false;
    unmap(*s);
}

void WaylandSurfaces::destroy(WindowId id) {
    std::lock_guard lock(m_mutex);
    Surface* s = find(id);
    if (!s) return;
    unmap(*s);
    m_surfaces.erase(id.value);
}

bool WaylandSurfaces::request_foreground(WindowId id) {
    // Only the compositor gives the keyboard; a surface it mapped full-screen has it.
    return is_foreground(id);
}

bool WaylandSurfaces::is_foreground(WindowId id) {
    std::lock_guard lock(m_mutex);
    return m_key_focus != 0 && m_key_focus == id.value;
}

std::uint32_t WaylandSurfaces::last_serial() const {
    std::lock_guard lock(m_mutex);
    return m_serial;
}

void WaylandSurfaces::on_pointer_enter(std::uint32_t serial, wl_surface* surface, double x,
                                       double y) {
    std::lock_guard lock(m_mutex);
    m_serial = serial;
    Surface* s = find(surface);
    m_pointer_focus = s ? s->id.value : 0;
    if (!s) return;
    m_pointer_local = Point{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
    const Point at{s->spec.bounds.x + m_pointer_local.x, s->spec.bounds.y + m_pointer_local.y};
    m_input.set_pointer(at);
    post(*s, Event{.kind = EventKind::MouseMove, .modifiers = m_modifiers, .pos = at});
}

void WaylandSurfaces::on_pointer_leave(wl_surface*) {
    std::lock_guard lock(m_mutex);
    m_pointer_focus = 0;
}

void WaylandSurfaces::on_pointer_motion(double x, double y) {
    std::lock_guard lock(m_mutex);
    Surface* s = find(WindowId{m_pointer_focus});
    if (!s) return;
    m_pointer_local = Point{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
    const Point at{s->spec.bounds.x + m_pointer_local.x, s->spec.bounds.y + m_pointer_local.y};
    m_input.set_pointer(at);
    post(*s, Event{.kind = EventKind::MouseMove, .modifiers = m_modifiers, .pos = at});
}

void WaylandSurfaces::on_pointer_button(std::uint32_t serial, std::uint32_t button, bool down) {
    std::lock_guard lock(m_mutex);
    m_serial = serial;
    MouseButton which = MouseButton::Left;
    KeyCode key = kKeyLeftButton;
    if (button == BTN_RIGHT) {
        which = MouseButton::Right;
        key = kKeyRightButton;
    } else if (button == BTN_MIDDLE) {
        which = MouseButton::Middle;
        key = kKeyMiddleButton;
    } else if (button != BTN_LEFT) {
        return;
    }
    m_input.set_key(key, down);
    Surface* s = find(WindowId{m_pointer_focus});
    if (!s) return;
    const Point at{s->spec.bounds.x + m_pointer_local.x, s->spec.bounds.y + m_pointer_local.y};
    post(*s, Event{.kind = down ? EventKind::MouseDown : EventKind::MouseUp,
                   .modifiers = m_modifiers,
                   .pos = at,
                   .button = which});
}

void WaylandSurfaces::on_pointer_axis(std::uint32_t axis, double value) {
    std::lock_guard lock(m_mutex);
    Surface* s = find(WindowId{m_pointer_focus});
    if (!s) return;
    // Ten units of the compositor's scroll are one notch; down is positive there.
    const auto delta = static_cast<std::int32_t>(-value / 10.0 * kWheelNotch);
    if (delta == 0) return;
    const Point at{s->spec.bounds.x + m_pointer_local.x, s->spec.bounds.y + m_pointer_local.y};
    post(*s, Event{.kind = EventKind::Wheel,
                   .modifiers = m_modifiers,
                   .pos = at,
                   .wheel_delta = delta,
                   .horizontal = axis == WL_POINTER_AXIS_HORIZONTAL_SCROLL});
}

void WaylandSurfaces::on_keyboard_enter(std::uint32_t serial, wl_surface* surface) {
    std::lock_guard lock(m_mutex);
    m_serial = serial;
    Surface* s = find(surface);
    m_key_focus = s ? s->id.value : 0;
}

void WaylandSurfaces::on_keyboard_leave(wl_surface* surface) {
    std::lock_guard lock(m_mutex);
    m_input.release_keys();
    Surface* s = find(surface);
    if (s && m_key_focus == s->id.value) {
        m_key_focus = 0;
        post(*s, Event{.kind = EventKind::Deactivated});
    }
}

void WaylandSurfaces::on_key(std::uint32_t serial, std::uint32_t code, bool down) {
    std::lock_guard lock(m_mutex);
    m_serial = serial;
    const auto key = key_of_evdev(code);
    if (!key) return;
    m_input.set_key(*key, down);
    if (const std::uint32_t mod = modifier_of_key(*key))
        m_input.set_key(mod == kModShift  ? kKeyShift
                        : mod == kModCtrl ? kKeyControl
                        : mod == kModAlt  ? kKeyAlt
                                          : *key,
                        down);
    Surface* s = find(WindowId{m_key_focus});
    if (!s) return;
    post(*s, Event{.kind = down ? EventKind::KeyDown : EventKind::KeyUp,
                   .code = *key,
                   .modifiers = m_modifiers});
}

void WaylandSurfaces::on_modifiers(std::uint32_t depressed) {
    std::lock_guard lock(m_mutex);
    m_modifiers = modifiers_of_mask(depressed);
}

}  // namespace zv::platform::wayland
