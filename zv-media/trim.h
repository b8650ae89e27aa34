#pragma once
// Cutting a recorded MP4 to a time range: every frame inside the range is decoded and encoded
// again with the recording's own stream settings into a new file; 16-bit stereo sound at 48 or
// 44.1 kHz goes along, any other sound is left out.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/media.h"

namespace zv::media {

// The frame rate a trim encodes at: 30 when the file does not say, whole frames per second
// capped at 120, at least 1.
inline constexpr std::uint32_t kTrimDefaultFps = 30;
inline constexpr std::uint32_t kTrimMaxFps = 120;

struct TrimmedVideo {
    std::uint32_t frames = 0;
    bool audio = false;  // sound was written into the new file
};

std::uint32_t trim_frame_rate(std::uint32_t numerator, std::uint32_t denominator);

// Why a trim failed: the step, and the failure's text for the log.
enum class TrimFailure : std::uint8_t {
    Open,           // the source does not open or cannot seek
    NoVideo,        // no video stream, or one without a frame size
    Read,           // reading the source failed
    FrameSize,      // a frame of another size than the stream's
    NoFrameInside,  // no frame inside the range
    Write,          // creating, writing or finishing the new file failed
};

struct TrimError {
    TrimFailure kind = TrimFailure::Write;
    std::string message;

    // The message key the pages show: every failure of the cut itself is "trim.failed".
    std::string_view message_key() const { return "trim.failed"; }
    bool operator==(const TrimError&) const = default;
};

// Writes [start_ms, end_ms) of `source` into `target`.
std::expected<TrimmedVideo, TrimError> trim_video(platform::Media& media,
                                                  const std::filesystem::path& source,
                                                  const std::filesystem::path& target,
                                                  std::uint64_t start_ms, std::uint64_t end_ms);

}  // namespace zv::media
