#pragma once
// The webcam thread "zv-webcam": reads the first camera and keeps only its newest picture,
// mirrored and top-down, in a slot the recorder copies from for every frame.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/camera.h"
#include "zv-media/channel.h"

namespace zv::media {

// How long stopping waits for a camera stuck inside a read.
inline constexpr std::chrono::milliseconds kWebcamStopWait{500};

struct WebcamFrame {
    std::vector<std::uint8_t> pixels;  // BGRA, alpha 255, rows top-down, mirrored
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct WebcamSlot {
    std::mutex lock;
    std::optional<WebcamFrame> frame;
    // The camera stopped delivering on its own (a failed read or the end of its stream), not
    // because it was asked to; set before the failure is logged.
    bool ended = false;
};

using WebcamReply = Reply<bool>;

struct WebcamHandle {
    std::shared_ptr<WebcamSlot> slot;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<bool>> finished;  // set by the thread as its last act
    std::optional<std::thread> thread;
};

// The thread's body: true on the reply once the camera delivers, false after any failure.
void webcam_thread(platform::Camera* camera, std::shared_ptr<WebcamReply::Sender> reply,
                   std::shared_ptr<WebcamSlot> slot, std::shared_ptr<std::atomic<bool>> stop);
std::optional<WebcamFrame> latest_webcam_frame(WebcamSlot& slot);
// Sets the stop flag and waits for the thread up to kWebcamStopWait; a thread still running
// then is let go.
void stop_webcam(WebcamHandle& handle);

// A camera picture as the recorder draws it: rows taken `stride` bytes apart (bottom-up when
// the camera says so), mirrored left to right, alpha 255. None when the buffer is too short.
std::optional<WebcamFrame> webcam_frame_from(const platform::CameraPicture& picture);

}  // namespace zv::media
