#include "zv-desktop/videorec.h"

#include <algorithm>

#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-desktop/service.h"
#include "zv-desktop/window.h"
#include "zv-media/clock.h"
#include "zv-media/pip.h"
#include "zv-media/sound_mixer.h"
#include "zv-media/webcam.h"

namespace zv::desktop {

namespace {

using core::CoreError;
using core::Status;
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

std::unexpected<CoreError> video_fail(std::string_view text) {
    return core::fail(CoreError::other(fmt::format("video: {}", text)));
}

// The writer thread's result, read after it has been waited for.
struct WriterOutcome {
    std::mutex lock;
    std::optional<std::expected<media::WriterSummary, media::WriterFailure>> result;
    bool crashed = false;
};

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
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
    std::optional<std::thread> sound;
    std::optional<std::thread> writer;
    std::optional<RecorderHandle> handle;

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

Duration video_frame_interval(std::uint32_t fps) {
    return std::chrono::microseconds(kMicrosPerSecond / std::max(fps, 1u));
}

void push_frame(RecorderHandle& handle, std::vector<std::uint8_t> pixels, Instant at) {
    if (handle.in_flight->load() >= media::kMaxFramesInFlight) {
        ++handle.dropped;
        return;
    }
    handle.in_flight->fetch_add(1);
    media::WriterMsg msg;
    msg.kind = media::WriterMsg::Kind::Video;
    msg.timestamp = std::max<std::int64_t>((at - handle.start).count() / 100, 0);
    msg.pixels = std::move(pixels);
    if (!handle.sender.send(std::move(msg))) {
        handle.in_flight->fetch_sub(1);
        ++handle.dropped;
    }
}

namespace {

// One recording, step by step: the helper threads started, the paced frames, the tear-down and
// the writer's summary. `run` stops whatever was started on every way out.
class VideoRun {
public:
    VideoRun(VideoEnv& env, const VideoRequest& request, std::uint32_t width, std::uint32_t height)
        : env_(env),
          request_(request),
          settings_(*request.settings),
          width_(width),
          height_(height),
          fps_(video_frame_rate(settings_.video_fps)) {}

    void start_webcam();
    Status start_sound_and_writer();
    void record_frames();
    Result<VideoRecording> finish();

private:
    Rect frame_rect() const {
        return Rect{request_.area.x, request_.area.y, static_cast<std::int32_t>(width_),
                    static_cast<std::int32_t>(height_)};
    }
    void start_sound(media::WriterChannel::Sender& sender);
    Status start_writer(media::WriterChannel::Receiver receiver,
                        media::WriterStartReply::Sender reply);
    void grab_frame(Instant now);

    VideoEnv& env_;
    const VideoRequest& request_;
    const ServiceSettings& settings_;
    const std::uint32_t width_;
    const std::uint32_t height_;
    const std::uint32_t fps_;
    Running run_;
    std::optional<std::string> notice_;
    Instant start_instant_{};
    std::shared_ptr<std::atomic<std::uint32_t>> in_flight_ =
        std::make_shared<std::atomic<std::uint32_t>>(0);
    std::shared_ptr<std::atomic<bool>> write_failed_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<WriterOutcome> outcome_ = std::make_shared<WriterOutcome>();
    // Set while the frames are recorded.
    std::unique_ptr<RecordingBarView> bar_;
    std::unique_ptr<InputOverlayView> input_overlay_;
    std::optional<Duration> last_frame_active_;
    FrameRateMeter rate_{fps_};
    std::uint32_t failures_ = 0;
    bool screen_gone_ = false;
    std::vector<std::uint8_t> still_;
    // Recorded time, pauses left out; from the recording's start.
    std::optional<media::RecordingClock> clock_;
};

// The webcam's picture-in-picture, when asked for. Without a camera answering in time the
// recording goes on without it, and the user is told why.
void VideoRun::start_webcam() {
    if (!settings_.video_webcam) return;
    auto slot = std::make_shared<media::WebcamSlot>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto [reply, waiter] = media::WebcamReply::make();
    auto sender = std::make_shared<media::WebcamReply::Sender>(std::move(reply));
    platform::Camera* camera = env_.camera;
    auto thread = start(env_, "zv-webcam", [camera, sender, slot, stop, finished]() mutable {
        core::run_guarded("webcam", [&] { media::webcam_thread(camera, sender, slot, stop); });
        sender.reset();
        finished->store(true);
    });
    sender.reset();
    if (thread) {
        media::WebcamHandle handle{slot, stop, finished, std::move(*thread)};
        const auto answer = waiter.wait(env_.webcam_start_wait);
        if (answer && *answer) {
            run_.webcam = std::move(handle);
        } else {
            media::stop_webcam(handle);
        }
    }
    if (!run_.webcam) notice_ = std::string(kNoWebcamNotice);
}

// The sound thread, or the writer told that the file has no sound.
void VideoRun::start_sound(media::WriterChannel::Sender& sender) {
    if (!settings_.video_audio && !settings_.video_mic) {
        media::WriterMsg none;
        none.kind = media::WriterMsg::Kind::AudioFormat;
        none.sample_rate = 0;
        sender.send(std::move(none));
        return;
    }
    media::AudioStart audio{env_.audio,
                            &env_.clock,
                            sender,
                            start_instant_,
                            run_.stop,
                            run_.paused,
                            settings_.video_audio,
                            settings_.video_mic};
    auto thread = start(env_, "zv-mp4-audio", [audio = std::move(audio)]() mutable {
        core::run_guarded("recording sound",
                          [&] { media::audio_capture_thread(std::move(audio)); });
    });
    if (thread) run_.sound = std::move(*thread);
}

// The writer thread; its result, or that it crashed, lands in `outcome_`.
Status VideoRun::start_writer(media::WriterChannel::Receiver receiver,
                              media::WriterStartReply::Sender reply) {
    media::WriterStart ws;
    ws.media = env_.media;
    ws.path = request_.temp_path;
    ws.width = width_;
    ws.height = height_;
    ws.fps = fps_;
    ws.messages = std::move(receiver);
    ws.reply = std::make_shared<media::WriterStartReply::Sender>(std::move(reply));
    ws.in_flight = in_flight_;
    ws.failed = write_failed_;
    auto body = [ws = std::make_shared<media::WriterStart>(std::move(ws)), outcome = outcome_] {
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
    auto thread = start(env_, "zv-mp4-writer", std::move(body));
    if (!thread) {
        run_.stop->store(true);
        return video_fail(thread.error().message());
    }
    run_.writer = std::move(*thread);
    return {};
}

// The sound and writer threads, once the encoder has said it started.
Status VideoRun::start_sound_and_writer() {
    auto [sender, receiver] = media::WriterChannel::make();
    auto [reply, reply_waiter] = media::WriterStartReply::make();
    start_instant_ = env_.clock.now();
    start_sound(sender);
    if (auto started = start_writer(std::move(receiver), std::move(reply)); !started)
        return started;
    media::Received why = media::Received::Timeout;
    const auto answer = reply_waiter.wait(env_.writer_start_wait, &why);
    if (!answer) {
        run_.stop->store(true);
        return video_fail("video encoder did not start");
    }
    if (!*answer) {
        run_.stop->store(true);
        sender.release();
        if (run_.writer) {
            run_.writer->join();
            run_.writer.reset();
        }
        return video_fail(core::format_core_error(answer->error()));
    }
    run_.handle = RecorderHandle{std::move(sender), start_instant_, in_flight_, 0};
    return {};
}

// One grabbed frame with the webcam picture and the input overlay drawn in, handed to the writer.
void VideoRun::grab_frame(Instant now) {
    auto grab = grab_screen_rect(env_.display, frame_rect(), true);
    if (!grab) {
        // A stream that ended sends nothing more, however long the recorder waits.
        if (env_.display.stream_ended() || ++failures_ >= kVideoMaxGrabFailures) {
            core::log_warn(core::log_target::kWinGifrec, "video: screen unavailable, stopping ({})",
                           core::format_core_error(grab.error()));
            screen_gone_ = true;
        }
        return;
    }
    Image frame = std::move(grab->pixels);
    if (run_.webcam) {
        if (auto cam = media::latest_webcam_frame(*run_.webcam->slot)) {
            if (auto rect = media::place_pip(frame.width, frame.height, cam->width, cam->height))
                media::composite_pip(frame.data, frame.width, cam->pixels, cam->width, cam->height,
                                     *rect);
        }
    }
    if (input_overlay_) input_overlay_->draw(frame, frame_rect(), request_.dpi);
    if (still_.empty()) still_ = frame.data;
    last_frame_active_ = clock_->active(now);
    push_frame(*run_.handle, std::move(frame.data), clock_->start() + *last_frame_active_);
    const auto short_rate = rate_.frame(*last_frame_active_);
    if (bar_) {
        bar_->show_rate(short_rate);
        bar_->show(clock_->active_seconds(now), false);
        bar_->serve_messages();
    }
    failures_ = 0;
}

// Paced frames until the length limit, a recording hotkey, the stop flag, Esc, the bar's Stop
// button, too many failed grabs or a failed write.
void VideoRun::record_frames() {
    bar_ = env_.surfaces.create_bar(request_.bar_area, request_.dpi, settings_.recording_bar_texts);
    input_overlay_ =
        env_.surfaces.start_input_overlay(settings_.input_overlay, settings_.recording_hotkeys);

    const Duration interval = video_frame_interval(fps_);
    const std::uint32_t max_seconds = video_max_seconds(settings_.video_max_secs);
    // The Esc that may have ended the selection is not taken as the stop.
    while (env_.display.key_down(platform::kKeyEscape) &&
           env_.clock.now() - start_instant_ < kGifEscGrace) {
        env_.clock.sleep_for(kGifEscPoll);
    }

    std::atomic<bool>& stop_flag = *request_.stop_flag;
    std::atomic<bool>& pause_flag = *request_.pause_flag;
    // The recorded time starts with the frames: what the encoder, the bar and the overlay took to
    // start is not taken from the length the user asked for.
    const Instant frames_start = env_.clock.now();
    media::RecordingClock& clock = clock_.emplace(frames_start);
    Instant next_due = frames_start;
    bool pause_key_was_down = false;

    while (!screen_gone_) {
        const Instant now = env_.clock.now();
        const bool pause_key = env_.display.key_down(kKeyPause);
        if (pause_key && !pause_key_was_down) pause_flag = !pause_flag.load();
        pause_key_was_down = pause_key;
        const bool paused = pause_flag.load() != (bar_ ? bar_->pause_toggle() : false);
        if (paused != clock.paused()) {
            run_.paused->store(paused);
            if (paused)
                clock.pause(now);
            else
                clock.resume(now);
        }
        if (clock.active_seconds(now) >= max_seconds) break;
        env_.queue.remove_if([&](const platform::Event& e) {
            if (e.kind != platform::EventKind::Hotkey) return false;
            if (e.code == kRecordingStopKeyId)
                core::log_info(core::log_target::kWinGifrec, "video: the stop key ends it");
            if (e.code == kGifHotkeyId || e.code == kVideoHotkeyId || e.code == kRecordingStopKeyId)
                stop_flag = true;
            return true;
        });
        if (stop_flag || env_.display.key_down(platform::kKeyEscape)) break;
        if (bar_ && bar_->stop_clicked()) break;
        if (write_failed_->load()) break;

        if (paused) {
            if (bar_) {
                bar_->show(clock.active_seconds(now), true);
                bar_->serve_messages();
            }
            env_.clock.sleep_for(kVideoPausedSleep);
            // The first frame after the pause keeps the frames' cadence in recorded time: it is
            // due one interval after the last frame, never sooner, so no frame lasts less than
            // an interval in the file.
            next_due = env_.clock.now();
            if (last_frame_active_) {
                const Duration active = clock.active(next_due);
                if (*last_frame_active_ + interval > active)
                    next_due += *last_frame_active_ + interval - active;
            }
            continue;
        }
        if (now < next_due) {
            env_.clock.sleep_for(std::min<Duration>(next_due - now, kVideoMaxSleep));
            if (bar_) bar_->serve_messages();
            continue;
        }
        next_due += interval;
        if (next_due < now) next_due = now + interval;  // missed frames are never caught up
        grab_frame(now);
    }
    bar_.reset();
    input_overlay_.reset();
}

// Stops the webcam and the sound, lets the writer finish the file and reads its summary.
Result<VideoRecording> VideoRun::finish() {
    // A camera that stopped on its own (unplugged, taken by another program): its last picture
    // stayed in the corner from then on.
    if (run_.webcam) {
        std::lock_guard g(run_.webcam->slot->lock);
        if (run_.webcam->slot->ended) notice_ = std::string(kWebcamStoppedNotice);
    }
    run_.stop_webcam();
    // Ended early without the screen: that is what the user must know first.
    if (screen_gone_) notice_ = std::string(kScreenLostNotice);
    const std::uint32_t duration_ms = clock_->active_ms(env_.clock.now());
    run_.stop->store(true);
    if (run_.sound) {
        run_.sound->join();
        run_.sound.reset();
    }
    run_.send_stop();
    const std::uint32_t skipped = run_.handle->dropped;
    run_.handle.reset();
    if (!run_.writer) return video_fail("video writer missing");
    run_.writer->join();
    run_.writer.reset();
    std::expected<media::WriterSummary, media::WriterFailure> result;
    {
        std::lock_guard g(outcome_->lock);
        if (outcome_->crashed || !outcome_->result) return video_fail("video writer crashed");
        result = *outcome_->result;
    }
    if (!result) return video_fail(core::format_core_error(result.error().error));

    core::log_info(core::log_target::kWinGifrec,
                   "video: {}x{}@{} {} frames, {} skipped, audio={}, {} ms", width_, height_, fps_,
                   result->frames, skipped, result->audio, duration_ms);
    VideoRecording out;
    out.still = std::move(still_);
    out.width = width_;
    out.height = height_;
    out.frames = result->frames;
    out.skipped = skipped;
    out.duration_ms = duration_ms;
    out.audio = result->audio;
    out.notice = std::move(notice_);
    return out;
}

}  // namespace

Result<VideoRecording> record_video(VideoEnv& env, const VideoRequest& request) {
    const Rect region = request.area;
    if (region.w < 1 || region.h < 1) return core::fail(CoreError::empty_selection());
    const auto in_w = static_cast<std::uint32_t>(region.w);
    const auto in_h = static_cast<std::uint32_t>(region.h);
    if (std::uint64_t{in_w} * in_h > kVideoMaxPixels)
        return core::fail(CoreError::too_large(in_w, in_h));
    ActiveGuard active;
    VideoRun run(env, request, in_w & ~1u, in_h & ~1u);
    run.start_webcam();
    if ((in_w & ~1u) == 0 || (in_h & ~1u) == 0) return video_fail("video size must be even");
    if (auto started = run.start_sound_and_writer(); !started) return core::fail(started.error());
    run.record_frames();
    return run.finish();
}

}  // namespace zv::desktop
