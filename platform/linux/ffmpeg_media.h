#pragma once
// MP4 files through FFmpeg's libraries: H.264 by libx264, AAC by FFmpeg's own encoder, the MP4
// container by libavformat. The reader opens nothing but MP4 files of H.264 and AAC.

#include <cstdint>
#include <memory>

#include "platform/media.h"

namespace zv::platform::linux_os {

// The largest video picture a source opens (3840 x 2160).
inline constexpr std::uint64_t kMaxSourcePixels = 8'294'400;
// The largest file a source opens (64 GiB).
inline constexpr std::uint64_t kMaxSourceBytes = std::uint64_t{64} << 30;

std::unique_ptr<Media> make_ffmpeg_media();

}  // namespace zv::platform::linux_os
