/*
 * Shows a still capture of the monitor under the cursor in a topmost window and lets the user
 * zoom, draw, type and run a break countdown on it. run_presenter takes the capture, opens the
 * window and hands the state to a Presenter, whose loop waits for events and two timers. Input
 * changes the state, then the whole frame is redrawn into the back image and presented. Strokes
 * and texts are kept in picture coordinates, so they stay on their spot at each zoom. Another
 * thread can end the loop through a lock-guarded pointer to its queue.
 */
#include "zv-desktop/present.h"

#include <cmath>
#include <memory>
#include <mutex>

#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/png.h"
#include "zv-core/text.h"
#include "zv-core/unicode.h"
#include "zv-desktop/clipboard.h"
#include "zv-desktop/window.h"

namespace zv::desktop {

namespace {

using platform::Event;
using platform::EventKind;
using platform::Instant;
using namespace std::chrono_literals;
namespace target = core::log_target;

inline constexpr std::uint32_t kBreakBack = 0x201C1A;  // (26, 28, 32) as 0x00BBGGRR
inline constexpr std::uint32_t kWhite = 0xFFFFFF;
inline constexpr std::uint32_t kOutlineDark = 0x202020;
inline constexpr std::uint32_t kPill = 0x1B1818;      // (24, 24, 27)
inline constexpr std::uint32_t kPillText = 0xFAFAFA;  // (250, 250, 250)
inline constexpr std::uint32_t kCountdown = 0xFAFAFA;
inline constexpr std::uint32_t kCountdownOver = 0x4444EF;  // (239, 68, 68)
inline constexpr auto kHintTime = 4s;
// Shorter than a second, so the displayed time doesn't visibly skip or lag behind the clock.
inline constexpr auto kBreakTick = 250ms;

inline constexpr platform::KeyCode kKeyUp = 0x26;
inline constexpr platform::KeyCode kKeyDown = 0x28;
inline constexpr platform::KeyCode kKeyOemPlus = 0xBB;
inline constexpr platform::KeyCode kKeyOemMinus = 0xBD;

// 0x00BBGGRR as a colour.
core::Color colour_of(std::uint32_t bgr) {
    // The casts keep the low eight bits, so the lowest byte becomes red: 0x004444EF gives (239,
    // 68, 68).
    return core::Color{static_cast<std::uint8_t>(bgr), static_cast<std::uint8_t>(bgr >> 8),
                       static_cast<std::uint8_t>(bgr >> 16), 255};
}

// An empty result lets key() go on to its commands. Pens are looked up first there, so a letter
// added here hides a command on the same letter.
std::optional<std::uint32_t> pen_of_key(platform::KeyCode k) {
    switch (k) {
        case 'R':
            return 0x004444EF;
        case 'G':
            return 0x005EC522;
        case 'B':
            return 0x00F6823B;
        case 'Y':
            return 0x0015CCFA;
        case 'O':
            return 0x001673F9;
        case 'P':
            return 0x00B648EC;
        default:
            return std::nullopt;
    }
}

// The character a key press types, for the keys the text box takes.
std::optional<char32_t> char_of_key(platform::KeyCode k, bool shift) {
    // Letter key codes equal the upper-case characters, and Shift alone decides the case.
    if (k >= 'A' && k <= 'Z') return shift ? char32_t(k) : char32_t(k - 'A' + 'a');
    // Shifted digits fall through to the switch and give nothing, so the box takes no symbols from
    // that row.
    if (k >= '0' && k <= '9' && !shift) return char32_t(k);
    if (k >= 0x60 && k <= 0x69) return char32_t('0' + (k - 0x60));
    if (k == platform::kKeySpace) return U' ';
    switch (k) {
        case 0xBA:
            return shift ? U':' : U';';
        case 0xBB:
            return shift ? U'+' : U'=';
        case 0xBC:
            return shift ? U'<' : U',';
        case 0xBD:
            return shift ? U'_' : U'-';
        case 0xBE:
            return shift ? U'>' : U'.';
        case 0xBF:
            return shift ? U'?' : U'/';
        default:
            return std::nullopt;
    }
}

std::string utf8_of(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) core::append_utf8(out, c);
    return out;
}

// An empty text counts as blank, which lets close_text drop a box nobody typed into.
bool blank(std::u32string_view text) {
    for (char32_t c : text)
        if (c != U' ' && c != U'\n' && c != U'\t') return false;
    return true;
}

// Applies events to the shared PresenterState and draws it. The environment, state and queue are
// held by reference and have to outlive the object. Keys go by mode: a running break takes them
// first, then an open text box, then the commands.
class Presenter {
public:
    Presenter(const PresenterEnv& env, PresenterState& s, platform::EventQueue& queue,
              platform::WindowId window, core::Rect monitor)
        : m_env(env),
          m_s(s),
          m_queue(queue),
          m_window(window),
          m_monitor(monitor),
          m_fonts(env.fonts, "Segoe UI") {}

    // Runs until the presenter ends.
    void run();
    void render(bool with_hint);
    void present() { m_env.surfaces.present(m_window, m_s.back.view(), std::nullopt); }

private:
    // Scales a 96 dpi length, rounding to nearest: 14 at 120 dpi is 17.5 and becomes 18.
    std::int32_t px(std::int32_t n) const {
        return static_cast<std::int32_t>((std::int64_t{m_s.dpi} * n + 48) / 96);
    }
    // The inverse of to_window in render. It uses the origin of the last computed view, so a point
    // maps to the part of the picture currently on screen.
    core::PointF to_picture(core::PointF p) const {
        return {m_s.origin.x + p.x / m_s.zoom, m_s.origin.y + p.y / m_s.zoom};
    }
    void compute_view();
    void changed() {
        render(true);
        present();
    }
    void handle(const Event& e);
    void key(const Event& e);
    void typed(char32_t c);
    void close_text();
    void undo();
    void copy();
    void draw_hint_pill(core::Canvas& cv, const std::string& text);

    const PresenterEnv& m_env;
    PresenterState& m_s;
    platform::EventQueue& m_queue;
    platform::WindowId m_window;
    core::Rect m_monitor;
    FontCache m_fonts;
    // Wakes the loop once to remove the hint. Whether the hint is drawn is decided by
    // m_s.hint_deadline, not by this timer.
    std::optional<Instant> m_hint_timer;
    // Set while a break runs; without it the loop would sleep and the countdown would stand still.
    std::optional<Instant> m_break_tick;
    bool m_done = false;
};

// Places the view so that the cursor's share of the window equals its share of the free travel. At
// zoom 2 on a 1920 wide monitor, a cursor at 480 gives an origin of 240, and 240 + 480 / 2 is 480
// again. The picture point under the cursor is thus the one that was there unzoomed, and the view
// never leaves the picture.
void Presenter::compute_view() {
    const float z = std::clamp(m_s.zoom, 1.0f, kPresentMaxZoom);
    const float W = static_cast<float>(m_s.width);
    const float H = static_cast<float>(m_s.height);
    m_s.view = {W / z, H / z};
    const float fx = std::clamp(m_s.cursor.x / W, 0.0f, 1.0f);
    const float fy = std::clamp(m_s.cursor.y / H, 0.0f, 1.0f);
    m_s.origin = {(W - W / z) * fx, (H - H / z) * fy};
}

void Presenter::draw_hint_pill(core::Canvas& cv, const std::string& text) {
    core::Font& font = m_fonts.get(500, px(14));
    const std::int32_t d = px(14);
    const core::TextSize ts = core::measure_text(font, text);
    const std::int32_t w = ts.width + 2 * d;
    const std::int32_t h = ts.height + d;
    const std::int32_t x = (m_s.width - w) / 2;
    // The pill's lower edge sits 40 scaled pixels above the bottom of the window.
    const std::int32_t y = m_s.height - px(40) - h;
    cv.fill_rounded_rect(core::Rect{x, y, w, h}, static_cast<float>(px(10)) / 2.0f,
                         colour_of(kPill));
    core::draw_text(cv, font, core::Point{x + d, y + d / 2}, text, colour_of(kPillText));
}

// Redraws the back image from the state, back to front: background, finished strokes, the stroke
// in progress, texts, the open box and the hint. It does not present, so copy() can render a frame
// without the hint and read it.
void Presenter::render(bool with_hint) {
    core::Canvas cv(m_s.back);
    const Instant now = m_env.clock.now();
    // A break replaces the entire picture, but the marks stay in the state and return when it
    // ends.
    if (m_s.break_deadline) {
        cv.clear(colour_of(kBreakBack));
        // Clamped at zero, so an elapsed break stays at 00:00 in the second colour until a key
        // ends or restarts it.
        const auto left =
            *m_s.break_deadline > now ? *m_s.break_deadline - now : platform::Duration{};
        const std::string text = countdown_text(left);
        core::Font& font = m_fonts.get(300, std::max(1, m_s.height / 4));
        const core::TextSize ts = core::measure_text(font, text);
        core::draw_text(cv, font,
                        core::Point{(m_s.width - ts.width) / 2, (m_s.height - ts.height) / 2}, text,
                        colour_of(left > platform::Duration{} ? kCountdown : kCountdownOver));
        if (!m_s.break_hint.empty()) draw_hint_pill(cv, m_s.break_hint);
        core::set_alpha_opaque(m_s.back.data, 4);
        return;
    }
    // The view is frozen while a stroke is drawn. Otherwise the moving cursor would pan the
    // picture under the pen.
    if (!m_s.active) compute_view();
    if (m_s.board == PresenterBoard::White) {
        cv.clear(colour_of(kWhite));
    } else if (m_s.board == PresenterBoard::Black) {
        cv.clear(colour_of(kBreakBack));
    } else {
        // Origin and size are rounded to whole source pixels, with at least one pixel per side so
        // the stretch has something to read.
        const core::Rect src{
            static_cast<std::int32_t>(std::lround(m_s.origin.x)),
            static_cast<std::int32_t>(std::lround(m_s.origin.y)),
            std::max<std::int32_t>(1, static_cast<std::int32_t>(std::lround(m_s.view.x))),
            std::max<std::int32_t>(1, static_cast<std::int32_t>(std::lround(m_s.view.y)))};
        const core::Rect all{0, 0, m_s.width, m_s.height};
        if (const auto part = core::sub_view(m_s.picture.view(), src)) {
            // At zoom 1 the source is as large as the window, so the nearest-pixel stretch copies
            // it one to one.
            if (m_s.zoom > 1.0f) {
                cv.stretch_box(*part, all);
            } else {
                cv.stretch_nearest(*part, all);
            }
        }
    }
    const auto to_window = [&](core::PointF p) {
        return core::PointF{std::round((p.x - m_s.origin.x) * m_s.zoom),
                            std::round((p.y - m_s.origin.y) * m_s.zoom)};
    };
    const auto stroke = [&](const PresenterStroke& st) {
        std::vector<core::PointF> pts;
        pts.reserve(st.points.size());
        for (const core::PointF& p : st.points) pts.push_back(to_window(p));
        // Widths are stored in picture units, so a line drawn 4 wide at zoom 1 appears 8 wide at
        // zoom 2. The floor of 1 keeps thin lines visible.
        const float w = std::max(1.0f, std::round(st.width * m_s.zoom));
        cv.draw_polyline(pts, w, colour_of(st.colour));
    };
    for (const PresenterStroke& st : m_s.strokes) stroke(st);
    if (m_s.active) stroke(*m_s.active);
    const auto text = [&](const PresenterText& t, bool caret) {
        const std::int32_t h =
            std::max<std::int32_t>(6, static_cast<std::int32_t>(std::lround(t.size * m_s.zoom)));
        core::Font& font = m_fonts.get(600, h);
        std::u32string all = t.text;
        // The caret is part of the drawn copy alone and stands at the end of the text; the stored
        // text never contains it.
        if (caret) all += U'|';
        // White text gets a dark outline and other colours a white one, so the letters stand out
        // on light and dark pictures alike.
        const core::Color outline = colour_of(t.colour == kWhite ? kOutlineDark : kWhite);
        const core::Color fill = colour_of(t.colour);
        const std::int32_t x =
            static_cast<std::int32_t>(std::lround((t.x - m_s.origin.x) * m_s.zoom));
        const std::int32_t y0 =
            static_cast<std::int32_t>(std::lround((t.y - m_s.origin.y) * m_s.zoom));
        std::size_t start = 0;
        // Ends after the piece that has no line break behind it. A text ending in a break
        // therefore still draws a last line, which is where the caret appears.
        for (std::int32_t i = 0;; ++i) {
            const std::size_t end = all.find(U'\n', start);
            const std::string line = utf8_of(std::u32string_view(all).substr(
                start, end == std::u32string::npos ? std::u32string::npos : end - start));
            // Lines are 1.2 text heights apart in whole pixels: 28 gives 33.
            const std::int32_t y = y0 + i * (h * 6 / 5);
            // Four copies shifted by one pixel make the outline. The fill has to come after them
            // or they would cover it.
            for (const core::Point d :
                 {core::Point{-1, 0}, core::Point{1, 0}, core::Point{0, -1}, core::Point{0, 1}})
                core::draw_text(cv, font, core::Point{x + d.x, y + d.y}, line, outline);
            core::draw_text(cv, font, core::Point{x, y}, line, fill);
            if (end == std::u32string::npos) break;
            start = end + 1;
        }
    };
    for (const PresenterText& t : m_s.texts) text(t, false);
    if (m_s.open_text) text(*m_s.open_text, true);
    if (with_hint && now < m_s.hint_deadline && !m_s.hint.empty()) draw_hint_pill(cv, m_s.hint);
    core::set_alpha_opaque(m_s.back.data, 4);
}

// Turns the open box into a finished text. A blank one is dropped without a history entry, so undo
// never has an invisible step.
void Presenter::close_text() {
    if (!m_s.open_text) return;
    if (!blank(m_s.open_text->text)) {
        m_s.texts.push_back(std::move(*m_s.open_text));
        // In the history 0 stands for a text and 1 for a stroke, as undo() reads them. Each
        // finished mark adds one entry.
        m_s.history.push_back(0);
    }
    // Moving the text out leaves the optional still filled, so it has to be reset.
    m_s.open_text.reset();
}

// Strokes and texts sit in separate lists, so the history tells which list the newest mark is in.
// A stroke in progress is discarded first, and the last finished mark is removed in the same call.
void Presenter::undo() {
    m_s.active.reset();
    if (m_s.history.empty()) return;
    const std::uint8_t kind = m_s.history.back();
    m_s.history.pop_back();
    if (kind == 1 && !m_s.strokes.empty()) m_s.strokes.pop_back();
    if (kind == 0 && !m_s.texts.empty()) m_s.texts.pop_back();
}

void Presenter::copy() {
    // Rendered without the hint so that it doesn't end up in the copied image.
    render(false);
    core::Image shot = m_s.back;
    core::set_alpha_opaque(shot.data, 4);
    const auto png = core::encode_png(shot.view(), true);
    const std::vector<std::uint8_t> dib = core::encode_dib(shot.view());
    std::optional<Bytes> png_bytes;
    // If the PNG can't be encoded, the bitmap is still offered alone.
    if (png) png_bytes = Bytes(*png);
    const ClipboardAccess access{m_env.clipboard, m_env.clock};
    // A failed copy is logged and the presenter carries on.
    if (auto put = set_clipboard_data(access, Bytes(dib), png_bytes, {}); !put)
        core::log_warn(target::kWinPresent, "present copy: {}",
                       core::format_core_error(put.error()));
    // Setting the deadline to now ends the hint for good, since render draws it only before this
    // time. The redraw that follows puts the normal frame back on screen.
    m_s.hint_deadline = m_env.clock.now();
    changed();
}

// Edits the open box by one character. The swallow flag drops a single character and clears
// itself.
void Presenter::typed(char32_t c) {
    if (m_s.swallow) {
        m_s.swallow = false;
        return;
    }
    if (!m_s.open_text) return;
    std::u32string& t = m_s.open_text->text;
    // Backspace and line break are handled before the range test, which refuses other control
    // characters. Both kinds of insertion stop at kPresentTextMax characters, line breaks
    // included.
    if (c == U'\b') {
        if (!t.empty()) t.pop_back();
    } else if (c == U'\n') {
        if (t.size() < kPresentTextMax) t.push_back(U'\n');
    } else if (c >= 0x20 && !(c >= 0x7F && c <= 0x9F)) {
        if (t.size() < kPresentTextMax) t.push_back(c);
    } else {
        return;
    }
    changed();
}

void Presenter::key(const Event& e) {
    const bool ctrl = (e.modifiers & platform::kModCtrl) != 0;
    const bool shift = (e.modifiers & platform::kModShift) != 0;
    const platform::KeyCode k = e.code;
    // During a break no key reaches the drawing commands, and Escape ends the break instead of the
    // presenter.
    if (m_s.break_deadline) {
        if (k == kKeyUp || k == kKeyDown) {
            m_s.break_minutes = k == kKeyUp ? std::min<std::uint32_t>(m_s.break_minutes + 1, 99)
                                            : std::max<std::uint32_t>(m_s.break_minutes - 1, 1);
            // The countdown restarts from the full new length. With 3 minutes left of 10, Up sets
            // 11:00 and not 4:00.
            m_s.break_deadline = m_env.clock.now() + std::chrono::minutes(m_s.break_minutes);
        } else if (k == platform::kKeyEscape || k == 'X') {
            m_s.break_deadline.reset();
            m_break_tick.reset();
        }
        return changed();
    }
    if (m_s.open_text) {
        if (k == platform::kKeyEscape) {
            // Escape keeps what was typed and leaves the box; it takes another press to end the
            // presenter.
            close_text();
            return changed();
        }
        // Typing: the key's character goes into the box.
        m_s.swallow = false;
        // Ctrl combinations do nothing while a box is open, so Ctrl+Z and Ctrl+C neither type a
        // letter nor undo or copy.
        if (ctrl) return;
        if (k == platform::kKeyBackspace) return typed(U'\b');
        if (k == platform::kKeyEnter) return typed(U'\n');
        if (const auto c = char_of_key(k, shift)) typed(*c);
        return;
    }
    if (k == platform::kKeyEscape) {
        m_done = true;
        return;
    }
    // Tested before the Ctrl branch, so zooming works with Ctrl held as well.
    if (k == kKeyUp || k == kKeyOemPlus) {
        m_s.zoom = present_zoom_in(m_s.zoom);
        return changed();
    }
    if (k == kKeyDown || k == kKeyOemMinus) {
        m_s.zoom = present_zoom_out(m_s.zoom);
        return changed();
    }
    if (ctrl) {
        if (k == 'Z') {
            undo();
            return changed();
        }
        if (k == 'C') return copy();
        // Stops other Ctrl combinations here, or Ctrl+R would change the pen.
        return;
    }
    if (const auto pen = pen_of_key(k)) {
        m_s.pen = *pen;
        // No redraw is needed: the pen colour is first seen in the next stroke or text.
        return;
    }
    switch (k) {
        case 'T': {
            const core::PointF at = to_picture(m_s.cursor);
            // The size is divided by the zoom so that a new box looks equally large at each zoom.
            // At 96 dpi and zoom 2 it stores 14, which render scales back to 28.
            m_s.open_text =
                PresenterText{{}, at.x, at.y, m_s.pen, static_cast<float>(px(28)) / m_s.zoom};
            // The key's own character must not land in the new box.
            m_s.swallow = true;
            return changed();
        }
        case 'W':
            // A board hides the picture but not the marks, and pressing the same key again brings
            // the picture back.
            m_s.board =
                m_s.board == PresenterBoard::White ? PresenterBoard::None : PresenterBoard::White;
            return changed();
        case 'K':
            m_s.board =
                m_s.board == PresenterBoard::Black ? PresenterBoard::None : PresenterBoard::Black;
            return changed();
        case 'X':
            m_s.break_deadline = m_env.clock.now() + std::chrono::minutes(m_s.break_minutes);
            // The first tick has to be set here; run() then renews it for as long as the break
            // lasts.
            m_break_tick = m_env.clock.now() + kBreakTick;
            return changed();
        case 'E':
            // The history is cleared with both lists. Entries left behind would make a later undo
            // look in the wrong list. The erasing itself can't be undone.
            m_s.active.reset();
            m_s.open_text.reset();
            m_s.strokes.clear();
            m_s.texts.clear();
            m_s.history.clear();
            return changed();
        default:
            return;
    }
}

// Event positions are in screen coordinates; subtracting the monitor's corner gives window
// coordinates, also on monitors with a negative origin.
void Presenter::handle(const Event& e) {
    const core::PointF at{static_cast<float>(e.pos.x - m_monitor.x),
                          static_cast<float>(e.pos.y - m_monitor.y)};
    switch (e.kind) {
        case EventKind::MouseMove:
            // Stored even when nothing is redrawn, because the next view and a new text box are
            // placed by it.
            m_s.cursor = at;
            if (m_s.active) {
                const core::PointF p = to_picture(at);
                if (m_s.active->straight) {
                    // A straight stroke keeps its start and replaces its end on each move.
                    m_s.active->points.resize(1);
                    m_s.active->points.push_back(p);
                } else {
                    const core::PointF last = m_s.active->points.back();
                    // Leaves out points closer than 0.75 picture pixels to the last kept one,
                    // which keeps strokes short. At zoom 2 a move of one window pixel is 0.5 and
                    // is skipped. Slow movement isn't lost, since the distance is measured from
                    // the last kept point.
                    if (std::fabs(p.x - last.x) + std::fabs(p.y - last.y) < 0.75f) return;
                    m_s.active->points.push_back(p);
                }
                return changed();
            }
            // Above zoom 1 the view follows the cursor; at zoom 1 a plain move changes nothing on
            // screen.
            if (m_s.zoom > 1.0f) changed();
            return;
        case EventKind::MouseDown:
            if (e.button != platform::MouseButton::Left) return;
            m_s.cursor = at;
            // The box is finished before the stroke begins, so its history entry comes first and
            // undo removes the stroke before the text.
            close_text();
            m_s.active = PresenterStroke{{to_picture(at)},
                                         m_s.pen,
                                         static_cast<float>(px(4)) / m_s.zoom,
                                         (e.modifiers & platform::kModShift) != 0};
            return changed();
        case EventKind::MouseUp:
            if (e.button == platform::MouseButton::Right) {
                m_done = true;
                return;
            }
            if (e.button != platform::MouseButton::Left || !m_s.active) return;
            if (m_s.active->points.size() == 1) {
                const core::PointF p = m_s.active->points[0];
                // A click without movement has one point. The second, 0.01 to the right, gives the
                // finished stroke the two ends of a line.
                m_s.active->points.push_back({p.x + 0.01f, p.y});
            }
            m_s.strokes.push_back(std::move(*m_s.active));
            m_s.active.reset();
            m_s.history.push_back(1);
            return changed();
        case EventKind::Wheel:
            // Zooming is refused in these modes; during a stroke the view is frozen and would no
            // longer match a new zoom.
            if (m_s.break_deadline || m_s.open_text || m_s.active || e.horizontal) return;
            // The sign of the delta alone counts, so a large delta is still one step.
            m_s.zoom = e.wheel_delta > 0 ? present_zoom_in(m_s.zoom) : present_zoom_out(m_s.zoom);
            return changed();
        case EventKind::KeyDown:
            return key(e);
        case EventKind::CloseRequested:
        case EventKind::Quit:
            m_done = true;
            return;
        default:
            return;
    }
}

// Waits for the next event or the nearer of the two timers, and without timers for as long as it
// takes. The timers are checked after each wake-up, since an event can arrive just when one is
// due.
void Presenter::run() {
    m_hint_timer = m_s.hint_deadline;
    while (!m_done) {
        std::optional<Instant> deadline = m_hint_timer;
        if (m_break_tick && (!deadline || *m_break_tick < *deadline)) deadline = m_break_tick;
        const std::optional<Event> e = m_queue.wait(deadline);
        const Instant now = m_env.clock.now();
        if (m_hint_timer && now >= *m_hint_timer) {
            // Its one tick takes the hint away.
            m_hint_timer.reset();
            changed();
        }
        if (m_break_tick && now >= *m_break_tick) {
            // Counted from now and not from the missed time, so a delay isn't followed by a burst
            // of ticks. If the break has ended, the tick stops here.
            m_break_tick =
                m_s.break_deadline ? std::optional<Instant>(now + kBreakTick) : std::nullopt;
            if (m_s.break_deadline) changed();
        }
        if (e) {
            // Quit is accepted whatever window it names, because stop_presenter posts it without
            // one. Other events count only for this window.
            if (e->kind == EventKind::Quit) {
                m_done = true;
            } else if (e->window == m_window) {
                handle(*e);
            }
        }
    }
}

}  // namespace

std::atomic<bool>& presenter_active() {
    static std::atomic<bool> active{false};
    return active;
}

namespace {

// The running presenter's queue, for `stop_presenter` from another thread.
struct PresenterStop {
    // Guards both fields below. The pointer is set just while the queue exists.
    std::mutex lock;
    platform::EventQueue* queue = nullptr;
    // Remembers a stop that came before the queue was there to receive it.
    bool asked = false;
};

PresenterStop& presenter_stop() {
    static PresenterStop stop;
    return stop;
}

}  // namespace

// May be called from another thread. The lock is held while posting, so the presenter can't
// destroy its queue in the middle: it must take the same lock first to clear the pointer.
void stop_presenter() {
    PresenterStop& stop = presenter_stop();
    std::lock_guard guard(stop.lock);
    if (stop.queue) {
        stop.queue->post(platform::Event{.kind = platform::EventKind::Quit});
    } else if (presenter_active().load()) {
        // Kept for the starting presenter, which posts itself a Quit once its queue is registered.
        // With no presenter active the request is dropped, so it can't end a later one.
        stop.asked = true;
    }
}

float present_zoom_in(float zoom) { return std::min(zoom * 1.25f, kPresentMaxZoom); }

float present_zoom_out(float zoom) {
    // Below 1.05 the result becomes exactly 1, which absorbs rounding left by earlier steps: 1.3
    // would give 1.04 and gives 1.
    const float z = zoom / 1.25f;
    return z < 1.05f ? 1.0f : z;
}

std::string countdown_text(platform::Duration left) {
    if (left < platform::Duration{}) left = platform::Duration{};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    // Rounds up to whole seconds, so 61.5 seconds show as 01:02 and 00:00 doesn't appear while a
    // millisecond is left. Minutes aren't split into hours: 99 minutes read 99:00.
    const long long s = ms / 1000 + (ms % 1000 >= 1 ? 1 : 0);
    return fmt::format("{:02}:{:02}", s / 60, s % 60);
}

}  // namespace zv::desktop

namespace zv::desktop {

// Blocks the calling thread until the presenter ends. Having no monitor under the cursor, a failed
// capture and a failed window are logged and returned as errors.
core::Status run_presenter(const PresenterEnv& env, std::string hint, std::string break_hint) {
    // Declared first and so destroyed last, after the queue is gone. It runs on the error returns
    // too, so a failed start doesn't leave the presenter marked as active.
    struct Clear {
        ~Clear() {
            {
                PresenterStop& stop = presenter_stop();
                std::lock_guard guard(stop.lock);
                stop.asked = false;
            }
            presenter_active().store(false);
        }
    } clear;
    const auto fail = [](core::CoreError e) -> core::Status {
        core::log_warn(target::kWinPresent, "presenter: {}", core::format_core_error(e));
        return core::fail(std::move(e));
    };
    const std::vector<Monitor> monitors = list_monitors(env.display);
    const core::Point cursor = env.display.cursor_pos();
    const auto m = monitor_at_point(monitors, cursor.x, cursor.y);
    if (!m) return fail(core::CoreError::capture("no monitor"));
    // Captured before the window is created, so the presenter isn't in its own picture.
    auto grabbed = grab_screen_rect(env.display, m->rect, false);
    if (!grabbed) return fail(grabbed.error());

    PresenterState s;
    s.picture = std::move(grabbed->pixels);
    s.width = m->rect.w;
    s.height = m->rect.h;
    s.back = core::make_image(std::uint32_t(s.width), std::uint32_t(s.height));
    // A monitor that reports no dpi counts as 96; with 0, px() would shrink each length to
    // nothing.
    s.dpi = m->dpi == 0 ? 96 : m->dpi;
    s.cursor = {static_cast<float>(cursor.x - m->rect.x), static_cast<float>(cursor.y - m->rect.y)};
    s.view = {static_cast<float>(s.width), static_cast<float>(s.height)};
    s.hint = std::move(hint);
    s.break_hint = std::move(break_hint);
    s.hint_deadline = env.clock.now() + kHintTime;

    // Declared before the window and the registration below, so it outlives both.
    std::unique_ptr<platform::EventQueue> queue = env.clock.make_queue();
    platform::SurfaceSpec spec;
    spec.class_name = std::string(kPresentClass);
    spec.title = "Zarvelle";
    spec.bounds = m->rect;
    spec.flags.topmost = true;
    spec.flags.no_taskbar = true;
    const auto created = env.surfaces.create(spec, *queue);
    if (!created)
        return fail(core::CoreError::other(
            fmt::format("presenter window creation failed ({})", created.error().code)));
    // Reachable by `stop_presenter` while the queue lives.
    struct Reachable {
        explicit Reachable(platform::EventQueue& queue) {
            PresenterStop& stop = presenter_stop();
            std::lock_guard guard(stop.lock);
            stop.queue = &queue;
            // The Quit waits in the queue and ends the loop at its first wait.
            if (stop.asked) queue.post(platform::Event{.kind = platform::EventKind::Quit});
        }
        // Runs before the queue is destroyed, as locals go in reverse order, and the lock waits
        // for a stop that is just being posted.
        ~Reachable() {
            PresenterStop& stop = presenter_stop();
            std::lock_guard guard(stop.lock);
            stop.queue = nullptr;
        }
    } reachable(*queue);
    Presenter p(env, s, *queue, *created, m->rect);
    // The first frame is presented before the window is shown, so no empty window flashes up.
    p.render(true);
    p.present();
    env.surfaces.show(*created, true);
    env.surfaces.request_foreground(*created);
    core::log_info(target::kWinPresent, "presenter shown ({}x{} at {},{})", m->rect.w, m->rect.h,
                   m->rect.x, m->rect.y);
    p.run();
    // The loop has ended, but the queue is still alive for whatever the window sends while it
    // closes.
    env.surfaces.destroy(*created);
    return {};
}

}  // namespace zv::desktop
