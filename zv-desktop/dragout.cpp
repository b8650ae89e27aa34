/*
 * Drags files, and optionally a picture, out of the program and reports whether they were copied.
 * A caller's request is queued to the main thread as a task, while the caller waits on a shared
 * slot for the outcome. The task builds the list of offered formats, runs the platform's drag with
 * a data object and a drop source, and keeps a watchdog thread beside it until the drag ends. The
 * data object answers the drop target's requests under its own lock and converts the PNG to a
 * bitmap only when that format is fetched.
 */
#include "zv-desktop/dragout.h"

#include <fmt/format.h>
#include <pthread.h>

#include <condition_variable>
#include <optional>
#include <thread>

#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/png.h"
#include "zv-desktop/clipboard.h"

namespace zv::desktop {

namespace {

using platform::DragFormat;
using platform::DragMedium;

constexpr std::string_view kPngFormat = "PNG";
constexpr char kWatchdogThreadName[] = "zv-drag-watchdog";

// The bytes are shared and read-only, so the PNG entry and the bitmap entry can refer to one
// buffer.
DragEntry::Bytes share(std::vector<std::uint8_t> bytes) {
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// Finds the first entry of a format.
std::vector<DragEntry>::iterator find_entry(std::vector<DragEntry>& entries, std::uint32_t format) {
    return std::find_if(entries.begin(), entries.end(),
                        [&](const DragEntry& e) { return e.format == format; });
}

// The answer sent back to a waiting drag command: filled once, or abandoned when the task that
// should fill it is dropped unrun.
struct DragAnswerSlot {
    std::mutex lock;
    std::condition_variable ready;
    std::optional<core::Result<core::DragOutcome>> answer;
    bool abandoned = false;
};

// Carries one drag to the main thread. The context is held by value, because the task can still
// run after run_drag has stopped waiting.
class DragTask {
public:
    DragTask(std::shared_ptr<DragAnswerSlot> slot, core::DragRequest request, DragContext context)
        : m_slot(std::move(slot)), m_request(std::move(request)), m_context(context) {}
    DragTask(const DragTask&) = delete;
    DragTask& operator=(const DragTask&) = delete;
    ~DragTask() {
        std::lock_guard guard(m_slot->lock);
        // After a run the answer is set and this changes nothing. Dropped unrun, the task wakes
        // the waiter at once instead of leaving it to its time limit.
        if (!m_slot->answer) m_slot->abandoned = true;
        m_slot->ready.notify_all();
    }

    void run() {
        // The drag runs without the slot's lock, so the waiter can still time out meanwhile. The
        // request is moved away, so a task can run only once.
        auto answer = start_drag_out(std::move(m_request), m_context);
        std::lock_guard guard(m_slot->lock);
        m_slot->answer = std::move(answer);
        m_slot->ready.notify_all();
    }

private:
    std::shared_ptr<DragAnswerSlot> m_slot;
    core::DragRequest m_request;
    DragContext m_context;
};

platform::DragImage to_drag_image(const core::Image& image) {
    platform::DragImage out;
    out.width = image.width;
    out.height = image.height;
    out.pixels = image.data;
    out.offset = core::drag_image_cursor_offset(static_cast<std::int32_t>(image.width),
                                                static_cast<std::int32_t>(image.height));
    return out;
}

}  // namespace

// A PNG not yet converted counts as memory, the medium it will have as a bitmap, so queries and
// listings need no conversion.
std::uint32_t DragEntry::medium() const {
    return std::holds_alternative<Stream>(payload) ? platform::kDragMediumStream
                                                   : platform::kDragMediumMemory;
}

std::expected<DragMedium, std::uint32_t> DragDataObject::get_data(const DragFormat& request) {
    std::lock_guard guard(m_lock);
    auto it = find_entry(m_entries, request.format);
    if (it != m_entries.end()) {
        if (auto* convert = std::get_if<DragEntry::PngToDib>(&it->payload)) {
            // A picture that cannot be decoded within the pixel limit leaves the entry unchanged,
            // so a later request tries again.
            auto decoded = core::decode_png(*convert->png, kDragDibDecodeMaxPixels);
            if (!decoded) return std::unexpected(platform::kDragBadFormat);
            // The converted bytes replace the PNG reference in this entry, so the next request for
            // the format is served without decoding.
            it->payload = share(core::encode_dib(decoded->view()));
            ++m_conversions;
        }
    }
    if (request.aspect != platform::kDragAspectContent) {
        return std::unexpected(platform::kDragBadFormat);
    }
    if (it == m_entries.end()) return std::unexpected(platform::kDragBadFormat);
    // The requested media are a bit mask, so a target that accepts both memory and streams matches
    // either kind of entry.
    if ((it->medium() & request.media) == 0) return std::unexpected(platform::kDragBadMedium);
    DragMedium out;
    out.medium = it->medium();
    if (const auto* bytes = std::get_if<DragEntry::Bytes>(&it->payload)) {
        // Copies the bytes, so the target's medium stays independent of the entry.
        out.bytes = **bytes;
    } else if (const auto* stream = std::get_if<DragEntry::Stream>(&it->payload)) {
        out.stream = stream->stream;
    }
    return out;
}

// Applies the same checks as get_data but decodes nothing, so a yes for the bitmap comes before
// the PNG has been tried.
std::uint32_t DragDataObject::query_data(const DragFormat& request) {
    if (request.aspect != platform::kDragAspectContent) return platform::kDragBadFormat;
    std::lock_guard guard(m_lock);
    const auto it = find_entry(m_entries, request.format);
    if (it == m_entries.end()) return platform::kDragBadFormat;
    if ((it->medium() & request.media) == 0) return platform::kDragBadMedium;
    return platform::kDragOk;
}

std::expected<std::vector<DragFormat>, std::uint32_t> DragDataObject::formats(
    platform::DragDirection dir) {
    if (dir != platform::DragDirection::Get) return std::unexpected(platform::kDragNotImplemented);
    std::lock_guard guard(m_lock);
    std::vector<DragFormat> out;
    // Formats are listed in the order of the entries, which puts the file list first until
    // set_data replaces it.
    for (const auto& e : m_entries) {
        out.push_back(DragFormat{e.format, platform::kDragAspectContent, -1, e.medium()});
    }
    return out;
}

std::uint32_t DragDataObject::set_data(const DragFormat& format, const DragMedium& medium) {
    DragEntry entry;
    entry.format = format.format;
    if (medium.medium == platform::kDragMediumStream) {
        // Refused before the list is touched, so an existing entry of this format stays in place.
        if (!medium.stream) return platform::kDragNullPointer;
        entry.payload = DragEntry::Stream{medium.stream};
    } else if (medium.medium == platform::kDragMediumMemory) {
        entry.payload = share(medium.bytes);
    } else {
        return platform::kDragBadMedium;
    }
    std::lock_guard guard(m_lock);
    // Removing the old entry first keeps one entry per format. The new one goes to the end of the
    // list.
    std::erase_if(m_entries, [&](const DragEntry& e) { return e.format == format.format; });
    m_entries.push_back(std::move(entry));
    return platform::kDragOk;
}

std::vector<DragEntry> drag_entries(const core::DragRequest& request,
                                    platform::Clipboard& formats) {
    std::vector<DragEntry> entries;
    entries.push_back({platform::kClipboardFileList, share(build_drop_files(request.paths))});
    const std::uint32_t effect = formats.register_format(kPreferredDropEffectFormat);
    // A format that cannot be registered gives 0 and is left out, and the drag goes on with the
    // others.
    if (effect != 0) {
        entries.push_back({effect, share({1, 0, 0, 0})});  // copy
    }
    if (request.png) {
        const DragEntry::Bytes png = share(*request.png);
        const std::uint32_t png_format = formats.register_format(kPngFormat);
        if (png_format != 0) entries.push_back({png_format, png});
        if (request.offer_dib) {
            // Shares the PNG's buffer and costs no decoding until a target fetches it. It is
            // offered even when the PNG format itself could not be registered.
            entries.push_back({platform::kClipboardBitmap, DragEntry::PngToDib{png}});
        }
    }
    return entries;
}

// The order decides the outcome: Escape and an expired deadline cancel even if the button has just
// been released, and only then does a release count as a drop. The deadline takes effect at the
// first call made after it.
platform::DragContinue DragDropSource::query_continue(bool escape_pressed,
                                                      std::uint32_t key_state) {
    if (escape_pressed) return platform::DragContinue::Cancel;
    if (m_clock.now() >= m_deadline) return platform::DragContinue::Cancel;
    if (key_state & platform::kDragKeyLeftButton) return platform::DragContinue::Continue;
    return platform::DragContinue::Drop;
}

void drag_watchdog(const std::atomic<bool>& stop, platform::DragSource& drag,
                   platform::Clock& clock) {
    while (!stop.load()) {
        clock.sleep_for(kDragWatchdogPeriod);
        // Checked again after the sleep, so a drag that ended meanwhile is not woken. Stopping can
        // therefore take up to one period.
        if (stop.load()) break;
        drag.wake(drag.cursor());
    }
}

core::Result<core::DragOutcome> start_drag_out(core::DragRequest request,
                                               const DragContext& context) {
    platform::DragSource& drag = context.drag;
    const auto primary =
        drag.buttons_swapped() ? platform::MouseButton::Right : platform::MouseButton::Left;
    // The button may have been released before the request reached this thread. Checking first
    // means nothing has to be undone in that case.
    if (!drag.button_down(primary)) return core::DragOutcome::NotPressed;

    // A failure to join the drag machinery is ignored: the drag is tried anyway.
    const bool entered = drag.enter();
    // This answer stands when the request has no paths, even if it carries a PNG.
    core::Result<core::DragOutcome> answer = core::fail_text("drag: nothing to drag");
    if (!request.paths.empty()) {
        auto data = std::make_shared<DragDataObject>(drag_entries(request, context.formats));
        if (request.drag_image) {
            (void)drag.set_drag_image(*data, to_drag_image(*request.drag_image));
        }
        DragDropSource source(context.clock, context.clock.now() + kDragDeadline);

        // The watchdog uses this flag and other locals by reference, so it must be joined before
        // the function returns.
        std::atomic<bool> stop{false};
        std::thread watchdog;
        try {
            watchdog = std::thread([&] {
                ::pthread_setname_np(::pthread_self(), kWatchdogThreadName);
                core::run_guarded(kWatchdogThreadName,
                                  [&] { drag_watchdog(stop, drag, context.clock); });
            });
        } catch (const std::system_error&) {
            // The drag runs without it.
        }

        auto result = drag.do_drag(*data, source, platform::kDropEffectCopy);
        if (!result) {
            answer =
                core::fail_text(fmt::format("drag: DoDragDrop HRESULT(0x{:08X})", result.error()));
        } else if (result->end == platform::DragEnd::Dropped &&
                   (result->effect & platform::kDropEffectCopy)) {
            answer = core::DragOutcome::Copied;
        } else {
            answer = core::DragOutcome::Cancelled;
        }
        // Set before the join, which would otherwise wait for a loop that never ends. The thread
        // is not joinable if it could not be started.
        stop.store(true);
        if (watchdog.joinable()) watchdog.join();
    }
    // Leaves only after an enter that succeeded, so the two calls stay paired.
    if (entered) drag.leave();
    return answer;
}

core::Result<core::DragOutcome> run_drag(const MainThreadRunner& run_on_main,
                                         core::DragRequest request, const DragContext& context) {
    // The slot is shared, so a task that finishes after the wait has ended still writes to live
    // memory, and its answer is dropped.
    auto slot = std::make_shared<DragAnswerSlot>();
    auto task = std::make_shared<DragTask>(slot, std::move(request), context);
    // Moving the task leaves no share of it here. If the queue drops the closure unrun, the task
    // is destroyed with it and the slot is marked abandoned.
    const bool queued = run_on_main([task = std::move(task)]() mutable {
        task->run();
        task.reset();
    });
    if (!queued) return core::fail(core::CoreError::other("the main thread refused the drag"));

    // A bound against a main thread that never runs the task. It is real time: the drag itself
    // runs on the main thread and drives its own clock.
    std::unique_lock guard(slot->lock);
    const bool done = slot->ready.wait_for(guard, kDragAnswerWait,
                                           [&] { return slot->answer || slot->abandoned; });
    // Covers both a wait that ran out and an abandoned task. A time-out only ends the waiting: the
    // task is not withdrawn and may still run.
    if (!done || !slot->answer)
        return core::fail(core::CoreError::drag_out("the main thread gave no outcome"));
    auto answer = std::move(*slot->answer);
    if (!answer) {
        // The inner error is logged here and its text is wrapped in a drag-out error, so the
        // caller sees the same kind as for a missing outcome.
        const std::string why = core::format_core_error(answer.error());
        core::log_warn(core::log_target::kAppDragout, "drag out: {}", why);
        return core::fail(core::CoreError::drag_out(why));
    }
    return *answer;
}

core::Rect virtual_screen_rect(platform::Display& display) { return display.virtual_screen(); }

}  // namespace zv::desktop
