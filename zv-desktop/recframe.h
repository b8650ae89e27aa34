#pragma once
// The outline that marks the recorded area while a GIF or MP4 recording runs: a thin red ring
// just outside the area, on top of every window, that takes no input and lies wholly outside the
// recorded pixels, so it is never part of the recording. Its surface covers the whole desktop
// (a Wayland compositor places only such surfaces, on its overlay layer): transparent but for the
// ring, and shaped to the ring where the desktop cuts windows to a shape.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/event_queue.h"
#include "platform/surfaces.h"
#include "zv-core/geometry.h"
#include "zv-desktop/recording.h"

namespace zv::desktop {

inline constexpr std::string_view kRecordingFrameClass = "ZarvelleRecordingFrame";
// The ring's colour, the recording bar's red dot, and its width and gap to the area at 96 DPI.
inline constexpr std::uint32_t kRecordingFrameColor = 0xEF4444;
inline constexpr std::int32_t kRecordingFrameWidth = 3;
inline constexpr std::int32_t kRecordingFrameGap = 1;

// The ring's four bands in screen pixels around `area`, each cut to `screen`; none meets the
// area. Bands that fall wholly off the screen (an area at its edge) are left out.
std::vector<Rect> recording_frame_bands(Rect area, Rect screen, std::uint32_t dpi);

class RecordingFrame final : public RecordingFrameView {
public:
    // None when the ring has no band on the screen, the desktop has no layer above its windows
    // for it, or the surface cannot be made.
    static std::unique_ptr<RecordingFrame> create(platform::Surfaces& surfaces,
                                                  platform::EventQueue& queue, Rect area,
                                                  Rect screen, std::uint32_t dpi);
    ~RecordingFrame() override;
    RecordingFrame(const RecordingFrame&) = delete;
    RecordingFrame& operator=(const RecordingFrame&) = delete;

    platform::WindowId window() const { return m_window; }

private:
    RecordingFrame(platform::Surfaces& surfaces, platform::EventQueue& queue)
        : m_surfaces(surfaces), m_queue(queue) {}

    platform::Surfaces& m_surfaces;
    platform::EventQueue& m_queue;
    platform::WindowId m_window;
};

}  // namespace zv::desktop
