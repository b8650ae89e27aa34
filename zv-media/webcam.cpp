/*
 * Keeps one shared slot filled with the newest camera picture. The reading loop converts each
 * picture to the drawn form before it takes the slot's lock, so a caller copying the frame waits
 * for no more than a move. The slot and the stop flag are shared by pointer, which lets a reader
 * thread that had to be let go carry on after its handle is gone. Stopping is cooperative: the
 * flag is looked at between reads, not during one.
 */
#include "zv-media/webcam.h"

#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::media {

std::optional<WebcamFrame> webcam_frame_from(const platform::CameraPicture& p) {
    // Worked out in 64 bits, so that a huge width cannot wrap around and slip past the size
    // checks.
    const std::uint64_t row = std::uint64_t{p.width} * 4;
    const std::uint64_t stride = p.stride == 0 ? row : p.stride;
    if (p.width == 0 || p.height == 0 || stride < row) return std::nullopt;
    // The last row needs no padding after it: 2 x 3 pixels with a stride of 12 need 12 * 2 + 8 =
    // 32 bytes, not 36.
    if (p.pixels.size() < stride * (p.height - 1) + row) return std::nullopt;
    WebcamFrame f;
    f.width = p.width;
    f.height = p.height;
    f.pixels.resize(row * p.height);
    for (std::uint32_t j = 0; j < p.height; ++j) {
        // With 3 rows stored bottom-up, output row 0 comes from source row 2.
        const std::uint32_t src_row = p.bottom_up ? p.height - 1 - j : j;
        const std::uint8_t* src = p.pixels.data() + stride * src_row;
        std::uint8_t* dst = f.pixels.data() + row * j;
        for (std::uint32_t k = 0; k < p.width; ++k) {
            const std::uint8_t* s = src + std::uint64_t{p.width - 1 - k} * 4;
            dst[k * 4] = s[0];
            dst[k * 4 + 1] = s[1];
            dst[k * 4 + 2] = s[2];
            dst[k * 4 + 3] = 0xFF;
        }
    }
    return f;
}

// `camera` is a plain pointer that this thread does not own, so it must outlive the thread, even a
// detached one.
void webcam_thread(platform::Camera* camera, std::shared_ptr<WebcamReply::Sender> reply,
                   std::shared_ptr<WebcamSlot> slot, std::shared_ptr<std::atomic<bool>> stop) {
    auto fail = [&](const std::string& text) {
        core::log_warn(core::log_target::kMediaWebcam, "webcam unavailable: {}", text);
        reply->send(false);
    };
    if (!camera) return fail("no camera in this build");
    auto stream = camera->open_first();
    if (!stream) return fail(core::format_core_error(stream.error()));
    reply->send(true);
    // The last frame stays in the slot; `ended` is what tells a frozen picture from a live one.
    auto ended = [&] {
        std::lock_guard g(slot->lock);
        slot->ended = true;
    };
    while (!stop->load()) {
        auto picture = (*stream)->read();
        if (!picture) {
            ended();
            return fail(core::format_core_error(picture.error()));
        }
        if (!*picture) {  // the end of the stream
            ended();
            break;
        }
        auto frame = webcam_frame_from(**picture);
        // A picture that cannot be converted is skipped and the slot keeps its former frame.
        if (!frame) continue;
        std::lock_guard g(slot->lock);
        slot->frame = std::move(*frame);
    }
}

std::optional<WebcamFrame> latest_webcam_frame(WebcamSlot& slot) {
    std::lock_guard g(slot.lock);
    // The copy is made before the guard lets go of the lock, so the reader thread cannot replace
    // the pixels halfway.
    return slot.frame;
}

void stop_webcam(WebcamHandle& handle) {
    if (handle.stop) handle.stop->store(true);
    if (!handle.thread) return;
    // The camera may sit inside a read; give it a moment, then let it end on its own.
    const auto deadline = std::chrono::steady_clock::now() + kWebcamStopWait;
    while (handle.finished && !handle.finished->load() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Without a `finished` flag there is nothing to poll, so the join waits as long as the thread
    // takes.
    if (!handle.finished || handle.finished->load()) {
        handle.thread->join();
    } else {
        core::log_warn(core::log_target::kMediaWebcam, "webcam: thread did not stop; detached");
        handle.thread->detach();
    }
    // Joined or detached by now, as destroying a joinable std::thread would end the program. The
    // empty handle makes a second call return early.
    handle.thread.reset();
}

}  // namespace zv::media
