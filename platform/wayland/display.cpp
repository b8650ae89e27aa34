/*
 * Works out the desktop layout, fills capture images with its pixels and drives a virtual pointer
 * for wheel turns. A grab asks the streaming frame source first and otherwise cuts the source
 * rectangle out of a portal screenshot; while a capture holds a stream open, the stream's failure
 * is returned instead. Rectangles are in desktop coordinates, and the copy helpers turn them into
 * offsets from each image's own top-left corner. The count of open streams also decides whether
 * the pointer waits parked between wheel turns. Portal screenshots, the virtual pointer and the
 * input state each have their own mutex.
 */
#include "platform/wayland/display.h"

#include <algorithm>
#include <cstring>

#include "platform/wayland/log.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::platform::wayland {

namespace {
// The code a failed portal screenshot reports in the grab's failure.
constexpr std::uint32_t kPortalFailed = 1;
// The largest screenshot read back where the outputs are not known: 16384 x 16384 pixels.
constexpr std::uint64_t kMaxScreenshotPixels = std::uint64_t{16384} * 16384;
}  // namespace

void InputState::set_pointer(Point p) {
    std::lock_guard lock(m_mutex);
    m_pointer = p;
}

std::optional<Point> InputState::pointer() const {
    std::lock_guard lock(m_mutex);
    return m_pointer;
}

void InputState::set_key(KeyCode key, bool down) {
    std::lock_guard lock(m_mutex);
    // Removing the key first keeps it in the list at most once, so repeated downs do not pile up
    // and a single up clears it.
    std::erase(m_down, key);
    if (down) m_down.push_back(key);
}

bool InputState::key_down(KeyCode key) const {
    std::lock_guard lock(m_mutex);
    return std::ranges::find(m_down, key) != m_down.end();
}

// Without this, a key let go after the keyboard moved to another surface would go on reading as
// held.
void InputState::release_keys() {
    std::lock_guard lock(m_mutex);
    m_down.clear();
}

Rect output_rect(const OutputInfo& output) {
    // A place with no width or no height counts as not set.
    if (output.place.w > 0 && output.place.h > 0) return output.place;
    // The odd wl_output transforms are the quarter turns, plain or flipped, which swap the sides:
    // a 1920 x 1080 mode with transform 1 covers 1080 x 1920.
    const bool quarter = (output.transform & 1) != 0;
    return Rect{output.x, output.y, quarter ? output.height : output.width,
                quarter ? output.width : output.height};
}

Rect layout_bounds(const std::vector<OutputInfo>& outputs) {
    if (outputs.empty()) return {};
    // The bounds start from a real output and not from zero, because a layout need not touch the
    // origin. Outputs at x = -1920 (1920 wide) and x = 0 (2560 wide) give left -1920 and right
    // 2560. The edges are added in 64 bits, so x + w does not overflow before the final narrowing.
    const Rect first = output_rect(outputs[0]);
    std::int64_t left = first.x, top = first.y;
    std::int64_t right = left + first.w, bottom = top + first.h;
    for (const auto& o : outputs) {
        const Rect r = output_rect(o);
        left = std::min<std::int64_t>(left, r.x);
        top = std::min<std::int64_t>(top, r.y);
        right = std::max<std::int64_t>(right, std::int64_t{r.x} + r.w);
        bottom = std::max<std::int64_t>(bottom, std::int64_t{r.y} + r.h);
    }
    return core::rect_from_edges(static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                                 static_cast<std::int32_t>(right),
                                 static_cast<std::int32_t>(bottom));
}

std::uint64_t screenshot_pixel_bound(const std::vector<OutputInfo>& outputs) {
    const Rect layout = layout_bounds(outputs);
    std::uint64_t scale = 1;
    // A reported scale below 1 counts as 1, so it cannot bring the bound down to zero.
    for (const auto& o : outputs) scale = std::max<std::uint64_t>(scale, std::max(o.scale, 1));
    // The scale applies to both axes, hence twice: a 1920 x 1080 layout at scale 2 allows 2073600
    // * 4 = 8294400 pixels. Negative sides count as zero.
    const std::uint64_t pixels = static_cast<std::uint64_t>(std::max(layout.w, 0)) *
                                 static_cast<std::uint64_t>(std::max(layout.h, 0)) * scale * scale;
    // Zero pixels means no usable layout is known; the fixed limit then stands in, as a bound of
    // zero would leave no room for a picture.
    return pixels == 0 ? kMaxScreenshotPixels : std::min(pixels, kMaxScreenshotPixels);
}

void copy_from_shot(const core::Image& shot, Rect shot_area, Rect source, core::Image& dest) {
    // The copy below leaves pixels outside the shot untouched, so old content of the image must be
    // cleared first. Alpha is zeroed as well, and the grab sets it afterwards.
    std::fill(dest.data.begin(), dest.data.end(), std::uint8_t{0});
    copy_into(shot, shot_area, source, dest);
}

void copy_scaled_into(const core::Image& picture, Rect place, Rect source, core::Image& dest) {
    if (std::int64_t{picture.width} == place.w && std::int64_t{picture.height} == place.h) {
        copy_into(picture, place, source, dest);
        return;
    }
    // Only the overlap is sampled, which keeps every write inside the destination as long as that
    // has the source's size. An empty picture is turned away because it has no last column or row
    // to clamp to.
    const auto part = core::intersect(place, source);
    if (!part || picture.width == 0 || picture.height == 0) return;
    // Each pixel of the place takes the picture's pixel under its centre.
    std::vector<std::uint32_t> columns(static_cast<std::size_t>(part->w));
    // The column choice is the same for every row, so it is worked out once.
    for (std::int32_t i = 0; i < part->w; ++i) {
        const std::int64_t px = part->x - place.x + i;
        // Doubling both sides expresses the half-pixel centre in whole numbers. A picture 2 wide
        // shown 4 wide maps places 0, 1, 2, 3 to (1, 3, 5, 7) * 2 / 8, which is columns 0, 0, 1,
        // 1.
        columns[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(std::min<std::int64_t>(
            (px * 2 + 1) * picture.width / (std::int64_t{place.w} * 2), picture.width - 1));
    }
    for (std::int32_t row = 0; row < part->h; ++row) {
        const std::int64_t py = part->y - place.y + row;
        const auto sy = static_cast<std::uint32_t>(std::min<std::int64_t>(
            (py * 2 + 1) * picture.height / (std::int64_t{place.h} * 2), picture.height - 1));
        const auto dy = static_cast<std::uint32_t>(part->y - source.y + row);
        const auto dx = static_cast<std::uint32_t>(part->x - source.x);
        std::uint8_t* out = dest.pixel(dx, dy);
        for (std::size_t i = 0; i < columns.size(); ++i)
            std::memcpy(out + i * core::kBytesPerPixel, picture.pixel(columns[i], sy),
                        core::kBytesPerPixel);
    }
}

void copy_into(const core::Image& shot, Rect shot_area, Rect source, core::Image& dest) {
    // The area is cut to the pixels the shot really has, measured from its top-left corner, so
    // that a shot smaller than its stated area is not read past its end.
    const Rect shown{shot_area.x, shot_area.y,
                     static_cast<std::int32_t>(std::min<std::int64_t>(shot_area.w, shot.width)),
                     static_cast<std::int32_t>(std::min<std::int64_t>(shot_area.h, shot.height))};
    const auto part = core::intersect(shown, source);
    if (!part) return;
    const auto rows = static_cast<std::uint32_t>(part->h);
    const auto bytes = static_cast<std::size_t>(part->w) * core::kBytesPerPixel;
    for (std::uint32_t row = 0; row < rows; ++row) {
        // The same desktop row is counted from two origins: with the shot at y = 0 and the source
        // at y = 200, shot row 200 lands in destination row 0.
        const auto sy = static_cast<std::uint32_t>(part->y - shot_area.y) + row;
        const auto sx = static_cast<std::uint32_t>(part->x - shot_area.x);
        const auto dy = static_cast<std::uint32_t>(part->y - source.y) + row;
        const auto dx = static_cast<std::uint32_t>(part->x - source.x);
        std::memcpy(dest.pixel(dx, dy), shot.pixel(sx, sy), bytes);
    }
}

WaylandDisplay::WaylandDisplay(WaylandConnection& conn, Portal* portal, InputState& input,
                               std::unique_ptr<FrameSource> frames)
    : m_conn(conn), m_portal(portal), m_input(input), m_frames(std::move(frames)) {}

WaylandDisplay::~WaylandDisplay() = default;

std::string_view WaylandDisplay::road() const { return m_frames ? m_frames->road() : "portal"; }

std::vector<DisplayMonitor> WaylandDisplay::monitors() {
    std::vector<DisplayMonitor> out;
    bool first = true;
    // The outputs pass through place_outputs before the loop, so that output_rect sees the places
    // set there. Its result enters the dpi as 120ths of a scale: 180 gives 96 * 180 / 120 = 144,
    // and the added 60 rounds to the nearest whole number.
    auto outputs = m_conn.outputs();
    // Every pixel of the desktop's picture is one of the largest scale's, on every output.
    const std::uint32_t dpi = (96 * place_outputs(outputs) + 60) / 120;
    for (const auto& o : outputs) {
        DisplayMonitor m;
        m.device = o.device;
        m.dpi = dpi;
        const Rect r = output_rect(o);
        m.bounds = Edges{r.x, r.y, r.x + r.w, r.y + r.h};
        // The compositor keeps its panels' room to itself.
        m.work = m.bounds;
        const bool quarter = (o.transform & 1) != 0;
        const std::int32_t pw = quarter ? o.height : o.width, ph = quarter ? o.width : o.height;
        // The output's own pixel size is filled in only where the desktop's picture enlarges it. A
        // 1920 x 1080 output placed at 3840 x 2160 reports 1920 x 1080 here; one shown at its own
        // size keeps the fields' defaults.
        if (pw < r.w || ph < r.h) {
            m.pixel_width = static_cast<std::uint32_t>(pw);
            m.pixel_height = static_cast<std::uint32_t>(ph);
        }
        // Core Wayland names no primary output, so the first one listed takes that part.
        m.primary = first;
        first = false;
        out.push_back(std::move(m));
    }
    return out;
}

Rect WaylandDisplay::virtual_screen() { return layout_bounds(m_conn.outputs()); }

OsResult<core::Image> WaylandDisplay::allocate(std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0) return os_fail(kPortalFailed);
    core::Image img;
    img.width = width;
    img.height = height;
    img.data.resize(std::size_t{width} * height * core::kBytesPerPixel);
    return img;
}

std::expected<void, GrabFailure> WaylandDisplay::grab(Rect source, core::Image& dest) {
    return grab_opaque_with_pointer(source, dest, false);
}

std::expected<void, GrabFailure> WaylandDisplay::grab_opaque(Rect source, core::Image& dest) {
    return grab_opaque_with_pointer(source, dest, false);
}

std::expected<void, GrabFailure> WaylandDisplay::grab_opaque_with_pointer(Rect source,
                                                                          core::Image& dest,
                                                                          bool pointer) {
    // The copies write whole rows with no bounds check of their own, so a destination of another
    // size than the source must be refused before anything is written.
    if (std::int64_t{dest.width} != source.w || std::int64_t{dest.height} != source.h)
        return std::unexpected(GrabFailure{GrabFailure::Step::MemoryContext, 0});
    // A frame source that is not streaming at the moment is passed over, and the picture comes
    // from the portal.
    if (m_frames && m_frames->streaming()) {
        auto copied = m_frames->grab(source, dest, pointer);
        // A stream a moving capture holds open answers for itself: should it end, the capture
        // learns why rather than going on through screenshots.
        if (copied || !m_portal || m_streams > 0) return copied;
        core::log_warn(kLogTarget, "grab: {} failed; this grab goes through the portal",
                       m_frames->road());
    }
    if (!m_portal) {
        core::log_warn(kLogTarget, "grab: no session bus, so no Screenshot portal");
        return std::unexpected(GrabFailure{GrabFailure::Step::ScreenContext, kPortalFailed,
                                           "this desktop offers no screenshot portal"});
    }
    // One screenshot at a time: the portal answers each request on its own.
    std::lock_guard lock(m_grab_mutex);
    const Rect layout = virtual_screen();
    auto shot = m_portal->screenshot(screenshot_pixel_bound(m_conn.outputs()));
    if (!shot) {
        const std::string why = core::format_core_error(shot.error());
        core::log_warn(kLogTarget, "grab: {}", why);
        return std::unexpected(GrabFailure{GrabFailure::Step::Copy, kPortalFailed, why});
    }
    if (std::int64_t{shot->width} != layout.w || std::int64_t{shot->height} != layout.h) {
        core::log_warn(kLogTarget,
                       "grab: the screenshot is {}x{}, the desktop {}x{}; its top-left corner "
                       "is taken as the desktop's",
                       shot->width, shot->height, layout.w, layout.h);
    }
    // The shot is placed at the layout's corner with its own size, whatever the layout's size is.
    // A 1920 x 1080 shot of a 3840 x 1080 layout fills the left half, and a source in the right
    // half comes out black.
    const Rect shot_area{layout.x, layout.y, static_cast<std::int32_t>(shot->width),
                         static_cast<std::int32_t>(shot->height)};
    // The whole picture asked for (a full-screen capture) is taken as it came, not copied.
    if (shot_area == source && shot->data.size() == dest.data.size())
        dest.data.swap(shot->data);
    else
        copy_from_shot(*shot, shot_area, source, dest);
    // This also covers pixels the shot did not reach, making them opaque black instead of clear.
    core::set_alpha_opaque(dest.data, core::kBytesPerPixel);
    return {};
}

std::expected<void, GrabFailure> WaylandDisplay::begin_stream(bool pointer) {
    // With no frame source this succeeds without counting a stream, so the grabs that follow use
    // the portal and the matching end does nothing.
    if (!m_frames) return {};
    auto begun = m_frames->begin_stream(pointer);
    // Only a successful begin is counted; callers must not end a stream that failed to begin, or
    // they would close another capture's.
    if (begun) ++m_streams;
    return begun;
}

void WaylandDisplay::end_stream() {
    // The zero check keeps an unmatched end from wrapping the unsigned count and from reaching the
    // frame source.
    if (!m_frames || m_streams == 0) return;
    --m_streams;
    m_frames->end_stream();
}

// Where the desktop's pictures come from its portals (GNOME, KDE), its Screenshot portal asked
// interactively lets the user pick a window; a wlroots desktop (its screen copy) has no such
// dialog.
std::optional<WindowPick> WaylandDisplay::pick_window() {
    // An empty result says that there is no dialog to ask, which differs from a pick the user
    // cancelled or one that failed.
    if (!m_portal || (m_frames && m_frames->road() == "screencopy")) return std::nullopt;
    // The lock is shared with the portal grabs, so such a grab waits for as long as the user
    // leaves the dialog open.
    std::lock_guard lock(m_grab_mutex);
    core::log_info(kLogTarget,
                   "window capture: the desktop's dialog lets the user pick the window");
    auto shot = m_portal->screenshot(screenshot_pixel_bound(m_conn.outputs()), true);
    if (!shot) {
        const std::string why = core::format_core_error(shot.error());
        // A cancel is told from a failure by its text alone, so the portal's constant and the
        // formatted error must stay equal.
        if (why == Portal::kScreenshotCancelled)
            return WindowPick{WindowPick::Kind::Cancelled, {}, {}};
        core::log_warn(kLogTarget, "window capture: {}", why);
        return WindowPick{WindowPick::Kind::Failed, {}, why};
    }
    // The desktop hands over the window with the clear margin its shadow is drawn in: the
    // picture is the box of its opaque pixels (the window and its frame).
    std::uint32_t x0 = shot->width, y0 = shot->height, x1 = 0, y1 = 0;
    // The box starts inside out (x0 at the width, x1 at 0). If no pixel is fully opaque it stays
    // that way, and the test after the loops keeps the picture whole.
    for (std::uint32_t y = 0; y < shot->height; ++y)
        for (std::uint32_t x = 0; x < shot->width; ++x) {
            if (shot->pixel(x, y)[3] != 0xFF) continue;
            x0 = std::min(x0, x);
            y0 = std::min(y0, y);
            x1 = std::max(x1, x);
            y1 = std::max(y1, y);
        }
    // Cropping is skipped when the box already spans the picture. In an 800 x 600 shot with opaque
    // pixels from 20 to 779 across and 20 to 579 down, the box is 760 x 560. If the crop fails,
    // the uncut picture is used.
    if (x0 <= x1 && y0 <= y1 && (x1 - x0 + 1 < shot->width || y1 - y0 + 1 < shot->height)) {
        const core::Rect box{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
                             static_cast<std::int32_t>(x1 - x0 + 1),
                             static_cast<std::int32_t>(y1 - y0 + 1)};
        if (auto cut = core::crop_view(shot->view(), box)) *shot = std::move(*cut);
    }
    // Partly clear pixels left inside the box, such as those at rounded corners, become solid
    // here.
    core::set_alpha_opaque(shot->data, core::kBytesPerPixel);
    return WindowPick{WindowPick::Kind::Picked, std::move(*shot), {}};
}

std::optional<CursorState> WaylandDisplay::cursor() {
    // The compositor draws the pointer and shows its picture to nobody.
    return std::nullopt;
}

// Until one of our surfaces has seen the pointer this gives a default Point, which callers cannot
// tell from a real position.
Point WaylandDisplay::cursor_pos() { return m_input.pointer().value_or(Point{}); }

VirtualPointer* WaylandDisplay::pointer() {
    // Callers hold the pointer mutex, which guards this flag. It is set before the open, so a
    // compositor that gives no virtual pointer is asked once and null is returned from then on.
    if (!m_pointer_asked) {
        m_pointer_asked = true;
        m_pointer = VirtualPointer::open(m_conn);
    }
    return m_pointer.get();
}

void WaylandDisplay::set_cursor_pos(Point p) {
    // Only the compositor moves the pointer on Wayland, or a pointer device of ours it made.
    std::lock_guard lock(m_pointer_mutex);
    VirtualPointer* v = pointer();
    if (!v) return;
    // During a moving capture the point is where the wheel will turn; the pointer waits in the
    // corner, so that a compositor that draws it into its copy leaves it out of the frames.
    if (m_streams > 0) {
        m_wheel_at = p;
        v->park();
        return;
    }
    // A move outside a capture drops the remembered point, so the next capture does not turn the
    // wheel there before setting its own.
    m_wheel_at.reset();
    v->move_to(p);
}

bool WaylandDisplay::key_down(KeyCode key) { return m_input.key_down(key); }

void WaylandDisplay::inject_wheel(std::int32_t delta, bool horizontal) {
    std::lock_guard lock(m_pointer_mutex);
    if (VirtualPointer* v = pointer()) {
        // The point can outlast the capture that set it, so the stream count is tested too; with
        // no stream open the wheel turns wherever the pointer is.
        if (m_wheel_at && m_streams > 0) {
            // The order matters: a wheel turn goes to whatever lies under the pointer, so it must
            // move there first, and it parks last to be out of the next frame.
            v->move_to(*m_wheel_at);
            v->wheel(delta, horizontal);
            v->park();
        } else {
            v->wheel(delta, horizontal);
        }
        return;
    }
    if (!m_said_no_wheel) {
        m_said_no_wheel = true;
        core::log_warn(kLogTarget, "a Wayland desktop takes no wheel turn from another program");
    }
}

NotificationState WaylandDisplay::notification_state() { return NotificationState::Unknown; }

}  // namespace zv::platform::wayland
