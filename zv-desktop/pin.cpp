/*
 * Runs pinned images as borderless topmost windows on a thread of their own. PinService is the
 * handle for other threads: it puts commands into a locked channel and wakes the queue, and
 * PinHost takes them out in batches, between the input events of the same queue. The host alone
 * touches the PinWindow records, so these need no lock; what other threads may read (open window
 * ids, closed pins, texts) sits in PinShared behind mutexes. A pin that the user closes leaves a
 * snapshot on the closed stack, whereas shutdown destroys the windows without one.
 */
#include "zv-desktop/pin.h"

#include <pthread.h>

#include <cmath>
#include <map>
#include <system_error>

#include "zv-core/gfx.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/png.h"
#include "zv-core/text.h"
#include "zv-desktop/clipboard.h"

namespace zv::desktop {

namespace {

using platform::Event;
using platform::EventKind;
using platform::WindowId;
namespace target = core::log_target;

inline constexpr std::uint32_t kActiveBorder = 0x3B82F6;
inline constexpr std::uint32_t kIdleBorder = 0xA0A0A0;
inline constexpr std::uint32_t kToastBox = 0x1C1C20;
inline constexpr std::uint32_t kToastWeight = 600;

// Key codes the pins answer.
inline constexpr platform::KeyCode kKeyLeft = 0x25;
inline constexpr platform::KeyCode kKeyUp = 0x26;
inline constexpr platform::KeyCode kKeyRight = 0x27;
inline constexpr platform::KeyCode kKeyDown = 0x28;
inline constexpr platform::KeyCode kKey0 = 0x30;
inline constexpr platform::KeyCode kKey1 = 0x31;
inline constexpr platform::KeyCode kKeyNumpad0 = 0x60;
inline constexpr platform::KeyCode kKeyNumpad1 = 0x61;
inline constexpr platform::KeyCode kKeyAdd = 0x6B;
inline constexpr platform::KeyCode kKeySubtract = 0x6D;
inline constexpr platform::KeyCode kKeyOemPlus = 0xBB;
inline constexpr platform::KeyCode kKeyOemMinus = 0xBD;

}  // namespace

// ---- Snapshot replies and shared state ------------------------------------------------------

void PinSnapshotReply::fulfil(std::vector<PinSnapshot> pins) {
    {
        // The first call wins: once the reply is done, through an answer or through close(), a
        // later list is discarded. The lock ends before the notify so that the woken thread does
        // not run straight into a held mutex.
        std::lock_guard lock(m_mutex);
        if (m_done) return;
        m_done = true;
        m_pins = std::move(pins);
    }
    m_cv.notify_all();
}

// Ends the wait without an answer. The waiter then gets an empty list rather than nullopt, since
// nullopt is kept for a timeout. After fulfil() this changes nothing: the pins stay in place to be
// collected.
void PinSnapshotReply::close() {
    {
        std::lock_guard lock(m_mutex);
        m_done = true;
    }
    m_cv.notify_all();
}

std::optional<std::vector<PinSnapshot>> PinSnapshotReply::wait_for(
    std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    // The predicate covers a reply that was done before the wait began as well as spurious
    // wake-ups. The list is moved out below, so a second call after a success gets an empty one.
    if (!m_cv.wait_for(lock, limit, [&] { return m_done; })) return std::nullopt;
    return std::move(m_pins);
}

bool PinSnapshotReply::done() const {
    std::lock_guard lock(m_mutex);
    return m_done;
}

// Returns a copy, in the order the pins were opened. The host relies on this: it closes pins while
// looping over the result, which would break iteration over the live list.
std::vector<WindowId> PinShared::windows() const {
    std::lock_guard lock(m_windows_lock);
    return m_windows;
}

bool PinShared::has_window(WindowId w) const {
    std::lock_guard lock(m_windows_lock);
    return std::find(m_windows.begin(), m_windows.end(), w) != m_windows.end();
}

void PinShared::add_window(WindowId w) {
    std::lock_guard lock(m_windows_lock);
    m_windows.push_back(w);
    // Stored while the list is still locked, so that two changes cannot write their counts in the
    // wrong order. Readers of the count need no lock.
    open_count.store(m_windows.size());
}

void PinShared::remove_window(WindowId w) {
    std::lock_guard lock(m_windows_lock);
    std::erase(m_windows, w);
    open_count.store(m_windows.size());
}

// Newest at the back. When the stack grows beyond kPinClosedStack the oldest entries at the front
// are lost, which bounds the memory held by closed images.
void PinShared::push_closed(PinSnapshot pin) {
    std::lock_guard lock(m_closed_lock);
    m_closed.push_back(std::move(pin));
    while (m_closed.size() > kPinClosedStack) m_closed.pop_front();
}

// Takes the pin closed last, or nothing when the stack is empty. The entry is removed, so each
// closed pin can be brought back once.
std::optional<PinSnapshot> PinShared::take_closed() {
    std::lock_guard lock(m_closed_lock);
    if (m_closed.empty()) return std::nullopt;
    PinSnapshot pin = std::move(m_closed.back());
    m_closed.pop_back();
    return pin;
}

std::size_t PinShared::closed_count() const {
    std::lock_guard lock(m_closed_lock);
    return m_closed.size();
}

PinTexts PinShared::texts() const {
    std::lock_guard lock(m_texts_lock);
    return m_texts;
}

void PinShared::set_texts(PinTexts texts) {
    std::lock_guard lock(m_texts_lock);
    m_texts = std::move(texts);
}

// ---- The channel ----------------------------------------------------------------------------

struct PinService::Channel {
    // Held just to move commands in or out and to post the wake-up, not while a command runs. An
    // action handler called from the host can therefore send commands without a deadlock.
    std::mutex lock;
    std::deque<PinCommand> commands;  // guarded by lock
    bool ended = false;               // guarded by lock: the host no longer receives
};

namespace {

// Disposes of a command that will not run. Only a snapshot request has somebody waiting on it;
// closing its reply frees that thread at once instead of after its full time limit.
void drop_command(PinCommand& c) {
    if (auto* snap = std::get_if<PinSnapshotRequest>(&c)) {
        if (snap->reply) snap->reply->close();
    }
}

// ---- One pin window ---------------------------------------------------------------------------

struct PinWindow {
    WindowId id;
    // The image as it was handed in, unrotated. `displayed` is derived from it afresh for each
    // orientation, so turning a pin many times does not pile up changes.
    core::Image source;
    core::Image displayed;
    core::Rect bounds;  // the window's rectangle on screen, border included
    float zoom = 1.0f;
    // The opacity the user chose. While the pin is click-through the window may be shown fainter,
    // but this value stays, so that releasing the pin can restore it.
    std::uint8_t alpha = 255;
    PinOrientation orientation;
    bool locked = false;
    bool click_through = false;
    std::optional<std::string> toast;
    // Means something only while `toast` is set.
    platform::Instant toast_deadline{};
    // Collected when a drag starts and used until the next one; pins opened or moved in between
    // are not seen by a drag already under way.
    std::vector<SnapTarget> snap_targets;
    std::int32_t snap_distance = 0;
    bool active = false;
    // An engine-side move: the pointer's offset from the window's corner while the left button
    // drags it.
    std::optional<core::Point> drag_offset;
    // Time and place of the latest left press, compared with the next press to recognise a
    // double-click.
    std::optional<platform::Instant> last_press;
    core::Point last_press_at;
    // The painted window, border and toast included. Kept between paints and allocated again only
    // when the window's size changes.
    core::Image frame;
};

// The thread side of the service. Its methods run on the host thread; a PinWindow reference passed
// to them is dead after close() or destroy(), so callers return right after such a call.
class PinHost {
public:
    PinHost(PinEnv env, std::shared_ptr<PinShared> shared,
            std::shared_ptr<PinService::Channel> channel, platform::EventQueue& queue)
        : m_env(std::move(env)),
          m_shared(std::move(shared)),
          m_channel(std::move(channel)),
          m_queue(queue),
          m_fonts(m_env.fonts, std::string(kPinFace)) {}

    void run();

private:
    void run_batch();
    void execute(PinCommand& c);
    void open(PinSnapshot pin);
    void handle(const Event& e);
    PinWindow* find(WindowId w);
    std::uint32_t dpi_of(const PinWindow& p);
    void paint(PinWindow& p);
    void set_toast(PinWindow& p, std::string text);
    void resize(PinWindow& p, core::Rect bounds);
    void zoom_at(PinWindow& p, float zoom, std::optional<core::Point> anchor);
    void set_opacity(PinWindow& p, std::uint8_t alpha);
    void render(PinWindow& p, PinOrientation o);
    void gather_snap_targets(PinWindow& p);
    void key(PinWindow& p, const Event& e);
    void command(PinWindow& p, std::uint32_t id);
    void menu(PinWindow& p, core::Point at);
    void copy(PinWindow& p);
    void click_through_on(PinWindow& p);
    void close(PinWindow& p);
    void destroy(WindowId w);
    void close_all();
    // Close all as chosen on a pin: every pin closes, then the program hears of it.
    void menu_close_all();
    PinSnapshot snapshot_record(const PinWindow& p) const;
    void expire_toasts();
    std::optional<platform::Instant> next_deadline() const;

    PinEnv m_env;
    std::shared_ptr<PinShared> m_shared;
    std::shared_ptr<PinService::Channel> m_channel;
    // Owned by the service, which has to outlive the host's run.
    platform::EventQueue& m_queue;
    FontCache m_fonts;
    std::map<WindowId, std::unique_ptr<PinWindow>> m_pins;
    bool m_quit = false;
};

PinWindow* PinHost::find(WindowId w) {
    auto it = m_pins.find(w);
    return it == m_pins.end() ? nullptr : it->second.get();
}

// The loop sleeps until an event arrives or the earliest toast runs out. With no toast showing
// there is no deadline and it waits for events alone.
void PinHost::run() {
    while (!m_quit) {
        std::optional<Event> e = m_queue.wait(next_deadline());
        // Done after every wake, not just on a timeout, so that a steady stream of input cannot
        // keep an old toast on screen.
        expire_toasts();
        if (!e) continue;
        if (e->kind == EventKind::Wake) {
            run_batch();
        } else if (e->kind == EventKind::Quit) {
            m_quit = true;
        } else {
            handle(*e);
        }
    }
    // The end of the host takes every pin still open with it; they do not go onto the closed
    // stack.
    while (!m_pins.empty()) destroy(m_pins.begin()->first);
    // `ended` is set and the leftovers are taken under one lock. A command sent at this moment
    // either lands in `left` or is turned away by send(); both ways it reaches drop_command, and
    // no snapshot caller is forgotten.
    std::deque<PinCommand> left;
    {
        std::lock_guard lock(m_channel->lock);
        m_channel->ended = true;
        left.swap(m_channel->commands);
    }
    for (PinCommand& c : left) drop_command(c);
}

void PinHost::run_batch() {
    std::deque<PinCommand> batch;
    {
        std::lock_guard lock(m_channel->lock);
        // Takes the whole batch and leaves the channel empty, then runs it unlocked. A command
        // sent meanwhile finds an empty channel, posts its own wake-up and runs in a later batch.
        batch.swap(m_channel->commands);
    }
    for (PinCommand& c : batch) execute(c);
}

void PinHost::execute(PinCommand& c) {
    std::visit(
        [&](auto& cmd) {
            using T = std::decay_t<decltype(cmd)>;
            if constexpr (std::is_same_v<T, PinOpen>) {
                open(std::move(cmd.pin));
            } else if constexpr (std::is_same_v<T, PinCloseAll>) {
                close_all();
            } else if constexpr (std::is_same_v<T, PinReleaseAll>) {
                // Makes click-through pins answer the mouse again. The flags are written as a full
                // set without click_through, and the pin's own alpha replaces the reduced one.
                // Other pins are skipped.
                for (WindowId w : m_shared->windows()) {
                    PinWindow* p = find(w);
                    if (p == nullptr || !p->click_through) continue;
                    p->click_through = false;
                    platform::SurfaceFlags flags{.topmost = true, .no_taskbar = true};
                    m_env.surfaces.set_flags(p->id, flags);
                    m_env.surfaces.set_alpha(p->id, p->alpha);
                    paint(*p);
                }
            } else if constexpr (std::is_same_v<T, PinToast>) {
                // The pin may have closed between the sending of the toast and now; the text is
                // then dropped.
                if (!m_shared->has_window(cmd.window)) return;
                if (PinWindow* p = find(cmd.window)) set_toast(*p, std::move(cmd.text));
            } else if constexpr (std::is_same_v<T, PinSnapshotRequest>) {
                std::vector<PinSnapshot> list;
                // Goes by the shared list rather than the map, so that the snapshots come in
                // opening order and not sorted by window id.
                for (WindowId w : m_shared->windows())
                    if (PinWindow* p = find(w)) list.push_back(snapshot_record(*p));
                if (cmd.reply) cmd.reply->fulfil(std::move(list));
            } else if constexpr (std::is_same_v<T, PinShutdown>) {
                // Uses destroy() and not close(), so the pins stay off the closed stack. Commands
                // behind this one in the batch still run; a pin they open is destroyed at the end
                // of run().
                for (WindowId w : m_shared->windows()) destroy(w);
                m_quit = true;
            }
        },
        c);
}

// The earliest toast deadline of all pins, or nothing when no toast is showing. Opening a pin does
// not set one.
std::optional<platform::Instant> PinHost::next_deadline() const {
    std::optional<platform::Instant> next;
    for (const auto& [w, p] : m_pins)
        if (p->toast && (!next || p->toast_deadline < *next)) next = p->toast_deadline;
    return next;
}

void PinHost::expire_toasts() {
    const platform::Instant now = m_env.clock.now();
    for (auto& [w, p] : m_pins) {
        if (p->toast && now >= p->toast_deadline) {
            p->toast.reset();
            paint(*p);
        }
    }
}

// The monitor under the window's centre decides, so a pin lying across two screens takes the scale
// of the one holding its middle. Off every monitor, or with a reported dpi of 0, the default
// applies.
std::uint32_t PinHost::dpi_of(const PinWindow& p) {
    const std::vector<Monitor> monitors = list_monitors(m_env.display);
    const core::Point centre{static_cast<std::int32_t>(p.bounds.x + p.bounds.w / 2),
                             static_cast<std::int32_t>(p.bounds.y + p.bounds.h / 2)};
    if (const auto m = monitor_at_point(monitors, centre.x, centre.y); m && m->dpi != 0)
        return m->dpi;
    return kDefaultDpi;
}

void PinHost::open(PinSnapshot pin) {
    // The limits are checked on the turned image and before any window exists, so a refused pin
    // leaves nothing to undo.
    core::Image displayed = orient_pixels(pin.image, pin.state.orientation);
    if (displayed.width == 0 || displayed.height == 0) {
        core::log_warn(target::kWinPin, "pin: {}",
                       core::format_core_error(core::CoreError::empty_selection()));
        return;
    }
    // One factor is widened first: 70000 x 70000 is 4.9 billion and would wrap around in 32 bits,
    // letting a huge image pass the test.
    if (std::uint64_t{displayed.width} * displayed.height > kPinMaxPixels) {
        core::log_warn(
            target::kWinPin, "pin: {}",
            core::format_core_error(core::CoreError::too_large(displayed.width, displayed.height)));
        return;
    }
    auto p = std::make_unique<PinWindow>();
    p->source = std::move(pin.image);
    p->displayed = std::move(displayed);
    p->zoom = pin.state.zoom;
    p->alpha = pin.state.alpha;
    p->orientation = pin.state.orientation;
    p->locked = pin.state.locked;
    const PinSize content = pin_content_size(p->zoom, p->displayed.width, p->displayed.height);
    // pin.x and pin.y give the image's corner; the window starts one pixel earlier and is two
    // pixels larger for the border. An image 200 wide at x = 100 gets a window at x = 99 that is
    // 202 wide.
    core::Rect bounds = core::rect_from_edges(std::int64_t{pin.x} - 1, std::int64_t{pin.y} - 1,
                                              std::int64_t{pin.x} - 1 + content.w + 2,
                                              std::int64_t{pin.y} - 1 + content.h + 2);
    const std::vector<Monitor> monitors = list_monitors(m_env.display);
    // The placed rectangle may differ from the wanted one, for instance if the monitors have
    // changed since the pin was recorded; everything later works from `bounds`.
    p->bounds = place_pin_window(bounds, monitors);

    platform::SurfaceSpec spec;
    spec.class_name = std::string(kPinClass);
    spec.title = std::string(kPinTitle);
    spec.bounds = p->bounds;
    spec.flags.topmost = true;
    spec.flags.no_taskbar = true;
    spec.alpha = p->alpha;
    const auto created = m_env.surfaces.create(spec, m_queue);
    if (!created) {
        core::log_warn(target::kWinPin, "pin: {}",
                       fmt::format("pin window creation failed ({})", created.error().code));
        return;
    }
    p->id = *created;
    // Taken before the pointer moves into the map. The record itself stays where it is on the
    // heap, so the reference holds.
    PinWindow& ref = *p;
    m_pins.emplace(p->id, std::move(p));
    // Painted before it is shown, so the window does not appear blank. The id is published last,
    // when the pin is in the map and can be found by it.
    paint(ref);
    m_env.surfaces.show(ref.id, false);
    m_shared->add_window(ref.id);
}

PinSnapshot PinHost::snapshot_record(const PinWindow& p) const {
    PinSnapshot s;
    // Stores the unturned source together with the orientation, because open() applies the
    // orientation again; storing `displayed` would turn the image twice. The + 1 undoes the border
    // offset of open(), so a reopened pin's image asks for its old place.
    s.image = p.source;
    s.x = static_cast<std::int32_t>(p.bounds.x + 1);
    s.y = static_cast<std::int32_t>(p.bounds.y + 1);
    s.state.zoom = p.zoom;
    s.state.alpha = p.alpha;
    s.state.orientation = p.orientation;
    s.state.locked = p.locked;
    // A restored pin must answer the mouse, so click-through is not recorded.
    s.state.click_through = false;
    return s;
}

// ---- Painting -------------------------------------------------------------------------------

void PinHost::paint(PinWindow& p) {
    // Kept to at least 1 so the frame is never an empty image. In a window of 1 or 2 pixels the
    // content rectangle is empty and only the border is drawn.
    const std::int32_t W = std::max(p.bounds.w, 1);
    const std::int32_t H = std::max(p.bounds.h, 1);
    if (p.frame.width != std::uint32_t(W) || p.frame.height != std::uint32_t(H))
        p.frame = core::make_image(std::uint32_t(W), std::uint32_t(H), core::Color{0, 0, 0, 255});
    core::Canvas cv(p.frame);
    cv.clear(core::Color{0, 0, 0, 255});
    const core::Rect content{1, 1, W - 2, H - 2};
    if (!content.empty()) {
        // At 100% the pixels are copied unscaled. The tolerance is the float epsilon, so a zoom
        // that misses 1 by a rounding error still gets the exact copy.
        if (std::fabs(p.zoom - 1.0f) < 1.1920929e-7f) {
            cv.set_clip(content);
            cv.blit(p.displayed.view(), core::Point{1, 1});
            cv.reset_clip();
        } else if (p.zoom < 1.0f) {
            cv.stretch_box(p.displayed.view(), content);
        } else {
            // Enlarging repeats whole pixels, which keeps their edges sharp; shrinking above goes
            // through the box filter instead.
            cv.stretch_nearest(p.displayed.view(), content);
        }
    }
    cv.frame_rect(core::Rect{0, 0, W, H}, 1,
                  core::Color::rgb(p.active ? kActiveBorder : kIdleBorder));

    if (p.toast && !p.toast->empty()) {
        const std::int32_t dpi = static_cast<std::int32_t>(dpi_of(p));
        // Lengths at 96 dpi scaled with rounding to the nearest pixel: adding 48, half of 96,
        // before dividing. At 120 dpi the margin is (720 + 48) / 96 = 8 and the font size (1440 +
        // 48) / 96 = 15.
        const std::int32_t m = (dpi * 6 + 48) / 96;
        core::Font& font = m_fonts.get(kToastWeight, (dpi * 12 + 48) / 96);
        const core::TextSize ts = core::measure_text(font, *p.toast);
        // The box is as wide as its text plus a margin on both sides, but leaves a margin to the
        // window's edges. With W = 102, m = 6 and a text of 200, t = min(212, 90) = 90, and the
        // text is cut to 78.
        const std::int32_t t = std::min(ts.width + 2 * m, W - 2 * m);
        const std::int32_t top = (H - m) - (ts.height + m);
        // A pin too small to hold the box shows no toast at all; its deadline runs all the same.
        if (t > 2 * m && top > 0) {
            const float corner = static_cast<float>((dpi * 8 + 48) / 96);
            cv.fill_rounded_rect(core::Rect{W - m - t, top, t, H - m - top}, corner / 2.0f,
                                 core::Color::rgb(kToastBox));
            const std::int32_t text_w = t - 2 * m;
            const std::string shown = core::ellipsize(font, *p.toast, text_w);
            const core::TextSize ss = core::measure_text(font, shown);
            const std::int32_t band_h = H - m - top;
            core::draw_text(
                cv, font,
                core::Point{W - t + (text_w - ss.width) / 2, top + (band_h - ss.height) / 2}, shown,
                core::Color{255, 255, 255, 255});
        }
    }
    // The window's transparency is its constant alpha alone; the image's own alpha plays no part.
    core::set_alpha_opaque(p.frame.data, 4);
    m_env.surfaces.present(p.id, p.frame.view(), std::nullopt);
}

void PinHost::set_toast(PinWindow& p, std::string text) {
    // Replaces any earlier toast and restarts its time. The paint here also serves zoom_at and
    // set_opacity, which do not paint by themselves.
    p.toast = std::move(text);
    p.toast_deadline = m_env.clock.now() + kPinToastTime;
    paint(p);
}

// Moves or sizes the window without painting. After a change of size the caller has to paint, as
// the frame still has the old one; a mere move needs nothing.
void PinHost::resize(PinWindow& p, core::Rect bounds) {
    p.bounds = bounds;
    m_env.surfaces.set_bounds(p.id, bounds);
}

// ---- View operations ------------------------------------------------------------------------

void PinHost::zoom_at(PinWindow& p, float zoom, std::optional<core::Point> anchor) {
    const float z = effective_pin_zoom(zoom);
    // The anchor maths uses the zoom the window is really shown at, so a stored zoom outside
    // the range (or not a number) cannot throw the point under the cursor off.
    const float old = effective_pin_zoom(p.zoom);
    p.zoom = z;
    std::int64_t left = p.bounds.x;
    std::int64_t top = p.bounds.y;
    // Keeps the image point under the anchor in place; the 1 is the border. With left = 100,
    // anchor 151 and zoom 1 to 2, the point lies 50 into the image, then 100, so left becomes 151
    // - 100 - 1 = 50. Without an anchor the top left corner stays.
    if (anchor) {
        left = anchor->x - std::llround((anchor->x - left - 1) / double(old) * z) - 1;
        top = anchor->y - std::llround((anchor->y - top - 1) / double(old) * z) - 1;
    }
    const PinSize c = pin_content_size(z, p.displayed.width, p.displayed.height);
    resize(p, core::rect_from_edges(left, top, left + c.w + 2, top + c.h + 2));
    set_toast(p, fmt::format("{}%", std::lround(z * 100.0f)));
}

void PinHost::set_opacity(PinWindow& p, std::uint8_t alpha) {
    p.alpha = std::max(alpha, kPinMinAlpha);
    // The toast names the opacity really shown, which a click-through pin caps, while p.alpha
    // keeps the chosen value. Rounding example: 204 gives (20400 + 127) / 255 = 80%.
    const std::uint8_t shown = p.click_through ? std::min(p.alpha, kPinClickThroughAlpha) : p.alpha;
    m_env.surfaces.set_alpha(p.id, shown);
    set_toast(p, fmt::format("\u25D0 {}%", (std::uint32_t{shown} * 100 + 127) / 255));
}

void PinHost::render(PinWindow& p, PinOrientation o) {
    o = normalize_orientation(o);
    // Starts from the source, not from the image on display, since `o` is the complete orientation
    // and not a step from the present one. If the result is too large the pin stays as it was.
    core::Image next = orient_pixels(p.source, o);
    if (std::uint64_t{next.width} * next.height > kPinMaxPixels) {
        core::log_warn(
            target::kWinPin, "pin orientation: {}",
            core::format_core_error(core::CoreError::too_large(next.width, next.height)));
        return;
    }
    const float z = effective_pin_zoom(p.zoom);
    const PinSize before = pin_content_size(z, p.displayed.width, p.displayed.height);
    const PinSize after = pin_content_size(z, next.width, next.height);
    p.displayed = std::move(next);
    p.orientation = o;
    // Turns the pin about its centre. Going from 400 x 300 to 300 x 400, left moves by +50 and top
    // by -50. The border is the same before and after, so it cancels out.
    const std::int64_t left = p.bounds.x + (before.w - after.w) / 2;
    const std::int64_t top = p.bounds.y + (before.h - after.h) / 2;
    resize(p, core::rect_from_edges(left, top, left + after.w + 2, top + after.h + 2));
    paint(p);
}

void PinHost::gather_snap_targets(PinWindow& p) {
    // Work areas of all monitors and the other pins. The pin itself is left out, or it would snap
    // to its own old place.
    p.snap_targets.clear();
    for (const Monitor& m : list_monitors(m_env.display))
        p.snap_targets.push_back(SnapTarget{SnapTarget::Kind::WorkArea, m.work});
    for (WindowId w : m_shared->windows()) {
        if (w == p.id) continue;
        if (const PinWindow* other = find(w))
            p.snap_targets.push_back(SnapTarget{SnapTarget::Kind::Pin, other->bounds});
    }
    // Ten pixels at 96 dpi, rounded: at 120 dpi (1200 + 48) / 96 = 13.
    p.snap_distance = static_cast<std::int32_t>((dpi_of(p) * 10 + 48) / 96);
}

// ---- Input ----------------------------------------------------------------------------------

void PinHost::handle(const Event& e) {
    // Events for a window that is already gone find no pin and are ignored.
    PinWindow* p = find(e.window);
    if (p == nullptr) return;
    const bool ctrl = (e.modifiers & platform::kModCtrl) != 0;
    switch (e.kind) {
        case EventKind::MouseDown:
            if (!p->active) {
                p->active = true;
                paint(*p);
            }
            if (e.button != platform::MouseButton::Left) return;
            {
                const platform::Instant now = m_env.clock.now();
                // A second left press near enough in time and place closes the pin. close()
                // destroys the record behind `p`, so nothing may use it afterwards.
                if (p->last_press && now - *p->last_press <= kPinDoubleClickTime &&
                    std::abs(e.pos.x - p->last_press_at.x) <= kPinDoubleClickSlop &&
                    std::abs(e.pos.y - p->last_press_at.y) <= kPinDoubleClickSlop) {
                    // Double-click closes, locked or not.
                    close(*p);
                    return;
                }
                p->last_press = now;
                p->last_press_at = e.pos;
            }
            // A lock stops dragging and the arrow keys. Zoom, opacity, rotation and closing still
            // work on a locked pin.
            if (!p->locked) {
                gather_snap_targets(*p);
                p->drag_offset = core::Point{e.pos.x - p->bounds.x, e.pos.y - p->bounds.y};
            }
            return;
        case EventKind::MouseMove:
            if (p->drag_offset) {
                // Computed from the pointer and the offset taken at the press, not from the last
                // snapped place. A snapped pin therefore comes free once the pointer has gone far
                // enough. Ctrl turns snapping off for as long as it is held.
                core::Rect moved = p->bounds;
                moved.x = e.pos.x - p->drag_offset->x;
                moved.y = e.pos.y - p->drag_offset->y;
                if (!ctrl) {
                    const core::Point at = snap_pin_rect(moved, p->snap_targets, p->snap_distance);
                    moved.x = at.x;
                    moved.y = at.y;
                }
                if (moved != p->bounds) resize(*p, moved);
            }
            return;
        case EventKind::MouseUp:
            if (e.button == platform::MouseButton::Left) {
                p->drag_offset.reset();
            } else if (e.button == platform::MouseButton::Right) {
                menu(*p, e.pos);
            }
            return;
        case EventKind::Wheel: {
            if (e.horizontal) return;
            // One notch is a delta of 120; finer wheels send less, so 60 counts as half a notch.
            const float notches = static_cast<float>(e.wheel_delta) / 120.0f;
            if (ctrl) {
                set_opacity(*p, step_pin_opacity(p->alpha, notches));
            } else {
                zoom_at(*p, step_pin_zoom(p->zoom, notches), e.pos);
            }
            return;
        }
        case EventKind::KeyDown:
            key(*p, e);
            return;
        case EventKind::Deactivated:
            p->active = false;
            // The button may be released over another window, and that release would not arrive
            // here; without this the pin would stick to the pointer.
            p->drag_offset.reset();
            paint(*p);
            return;
        case EventKind::CloseRequested:
            close(*p);
            return;
        default:
            return;
    }
}

void PinHost::key(PinWindow& p, const Event& e) {
    const bool ctrl = (e.modifiers & platform::kModCtrl) != 0;
    const bool shift = (e.modifiers & platform::kModShift) != 0;
    const platform::KeyCode k = e.code;
    if (k == platform::kKeyEscape) return close(p);
    // With Ctrl held just these three letters act. The return keeps Ctrl+R or Ctrl+0 from working
    // like the plain key.
    if (ctrl) {
        if (k == 'C') return command(p, shift ? kPinCmdCopyText : kPinCmdCopy);
        if (k == 'S') return command(p, kPinCmdSave);
        if (k == 'E') return command(p, kPinCmdEdit);
        return;
    }
    switch (k) {
        case kKeyLeft:
        case kKeyUp:
        case kKeyRight:
        case kKeyDown: {
            if (p.locked) return;
            const std::int32_t step = shift ? 10 : 1;
            core::Rect moved = p.bounds;
            if (k == kKeyLeft) moved.x -= step;
            if (k == kKeyRight) moved.x += step;
            if (k == kKeyUp) moved.y -= step;
            if (k == kKeyDown) moved.y += step;
            resize(p, moved);
            return;
        }
        case kKey0:
        case kKeyNumpad0:
            return command(p, kPinCmdReset);
        case kKey1:
        case kKeyNumpad1:
            return zoom_at(p, 1.0f, std::nullopt);
        case 'H':
            return command(p, kPinCmdFlipH);
        case 'V':
            return command(p, kPinCmdFlipV);
        case 'R':
            return command(p, shift ? kPinCmdRotateLeft : kPinCmdRotateRight);
        case kKeyAdd:
        case kKeyOemPlus:
            return zoom_at(p, key_pin_zoom(p.zoom, true), std::nullopt);
        case kKeySubtract:
        case kKeyOemMinus:
            return zoom_at(p, key_pin_zoom(p.zoom, false), std::nullopt);
        default:
            return;
    }
}

void PinHost::command(PinWindow& p, std::uint32_t id) {
    const auto hand = [&](PinActionKind kind) {
        // Actions need a handler, and both the shared pointer and the function in it may be empty.
        // The handler runs on the host thread, so input to all pins waits until it returns.
        if (!m_shared->on_action || !*m_shared->on_action) return;
        // Passes a copy of the turned image at its full size, whatever the zoom. Edit gets an
        // empty window id, the other actions the pin's own.
        PinAction action{kind, kind == PinActionKind::Edit ? WindowId{} : p.id, p.displayed};
        (*m_shared->on_action)(std::move(action));
    };
    switch (id) {
        case kPinCmdCopy:
            return copy(p);
        case kPinCmdSave:
            return hand(PinActionKind::Save);
        case kPinCmdEdit:
            return hand(PinActionKind::Edit);
        case kPinCmdCopyText:
            return hand(PinActionKind::CopyText);
        case kPinCmdActualSize:
            return zoom_at(p, 1.0f, std::nullopt);
        case kPinCmdReset:
            // The zoom comes last because each step sets its own toast and the last one stays: the
            // user reads 100% as the zoom. The lock is left as it is.
            render(p, PinOrientation{});
            set_opacity(p, 255);
            return zoom_at(p, 1.0f, std::nullopt);
        case kPinCmdRotateRight:
            return render(p, rotated_right(p.orientation));
        case kPinCmdRotateLeft:
            return render(p, rotated_left(p.orientation));
        case kPinCmdFlipH: {
            PinOrientation o = p.orientation;
            o.flip_h = !o.flip_h;
            return render(p, o);
        }
        case kPinCmdFlipV: {
            PinOrientation o = p.orientation;
            o.flip_v = !o.flip_v;
            return render(p, o);
        }
        case kPinCmdOpacity100:
        case kPinCmdOpacity100 + 1:
        case kPinCmdOpacity100 + 2:
        case kPinCmdOpacity100 + 3:
        case kPinCmdOpacity100 + 4:
            // The five ids follow one another in steps of 20 percent: offset 0 is 100%, offset 2
            // is 60%, offset 4 is 20%.
            return set_opacity(p, pin_alpha_of_percent(100 - 20 * (id - kPinCmdOpacity100)));
        case kPinCmdLock:
            p.locked = !p.locked;
            return;
        case kPinCmdClickThrough:
            return click_through_on(p);
        case kPinCmdClose:
            return close(p);
        case kPinCmdCloseAll:
            return menu_close_all();
        default:
            return;
    }
}

void PinHost::menu(PinWindow& p, core::Point at) {
    // The id is copied because `p` may be destroyed while the menu is open; after the menu the pin
    // is looked up again instead of using the reference.
    const WindowId id = p.id;
    const std::vector<MenuEntry> entries =
        build_pin_menu(m_shared->texts(), p.alpha, p.locked,
                       m_shared->on_action != nullptr && static_cast<bool>(*m_shared->on_action));
    m_env.surfaces.request_foreground(id);
    std::uint32_t chosen = 0;
    if (m_env.track_menu) {
        chosen = m_env.track_menu(entries, at);
    } else {
        chosen = track_popup_menu(
            PopupMenuEnv{m_env.display, m_env.surfaces, m_env.clock, m_env.fonts}, entries, at);
    }
    // Handled ahead of the lookup, so it works even if the pin that opened the menu has closed
    // meanwhile.
    if (chosen == kPinCmdCloseAll) return menu_close_all();
    // The pin may have gone while the menu was up.
    if (PinWindow* still = find(id)) command(*still, chosen);
}

void PinHost::copy(PinWindow& p) {
    const auto png = core::encode_png(p.displayed.view(), true);
    const std::vector<std::uint8_t> dib = core::encode_dib(p.displayed.view());
    const ClipboardAccess access{m_env.clipboard, m_env.clock};
    std::optional<Bytes> png_bytes;
    // A failed PNG encoding does not stop the copy; the clipboard then gets the bitmap alone.
    if (png) png_bytes = Bytes(*png);
    if (auto put = set_clipboard_data(access, Bytes(dib), png_bytes, {}); !put)
        core::log_warn(target::kWinPin, "pin copy: {}", core::format_core_error(put.error()));
}

void PinHost::click_through_on(PinWindow& p) {
    p.click_through = true;
    platform::SurfaceFlags flags{.topmost = true, .no_taskbar = true, .click_through = true};
    m_env.surfaces.set_flags(p.id, flags);
    // Lowers the shown alpha without touching p.alpha, which PinReleaseAll puts back. A drag under
    // way ends here, as the window gets no more mouse events to finish it.
    m_env.surfaces.set_alpha(p.id, std::min(p.alpha, kPinClickThroughAlpha));
    p.drag_offset.reset();
    set_toast(p, m_shared->texts().click_through_on);
}

void PinHost::close(PinWindow& p) {
    // The record has to be taken first, as destroy() frees the pin. It holds the image, so the pin
    // can be reopened after its window is gone.
    m_shared->push_closed(snapshot_record(p));
    destroy(p.id);
}

void PinHost::close_all() {
    // Each pin closes as if the user closed it, in the order they were opened.
    for (WindowId w : m_shared->windows())
        if (PinWindow* p = find(w)) close(*p);
}

void PinHost::menu_close_all() {
    close_all();
    if (m_env.on_close_all) m_env.on_close_all();
}

// The one place where a pin's window and record go; an unknown id does nothing. The id comes by
// value, since callers pass one stored in the very entry that is erased here.
void PinHost::destroy(WindowId w) {
    auto it = m_pins.find(w);
    if (it == m_pins.end()) return;
    m_shared->remove_window(w);
    m_env.surfaces.destroy(w);
    // Input already queued for this window is thrown away with it.
    m_queue.remove_if([w](const Event& e) { return e.window == w; });
    m_pins.erase(it);
}

}  // namespace

// ---- The service ----------------------------------------------------------------------------

core::Result<std::unique_ptr<PinService>> PinService::start(
    PinEnv env, PinTexts texts, std::shared_ptr<const PinActionHandler> handler) {
    std::unique_ptr<PinService> s(new PinService());
    s->m_shared = std::make_shared<PinShared>(std::move(texts), std::move(handler));
    s->m_channel = std::make_shared<Channel>();
    // Made before `env` is moved into the host on the next line. The service keeps the queue, and
    // its destructor joins the thread before the queue goes.
    s->m_queue = env.clock.make_queue();
    auto host = std::make_shared<PinHost>(std::move(env), s->m_shared, s->m_channel, *s->m_queue);
    try {
        // The lambda shares ownership of the host, which keeps it alive for as long as the thread
        // runs.
        s->m_thread = std::thread([host] {
            pthread_setname_np(pthread_self(), std::string(kPinThreadName).c_str());
            // An exception leaving a thread function would end the whole program, so it is logged
            // here.
            try {
                host->run();
            } catch (const std::exception& e) {
                core::log_error(target::kWinPin, "pin host: {}", e.what());
            }
        });
    } catch (const std::system_error& e) {
        // No thread was started, so the service that is destroyed on this return has nothing to
        // join.
        return core::fail(core::CoreError::io_error(e.code()));
    }
    return s;
}

PinService::~PinService() { stop(); }

void PinService::send(PinCommand command) {
    {
        std::lock_guard lock(m_channel->lock);
        // Checked under the lock that run() takes to set `ended`, so no command can slip into a
        // channel nobody empties any more. Once the host has ended, the command is dropped below.
        if (!m_channel->ended) {
            // One wake-up per batch: a command that joins commands still waiting is run by the
            // wake-up already on its way, so no stale wake-up is left behind to run a later
            // command ahead of input that arrived before it.
            const bool first = m_channel->commands.empty();
            m_channel->commands.push_back(std::move(command));
            if (first) m_queue->post(Event{.kind = EventKind::Wake});
            return;
        }
    }
    drop_command(command);
}

void PinService::stop() {
    // Lets stop() be called more than once and from several threads: a later caller waits here,
    // its shutdown command is dropped, and the thread is no longer joinable. It must not run on
    // the host thread, which cannot join itself.
    std::lock_guard guard(m_stop_lock);
    send(PinShutdown{});
    if (m_thread.joinable()) m_thread.join();
}

// Asks the host and waits up to `limit`; nullopt means it did not answer in time, an empty list
// that there are no pins or the host has ended. Called on the host thread it could only time out.
// The reply is shared, so a late answer still has a valid place to go.
std::optional<std::vector<PinSnapshot>> PinService::snapshot(std::chrono::milliseconds limit) {
    auto reply = std::make_shared<PinSnapshotReply>();
    send(PinSnapshotRequest{reply});
    return reply->wait_for(limit);
}

}  // namespace zv::desktop
