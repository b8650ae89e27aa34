/*
 * Shows pictures as Wayland surfaces and turns the seat's input into events on each surface's
 * queue. create only records a surface; show maps it, as one part per covered output or as a
 * single window, and a part's first configure paints the content that present stored. Painting
 * goes through attach, which fills a free shared-memory buffer and commits it. The pointer and
 * keyboard handlers note which surface has the focus and post to that one. One mutex guards the
 * surfaces, their parts and the focus, since the listeners' calls and the public ones may come
 * from different threads.
 */
#include "platform/wayland/surfaces.h"

#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/wayland/fractional-scale-v1-client-protocol.h"
#include "platform/wayland/layer-shell-client-protocol.h"
#include "platform/wayland/log.h"
#include "platform/wayland/viewporter-client-protocol.h"
#include "platform/wayland/xdg-shell-client-protocol.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::platform::wayland {

namespace {

// The code a failed creation reports.
constexpr std::uint32_t kNoSurface = 1;

// One entry of the table key_of_evdev searches last, for keys whose codes follow no run. Two codes
// may share a key (KEY_ENTER and KEY_KPENTER both give kKeyEnter), so the table can't be read
// backwards.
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

// Codes that run in sequence are mapped by arithmetic, the others by a linear search of the two
// tables. A code found nowhere gives nothing, and on_key then posts no event for it.
std::optional<KeyCode> key_of_evdev(std::uint32_t code) {
    // The digit row's codes run from 1 to 9 with 0 after them, so 0 needs the line below. KEY_3 is
    // two past KEY_1 and gives '1' + 2, which is '3'.
    if (code >= KEY_1 && code <= KEY_9) return static_cast<KeyCode>('1' + (code - KEY_1));
    if (code == KEY_0) return KeyCode{'0'};
    // The codes of F1 to F10 are consecutive, but F11 and F12 lie further on, so those two are
    // mapped one by one. KEY_F5 gives kKeyF1 + 4.
    if (code >= KEY_F1 && code <= KEY_F10) return static_cast<KeyCode>(kKeyF1 + (code - KEY_F1));
    if (code == KEY_F11) return static_cast<KeyCode>(kKeyF1 + 10);
    if (code == KEY_F12) return static_cast<KeyCode>(kKeyF1 + 11);
    for (const auto& [c, letter] : kLetters)
        if (c == code) return static_cast<KeyCode>(letter);
    for (const EvdevKey& k : kEvdevKeys)
        if (k.code == code) return k.key;
    return std::nullopt;
}

// Each tested bit adds its own flag, so a mask of 0x05 gives kModShift and kModCtrl together. Bits
// not tested here, such as 0x02, are dropped.
std::uint32_t modifiers_of_mask(std::uint32_t mask) {
    std::uint32_t out = 0;
    if (mask & 0x01) out |= kModShift;
    if (mask & 0x04) out |= kModCtrl;
    if (mask & 0x08) out |= kModAlt;
    if (mask & 0x40) out |= kModWin;
    return out;
}

// Turns straight alpha into the premultiplied form that ARGB8888 buffers hold, with the whole
// surface's `alpha` worked in. Both sides are tightly packed, four bytes to a pixel with the alpha
// last.
void premultiply_into(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels,
                      std::uint8_t alpha) {
    for (std::size_t i = 0; i < pixels; ++i, src += 4, dst += 4) {
        // Adding 127 before the division rounds to the nearest value. A pixel alpha of 128 under a
        // surface alpha of 128 gives (16384 + 127) / 255 = 64, and a colour of 200 then becomes
        // (12800 + 127) / 255 = 50.
        const std::uint32_t a = (std::uint32_t{src[3]} * alpha + 127) / 255;
        // At full alpha the formula below would give each colour back unchanged, so the plain copy
        // is just the quicker way to the same bytes.
        if (a == 255) {
            std::memcpy(dst, src, 3);
        } else {
            for (int c = 0; c < 3; ++c)
                dst[c] = static_cast<std::uint8_t>((std::uint32_t{src[c]} * a + 127) / 255);
        }
        dst[3] = static_cast<std::uint8_t>(a);
    }
}

// Fills a packed picture of w by h pixels from `area`, taking one source pixel for each target
// pixel. `area` must lie within `pixels`, which attach sees to by clipping; `dst` must have room
// for w * h * 4 bytes.
void resample_into(const core::Image& pixels, Rect area, std::uint8_t* dst, std::uint32_t w,
                   std::uint32_t h, std::uint8_t alpha) {
    // Keeps the divisions below from dividing by zero and the clamp to area.w - 1 from going
    // negative.
    if (area.w <= 0 || area.h <= 0 || w == 0 || h == 0) return;
    // The source columns are the same for each row, so they are worked out once. The centre of
    // target pixel x lies at (2x + 1) * area.w / (2w): from 300 pixels to 200, x = 0, 1, 2, 3 take
    // the columns 0, 2, 3 and 5.
    std::vector<std::uint32_t> columns(w);
    for (std::uint32_t x = 0; x < w; ++x)
        columns[x] = static_cast<std::uint32_t>(
            area.x + std::min<std::int64_t>(
                         (std::int64_t{x} * 2 + 1) * area.w / (std::int64_t{w} * 2), area.w - 1));
    for (std::uint32_t y = 0; y < h; ++y) {
        const auto sy = static_cast<std::uint32_t>(
            area.y + std::min<std::int64_t>(
                         (std::int64_t{y} * 2 + 1) * area.h / (std::int64_t{h} * 2), area.h - 1));
        std::uint8_t* out = dst + std::size_t{y} * w * 4;
        for (std::uint32_t x = 0; x < w; ++x)
            premultiply_into(pixels.pixel(columns[x], sy), out + std::size_t{x} * 4, 1, alpha);
    }
}

// One shared-memory picture that the compositor reads. Its address is the release listener's data,
// so it lives behind a unique_ptr and must not move. The destructor drops the protocol object and
// our own mapping.
struct WaylandSurfaces::Buffer {
    WaylandSurfaces* owner = nullptr;
    wl_buffer* buffer = nullptr;
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Set when attach hands the buffer over and cleared by the compositor's release. While it is
    // set the compositor may still be reading, so the pixels must not be written.
    bool busy = false;
    ~Buffer() {
        if (buffer) wl_buffer_destroy(buffer);
        if (data) ::munmap(data, size);
    }
};

// One wl_surface showing its part of a surface: all of it, or where the surface spans several
// outputs the part on one of them.
struct WaylandSurfaces::Part {
    // The listeners get the part's address as their data and reach the WaylandSurfaces through
    // owner->owner, so a part must stay at one address for as long as its protocol objects live.
    Surface* owner = nullptr;
    wl_surface* surface = nullptr;
    xdg_surface* xdg = nullptr;
    xdg_toplevel* top = nullptr;
    zwlr_layer_surface_v1* layer = nullptr;  // instead of `xdg` and `top` on the overlay layer
    wp_viewport* viewport = nullptr;
    wp_fractional_scale_v1* fractional = nullptr;
    std::string output;        // the output this part covers; empty for a window of its own size
    std::int32_t pixel_w = 0;  // the covered output's own pixels
    std::int32_t pixel_h = 0;
    Rect place;    // the part of the surface it shows, in the desktop's picture
    Rect logical;  // its place in the compositor's logical layout (an output's); w, h its size
    bool on_output = false;
    std::uint32_t output_scale120 = 120;  // the covered output's scale
    std::uint32_t preferred120 = 0;       // the compositor's preferred scale, once it told it
    // A buffer may not be attached before the first configure has been acknowledged; attach
    // returns early while this is false.
    bool configured = false;
    std::vector<std::unique_ptr<Buffer>> buffers;
};

// What the caller asked for and last presented. It outlives its parts: hide destroys those but
// keeps the spec, the shape and the content, so a later show can paint without a new present.
struct WaylandSurfaces::Surface {
    WaylandSurfaces* owner = nullptr;
    WindowId id;
    SurfaceSpec spec;
    // Borrowed from the caller of create, so the queue must live until the surface is destroyed.
    EventQueue* queue = nullptr;
    std::vector<std::unique_ptr<Part>> parts;
    std::uint32_t scale120 = 120;  // the desktop picture's scale when it was mapped
    bool shown = false;
    // Rectangles in the surface's own pixels that take input. Empty means the whole surface does,
    // unless it is click-through.
    std::vector<Rect> shape;
    core::Image pixels;  // the latest content, straight alpha
};

namespace {

void xdg_configure(void* data, xdg_surface*, std::uint32_t serial) {
    auto* p = static_cast<WaylandSurfaces::Part*>(data);
    p->owner->owner->on_configure(*p, serial);
}
const xdg_surface_listener kXdgSurfaceListener = {xdg_configure};

// The size the compositor suggests is not used: the window keeps the one taken from its bounds.
// Painting waits for the xdg_surface's configure, which follows this event.
void top_configure(void*, xdg_toplevel*, std::int32_t, std::int32_t, wl_array*) {}
void top_close(void* data, xdg_toplevel*) {
    auto* p = static_cast<WaylandSurfaces::Part*>(data);
    p->owner->owner->on_close(*p);
}
const xdg_toplevel_listener kToplevelListener = {top_configure, top_close};

void layer_configure(void* data, zwlr_layer_surface_v1*, std::uint32_t serial, std::uint32_t width,
                     std::uint32_t height) {
    auto* p = static_cast<WaylandSurfaces::Part*>(data);
    p->owner->owner->on_layer_configure(*p, serial, width, height);
}
void layer_closed(void* data, zwlr_layer_surface_v1*) {
    auto* p = static_cast<WaylandSurfaces::Part*>(data);
    p->owner->owner->on_close(*p);
}
const zwlr_layer_surface_v1_listener kLayerListener = {layer_configure, layer_closed};

void preferred_scale(void* data, wp_fractional_scale_v1*, std::uint32_t scale) {
    auto* p = static_cast<WaylandSurfaces::Part*>(data);
    p->owner->owner->on_preferred_scale(*p, scale);
}
const wp_fractional_scale_v1_listener kFractionalListener = {preferred_scale};

void buffer_release(void* data, wl_buffer*) {
    auto* b = static_cast<WaylandSurfaces::Buffer*>(data);
    b->owner->on_buffer_release(*b);
}
const wl_buffer_listener kBufferListener = {buffer_release};

WaylandSurfaces* owner_of(void* data) { return static_cast<WaylandSurfaces*>(data); }

// The entries stand in the order of the protocol's events, and the empty ones at the end are
// needed too: libwayland aborts when an event arrives for which the listener holds a null pointer.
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

// The keymap arrives as a file descriptor that is ours to close, or each new keymap would leak
// one. Its content isn't needed, because key_of_evdev works on the raw key codes. Of the modifier
// state, the depressed and the latched bits are passed on and the locked ones are not.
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
    // The listener captures this object, so it is taken off before the members it uses go away.
    m_conn.set_seat_listener(nullptr);
    std::lock_guard lock(m_mutex);
    for (auto& [id, s] : m_surfaces) unmap(*s);
    m_surfaces.clear();
    if (m_pointer) wl_pointer_destroy(m_pointer);
    if (m_keyboard) wl_keyboard_destroy(m_keyboard);
    m_conn.flush();
}

// Compares the seat's capabilities with the devices already held, so a report that changes nothing
// does nothing, and a mouse or keyboard may come and go while surfaces are up.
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

// The caller must hold m_mutex, and the pointer is good only while it does: destroy may erase the
// surface as soon as the lock is free.
WaylandSurfaces::Surface* WaylandSurfaces::find(WindowId id) {
    const auto it = m_surfaces.find(id.value);
    return it == m_surfaces.end() ? nullptr : it->second.get();
}

// Seat events name a wl_surface rather than one of our ids, so the parts are searched for it. An
// event already under way when its surface was destroyed arrives with null, which finds no part.
WaylandSurfaces::Part* WaylandSurfaces::find(wl_surface* surface) {
    if (!surface) return nullptr;
    for (auto& [id, s] : m_surfaces)
        for (auto& p : s->parts)
            if (p->surface == surface) return p.get();
    return nullptr;
}

void WaylandSurfaces::post(Surface& s, Event e) {
    e.window = s.id;
    if (s.queue) s.queue->post(e);
}

// Nothing is sent to the compositor here; that waits for show. It fails without an xdg_wm_base,
// the base that windows need, or when the width or height isn't positive.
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

// Splits the surface into parts, with m_mutex held. With two outputs of 1920x1080 side by side
// from 0, bounds of 3840x1080 cover both and give two parts. Bounds of 2000x1080 cover the first
// but only 80 columns of the second, so `partial` is set and the surface becomes one window.
void WaylandSurfaces::map(Surface& s) {
    auto outputs = m_conn.outputs();
    // Kept with the surface, because surface_point, set_bounds and attach must go on using the
    // scale the parts were laid out with.
    s.scale120 = place_outputs(outputs);
    const Rect b = s.spec.bounds;
    // A surface that covers every output it touches wholly (the overlay over the desktop, the
    // countdown over one monitor) is shown on each of them; any other is a window of its size.
    std::vector<const OutputInfo*> covered;
    bool partial = false;
    for (const auto& o : outputs) {
        const auto part = core::intersect(o.place, b);
        if (!part) continue;
        if (*part == o.place) {
            covered.push_back(&o);
        } else {
            partial = true;
        }
    }
    // One output touched only in part is enough for a window, even when others are covered wholly.
    // A surface that touches no output also ends up here.
    if (covered.empty() || partial) {
        auto p = std::make_unique<Part>();
        p->owner = &s;
        p->place = b;
        // Its logical size shows each of its pixels as one of the desktop picture's.
        const auto logical = [&](std::int32_t v) {
            // Rounds up, so the logical size is not too small for the picture: at a scale of
            // 180/120, 101 pixels need 67.3 units and get 68.
            return static_cast<std::int32_t>((std::int64_t{v} * 120 + s.scale120 - 1) / s.scale120);
        };
        p->logical = Rect{0, 0, logical(b.w), logical(b.h)};
        // map_part gives the part's address to the listeners. Moving the unique_ptr into the
        // vector afterwards leaves that address as it is.
        map_part(s, *p, nullptr);
        s.parts.push_back(std::move(p));
        return;
    }
    for (const OutputInfo* o : covered) {
        auto p = std::make_unique<Part>();
        p->owner = &s;
        p->on_output = true;
        p->output = o->device;
        p->place = o->place;
        p->logical = o->logical;
        p->output_scale120 = o->scale120;
        // The odd transforms of a wl_output are the quarter turns, plain or flipped, and these
        // swap the sides: a 1920x1080 monitor standing upright shows 1080x1920 pixels.
        const bool quarter = (o->transform & 1) != 0;
        p->pixel_w = quarter ? o->height : o->width;
        p->pixel_h = quarter ? o->width : o->height;
        map_part(s, *p, m_conn.output_proxy(o->name));
        s.parts.push_back(std::move(p));
    }
}

// Creates the part's protocol objects and commits without a buffer. The compositor answers with a
// configure, and the first picture is attached there. The viewport and the fractional scale are
// made only where the compositor offers them, so later code must check for null.
void WaylandSurfaces::map_part(Surface& s, Part& p, wl_output* output) {
    p.surface = wl_compositor_create_surface(m_conn.compositor());
    if (m_conn.viewporter())
        p.viewport = wp_viewporter_get_viewport(m_conn.viewporter(), p.surface);
    if (m_conn.fractional_scale()) {
        p.fractional = wp_fractional_scale_manager_v1_get_fractional_scale(
            m_conn.fractional_scale(), p.surface);
        wp_fractional_scale_v1_add_listener(p.fractional, &kFractionalListener, &p);
    }
    // A part on an output goes to the overlay layer if there is a layer shell. Without one it
    // becomes a full-screen toplevel, and a part without an output is a plain toplevel.
    if (output && m_conn.layer_shell()) {
        // Above the windows and the panels of that output, all of it, whatever room the panels
        // keep for themselves; the keyboard is ours while it is up, unless it takes no input.
        p.layer = zwlr_layer_shell_v1_get_layer_surface(m_conn.layer_shell(), p.surface, output,
                                                        ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY,
                                                        s.spec.class_name.c_str());
        zwlr_layer_surface_v1_add_listener(p.layer, &kLayerListener, &p);
        zwlr_layer_surface_v1_set_anchor(
            p.layer, ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP | ZWLR_LAYER_SURFACE_V1_ANCHOR_BOTTOM |
                         ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT | ZWLR_LAYER_SURFACE_V1_ANCHOR_RIGHT);
        // A size of 0 leaves the choice to the compositor, which the protocol allows only along an
        // axis anchored to both of its edges, as set just above. The size chosen comes back in
        // on_layer_configure.
        zwlr_layer_surface_v1_set_size(p.layer, 0, 0);
        zwlr_layer_surface_v1_set_exclusive_zone(p.layer, -1);
        const bool keys = !s.spec.flags.click_through && !s.spec.flags.no_activate;
        zwlr_layer_surface_v1_set_keyboard_interactivity(
            p.layer, keys ? ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_EXCLUSIVE
                          : ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_NONE);
    } else {
        p.xdg = xdg_wm_base_get_xdg_surface(m_conn.wm_base(), p.surface);
        xdg_surface_add_listener(p.xdg, &kXdgSurfaceListener, &p);
        p.top = xdg_surface_get_toplevel(p.xdg);
        xdg_toplevel_add_listener(p.top, &kToplevelListener, &p);
        xdg_toplevel_set_app_id(p.top, s.spec.class_name.c_str());
        xdg_toplevel_set_title(p.top, s.spec.title.c_str());
        if (output) {
            xdg_toplevel_set_fullscreen(p.top, output);
        } else {
            // An equal minimum and maximum ask for a window that can't be resized, which fits a
            // picture of fixed size.
            xdg_toplevel_set_min_size(p.top, p.logical.w, p.logical.h);
            xdg_toplevel_set_max_size(p.top, p.logical.w, p.logical.h);
        }
    }
    // The input region is pending state like the requests above, so it has to be set before the
    // commit to hold from the start.
    apply_input_region(s, p);
    p.configured = false;
    // This commit must carry no buffer: it asks for the first configure, and a buffer attached
    // before that is a protocol error.
    wl_surface_commit(p.surface);
    m_conn.flush();
}

// The focus is cleared first, so that motion, buttons or keys still on their way find no surface.
// The content stays with the surface for the next show. The caller holds m_mutex.
void WaylandSurfaces::unmap(Surface& s) {
    if (m_pointer_focus == s.id.value) {
        m_pointer_focus = 0;
        m_pointer_part = nullptr;
    }
    if (m_key_focus == s.id.value) m_key_focus = 0;
    for (auto& p : s.parts) destroy_part(*p);
    s.parts.clear();
    m_conn.flush();
}

// The protocol sets the order: the toplevel goes before its xdg_surface, and the objects that give
// the wl_surface its role go before the wl_surface itself.
void WaylandSurfaces::destroy_part(Part& p) {
    // When just one of several parts goes, m_pointer_focus still names the surface.
    // on_pointer_motion therefore checks this pointer as well as the surface.
    if (m_pointer_part == &p) m_pointer_part = nullptr;
    if (p.fractional) wp_fractional_scale_v1_destroy(p.fractional);
    if (p.viewport) wp_viewport_destroy(p.viewport);
    if (p.layer) zwlr_layer_surface_v1_destroy(p.layer);
    if (p.top) xdg_toplevel_destroy(p.top);
    if (p.xdg) xdg_surface_destroy(p.xdg);
    if (p.surface) wl_surface_destroy(p.surface);
    p.fractional = nullptr;
    p.viewport = nullptr;
    p.layer = nullptr;
    p.top = nullptr;
    p.xdg = nullptr;
    p.surface = nullptr;
    p.configured = false;
    p.buffers.clear();
}

// Moves the part from the desktop's coordinates to the surface's own. For bounds that start at x =
// -1920, a part placed at 0 begins at column 1920 of the content.
Rect WaylandSurfaces::part_in_surface(const Surface& s, const Part& p) {
    return Rect{p.place.x - s.spec.bounds.x, p.place.y - s.spec.bounds.y, p.place.w, p.place.h};
}

// Turns a position within the part's wl_surface, in logical units, into the surface's own pixels,
// counted from the corner of its bounds.
Point WaylandSurfaces::surface_point(const Surface& s, const Part& p, double x, double y) {
    if (p.on_output) {
        // The desktop's picture is the logical layout at its own scale, on every output alike, so
        // a point past the part (the pointer held on it while a drag goes on over another output)
        // lands where it is too.
        const double k = s.scale120 / 120.0;
        // With scale120 at 180, a part at logical x 1280 and the pointer 100 units into it, the
        // result is 1380 * 1.5 = 2070, less the left edge of the bounds.
        return Point{
            static_cast<std::int32_t>(std::lround((p.logical.x + x) * k)) - s.spec.bounds.x,
            static_cast<std::int32_t>(std::lround((p.logical.y + y) * k)) - s.spec.bounds.y};
    }
    // A window is stretched by the ratio of its pixels to its logical size, which can differ
    // slightly from the scale since the logical size was rounded up. For 101 pixels on 68 units, x
    // = 67.5 gives 100.26 and so column 100, the last one. Rounding down also keeps a point left
    // of the window negative.
    const double kx = p.logical.w > 0 ? double(p.place.w) / p.logical.w : 1.0;
    const double ky = p.logical.h > 0 ? double(p.place.h) / p.logical.h : 1.0;
    return Point{static_cast<std::int32_t>(std::floor(x * kx)),
                 static_cast<std::int32_t>(std::floor(y * ky))};
}

// Sets the part of the wl_surface that takes pointer input. The region is pending state, so the
// caller has to commit the surface afterwards.
void WaylandSurfaces::apply_input_region(Surface& s, Part& p) {
    if (!p.surface) return;
    // A null region means the whole surface, while a region with nothing in it takes no input at
    // all. A click-through surface therefore goes on below and sets its region without adding a
    // rectangle.
    if (!s.spec.flags.click_through && s.shape.empty()) {
        wl_surface_set_input_region(p.surface, nullptr);
        return;
    }
    wl_region* region = wl_compositor_create_region(m_conn.compositor());
    if (!s.spec.flags.click_through) {
        const Rect at = part_in_surface(s, p);
        const auto logical = [](std::int32_t v, std::int32_t from, std::int32_t to) {
            return from > 0 ? static_cast<std::int32_t>(std::int64_t{v} * to / from) : v;
        };
        for (const Rect& r : s.shape) {
            const auto part = core::intersect(r, at);
            if (!part) continue;
            // The edges are scaled rather than the widths, so rectangles that touch still touch
            // afterwards. From 300 pixels to 200 units, columns 10 to 15 become 6 to 10, and a
            // neighbour starting at 15 starts at 10. A rectangle that shrinks to nothing is kept
            // one unit wide.
            const std::int32_t x0 = logical(part->x - at.x, at.w, p.logical.w);
            const std::int32_t y0 = logical(part->y - at.y, at.h, p.logical.h);
            const std::int32_t x1 = logical(part->right() - at.x, at.w, p.logical.w);
            const std::int32_t y1 = logical(part->bottom() - at.y, at.h, p.logical.h);
            wl_region_add(region, x0, y0, std::max(x1 - x0, 1), std::max(y1 - y0, 1));
        }
    }
    wl_surface_set_input_region(p.surface, region);
    wl_region_destroy(region);
}

void WaylandSurfaces::apply_input_region(Surface& s) {
    for (auto& p : s.parts) apply_input_region(s, *p);
}

// Each configure is acknowledged, but just the first one paints. Later ones need no new buffer
// here, because the window keeps its own size.
void WaylandSurfaces::on_configure(Part& p, std::uint32_t serial) {
    std::lock_guard lock(m_mutex);
    if (!p.xdg) return;
    xdg_surface_ack_configure(p.xdg, serial);
    const bool first = !p.configured;
    p.configured = true;
    if (first) attach(*p.owner, p, std::nullopt);
}

void WaylandSurfaces::on_layer_configure(Part& p, std::uint32_t serial, std::uint32_t width,
                                         std::uint32_t height) {
    std::lock_guard lock(m_mutex);
    if (!p.layer) return;
    zwlr_layer_surface_v1_ack_configure(p.layer, serial);
    // A size of 0 tells nothing, and the output's logical size from map is kept. Otherwise the
    // compositor's size becomes the one that attach stretches the buffer to.
    if (width > 0 && height > 0) {
        p.logical.w = static_cast<std::int32_t>(width);
        p.logical.h = static_cast<std::int32_t>(height);
    }
    const bool first = !p.configured;
    p.configured = true;
    if (!first) return;
    Surface& s = *p.owner;
    core::log_info(kLogTarget, "{} on the overlay layer of {}: {}x{}", s.spec.class_name, p.output,
                   width, height);
    const auto size = buffer_size(s, p);
    core::log_info(kLogTarget,
                   "{} on {}: {}x{} pixels of the desktop's picture at {}x{} shown "
                   "as {}x{} pixels at scale {}/120",
                   s.spec.class_name, p.output, p.place.w, p.place.h, p.place.x, p.place.y,
                   size.first, size.second, p.preferred120 ? p.preferred120 : p.output_scale120);
    // The first paint, with no damage given so that the whole buffer counts as new. If nothing has
    // been presented yet, attach does nothing and the next present paints instead.
    attach(s, p, std::nullopt);
}

// The scale counts in 120ths, so 180 means 1.5. A value that comes before the first configure is
// only stored, and the first attach uses it. A window needs no repaint, since buffer_size reads
// this scale for parts on an output only.
void WaylandSurfaces::on_preferred_scale(Part& p, std::uint32_t scale120) {
    std::lock_guard lock(m_mutex);
    if (scale120 == 0 || scale120 == p.preferred120) return;
    p.preferred120 = scale120;
    if (p.configured && p.on_output) attach(*p.owner, p, std::nullopt);
}

void WaylandSurfaces::on_close(Part& p) {
    std::lock_guard lock(m_mutex);
    Surface& s = *p.owner;
    // An output that went away takes its part along; the surface goes on over the others.
    if (p.on_output && s.parts.size() > 1) {
        // A part has no destructor that frees its protocol objects, so they are destroyed before
        // it is erased. `p` is gone after the erase and must not be used again.
        destroy_part(p);
        std::erase_if(s.parts, [&](const auto& q) { return q.get() == &p; });
        m_conn.flush();
        return;
    }
    // The surface stays mapped here; it is for the queue's reader to hide or destroy it.
    post(s, Event{.kind = EventKind::CloseRequested});
}

void WaylandSurfaces::on_buffer_release(Buffer& b) {
    std::lock_guard lock(m_mutex);
    b.busy = false;
}

// Chooses how many pixels a part's buffer gets. With a viewporter a part on an output gets that
// output's own pixels; otherwise it gets its piece of the content one to one. A size of 0 tells
// attach that there is nothing to show.
std::pair<std::uint32_t, std::uint32_t> WaylandSurfaces::buffer_size(const Surface& s,
                                                                     const Part& p) const {
    if (p.on_output && m_conn.viewporter()) {
        // The output's own pixels, as a client drawing at the output's scale gives them; at the
        // compositor's preferred scale where that differs.
        if (p.preferred120 && p.preferred120 != p.output_scale120) {
            // Adding 60 rounds to the nearest pixel: 1536 logical units at 150/120 give (230400 +
            // 60) / 120 = 1920.
            return {
                static_cast<std::uint32_t>((std::int64_t{p.logical.w} * p.preferred120 + 60) / 120),
                static_cast<std::uint32_t>((std::int64_t{p.logical.h} * p.preferred120 + 60) /
                                           120)};
        }
        if (p.pixel_w > 0 && p.pixel_h > 0)
            return {static_cast<std::uint32_t>(p.pixel_w), static_cast<std::uint32_t>(p.pixel_h)};
    }
    const Rect at = part_in_surface(s, p);
    // The content may be smaller than the part, for instance when the bounds have grown and no new
    // picture has come yet. 640 columns in a part of 800 give a buffer of 640, and a part that
    // begins past the content gives 0.
    const std::int64_t w = std::min<std::int64_t>(at.w, std::int64_t{s.pixels.width} - at.x);
    const std::int64_t h = std::min<std::int64_t>(at.h, std::int64_t{s.pixels.height} - at.y);
    return {static_cast<std::uint32_t>(std::max<std::int64_t>(w, 0)),
            static_cast<std::uint32_t>(std::max<std::int64_t>(h, 0))};
}

// Paints one part from the stored content and commits it, with m_mutex held. `damage` is in the
// surface's pixels, and none means everything. It returns without drawing while the part isn't
// configured or there is no content; the first configure or the next present then does the work.
void WaylandSurfaces::attach(Surface& s, Part& p, std::optional<Rect> damage) {
    if (!p.surface || !p.configured || s.pixels.data.empty()) return;
    const Rect at = part_in_surface(s, p);
    if (at.x < 0 || at.y < 0 || at.x >= std::int64_t{s.pixels.width} ||
        at.y >= std::int64_t{s.pixels.height})
        return;
    const auto [w, h] = buffer_size(s, p);
    if (w == 0 || h == 0) return;
    Buffer* free_buffer = nullptr;
    // A buffer is taken only if the compositor has released it and its size still fits. What it
    // holds from before doesn't matter, as the whole buffer is written again below.
    for (auto& b : p.buffers)
        if (!b->busy && b->width == w && b->height == h) free_buffer = b.get();
    if (!free_buffer) {
        // Free buffers that reach this point have the wrong size and are dropped. Busy ones are
        // still being read, so they stay, and may be reused or dropped in a later attach once
        // released.
        std::erase_if(p.buffers, [&](const auto& b) { return !b->busy; });
        auto b = std::make_unique<Buffer>();
        b->owner = this;
        b->width = w;
        b->height = h;
        b->size = std::size_t{w} * h * 4;
        const int fd = ::memfd_create("zarvelle-surface", MFD_CLOEXEC);
        // A new memfd is empty. It has to be given its size before it is mapped, as touching pages
        // past its end would kill the process.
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
        // The pool and the descriptor can go at once: the wl_buffer keeps the memory alive on the
        // compositor's side, and the mapping keeps it on ours.
        wl_shm_pool_destroy(pool);
        ::close(fd);
        wl_buffer_add_listener(b->buffer, &kBufferListener, b.get());
        free_buffer = b.get();
        p.buffers.push_back(std::move(b));
        damage.reset();  // a new buffer holds nothing yet: all of it is painted
    }
    // The piece of the content this part shows, cut off where the content ends. It isn't empty,
    // because the part's corner was checked above and buffer_size gave no 0.
    const Rect shown{at.x, at.y,
                     static_cast<std::int32_t>(
                         std::min<std::int64_t>(at.w, std::int64_t{s.pixels.width} - at.x)),
                     static_cast<std::int32_t>(
                         std::min<std::int64_t>(at.h, std::int64_t{s.pixels.height} - at.y))};
    const bool same = std::int64_t{w} == shown.w && std::int64_t{h} == shown.h;
    // The whole buffer is painted even when the damage is small: the buffer taken may be older
    // than the last one shown, so it can lack changes made in between. The damage only tells the
    // compositor what to redraw.
    if (same) {
        for (std::uint32_t y = 0; y < h; ++y)
            premultiply_into(s.pixels.pixel(static_cast<std::uint32_t>(at.x),
                                            static_cast<std::uint32_t>(at.y) + y),
                             free_buffer->data + std::size_t{y} * w * 4, w, s.spec.alpha);
    } else {
        // Each pixel of the buffer is the surface's pixel under its centre: an output of a
        // smaller scale than the desktop's picture shows the pixels it showed, never a blend.
        resample_into(s.pixels, shown, free_buffer->data, w, h, s.spec.alpha);
    }
    free_buffer->busy = true;
    wl_surface_attach(p.surface, free_buffer->buffer, 0, 0);
    const std::int32_t lw = p.logical.w, lh = p.logical.h;
    // The viewport shows the buffer at the part's logical size whatever its pixel count. When the
    // two sizes agree, -1 takes away a destination that an earlier attach may have set.
    if (p.viewport && (std::int64_t{w} != lw || std::int64_t{h} != lh)) {
        wp_viewport_set_destination(p.viewport, lw, lh);
    } else if (p.viewport) {
        wp_viewport_set_destination(p.viewport, -1, -1);
    } else if (s.scale120 % 120 == 0 && s.scale120 > 120 &&
               wl_surface_get_version(p.surface) >= 3) {
        // Without a viewport, a whole scale can still be told to the compositor, from version 3 of
        // wl_surface on: 240/120 gives 2.
        wl_surface_set_buffer_scale(p.surface, static_cast<std::int32_t>(s.scale120 / 120));
    }
    std::optional<Rect> in_buffer;
    if (damage) {
        if (const auto part = core::intersect(*damage, shown)) {
            // The damage in the buffer's pixels, widened to whole pixels.
            const auto to_x = [&](std::int64_t v, bool up) {
                // Left and top edges round down, right and bottom edges up. With 300 content
                // pixels on 200 buffer pixels, damage to column 10 alone gives 10 * 200 / 300 = 6
                // and (11 * 200 + 299) / 300 = 8, so the columns 6 and 7 are reported.
                const std::int64_t n = (v - at.x) * w;
                return static_cast<std::int32_t>(up ? (n + shown.w - 1) / shown.w : n / shown.w);
            };
            const auto to_y = [&](std::int64_t v, bool up) {
                const std::int64_t n = (v - at.y) * h;
                return static_cast<std::int32_t>(up ? (n + shown.h - 1) / shown.h : n / shown.h);
            };
            in_buffer =
                core::rect_from_edges(to_x(part->x, false), to_y(part->y, false),
                                      to_x(part->right(), true), to_y(part->bottom(), true));
        } else {
            // The damage lies outside this part. An empty rectangle is kept apart from none at
            // all, which would report the whole buffer as changed.
            in_buffer = Rect{0, 0, 0, 0};
        }
    }
    if (in_buffer) {
        if (in_buffer->w > 0 && in_buffer->h > 0)
            wl_surface_damage_buffer(p.surface, in_buffer->x, in_buffer->y, in_buffer->w,
                                     in_buffer->h);
    } else {
        wl_surface_damage_buffer(p.surface, 0, 0, static_cast<std::int32_t>(w),
                                 static_cast<std::int32_t>(h));
    }
    wl_surface_commit(p.surface);
    m_conn.flush();
}

void WaylandSurfaces::attach(Surface& s, std::optional<Rect> damage) {
    for (auto& p : s.parts) attach(s, *p, damage);
}

// Copies the picture, so the caller's pixels needn't outlive the call, and show, set_alpha and a
// new scale can repaint without asking for them. It may come before show: there are no parts to
// paint then, and the first configure uses the copy.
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
        // Damage given for a picture of another size says nothing about what changed on screen, so
        // everything counts as changed.
        damage.reset();
    }
    for (std::uint32_t y = 0; y < pixels.height; ++y)
        std::memcpy(s->pixels.pixel(0, y), pixels.row(y), std::size_t{pixels.width} * 4);
    attach(*s, damage);
}

// Records the new bounds, but changes only a surface shown as a single window; parts that cover
// outputs stay as map laid them out until the next show.
void WaylandSurfaces::set_bounds(WindowId id, Rect bounds) {
    std::lock_guard lock(m_mutex);
    Surface* s = find(id);
    if (!s || bounds.w <= 0 || bounds.h <= 0) return;
    const bool resized = bounds.w != s->spec.bounds.w || bounds.h != s->spec.bounds.h;
    s->spec.bounds = bounds;
    // The place is the compositor's; a new size is asked for again.
    if (s->parts.size() != 1 || s->parts[0]->on_output) return;
    Part& p = *s->parts[0];
    // The place follows the bounds so that part_in_surface goes on giving 0, 0 and the content is
    // drawn from its corner.
    p.place = bounds;
    if (resized && p.top) {
        const auto logical = [&](std::int32_t v) {
            return static_cast<std::int32_t>((std::int64_t{v} * 120 + s->scale120 - 1) /
                                             s->scale120);
        };
        p.logical.w = logical(bounds.w);
        p.logical.h = logical(bounds.h);
        // The new limits are pending until the surface's next commit, which the next attach makes
        // when a picture of the new size is presented.
        xdg_toplevel_set_min_size(p.top, p.logical.w, p.logical.h);
        xdg_toplevel_set_max_size(p.top, p.logical.w, p.logical.h);
        m_conn.flush();
    }
}

void WaylandSurfaces::set_alpha(WindowId id, std::uint8_t alpha) {
    std::lock_guard lock(m_mutex);
    Surface* s = find(id);
    if (!s || s->spec.alpha == alpha) return;
    s->spec.alpha = alpha;
    // The alpha is multiplied into the buffer's pixels, so a change of it means painting the whole
    // content again.
    attach(*s, std::nullopt);
}

// Brings the input region up to date at once. The layer surface's keyboard mode is chosen in
// map_part, so that follows the new flags at the next show.
void WaylandSurfaces::set_flags(WindowId id, SurfaceFlags flags) {
    std::lock_guard lock(m_mutex);
    Surface* s = find(id);
    if (!s) return;
    s->spec.flags = flags;
    apply_input_region(*s);
    for (auto& p : s->parts)
        if (p->surface) wl_surface_commit(p->surface);
    m_conn.flush();
}

// An empty region gives the input back to the whole surface. The commit below has no new buffer;
// it just puts the pending input region into force.
void WaylandSurfaces::set_shape(WindowId id, std::vector<Rect> region) {
    std::lock_guard lock(m_mutex);
    Surface* s = find(id);
    if (!s) return;
    s->shape = std::move(region);
    apply_input_region(*s);
    for (auto& p : s->parts)
        if (p->surface) wl_surface_commit(p->surface);
    m_conn.flush();
}

// The second argument is ignored. The check of `shown` keeps a repeated call from mapping a second
// set of parts.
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
    // Must come before the erase, which would free the parts but leave their protocol objects
    // alive, with listeners pointing at freed memory.
    unmap(*s);
    m_surfaces.erase(id.value);
}

bool WaylandSurfaces::request_foreground(WindowId id) {
    // Only the compositor gives the keyboard; a surface it mapped full-screen has it.
    return is_foreground(id);
}

bool WaylandSurfaces::is_foreground(WindowId id) {
    std::lock_guard lock(m_mutex);
    // 0 stands for no focus, so it is ruled out before the comparison.
    return m_key_focus != 0 && m_key_focus == id.value;
}

bool WaylandSurfaces::layers_above_windows() const { return m_conn.layer_shell() != nullptr; }

// The serial of the latest pointer enter, button, keyboard enter or key event. Wayland wants such
// a serial with requests that must follow from the user's input.
std::uint32_t WaylandSurfaces::last_serial() const {
    std::lock_guard lock(m_mutex);
    return m_serial;
}

// Notes which part the pointer is on, since motion, button and axis events don't name a surface.
// An unknown surface clears the focus.
void WaylandSurfaces::on_pointer_enter(std::uint32_t serial, wl_surface* surface, double x,
                                       double y) {
    std::lock_guard lock(m_mutex);
    m_serial = serial;
    Part* p = find(surface);
    m_pointer_part = p;
    m_pointer_focus = p ? p->owner->id.value : 0;
    if (!p) return;
    Surface* s = p->owner;
    m_pointer_local = surface_point(*s, *p, x, y);
    const Point at{s->spec.bounds.x + m_pointer_local.x, s->spec.bounds.y + m_pointer_local.y};
    m_input.set_pointer(at);
    // The enter already carries a position, so it is posted as a move; the owner knows where the
    // pointer is before it moves again. Event positions are in the desktop's coordinates, while
    // m_pointer_local counts from the surface's corner.
    post(*s, Event{.kind = EventKind::MouseMove, .modifiers = m_modifiers, .pos = at});
}

void WaylandSurfaces::on_pointer_leave(wl_surface* surface) {
    std::lock_guard lock(m_mutex);
    // The pointer goes from one output's part of a surface to the next one's: the enter that
    // follows names the other part.
    if (Part* p = find(surface); p && p != m_pointer_part) return;
    m_pointer_focus = 0;
    m_pointer_part = nullptr;
}

// Goes to the part noted by the last enter. If that part or its surface has gone since, the motion
// is dropped.
void WaylandSurfaces::on_pointer_motion(double x, double y) {
    std::lock_guard lock(m_mutex);
    Surface* s = find(WindowId{m_pointer_focus});
    if (!s || !m_pointer_part) return;
    m_pointer_local = surface_point(*s, *m_pointer_part, x, y);
    const Point at{s->spec.bounds.x + m_pointer_local.x, s->spec.bounds.y + m_pointer_local.y};
    m_input.set_pointer(at);
    post(*s, Event{.kind = EventKind::MouseMove, .modifiers = m_modifiers, .pos = at});
}

// Buttons other than left, right and middle are dropped once the serial is kept. The event has no
// position of its own, so the one from the last enter or motion is used.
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
    // The button's state is recorded before the focus is looked up, so a release still counts when
    // the surface has been hidden in the meantime.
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
    // The conversion cuts off towards zero, so a scroll too small for one unit of delta posts
    // nothing. A value of 15 downwards is -1.5 notches and keeps its half.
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
    Part* p = find(surface);
    m_key_focus = p ? p->owner->id.value : 0;
}

void WaylandSurfaces::on_keyboard_leave(wl_surface* surface) {
    std::lock_guard lock(m_mutex);
    // Keys let go after the focus has left are not reported to us, so they are released now,
    // whichever surface is named; otherwise they would seem held for good.
    m_input.release_keys();
    Part* p = find(surface);
    Surface* s = p ? p->owner : nullptr;
    // Deactivated is posted only if this surface still held the focus. unmap has already cleared
    // it, so hiding a surface doesn't post one.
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
    // A left or right modifier key also sets the key that stands for both sides: left Shift sets
    // kKeyLeftShift and kKeyShift. A modifier that is none of these three just sets its own key
    // again.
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

// Kept for the events that follow, because neither pointer nor key events carry the modifiers
// themselves.
void WaylandSurfaces::on_modifiers(std::uint32_t depressed) {
    std::lock_guard lock(m_mutex);
    m_modifiers = modifiers_of_mask(depressed);
}

}  // namespace zv::platform::wayland
