#pragma once
// Scrolling capture: turns a region whose content is longer than the screen into frames that
// `finish_scroll` (zv-core/stitch.h) joins into one image. The content under the region is
// scrolled by synthesised wheel input with the pointer resting over the region's centre; after
// every step the region is grabbed once the screen has settled, a grab that shows new content is
// kept, and the size of the next step adapts to how far the content moved. The capture stops by
// itself at the end of the content or at one of its limits, and always puts the pointer back.
//
// Everything runs on the calling thread (the capture service thread); waits are on the given
// clock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/display.h"
#include "zv-core/error.h"
#include "zv-core/geometry.h"
#include "zv-core/image.h"

namespace zv::desktop {

using core::Image;
using core::Rect;
using core::Result;

// The number of frames the capture run allows.
inline constexpr std::uint32_t kScrollMaxFrames = 80;
// Wheel notches per step: the first step, and the range later steps adapt within.
inline constexpr std::uint32_t kScrollFirstNotches = 3;
inline constexpr std::uint32_t kScrollMinNotches = 1;
inline constexpr std::uint32_t kScrollMaxNotches = 15;
// Each step aims to move this share of the scrolling band.
inline constexpr double kScrollStepShare = 0.6;
// A step counts as movement from this confidence on.
inline constexpr float kScrollAcceptConfidence = 0.5f;
// The pause after moving the pointer, before anything is grabbed.
inline constexpr platform::Duration kScrollStartWait = std::chrono::milliseconds(150);
// Waiting for the screen to settle: a grab every 70 ms, for at most about 900 ms.
inline constexpr platform::Duration kScrollSettlePoll = std::chrono::milliseconds(70);
inline constexpr platform::Duration kScrollSettleLimit = std::chrono::milliseconds(900);

// The capture's limits; tests may lower them.
struct ScrollLimits {
    // All frames, the next one and (horizontally) their transposed copies fit in this.
    std::uint64_t memory_bytes = 0x40000000;  // 1 GiB
    // The stitched area ends the capture once it is above this.
    std::uint64_t stitched_pixels = 0x8000000;
    // The capture stops once more than this has passed since its first grab.
    platform::Duration time = std::chrono::seconds(90);
};

struct ScrollOptions {
    std::string label;  // the bubble's text ("Scrolling · Esc stops")
    std::uint32_t max_frames = kScrollMaxFrames;
    bool horizontal = false;
    ScrollLimits limits;
};

// The label bubble whose large number counts the frames taken. Closed when destroyed.
class ScrollBubble {
public:
    virtual ~ScrollBubble() = default;
    virtual void set_number(std::uint32_t number) = 0;
    // Serves the bubble's pending paint work while the thread is busy.
    virtual void serve_paint() = 0;
};
// Opens a bubble on the monitor (rectangle and DPI) with a label and a number; null when it cannot
// be created (the capture goes on without it).
using ScrollBubbleFactory = std::function<std::unique_ptr<ScrollBubble>(
    Rect monitor, std::uint32_t dpi, std::string_view label, std::uint32_t number)>;

struct ScrollPlatform {
    platform::Display& display;
    platform::Clock& clock;
    ScrollBubbleFactory bubble;  // may be empty: no bubble
};

// The frames of a scrolling capture of `region` (at least one), or the error of a failed grab.
// `monitor` and `dpi` place the bubble.
Result<std::vector<Image>> scroll_capture(ScrollPlatform& platform, Rect region, Rect monitor,
                                          std::uint32_t dpi, const ScrollOptions& options);

// One grab of the region without the pointer, once two grabs 70 ms apart are equal byte for byte
// or about 900 ms have passed; the bubble, when given, is repainted while waiting.
Result<Image> grab_scroll_frame(platform::Display& display, platform::Clock& clock, Rect region,
                                ScrollBubble* bubble);

// The notches of the next step after an accepted step that moved `shift` rows with `notches`
// notches, over a band of `span - header - footer` rows: about 60 % of the band, 1 to 15.
std::uint32_t next_scroll_notches(std::uint32_t shift, std::uint32_t notches, std::uint32_t span,
                                  std::uint32_t header, std::uint32_t footer);

// Whether `frames` kept frames plus the next one of `frame_bytes` each, doubled when horizontal,
// pass `limit` bytes (an overflowing product passes it).
bool scroll_memory_exceeded(std::uint64_t frames, std::uint64_t frame_bytes, bool horizontal,
                            std::uint64_t limit);

}  // namespace zv::desktop
