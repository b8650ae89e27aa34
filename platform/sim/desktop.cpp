/*
 * Models a screen shared by other programs' windows and the program's own surfaces. Both kinds are
 * entries looked up by id, and m_z orders the top-level ones from front to back for hit testing
 * and drawing. Scripted input updates the pointer and held keys, goes to the hooks, and then
 * reaches a hotkey's owner, the surface under the pointer or the foreground surface as posted
 * events. A grab or screen call composes the background and the entries into an image. One
 * recursive mutex guards the scene, so methods can call one another; helpers such as insert_in_z
 * expect it to be held.
 */
#include "platform/sim/desktop.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <new>

#include "zv-core/pixel_words.h"

namespace zv::platform::sim {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// The code a hotkey that someone else holds is refused with.
constexpr std::uint32_t kHotkeyHeldCode = 1409;

// Stores the colour as blue, green, red, alpha in memory on any machine: 0xFF102030 becomes 30 20
// 10 FF.
void put_argb(std::uint8_t* px, Argb c) {
    px[0] = static_cast<std::uint8_t>(c);
    px[1] = static_cast<std::uint8_t>(c >> 8);
    px[2] = static_cast<std::uint8_t>(c >> 16);
    px[3] = static_cast<std::uint8_t>(c >> 24);
}

// Mixes the three colour bytes and leaves the fourth byte of `dst` alone, because the caller has
// already set it to the alpha the finished image must carry.
void blend_into(std::uint8_t* dst, const std::uint8_t* src, std::uint32_t a) {
    for (int i = 0; i < 3; ++i) dst[i] = blend_channel(src[i], dst[i], a);
}

// `n` pixels copied with their fourth byte replaced.
void copy_with_alpha(std::uint8_t* dst, const std::uint8_t* src, std::size_t n,
                     std::uint8_t alpha) {
    // The core function takes the source first, the other way round from this wrapper.
    core::pixel_words::copy_with_alpha(src, dst, n, alpha);
}

// Cuts after the last slash of either kind, so "C:\apps\tool.exe" gives "tool.exe"; a path without
// one is returned whole and a path ending in one gives an empty string.
std::string file_name_of(const std::string& path) {
    const auto cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

KeyCode key_of_button(MouseButton b) {
    switch (b) {
        case MouseButton::Left:
            return kKeyLeftButton;
        case MouseButton::Right:
            return kKeyRightButton;
        case MouseButton::Middle:
            return kKeyMiddleButton;
    }
    return kKeyLeftButton;
}

// An empty shape stands for the whole surface, not for nothing. The point is relative to the
// surface's top-left corner.
bool in_shape(const std::vector<Rect>& shape, Point p) {
    if (shape.empty()) return true;
    return std::any_of(shape.begin(), shape.end(), [&](const Rect& r) { return r.contains(p); });
}

}  // namespace

// A window of either kind. `ours` tells which of `win` and `surf` holds its data while the other
// keeps its defaults, so shared code should go through the accessors at the end, which pick the
// right one.
struct SimDesktop::Entry {
    WindowId id;
    bool ours = false;
    SimWindowSpec win;     // another program's window
    SimSurfaceState surf;  // one of our surfaces
    // Not presented since it was made or resized: it shows nothing, and `surf.pixels` holds
    // whatever its reused buffer held until the first present writes it.
    bool blank = false;
    // Where a surface's events go. Not owned, so the queue must outlive the surface; null for
    // other programs' windows.
    EventQueue* input = nullptr;
    // Offset into `win.content` of the pixel shown at the window's top-left corner; wheel input
    // moves it.
    Point scroll;

    bool topmost() const { return ours ? surf.spec.flags.topmost : win.topmost; }
    // Decides both drawing and hit testing. Child windows count as not drawable, and they are kept
    // out of m_z as well.
    bool drawable() const {
        if (ours) return surf.shown;
        return win.visible && !win.minimised && !win.cloaked && !win.parent;
    }
    bool click_through() const { return ours ? surf.spec.flags.click_through : win.click_through; }
    Rect where() const { return ours ? surf.spec.bounds : to_rect(win.frame); }
};

SimDesktop::SimDesktop() = default;
SimDesktop::~SimDesktop() = default;

SimDesktop::Entry* SimDesktop::find(WindowId w) {
    const auto it = m_entries.find(w.value);
    return it == m_entries.end() ? nullptr : &it->second;
}

// Gives null for another program's window too, which is how the surface methods ignore ids that
// are not theirs.
SimDesktop::Entry* SimDesktop::find_surface(WindowId s) {
    Entry* e = find(s);
    return e != nullptr && e->ours ? e : nullptr;
}

// Moves the window to the front of its group, topmost windows before the others. With T topmost
// and A, B ordinary, raising B turns T A B into T B A. Ids in m_z must have an entry, as the
// lookups here and in drawing use at(), which throws for a missing one.
void SimDesktop::insert_in_z(WindowId w, bool topmost) {
    std::erase(m_z, w);
    auto pos = m_z.begin();
    if (!topmost) {
        pos = std::find_if(m_z.begin(), m_z.end(),
                           [&](WindowId o) { return !m_entries.at(o.value).topmost(); });
    }
    m_z.insert(pos, w);
}

// ---- The scene.

void SimDesktop::set_monitors(std::vector<SimMonitor> monitors) {
    Lock lock(m_mutex);
    m_monitors = std::move(monitors);
}

void SimDesktop::set_wallpaper(Argb colour) {
    Lock lock(m_mutex);
    m_wallpaper = colour;
}

WindowId SimDesktop::add_window(SimWindowSpec spec) {
    Lock lock(m_mutex);
    const WindowId id{m_next_id++};
    Entry e;
    e.id = id;
    e.win = std::move(spec);
    const bool child = e.win.parent.has_value();
    const bool topmost = e.win.topmost;
    m_entries.emplace(id.value, std::move(e));
    // Children stay out of m_z, so top_level(), hit testing and drawing pass over them.
    if (!child) insert_in_z(id, topmost);
    return id;
}

void SimDesktop::update_window(WindowId w, const std::function<void(SimWindowSpec&)>& change) {
    Lock lock(m_mutex);
    Entry* e = find(w);
    if (e == nullptr || e->ours) return;
    const bool was_topmost = e->win.topmost;
    change(e->win);
    // Reinsertion would also raise the window, so it happens just when the topmost flag changed;
    // other updates keep its place in the order.
    if (e->win.topmost != was_topmost && !e->win.parent) insert_in_z(w, e->win.topmost);
}

// Our own surfaces are refused here; destroy() handles them. Foreground and capture are dropped
// along with the entry so that neither keeps the id of a closed window, and no other window
// becomes foreground in its place.
void SimDesktop::close_window(WindowId w) {
    Lock lock(m_mutex);
    Entry* e = find(w);
    if (e == nullptr || e->ours) return;
    std::erase(m_z, w);
    if (m_foreground == w) m_foreground.reset();
    if (m_mouse_capture == w) m_mouse_capture.reset();
    m_entries.erase(w.value);
}

void SimDesktop::bring_to_front(WindowId w) {
    Lock lock(m_mutex);
    Entry* e = find(w);
    if (e == nullptr || (!e->ours && e->win.parent)) return;
    insert_in_z(w, e->topmost());
}

void SimDesktop::set_foreground(std::optional<WindowId> w) {
    Lock lock(m_mutex);
    change_foreground(w);
}

// Common path for focus changes. An unknown id means no foreground, and naming the current
// foreground again does nothing, not even raise it. Otherwise the new window moves to the front of
// its group, and a surface that lost the foreground gets Deactivated after the state has changed.
void SimDesktop::change_foreground(std::optional<WindowId> w) {
    if (w && find(*w) == nullptr) w.reset();
    if (m_foreground == w) return;
    const std::optional<WindowId> old = m_foreground;
    m_foreground = w;
    if (w) {
        Entry* e = find(*w);
        if (e->ours || !e->win.parent) insert_in_z(*w, e->topmost());
    }
    if (old) {
        if (Entry* o = find_surface(*old)) post_to_surface(*o, Event{EventKind::Deactivated});
    }
}

void SimDesktop::set_cursor_shape(std::optional<CursorShape> shape) {
    Lock lock(m_mutex);
    m_cursor_shape = std::move(shape);
}

void SimDesktop::set_cursor_showing(bool showing) {
    Lock lock(m_mutex);
    m_cursor_showing = showing;
}

void SimDesktop::set_own_process(std::uint32_t pid, std::string exe_path) {
    Lock lock(m_mutex);
    m_own_pid = pid;
    m_own_exe = std::move(exe_path);
}

void SimDesktop::add_process(std::uint32_t pid, std::string exe_path) {
    Lock lock(m_mutex);
    m_processes[pid] = std::move(exe_path);
}

void SimDesktop::set_notification_state(NotificationState state) {
    Lock lock(m_mutex);
    m_notifications = state;
}

void SimDesktop::set_raw_alpha(std::uint8_t value) {
    Lock lock(m_mutex);
    m_raw_alpha = value;
}

Point SimDesktop::scroll_offset(WindowId w) {
    Lock lock(m_mutex);
    const Entry* e = find(w);
    return e == nullptr ? Point{} : e->scroll;
}

// ---- Failure injection.

void SimDesktop::set_grab_failure(std::optional<GrabFailure> failure) {
    Lock lock(m_mutex);
    m_grab_failure = failure;
}

void SimDesktop::set_stream_asks_user(bool asks) {
    Lock lock(m_mutex);
    m_stream_asks_user = asks;
}

void SimDesktop::set_stream_ended(bool ended) {
    Lock lock(m_mutex);
    m_stream_ended = ended;
}

void SimDesktop::set_on_begin_stream(std::function<void()> hook) {
    Lock lock(m_mutex);
    m_on_begin_stream = std::move(hook);
}

// Succeeds whatever the argument. The hook is copied and called after the lock is released, so it
// may wait for another thread that uses the desktop, and it may replace itself without destroying
// the function being run.
std::expected<void, GrabFailure> SimDesktop::begin_stream(bool) {
    std::function<void()> hook;
    {
        Lock lock(m_mutex);
        hook = m_on_begin_stream;
    }
    if (hook) hook();
    return {};
}

bool SimDesktop::stream_asks_user() {
    Lock lock(m_mutex);
    return m_stream_asks_user;
}

bool SimDesktop::stream_ended() {
    Lock lock(m_mutex);
    return m_stream_ended;
}

void SimDesktop::set_allocation_failure(std::optional<std::uint32_t> code) {
    Lock lock(m_mutex);
    m_alloc_failure = code;
}

void SimDesktop::set_cursor_fails(bool fails) {
    Lock lock(m_mutex);
    m_cursor_fails = fails;
}

void SimDesktop::hold_hotkey_elsewhere(std::uint32_t modifiers, KeyCode key) {
    Lock lock(m_mutex);
    // Masked in the same way as in register_hotkey, so that extra bits such as kHotkeyHoldsInput
    // do not keep the two from matching.
    m_held_elsewhere.insert({modifiers & kModMask, key});
}

void SimDesktop::set_hotkey_failure(std::optional<std::uint32_t> code) {
    Lock lock(m_mutex);
    m_hotkey_failure = code;
}

void SimDesktop::set_surface_failure(std::optional<std::uint32_t> code) {
    Lock lock(m_mutex);
    m_surface_failure = code;
}

void SimDesktop::set_hook_failure(std::optional<std::uint32_t> code) {
    Lock lock(m_mutex);
    m_hook_failure = code;
}

void SimDesktop::set_foreground_locked(bool locked) {
    Lock lock(m_mutex);
    m_foreground_locked = locked;
}

// ---- Input routing.

void SimDesktop::set_injecting(bool on) {
    Lock lock(m_mutex);
    m_injecting = on;
}

// Callers update m_down first, so the event for pressing Ctrl already carries the Ctrl flag and
// the one for releasing it no longer does. Hooks are merely sent the event and cannot stop the
// input.
void SimDesktop::to_hooks(HookKind kind, Event e) {
    e.modifiers = held_modifiers();
    e.injected = e.injected || m_injecting;
    for (const Hook& h : m_hooks) {
        if (h.kind == kind) h.sink->post(e);
    }
}

void SimDesktop::post_to_surface(Entry& e, Event ev) {
    if (e.input == nullptr) return;
    ev.window = e.id;
    e.input->post(ev);
}

std::uint32_t SimDesktop::held_modifiers() const {
    std::uint32_t mods = 0;
    for (KeyCode k : m_down) mods |= modifier_of_key(k);
    return mods;
}

// Walks from the front and returns the first window that takes the pointer. Hidden and
// click-through windows and the parts cut out by a surface's shape let it through to the window
// behind. Pixel alpha is not consulted, so a fully transparent or not yet presented surface still
// takes the pointer.
SimDesktop::Entry* SimDesktop::entry_at(Point p) {
    for (WindowId w : m_z) {
        Entry& e = m_entries.at(w.value);
        if (!e.drawable() || e.click_through()) continue;
        const Rect r = e.where();
        if (!r.contains(p)) continue;
        if (e.ours && !in_shape(e.surf.shape, Point{static_cast<std::int32_t>(p.x - r.left()),
                                                    static_cast<std::int32_t>(p.y - r.top())})) {
            continue;
        }
        return &e;
    }
    return nullptr;
}

void SimDesktop::move_pointer(Point p) {
    Lock lock(m_mutex);
    m_pointer = p;
    to_hooks(HookKind::Mouse, Event{.kind = EventKind::HookMouseMove, .pos = p});
    // While a surface holds the capture it gets the moves even with the pointer outside it, which
    // is what keeps a drag going.
    Entry* target = m_mouse_capture ? find(*m_mouse_capture) : entry_at(p);
    if (target != nullptr && target->ours) {
        post_to_surface(
            *target, Event{.kind = EventKind::MouseMove, .modifiers = held_modifiers(), .pos = p});
    }
}

void SimDesktop::button_down(MouseButton b) {
    Lock lock(m_mutex);
    m_down.insert(key_of_button(b));
    to_hooks(HookKind::Mouse,
             Event{.kind = EventKind::HookMouseDown, .pos = m_pointer, .button = b});
    // The press looks under the pointer and ignores an existing capture, so a second button
    // pressed over another surface moves the capture there.
    Entry* target = entry_at(m_pointer);
    if (target == nullptr) {
        change_foreground(std::nullopt);
        return;
    }
    if (!target->ours) {
        WindowId top = target->id;
        change_foreground(top);
        return;
    }
    // Focus moves before the press is posted, so a surface losing it is told first. A no_activate
    // surface skips this step but still gets the capture and the event.
    if (!target->surf.spec.flags.no_activate) change_foreground(target->id);
    m_mouse_capture = target->id;
    post_to_surface(*target, Event{.kind = EventKind::MouseDown,
                                   .modifiers = held_modifiers(),
                                   .pos = m_pointer,
                                   .button = b});
}

void SimDesktop::button_up(MouseButton b) {
    Lock lock(m_mutex);
    m_down.erase(key_of_button(b));
    to_hooks(HookKind::Mouse, Event{.kind = EventKind::HookMouseUp, .pos = m_pointer, .button = b});
    // Chosen before the capture is dropped below, so the release reaches the surface holding it
    // even with the pointer elsewhere.
    Entry* target = m_mouse_capture ? find(*m_mouse_capture) : entry_at(m_pointer);
    if (target != nullptr && target->ours) {
        post_to_surface(*target, Event{.kind = EventKind::MouseUp,
                                       .modifiers = held_modifiers(),
                                       .pos = m_pointer,
                                       .button = b});
    }
    // The capture lasts until the last of the three buttons is up: with left and right down,
    // releasing left keeps it and releasing right ends it.
    if (!m_down.contains(kKeyLeftButton) && !m_down.contains(kKeyRightButton) &&
        !m_down.contains(kKeyMiddleButton)) {
        m_mouse_capture.reset();
    }
}

void SimDesktop::click(Point p, MouseButton b) {
    // Held across the three steps so that another thread's input cannot slip in between; the
    // recursive mutex lets each step lock again.
    Lock lock(m_mutex);
    move_pointer(p);
    button_down(b);
    button_up(b);
}

void SimDesktop::press_key(KeyCode key) {
    Lock lock(m_mutex);
    // Both values must be read before the key is added: afterwards a first press would look like a
    // repeat, and a modifier would count itself among the modifiers held before it.
    const bool repeat = m_down.contains(key);
    const std::uint32_t mods_before = held_modifiers();
    m_down.insert(key);
    to_hooks(HookKind::Keyboard,
             Event{.kind = EventKind::HookKeyDown, .code = key, .repeat = repeat});
    if (modifier_of_key(key) == 0) {
        for (const HotkeyReg& h : m_hotkeys) {
            // The modifiers must match exactly, so Ctrl+Shift+A does not set off a hotkey on
            // Ctrl+A.
            if (h.key == key && h.modifiers == mods_before) {
                // A held combination does not repeat; the press is consumed either way.
                if (!repeat) h.owner->post(Event{.kind = EventKind::Hotkey, .code = h.id});
                return;
            }
        }
    }
    if (m_foreground) {
        if (Entry* e = find_surface(*m_foreground)) {
            post_to_surface(*e, Event{.kind = EventKind::KeyDown,
                                      .code = key,
                                      .modifiers = mods_before,
                                      .repeat = repeat});
        }
    }
}

void SimDesktop::release_key(KeyCode key) {
    Lock lock(m_mutex);
    m_down.erase(key);
    to_hooks(HookKind::Keyboard, Event{.kind = EventKind::HookKeyUp, .code = key});
    // The release goes to the foreground surface even if a hotkey consumed the press.
    if (m_foreground) {
        if (Entry* e = find_surface(*m_foreground)) {
            post_to_surface(
                *e, Event{.kind = EventKind::KeyUp, .code = key, .modifiers = held_modifiers()});
        }
    }
}

void SimDesktop::tap(KeyCode key) {
    Lock lock(m_mutex);
    press_key(key);
    release_key(key);
}

void SimDesktop::press_combo(std::uint32_t modifiers, KeyCode key) {
    Lock lock(m_mutex);
    // The modifiers go down in this order and up in the reverse. Ctrl+Shift+A runs as Ctrl down,
    // Shift down, A down, A up, Shift up, Ctrl up, so both are held when the hotkeys are compared.
    const std::pair<std::uint32_t, KeyCode> order[] = {{kModCtrl, kKeyControl},
                                                       {kModAlt, kKeyAlt},
                                                       {kModShift, kKeyShift},
                                                       {kModWin, kKeyLeftWin}};
    for (const auto& [flag, k] : order) {
        if ((modifiers & flag) != 0) press_key(k);
    }
    tap(key);
    for (auto it = std::rbegin(order); it != std::rend(order); ++it) {
        if ((modifiers & it->first) != 0) release_key(it->second);
    }
}

void SimDesktop::deliver_wheel(std::int32_t delta, bool horizontal, bool injected) {
    to_hooks(HookKind::Mouse, Event{.kind = EventKind::HookWheel,
                                    .pos = m_pointer,
                                    .wheel_delta = delta,
                                    .horizontal = horizontal,
                                    .injected = injected});
    // The wheel follows the pointer, not the foreground or the capture.
    Entry* target = entry_at(m_pointer);
    if (target == nullptr) return;
    if (target->ours) {
        post_to_surface(*target, Event{.kind = EventKind::Wheel,
                                       .modifiers = held_modifiers(),
                                       .pos = m_pointer,
                                       .wheel_delta = delta,
                                       .horizontal = horizontal,
                                       .injected = injected});
        return;
    }
    const SimWindowSpec& w = target->win;
    if (w.scroll_per_notch == 0 || w.content.data.empty()) return;
    const Rect frame = to_rect(w.frame);
    // Multiplies before dividing, in 64 bits, so part notches count: at 50 pixels per notch, half
    // a notch gives 25 pixels. What remains below one pixel is dropped.
    const std::int64_t step = std::int64_t{delta} * w.scroll_per_notch / kWheelNotch;
    if (horizontal) {
        // At least 0, because clamp needs an upper bound no lower than its lower one; content
        // narrower than the frame then cannot scroll.
        const std::int64_t max_x =
            std::max<std::int64_t>(0, std::int64_t{w.content.width} - frame.w);
        target->scroll.x =
            static_cast<std::int32_t>(std::clamp(target->scroll.x + step, std::int64_t{0}, max_x));
    } else {
        const std::int64_t max_y =
            std::max<std::int64_t>(0, std::int64_t{w.content.height} - frame.h);
        // A positive delta moves the view up, hence the minus sign. Content 3000 rows high in an
        // 800-row frame stops at 2200.
        target->scroll.y =
            static_cast<std::int32_t>(std::clamp(target->scroll.y - step, std::int64_t{0}, max_y));
    }
}

void SimDesktop::wheel(std::int32_t delta, bool horizontal) {
    Lock lock(m_mutex);
    deliver_wheel(delta, horizontal, false);
}

void SimDesktop::request_close(WindowId s) {
    Lock lock(m_mutex);
    // This just posts the request; the surface stays until destroy() is called.
    if (Entry* e = find_surface(s)) post_to_surface(*e, Event{.kind = EventKind::CloseRequested});
}

// ---- Composition.

void SimDesktop::compose(Rect area, core::Image& out, bool include_excluded, std::uint8_t alpha) {
    // Bands of rows on several threads (the caller holds the lock; the bands only read the
    // scene and write their own rows).
    core::for_each_part(static_cast<std::size_t>(area.h), static_cast<std::size_t>(area.w) * 4,
                        [&](std::size_t first, std::size_t last) {
                            compose_rows(area, out, include_excluded, alpha,
                                         area.top() + static_cast<std::int64_t>(first),
                                         area.top() + static_cast<std::int64_t>(last));
                        });
}

void SimDesktop::compose_rows(Rect area, core::Image& out, bool include_excluded,
                              std::uint8_t alpha, std::int64_t top, std::int64_t bottom) const {
    // Row by row: black outside the monitors, the wallpaper on them, then the windows bottom-up.
    // The fourth byte of every pixel is `alpha`; the windows blend into the colour bytes only.
    // Each row is finished while it is in the cache, so the frame is written to memory once.
    const std::size_t width = static_cast<std::size_t>(area.w);
    std::vector<std::uint8_t> line(width * 4);
    std::uint64_t line_monitors = ~std::uint64_t{0};  // the monitors `line` was built for
    const Argb black = 0xFF000000;
    const auto with_alpha = [alpha](Argb c) {
        return (c & 0x00FFFFFFu) | (static_cast<Argb>(alpha) << 24);
    };

    // What is drawn over the background in this band, from the back to the front.
    struct Layer {
        const Entry* e = nullptr;
        Rect where;
        Rect clip;
        // Where the source is a plain image row under full constant alpha and every pixel of a
        // run is opaque, the run is copied as it is; anything else is blended pixel by pixel.
        const core::Image* image = nullptr;
        std::int64_t ox = 0, oy = 0;  // image coordinates of `where`'s top-left corner
        std::uint32_t constant = 255;
    };
    std::vector<Layer> layers;
    // From the back of m_z, so that `layers` ends up with the frontmost window last; the two loops
    // over it below rely on this order.
    for (auto it = m_z.rbegin(); it != m_z.rend(); ++it) {
        const Entry& e = m_entries.at(it->value);
        if (!e.drawable() || (e.ours && e.blank)) continue;
        if (e.ours && e.surf.spec.flags.excluded_from_capture && !include_excluded) continue;
        Layer l;
        l.e = &e;
        l.where = e.where();
        const auto clip =
            core::intersect(l.where, core::rect_from_edges(area.left(), top, area.right(), bottom));
        if (!clip) continue;
        l.clip = *clip;
        if (e.ours) {
            // A shape can cut holes into a row, so a shaped surface leaves `image` null and goes
            // through the pixel-by-pixel path.
            if (e.surf.shape.empty()) l.image = &e.surf.pixels;
            l.constant = e.surf.spec.alpha;
        } else {
            if (!e.win.content.data.empty()) l.image = &e.win.content;
            l.ox = e.scroll.x;
            l.oy = e.scroll.y;
            l.constant = e.win.layered_alpha.value_or(255);
        }
        layers.push_back(l);
    }

    // For each row, front to back: each layer's run of plain image pixels, the parts of it that no
    // opaque run above hides, and whether those parts are opaque (only they are read). Opaque
    // runs are then copied where they show; hidden pixels are neither read nor written.
    struct Span {
        std::int64_t l = 0, r = 0;
    };
    struct Plan {
        std::int64_t fast_l = 0, fast_r = 0;  // screen columns copied as they are
        std::vector<Span> visible;            // the parts of them that show
    };
    std::vector<Plan> plans(layers.size());
    std::vector<Span> covered, merged;  // sorted, apart
    const auto source_at = [](const Layer& l, std::int64_t x, std::int64_t ly) {
        return l.image->pixel(static_cast<std::uint32_t>(x - l.where.left() + l.ox),
                              static_cast<std::uint32_t>(ly + l.oy));
    };
    // Fills in what draw() may copy for this layer on row y. It has to run from the front layer to
    // the back one, because `covered` holds the columns that opaque runs in front have already
    // claimed, and a successful plan adds its own.
    const auto plan = [&](const Layer& l, Plan& p, std::int64_t y) {
        p.fast_l = p.fast_r = 0;
        p.visible.clear();
        const std::int64_t ly = y - l.where.top();
        const core::Image* image = l.image;
        if (image == nullptr || l.constant != 255 || ly + l.oy < 0 || ly + l.oy >= image->height) {
            return;
        }
        // The image may be narrower than the window or scrolled. For an unclipped window at x =
        // 100, 400 wide, with 300 columns of content scrolled by 20, the image spans 80 to 380 on
        // screen, so the run is 100 to 380 and draw() paints 380 to 500 with the fill colour.
        const std::int64_t fl = std::max(l.clip.left(), l.where.left() - l.ox);
        const std::int64_t fr =
            std::min(l.clip.right(), l.where.left() - l.ox + std::int64_t{image->width});
        if (fl >= fr) return;
        // Collects the gaps that `covered` leaves between fl and fr. For a run of 0 to 100 with 20
        // to 40 and 60 to 80 covered, the visible parts are 0 to 20, 40 to 60 and 80 to 100.
        std::int64_t at = fl;
        for (const Span& c : covered) {
            if (c.r <= at) continue;
            if (c.l >= fr) break;
            if (c.l > at) p.visible.push_back(Span{at, c.l});
            at = std::max(at, c.r);
            if (at >= fr) break;
        }
        if (at < fr) p.visible.push_back(Span{at, fr});
        // One visible pixel that is not opaque sends the layer's whole row to the blending path.
        // `fast_l` and `fast_r` are still equal here, and `covered` is left as it was, so the
        // layers behind still get drawn under it.
        for (const Span& v : p.visible) {
            if (!core::pixel_words::all_opaque(source_at(l, v.l, ly),
                                               static_cast<std::size_t>(v.r - v.l))) {
                p.visible.clear();
                return;
            }
        }
        p.fast_l = fl;
        p.fast_r = fr;
        // Adds the run to `covered`, keeping it sorted and its spans apart. Spans that touch are
        // joined: 0 to 20 and 50 to 60 plus a run of 20 to 40 become 0 to 40 and 50 to 60.
        merged.clear();
        bool placed = false;
        Span run{fl, fr};
        for (const Span& c : covered) {
            if (c.r < run.l) {
                merged.push_back(c);
            } else if (c.l > run.r) {
                if (!placed) merged.push_back(run);
                placed = true;
                merged.push_back(c);
            } else {
                run.l = std::min(run.l, c.l);
                run.r = std::max(run.r, c.r);
            }
        }
        if (!placed) merged.push_back(run);
        covered.swap(merged);
    };

    // Paints one layer on one row: first the planned copies, then the remaining columns pixel by
    // pixel. It runs from back to front, so that a translucent pixel blends with what is already
    // there.
    const auto draw = [&](const Layer& l, const Plan& p, std::int64_t y, std::uint8_t* dst_row) {
        const Entry& e = *l.e;
        const Rect& where = l.where;
        const Rect& clip = l.clip;
        const std::int64_t ly = y - where.top();
        const std::int64_t fast_l = p.fast_l, fast_r = p.fast_r;
        for (const Span& v : p.visible) {
            copy_with_alpha(dst_row + static_cast<std::size_t>(v.l - area.x) * 4,
                            source_at(l, v.l, ly), static_cast<std::size_t>(v.r - v.l), alpha);
        }
        for (std::int64_t x = clip.left(); x < clip.right(); ++x) {
            if (x >= fast_l && x < fast_r) {
                // Jumps over the run, whose visible parts are copied and whose hidden parts a
                // layer in front will cover; the loop's own step then lands on fast_r.
                x = fast_r - 1;
                continue;
            }
            const std::int64_t lx = x - where.left();
            std::uint8_t src[4] = {0, 0, 0, 0};
            std::uint32_t a = 0;
            if (e.ours) {
                const core::Image& px = e.surf.pixels;
                if (!in_shape(e.surf.shape, Point{static_cast<std::int32_t>(lx),
                                                  static_cast<std::int32_t>(ly)})) {
                    continue;
                }
                if (lx >= px.width || ly >= px.height) continue;
                std::copy_n(
                    px.pixel(static_cast<std::uint32_t>(lx), static_cast<std::uint32_t>(ly)), 4,
                    src);
                a = combine_alpha(src[3], e.surf.spec.alpha);
            } else {
                const core::Image& c = e.win.content;
                const std::int64_t cx = lx + e.scroll.x;
                const std::int64_t cy = ly + e.scroll.y;
                // Where the scrolled content does not reach, the window shows its fill colour.
                if (!c.data.empty() && cx >= 0 && cy >= 0 && cx < c.width && cy < c.height) {
                    std::copy_n(
                        c.pixel(static_cast<std::uint32_t>(cx), static_cast<std::uint32_t>(cy)), 4,
                        src);
                } else {
                    put_argb(src, e.win.fill);
                }
                a = combine_alpha(src[3], e.win.layered_alpha.value_or(255));
            }
            if (a == 0) continue;
            blend_into(dst_row + static_cast<std::size_t>(x - area.x) * 4, src, a);
        }
    };

    const bool few = m_monitors.size() <= 64;  // else the line is built for every row
    for (std::int64_t y = top; y < bottom; ++y) {
        std::uint64_t on_row = 0;
        // The mask has one bit per monitor; `few` stops the loop before a shift by 64 or more,
        // which would be undefined.
        for (std::size_t i = 0; few && i < m_monitors.size(); ++i) {
            const Rect b = to_rect(m_monitors[i].bounds);
            if (y >= b.top() && y < b.bottom()) on_row |= std::uint64_t{1} << i;
        }
        // For two monitors side by side with tops at 0 and heights of 1080 and 1200, one band over
        // both builds the line twice: at row 0 and at row 1080.
        if (!few || on_row != line_monitors) {
            line_monitors = on_row;
            for (std::size_t x = 0; x < width; ++x) put_argb(&line[x * 4], with_alpha(black));
            for (const SimMonitor& m : m_monitors) {
                const Rect b = to_rect(m.bounds);
                if (y < b.top() || y >= b.bottom()) continue;
                const std::int64_t l = std::max(b.left(), area.left());
                const std::int64_t r = std::min(b.right(), area.right());
                for (std::int64_t x = l; x < r; ++x) {
                    put_argb(&line[static_cast<std::size_t>(x - area.left()) * 4],
                             with_alpha(m_wallpaper));
                }
            }
        }
        std::uint8_t* dst_row = out.pixel(0, static_cast<std::uint32_t>(y - area.top()));
        std::memcpy(dst_row, line.data(), line.size());
        covered.clear();
        // Plans go front to back so that opaque runs hide what is behind them; drawing then goes
        // back to front so that blending finds its background finished. Both loops use the same
        // row test, so draw() does not see a plan left from an earlier row.
        for (std::size_t k = layers.size(); k-- > 0;) {
            const Layer& l = layers[k];
            if (y >= l.clip.top() && y < l.clip.bottom()) plan(l, plans[k], y);
        }
        for (std::size_t k = 0; k < layers.size(); ++k) {
            const Layer& l = layers[k];
            if (y >= l.clip.top() && y < l.clip.bottom()) draw(l, plans[k], y, dst_row);
        }
    }
}

core::Image SimDesktop::screen(Rect area, bool include_excluded) {
    Lock lock(m_mutex);
    core::Image out;
    if (area.empty()) return out;
    out.width = static_cast<std::uint32_t>(area.w);
    out.height = static_cast<std::uint32_t>(area.h);
    out.data.resize(static_cast<std::size_t>(area.area()) * 4);
    compose(area, out, include_excluded, 255);
    return out;
}

std::optional<SimSurfaceState> SimDesktop::surface(WindowId s) {
    Lock lock(m_mutex);
    const Entry* e = find_surface(s);
    if (e == nullptr) return std::nullopt;
    SimSurfaceState state = e->surf;
    // The copy is cleared so that a caller does not see leftovers of a reused buffer, while the
    // surface itself stays blank.
    if (e->blank) std::fill(state.pixels.data.begin(), state.pixels.data.end(), 0);
    return state;
}

std::vector<WindowId> SimDesktop::surfaces_list() {
    Lock lock(m_mutex);
    std::vector<WindowId> out;
    for (WindowId w : m_z) {
        if (m_entries.at(w.value).ours) out.push_back(w);
    }
    return out;
}

std::vector<SimDesktop::InjectedWheel> SimDesktop::injected_wheels() {
    Lock lock(m_mutex);
    return m_injected_wheels;
}

std::size_t SimDesktop::registered_hotkeys() {
    Lock lock(m_mutex);
    return m_hotkeys.size();
}

std::vector<std::uint32_t> SimDesktop::hotkeys_holding_input() {
    Lock lock(m_mutex);
    std::vector<std::uint32_t> out;
    for (const HotkeyReg& h : m_hotkeys)
        if (h.holds) out.push_back(h.id);
    std::sort(out.begin(), out.end());
    return out;
}

std::size_t SimDesktop::held_input_releases() {
    Lock lock(m_mutex);
    return m_held_input_releases;
}

void SimDesktop::release_held_input() {
    Lock lock(m_mutex);
    ++m_held_input_releases;
}

std::size_t SimDesktop::installed_hooks() {
    Lock lock(m_mutex);
    return m_hooks.size();
}

// ---- Display.

std::vector<DisplayMonitor> SimDesktop::monitors() {
    Lock lock(m_mutex);
    std::vector<DisplayMonitor> out;
    for (const SimMonitor& m : m_monitors) {
        // A monitor with info_fails is missing from this list but still counts in virtual_screen()
        // and in drawing.
        if (m.info_fails) continue;
        DisplayMonitor d;
        d.device = m.device;
        d.bounds = m.bounds;
        d.work = m.work;
        if (!m.dpi_fails) d.dpi = m.dpi;
        d.primary = m.primary;
        out.push_back(std::move(d));
    }
    return out;
}

Rect SimDesktop::virtual_screen() {
    Lock lock(m_mutex);
    if (m_monitors.empty()) return Rect{};
    // Starts from the reversed extremes so that the first monitor sets all four edges. Monitors
    // spanning -1280 to 0 and 0 to 1920 give a left edge of -1280 and a width of 3200.
    std::int64_t l = INT64_MAX, t = INT64_MAX, r = INT64_MIN, b = INT64_MIN;
    for (const SimMonitor& m : m_monitors) {
        const Rect x = to_rect(m.bounds);
        l = std::min(l, x.left());
        t = std::min(t, x.top());
        r = std::max(r, x.right());
        b = std::max(b, x.bottom());
    }
    return core::rect_from_edges(l, t, r, b);
}

OsResult<core::Image> SimDesktop::allocate(std::uint32_t width, std::uint32_t height) {
    {
        Lock lock(m_mutex);
        if (m_alloc_failure) return os_fail(*m_alloc_failure);
    }
    try {
        return m_frames.take(width, height);
    } catch (const std::bad_alloc&) {
        return os_fail(ENOMEM);
    }
}

// The buffer goes back to the pool that allocate(), create() and set_bounds() draw from, so its
// contents may turn up in a later buffer.
void SimDesktop::release(core::Image buffer) { m_frames.give_back(std::move(buffer)); }

void SimDesktop::set_before_grab(std::function<void(std::uint64_t)> hook) {
    Lock lock(m_mutex);
    m_before_grab = std::move(hook);
}

std::expected<void, GrabFailure> SimDesktop::grab(Rect source, core::Image& dest) {
    return grab_with_alpha(source, dest, std::nullopt);
}

std::expected<void, GrabFailure> SimDesktop::grab_opaque(Rect source, core::Image& dest) {
    return grab_with_alpha(source, dest, std::uint8_t{255});
}

// Shared body of both grabs. The hook runs first and without the lock, with the running count of
// grabs, failed ones included, so it can change the scene or set a failure that this same grab
// then meets. `dest` must already have the size of `source` at four bytes per pixel; otherwise
// nothing is written. Surfaces excluded from capture are left out.
std::expected<void, GrabFailure> SimDesktop::grab_with_alpha(Rect source, core::Image& dest,
                                                             std::optional<std::uint8_t> alpha) {
    std::function<void(std::uint64_t)> before;
    std::uint64_t number = 0;
    {
        Lock lock(m_mutex);
        before = m_before_grab;
        number = ++m_grabs;
    }
    if (before) before(number);
    Lock lock(m_mutex);
    if (m_grab_failure) return std::unexpected(*m_grab_failure);
    if (source.empty() || dest.width != static_cast<std::uint32_t>(source.w) ||
        dest.height != static_cast<std::uint32_t>(source.h) ||
        dest.data.size() != static_cast<std::size_t>(source.area()) * 4) {
        return std::unexpected(GrabFailure{GrabFailure::Step::Copy, EINVAL});
    }
    // The fourth byte as the copy leaves it, or as asked for, set in the same pass.
    compose(source, dest, false, alpha.value_or(m_raw_alpha));
    return {};
}

std::optional<CursorState> SimDesktop::cursor() {
    Lock lock(m_mutex);
    if (m_cursor_fails) return std::nullopt;
    return CursorState{m_pointer, m_cursor_showing, m_cursor_shape};
}

Point SimDesktop::cursor_pos() {
    Lock lock(m_mutex);
    return m_pointer;
}

void SimDesktop::set_cursor_pos(Point p) {
    Lock lock(m_mutex);
    // Unlike move_pointer, this tells no hooks, and the surface's event is marked as injected.
    m_pointer = p;
    Entry* target = m_mouse_capture ? find(*m_mouse_capture) : entry_at(p);
    if (target != nullptr && target->ours) {
        post_to_surface(*target, Event{.kind = EventKind::MouseMove,
                                       .modifiers = held_modifiers(),
                                       .pos = p,
                                       .injected = true});
    }
}

bool SimDesktop::key_down(KeyCode key) {
    Lock lock(m_mutex);
    return m_down.contains(key);
}

void SimDesktop::inject_wheel(std::int32_t delta, bool horizontal) {
    Lock lock(m_mutex);
    m_injected_wheels.push_back(InjectedWheel{m_pointer, delta, horizontal});
    deliver_wheel(delta, horizontal, true);
}

NotificationState SimDesktop::notification_state() {
    Lock lock(m_mutex);
    return m_notifications;
}

// ---- Windows.

std::optional<WindowId> SimDesktop::foreground() {
    Lock lock(m_mutex);
    return m_foreground;
}

std::optional<WindowId> SimDesktop::root(WindowId w) {
    Lock lock(m_mutex);
    const Entry* e = find(w);
    if (e == nullptr) return std::nullopt;
    // Climbs from a child to its top-level window. A parent id without an entry ends the climb,
    // and the last window found is returned.
    while (!e->ours && e->win.parent) {
        const Entry* up = find(*e->win.parent);
        if (up == nullptr) break;
        e = up;
    }
    return e->id;
}

bool SimDesktop::exists(WindowId w) {
    Lock lock(m_mutex);
    return find(w) != nullptr;
}

std::vector<WindowId> SimDesktop::top_level() {
    Lock lock(m_mutex);
    // A copy of the order, front first, with hidden windows and surfaces included and children
    // left out.
    return m_z;
}

WindowAttributes SimDesktop::attributes(WindowId w) {
    Lock lock(m_mutex);
    const Entry* e = find(w);
    if (e == nullptr) return {};
    WindowAttributes a;
    if (e->ours) {
        a.visible = e->surf.shown;
        a.pid = m_own_pid;
        a.click_through = e->surf.spec.flags.click_through;
        a.layered_alpha = e->surf.spec.alpha;
        a.cloaked = false;
        return a;
    }
    a.visible = e->win.visible;
    a.minimised = e->win.minimised;
    a.pid = e->win.pid;
    a.click_through = e->win.click_through;
    if (!e->win.layered_query_fails) a.layered_alpha = e->win.layered_alpha;
    if (!e->win.cloak_query_fails) a.cloaked = e->win.cloaked;
    return a;
}

std::string SimDesktop::class_name(WindowId w) {
    Lock lock(m_mutex);
    const Entry* e = find(w);
    if (e == nullptr) return {};
    return e->ours ? e->surf.spec.class_name : e->win.class_name;
}

std::string SimDesktop::title(WindowId w) {
    Lock lock(m_mutex);
    const Entry* e = find(w);
    if (e == nullptr) return {};
    return e->ours ? e->surf.spec.title : e->win.title;
}

std::optional<Edges> SimDesktop::frame_bounds(WindowId w) {
    Lock lock(m_mutex);
    const Entry* e = find(w);
    if (e == nullptr) return std::nullopt;
    if (e->ours) return to_edges(e->surf.spec.bounds);
    if (e->win.frame_query_fails) return std::nullopt;
    return e->win.frame;
}

std::optional<Edges> SimDesktop::window_rect(WindowId w) {
    Lock lock(m_mutex);
    const Entry* e = find(w);
    if (e == nullptr) return std::nullopt;
    if (e->ours) return to_edges(e->surf.spec.bounds);
    if (e->win.rect_query_fails) return std::nullopt;
    const Edges& f = e->win.frame;
    const std::int32_t b = e->win.border;
    // The border widens the frame on the left, right and bottom but not the top: 100, 50, 500, 350
    // with a border of 8 gives 92, 50, 508, 358.
    return Edges{f.left - b, f.top, f.right + b, f.bottom + b};
}

std::optional<std::string> SimDesktop::process_image_path(std::uint32_t pid) {
    Lock lock(m_mutex);
    if (pid == m_own_pid) return m_own_exe;
    std::optional<std::string> path;
    // Goes through the windows of this process without stopping at the first, because one with
    // process_query_fails makes the path unreadable whatever the others say. A path from a window
    // takes precedence over one from add_process().
    for (const auto& [id, e] : m_entries) {
        if (e.ours || e.win.pid != pid) continue;
        if (e.win.process_query_fails) return std::nullopt;
        if (!path) path = e.win.exe_path;
    }
    if (path) return path;
    if (const auto it = m_processes.find(pid); it != m_processes.end()) return it->second;
    return std::nullopt;
}

std::uint32_t SimDesktop::own_pid() {
    Lock lock(m_mutex);
    return m_own_pid;
}

std::optional<std::string> SimDesktop::own_exe_path() {
    Lock lock(m_mutex);
    return m_own_exe;
}

std::vector<std::string> SimDesktop::running_process_names() {
    Lock lock(m_mutex);
    std::map<std::uint32_t, std::string> all = m_processes;
    for (const auto& [id, e] : m_entries) {
        // emplace keeps an existing entry, so a path from add_process() wins over a window's here.
        // The map is keyed by process id, so two processes of the same program give two names.
        if (!e.ours) all.emplace(e.win.pid, e.win.exe_path);
    }
    all[m_own_pid] = m_own_exe;
    std::vector<std::string> out;
    for (const auto& [pid, path] : all) out.push_back(file_name_of(path));
    return out;
}

// ---- Hotkeys.

HotkeyResult SimDesktop::register_hotkey(EventQueue& owner, std::uint32_t id,
                                         std::uint32_t modifiers, KeyCode key) {
    Lock lock(m_mutex);
    // Read before the mask below strips the bit.
    const bool holds = (modifiers & kHotkeyHoldsInput) != 0;
    modifiers &= kModMask;
    if (m_hotkey_failure) return {HotkeyOutcome::Failed, *m_hotkey_failure};
    if (m_held_elsewhere.contains({modifiers, key})) {
        return {HotkeyOutcome::AlreadyHeld, kHotkeyHeldCode};
    }
    for (const HotkeyReg& h : m_hotkeys) {
        // A combination can be registered once across all owners, while an id has to be unique
        // within its owner. The queue's address is kept, so the queue must outlive the
        // registration.
        if ((h.modifiers == modifiers && h.key == key) || (h.owner == &owner && h.id == id)) {
            return {HotkeyOutcome::AlreadyHeld, kHotkeyHeldCode};
        }
    }
    m_hotkeys.push_back(HotkeyReg{&owner, id, modifiers, key, holds});
    return {HotkeyOutcome::Registered, 0};
}

void SimDesktop::unregister_hotkey(EventQueue& owner, std::uint32_t id) {
    Lock lock(m_mutex);
    std::erase_if(m_hotkeys, [&](const HotkeyReg& h) { return h.owner == &owner && h.id == id; });
}

// ---- Surfaces.

OsResult<WindowId> SimDesktop::create(const SurfaceSpec& spec, EventQueue& input) {
    Lock lock(m_mutex);
    if (m_surface_failure) return os_fail(*m_surface_failure);
    const WindowId id{m_next_id++};
    Entry e;
    e.id = id;
    e.ours = true;
    e.input = &input;
    e.surf.spec = spec;
    if (!spec.bounds.empty()) {
        e.surf.pixels = m_frames.take(static_cast<std::uint32_t>(spec.bounds.w),
                                      static_cast<std::uint32_t>(spec.bounds.h));
        e.blank = true;
    }
    m_entries.emplace(id.value, std::move(e));
    insert_in_z(id, spec.flags.topmost);
    return id;
}

void SimDesktop::present(WindowId s, const core::ImageView& pixels, std::optional<Rect> damage) {
    Lock lock(m_mutex);
    Entry* e = find_surface(s);
    if (e == nullptr) return;
    core::Image& dst = e->surf.pixels;
    const Rect whole{0, 0, static_cast<std::int32_t>(dst.width),
                     static_cast<std::int32_t>(dst.height)};
    const Rect given{0, 0, static_cast<std::int32_t>(pixels.width),
                     static_cast<std::int32_t>(pixels.height)};
    // The damage is cut to the surface and then to the given image. A 100 x 50 image without
    // damage on a 100 x 80 surface updates 100 x 50. An empty result still counts as a present,
    // with no last damage.
    auto region = core::intersect(damage.value_or(whole), whole);
    if (region) region = core::intersect(*region, given);
    ++e->surf.presents;
    e->surf.last_damage = region;
    if (!region) return;
    if (e->blank) {
        // What the first present leaves out shows nothing.
        if (*region != whole) std::fill(dst.data.begin(), dst.data.end(), 0);
        e->blank = false;
    }
    const Rect r = *region;
    core::for_each_part(static_cast<std::size_t>(r.h), std::size_t(r.w) * 4,
                        [&](std::size_t first, std::size_t last) {
                            for (std::int64_t y = r.top() + static_cast<std::int64_t>(first);
                                 y < r.top() + static_cast<std::int64_t>(last); ++y) {
                                const std::uint8_t* row = pixels.row(static_cast<std::uint32_t>(y));
                                if (row == nullptr) continue;
                                std::copy_n(row + r.left() * 4, std::size_t(r.w) * 4,
                                            dst.pixel(static_cast<std::uint32_t>(r.left()),
                                                      static_cast<std::uint32_t>(y)));
                            }
                        });
}

void SimDesktop::set_bounds(WindowId s, Rect bounds) {
    Lock lock(m_mutex);
    Entry* e = find_surface(s);
    if (e == nullptr) return;
    const Rect old = e->surf.spec.bounds;
    e->surf.spec.bounds = bounds;
    // A pure move keeps the pixels. On a change of size the old buffer returns to the pool first,
    // so the new one may reuse it.
    if (old.w != bounds.w || old.h != bounds.h) {
        // A resized surface shows nothing until it is presented again.
        m_frames.give_back(std::move(e->surf.pixels));
        e->surf.pixels = core::Image{};
        if (!bounds.empty()) {
            e->surf.pixels = m_frames.take(static_cast<std::uint32_t>(bounds.w),
                                           static_cast<std::uint32_t>(bounds.h));
        }
        e->blank = true;
    }
}

void SimDesktop::set_alpha(WindowId s, std::uint8_t alpha) {
    Lock lock(m_mutex);
    if (Entry* e = find_surface(s)) e->surf.spec.alpha = alpha;
}

void SimDesktop::set_flags(WindowId s, SurfaceFlags flags) {
    Lock lock(m_mutex);
    Entry* e = find_surface(s);
    if (e == nullptr) return;
    const bool moved = e->surf.spec.flags.topmost != flags.topmost;
    e->surf.spec.flags = flags;
    if (moved) insert_in_z(s, flags.topmost);
}

void SimDesktop::set_shape(WindowId s, std::vector<Rect> region) {
    Lock lock(m_mutex);
    if (Entry* e = find_surface(s)) e->surf.shape = std::move(region);
}

void SimDesktop::show(WindowId s, bool activate) {
    Lock lock(m_mutex);
    Entry* e = find_surface(s);
    if (e == nullptr) return;
    e->surf.shown = true;
    // Without activation the surface appears at its present place in the order; it is raised just
    // by becoming the foreground here.
    if (activate && !e->surf.spec.flags.no_activate && !m_foreground_locked) change_foreground(s);
}

void SimDesktop::hide(WindowId s) {
    Lock lock(m_mutex);
    Entry* e = find_surface(s);
    if (e == nullptr) return;
    e->surf.shown = false;
    // Goes through change_foreground so that the hidden surface gets Deactivated.
    if (m_foreground == s) change_foreground(std::nullopt);
}

// The buffer must go back to the pool before the entry is erased, and the id must leave m_z, since
// at() throws for an id without an entry. The foreground is cleared directly, so no Deactivated is
// posted to a surface that is going away.
void SimDesktop::destroy(WindowId s) {
    Lock lock(m_mutex);
    Entry* e = find_surface(s);
    if (e == nullptr) return;
    m_frames.give_back(std::move(e->surf.pixels));
    std::erase(m_z, s);
    if (m_foreground == s) m_foreground.reset();
    if (m_mouse_capture == s) m_mouse_capture.reset();
    m_entries.erase(s.value);
}

bool SimDesktop::request_foreground(WindowId s) {
    Lock lock(m_mutex);
    if (find_surface(s) == nullptr) return false;
    if (!m_foreground_locked) change_foreground(s);
    // While the foreground is locked this is true just for the surface that already has it.
    return m_foreground == s;
}

bool SimDesktop::is_foreground(WindowId s) {
    Lock lock(m_mutex);
    return m_foreground == s;
}

bool SimDesktop::layers_above_windows() const { return m_layers_above_windows; }

void SimDesktop::set_layers_above_windows(bool layers) { m_layers_above_windows = layers; }

// ---- Input hooks.

OsResult<HookId> SimDesktop::install(HookKind kind, EventQueue& sink) {
    Lock lock(m_mutex);
    if (m_hook_failure) return os_fail(*m_hook_failure);
    const HookId id{m_next_hook++};
    // The sink is not owned and must outlive the hook.
    m_hooks.push_back(Hook{id, kind, &sink});
    return id;
}

void SimDesktop::remove(HookId hook) {
    Lock lock(m_mutex);
    // Events already posted stay in the sink's queue.
    std::erase_if(m_hooks, [&](const Hook& h) { return h.id == hook; });
}

}  // namespace zv::platform::sim
