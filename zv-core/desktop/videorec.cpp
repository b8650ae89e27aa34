/*
 * Records a screen rectangle to a video file: the calling thread grabs frames on a schedule and a
 * writer thread receives them through a message channel. An optional sound thread sends into the
 * same channel, while an optional webcam thread leaves its frames in a slot that the grab loop
 * reads. Frame stamps and the sound thread share one start instant, and frames are stamped in
 * recorded time, which stands still during a pause. The order at the end matters: sound is stopped
 * and joined before the Stop message is sent, and the writer is joined before its result is read.
 */
#include "zv-core/desktop/videorec.h"

#include <algorithm>

#include "zv-core/desktop/service.h"
#include "zv-core/desktop/window.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-media/audio.h"
#include "zv-media/clock.h"
#include "zv-media/pip.h"
#include "zv-media/webcam.h"

namespace zv::desktop {

namespace {

using core::CoreError;
using platform::Duration;
using platform::Instant;

constexpr std::uint32_t kMicrosPerSecond = 1'000'000;

// Lowers the recording-in-progress flag as the very last step of every way out.
class ActiveGuard {
public:
    ActiveGuard() { recording_in_progress() = true; }
    ~ActiveGuard() { recording_in_progress() = false; }
    ActiveGuard(const ActiveGuard&) = delete;
    ActiveGuard& operator=(const ActiveGuard&) = delete;
};

// Gives every failure of the video pipeline the same "video: " prefix, so callers get a CoreError
// whichever thread reported it.
std::unexpected<CoreError> video_fail(std::string_view text) {
    return core::fail(CoreError::other(fmt::format("video: {}", text)));
}

// The writer thread's result, read after it has been waited for.
struct WriterOutcome {
    std::mutex lock;
    // Stays empty until the writer function has returned. An empty result after the join therefore
    // counts as a crash, just as the crashed flag does.
    std::optional<std::expected<media::WriterSummary, std::string>> result;
    bool crashed = false;
};

// Uses the environment's own thread starter when one is set and the ordinary named thread
// otherwise. A failure comes back as an error code, and each caller decides whether it ends the
// recording.
std::expected<std::thread, std::error_code> start(VideoEnv& env, std::string_view name,
                                                  std::function<void()> body) {
    return env.start_thread ? env.start_thread(name, std::move(body))
                            : start_named_thread(name, std::move(body));
}

// Everything the recording started, stopped on every way out: the webcam is stopped, the sound
// thread is told to stop and waited for, the writer's senders are released so that it ends by
// itself.
struct Running {
    std::optional<media::WebcamHandle> webcam;
    // Shared ownership, because the sound thread may be detached below and then still reads these
    // flags after this object is gone.
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
    std::optional<std::thread> sound;
    std::optional<std::thread> writer;
    // Set only once the writer has reported a good start. Before that the destructor has no Stop
    // message to send.
    std::optional<RecorderHandle> handle;

    // May be called twice: the reset empties the optional, so the destructor does nothing more
    // after the normal end has stopped the webcam.
    void stop_webcam() {
        if (webcam) media::stop_webcam(*webcam);
        webcam.reset();
    }
    ~Running() {
        stop->store(true);
        stop_webcam();
        if (handle) {
            send_stop();
            handle.reset();
        }
        // Threads nobody waited for end by themselves once the senders are gone.
        if (sound) sound->detach();
        // Destroying a std::thread that is still joinable ends the process, so a thread that was
        // not joined must be detached here. On the normal path both are already empty.
        if (writer) writer->detach();
    }
    void send_stop() {
        media::WriterMsg stop_msg;
        stop_msg.kind = media::WriterMsg::Kind::Stop;
        handle->sender.send(std::move(stop_msg));
        handle->sender.release();
    }
};

}  // namespace

std::uint32_t video_frame_rate(std::uint32_t configured) {
    return std::clamp(configured, kVideoMinFps, kVideoMaxFps);
}

std::uint32_t video_max_seconds(std::uint32_t configured) {
    return std::clamp(configured, 1u, kVideoMaxSeconds);
}

// Whole microseconds, rounded down: 30 frames per second give 33333. The lower bound of 1 keeps a
// rate of zero from dividing by zero.
Duration video_frame_interval(std::uint32_t fps) {
    return std::chrono::microseconds(kMicrosPerSecond / std::max(fps, 1u));
}

// Hands one frame to the writer, or drops it when too many are still waiting, so that a slow
// encoder costs frames and not memory. The counter is shared with the writer and raised before the
// send; a failed send takes it back. Both kinds of loss are counted in dropped.
void push_frame(RecorderHandle& handle, std::vector<std::uint8_t> pixels, Instant at) {
    if (handle.in_flight->load() >= media::kMaxFramesInFlight) {
        ++handle.dropped;
        return;
    }
    handle.in_flight->fetch_add(1);
    media::WriterMsg msg;
    msg.kind = media::WriterMsg::Kind::Video;
    // An instant before the start would give a negative stamp and is moved to 0.
    msg.timestamp = std::max<std::int64_t>((at - handle.start).count() / 100, 0);
    msg.pixels = std::move(pixels);
    if (!handle.sender.send(std::move(msg))) {
        handle.in_flight->fetch_sub(1);
        ++handle.dropped;
    }
}

Result<VideoRecording> record_video(VideoEnv& env, const VideoRequest& request) {
    const ServiceSettings& settings = *request.settings;
    const Rect region = request.area;
    if (region.w < 1 || region.h < 1) return core::fail(CoreError::empty_selection());
    const auto in_w = static_cast<std::uint32_t>(region.w);
    const auto in_h = static_cast<std::uint32_t>(region.h);
    // The product is formed in 64 bits, since two large 32-bit sides could wrap round and slip
    // under the limit.
    if (std::uint64_t{in_w} * in_h > kVideoMaxPixels)
        return core::fail(CoreError::too_large(in_w, in_h));
    // Declared before run and so destroyed after it: the flag goes down only when Running has
    // stopped everything. The refusals above return without ever raising it.
    ActiveGuard active;
    Running run;

    // Clearing the lowest bit makes each side even: 1365 becomes 1364. A side of 1 becomes 0,
    // which is refused further down.
    const std::uint32_t width = in_w & ~1u;
    const std::uint32_t height = in_h & ~1u;
    const std::uint32_t fps = video_frame_rate(settings.video_fps);

    // The webcam is an extra: if its thread does not start, or gives no good answer within the
    // wait, it is stopped and the recording goes on without a picture from it.
    if (settings.video_webcam) {
        auto slot = std::make_shared<media::WebcamSlot>();
        auto stop = std::make_shared<std::atomic<bool>>(false);
        auto finished = std::make_shared<std::atomic<bool>>(false);
        auto [reply, waiter] = media::WebcamReply::make();
        auto sender = std::make_shared<media::WebcamReply::Sender>(std::move(reply));
        platform::Camera* camera = env.camera;
        auto thread = start(env, "zv-webcam", [camera, sender, slot, stop, finished]() mutable {
            core::run_guarded("webcam", [&] { media::webcam_thread(camera, sender, slot, stop); });
            sender.reset();
            finished->store(true);
        });
        // Drops this thread's reference, so that the reply sender lives only as long as the webcam
        // side holds it.
        sender.reset();
        if (thread) {
            media::WebcamHandle handle{slot, stop, finished, std::move(*thread)};
            const auto answer = waiter.wait(env.webcam_start_wait);
            if (answer && *answer) {
                run.webcam = std::move(handle);
            } else {
                media::stop_webcam(handle);
            }
        }
    }
    if (width == 0 || height == 0) return video_fail("video size must be even");

    auto [sender, receiver] = media::WriterChannel::make();
    auto [reply, reply_waiter] = media::WriterStartReply::make();
    auto in_flight = std::make_shared<std::atomic<std::uint32_t>>(0);
    auto write_failed = std::make_shared<std::atomic<bool>>(false);
    // The common zero point for sound, frame stamps and the pause clock. It is taken before any of
    // them starts.
    const Instant start_instant = env.clock.now();

    const bool want_sound = settings.video_audio || settings.video_mic;
    // With no sound thread to announce a format, a format message with sample rate 0 is queued
    // before the writer starts.
    if (!want_sound) {
        media::WriterMsg none;
        none.kind = media::WriterMsg::Kind::AudioFormat;
        none.sample_rate = 0;
        sender.send(std::move(none));
    } else {
        // The thread gets the address of the environment's clock, which must therefore outlive it,
        // even where the thread is detached.
        media::AudioStart audio{env.audio,
                                &env.clock,
                                sender,
                                start_instant,
                                run.stop,
                                run.paused,
                                settings.video_audio,
                                settings.video_mic};
        auto thread = start(env, "zv-mp4-audio", [audio = std::move(audio)]() mutable {
            core::run_guarded("recording sound",
                              [&] { media::audio_capture_thread(std::move(audio)); });
        });
        if (thread) run.sound = std::move(*thread);
    }

    auto outcome = std::make_shared<WriterOutcome>();
    {
        media::WriterStart ws;
        ws.media = env.media;
        ws.path = request.temp_path;
        ws.width = width;
        ws.height = height;
        ws.fps = fps;
        ws.messages = std::move(receiver);
        ws.reply = std::make_shared<media::WriterStartReply::Sender>(std::move(reply));
        ws.in_flight = in_flight;
        ws.failed = write_failed;
        // std::function needs a copyable callable, so the start data, which owns the receiver, is
        // held through a shared pointer. The local finished flag stays false if the guarded body
        // did not reach its end, and that is how a crash is told from an ordinary error result.
        auto body = [ws = std::make_shared<media::WriterStart>(std::move(ws)), outcome] {
            bool finished = false;
            core::run_guarded("mp4 writer", [&] {
                auto result = media::mp4_writer_thread(std::move(*ws));
                std::lock_guard g(outcome->lock);
                outcome->result = std::move(result);
                finished = true;
            });
            if (!finished) {
                std::lock_guard g(outcome->lock);
                outcome->crashed = true;
            }
        };
        auto thread = start(env, "zv-mp4-writer", std::move(body));
        if (!thread) {
            run.stop->store(true);
            return video_fail(thread.error().message());
        }
        run.writer = std::move(*thread);
    }
    media::Received why = media::Received::Timeout;
    // Without an answer the writer may be stuck, so it is left to be detached and not joined.
    const auto answer = reply_waiter.wait(env.writer_start_wait, &why);
    if (!answer) {
        run.stop->store(true);
        return video_fail("video encoder did not start");
    }
    // Here the writer has answered with an error. Sound is told to stop and this sender is
    // released before the join, so that neither keeps the channel open for a writer still reading
    // it.
    if (!*answer) {
        run.stop->store(true);
        sender.release();
        if (run.writer) {
            run.writer->join();
            run.writer.reset();
        }
        return video_fail(answer->error());
    }
    run.handle = RecorderHandle{std::move(sender), start_instant, in_flight, 0};
    RecorderHandle& handle = *run.handle;

    std::unique_ptr<RecordingBarView> bar;
    if (env.create_bar)
        bar = env.create_bar(request.bar_area, request.dpi, settings.recording_bar_texts);
    std::unique_ptr<InputOverlayView> input_overlay;
    if (env.start_input_overlay)
        input_overlay = env.start_input_overlay(settings.input_overlay, settings.recording_hotkeys);

    const Duration interval = video_frame_interval(fps);
    const std::uint32_t max_seconds = video_max_seconds(settings.video_max_secs);
    // Escape stops the recording in the loop below, so a key still held down from before would end
    // it on the first pass. The wait is bounded by a grace period counted from the start.
    while (env.display.key_down(platform::kKeyEscape) &&
           env.clock.now() - start_instant < kGifEscGrace) {
        env.clock.sleep_for(kGifEscPoll);
    }

    std::atomic<bool>& stop_flag = *request.stop_flag;
    std::atomic<bool>& pause_flag = *request.pause_flag;
    media::RecordingClock clock(start_instant);
    Instant next_due = start_instant;
    bool pause_key_was_down = false;
    std::optional<Duration> last_frame_active;
    std::uint32_t failures = 0;
    std::vector<std::uint8_t> still;
    Instant now = start_instant;

    for (;;) {
        now = env.clock.now();
        const bool pause_key = env.display.key_down(kKeyPause);
        // Only the change from up to down toggles the pause; holding the key does nothing more.
        if (pause_key && !pause_key_was_down) pause_flag = !pause_flag.load();
        pause_key_was_down = pause_key;
        // Either switch alone pauses, and both together cancel out: with the flag set by the key
        // and the bar's toggle also on, recording runs.
        const bool paused = pause_flag.load() != (bar ? bar->pause_toggle() : false);
        if (paused != clock.paused()) {
            run.paused->store(paused);
            if (paused)
                clock.pause(now);
            else
                clock.resume(now);
        }
        if (clock.active_seconds(now) >= max_seconds) break;
        // Hotkey events are all taken out of the queue, though only the two recording hotkeys stop
        // the loop. Other kinds of event stay queued.
        env.queue.remove_if([&](const platform::Event& e) {
            if (e.kind != platform::EventKind::Hotkey) return false;
            if (e.code == kGifHotkeyId || e.code == kVideoHotkeyId) stop_flag = true;
            return true;
        });
        if (stop_flag || env.display.key_down(platform::kKeyEscape)) break;
        if (bar && bar->stop_clicked()) break;
        if (write_failed->load()) break;

        if (paused) {
            if (bar) {
                bar->show(clock.active_seconds(now), true);
                bar->serve_messages();
            }
            env.clock.sleep_for(kVideoPausedSleep);
            // The first frame after the pause keeps the frames' cadence in recorded time: it is
            // due one interval after the last frame, never sooner, so no frame lasts less than
            // an interval in the file.
            next_due = env.clock.now();
            // With a 33 ms interval, a last frame at 1000 ms and a pause at 1010 ms, the next
            // frame is due 23 ms from now. Each paused pass works this out afresh.
            if (last_frame_active) {
                const Duration active = clock.active(next_due);
                if (*last_frame_active + interval > active)
                    next_due += *last_frame_active + interval - active;
            }
            continue;
        }
        // The sleep is capped so that keys, stop requests and the bar are still looked at during a
        // long interval.
        if (now < next_due) {
            env.clock.sleep_for(std::min<Duration>(next_due - now, kVideoMaxSleep));
            if (bar) bar->serve_messages();
            continue;
        }
        // Adding to the due time, not to now, keeps small delays from piling up: due at 100 and
        // served at 105 with a 33 ms interval, the next is due at 133. Served at 150, it moves to
        // 183.
        next_due += interval;
        if (next_due < now) next_due = now + interval;  // missed frames are never caught up

        auto grab = grab_screen_rect(env.display,
                                     Rect{region.x, region.y, static_cast<std::int32_t>(width),
                                          static_cast<std::int32_t>(height)},
                                     true);
        if (!grab) {
            // Only failures in a row count, as a good frame sets the number back to 0. Reaching
            // the limit ends the loop normally, so what was recorded is still finished.
            if (++failures >= kVideoMaxGrabFailures) {
                core::log_warn(core::log_target::kWinGifrec,
                               "video: screen unavailable, stopping ({})",
                               core::format_core_error(grab.error()));
                break;
            }
            continue;
        }
        Image frame = std::move(grab->pixels);
        if (run.webcam) {
            if (auto cam = media::latest_webcam_frame(*run.webcam->slot)) {
                if (auto rect =
                        media::place_pip(frame.width, frame.height, cam->width, cam->height))
                    media::composite_pip(frame.data, frame.width, cam->pixels, cam->width,
                                         cam->height, *rect);
            }
        }
        if (input_overlay)
            input_overlay->draw(frame,
                                Rect{region.x, region.y, static_cast<std::int32_t>(width),
                                     static_cast<std::int32_t>(height)},
                                request.dpi);
        // The first grabbed frame, webcam and overlay included, is copied before its pixels are
        // moved to the writer.
        if (still.empty()) still = frame.data;
        last_frame_active = clock.active(now);
        push_frame(handle, std::move(frame.data), start_instant + *last_frame_active);
        if (bar) {
            bar->show(clock.active_seconds(now), false);
            bar->serve_messages();
        }
        failures = 0;
    }

    bar.reset();
    input_overlay.reset();
    run.stop_webcam();
    const Instant end = env.clock.now();
    const std::uint32_t duration_ms = clock.active_ms(end);
    // The sound thread sends into the writer's channel, so joining it first puts all its messages
    // ahead of Stop.
    run.stop->store(true);
    if (run.sound) {
        run.sound->join();
        run.sound.reset();
    }
    media::WriterMsg stop_msg;
    stop_msg.kind = media::WriterMsg::Kind::Stop;
    handle.sender.send(std::move(stop_msg));
    handle.sender.release();
    // Read before the reset below, which destroys the object that handle refers to. The reset also
    // keeps the destructor from sending a second Stop.
    const std::uint32_t skipped = handle.dropped;
    run.handle.reset();
    if (!run.writer) return video_fail("video writer missing");
    run.writer->join();
    run.writer.reset();
    std::expected<media::WriterSummary, std::string> result;
    {
        std::lock_guard g(outcome->lock);
        if (outcome->crashed || !outcome->result) return video_fail("video writer crashed");
        result = *outcome->result;
    }
    if (!result) return video_fail(result.error());

    core::log_info(core::log_target::kWinGifrec,
                   "video: {}x{}@{} {} frames, {} skipped, audio={}, {} ms", width, height, fps,
                   result->frames, skipped, result->audio, duration_ms);
    VideoRecording out;
    out.still = std::move(still);
    out.width = width;
    out.height = height;
    out.frames = result->frames;
    out.skipped = skipped;
    out.duration_ms = duration_ms;
    out.audio = result->audio;
    return out;
}

}  // namespace zv::desktop
