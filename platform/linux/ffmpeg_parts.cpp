/*
 * Wraps FFmpeg's open sequences so that callers receive either an owning handle or the reason for
 * failure, with everything acquired along the way released on each early return.
 */
#include "platform/linux/ffmpeg_parts.h"

namespace zv::platform::linux_os::ffmpeg {

std::string error_text(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av().av_strerror(code, buf, sizeof buf);
    return buf;
}

std::expected<InputPtr, int> open_input(
    const std::string& url, const AVInputFormat* format,
    const std::vector<std::pair<const char*, std::string>>& options) {
    AVDictionary* dict = nullptr;
    // The dictionary copies each name and value, so the caller's strings need not outlive this
    // call.
    for (const auto& [name, value] : options) av().av_dict_set(&dict, name, value.c_str(), 0);
    AVFormatContext* raw = nullptr;
    const int r = av().avformat_open_input(&raw, url.c_str(), format, &dict);
    // The open leaves the options it did not consume in the dictionary, so it is freed before the
    // result is checked, on success and failure alike.
    av().av_dict_free(&dict);
    if (r < 0) return std::unexpected(r);
    return InputPtr(raw);
}

std::expected<CodecPtr, DecoderFailure> open_decoder(const AVStream& stream) {
    const AVCodecParameters* par = stream.codecpar;
    const AVCodec* codec = av().avcodec_find_decoder(par->codec_id);
    if (!codec) return std::unexpected(DecoderFailure{DecoderFailure::Kind::NoDecoder});
    CodecPtr ctx(av().avcodec_alloc_context3(codec));
    if (!ctx) return std::unexpected(DecoderFailure{DecoderFailure::Kind::OutOfMemory});
    if (const int r = av().avcodec_parameters_to_context(ctx.get(), par); r < 0)
        return std::unexpected(DecoderFailure{DecoderFailure::Kind::Refused, r});
    // Set before the decoder is opened, so that it can interpret packet timestamps.
    ctx->pkt_timebase = stream.time_base;
    if (const int r = av().avcodec_open2(ctx.get(), codec, nullptr); r < 0)
        return std::unexpected(DecoderFailure{DecoderFailure::Kind::Refused, r});
    return ctx;
}

}  // namespace zv::platform::linux_os::ffmpeg
