/*
 * Puts the program's own windows on an X11 screen, turns their X events into engine events, and
 * can repaint a screen grab without the windows marked as excluded. A surface keeps its picture in
 * a server-side pixmap: presenting uploads pixels there, and showing the window or an Expose event
 * copies them onto it. One recursive mutex guards the surface table, because the public calls lock
 * it and also call one another. Topmost surfaces are raised again when another child of the root
 * is stacked or mapped. A grab is repaired by composing anew, from the bottom up, what lies below
 * the excluded surfaces.
 */
#include "platform/x11/surfaces.h"

#include <xcb/composite.h>
#include <xcb/shape.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::platform::x11 {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// The code a surface call fails with when the server refuses it (BadAlloc and the like are
// reported by xcb as their error code; this is for what has none).
constexpr std::uint32_t kNoVisual = 1;
// Returned by create when the server does not store the chosen depth in 32 bits a pixel.
constexpr std::uint32_t kNoPixmapFormat = 2;

xcb_window_t to_window(WindowId s) { return static_cast<xcb_window_t>(s.value); }

// Bytes of one request, less the PutImage header, that the server takes.
std::size_t max_request_bytes(xcb_connection_t* c) {
    // The server counts in units of 4 bytes, so a limit of 65535 means 262140 bytes. The PutImage
    // header is still part of this number; present takes it off.
    return std::size_t{xcb_get_maximum_request_length(c)} * 4;
}

// X rectangles have signed 16-bit positions and unsigned 16-bit sizes. Values are clamped because
// a plain cast would wrap: an x of 40000 becomes 32767 here, not -25536.
xcb_rectangle_t to_xrect(const Rect& r) {
    auto clamp16 = [](std::int64_t v) {
        return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, INT16_MIN, INT16_MAX));
    };
    auto clampu16 = [](std::int64_t v) {
        return static_cast<std::uint16_t>(std::clamp<std::int64_t>(v, 0, UINT16_MAX));
    };
    return xcb_rectangle_t{clamp16(r.x), clamp16(r.y), clampu16(r.w), clampu16(r.h)};
}

// The X window size of a surface: X windows are at least 1 x 1.
std::uint16_t side(std::int32_t v) {
    // A width of 0 gives 1 and one of 70000 gives 65535. The window and its pixmap both take their
    // size from here, so the two agree.
    return static_cast<std::uint16_t>(std::clamp<std::int32_t>(v, 1, UINT16_MAX));
}

// Premultiplied BGRA for a 32-bit visual, the colour channels as they are for a 24-bit one.
void convert_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels, bool argb) {
    // At depth 24 the fourth byte is padding, so the row can be copied whole.
    if (!argb) {
        std::memcpy(dst, src, pixels * 4);
        return;
    }
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint32_t a = src[i * 4 + 3];
        // Adding 127 before the division rounds to the nearest value: a channel of 100 at alpha
        // 129 gives (12900 + 127) / 255 = 51, where plain division gives 50.
        for (int c = 0; c < 3; ++c)
            dst[i * 4 + c] = static_cast<std::uint8_t>((src[i * 4 + c] * a + 127) / 255);
        dst[i * 4 + 3] = static_cast<std::uint8_t>(a);
    }
}

}  // namespace

// The event handler is registered last, when the members that handle relies on are set, because
// events may come in from then on.
X11Surfaces::X11Surfaces(X11Connection& x, KeyMap& keys, InputHold& hold)
    : m_x(x), m_keys(keys), m_hold(hold), m_conn(x.conn()) {
    const xcb_query_extension_reply_t* shape = xcb_get_extension_data(m_conn, &xcb_shape_id);
    // Without the Shape extension outlines and click-through are not applied, and the windows stay
    // plain rectangles that take input.
    m_shape = shape && shape->present;
    m_handler = m_x.add_event_handler([this](const xcb_generic_event_t& e) { return handle(e); });
}

X11Surfaces::~X11Surfaces() {
    // The handler goes first, so that no further event is sent to a table that is being emptied.
    m_x.remove_event_handler(m_handler);
    {
        Lock lock(m_mutex);
        for (auto& [w, s] : m_surfaces) {
            // The connection is only borrowed and lives on after this object, so grabs, windows
            // and other server objects are given back one by one instead of being left to the
            // disconnect.
            if (s.grabbed) xcb_ungrab_keyboard(m_conn, XCB_CURRENT_TIME);
            if (s.holds_pointer) xcb_ungrab_pointer(m_conn, XCB_CURRENT_TIME);
            xcb_destroy_window(m_conn, s.window);
            if (s.pixmap) xcb_free_pixmap(m_conn, s.pixmap);
            if (s.gc) xcb_free_gc(m_conn, s.gc);
            if (s.colormap) xcb_free_colormap(m_conn, s.colormap);
        }
        m_surfaces.clear();
    }
    // xcb queues requests on the client side; without a flush the windows could stay on the screen
    // until something else sends the queue.
    xcb_flush(m_conn);
}

X11Surfaces::Surface* X11Surfaces::find(WindowId s) { return find(to_window(s)); }

// The caller must hold m_mutex for as long as it uses the pointer, since destroy erases entries
// under that lock. Null means that the window is not one of ours.
X11Surfaces::Surface* X11Surfaces::find(xcb_window_t w) {
    auto it = m_surfaces.find(w);
    return it == m_surfaces.end() ? nullptr : &it->second;
}

bool X11Surfaces::owns(xcb_window_t window) {
    Lock lock(m_mutex);
    return find(window) != nullptr;
}

// Runs once, at the first create. If it finds a 32-bit visual, later surfaces have per-pixel
// alpha; if not, create falls back to the root's own visual. A compositing manager started later
// does not change the choice.
void X11Surfaces::pick_visual() {
    if (m_visual_picked) return;
    m_visual_picked = true;
    // A compositing manager owns the _NET_WM_CM_Sn selection of its screen.
    const xcb_atom_t cm = m_x.atom("_NET_WM_CM_S" + std::to_string(m_x.screen_number()));
    XcbReply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(m_conn, xcb_get_selection_owner(m_conn, cm), nullptr));
    // Without a compositing manager nothing blends the alpha channel, so a 32-bit visual would
    // bring no transparency.
    if (!owner || owner->owner == XCB_WINDOW_NONE) return;
    for (auto d = xcb_screen_allowed_depths_iterator(&m_x.screen()); d.rem; xcb_depth_next(&d)) {
        if (d.data->depth != 32) continue;
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
            // These masks put blue in the lowest byte, then green, then red, which is the channel
            // order of the rows from convert_row, so no channels need swapping.
            if (v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR && v.data->red_mask == 0xFF0000 &&
                v.data->green_mask == 0xFF00 && v.data->blue_mask == 0xFF) {
                m_argb_visual = v.data->visual_id;
                return;
            }
        }
    }
}

// Checks the pixel layout, creates the window, sets its properties and gives it a cleared pixmap
// before it enters the table. The window stays unmapped until show. The queue is kept by pointer,
// so `input` must outlive the surface.
OsResult<WindowId> X11Surfaces::create(const SurfaceSpec& spec, EventQueue& input) {
    Lock lock(m_mutex);
    pick_visual();
    const std::uint8_t depth = m_argb_visual ? 32 : m_x.screen().root_depth;
    // Our rows are 4 bytes a pixel; a server that stores this depth otherwise is not supported.
    bool four_bytes = false;
    for (auto f = xcb_setup_pixmap_formats_iterator(xcb_get_setup(m_conn)); f.rem;
         xcb_format_next(&f)) {
        // The depth alone does not tell the size of a pixel: depth 24 can be stored in 24 or in 32
        // bits.
        if (f.data->depth == depth) four_bytes = f.data->bits_per_pixel == 32;
    }
    if (!four_bytes) return os_fail(kNoPixmapFormat);
    // The fallback takes over the root's visual, and the plain row copy of convert_row fits a
    // depth of 24 only.
    if (!m_argb_visual && m_x.screen().root_depth != 24) return os_fail(kNoVisual);

    Surface s;
    s.window = xcb_generate_id(m_conn);
    s.depth = depth;
    s.spec = spec;
    s.input = &input;
    // Events selected here name the surface as their event window, and handle_input looks the
    // surface up by that field.
    const std::uint32_t events = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                 XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                 XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_EXPOSURE |
                                 XCB_EVENT_MASK_FOCUS_CHANGE;
    xcb_void_cookie_t made;
    if (m_argb_visual) {
        s.colormap = xcb_generate_id(m_conn);
        xcb_create_colormap(m_conn, XCB_COLORMAP_ALLOC_NONE, s.colormap, m_x.root(), m_argb_visual);
        // A window of another depth than its parent needs its own border pixel and colormap.
        const std::uint32_t values[] = {0, 0, 1, events, s.colormap};
        // The values must stand in the order of their mask bits, lowest first: back pixel, border
        // pixel, override-redirect, event mask, colormap. Another order would still be accepted
        // but give the attributes wrong values.
        made = xcb_create_window_checked(
            m_conn, 32, s.window, m_x.root(), static_cast<std::int16_t>(spec.bounds.x),
            static_cast<std::int16_t>(spec.bounds.y), side(spec.bounds.w), side(spec.bounds.h), 0,
            XCB_WINDOW_CLASS_INPUT_OUTPUT, m_argb_visual,
            XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK |
                XCB_CW_COLORMAP,
            values);
    } else {
        // The 1 is override-redirect: the window manager neither frames nor places such a window,
        // so the bounds hold as given.
        const std::uint32_t values[] = {m_x.screen().black_pixel, 1, events};
        made = xcb_create_window_checked(
            m_conn, XCB_COPY_FROM_PARENT, s.window, m_x.root(),
            static_cast<std::int16_t>(spec.bounds.x), static_cast<std::int16_t>(spec.bounds.y),
            side(spec.bounds.w), side(spec.bounds.h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
            XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK,
            values);
    }
    // The check waits for the server's answer, so a refusal is known before anything is built on
    // the window. At this point the colormap is the one other object to give back.
    if (XcbReply<xcb_generic_error_t> err{xcb_request_check(m_conn, made)}) {
        if (s.colormap) xcb_free_colormap(m_conn, s.colormap);
        return os_fail(err->error_code);
    }

    // Names, the owning process and the close request, for tools and for the window list.
    const auto set_text = [&](xcb_atom_t prop, xcb_atom_t type, const std::string& text) {
        xcb_change_property(m_conn, XCB_PROP_MODE_REPLACE, s.window, prop, type, 8,
                            static_cast<std::uint32_t>(text.size()), text.data());
    };
    const xcb_atom_t utf8 = m_x.atom("UTF8_STRING");
    set_text(XCB_ATOM_WM_NAME, utf8, spec.title);
    set_text(m_x.atom("_NET_WM_NAME"), utf8, spec.title);
    // WM_CLASS holds two strings, instance and class, each ended by a zero byte; both get the same
    // name. The zeros are pushed by hand because they must count in size().
    std::string wm_class = spec.class_name;
    wm_class.push_back('\0');
    wm_class += spec.class_name;
    wm_class.push_back('\0');
    set_text(XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, wm_class);
    const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    xcb_change_property(m_conn, XCB_PROP_MODE_REPLACE, s.window, m_x.atom("_NET_WM_PID"),
                        XCB_ATOM_CARDINAL, 32, 1, &pid);
    // With this protocol listed, a request to close comes as a client message, which handle_input
    // posts as CloseRequested. Without it a window manager may cut the whole connection instead.
    const xcb_atom_t protocols[] = {m_x.atom("WM_DELETE_WINDOW")};
    xcb_change_property(m_conn, XCB_PROP_MODE_REPLACE, s.window, m_x.atom("WM_PROTOCOLS"),
                        XCB_ATOM_ATOM, 32, 1, protocols);

    // The next three calls read s.spec, so they must come before s is moved into the table.
    make_pixmap(s);
    apply_input_shape(s);
    apply_opacity(s);
    // Done now and not at the first grab, because the server keeps covered pixels only from the
    // moment redirection starts.
    if (spec.flags.excluded_from_capture) ensure_redirected();
    const WindowId id{s.window};
    m_surfaces.emplace(s.window, std::move(s));
    xcb_flush(m_conn);
    return id;
}

// Replaces the picture with a cleared one of the size in spec.bounds, since a pixmap cannot be
// resized. An id of zero means that there is nothing to free. The caller holds the lock and
// flushes.
void X11Surfaces::make_pixmap(Surface& s) {
    if (s.pixmap) xcb_free_pixmap(m_conn, s.pixmap);
    if (s.gc) xcb_free_gc(m_conn, s.gc);
    const std::uint16_t w = side(s.spec.bounds.w);
    const std::uint16_t h = side(s.spec.bounds.h);
    s.pixmap = xcb_generate_id(m_conn);
    xcb_create_pixmap(m_conn, s.depth, s.pixmap, s.window, w, h);
    s.gc = xcb_generate_id(m_conn);
    // Foreground 0 makes the fill below write zero bytes. Graphics exposures are off because
    // otherwise the copies from pixmap to window would bring extra events back.
    const std::uint32_t values[] = {0, 0};
    xcb_create_gc(m_conn, s.gc, s.pixmap, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, values);
    // A new picture shows nothing (transparent, or black without a compositor) until presented.
    const xcb_rectangle_t all{0, 0, w, h};
    xcb_poly_fill_rectangle(m_conn, s.pixmap, s.gc, 1, &all);
    // Set after the fill, so that what the server paints as background, also for the
    // xcb_clear_area in set_bounds, comes from the cleared picture.
    const std::uint32_t back[] = {s.pixmap};
    xcb_change_window_attributes(m_conn, s.window, XCB_CW_BACK_PIXMAP, back);
}

// An input region of no rectangles catches no pointer events, so clicks reach the window below. A
// mask of None removes the region, and the window takes input over its whole outline again.
void X11Surfaces::apply_input_shape(const Surface& s) {
    if (!m_shape) return;
    if (s.spec.flags.click_through) {
        xcb_shape_rectangles(m_conn, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT,
                             XCB_CLIP_ORDERING_UNSORTED, s.window, 0, 0, 0, nullptr);
    } else {
        xcb_shape_mask(m_conn, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, s.window, 0, 0,
                       XCB_PIXMAP_NONE);
    }
}

// Sets the opacity of the whole window, which a compositing manager applies on top of the alpha of
// the pixels. A missing property means opaque, so 255 deletes it.
void X11Surfaces::apply_opacity(const Surface& s) {
    const xcb_atom_t opacity = m_x.atom("_NET_WM_WINDOW_OPACITY");
    if (s.spec.alpha == 255) {
        xcb_delete_property(m_conn, s.window, opacity);
        return;
    }
    // 0xFFFFFFFF is opaque; each step of the 8-bit alpha is 0x01010101.
    const std::uint32_t value = std::uint32_t{s.spec.alpha} * 0x01010101u;
    // An alpha of 128 (0x80) is sent as 0x80808080, about half of the full value.
    xcb_change_property(m_conn, XCB_PROP_MODE_REPLACE, s.window, opacity, XCB_ATOM_CARDINAL, 32, 1,
                        &value);
}

// Tried once in the life of the object: the flag is set before the checks, so a server without
// Composite is not asked again. The caller holds the lock.
void X11Surfaces::ensure_redirected() {
    if (m_redirected) return;
    m_redirected = true;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(m_conn, &xcb_composite_id);
    if (!ext || !ext->present) return;
    // Composite expects a client to announce its version before it uses the extension. Naming a
    // window's pixmap, which compose_without does, needs at least 0.2.
    XcbReply<xcb_composite_query_version_reply_t> version(xcb_composite_query_version_reply(
        m_conn, xcb_composite_query_version(m_conn, 0, 4), nullptr));
    if (!version) return;
    // The server keeps every top-level window's own pixels from now on (and still draws the
    // screen itself), so a grab can show what lies below a surface that must not be in it.
    xcb_composite_redirect_subwindows(m_conn, m_x.root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
}

// Uploads the damaged part into the pixmap in bands that fit one request, then copies it to the
// window if that is shown. No damage means the whole surface. On a hidden surface the pixmap alone
// changes, and show brings it to the screen.
void X11Surfaces::present(WindowId id, const core::ImageView& pixels, std::optional<Rect> damage) {
    Lock lock(m_mutex);
    Surface* s = find(id);
    if (s == nullptr) return;
    const Rect whole{0, 0, s->spec.bounds.w, s->spec.bounds.h};
    const Rect given{0, 0, static_cast<std::int32_t>(pixels.width),
                     static_cast<std::int32_t>(pixels.height)};
    // The part must lie in the surface and in the given image, or rows would be read past their
    // end. A 100 x 50 surface with damage {80, 40, 40, 20} and an image of 90 x 50 leaves {80, 40,
    // 10, 10}.
    auto region = core::intersect(damage.value_or(whole), whole);
    if (region) region = core::intersect(*region, given);
    if (!region || region->empty()) return;

    const bool argb = s->depth == 32;
    const std::size_t row_bytes = std::size_t(region->w) * 4;
    const std::size_t header = sizeof(xcb_put_image_request_t);
    const std::size_t budget = max_request_bytes(m_conn) - header;
    // With a limit of 262140 bytes and a header of 24, rows of 1920 pixels (7680 bytes) go 262116
    // / 7680 = 34 to a request. The lower bound of 1 keeps the loop moving forward.
    const std::size_t rows_per_request =
        std::max<std::size_t>(1, std::min<std::size_t>(budget / row_bytes, region->h));
    std::vector<std::uint8_t> chunk(rows_per_request * row_bytes);
    for (std::int64_t y = region->top(); y < region->bottom();) {
        const std::size_t rows =
            std::min<std::size_t>(rows_per_request, static_cast<std::size_t>(region->bottom() - y));
        for (std::size_t r = 0; r < rows; ++r) {
            const std::uint8_t* row = pixels.row(static_cast<std::uint32_t>(y + r));
            std::uint8_t* out = chunk.data() + r * row_bytes;
            // A row the view does not have is sent as zeros: transparent at depth 32, black at
            // depth 24.
            if (row == nullptr) {
                std::memset(out, 0, row_bytes);
                continue;
            }
            convert_row(row + region->left() * 4, out, static_cast<std::size_t>(region->w), argb);
        }
        xcb_put_image(m_conn, XCB_IMAGE_FORMAT_Z_PIXMAP, s->pixmap, s->gc,
                      static_cast<std::uint16_t>(region->w), static_cast<std::uint16_t>(rows),
                      static_cast<std::int16_t>(region->left()), static_cast<std::int16_t>(y), 0,
                      s->depth, static_cast<std::uint32_t>(rows * row_bytes), chunk.data());
        y += static_cast<std::int64_t>(rows);
    }
    // The server keeps no drawing made into an unmapped window, so for a hidden surface the copy
    // is left to show.
    if (s->shown) {
        xcb_copy_area(m_conn, s->pixmap, s->window, s->gc, static_cast<std::int16_t>(region->x),
                      static_cast<std::int16_t>(region->y), static_cast<std::int16_t>(region->x),
                      static_cast<std::int16_t>(region->y), static_cast<std::uint16_t>(region->w),
                      static_cast<std::uint16_t>(region->h));
    }
    xcb_flush(m_conn);
}

// A pure move keeps the picture; a change of size replaces the pixmap, and the caller has to
// present again.
void X11Surfaces::set_bounds(WindowId id, Rect bounds) {
    Lock lock(m_mutex);
    Surface* s = find(id);
    if (s == nullptr) return;
    const Rect old = s->spec.bounds;
    // Stored before make_pixmap runs, because that takes the new size from spec.
    s->spec.bounds = bounds;
    // Positions travel as 32-bit values that keep the bits of a negative number: -5 is sent as
    // 0xFFFFFFFB, and the server reads it as signed again.
    const std::uint32_t values[] = {static_cast<std::uint32_t>(bounds.x),
                                    static_cast<std::uint32_t>(bounds.y), side(bounds.w),
                                    side(bounds.h)};
    xcb_configure_window(m_conn, s->window,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                             XCB_CONFIG_WINDOW_HEIGHT,
                         values);
    // A resized surface shows nothing until it is presented again.
    if (old.w != bounds.w || old.h != bounds.h) {
        make_pixmap(*s);
        // A width and height of 0 stand for the rest of the window, so the whole of it is painted
        // from the new background.
        xcb_clear_area(m_conn, 0, s->window, 0, 0, 0, 0);
    }
    xcb_flush(m_conn);
}

// Touches the window property alone. The pixmap stays as it is, so no new present is needed.
void X11Surfaces::set_alpha(WindowId id, std::uint8_t alpha) {
    Lock lock(m_mutex);
    Surface* s = find(id);
    if (s == nullptr) return;
    s->spec.alpha = alpha;
    apply_opacity(*s);
    xcb_flush(m_conn);
}

// The new flags are stored first, since the helpers called below read them from spec.
void X11Surfaces::set_flags(WindowId id, SurfaceFlags flags) {
    Lock lock(m_mutex);
    Surface* s = find(id);
    if (s == nullptr) return;
    const SurfaceFlags old = s->spec.flags;
    s->spec.flags = flags;
    if (old.click_through != flags.click_through) apply_input_shape(*s);
    // Redirection is not undone when the flag is cleared again; excluded_shown then simply leaves
    // the surface out.
    if (flags.excluded_from_capture) ensure_redirected();
    if (flags.topmost && s->shown) raise_topmost();
    // request_foreground takes the keyboard only for topmost surfaces that may be activated. When
    // either condition ends, the grab must go too, or typing would still be kept from other
    // windows.
    if (s->grabbed && (!flags.topmost || flags.no_activate)) release_grab(*s);
    xcb_flush(m_conn);
}

// Cuts the window to rectangles given in its own coordinates; an empty list removes the outline
// and shows the full rectangle. The list is stored even without the Shape extension, because
// excluded_shown passes it on.
void X11Surfaces::set_shape(WindowId id, std::vector<Rect> region) {
    Lock lock(m_mutex);
    Surface* s = find(id);
    if (s == nullptr) return;
    s->shape = std::move(region);
    if (m_shape) {
        if (s->shape.empty()) {
            xcb_shape_mask(m_conn, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, s->window, 0, 0,
                           XCB_PIXMAP_NONE);
        } else {
            std::vector<xcb_rectangle_t> rects;
            rects.reserve(s->shape.size());
            for (const Rect& r : s->shape) rects.push_back(to_xrect(r));
            xcb_shape_rectangles(m_conn, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING,
                                 XCB_CLIP_ORDERING_UNSORTED, s->window, 0, 0,
                                 static_cast<std::uint32_t>(rects.size()), rects.data());
        }
        // Click-through stays click-through whatever the outline.
        apply_input_shape(*s);
    }
    xcb_flush(m_conn);
}

// The topmost surfaces go, oldest lowest, directly above the highest shown window that is not one
// of them, each restacked against a named sibling. A compositing manager keeps a stack of its own
// from the sibling each ConfigureNotify names: raised only against each other or against unmapped
// windows, our surfaces were composed by xfwm4 below a shown window that the server stacked below
// them. The server sends nothing for a surface already in its place.
void X11Surfaces::raise_topmost() {
    std::vector<xcb_window_t> ours;
    for (const auto& [w, s] : m_surfaces) {
        if (s.shown && s.spec.flags.topmost) ours.push_back(w);
    }
    // handle_input calls this for changes of other windows too, so with nothing to raise the round
    // trips below are saved.
    if (ours.empty()) return;
    xcb_window_t sibling = XCB_WINDOW_NONE;
    XcbReply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(m_conn, xcb_query_tree(m_conn, m_x.root()), nullptr));
    if (tree) {
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int i = xcb_query_tree_children_length(tree.get()) - 1; i >= 0; --i) {  // top first
            const xcb_window_t child = children[i];
            // Only shown topmost surfaces are passed over; one of our own surfaces without that
            // flag can serve as the sibling.
            if (std::find(ours.begin(), ours.end(), child) != ours.end()) continue;
            XcbReply<xcb_get_window_attributes_reply_t> attrs(xcb_get_window_attributes_reply(
                m_conn, xcb_get_window_attributes(m_conn, child), nullptr));
            // Input-only windows have no pixels, so standing above one says nothing about what is
            // seen. A window that went away since the tree was read has no attributes and is
            // skipped as well.
            if (attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE &&
                attrs->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT) {
                sibling = child;
                break;
            }
        }
    }
    for (const xcb_window_t w : ours) {
        // With no other shown window, or without a tree, the first surface goes to the very top
        // and the rest are stacked on it.
        if (sibling == XCB_WINDOW_NONE) {
            const std::uint32_t above[] = {XCB_STACK_MODE_ABOVE};
            xcb_configure_window(m_conn, w, XCB_CONFIG_WINDOW_STACK_MODE, above);
        } else {
            const std::uint32_t values[] = {sibling, XCB_STACK_MODE_ABOVE};
            xcb_configure_window(m_conn, w,
                                 XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values);
        }
        // Makes a chain: with two surfaces over a panel, the first is put above the panel and the
        // second above the first.
        sibling = w;
    }
}

// A window manager stacks the windows it manages as it likes, and may put them above an
// override-redirect window (xfwm4 restacks its panels above everything it knows of whenever a
// window of its comes or goes): the root's children are watched, and a topmost surface shown is
// raised again above any other window that is stacked or mapped.
void X11Surfaces::watch_stacking() {
    // The root needs to be asked once; the selection stays for the life of the connection.
    if (m_watching_stacking) return;
    m_watching_stacking = true;
    XcbReply<xcb_get_window_attributes_reply_t> now(xcb_get_window_attributes_reply(
        m_conn, xcb_get_window_attributes(m_conn, m_x.root()), nullptr));
    // Added to what this connection already asks of the root.
    const std::uint32_t mask[] = {(now ? now->your_event_mask : 0u) |
                                  XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
    // A new event mask replaces the one this client had on the root. Without the old bits, other
    // users of the same connection would stop getting their root events.
    xcb_change_window_attributes(m_conn, m_x.root(), XCB_CW_EVENT_MASK, mask);
}

// Maps the window, copies the picture onto it, raises the topmost surfaces and, if wanted and
// allowed, asks for the foreground. The lock ends before that last step, and request_foreground
// looks the surface up again, as another thread may have hidden or destroyed it in between.
void X11Surfaces::show(WindowId id, bool activate) {
    {
        Lock lock(m_mutex);
        Surface* s = find(id);
        if (s == nullptr) return;
        s->shown = true;
        // Mapping comes before the copy, because drawing into an unmapped window is lost.
        xcb_map_window(m_conn, s->window);
        const Rect& b = s->spec.bounds;
        xcb_copy_area(m_conn, s->pixmap, s->window, s->gc, 0, 0, 0, 0, side(b.w), side(b.h));
        // Watching starts before the raise, so a window stacked between the two still sends an
        // event and causes another raise.
        if (s->spec.flags.topmost) watch_stacking();
        raise_topmost();
        xcb_flush(m_conn);
        if (!activate || s->spec.flags.no_activate) return;
    }
    request_foreground(id);
}

// Tells the hold to forget this window and gives back the pointer and keyboard if the surface has
// them. The flags are cleared as it goes, so calling it on a surface without grabs, or twice,
// sends no ungrab. Flushing is left to the caller.
void X11Surfaces::release_grab(Surface& s) {
    m_hold.forget(s.window);
    if (s.holds_pointer) {
        s.holds_pointer = false;
        xcb_ungrab_pointer(m_conn, XCB_CURRENT_TIME);
    }
    if (!s.grabbed) return;
    s.grabbed = false;
    xcb_ungrab_keyboard(m_conn, XCB_CURRENT_TIME);
}

// If the hold has input for this window, grabs pointer and keyboard for the surface and then
// replays the events that came with the hold. With nothing to take it does nothing, and
// request_foreground goes on to its own grab.
void X11Surfaces::take_hold(Surface& s) {
    auto taken = m_hold.take(s.window);
    if (!taken) return;
    // The pointer grab moves to the surface (our other surfaces still get their own events), so
    // what comes next is reported for it; a press made before it was shown is handled as its own.
    constexpr std::uint16_t pointer_events =
        XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION;
    XcbReply<xcb_grab_pointer_reply_t> pointer(xcb_grab_pointer_reply(
        m_conn,
        xcb_grab_pointer(m_conn, 1, s.window, pointer_events, XCB_GRAB_MODE_ASYNC,
                         XCB_GRAB_MODE_ASYNC, XCB_WINDOW_NONE, XCB_CURSOR_NONE, XCB_CURRENT_TIME),
        nullptr));
    // A pointer that the hold reports as held counts even if the new grab is refused, so that
    // release_grab gives it back later. The keyboard below is treated alike.
    s.holds_pointer = taken->pointer || (pointer && pointer->status == XCB_GRAB_STATUS_SUCCESS);
    if (!s.grabbed) {
        XcbReply<xcb_grab_keyboard_reply_t> keyboard(
            xcb_grab_keyboard_reply(m_conn,
                                    xcb_grab_keyboard(m_conn, 0, s.window, XCB_CURRENT_TIME,
                                                      XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                                    nullptr));
        s.grabbed = taken->keyboard || (keyboard && keyboard->status == XCB_GRAB_STATUS_SUCCESS);
    }
    // Replayed after the grabs, in their stored order, on copies. The window field is rewritten
    // because handle_input finds the surface by it; key, button and motion events have that field
    // in the same place, so the key layout serves for all three.
    for (xcb_generic_event_t e : taken->events) {
        reinterpret_cast<xcb_key_press_event_t&>(e).event = s.window;
        handle_input(e);
    }
}

// Gives up the grabs and unmaps the window but keeps pixmap and settings, so a later show brings
// back the same picture.
void X11Surfaces::hide(WindowId id) {
    Lock lock(m_mutex);
    Surface* s = find(id);
    if (s == nullptr) return;
    release_grab(*s);
    // Cleared before the unmap: the loss of focus that unmapping causes then finds the surface
    // hidden, and handle_input posts no Deactivated for it.
    s->shown = false;
    // Releases of keys that are down now may go to another window. A keycode left in the set would
    // make its next press look like a repeat.
    s->keys_down.clear();
    xcb_unmap_window(m_conn, s->window);
    xcb_flush(m_conn);
}

void X11Surfaces::destroy(WindowId id) {
    Lock lock(m_mutex);
    Surface* s = find(id);
    if (s == nullptr) return;
    release_grab(*s);
    xcb_destroy_window(m_conn, s->window);
    xcb_free_pixmap(m_conn, s->pixmap);
    xcb_free_gc(m_conn, s->gc);
    if (s->colormap) xcb_free_colormap(m_conn, s->colormap);
    // The erase comes last, since it ends the entry that s points to. Events still queued for the
    // window then find no surface, and handle_input returns false for them.
    m_surfaces.erase(s->window);
    xcb_flush(m_conn);
}

// Sets the X focus and, for a topmost surface that may be activated, also grabs the keyboard,
// which keeps the keys coming when the focus moves elsewhere. A hidden surface fails at once,
// since X refuses focus to a window that is not viewable.
bool X11Surfaces::request_foreground(WindowId id) {
    Lock lock(m_mutex);
    Surface* s = find(id);
    if (s == nullptr || !s->shown) return false;
    // PointerRoot is what the focus falls back to when this window is later unmapped or destroyed.
    xcb_set_input_focus(m_conn, XCB_INPUT_FOCUS_POINTER_ROOT, s->window, XCB_CURRENT_TIME);
    // Tried before the plain grab: it may already leave the surface with the keyboard, and the
    // block below is then skipped.
    if (s->spec.flags.topmost && !s->spec.flags.no_activate) take_hold(*s);
    if (s->spec.flags.topmost && !s->spec.flags.no_activate && !s->grabbed) {
        // The 0 (owner events off) has key events reported to this surface even if another window
        // of the program has the focus.
        XcbReply<xcb_grab_keyboard_reply_t> grab(
            xcb_grab_keyboard_reply(m_conn,
                                    xcb_grab_keyboard(m_conn, 0, s->window, XCB_CURRENT_TIME,
                                                      XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                                    nullptr));
        s->grabbed = grab && grab->status == XCB_GRAB_STATUS_SUCCESS;
    }
    // With the keyboard grabbed this is true without asking the server; otherwise it tells whether
    // the focus request took effect.
    return is_foreground(id);
}

bool X11Surfaces::layers_above_windows() const { return true; }

// A surface with the keyboard grab counts as in front whichever window has the focus, since typing
// reaches it. Otherwise the server is asked, which costs a blocking round trip under the lock.
bool X11Surfaces::is_foreground(WindowId id) {
    Lock lock(m_mutex);
    Surface* s = find(id);
    if (s == nullptr) return false;
    if (s->grabbed) return true;
    XcbReply<xcb_get_input_focus_reply_t> focus(
        xcb_get_input_focus_reply(m_conn, xcb_get_input_focus(m_conn), nullptr));
    return focus && focus->focus == s->window;
}

// ---- Input.

void X11Surfaces::post(const Surface& s, Event e) {
    if (s.input == nullptr) return;
    // Callers leave the window out of the event; it is filled in here, on this function's own
    // copy.
    e.window = WindowId{s.window};
    s.input->post(e);
}

// Receives events from the connection; true means that the event was dealt with here. Input
// reported for the root goes to the hold first, which can keep it, name the surface it belongs to,
// or do neither, and then false leaves it to others. Everything else goes straight to
// handle_input.
bool X11Surfaces::handle(const xcb_generic_event_t& event) {
    if (InputHold::is_input(event) && InputHold::event_window(event) == m_x.root()) {
        Lock lock(m_mutex);
        bool kept = false;
        const auto target = m_hold.route(event, kept);
        if (kept) return true;
        if (!target) return false;
        // Made before the surface took the grabs over: handled as the surface's own.
        xcb_generic_event_t moved = event;
        // The window is rewritten in a copy, as the event passed in is const.
        reinterpret_cast<xcb_key_press_event_t&>(moved).event = *target;
        return handle_input(moved);
    }
    return handle_input(event);
}

// Finds the surface an event belongs to and posts the matching engine event to its queue. Events
// for foreign windows return false; input for a surface returns true even where nothing is posted,
// as for keys without a key code.
bool X11Surfaces::handle_input(const xcb_generic_event_t& event) {
    const std::uint8_t type = event_type(event);
    Lock lock(m_mutex);
    switch (type) {
        case XCB_KEY_PRESS:
        case XCB_KEY_RELEASE: {
            const auto& e = reinterpret_cast<const xcb_key_press_event_t&>(event);
            Surface* s = find(e.event);
            if (s == nullptr) return false;
            // The keysym comes from the first column of the map, so the key code stays the same
            // whether Shift is held or not; the modifiers are reported apart from it.
            const xcb_keysym_t sym = m_keys.keysym(e.detail);
            const std::optional<KeyCode> key = key_of_keysym(sym);
            const bool press = type == XCB_KEY_PRESS;
            // A press with no release since the last one is marked as a repeat. The set must be
            // asked before the insert below, or even a first press would count as one.
            const bool repeat = press && s->keys_down.contains(e.detail);
            if (press) {
                s->keys_down.insert(e.detail);
            } else {
                s->keys_down.erase(e.detail);
            }
            if (!key) return true;
            // Ctrl pressed alone has no Ctrl in its state and is posted without modifiers. Its
            // release does carry Ctrl, which is taken out below, so that KeyUp has none either.
            std::uint32_t mods = modifiers_of_state(e.state);
            // The state is the one before the event; after a release the key no longer counts.
            if (!press) mods &= ~modifier_of_key(*key);
            post(*s, Event{.kind = press ? EventKind::KeyDown : EventKind::KeyUp,
                           .code = *key,
                           .modifiers = mods,
                           .repeat = repeat});
            return true;
        }
        case XCB_BUTTON_PRESS:
        case XCB_BUTTON_RELEASE: {
            const auto& e = reinterpret_cast<const xcb_button_press_event_t&>(event);
            Surface* s = find(e.event);
            if (s == nullptr) return false;
            const bool press = type == XCB_BUTTON_PRESS;
            // Positions are given in root coordinates, so they do not depend on where the surface
            // stands.
            const Point at{e.root_x, e.root_y};
            const std::uint32_t mods = modifiers_of_state(e.state);
            if (e.detail >= 4 && e.detail <= 7) {
                // Wheel notches are button presses; their releases mean nothing.
                if (!press) return true;
                const bool horizontal = e.detail >= 6;
                // Up (4) and right (7) are positive, down (5) and left (6) negative: button 6
                // posts -kWheelNotch with `horizontal` set.
                const std::int32_t delta =
                    (e.detail == 4 || e.detail == 7) ? kWheelNotch : -kWheelNotch;
                post(*s, Event{.kind = EventKind::Wheel,
                               .modifiers = mods,
                               .pos = at,
                               .wheel_delta = delta,
                               .horizontal = horizontal});
                return true;
            }
            MouseButton button = MouseButton::Left;
            if (e.detail == 2) {
                button = MouseButton::Middle;
            } else if (e.detail == 3) {
                button = MouseButton::Right;
            } else if (e.detail != 1) {
                // Buttons from 8 up are taken without posting anything.
                return true;
            }
            // No window manager gives focus to an override-redirect window on a click, so it is
            // requested here. A hidden surface is left out, because the server would refuse.
            if (press && !s->spec.flags.no_activate && s->shown) {
                xcb_set_input_focus(m_conn, XCB_INPUT_FOCUS_POINTER_ROOT, s->window,
                                    XCB_CURRENT_TIME);
                xcb_flush(m_conn);
            }
            post(*s, Event{.kind = press ? EventKind::MouseDown : EventKind::MouseUp,
                           .modifiers = mods,
                           .pos = at,
                           .button = button});
            return true;
        }
        case XCB_MOTION_NOTIFY: {
            const auto& e = reinterpret_cast<const xcb_motion_notify_event_t&>(event);
            Surface* s = find(e.event);
            if (s == nullptr) return false;
            post(*s, Event{.kind = EventKind::MouseMove,
                           .modifiers = modifiers_of_state(e.state),
                           .pos = Point{e.root_x, e.root_y}});
            return true;
        }
        case XCB_FOCUS_OUT: {
            const auto& e = reinterpret_cast<const xcb_focus_out_event_t&>(event);
            Surface* s = find(e.event);
            if (s == nullptr) return false;
            // Focus moving inside the window, or changes because of grabs, are not a loss; while
            // the surface holds the keyboard it stays in the foreground whatever the focus does.
            if (e.detail == XCB_NOTIFY_DETAIL_INFERIOR || e.detail == XCB_NOTIFY_DETAIL_POINTER ||
                e.mode == XCB_NOTIFY_MODE_GRAB || e.mode == XCB_NOTIFY_MODE_UNGRAB || s->grabbed ||
                !s->shown) {
                return true;
            }
            // Keys let go while another window has the focus send no release here, so they must
            // not stay marked as down.
            s->keys_down.clear();
            post(*s, Event{.kind = EventKind::Deactivated});
            return true;
        }
        // Gaining the focus posts nothing; the event is merely claimed when the window is a
        // surface.
        case XCB_FOCUS_IN:
            return find(reinterpret_cast<const xcb_focus_in_event_t&>(event).event) != nullptr;
        case XCB_EXPOSE: {
            const auto& e = reinterpret_cast<const xcb_expose_event_t&>(event);
            Surface* s = find(e.window);
            if (s == nullptr) return false;
            // Restores just the uncovered rectangle from the same place in the pixmap, so the
            // engine need not present again.
            xcb_copy_area(m_conn, s->pixmap, s->window, s->gc, static_cast<std::int16_t>(e.x),
                          static_cast<std::int16_t>(e.y), static_cast<std::int16_t>(e.x),
                          static_cast<std::int16_t>(e.y), e.width, e.height);
            // `count` tells how many Expose events of the same run still follow, so the copies are
            // sent together after the last one.
            if (e.count == 0) xcb_flush(m_conn);
            return true;
        }
        case XCB_CONFIGURE_NOTIFY:
        case XCB_MAP_NOTIFY: {
            // Another window of the root stacked or mapped: the topmost surfaces go above it
            // again. Left for the other handlers too.
            const bool configure = type == XCB_CONFIGURE_NOTIFY;
            // Both references look at the same bytes; only the one that fits the event type is
            // read below.
            const auto& c = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
            const auto& m = reinterpret_cast<const xcb_map_notify_event_t&>(event);
            const xcb_window_t parent = configure ? c.event : m.event;
            const xcb_window_t window = configure ? c.window : m.window;
            // Our own surfaces are left out, or the ConfigureNotify caused by a raise would start
            // the next raise.
            if (parent == m_x.root() && find(window) == nullptr) {
                raise_topmost();
                xcb_flush(m_conn);
            }
            return false;
        }
        case XCB_CLIENT_MESSAGE: {
            const auto& e = reinterpret_cast<const xcb_client_message_event_t&>(event);
            Surface* s = find(e.window);
            if (s == nullptr) return false;
            // The first data word names the protocol. The request is only passed on: the surface
            // stays until destroy is called.
            if (e.format == 32 && e.type == m_x.atom("WM_PROTOCOLS") &&
                e.data.data32[0] == m_x.atom("WM_DELETE_WINDOW")) {
                post(*s, Event{.kind = EventKind::CloseRequested});
            }
            return true;
        }
        default:
            return false;
    }
}

// ---- Grabs without the excluded surfaces.

bool X11Surfaces::leave_out_excluded(Rect area, core::Image& dest) {
    // False means that no excluded surface lies in the area and dest is as it was. True means that
    // there was one, whether or not the pixels below it could be put in its place.
    const auto excluded = excluded_shown(area);
    if (excluded.empty()) return false;
    if (!compose_without(area, excluded, dest)) {
        core::log_warn(core::log_target::kPlatformX11,
                       "the X server cannot show what lies below an excluded surface");
    }
    return true;
}

// Returns copies made under the lock, so that compose_without can do its many round trips without
// holding the mutex and stopping event handling.
std::vector<ExcludedSurface> X11Surfaces::excluded_shown(Rect area) {
    Lock lock(m_mutex);
    std::vector<ExcludedSurface> out;
    for (const auto& [w, s] : m_surfaces) {
        if (!s.shown || !s.spec.flags.excluded_from_capture) continue;
        if (!core::intersect(s.spec.bounds, area)) continue;
        out.push_back(ExcludedSurface{w, s.spec.bounds, s.shape});
    }
    return out;
}

namespace {

// The pixels of `rect` (in `drawable`'s coordinates) with their depth; absent when the server
// refuses (the drawable went away, or the rectangle is outside it).
struct Pixels {
    // The depth the server reports for the drawable; at 32 compose_without blends the pixels,
    // otherwise it copies them.
    std::uint8_t depth = 0;
    std::vector<std::uint8_t> data;  // 4 bytes a pixel, rows of rect.w
};

// Gives the whole rectangle or nothing: one refused band drops the rest. `rect` must not be empty,
// because its row size is used as a divisor.
std::optional<Pixels> get_pixels(xcb_connection_t* c, xcb_drawable_t drawable, const Rect& rect) {
    Pixels out;
    out.data.resize(static_cast<std::size_t>(rect.area()) * 4);
    const std::size_t row_bytes = std::size_t(rect.w) * 4;
    // Big reads are split into bands that fit one reply.
    const std::size_t rows_per =
        std::max<std::size_t>(1, std::min<std::size_t>(max_request_bytes(c) / row_bytes, rect.h));
    for (std::int64_t y = 0; y < rect.h;) {
        const std::size_t rows =
            std::min<std::size_t>(rows_per, static_cast<std::size_t>(rect.h - y));
        XcbReply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
            c,
            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, static_cast<std::int16_t>(rect.x),
                          static_cast<std::int16_t>(rect.y + y), static_cast<std::uint16_t>(rect.w),
                          static_cast<std::uint16_t>(rows), ~0u),
            nullptr));
        if (!reply) return std::nullopt;
        const std::size_t len = static_cast<std::size_t>(xcb_get_image_data_length(reply.get()));
        // A drawable stored in fewer than 4 bytes a pixel gives a shorter reply, and the copy
        // below would read past its end.
        if (len < rows * row_bytes) return std::nullopt;
        std::memcpy(out.data.data() + static_cast<std::size_t>(y) * row_bytes,
                    xcb_get_image_data(reply.get()), rows * row_bytes);
        out.depth = reply->depth;
        y += static_cast<std::int64_t>(rows);
    }
    return out;
}

// Right and bottom edges lie outside: {0, 0, 10, 10} holds 9 but not 10. An empty list gives
// false, so callers for whom empty means no outline test for that first.
bool in_any(const std::vector<Rect>& rects, std::int64_t x, std::int64_t y) {
    for (const Rect& r : rects) {
        if (x >= r.left() && x < r.right() && y >= r.top() && y < r.bottom()) return true;
    }
    return false;
}

}  // namespace

// Asks the server at each call, so the answer follows a compositing manager that starts or stops,
// unlike the visual that pick_visual settles once.
bool X11Surfaces::compositing_manager() {
    const xcb_atom_t cm = m_x.atom("_NET_WM_CM_S" + std::to_string(m_x.screen_number()));
    XcbReply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(m_conn, xcb_get_selection_owner(m_conn, cm), nullptr));
    return owner && owner->owner != XCB_WINDOW_NONE;
}

// Reads the background through a probe window that is destroyed again before the return.
// Redirection must be on, which compose_without checks, since otherwise the probe has no pixmap of
// its own to name. `box` is in root coordinates.
std::optional<std::vector<std::uint8_t>> X11Surfaces::root_background(Rect box) {
    // X tells no client the root window's background, but draws it into a window whose
    // background is its parent's: such a window, at the bottom of the stack and redirected like
    // every top-level window, holds the root's background in its own pixels, and shows on the
    // screen only what the screen shows there already.
    const xcb_window_t probe = xcb_generate_id(m_conn);
    // A parent-relative background requires the depth of the parent, so depth and visual are
    // copied from the root. The 1 is override-redirect, which has the window mapped directly and
    // not through the window manager.
    const std::uint32_t values[] = {XCB_BACK_PIXMAP_PARENT_RELATIVE, 1};
    XcbReply<xcb_generic_error_t> made{xcb_request_check(
        m_conn, xcb_create_window_checked(
                    m_conn, XCB_COPY_FROM_PARENT, probe, m_x.root(),
                    static_cast<std::int16_t>(box.x), static_cast<std::int16_t>(box.y), side(box.w),
                    side(box.h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                    XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT, values))};
    if (made) return std::nullopt;
    const std::uint32_t bottom[] = {XCB_STACK_MODE_BELOW};
    // Lowered before it is mapped, so that it does not appear over other windows even briefly.
    xcb_configure_window(m_conn, probe, XCB_CONFIG_WINDOW_STACK_MODE, bottom);
    xcb_map_window(m_conn, probe);
    const xcb_pixmap_t pixmap = xcb_generate_id(m_conn);
    // Comes after the mapping, because the server gives a name to the pixmap of a viewable window
    // only.
    xcb_composite_name_window_pixmap(m_conn, probe, pixmap);
    auto px = get_pixels(m_conn, pixmap, Rect{0, 0, box.w, box.h});
    xcb_free_pixmap(m_conn, pixmap);
    xcb_destroy_window(m_conn, probe);
    xcb_flush(m_conn);
    if (!px) return std::nullopt;
    return std::move(px->data);
}

// Marks the pixels that excluded surfaces cover, rebuilds what lies below them in a buffer, and
// writes back the marked pixels alone. `dest` must have the size of `area`, with its first pixel
// at the top left corner of it. On false nothing in `dest` has changed.
bool X11Surfaces::compose_without(Rect area, const std::vector<ExcludedSurface>& excluded,
                                  core::Image& dest) {
    {
        Lock lock(m_mutex);
        // The lock is needed for this flag only; what follows works on server replies and on the
        // copies in `excluded`.
        if (!m_redirected) return false;
    }
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(m_conn, &xcb_composite_id);
    if (!ext || !ext->present) return false;

    // Which pixels of `area` an excluded surface covers, and the box around them.
    const std::size_t w = dest.width;
    std::vector<std::uint8_t> covered(std::size_t(dest.width) * dest.height, 0);
    std::optional<Rect> box;
    for (const ExcludedSurface& e : excluded) {
        const auto clip = core::intersect(e.bounds, area);
        if (!clip) continue;
        for (std::int64_t y = clip->top(); y < clip->bottom(); ++y) {
            for (std::int64_t x = clip->left(); x < clip->right(); ++x) {
                // The shape is relative to its surface: with a surface at x = 100, screen column
                // 130 is tested as 30. An empty shape means that the whole rectangle is covered.
                if (!e.shape.empty() && !in_any(e.shape, x - e.bounds.x, y - e.bounds.y)) continue;
                covered[std::size_t(y - area.y) * w + std::size_t(x - area.x)] = 1;
            }
        }
        // Two surfaces far apart give one box around both. The gap between them is composed too
        // but not written back, as it is not marked in `covered`.
        box = box ? core::rect_from_edges(std::min(box->left(), clip->left()),
                                          std::min(box->top(), clip->top()),
                                          std::max(box->right(), clip->right()),
                                          std::max(box->bottom(), clip->bottom()))
                  : *clip;
    }
    if (!box) return true;

    // What lies below, built from the bottom up: the wallpaper a desktop set (else the root
    // window's own background, else black), then every shown top-level window that is not
    // excluded, within its outline.
    const std::size_t bw = static_cast<std::size_t>(box->w);
    std::vector<std::uint8_t> below(static_cast<std::size_t>(box->area()) * 4, 0);
    for (std::size_t i = 3; i < below.size(); i += 4) below[i] = 255;
    XcbReply<xcb_get_property_reply_t> wallpaper(xcb_get_property_reply(
        m_conn,
        xcb_get_property(m_conn, 0, m_x.root(), m_x.atom("_XROOTPMAP_ID"), XCB_ATOM_PIXMAP, 0, 1),
        nullptr));
    // Exactly one 32-bit pixmap id is 4 bytes long; any other length is not taken as a wallpaper.
    if (wallpaper && wallpaper->format == 32 &&
        xcb_get_property_value_length(wallpaper.get()) == 4) {
        const auto pixmap =
            *static_cast<const xcb_pixmap_t*>(xcb_get_property_value(wallpaper.get()));
        // If the pixmap cannot be read, for instance because it is smaller than the box, the black
        // start remains.
        if (auto px = get_pixels(m_conn, pixmap, *box)) below = std::move(px->data);
    } else if (!compositing_manager()) {
        // The server itself shows the root window's background (a colour or a tile a desktop
        // set without naming a wallpaper) where no window lies.
        if (auto px = root_background(*box)) below = std::move(*px);
    }

    XcbReply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(m_conn, xcb_query_tree(m_conn, m_x.root()), nullptr));
    if (!tree) return false;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    for (int i = 0; i < count; ++i) {  // bottom first
        const xcb_window_t child = children[i];
        if (std::any_of(excluded.begin(), excluded.end(),
                        [&](const ExcludedSurface& e) { return e.window == child; })) {
            continue;
        }
        XcbReply<xcb_get_window_attributes_reply_t> attrs(xcb_get_window_attributes_reply(
            m_conn, xcb_get_window_attributes(m_conn, child), nullptr));
        // A window destroyed since the tree was read has no attributes and is passed over like an
        // unmapped one.
        if (!attrs || attrs->map_state != XCB_MAP_STATE_VIEWABLE ||
            attrs->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) {
            continue;
        }
        XcbReply<xcb_get_geometry_reply_t> geo(
            xcb_get_geometry_reply(m_conn, xcb_get_geometry(m_conn, child), nullptr));
        if (!geo) continue;
        // The window's pixmap holds its border too; its outline is relative to the inside.
        const std::int32_t b = geo->border_width;
        // The position from the server is the outer corner of the border, the size is that of the
        // inside: a 100 x 50 window with a border of 2 has a pixmap of 104 x 54.
        const Rect outer{geo->x, geo->y, geo->width + 2 * b, geo->height + 2 * b};
        const auto part = core::intersect(outer, *box);
        if (!part) continue;
        std::vector<Rect> outline;
        if (m_shape) {
            XcbReply<xcb_shape_get_rectangles_reply_t> shape(xcb_shape_get_rectangles_reply(
                m_conn, xcb_shape_get_rectangles(m_conn, child, XCB_SHAPE_SK_BOUNDING), nullptr));
            if (shape) {
                const xcb_rectangle_t* r = xcb_shape_get_rectangles_rectangles(shape.get());
                const int n = xcb_shape_get_rectangles_rectangles_length(shape.get());
                // Adding the border turns the rectangles into pixmap coordinates, the ones `local`
                // uses: with a border of 2 the inner corner (0, 0) becomes (2, 2).
                for (int k = 0; k < n; ++k)
                    outline.push_back(Rect{r[k].x + b, r[k].y + b, r[k].width, r[k].height});
                // Must be skipped here, because further down an empty list means no outline and
                // would draw the whole window.
                if (n == 0) continue;  // an empty outline shows nothing
            }
        }
        const xcb_pixmap_t pixmap = xcb_generate_id(m_conn);
        // Thanks to redirection this pixmap holds the window's own pixels even where other windows
        // cover it on the screen.
        xcb_composite_name_window_pixmap(m_conn, child, pixmap);
        // The wanted part in pixmap coordinates: with the window's outer edge at x = 100 and the
        // part starting at 130, reading starts at 30.
        const Rect local{static_cast<std::int32_t>(part->x - outer.x),
                         static_cast<std::int32_t>(part->y - outer.y), part->w, part->h};
        const auto px = get_pixels(m_conn, pixmap, local);
        xcb_free_pixmap(m_conn, pixmap);
        // A window that vanished or was unmapped meanwhile is left out; the others are still
        // composed.
        if (!px) continue;
        const bool argb = px->depth == 32;
        for (std::int64_t y = 0; y < part->h; ++y) {
            for (std::int64_t x = 0; x < part->w; ++x) {
                if (!outline.empty() && !in_any(outline, local.x + x, local.y + y)) continue;
                const std::uint8_t* s = px->data.data() + (std::size_t(y) * part->w + x) * 4;
                // The target counts from the corner of the box: a part that starts 10 right of it
                // and 5 below has its first pixel at (5 * bw + 10) * 4.
                std::uint8_t* d =
                    below.data() +
                    (std::size_t(part->y - box->y + y) * bw + (part->x - box->x + x)) * 4;
                if (argb) {
                    // Premultiplied over.
                    const std::uint32_t keep = 255u - s[3];
                    // A channel of 100 with alpha 128 over 200 has keep = 127 and gives 100 +
                    // (25400 + 127) / 255 = 200. The limit of 255 matters for pixels whose colour
                    // exceeds their alpha: 255 with alpha 0 over 200 would make 455 and wrap.
                    for (int c = 0; c < 3; ++c)
                        d[c] = static_cast<std::uint8_t>(
                            std::min<std::uint32_t>(255, s[c] + (d[c] * keep + 127) / 255));
                } else {
                    // Without alpha the window hides what is below, so its colours replace those
                    // in the buffer.
                    d[0] = s[0];
                    d[1] = s[1];
                    d[2] = s[2];
                }
            }
        }
    }

    // Unmarked pixels are skipped, so outside the excluded surfaces the grab keeps what it had.
    for (std::int64_t y = box->top(); y < box->bottom(); ++y) {
        for (std::int64_t x = box->left(); x < box->right(); ++x) {
            if (!covered[std::size_t(y - area.y) * w + std::size_t(x - area.x)]) continue;
            // Two origins are in use: `below` counts from the corner of the box, `covered` and
            // `dest` from the corner of the area.
            const std::uint8_t* s =
                below.data() + (std::size_t(y - box->y) * bw + std::size_t(x - box->x)) * 4;
            std::uint8_t* d = dest.pixel(static_cast<std::uint32_t>(x - area.x),
                                         static_cast<std::uint32_t>(y - area.y));
            // The alpha byte of `dest` stays as the grab delivered it.
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
        }
    }
    return true;
}

}  // namespace zv::platform::x11
