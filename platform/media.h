#pragma once
// MP4 files of recordings: a sink that encodes timed BGRA frames to H.264 and 16-bit stereo
// sound to AAC, and a source that decodes such a file back into timed frames and sound. Times
// and durations are signed counts of 100-nanosecond units. A failure is a core error whose text
// is the platform's, as the log keeps it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zv-core/error.h"

namespace zv::platform {

template <typename T>
using MediaResult = core::Result<T>;
using MediaStatus = MediaResult<void>;

// One H.264 stream fed with BGRA frames of exactly width x height.
struct VideoTrackSpec {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::uint32_t bit_rate = 0;  // bits per second
    bool operator==(const VideoTrackSpec&) const = default;
};

// One AAC stream fed with signed 16-bit samples, interleaved per channel.
struct AudioTrackSpec {
    std::uint32_t sample_rate = 0;
    std::uint32_t channels = 2;
    std::uint32_t bit_rate = 0;  // bits per second
    bool operator==(const AudioTrackSpec&) const = default;
};

class MediaSink {
public:
    virtual ~MediaSink() = default;
    // Streams are added before `begin`; each answers its index.
    virtual MediaResult<std::uint32_t> add_video(const VideoTrackSpec& spec) = 0;
    virtual MediaResult<std::uint32_t> add_audio(const AudioTrackSpec& spec) = 0;
    virtual MediaStatus begin() = 0;
    // `bgra`: rows top-down, width x 4 bytes each, no gap.
    virtual MediaStatus write_video(std::uint32_t stream, std::span<const std::uint8_t> bgra,
                                    std::int64_t time, std::int64_t duration) = 0;
    virtual MediaStatus write_audio(std::uint32_t stream, std::span<const std::int16_t> samples,
                                    std::int64_t time, std::int64_t duration) = 0;
    // Flushes the encoders and completes the file; nothing is written after it.
    virtual MediaStatus finalize() = 0;
};

struct MediaStreamInfo {
    enum class Kind : std::uint8_t { Video, Audio, Other };
    Kind kind = Kind::Other;
    std::uint32_t width = 0;  // video
    std::uint32_t height = 0;
    std::uint32_t fps_num = 0;  // 0 when the file does not say
    std::uint32_t fps_den = 0;
    std::uint32_t sample_rate = 0;  // audio
    std::uint32_t channels = 0;
};

// One decoded piece of a stream: a BGRA frame (rows top-down) or interleaved 16-bit samples at
// the stream's own rate and channel count.
struct MediaSample {
    std::uint32_t stream = 0;
    std::int64_t time = 0;
    std::int64_t duration = 0;
    bool end_of_stream = false;  // this stream has nothing more; no data comes with it
    std::vector<std::uint8_t> pixels;
    std::vector<std::int16_t> samples;
};

class MediaSource {
public:
    virtual ~MediaSource() = default;
    virtual const std::vector<MediaStreamInfo>& streams() const = 0;
    // Decoding goes on from the last key frame at or before `time`.
    virtual MediaStatus seek(std::int64_t time) = 0;
    // The next sample of any stream. Each stream reports its end once; after every stream has,
    // the answer is none.
    virtual MediaResult<std::optional<MediaSample>> read() = 0;
};

class Media {
public:
    virtual ~Media() = default;
    // A sink writing an MP4 file at `path` (created or replaced).
    virtual MediaResult<std::unique_ptr<MediaSink>> create_sink(
        const std::filesystem::path& path) = 0;
    // A source over an MP4 file that holds only H.264 video and AAC sound.
    virtual MediaResult<std::unique_ptr<MediaSource>> open_source(
        const std::filesystem::path& path) = 0;
};

}  // namespace zv::platform
