/*
 * Takes a scrolling capture as a series of frames. Each round checks the limits, injects wheel
 * input, waits for the region to settle and compares the new grab with the last kept frame by row
 * hashes. An accepted shift feeds both the stitched length so far and the size of the next wheel
 * step, while two refusals in a row end the run. A failed grab returns its error in place of the
 * frames already taken.
 */
#include "zv-desktop/scroll.h"

#include <cmath>
#include <limits>
#include <optional>

#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/stitch.h"
#include "zv-desktop/window.h"

namespace zv::desktop {

namespace {

using core::CoreError;

// Puts the pointer back where the user left it, on every way out.
class PointerRestore {
public:
    // The position is read on construction, so the object has to exist before the pointer is first
    // moved.
    PointerRestore(platform::Display& display) : m_display(display), m_at(display.cursor_pos()) {}
    ~PointerRestore() { m_display.set_cursor_pos(m_at); }
    PointerRestore(const PointerRestore&) = delete;
    PointerRestore& operator=(const PointerRestore&) = delete;

private:
    platform::Display& m_display;
    Point m_at;
};

Result<Image> grab_once(platform::Display& display, Rect region) {
    auto dib = ZV_TRY(grab_screen_rect(display, region, false));
    return std::move(dib.pixels);
}

}  // namespace

Result<Image> grab_scroll_frame(platform::Display& display, platform::Clock& clock, Rect region,
                                ScrollBubble* bubble) {
    const platform::Instant deadline = clock.now() + kScrollSettleLimit;
    Image previous = ZV_TRY(grab_once(display, region));
    for (;;) {
        clock.sleep_for(kScrollSettlePoll);
        if (bubble != nullptr) bubble->serve_paint();
        Image next = ZV_TRY(grab_once(display, region));
        // The clock is looked at after the second grab, so at least two are made. Content that
        // never stops changing gives its latest grab at the deadline, not an error.
        if (next.data == previous.data || clock.now() >= deadline) return next;
        previous = std::move(next);
    }
}

std::uint32_t next_scroll_notches(std::uint32_t shift, std::uint32_t notches, std::uint32_t span,
                                  std::uint32_t header, std::uint32_t footer) {
    // Computed in doubles because header plus footer can exceed the span, which would wrap around
    // in unsigned arithmetic. A band below 2 becomes 1 and so ends in the minimum step.
    double band = double(span) - double(header) - double(footer);
    if (band < 2) band = 1;
    // A shift of 300 by 3 notches is 100 per notch; with a span of 1000 and header and footer of
    // 100 each, 60 % of the band of 800 is 480, and 4.8 rounds down to 4 notches.
    const double per_notch = std::max(double(shift) / double(std::max(notches, 1u)), 1.0);
    const double wanted = std::floor(kScrollStepShare * band / per_notch);
    if (std::isnan(wanted)) return kScrollMinNotches;
    if (wanted >= double(std::numeric_limits<std::int32_t>::max())) return kScrollMaxNotches;
    return static_cast<std::uint32_t>(
        std::clamp(wanted, double(kScrollMinNotches), double(kScrollMaxNotches)));
}

// With horizontal frames of 100 MiB and a limit of 1 GiB, 4 kept frames count as (4 + 1) * 100 * 2
// = 1000 MiB and still fit, while 5 count as 1200 MiB and exceed it.
bool scroll_memory_exceeded(std::uint64_t frames, std::uint64_t frame_bytes, bool horizontal,
                            std::uint64_t limit) {
    // In 128 bits, so that no count overflows into a small product.
    const unsigned __int128 total =
        (static_cast<unsigned __int128>(frames) + 1) * frame_bytes * (horizontal ? 2u : 1u);
    return total > limit;
}

Result<std::vector<Image>> scroll_capture(ScrollPlatform& p, Rect region, Rect monitor,
                                          std::uint32_t dpi, const ScrollOptions& options) {
    PointerRestore restore(p.display);
    // Every frame of the scroll from one stream of the screen, where the display has one.
    auto stream = ZV_TRY(DisplayStream::open(p.display, false));
    p.display.set_cursor_pos(Point{static_cast<std::int32_t>(region.x + region.w / 2),
                                   static_cast<std::int32_t>(region.y + region.h / 2)});
    p.clock.sleep_for(kScrollStartWait);

    std::unique_ptr<ScrollBubble> bubble;
    if (p.bubble) bubble = p.bubble(monitor, dpi, options.label, 1);

    const platform::Instant start = p.clock.now();
    std::vector<Image> frames;
    frames.push_back(ZV_TRY(grab_scroll_frame(p.display, p.clock, region, bubble.get())));

    const bool horizontal = options.horizontal;
    const std::uint32_t span = static_cast<std::uint32_t>(horizontal ? region.w : region.h);
    const std::uint64_t cross = static_cast<std::uint64_t>(horizontal ? region.h : region.w);
    const std::uint64_t frame_bytes = frames[0].data.size();
    std::uint64_t stitched = span;
    std::uint32_t notches = kScrollFirstNotches;
    bool previous_refused = false;

    for (;;) {
        if (frames.size() >= options.max_frames) break;
        if (scroll_memory_exceeded(frames.size(), frame_bytes, horizontal,
                                   options.limits.memory_bytes)) {
            break;
        }
        if (p.display.key_down(platform::kKeyEscape)) break;
        if (p.clock.now() - start > options.limits.time) {
            core::log_warn(
                core::log_target::kWinScroll, "scroll: stopped after {}s ({} frames)",
                std::chrono::duration_cast<std::chrono::seconds>(options.limits.time).count(),
                frames.size());
            break;
        }

        const std::int32_t amount = static_cast<std::int32_t>(notches) * platform::kWheelNotch;
        p.display.inject_wheel(horizontal ? amount : -amount, horizontal);

        Image next = ZV_TRY(grab_scroll_frame(p.display, p.clock, region, bubble.get()));
        // Settling can take most of a second, so Escape is looked at again; the frame just grabbed
        // is then left out.
        if (p.display.key_down(platform::kKeyEscape)) break;

        const Image& last = frames.back();
        core::RowHashes a, b;
        // The offset search compares rows, so a sideways scroll is transposed first to turn its
        // columns into rows.
        if (horizontal) {
            a = core::hash_rows(core::transpose_image(last).view());
            b = core::hash_rows(core::transpose_image(next).view());
        } else {
            a = core::hash_rows(last.view());
            b = core::hash_rows(next.view());
        }
        const core::ScrollOffset off = core::find_scroll_offset(a, b);

        if (!off.identical && off.shift >= 1 && off.confidence >= kScrollAcceptConfidence) {
            notches = next_scroll_notches(off.shift, notches, span, off.header, off.footer);
            // Growing the vector can leave `last` dangling, so nothing may use it from here on.
            frames.push_back(std::move(next));
            if (bubble) {
                bubble->set_number(static_cast<std::uint32_t>(frames.size()));
                bubble->serve_paint();
            }
            previous_refused = false;
            stitched += off.shift;
            if (stitched * cross > options.limits.stitched_pixels) break;
            continue;
        }
        // Two steps in a row without movement: the content has stopped.
        if (previous_refused) break;
        // The refused frame is not kept, so the next grab is compared with the same last frame,
        // after another step of the same size.
        previous_refused = true;
    }
    return frames;
}

}  // namespace zv::desktop
