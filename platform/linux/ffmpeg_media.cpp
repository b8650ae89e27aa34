/*
 * Writes and reads MP4 files with H.264 video and AAC sound through FFmpeg, counting time in
 * 100-nanosecond units at its interface. A sink must get its streams first, then `begin`, the
 * samples and `finalize`; flags refuse calls out of that order. Each write converts the raw
 * samples to the encoder's format, and `encode` moves the finished packets to the muxer. A source
 * runs the other way: `read` takes packets from the file, `receive` decodes and converts them into
 * a queue, and `read` hands that out one sample at a time.
 */
#include "platform/linux/ffmpeg_media.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <system_error>

#include "platform/linux/ffmpeg_parts.h"

namespace zv::platform::linux_os {
namespace {

namespace fs = std::filesystem;

// Leaves the calling function with the failed status, so it fits only functions that return the
// same type. The expression is evaluated once, and the do/while makes the macro a single
// statement.
#define ZV_MEDIA_TRY(expr)                                            \
    do {                                                              \
        if (auto zv_media_r = (expr); !zv_media_r) return zv_media_r; \
    } while (0)

// Recording times count 100-nanosecond units.
constexpr AVRational kTicks{1, 10'000'000};
// Common frame rates fall on whole numbers here: a frame lasts 1,500 units at 60 fps and 3,000 at
// 30 fps.
constexpr AVRational kVideoTimeBase{1, 90'000};
// The encoder's own key-frame interval (frames). Screen content costs little in the frames between
// key frames and much in a key frame: one every two seconds made files half again as large at the
// same bit rate. A trim or seek decodes from the key frame before its time, at most this many
// frames (4 s at 60 fps).
constexpr int kKeyFrameInterval = 250;

std::string av_text(int code) { return fmt::format("{} ({})", ffmpeg::error_text(code), code); }
std::unexpected<core::CoreError> av_fail(std::string_view what, int code) {
    return core::fail_text(fmt::format("{}: {}", what, av_text(code)));
}

using ffmpeg::av;
struct SwrFree {
    // swr_free wants the address of the pointer so that it can null it; here that is the local
    // copy, which is enough because the unique_ptr is letting go of it.
    void operator()(SwrContext* s) const { av().swr_free(&s); }
};
using ffmpeg::CodecPtr;
using ffmpeg::FramePtr;
using ffmpeg::PacketPtr;
using ffmpeg::SwsPtr;
using SwrPtr = std::unique_ptr<SwrContext, SwrFree>;

// ---- the sink -----------------------------------------------------------------------------------

class FfmpegSink final : public MediaSink {
public:
    // Takes ownership of `fmt`. A failed packet allocation shows up in `add_video`, which has to
    // succeed before `begin` can.
    explicit FfmpegSink(AVFormatContext* fmt) : m_fmt(fmt), m_packet(av().av_packet_alloc()) {}
    // An abandoned sink closes its file without a trailer. After a good `finalize` the file is
    // already closed and m_opened is false. The file handle hangs on the context, so it is closed
    // before the context is freed.
    ~FfmpegSink() override {
        if (m_fmt) {
            if (m_opened) av().avio_closep(&m_fmt->pb);
            av().avformat_free_context(m_fmt);
        }
    }

    MediaResult<std::uint32_t> add_video(const VideoTrackSpec& spec) override {
        if (m_begun || m_video) return core::fail_text("video stream: already set up");
        // 4:2:0 video keeps one colour sample for each 2 by 2 block, so an odd width or height
        // would leave half a block at the edge.
        if (spec.width == 0 || spec.height == 0 || spec.width % 2 || spec.height % 2)
            return core::fail_text("video stream: the frame size must be even and not empty");
        const AVCodec* codec = av().avcodec_find_encoder_by_name("libx264");
        if (!codec) return core::fail_text("H.264 encoder (libx264) not available");
        CodecPtr ctx(av().avcodec_alloc_context3(codec));
        if (!ctx || !m_packet) return core::fail_text("video stream: out of memory");
        // A nominal rate for the encoder, with 0 taken as 1 and 1,000 as 240. The times of the
        // frames come from `write_video`, so uneven spacing is kept.
        const int fps = static_cast<int>(std::clamp<std::uint32_t>(spec.fps, 1, 240));
        ctx->width = static_cast<int>(spec.width);
        ctx->height = static_cast<int>(spec.height);
        ctx->pix_fmt = AV_PIX_FMT_YUV420P;
        ctx->time_base = kVideoTimeBase;
        ctx->framerate = AVRational{fps, 1};
        ctx->sample_aspect_ratio = AVRational{1, 1};
        ctx->bit_rate = spec.bit_rate;
        ctx->gop_size = kKeyFrameInterval;
        // As many encoding threads as the encoder chooses for the cores (the codec context's
        // default is one).
        ctx->thread_count = 0;
        // B-frames as the preset has them (up to three): on screen content, where most of a
        // frame stays put, they cost next to nothing, and without them files came out a third
        // larger at the same bit rate. Every frame keeps its own time; the muxer writes the
        // decoding order and an edit list, so that the first frame still shows at time zero.
        ctx->max_b_frames = 3;
        ctx->field_order = AV_FIELD_PROGRESSIVE;
        // MP4 keeps the codec's parameter sets in the file header, not in front of key frames. The
        // flag must be set before the encoder is opened, since opening produces that data.
        if (m_fmt->oformat->flags & AVFMT_GLOBALHEADER) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        // An option of the encoder itself, not of the general context, and read when it is opened:
        // setting it after avcodec_open2 would be too late.
        av().av_opt_set(ctx->priv_data, "preset", "veryfast", 0);
        if (int r = av().avcodec_open2(ctx.get(), codec, nullptr); r < 0)
            return av_fail("video encoder", r);
        AVStream* st = av().avformat_new_stream(m_fmt, nullptr);
        if (!st) return core::fail_text("video stream: out of memory");
        if (int r = av().avcodec_parameters_from_context(st->codecpar, ctx.get()); r < 0)
            return av_fail("video stream", r);
        st->time_base = ctx->time_base;
        st->avg_frame_rate = ctx->framerate;
        // The chroma planes are the only ones scaled (to half size each way): a bicubic filter
        // keeps the colour of thin lines and text edges that a bilinear one smears.
        m_sws.reset(av().sws_getContext(ctx->width, ctx->height, AV_PIX_FMT_BGRA, ctx->width,
                                        ctx->height, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr,
                                        nullptr, nullptr));
        m_vframe.reset(av().av_frame_alloc());
        if (!m_sws || !m_vframe) return core::fail_text("video stream: out of memory");
        // av_frame_get_buffer works out the plane sizes from these three fields, so they have to
        // be filled in first.
        m_vframe->format = ctx->pix_fmt;
        m_vframe->width = ctx->width;
        m_vframe->height = ctx->height;
        if (int r = av().av_frame_get_buffer(m_vframe.get(), 0); r < 0)
            return av_fail("video frame", r);
        // The encoder becomes a member only after each step has worked, so a failed call leaves
        // m_video empty and `begin` refuses to start.
        m_video = std::move(ctx);
        m_video_stream = st;
        m_width = spec.width;
        m_height = spec.height;
        return static_cast<std::uint32_t>(st->index);
    }

    MediaResult<std::uint32_t> add_audio(const AudioTrackSpec& spec) override {
        if (m_begun || m_audio) return core::fail_text("audio stream: already set up");
        // `encode_audio` splits the samples into exactly two planes, so other channel counts are
        // refused here.
        if (spec.sample_rate == 0 || spec.channels != 2)
            return core::fail_text("audio stream: 16-bit stereo is needed");
        const AVCodec* codec = av().avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!codec) return core::fail_text("AAC encoder not available");
        CodecPtr ctx(av().avcodec_alloc_context3(codec));
        if (!ctx) return core::fail_text("audio stream: out of memory");
        // Planar 32-bit float, the format FFmpeg's own AAC encoder takes; `encode_audio` converts
        // to it.
        ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
        ctx->sample_rate = static_cast<int>(spec.sample_rate);
        av().av_channel_layout_default(&ctx->ch_layout, 2);
        ctx->bit_rate = spec.bit_rate;
        // One unit is one sample per channel, which lets `encode_audio` advance the time by simply
        // adding the number of samples it wrote.
        ctx->time_base = AVRational{1, ctx->sample_rate};
        if (m_fmt->oformat->flags & AVFMT_GLOBALHEADER) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (int r = av().avcodec_open2(ctx.get(), codec, nullptr); r < 0)
            return av_fail("audio encoder", r);
        AVStream* st = av().avformat_new_stream(m_fmt, nullptr);
        if (!st) return core::fail_text("audio stream: out of memory");
        if (int r = av().avcodec_parameters_from_context(st->codecpar, ctx.get()); r < 0)
            return av_fail("audio stream", r);
        st->time_base = ctx->time_base;
        // Only the empty frame is made here. `encode_audio` gives it a new buffer each time,
        // because the last frame may be shorter.
        m_aframe.reset(av().av_frame_alloc());
        if (!m_aframe) return core::fail_text("audio stream: out of memory");
        m_audio = std::move(ctx);
        m_audio_stream = st;
        return static_cast<std::uint32_t>(st->index);
    }

    // The header describes the streams, so they must all be added before this; later calls to
    // `add_video` and `add_audio` are refused.
    MediaStatus begin() override {
        if (m_begun) return core::fail_text("begin: already writing");
        if (!m_video) return core::fail_text("begin: no video stream");
        if (int r = av().avio_open(&m_fmt->pb, m_fmt->url, AVIO_FLAG_WRITE); r < 0)
            return av_fail("open", r);
        // Set before the header is written, so that the destructor still closes the file when the
        // header fails.
        m_opened = true;
        if (int r = av().avformat_write_header(m_fmt, nullptr); r < 0) return av_fail("header", r);
        m_begun = true;
        return {};
    }

    MediaStatus write_video(std::uint32_t stream, std::span<const std::uint8_t> bgra,
                            std::int64_t time, std::int64_t) override {
        if (!m_begun || m_finalized || !m_video_stream ||
            stream != static_cast<std::uint32_t>(m_video_stream->index))
            return core::fail_text("video sample: no such stream");
        // Rows must be packed without padding: 1920 by 1080 needs exactly 8,294,400 bytes. The
        // product is taken in 64 bits so that a large size cannot wrap round.
        if (bgra.size() != std::uint64_t{m_width} * m_height * 4)
            return core::fail_text("video sample: wrong size");
        // The encoder may still hold the last picture, since B-frames make it wait for later ones.
        // This gives the frame a new buffer if the old one is shared; otherwise the scaler would
        // draw over a picture not yet encoded.
        if (int r = av().av_frame_make_writable(m_vframe.get()); r < 0)
            return av_fail("video frame", r);
        const std::uint8_t* src[1] = {bgra.data()};
        const int stride[1] = {static_cast<int>(m_width * 4)};
        av().sws_scale(m_sws.get(), src, stride, 0, static_cast<int>(m_height), m_vframe->data,
                       m_vframe->linesize);
        std::int64_t pts = av().av_rescale_q(time, kTicks, kVideoTimeBase);
        // The encoder needs strictly rising times, but rounding can make two equal: 0 and 50 ticks
        // both become 0 in units of 1/90,000 s, so the second frame gets 1. A time that goes
        // backwards is moved up in the same way.
        if (m_last_video_pts && pts <= *m_last_video_pts) pts = *m_last_video_pts + 1;
        m_last_video_pts = pts;
        m_vframe->pts = pts;
        return encode(m_video.get(), m_video_stream, m_vframe.get());
    }

    // Collects chunks of any length and encodes them in frames of the encoder's size; the rest
    // waits for the next call or `finalize`. With frames of 1,024, a chunk of 2,500 samples per
    // channel gives two frames and leaves 452.
    MediaStatus write_audio(std::uint32_t stream, std::span<const std::int16_t> samples,
                            std::int64_t time, std::int64_t) override {
        if (!m_begun || m_finalized || !m_audio_stream ||
            stream != static_cast<std::uint32_t>(m_audio_stream->index))
            return core::fail_text("audio sample: no such stream");
        // The chunk's time counts only when nothing is waiting. Otherwise its samples are joined
        // to those waiting, and the running sample count gives their time.
        if (m_pending.empty()) {
            // A chunk after a gap starts where its own time says, never before what was written.
            const std::int64_t at = av().av_rescale_q(time, kTicks, m_audio->time_base);
            // At 48,000 Hz a chunk at 1,000,000 ticks (0.1 s) starts at 4,800. If 1,024 samples
            // were written before, the times between are skipped, not filled with silence.
            m_next_audio_pts = std::max(m_next_audio_pts, at);
        }
        m_pending.insert(m_pending.end(), samples.begin(), samples.end());
        // An encoder without a fixed frame size reports 0; at least 1 keeps the loop below moving
        // forward.
        const auto frame_size = static_cast<std::size_t>(std::max(m_audio->frame_size, 1));
        std::size_t used = 0;
        // Sizes here count single values, two for each moment of stereo sound, hence the factor of
        // two.
        while (m_pending.size() - used >= frame_size * 2) {
            ZV_MEDIA_TRY(encode_audio(m_pending.data() + used, frame_size));
            used += frame_size * 2;
        }
        // Removed once after the loop, not after each frame, so the remaining samples are moved
        // only one time.
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(used));
        return {};
    }

    // Order matters: the waiting samples, then what both encoders still hold, then the trailer,
    // then the close. Without the trailer the MP4 has no index and players cannot open it.
    MediaStatus finalize() override {
        if (!m_begun || m_finalized) return core::fail_text("finalize: not writing");
        // Set before the work, so a failed attempt cannot be repeated and no samples are accepted
        // after it.
        m_finalized = true;
        if (m_audio) {
            if (!m_pending.empty()) {
                // The AAC encoder accepts a frame shorter than its frame size only as the last
                // one, so this must come just before the flush.
                ZV_MEDIA_TRY(encode_audio(m_pending.data(), m_pending.size() / 2));
                m_pending.clear();
            }
            ZV_MEDIA_TRY(encode(m_audio.get(), m_audio_stream, nullptr));
        }
        ZV_MEDIA_TRY(encode(m_video.get(), m_video_stream, nullptr));
        if (int r = av().av_write_trailer(m_fmt); r < 0) return av_fail("finalize", r);
        // Closing writes out what is still buffered, so a full disk may show only here; that is
        // why its result is checked.
        if (int r = av().avio_closep(&m_fmt->pb); r < 0) return av_fail("close", r);
        m_opened = false;
        return {};
    }

private:
    // Splits interleaved 16-bit stereo into two float planes and encodes them as one frame.
    // `frames` counts samples per channel, so twice as many values are read.
    MediaStatus encode_audio(const std::int16_t* interleaved, std::size_t frames) {
        AVFrame* f = m_aframe.get();
        // Clears all fields of the frame as well as its buffer, which is why format, rate, length
        // and layout are set again each time. An encoder that still uses the old buffer has its
        // own reference to it.
        av().av_frame_unref(f);
        f->format = AV_SAMPLE_FMT_FLTP;
        f->sample_rate = m_audio->sample_rate;
        f->nb_samples = static_cast<int>(frames);
        if (int r = av().av_channel_layout_copy(&f->ch_layout, &m_audio->ch_layout); r < 0)
            return av_fail("audio frame", r);
        if (int r = av().av_frame_get_buffer(f, 0); r < 0) return av_fail("audio frame", r);
        auto* left = reinterpret_cast<float*>(f->data[0]);
        auto* right = reinterpret_cast<float*>(f->data[1]);
        for (std::size_t i = 0; i < frames; ++i) {
            // Brings the values into -1 to 1: -32768 becomes -1, 16384 becomes 0.5, and 32767
            // stays just under 1.
            left[i] = static_cast<float>(interleaved[2 * i]) / 32768.0f;
            right[i] = static_cast<float>(interleaved[2 * i + 1]) / 32768.0f;
        }
        f->pts = m_next_audio_pts;
        m_next_audio_pts += static_cast<std::int64_t>(frames);
        return encode(m_audio.get(), m_audio_stream, f);
    }

    // Sends one frame and writes every packet that is ready, which may be none or several. A null
    // frame starts the final drain, after which this encoder takes no more frames.
    MediaStatus encode(AVCodecContext* ctx, AVStream* st, const AVFrame* frame) {
        if (int r = av().avcodec_send_frame(ctx, frame); r < 0) return av_fail("encode", r);
        for (;;) {
            const int r = av().avcodec_receive_packet(ctx, m_packet.get());
            // EAGAIN means the encoder wants more input, EOF that the drain is complete. Emptying
            // it on each call leaves room for the next frame.
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
            if (r < 0) return av_fail("encode", r);
            // The muxer may replace the stream's time base when it writes the header, so the times
            // are converted even though both were set alike.
            av().av_packet_rescale_ts(m_packet.get(), ctx->time_base, st->time_base);
            m_packet->stream_index = st->index;
            // Takes over the packet's data and leaves it blank, so m_packet can be used again
            // without an unref. Packets may be held back here to put sound and video in time
            // order.
            if (int w = av().av_interleaved_write_frame(m_fmt, m_packet.get()); w < 0)
                return av_fail("write", w);
        }
    }

    AVFormatContext* m_fmt = nullptr;
    PacketPtr m_packet;
    bool m_opened = false;
    bool m_begun = false;
    bool m_finalized = false;
    CodecPtr m_video;
    // Belongs to m_fmt and is freed with it; the same goes for m_audio_stream.
    AVStream* m_video_stream = nullptr;
    SwsPtr m_sws;
    FramePtr m_vframe;
    std::uint32_t m_width = 0;
    std::uint32_t m_height = 0;
    // Empty until the first frame, so that a first time of 0 is not mistaken for a repeated one.
    std::optional<std::int64_t> m_last_video_pts;
    CodecPtr m_audio;
    AVStream* m_audio_stream = nullptr;
    FramePtr m_aframe;
    // Interleaved left and right values; after a successful `write_audio` less than one encoder
    // frame is left.
    std::vector<std::int16_t> m_pending;
    // Where the next sound frame starts, in samples per channel.
    std::int64_t m_next_audio_pts = 0;
};

// ---- the source ---------------------------------------------------------------------------------

class FfmpegSource final : public MediaSource {
public:
    // Each stream of the file has one, including those that are not decoded, whose `ctx` stays
    // null. The index in m_decoders is thus FFmpeg's stream index.
    struct Decoder {
        CodecPtr ctx;
        AVStream* stream = nullptr;
        bool ended = false;     // flushed and drained
        bool reported = false;  // its end went out
    };

    // Checks file size, picture size and sound format before any decoder is opened for that
    // stream. An error on the way frees whatever was set up, since the half-built source owns it.
    static MediaResult<std::unique_ptr<MediaSource>> open(const fs::path& path) {
        std::error_code ec;
        const auto size = fs::file_size(path, ec);
        if (ec) return core::fail_text(fmt::format("open: {}", ec.message()));
        if (size > kMaxSourceBytes) return core::fail_text("open: the file is too large");
        // The constructor is private, which make_unique cannot reach.
        auto src = std::unique_ptr<FfmpegSource>(new FfmpegSource());
        // Only what the recorder writes is opened: the MP4 demuxer over a plain file, with H.264
        // and AAC decoders.
        auto input = ffmpeg::open_input("file:" + path.string(), av().av_find_input_format("mp4"),
                                        {{"format_whitelist", "mov,mp4,m4a,3gp,3g2,mj2"},
                                         {"protocol_whitelist", "file"},
                                         {"codec_whitelist", "h264,aac"}});
        if (!input) return av_fail("open", input.error());
        src->m_fmt = std::move(*input);
        AVFormatContext* raw = src->m_fmt.get();
        raw->codec_whitelist = av().av_strdup("h264,aac");
        if (int r = av().avformat_find_stream_info(raw, nullptr); r < 0)
            return av_fail("streams", r);
        for (unsigned i = 0; i < raw->nb_streams; ++i) {
            AVStream* st = raw->streams[i];
            MediaStreamInfo info;
            Decoder dec;
            dec.stream = st;
            const AVCodecParameters* par = st->codecpar;
            const bool video =
                par->codec_type == AVMEDIA_TYPE_VIDEO && par->codec_id == AV_CODEC_ID_H264;
            const bool audio =
                par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id == AV_CODEC_ID_AAC;
            if (video) {
                // The sign is checked before the casts, and the product is taken in 64 bits so
                // that it cannot overflow ahead of the comparison.
                if (par->width <= 0 || par->height <= 0 ||
                    std::uint64_t(par->width) * std::uint64_t(par->height) > kMaxSourcePixels)
                    return core::fail_text("open: the video picture is too large");
                info.kind = MediaStreamInfo::Kind::Video;
                info.width = static_cast<std::uint32_t>(par->width);
                info.height = static_cast<std::uint32_t>(par->height);
                // The average rate is preferred and FFmpeg's guessed base rate is the fallback.
                // With neither, the fields keep their defaults.
                const AVRational rate =
                    st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
                if (rate.num > 0 && rate.den > 0) {
                    info.fps_num = static_cast<std::uint32_t>(rate.num);
                    info.fps_den = static_cast<std::uint32_t>(rate.den);
                }
            } else if (audio) {
                if (par->sample_rate <= 0 || par->sample_rate > 384'000 ||
                    par->ch_layout.nb_channels <= 0 || par->ch_layout.nb_channels > 8)
                    return core::fail_text("open: unusable sound stream");
                info.kind = MediaStreamInfo::Kind::Audio;
                info.sample_rate = static_cast<std::uint32_t>(par->sample_rate);
                info.channels = static_cast<std::uint32_t>(par->ch_layout.nb_channels);
            }
            if (video || audio) {
                auto decoder = ffmpeg::open_decoder(*st);
                if (!decoder) {
                    using Kind = ffmpeg::DecoderFailure::Kind;
                    const ffmpeg::DecoderFailure why = decoder.error();
                    if (why.kind == Kind::NoDecoder) return core::fail_text("open: no decoder");
                    if (why.kind == Kind::OutOfMemory)
                        return core::fail_text("open: out of memory");
                    return av_fail("decoder", why.code);
                }
                dec.ctx = std::move(*decoder);
            } else {
                // The demuxer drops this stream's packets. Marked as ended and reported, it sends
                // no end sample and does not keep `read` from finishing.
                st->discard = AVDISCARD_ALL;
                dec.ended = dec.reported = true;
            }
            // Filled in step with m_decoders, so one index serves both lists and the samples'
            // `stream`.
            src->m_info.push_back(info);
            src->m_decoders.push_back(std::move(dec));
        }
        src->m_packet.reset(av().av_packet_alloc());
        src->m_frame.reset(av().av_frame_alloc());
        if (!src->m_packet || !src->m_frame) return core::fail_text("open: out of memory");
        return std::unique_ptr<MediaSource>(std::move(src));
    }

    const std::vector<MediaStreamInfo>& streams() const override { return m_info; }

    // Lands on a key frame at or before the time where there is one, so the next samples can be
    // earlier than asked and the caller has to skip them.
    MediaStatus seek(std::int64_t time) override {
        // Without a chosen stream (-1) FFmpeg seeks in microseconds, each 10 ticks: 25,000,000
        // ticks become 2,500,000. A negative time is taken as 0.
        const std::int64_t us = std::max<std::int64_t>(time, 0) / 10;
        if (int r = av().av_seek_frame(m_fmt.get(), -1, us, AVSEEK_FLAG_BACKWARD); r < 0)
            return av_fail("seek", r);
        for (auto& d : m_decoders) {
            // A skipped stream keeps its ended and reported marks; clearing them would make `read`
            // announce an end for it.
            if (!d.ctx) continue;
            // Drops pictures from the old position and lets a decoder that was already drained
            // take packets again.
            av().avcodec_flush_buffers(d.ctx.get());
            d.ended = d.reported = false;
        }
        // Samples decoded before the seek must not come out after it. Clearing m_input_done below
        // lets reading go on even after the end of the file.
        m_out.clear();
        m_input_done = false;
        return {};
    }

    // Each turn tries the queue first, then an end still to be announced, then the final drain,
    // and only then reads another packet. Once all ends are out, each further call gives nullopt
    // until a seek.
    MediaResult<std::optional<MediaSample>> read() override {
        for (;;) {
            if (!m_out.empty()) {
                MediaSample s = std::move(m_out.front());
                m_out.pop_front();
                return s;
            }
            bool all_reported = true;
            for (std::size_t i = 0; i < m_decoders.size(); ++i) {
                auto& d = m_decoders[i];
                // Reached only with an empty queue, so a stream's end follows its last sample. One
                // end goes out per call.
                if (d.ended && !d.reported) {
                    d.reported = true;
                    MediaSample end;
                    end.stream = static_cast<std::uint32_t>(i);
                    end.end_of_stream = true;
                    return end;
                }
                all_reported = all_reported && d.reported;
            }
            // Also true at once for a file without any stream we decode.
            if (all_reported) return std::nullopt;
            if (m_input_done) {
                // Drain what the decoders still hold.
                for (std::size_t i = 0; i < m_decoders.size(); ++i) {
                    auto& d = m_decoders[i];
                    if (d.ended) continue;
                    // The null packet has been sent, so this runs until the decoder has nothing
                    // left; the samples wait in the queue for the next turn of the loop.
                    if (auto r = receive(i); !r) return std::unexpected(r.error());
                    d.ended = true;
                }
                continue;
            }
            const int r = av().av_read_frame(m_fmt.get(), m_packet.get());
            if (r == AVERROR_EOF) {
                m_input_done = true;
                // A null packet tells a decoder that no more will come, so that it releases the
                // pictures it kept back for reordering.
                for (auto& d : m_decoders)
                    if (d.ctx && !d.ended) av().avcodec_send_packet(d.ctx.get(), nullptr);
                continue;
            }
            if (r < 0) return av_fail("read", r);
            const auto index = static_cast<std::size_t>(m_packet->stream_index);
            if (index < m_decoders.size() && m_decoders[index].ctx && !m_decoders[index].ended) {
                const int s = av().avcodec_send_packet(m_decoders[index].ctx.get(), m_packet.get());
                // The decoder keeps its own reference to the data, so ours can be dropped before
                // the result is checked, on success and failure alike.
                av().av_packet_unref(m_packet.get());
                if (s < 0 && s != AVERROR(EAGAIN)) return av_fail("decode", s);
                // Emptied after each packet, so that the decoder has room for the next one.
                if (auto got = receive(index); !got) return std::unexpected(got.error());
            } else {
                av().av_packet_unref(m_packet.get());
            }
        }
    }

private:
    FfmpegSource() = default;

    // Moves every frame the decoder has ready into m_out, converted. No frame is not an error: a
    // decoder often needs several packets before the first picture.
    MediaStatus receive(std::size_t index) {
        auto& d = m_decoders[index];
        for (;;) {
            const int r = av().avcodec_receive_frame(d.ctx.get(), m_frame.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
            if (r < 0) return av_fail("decode", r);
            MediaSample s;
            s.stream = static_cast<std::uint32_t>(index);
            // FFmpeg's best guess comes first, then the frame's own time, then 0 when neither is
            // known.
            std::int64_t ts = m_frame->best_effort_timestamp;
            if (ts == AV_NOPTS_VALUE) ts = m_frame->pts == AV_NOPTS_VALUE ? 0 : m_frame->pts;
            // From the stream's units to ticks: 3,000 in units of 1/90,000 s is 333,333.
            s.time = av().av_rescale_q(ts, d.stream->time_base, kTicks);
            const bool ok = d.ctx->codec_type == AVMEDIA_TYPE_VIDEO ? to_bgra(s) : to_pcm(d, s);
            av().av_frame_unref(m_frame.get());
            if (!ok) return core::fail_text("decode: conversion failed");
            m_out.push_back(std::move(s));
        }
    }

    // The size is checked again here because it belongs to the decoded frame, which may differ
    // from what the file header said in `open`.
    bool to_bgra(MediaSample& s) {
        const AVFrame* f = m_frame.get();
        if (f->width <= 0 || f->height <= 0 ||
            std::uint64_t(f->width) * std::uint64_t(f->height) > kMaxSourcePixels)
            return false;
        // The call either returns the old context or frees it and makes a new one. The pointer
        // must be released first, or reset would free it a second time.
        m_sws.reset(av().sws_getCachedContext(
            m_sws.release(), f->width, f->height, static_cast<AVPixelFormat>(f->format), f->width,
            f->height, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr));
        if (!m_sws) return false;
        // The scaler writes whole vector blocks, past the end of a row whose width is not a
        // multiple of its block (32 bytes after the last row of a 600-pixel picture): it writes
        // into a padded frame of FFmpeg's own, and the rows are copied out from there.
        if (!m_bgra || m_bgra->width != f->width || m_bgra->height != f->height) {
            m_bgra.reset(av().av_frame_alloc());
            if (!m_bgra) return false;
            m_bgra->format = AV_PIX_FMT_BGRA;
            m_bgra->width = f->width;
            m_bgra->height = f->height;
            if (av().av_frame_get_buffer(m_bgra.get(), 0) < 0) {
                m_bgra.reset();
                return false;
            }
        }
        // The scaler returns the number of rows it wrote; fewer than the full height counts as a
        // failure.
        if (av().sws_scale(m_sws.get(), f->data, f->linesize, 0, f->height, m_bgra->data,
                           m_bgra->linesize) != f->height)
            return false;
        // The result has no padding: a row 600 pixels wide takes 2,400 bytes, though the frame's
        // own rows may be longer.
        const int row = f->width * 4;
        s.pixels.resize(std::size_t(row) * f->height);
        av().av_image_copy_plane(s.pixels.data(), row, m_bgra->data[0], m_bgra->linesize[0], row,
                                 f->height);
        const AVRational rate = m_decoders[s.stream].stream->avg_frame_rate;
        // One frame at the average rate, so the fraction is turned over: 30/1 gives 1/30 s, or
        // 333,333 ticks. An unknown rate gives 0.
        s.duration =
            rate.num > 0 ? av().av_rescale_q(1, AVRational{rate.den, rate.num}, kTicks) : 0;
        return true;
    }

    // Rate and channel layout are the same on both sides; only the sample format changes, to
    // interleaved 16-bit.
    bool to_pcm(Decoder& d, MediaSample& s) {
        const AVFrame* f = m_frame.get();
        // One converter is kept and rebuilt when a frame of another sound stream arrives, since
        // the streams may differ in rate or layout.
        if (!m_swr || m_swr_index != s.stream) {
            SwrContext* raw = nullptr;
            AVChannelLayout layout{};
            if (av().av_channel_layout_copy(&layout, &f->ch_layout) < 0) return false;
            const int made = av().swr_alloc_set_opts2(
                &raw, &layout, AV_SAMPLE_FMT_S16, f->sample_rate, &layout,
                static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr);
            // The converter has its own copy of the layout, so this one is released whether or not
            // the call worked.
            av().av_channel_layout_uninit(&layout);
            if (made < 0) return false;
            m_swr.reset(raw);
            if (av().swr_init(raw) < 0) return false;
            m_swr_index = s.stream;
        }
        const int channels = f->ch_layout.nb_channels;
        if (channels <= 0 || f->nb_samples < 0) return false;
        // Room for all channels, while the counts given to swr_convert are per channel.
        s.samples.resize(std::size_t(f->nb_samples) * channels);
        auto* out = reinterpret_cast<std::uint8_t*>(s.samples.data());
        const int got =
            av().swr_convert(m_swr.get(), &out, f->nb_samples,
                             const_cast<const std::uint8_t**>(f->extended_data), f->nb_samples);
        if (got < 0) return false;
        // Cut to what was really written, so that no zeros are left at the end.
        s.samples.resize(std::size_t(got) * channels);
        // 1,024 samples at 48,000 Hz give 213,333 ticks. The rate is kept at 1 or more to avoid a
        // zero denominator.
        s.duration = av().av_rescale_q(got, AVRational{1, std::max(f->sample_rate, 1)}, kTicks);
        (void)d;
        return true;
    }

    ffmpeg::InputPtr m_fmt;
    std::vector<MediaStreamInfo> m_info;
    std::vector<Decoder> m_decoders;
    PacketPtr m_packet;
    FramePtr m_frame;
    FramePtr m_bgra;  // the scaler's output, with FFmpeg's row alignment and padding
    SwsPtr m_sws;
    SwrPtr m_swr;
    std::uint32_t m_swr_index = 0;
    // Decoded samples not yet handed out; a single packet or the final drain can add several.
    std::deque<MediaSample> m_out;
    bool m_input_done = false;
};

// FFmpeg is loaded by the first sink or source.
class FfmpegMedia final : public Media {
public:
    // Prepares the muxer in memory; the file itself is opened in `begin`. The library check has to
    // come first because `av` does not check.
    MediaResult<std::unique_ptr<MediaSink>> create_sink(const fs::path& path) override {
        if (const auto& library = ffmpeg::media_library(); !library)
            return core::fail(library.error());
        AVFormatContext* fmt = nullptr;
        // With the prefix FFmpeg takes the rest as a plain path; a colon in the name could
        // otherwise be read as the end of a protocol name.
        const std::string url = "file:" + path.string();
        // The format is named outright, so the path's extension does not choose it.
        if (int r = av().avformat_alloc_output_context2(&fmt, nullptr, "mp4", url.c_str());
            r < 0 || !fmt)
            return av_fail("sink writer", r < 0 ? r : AVERROR(ENOMEM));
        // The sink owns the context from here on and frees it.
        return std::unique_ptr<MediaSink>(std::make_unique<FfmpegSink>(fmt));
    }
    MediaResult<std::unique_ptr<MediaSource>> open_source(const fs::path& path) override {
        if (const auto& library = ffmpeg::media_library(); !library)
            return core::fail(library.error());
        return FfmpegSource::open(path);
    }
};

}  // namespace

std::unique_ptr<Media> make_ffmpeg_media() { return std::make_unique<FfmpegMedia>(); }

}  // namespace zv::platform::linux_os
