#pragma once
// The MP4 screen recording, run on the capture service thread from the checks to the tear-down:
// it starts the webcam, sound and writer threads, the recording bar and the input overlay, grabs
// paced frames, composites the webcam picture and the overlay, hands the frames to the writer and
// ends on the length limit, a recording hotkey, the stop flag, Esc, the bar's Stop button, too many
// failed grabs in a row or a failed write.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/audio.h"
#include "platform/camera.h"
#include "platform/clock.h"
#include "platform/display.h"
#include "platform/event_queue.h"
#include "platform/media.h"
#include "zv-desktop/recording.h"
#include "zv-media/channel.h"
#include "zv-media/mp4.h"

namespace zv::desktop {

// 3840 x 2160 is the largest 16:9 region.
inline constexpr std::uint64_t kVideoMaxPixels = 8'294'400;
inline constexpr std::uint32_t kVideoMinFps = 10;
inline constexpr std::uint32_t kVideoMaxFps = 60;
inline constexpr std::uint32_t kVideoMaxSeconds = 3600;
inline constexpr platform::Duration kVideoMaxSleep = std::chrono::milliseconds(8);
inline constexpr platform::Duration kVideoPausedSleep = std::chrono::milliseconds(30);
inline constexpr std::uint32_t kVideoMaxGrabFailures = 150;
// What the user is told when the webcam was asked for: it could not be started (no camera, a busy
// one, no answer in time), or it stopped during the recording.
inline constexpr std::string_view kNoWebcamNotice = "video.noWebcam";
inline constexpr std::string_view kWebcamStoppedNotice = "video.webcamStopped";

// What a video recording runs against. Every reference must outlive the run.
struct VideoEnv {
    platform::Display& display;
    platform::Clock& clock;
    platform::EventQueue& queue;  // the service thread's queue, where hotkeys arrive
    RecordingSurfaces& surfaces;  // the bar and the input overlay
    platform::Media* media = nullptr;
    platform::Audio* audio = nullptr;
    platform::Camera* camera = nullptr;
    ThreadStarter start_thread;  // empty: a named std::thread
    // Real-time waits for the other threads' first answers.
    std::chrono::nanoseconds writer_start_wait = std::chrono::seconds(10);
    std::chrono::nanoseconds webcam_start_wait = std::chrono::seconds(8);
};

// "videoFps" in 10..60; "videoMaxSecs" in 1..3600 (0 counts as 1).
std::uint32_t video_frame_rate(std::uint32_t configured);
std::uint32_t video_max_seconds(std::uint32_t configured);
// (1,000,000 / fps) microseconds.
platform::Duration video_frame_interval(std::uint32_t fps);

// The handle of a running recorder: the writer's channel, the frames in flight and the dropped
// count.
struct RecorderHandle {
    media::WriterChannel::Sender sender;
    platform::Instant start{};
    std::shared_ptr<std::atomic<std::uint32_t>> in_flight;
    std::uint32_t dropped = 0;
};
// Hands a frame to the writer unless four are still in flight or the writer is gone; a frame
// that is not handed over is counted as dropped.
void push_frame(RecorderHandle& handle, std::vector<std::uint8_t> pixels, platform::Instant at);

Result<VideoRecording> record_video(VideoEnv& env, const VideoRequest& request);

}  // namespace zv::desktop
