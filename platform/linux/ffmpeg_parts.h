#pragma once
// What the MP4 reader and writer (ffmpeg_media) and the camera (v4l2_camera) share of FFmpeg:
// owning handles of its objects, its error texts and the steps that open an input and a stream's
// decoder.

#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace zv::platform::linux_os::ffmpeg {

struct InputClose {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsFree {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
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
