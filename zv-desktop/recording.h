#pragma once
// Recordings started from the capture service: the user selects the area in the overlay, the
// desktop is cleared when configured, and then either the GIF session here records frames on the
// capture service thread and streams them to the encoder thread "zv-gif-encode", or the MP4
// recorder takes over. Both end in one RecordingFinished or CaptureFailed event, or in
// CaptureCancelled when the selection was cancelled.
//
// The GIF session paces frames on the clock itself, honours pause and stop requests from the
// keyboard, the recording bar and the application, overlays clicks and keys when asked, and skips
// frames rather than fall behind: a frame that finds the encoder's queue full is dropped.
//
// The recording bar, the input overlay, the clean desktop and the MP4 recorder belong to their own
// areas; this file reaches them through the small interfaces below.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/display.h"
#include "platform/event_queue.h"
#include "platform/hotkeys.h"
#include "zv-core/capture.h"
#include "zv-core/config/config.h"
#include "zv-core/error.h"
#include "zv-core/geometry.h"
#include "zv-desktop/clean.h"
#include "zv-desktop/overlay.h"
#include "zv-desktop/service.h"
#include "zv-desktop/service_settings.h"

namespace zv::desktop {

// A GIF session sets the capture service's `recording_in_progress` from its size check to its end,
// so the quit routine waits for it as for any recording.

// The largest GIF recording area (1920 x 1200).
inline constexpr std::uint64_t kGifMaxPixels = 2'304'000;
inline constexpr std::uint32_t kGifMinFps = 5;
inline constexpr std::uint32_t kGifMaxFps = 30;
inline constexpr std::uint32_t kGifMaxSeconds = 300;
// Holding Esc when the recording starts is ignored for this long.
inline constexpr platform::Duration kGifEscGrace = std::chrono::milliseconds(600);
inline constexpr platform::Duration kGifEscPoll = std::chrono::milliseconds(10);
// The longest sleep between passes while running, and the pause between passes while paused.
inline constexpr platform::Duration kGifMaxSleep = std::chrono::milliseconds(15);
inline constexpr platform::Duration kGifPausedSleep = std::chrono::milliseconds(30);
// The session gives up after this many failed grabs in a row, or at the first one once the
// desktop's stream of the screen ended.
inline constexpr std::uint32_t kGifMaxGrabFailures = 150;
// What the user is told with a recording that ended early because the screen could no longer be
// grabbed (the desktop stopped sharing it): what was recorded until then is kept.
inline constexpr std::string_view kScreenLostNotice = "rec.screenLost";
// The hotkey ids of the Gif and Video slots: both end a recording.
inline constexpr std::uint32_t kGifHotkeyId = 9;
inline constexpr std::uint32_t kVideoHotkeyId = 12;
// The stop key's grab for a recording's life (Esc, whichever window has the focus).
inline constexpr std::uint32_t kRecordingStopKeyId = 0x5A01;
// The Pause key.
inline constexpr platform::KeyCode kKeyPause = 0x13;
// The separator between the recording hint and the do-not-disturb warning.
inline constexpr std::string_view kHintSeparator = "   \xC2\xB7   ";

// The frames a second a recording gets, counted over each whole second of its active time: told
// while they fall short of three quarters of the asked rate (a desktop that gives its pictures one
// screenshot at a time), absent otherwise.
class FrameRateMeter {
public:
    explicit FrameRateMeter(std::uint32_t asked) : m_asked(asked) {}
    // One frame taken at `active` into the recording; the rate to show.
    std::optional<std::uint32_t> frame(platform::Duration active);

private:
    std::uint32_t m_asked;
    std::int64_t m_second = -1;
    std::uint32_t m_count = 0;
    std::optional<std::uint32_t> m_short;
};

// The recording bar as the session uses it.
class RecordingBarView {
public:
    virtual ~RecordingBarView() = default;  // destroys the bar window
    virtual bool pause_toggle() const = 0;  // flipped by every click on the pause button
    virtual bool stop_clicked() const = 0;
    // Shows the recorded seconds and the paused state; repaints only when either changed.
    virtual void show(std::uint32_t seconds, bool paused) = 0;
    // Shows the frames a second the recording gets in place of its status word while they fall
    // short of the asked rate (absent: they do not).
    virtual void show_rate(std::optional<std::uint32_t> fps) { (void)fps; }
    virtual void serve_messages() = 0;
};

// The outline that marks the recorded area on the screen; taken down when destroyed.
class RecordingFrameView {
public:
    virtual ~RecordingFrameView() = default;
};

// The overlay of clicks and keys drawn into each frame; stopped when destroyed.
class InputOverlayView {
public:
    virtual ~InputOverlayView() = default;
    virtual void draw(Image& frame, Rect area, std::uint32_t dpi) = 0;
};

// What a recording shows on the desktop beside its frames, and the key it takes from it: the
// recording bar, the outline of the recorded area, the input overlay and the stop key's grab.
// The program hands over the desktop's own (`DesktopRecordingSurfaces`); each part may answer
// that it has none, and the recording goes on without it.
class RecordingSurfaces {
public:
    virtual ~RecordingSurfaces() = default;
    // The bar on `area` (the monitor's work area) at `dpi`; null when none could be made.
    virtual std::unique_ptr<RecordingBarView> create_bar(Rect area, std::uint32_t dpi,
                                                         const RecordingBarTexts& texts) = 0;
    // The outline around `area` on `screen` (the whole desktop); null when there is none.
    virtual std::unique_ptr<RecordingFrameView> create_frame(Rect area, Rect screen,
                                                             std::uint32_t dpi) = 0;
    // The overlay of clicks and keys; null when the options switch it off or it cannot start.
    virtual std::unique_ptr<InputOverlayView> start_input_overlay(
        const core::InputVizOptions& options, const std::vector<std::string>& hotkey_texts) = 0;
    // Grabs the stop key (Esc, whichever window has the focus) for the recording: its presses
    // arrive on `queue` as hotkeys of `kRecordingStopKeyId`. Only `Registered` holds it; without
    // the grab Esc is only read as held.
    virtual platform::HotkeyOutcome grab_stop_key(platform::EventQueue& queue) = 0;
    // Lets go of the key `grab_stop_key` held.
    virtual void release_stop_key(platform::EventQueue& queue) = 0;
};

struct VideoRequest {
    Rect area;
    Rect bar_area;
    std::uint32_t dpi = kDefaultDpi;
    const ServiceSettings* settings = nullptr;  // texts, hotkeys, video options, input overlay
    std::filesystem::path temp_path;
    std::shared_ptr<std::atomic<bool>> stop_flag;
    std::shared_ptr<std::atomic<bool>> pause_flag;
};
struct VideoRecording {
    std::vector<std::uint8_t> still;  // BGRA, width x height
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t frames = 0;
    std::uint32_t skipped = 0;
    std::uint32_t duration_ms = 0;
    bool audio = false;
    std::optional<std::string> notice;  // a message key the user is told with the recording
};

// Starts a named thread running `body`, or gives the system's error when it cannot.
using ThreadStarter = std::function<std::expected<std::thread, std::error_code>(
    std::string_view name, std::function<void()> body)>;
// A std::thread running `body`, named (15 characters at most) as the system names it.
std::expected<std::thread, std::error_code> start_named_thread(std::string_view name,
                                                               std::function<void()> body);

// What a recording asks of the program around it: a clean desktop for its time, the MP4 recorder,
// the encoder's thread and the selection. `RecordingDefaults` answers each as a recording does
// without the program's part.
class RecordingHost {
public:
    virtual ~RecordingHost() = default;
    // Opens a clean-desktop session for the recording: its token, or none where the program keeps
    // no clean desktop.
    virtual std::optional<std::uint64_t> begin_clean_desktop(CleanDesktopRequest request) = 0;
    // Ends the session `begin_clean_desktop` opened.
    virtual void end_clean_desktop(std::uint64_t token) = 0;
    // Whether `record_video` records: without the MP4 recorder a video recording fails as
    // unavailable before its work file is made.
    virtual bool records_video() const = 0;
    // Records the MP4 of a request.
    virtual Result<VideoRecording> record_video(const VideoRequest& request) = 0;
    // Starts the encoder thread.
    virtual std::expected<std::thread, std::error_code> start_thread(
        std::string_view name, std::function<void()> body) = 0;
    // Runs the selection on the overlay's desktop.
    virtual OverlayResult select(const OverlayEnv& overlay, const ServiceSettings& settings,
                                 std::vector<Monitor> monitors, Rect screen) = 0;
};

// No clean desktop, no MP4 recorder, the encoder on a std::thread named with pthread_setname_np
// and the selection through `run_overlay`.
class RecordingDefaults : public RecordingHost {
public:
    std::optional<std::uint64_t> begin_clean_desktop(CleanDesktopRequest request) override;
    void end_clean_desktop(std::uint64_t token) override;
    bool records_video() const override;
    Result<VideoRecording> record_video(const VideoRequest& request) override;
    std::expected<std::thread, std::error_code> start_thread(std::string_view name,
                                                             std::function<void()> body) override;
    OverlayResult select(const OverlayEnv& overlay, const ServiceSettings& settings,
                         std::vector<Monitor> monitors, Rect screen) override;
};

// What a recording runs against. Every reference must outlive the run.
struct RecordingEnv {
    const OverlayEnv& overlay;  // display, clock and the service thread's queue among them
    RecordingHost& host;
    RecordingSurfaces& surfaces;  // the bar, the outline, the input overlay and the stop key
    // Room in the encoder's frame queue.
    std::size_t queue_frames = 6;
    // The program's private folder for the MP4 work file; empty: `default_video_work_folder`.
    std::filesystem::path temp_folder;
    std::uint32_t process_id = 0;
};

// A recording run for the mode Gif or Video, from the selection to its one final event.
core::CaptureEvent run_recording(RecordingEnv& env, core::CaptureModeValue mode,
                                 const ServiceSettings& settings);

// The GIF session over an area of even width and height. `bar_area` and `dpi` place the bar.
Result<core::RecordingResult> record_gif(RecordingEnv& env, Rect area, Rect bar_area,
                                         std::uint32_t dpi, std::optional<std::uint64_t> monitor,
                                         const ServiceSettings& settings);

// The overlay hint of a recording: "gif.hint" ("gif.hintDragOnly" where no window can be
// clicked), with the do-not-disturb warning when it is switched on, has a text, and
// notifications would be shown.
std::string recording_hint(const ServiceSettings& settings, platform::NotificationState state,
                           bool window_click = true);
// The recorded size of a video: each side rounded down to even (the encoder's pictures need it)
// and raised to 2 below 3.
std::uint32_t even_recording_side(std::int32_t side);
// The recorded size of one side of the selection: a GIF keeps the selection's exact size (at
// least 1), a video the even size above.
std::uint32_t recording_side(core::CaptureMode mode, std::int32_t side);
// gifFps brought into 5..30.
std::uint32_t gif_frame_rate(std::uint32_t configured);
// gifMaxSecs brought into 1..300 (0 counts as 1).
std::uint32_t gif_max_seconds(std::uint32_t configured);
// "Zarvelle-{pid}-{unix ms}.mp4" in the folder.
std::filesystem::path video_temp_path(const std::filesystem::path& folder, std::uint32_t pid,
                                      std::int64_t unix_ms);
// Names tried for one recording's work file: the one above, then "-1" … added to its stem.
inline constexpr int kVideoWorkFileAttempts = 16;
// "Zarvelle-<uid>" in the system's temporary folder, for a run that names no private folder.
std::filesystem::path default_video_work_folder();
// The recording's work file, created empty in the folder for this user only: the folder must be
// (or is made) a private folder of ours, and the file is created exclusively, never through a
// link, under the first of the names above that is free.
Result<std::filesystem::path> create_video_work_file(const std::filesystem::path& folder,
                                                     std::uint32_t pid, std::int64_t unix_ms);

}  // namespace zv::desktop
