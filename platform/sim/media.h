#pragma once
// Stand-ins for the media seams: a sink that records every call (and fails where told), a source
// that plays a scripted list of samples, a sound device that plays sines on the clock, and a
// camera that shows a numbered test picture.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.h"
#include "platform/camera.h"
#include "platform/clock.h"
#include "platform/media.h"

namespace zv::platform::sim {

struct SinkCall {
    enum class Kind : std::uint8_t { AddVideo, AddAudio, Begin, Video, Audio, Finalize };
    Kind kind = Kind::Begin;
    std::uint32_t stream = 0;
    std::int64_t time = 0;
    std::int64_t duration = 0;
    std::size_t size = 0;           // bytes of a frame, samples of a chunk
    std::uint32_t first_pixel = 0;  // B | G << 8 | R << 16 | A << 24 of a frame's first pixel
    VideoTrackSpec video;
    AudioTrackSpec audio;
};

// What a recording sink saw, shared with the test that looks at it.
struct SinkLog {
    mutable std::mutex lock;
    std::vector<std::filesystem::path> created;
    std::vector<SinkCall> calls;
    std::vector<SinkCall> of(SinkCall::Kind kind) const;
};

// Where the recording media fails: the step's name ("create", "add_video", "add_audio", "begin",
// "write_video", "write_audio", "finalize") and the error text. "write_video" and "write_audio"
// fail from their `after`-th call on (0: the first).
struct SinkFailure {
    std::string step;
    std::string text;
    std::size_t after = 0;
};

class RecordingMedia final : public Media {
public:
    RecordingMedia();
    std::shared_ptr<SinkLog> log() const { return m_log; }
    void fail(SinkFailure failure);
    // The next source opened plays these streams and samples (then ends each stream).
    void script_source(std::vector<MediaStreamInfo> streams, std::vector<MediaSample> samples);

    MediaResult<std::unique_ptr<MediaSink>> create_sink(const std::filesystem::path& path) override;
    MediaResult<std::unique_ptr<MediaSource>> open_source(
        const std::filesystem::path& path) override;

private:
    std::shared_ptr<SinkLog> m_log;
    std::shared_ptr<std::vector<SinkFailure>> m_failures;
    std::vector<MediaStreamInfo> m_streams;
    std::vector<MediaSample> m_samples;
};

// A sound endpoint: a sine of `frequency` Hz at `amplitude` (0..1) in the device's format, or
// the failure `open_error`; `fail_after_packets` makes the capture fail after that many packets.
struct SimAudioEndpoint {
    bool present = true;
    std::string open_error = "no such device";
    AudioDeviceFormat format;
    double frequency = 1000.0;
    double amplitude = 0.5;
    std::optional<std::size_t> fail_after_packets;
};

// Packets are made from the clock: whatever time passed since the last poll, in pieces of at
// most 10 ms.
class SimAudio final : public Audio {
public:
    explicit SimAudio(Clock& clock);
    void set_endpoint(AudioEndpoint endpoint, SimAudioEndpoint config);
    MediaResult<std::unique_ptr<AudioStream>> open(AudioEndpoint endpoint) override;

private:
    Clock& m_clock;
    std::mutex m_lock;
    std::map<AudioEndpoint, SimAudioEndpoint> m_endpoints;
};

// The test picture: four coloured quarters (blue, green / red, yellow). Each read waits one frame
// interval in real time, as a camera does.
struct SimCameraConfig {
    bool present = true;
    std::uint32_t width = 640;
    std::uint32_t height = 480;
    std::uint32_t stride = 0;  // 0: width x 4
    bool bottom_up = false;
    std::uint32_t fps = 30;
    // Reads block for good after this many pictures (a camera that freezes).
    std::optional<std::size_t> freeze_after;
    // Reads fail after this many pictures (a camera unplugged or taken by another program).
    std::optional<std::size_t> fail_after;
};

class SimCamera final : public Camera {
public:
    explicit SimCamera(SimCameraConfig config = {}) : m_config(config) {}
    void set_config(SimCameraConfig config) { m_config = config; }
    MediaResult<std::unique_ptr<CameraStream>> open_first() override;
    // The colour of the test picture at (x, y), as B | G << 8 | R << 16.
    static std::uint32_t test_colour(std::uint32_t x, std::uint32_t y, std::uint32_t width,
                                     std::uint32_t height);

private:
    SimCameraConfig m_config;
};

}  // namespace zv::platform::sim
