#pragma once
// Dragging files (and, where offered, the image) out of the program's windows: the data object
// that serves the formats, the drop source with its 120-second deadline, the watchdog that keeps
// the drag loop turning, one drag on the main thread, and the launcher that a drag command calls
// from its worker.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "platform/clipboard.h"
#include "platform/clock.h"
#include "platform/display.h"
#include "platform/drag_source.h"
#include "zv-core/dragout.h"
#include "zv-core/error.h"

namespace zv::desktop {

inline constexpr std::chrono::seconds kDragDeadline{120};
inline constexpr std::chrono::milliseconds kDragWatchdogPeriod{250};
inline constexpr std::chrono::seconds kDragAnswerWait{600};
// The bitmap form is made from the PNG only up to this many pixels.
inline constexpr std::uint64_t kDragDibDecodeMaxPixels = 40'000'000;
inline constexpr std::string_view kPreferredDropEffectFormat = "Preferred DropEffect";

// One format held by the data object.
struct DragEntry {
    using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;
    struct Stream {
        std::shared_ptr<const platform::DragStream> stream;
    };
    struct PngToDib {
        Bytes png;
    };
    std::uint32_t format = 0;
    std::variant<Bytes, Stream, PngToDib> payload;

    // The medium the entry is served in.
    std::uint32_t medium() const;
};

// The data object of one drag: an ordered list of formats, each at most once. A bitmap made from
// the PNG is made on the first request for it and kept for later ones.
class DragDataObject final : public platform::DragData {
public:
    explicit DragDataObject(std::vector<DragEntry> entries) : m_entries(std::move(entries)) {}

    std::expected<platform::DragMedium, std::uint32_t> get_data(
        const platform::DragFormat& request) override;
    std::uint32_t query_data(const platform::DragFormat& request) override;
    std::expected<std::vector<platform::DragFormat>, std::uint32_t> formats(
        platform::DragDirection dir) override;
    std::uint32_t set_data(const platform::DragFormat& format,
                           const platform::DragMedium& medium) override;

    // How many bitmaps were made from the PNG.
    int dib_conversions() const { return m_conversions; }

private:
    std::mutex m_lock;  // guards the entries for each method's whole work on them
    std::vector<DragEntry> m_entries;
    std::atomic<int> m_conversions{0};
};

// The entries a drag offers, in order: the file list, "Preferred DropEffect" (copy), "PNG" when
// the request has PNG bytes, the bitmap when it also asks for one.
std::vector<DragEntry> drag_entries(const core::DragRequest& request, platform::Clipboard& formats);

// Each round: Escape or the deadline cancels; the primary button held goes on; released drops.
class DragDropSource final : public platform::DropSource {
public:
    DragDropSource(platform::Clock& clock, platform::Instant deadline)
        : m_clock(clock), m_deadline(deadline) {}
    platform::DragContinue query_continue(bool escape_pressed, std::uint32_t key_state) override;

private:
    platform::Clock& m_clock;
    platform::Instant m_deadline;
};

// What one drag needs of the platform. The clipboard registers the format numbers.
struct DragContext {
    platform::DragSource& drag;
    platform::Clipboard& formats;
    platform::Clock& clock;
};

// The body of "zv-drag-watchdog": every 250 ms until stopped, makes the drag loop run a round at
// the cursor, so the deadline and the button are checked even while the mouse stands still.
void drag_watchdog(const std::atomic<bool>& stop, platform::DragSource& drag,
                   platform::Clock& clock);

// Runs one drag on the calling (main) thread: the outcome, or an error whose text the log keeps.
core::Result<core::DragOutcome> start_drag_out(core::DragRequest request,
                                               const DragContext& context);

// Runs a task on the main thread (at once when already there); false when it refuses.
using MainThreadRunner = std::function<bool(std::function<void()>)>;

// Hands the drag to the main thread and waits for its outcome, at most 600 seconds. Failures are
// DragOut (the drag failed, timed out or was dropped; a failure's text is logged) and Other (the
// main thread refused the task).
core::Result<core::DragOutcome> run_drag(const MainThreadRunner& run_on_main,
                                         core::DragRequest request, const DragContext& context);

// The virtual screen (all monitors).
core::Rect virtual_screen_rect(platform::Display& display);

}  // namespace zv::desktop
