#pragma once
// What the MP4 reader and writer (ffmpeg_media) and the camera (v4l2_camera) share of FFmpeg:
// owning handles of its objects, its error texts and the steps that open an input and a stream's
// decoder. Everything here needs the loaded library (ffmpeg_library.h).

#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/ffmpeg_library.h"

namespace zv::platform::linux_os::ffmpeg {

struct InputClose {
    void operator()(AVFormatContext* c) const { av().avformat_close_input(&c); }
};
struct CodecFree {
    void operator()(AVCodecContext* c) const { av().avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av().av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av().av_packet_free(&p); }
};
struct SwsFree {
    void operator()(SwsContext* s) const { av().sws_freeContext(s); }
};
using InputPtr = std::unique_ptr<AVFormatContext, InputClose>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using SwsPtr = std::unique_ptr<SwsContext, SwsFree>;

// FFmpeg's text for an error code.
std::string error_text(int code);

// Opens `url` as `format` with the named options; FFmpeg's error code when it cannot.
std::expected<InputPtr, int> open_input(
    const std::string& url, const AVInputFormat* format,
    const std::vector<std::pair<const char*, std::string>>& options);

// Why a stream's decoder could not be opened: none for its codec, no memory, or FFmpeg's error
// code from taking its parameters or opening it.
struct DecoderFailure {
    enum class Kind { NoDecoder, OutOfMemory, Refused };
    Kind kind = Kind::Refused;
    int code = 0;
};

// The opened decoder of `stream`, its packets timed in the stream's time base.
std::expected<CodecPtr, DecoderFailure> open_decoder(const AVStream& stream);

}  // namespace zv::platform::linux_os::ffmpeg
