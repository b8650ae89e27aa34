/*
 * Runs a recording from the selection of its area to one final event, pacing GIF frames on the
 * calling thread while a second thread encodes them. The selection comes first, then the clean
 * desktop, the stop key's grab and the screen stream, and only then does the GIF session or the
 * MP4 recorder start. GIF frames travel through a bounded channel, and the encoder's result comes
 * back through a shared outcome that is read after the encoder thread is joined. The stop and
 * pause flags in the settings are shared with the code around the recording and are cleared before
 * it starts. Clean-up rests on destructors, so the order in which guards are declared matters.
 */
#include "zv-desktop/recording.h"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>

#include "zv-core/config/config_values.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/private_folder.h"
#include "zv-media/gif_encoder.h"

namespace zv::desktop {

namespace {

using core::CoreError;
using platform::Duration;
using platform::Instant;

constexpr std::uint32_t kMicrosPerSecond = 1'000'000;
// Recorded sides are at least this many pixels.
constexpr std::uint32_t kMinRecordingSide = 2;
// The thread names keep at most 15 characters.
constexpr std::size_t kThreadNameMax = 15;

// Clears a flag on every way out.
class FlagGuard {
public:
    // The destructor writes false rather than the value found here, so two guards on one flag must
    // not overlap: the first to end would clear it for both.
    explicit FlagGuard(std::atomic<bool>& flag) : m_flag(flag) { m_flag = true; }
    ~FlagGuard() { m_flag = false; }
    FlagGuard(const FlagGuard&) = delete;
    FlagGuard& operator=(const FlagGuard&) = delete;

private:
    std::atomic<bool>& m_flag;
};

// The stop key grabbed for the recording's life, so that Esc stops it whichever window has the
// focus; let go on every way out. Where the desktop gives no grab, Esc is only read as held.
class StopKeyGrab {
public:
    StopKeyGrab(RecordingSurfaces& surfaces, platform::EventQueue& queue)
        : m_surfaces(surfaces), m_queue(queue) {
        // Any outcome but Registered leaves m_held false, so the destructor never releases a key
        // that was not grabbed.
        m_held = m_surfaces.grab_stop_key(m_queue) == platform::HotkeyOutcome::Registered;
        core::log_info(core::log_target::kWinService, "recording: stop key {}",
                       m_held ? "grabbed" : "read as held only");
    }
    bool held() const { return m_held; }
    ~StopKeyGrab() {
        if (m_held) m_surfaces.release_stop_key(m_queue);
    }
    StopKeyGrab(const StopKeyGrab&) = delete;
    StopKeyGrab& operator=(const StopKeyGrab&) = delete;

private:
    RecordingSurfaces& m_surfaces;
    platform::EventQueue& m_queue;
    bool m_held = false;
};

// Ends a clean-desktop request on every way out.
class CleanGuard {
public:
    CleanGuard(RecordingEnv& env, std::optional<std::uint64_t> token)
        : m_env(env), m_token(token) {}
    ~CleanGuard() {
        // Without a token no session was opened, so there is none to end.
        if (m_token) m_env.host.end_clean_desktop(*m_token);
    }
    CleanGuard(const CleanGuard&) = delete;
    CleanGuard& operator=(const CleanGuard&) = delete;

private:
    RecordingEnv& m_env;
    std::optional<std::uint64_t> m_token;
};

// What the encoder thread leaves behind for the session.
struct EncoderOutcome {
    // Guards the two fields below, which the encoder thread writes and the session reads.
    std::mutex lock;
    std::optional<media::GifFile> file;
    bool failed = false;
};

// Cuts fractions off: 4.9 s counts as 4, so the length limit is met only when its last second is
// complete. The duration must not be negative, as the cast to unsigned would wrap; the callers
// pass an active time already held at 0 or more.
std::uint32_t whole_seconds(Duration d) {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

std::expected<std::thread, std::error_code> start_named_thread(std::string_view name,
                                                               std::function<void()> body) {
    // The std::thread constructor throws std::system_error when the system has no thread to give;
    // it becomes an error value here so that callers need no handler of their own.
    try {
        std::thread t(std::move(body));
        // pthread_setname_np refuses a longer name and sets nothing, so the name is cut first. The
        // copy also supplies the terminating zero that a string_view need not have.
        const std::string short_name(name.substr(0, kThreadNameMax));
        pthread_setname_np(t.native_handle(), short_name.c_str());
        return t;
    } catch (const std::system_error& e) {
        return std::unexpected(e.code());
    }
}

std::string recording_hint(const ServiceSettings& settings, platform::NotificationState state,
                           bool window_click) {
    // The drag-only text is used only when no window can be clicked and the text is not empty;
    // otherwise the general hint stands in.
    const std::string& hint = window_click || settings.gif_hint_drag_only.empty()
                                  ? settings.gif_hint
                                  : settings.gif_hint_drag_only;
    // Only Accepting adds the warning. run_recording_inner passes Unknown when it did not ask for
    // the state, and that adds nothing.
    if (settings.dnd_hint && !settings.dnd_hint_text.empty() &&
        state == platform::NotificationState::Accepting) {
        return fmt::format("{}{}{}", hint, kHintSeparator, settings.dnd_hint_text);
    }
    return hint;
}

std::uint32_t even_recording_side(std::int32_t side) {
    // Clearing the lowest bit rounds down to even: 101 gives 100 and 3 gives 2. A side of 1, 0 or
    // less gives 0 here, which the next line raises to 2.
    const std::uint32_t s = side > 0 ? static_cast<std::uint32_t>(side) & ~1u : 0;
    return s < 3 ? kMinRecordingSide : s;
}

std::uint32_t recording_side(core::CaptureMode mode, std::int32_t side) {
    if (mode == core::CaptureMode::Video) return even_recording_side(side);
    return side > 0 ? static_cast<std::uint32_t>(side) : 1u;
}

// The answer changes only when a frame opens a new second; frames within the same second add to
// the count and repeat the last answer. The first frame of all finds m_second at -1 and merely
// starts the count.
std::optional<std::uint32_t> FrameRateMeter::frame(Duration active) {
    const std::int64_t second =
        std::chrono::duration_cast<std::chrono::seconds>(std::max(active, Duration{0})).count();
    if (second == m_second) {
        ++m_count;
        return m_short;
    }
    if (m_second >= 0) {
        // The frames of the seconds since the last counted, spread over them (a frame that took
        // longer than a second leaves seconds with none).
        const auto span = static_cast<std::uint32_t>(second - m_second);
        // Half the span is added to round to nearest: 3 frames followed by a gap of 2 seconds give
        // (3 + 1) / 2 = 2. The floor of 1 keeps a very slow stream from showing 0, as 1 frame over
        // 5 seconds would.
        const std::uint32_t rate = std::max(1u, (m_count + span / 2) / span);
        // Three quarters, compared in whole numbers. Asked for 30, a rate of 22 gives 88 < 90 and
        // is shown, while 23 gives 92 and clears the display.
        if (rate * 4 < m_asked * 3) {
            m_short = rate;
        } else {
            m_short.reset();
        }
    }
    m_second = second;
    // The frame that opened this second is its first, so the count starts at 1 and not 0.
    m_count = 1;
    return m_short;
}

std::uint32_t gif_frame_rate(std::uint32_t configured) {
    // The lower bound also matters to send_gif_frames, which divides by this value to get its
    // frame interval.
    return std::clamp(configured, kGifMinFps, kGifMaxFps);
}

std::uint32_t gif_max_seconds(std::uint32_t configured) {
    // A limit of 0 would already be met on the first pass of send_gif_frames and end the recording
    // without a frame.
    return std::clamp(configured, 1u, kGifMaxSeconds);
}

std::filesystem::path video_temp_path(const std::filesystem::path& folder, std::uint32_t pid,
                                      std::int64_t unix_ms) {
    // A clock set before 1970 gives negative milliseconds; raising them to 0 keeps a second minus
    // sign out of the name.
    return folder / fmt::format("Zarvelle-{}-{}.mp4", pid, std::max<std::int64_t>(unix_ms, 0));
}

std::filesystem::path default_video_work_folder() {
    // The effective user id gives each user a folder of their own in the shared temporary
    // directory. temp_directory_path throws when it finds no such directory; during a recording,
    // run_recording turns that into a failed event.
    return std::filesystem::temp_directory_path() / fmt::format("Zarvelle-{}", ::geteuid());
}

Result<std::filesystem::path> create_video_work_file(const std::filesystem::path& folder,
                                                     std::uint32_t pid, std::int64_t unix_ms) {
    ZV_TRY(core::ensure_private_folder(folder));
    const std::filesystem::path first = video_temp_path(folder, pid, unix_ms);
    for (int attempt = 0; attempt < kVideoWorkFileAttempts; ++attempt) {
        // For process 42 at 1000 ms the names run Zarvelle-42-1000.mp4, Zarvelle-42-1000-1.mp4 and
        // so on up to -15, which makes 16 attempts with the plain name.
        const std::filesystem::path path =
            attempt == 0 ? first
                         : folder / fmt::format("{}-{}.mp4", first.stem().string(), attempt);
        auto created = core::create_private_file(folder, path.filename().string());
        if (created) return path;
        // Only a name already taken is worth another attempt. Any other error, such as a full
        // disk, would meet the next name too, so it is returned at once.
        if (created.error() != CoreError::from_errno(EEXIST)) {
            return std::unexpected(std::move(created.error()));
        }
    }
    return core::fail(CoreError::from_errno(EEXIST));
}

namespace {

// What the frame loop handed to the encoder, and how long the recording ran with its pauses left
// out.
struct GifTally {
    // Frames the channel accepted; the encoder's own count of written frames is kept apart in its
    // file.
    std::uint32_t sent = 0;
    // Counts both failed grabs and frames that found the encoder's queue full.
    std::uint32_t skipped = 0;
    bool screen_lost = false;  // it ended because the screen could no longer be grabbed
    Duration active{0};
};

// The encoder thread: it encodes what arrives on `channel` until it is closed, and leaves the
// file, or that it failed, in `outcome`.
std::expected<std::thread, std::error_code> start_gif_encoder(
    RecordingEnv& env, std::shared_ptr<media::GifFrameChannel> channel,
    std::shared_ptr<EncoderOutcome> outcome, std::uint32_t width, std::uint32_t height,
    std::uint32_t fps) {
    // The channel and the outcome are captured as shared pointers, so the thread keeps both alive
    // by itself and holds no reference to env.
    auto body = [channel, outcome, width, height, fps] {
        // Set only once the file is stored, so an encoder error and a body that ended early both
        // lead to the failure branch below.
        bool ok = false;
        core::run_guarded("gif encoder", [&] {
            auto file = media::gif_encode_thread(*channel, width, height, fps);
            if (file) {
                std::lock_guard lock(outcome->lock);
                outcome->file = std::move(*file);
                ok = true;
            }
        });
        if (!ok) {
            // Closing the channel makes the session's next try_send answer Closed, which ends the
            // frame loop instead of letting it record for an encoder that is gone.
            channel->close();
            std::lock_guard lock(outcome->lock);
            outcome->failed = true;
        }
    };
    return env.host.start_thread("zv-gif-encode", body);
}

// Paced frames of `area` to the encoder until the length limit, a recording hotkey, the stop
// flag, Esc, the bar's Stop button, too many failed grabs or a closed encoder.
GifTally send_gif_frames(RecordingEnv& env, Rect area, std::uint32_t dpi,
                         const ServiceSettings& settings, media::GifFrameChannel& channel,
                         RecordingBarView* bar, InputOverlayView* input_overlay) {
    platform::Display& display = env.overlay.display;
    platform::Clock& clock = env.overlay.clock;
    platform::EventQueue& queue = env.overlay.queue;
    // Whole microseconds: 30 frames a second give 33,333 and 5 give 200,000.
    const Duration interval =
        std::chrono::microseconds(kMicrosPerSecond / gif_frame_rate(settings.gif_fps));
    const Instant start = clock.now();
    const std::uint32_t max_seconds = gif_max_seconds(settings.gif_max_secs);
    // An Esc still down from before the recording would be read as a stop by the loop below, so it
    // gets time to be let go. A key held beyond the 600 ms grace does stop the recording on the
    // first pass.
    while (display.key_down(platform::kKeyEscape) && clock.now() - start < kGifEscGrace) {
        clock.sleep_for(kGifEscPoll);
    }

    // Both flags are dereferenced without a check, so the settings must carry them. They are read
    // on each pass because other threads may change them.
    std::atomic<bool>& stop_flag = *settings.stop_flag;
    std::atomic<bool>& pause_flag = *settings.pause_flag;
    Instant next_due = start;
    std::optional<Instant> paused_since;
    Duration total_paused{0};
    bool pause_key_was_down = false;
    std::uint32_t failures = 0;
    GifTally tally;
    FrameRateMeter rate(gif_frame_rate(settings.gif_fps));

    for (;;) {
        const Instant now = clock.now();
        const bool bar_toggle = bar ? bar->pause_toggle() : false;
        const bool pause_key = display.key_down(kKeyPause);
        // Acts only on the change from up to down; a key held over many passes would otherwise
        // flip the pause on each of them.
        if (pause_key && !pause_key_was_down) pause_flag = !pause_flag;
        pause_key_was_down = pause_key;
        // The bar's toggle and the flag are combined as an exclusive or, so either can undo the
        // other: a click on the bar pauses (true, false), and a press of the Pause key then
        // resumes (true, true).
        const bool paused = bar_toggle != pause_flag.load();
        if (paused && !paused_since) paused_since = now;
        if (!paused && paused_since) {
            total_paused += now - *paused_since;
            paused_since.reset();
        }
        // While paused the time stands still at the moment the pause began. With a pause from 10 s
        // to 14 s, the active time is 10 s throughout the pause and 16 s when the clock stands at
        // 20 s.
        tally.active = std::max(Duration{0}, paused_since.value_or(now) - start - total_paused);
        if (whole_seconds(tally.active) >= max_seconds) break;

        // Takes every hotkey event off the queue, not just the three that stop the recording, so a
        // key pressed meanwhile does not start something once it ends. Events of other kinds stay
        // queued.
        queue.remove_if([&](const platform::Event& e) {
            if (e.kind != platform::EventKind::Hotkey) return false;
            if (e.code == kRecordingStopKeyId)
                core::log_info(core::log_target::kWinGifrec, "gif: the stop key ends it");
            if (e.code == kGifHotkeyId || e.code == kVideoHotkeyId || e.code == kRecordingStopKeyId)
                stop_flag = true;
            return true;
        });
        // Esc is polled here as well as taken from the queue, which covers desktops where the stop
        // key could not be grabbed.
        if (stop_flag || display.key_down(platform::kKeyEscape)) break;
        if (bar && bar->stop_clicked()) break;

        if (paused) {
            if (bar) {
                bar->show(whole_seconds(tally.active), true);
                bar->serve_messages();
            }
            clock.sleep_for(kGifPausedSleep);
            // Moving the due time along with the pause makes the first frame due as soon as
            // recording resumes, with no backlog from the paused time.
            next_due = clock.now();
            continue;
        }
        if (now < next_due) {
            // Sleeps in slices so that stop and pause requests are noticed between frames: at 5
            // frames a second the gap is 200 ms, but no slice exceeds 15 ms.
            clock.sleep_for(std::min<Duration>(next_due - now, kGifMaxSleep));
            if (bar) bar->serve_messages();
            continue;
        }
        // Counting on from the due time rather than from now keeps small delays from adding up: a
        // frame due at 100 ms and taken at 104 is followed by one due at 133. If that moment has
        // passed too, say at 180 ms, the schedule restarts at 213.
        next_due += interval;
        if (next_due < now) next_due = now + interval;  // late frames are not caught up

        auto grab = grab_screen_rect(display, area, true);
        if (!grab) {
            ++tally.skipped;
            // A stream that ended sends nothing more, however long the session waits.
            if (display.stream_ended() || ++failures >= kGifMaxGrabFailures) {
                core::log_warn(core::log_target::kWinGifrec,
                               "gif: screen unavailable, stopping ({})",
                               core::format_core_error(grab.error()));
                tally.screen_lost = true;
                break;
            }
            continue;
        }
        // One good grab clears the count, so only failures in an unbroken row end the session.
        failures = 0;
        Image frame = std::move(grab->pixels);
        // Draws into the frame's own pixels, so it has to happen before they are moved into the
        // channel below.
        if (input_overlay) input_overlay->draw(frame, area, dpi);
        // The timestamp is the start plus the active time, which closes up pauses: after a pause
        // of 4 s, a frame taken 14 s in is stamped 10 s. The pixels are moved out, so frame.data
        // must not be read afterwards.
        const auto sent_state = channel.try_send({std::move(frame.data), start + tally.active});
        if (sent_state == media::GifFrameChannel::SendResult::Closed) break;
        if (sent_state == media::GifFrameChannel::SendResult::Queued) {
            ++tally.sent;
        } else {
            ++tally.skipped;
        }
        // Counts each grabbed frame, including one the full queue turned away, so the rate tells
        // how fast the screen delivers and not how fast the encoder works.
        const auto short_rate = rate.frame(tally.active);
        if (bar) {
            bar->show_rate(short_rate);
            bar->show(whole_seconds(tally.active), false);
            bar->serve_messages();
        }
    }
    return tally;
}

}  // namespace

Result<core::RecordingResult> record_gif(RecordingEnv& env, Rect area, Rect bar_area,
                                         std::uint32_t dpi, std::optional<std::uint64_t> monitor,
                                         const ServiceSettings& settings) {
    const auto width = static_cast<std::uint32_t>(std::max(area.w, 0));
    const auto height = static_cast<std::uint32_t>(std::max(area.h, 0));
    // The product is taken in 64 bits because two 32-bit sides could overflow. 1920 x 1200 is
    // exactly the limit and passes; 1921 x 1200 is refused.
    if (std::uint64_t{width} * height > kGifMaxPixels) {
        return core::fail(CoreError::too_large(width, height));
    }
    FlagGuard in_progress(recording_in_progress());

    const std::uint32_t fps = gif_frame_rate(settings.gif_fps);
    auto channel = std::make_shared<media::GifFrameChannel>(env.queue_frames);
    auto outcome = std::make_shared<EncoderOutcome>();
    auto started = start_gif_encoder(env, channel, outcome, width, height, fps);
    if (!started) return core::fail(CoreError::io_error(started.error()));
    std::thread encoder = std::move(*started);
    // Should anything below throw, the encoder is still told to finish and waited for.
    struct JoinGuard {
        std::thread& thread;
        media::GifFrameChannel& channel;
        // Destroying a std::thread that is still joinable ends the program, so this guard is
        // declared after the thread and runs before its destructor. The channel is closed first,
        // as the encoder works until then and the join would not return. After the normal join
        // below it does nothing.
        ~JoinGuard() {
            if (!thread.joinable()) return;
            channel.close();
            thread.join();
        }
    } join_guard{encoder, *channel};

    std::unique_ptr<RecordingBarView> bar =
        env.surfaces.create_bar(bar_area, dpi, settings.recording_bar_texts);
    std::unique_ptr<InputOverlayView> input_overlay =
        env.surfaces.start_input_overlay(settings.input_overlay, settings.recording_hotkeys);
    const GifTally tally =
        send_gif_frames(env, area, dpi, settings, *channel, bar.get(), input_overlay.get());

    // The bar and the input overlay go first, so they do not linger on the screen while the
    // encoder works through the frames still queued.
    bar.reset();
    input_overlay.reset();
    channel->close();
    const auto duration_ms = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(tally.active).count());
    // Waits until the encoder has written its outcome; reading it earlier could find neither a
    // file nor a failure.
    encoder.join();

    media::GifFile file;
    {
        std::lock_guard lock(outcome->lock);
        if (outcome->failed || !outcome->file) {
            return core::fail(CoreError::other("gif encoder failed"));
        }
        file = std::move(*outcome->file);
    }
    core::log_info(core::log_target::kWinGifrec,
                   "gif: {}x{} {} frames sent, {} written, {} skipped, {} ms, {} bytes", width,
                   height, tally.sent, file.frames, tally.skipped, duration_ms, file.bytes.size());
    // A recording stopped before any frame was queued counts as a failure. An encoder failure,
    // checked above, is reported ahead of this.
    if (tally.sent == 0) return core::fail(CoreError::capture("no frames recorded"));

    core::RecordingResult result;
    result.monitor = monitor;
    result.gif = std::move(file.bytes);
    result.area = area;
    result.width = width;
    result.height = height;
    // Takes the number of frames in the finished file, which is counted separately from those
    // sent.
    result.frames = file.frames;
    result.skipped = tally.skipped;
    result.duration_ms = duration_ms;
    if (tally.screen_lost) result.notice = std::string(kScreenLostNotice);
    return result;
}

namespace {

Result<core::RecordingResult> record_video_handoff(RecordingEnv& env, Rect area, Rect bar_area,
                                                   std::uint32_t dpi,
                                                   std::optional<std::uint64_t> monitor,
                                                   const ServiceSettings& settings) {
    if (!env.host.records_video())
        return core::fail(CoreError::other("video recording is unavailable"));
    const std::filesystem::path folder =
        env.temp_folder.empty() ? default_video_work_folder() : env.temp_folder;
    const std::filesystem::path temp =
        ZV_TRY(create_video_work_file(folder, env.process_id, env.overlay.clock.unix_ms()));
    // The request holds a plain pointer to the settings, so it must not be used beyond this call.
    VideoRequest request{
        area, bar_area, dpi, &settings, temp, settings.stop_flag, settings.pause_flag};
    auto video = env.host.record_video(request);
    if (!video) {
        // The empty work file would otherwise stay behind. A failure to remove it is ignored so
        // that the recorder's own error is the one reported. On success the file stays, and its
        // path goes out with the result.
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        return core::fail(std::move(video.error()));
    }
    core::RecordingResult result;
    result.monitor = monitor;
    result.still = std::move(video->still);
    result.temp_path = temp;
    result.audio = video->audio;
    result.area = area;
    result.width = video->width;
    result.height = video->height;
    result.frames = video->frames;
    result.skipped = video->skipped;
    result.duration_ms = video->duration_ms;
    result.notice = std::move(video->notice);
    return result;
}

core::CaptureEvent run_recording_inner(RecordingEnv& env, core::CaptureModeValue mode,
                                       const ServiceSettings& settings) {
    platform::Display& display = env.overlay.display;
    std::vector<Monitor> monitors = list_monitors(display);
    const Rect screen = display.virtual_screen();

    // The hints and the magnifier are changed in a copy for the selection only; the recording
    // itself works from the caller's settings.
    ServiceSettings overlay_settings = settings;
    // The notification state is asked for only when its warning could appear in the hint at all.
    const bool ask_notifications = settings.dnd_hint && !settings.dnd_hint_text.empty();
    const platform::NotificationState notifications =
        ask_notifications ? display.notification_state() : platform::NotificationState::Unknown;
    overlay_settings.overlay.hint = recording_hint(settings, notifications);
    overlay_settings.overlay.hint_without_windows = recording_hint(settings, notifications, false);
    overlay_settings.overlay.show_magnifier = false;

    OverlayResult chosen = env.host.select(env.overlay, overlay_settings, monitors, screen);
    // The result has two layers: an error means the selection failed, while a value with nothing
    // inside means the user cancelled it.
    if (!chosen) {
        core::log_warn(core::log_target::kWinService, "gif failed: {}",
                       core::format_core_error(chosen.error()));
        return core::CaptureFailed{mode, std::move(chosen.error())};
    }
    if (!chosen->has_value()) return core::CaptureCancelled{mode};

    const Rect picked = (*chosen)->rect;
    // The top left corner stays where it was picked and only the sides change: a video of a 101 x
    // 51 selection records 100 x 50 pixels, leaving out the last column and row.
    const Rect area{picked.x, picked.y,
                    static_cast<std::int32_t>(recording_side(mode.kind, picked.w)),
                    static_cast<std::int32_t>(recording_side(mode.kind, picked.h))};

    // These defaults hold when the area's centre lies on no monitor, such as in a gap between two:
    // no index, the default DPI and a bar placed on the whole desktop.
    std::optional<std::uint64_t> monitor_index;
    std::uint32_t dpi = kDefaultDpi;
    Rect bar_area = screen;
    // The sum is made in 64 bits, so a corner near the 32-bit limit cannot overflow it. An area at
    // x = -1920 with a width of 801 has its centre at -1520.
    const auto cx = static_cast<std::int32_t>(std::int64_t{area.x} + area.w / 2);
    const auto cy = static_cast<std::int32_t>(std::int64_t{area.y} + area.h / 2);
    if (const auto m = monitor_at_point(monitors, cx, cy)) {
        monitor_index = m->index;
        dpi = m->dpi;
        bar_area = m->work;
    }

    std::optional<std::uint64_t> token;
    if (const auto request = clean_desktop_request(settings))
        token = env.host.begin_clean_desktop(*request);
    // From here each way out ends the clean desktop. The stop key's grab is declared later and is
    // therefore released before that.
    CleanGuard clean(env, token);

    *settings.stop_flag = false;
    // Hotkeys pressed before this point, during the selection for instance, would stop the
    // recording on its first pass. This comes before the grab below, so no press of the grabbed
    // stop key is thrown away.
    env.overlay.queue.remove_if(
        [](const platform::Event& e) { return e.kind == platform::EventKind::Hotkey; });
    *settings.pause_flag = false;
    StopKeyGrab stop_key(env.surfaces, env.overlay.queue);
    // The bar names the stop key only where it is grabbed: elsewhere a press goes to the window
    // that has the focus.
    ServiceSettings recording = settings;
    if (!stop_key.held() && !settings.stop_button_text.empty()) {
        recording.recording_bar_texts[4] = settings.stop_button_text;
    }

    // One stream of the screen for the whole recording, opened before anything is written: a
    // desktop that asks the user first, and is refused, leaves no file behind. While its dialog
    // is up the bar says what it asks, in place of the status word.
    std::unique_ptr<RecordingBarView> asking;
    if (display.stream_asks_user()) {
        RecordingBarTexts texts = recording.recording_bar_texts;
        texts[0] = texts[1] = settings.stream_dialog_text;
        asking = env.surfaces.create_bar(bar_area, dpi, texts);
    }
    // The recorders are not handed this object; they grab through the display while it stays alive
    // here until the function returns.
    auto stream = DisplayStream::open(display, true);
    // Taken down before the recording starts, so that it does not stand beside the recording's own
    // bar, and before the error return below.
    asking.reset();
    if (!stream) {
        core::log_warn(core::log_target::kWinService,
                       "recording: the screen cannot be recorded: {}",
                       core::format_core_error(stream.error()));
        return core::CaptureFailed{mode, std::move(stream.error())};
    }
    // The recorded area's outline, from the first frame to the last.
    std::unique_ptr<RecordingFrameView> outline = env.surfaces.create_frame(area, screen, dpi);
    auto result = mode.kind == core::CaptureMode::Video
                      ? record_video_handoff(env, area, bar_area, dpi, monitor_index, recording)
                      : record_gif(env, area, bar_area, dpi, monitor_index, recording);
    outline.reset();
    if (!result) {
        core::log_warn(core::log_target::kWinService, "gif failed: {}",
                       core::format_core_error(result.error()));
        return core::CaptureFailed{mode, std::move(result.error())};
    }
    return core::RecordingFinished{std::move(*result)};
}

}  // namespace

// With no token, CleanGuard has nothing to end, so a recording on these defaults does not reach
// end_clean_desktop.
std::optional<std::uint64_t> RecordingDefaults::begin_clean_desktop(CleanDesktopRequest) {
    return std::nullopt;
}

void RecordingDefaults::end_clean_desktop(std::uint64_t) {}

// Makes record_video_handoff fail before it calls record_video, whose own error below answers a
// direct call.
bool RecordingDefaults::records_video() const { return false; }

Result<VideoRecording> RecordingDefaults::record_video(const VideoRequest&) {
    return core::fail(CoreError::other("video recording is unavailable"));
}

std::expected<std::thread, std::error_code> RecordingDefaults::start_thread(
    std::string_view name, std::function<void()> body) {
    return start_named_thread(name, std::move(body));
}

OverlayResult RecordingDefaults::select(const OverlayEnv& overlay, const ServiceSettings& settings,
                                        std::vector<Monitor> monitors, Rect screen) {
    // Both modes select with the overlay's Region mode; whether the result becomes a GIF or a
    // video is decided after the selection.
    return run_overlay(overlay, core::CaptureMode::Region, overlay.clock.now(), settings,
                       std::move(monitors), screen);
}

// Turns an exception from any stage into a CaptureFailed event, so the caller still gets its one
// event. By the time a handler runs, unwinding has joined a running encoder, released the stop key
// and ended the clean desktop.
core::CaptureEvent run_recording(RecordingEnv& env, core::CaptureModeValue mode,
                                 const ServiceSettings& settings) {
    try {
        return run_recording_inner(env, mode, settings);
    } catch (const std::exception& e) {
        core::log_error(core::log_target::kWinService, "recording {}: internal error: {}",
                        core::capture_mode_debug(mode), e.what());
    } catch (...) {
        core::log_error(core::log_target::kWinService, "recording {}: internal error",
                        core::capture_mode_debug(mode));
    }
    return core::CaptureFailed{mode, CoreError::other("internal recording error")};
}

}  // namespace zv::desktop
