/*
 * Records a run of video frames and sound chunks into one media file, taking messages from a queue
 * on the calling thread. The thread function first waits for a sound format, then opens the sink,
 * adds the tracks and begins, and only then reports success through the reply. After that, frames
 * and sound share one time axis whose zero is the first frame. Leaving the main loop leads to
 * finalising the sink, provided at least one frame was written. The small functions before it work
 * out bit rates, durations and silence from the size, frame rate and sample rate.
 */
#include "zv-media/mp4.h"

#include <algorithm>

#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::media {
namespace {

constexpr std::int64_t kSilentBlockDuration = 1'000'000;

// The state of one run. It refers to the caller's WriterStart, so it must not outlive it. A
// sample_rate of 0 means no sound format arrived, and audio_stream stays empty when the file has
// no sound track.
struct Writer {
    WriterStart& s;
    std::unique_ptr<platform::MediaSink> sink;
    std::uint32_t video_stream = 0;
    std::optional<std::uint32_t> audio_stream;
    std::uint32_t sample_rate = 0;

    // The reply is sent before the return, because the return moves the error out.
    std::expected<WriterSummary, WriterFailure> fail(core::CoreError error) {
        if (s.reply) s.reply->send(core::fail(error));
        return std::unexpected(WriterFailure{std::move(error), std::nullopt});
    }
    // Called for video messages that get dropped too; otherwise in_flight would go on counting
    // frames that have left the queue.
    void taken_video() {
        if (s.in_flight) s.in_flight->fetch_sub(1);
    }
    // Writes a sound chunk at its time less `origin`; the samples before the origin are cut off.
    bool write_sound(WriterMsg& msg, std::int64_t origin) {
        if (!audio_stream || msg.samples.empty()) return false;
        std::int64_t at = msg.timestamp - origin;
        if (at < 0) {
            // Rounds up to whole stereo pairs, so nothing from before the origin survives: 1 ms
            // early at 44100 Hz is 44.1 pairs, so 45 pairs (90 samples) go.
            const auto early = static_cast<std::uint64_t>(
                (-at * std::int64_t{sample_rate} + kTicksPerSecond - 1) / kTicksPerSecond);
            const std::size_t cut = std::min<std::size_t>(early * 2, msg.samples.size());
            msg.samples.erase(msg.samples.begin(),
                              msg.samples.begin() + static_cast<std::ptrdiff_t>(cut));
            if (msg.samples.empty()) return false;
            // The chunk now starts later by the length of what was cut.
            at = std::max<std::int64_t>(at + audio_chunk_duration(cut, sample_rate), 0);
        }
        return sink
            ->write_audio(*audio_stream, msg.samples, at,
                          audio_chunk_duration(msg.samples.size(), sample_rate))
            .has_value();
    }
};

}  // namespace

std::uint32_t video_bit_rate(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
    // Widened to 64 bits before multiplying. 1920 x 1080 at 30 fps gives 7,776,000, which is then
    // clamped to the limits.
    const std::uint64_t bits = std::uint64_t{width} * height * fps / 8;
    return static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(bits, kMinVideoBitRate, kMaxVideoBitRate));
}

platform::VideoTrackSpec video_media_types(std::uint32_t width, std::uint32_t height,
                                           std::uint32_t fps) {
    return {width, height, fps, video_bit_rate(width, height, fps)};
}

platform::AudioTrackSpec audio_media_types(std::uint32_t sample_rate) {
    return {sample_rate, 2, kAudioBitRate};
}

std::int64_t video_frame_duration(std::uint32_t fps) {
    return kTicksPerSecond / std::max<std::uint32_t>(fps, 1);
}

std::int64_t audio_chunk_duration(std::size_t samples, std::uint32_t sample_rate) {
    if (sample_rate == 0) return 0;
    // Samples of both channels are counted, hence the halving; the result rounds down.
    return static_cast<std::int64_t>(samples / 2) * kTicksPerSecond / sample_rate;
}

std::vector<std::int16_t> silent_block(std::uint32_t sample_rate) {
    // A tenth of a second of 16-bit stereo, cut down to whole 4-byte pairs: 11025 Hz gives 4410
    // bytes, masked to 4408.
    const std::uint64_t bytes = (std::uint64_t{sample_rate} * 2 / 5) & ~std::uint64_t{3};
    return std::vector<std::int16_t>(bytes / 2, 0);
}

std::expected<WriterSummary, WriterFailure> mp4_writer_thread(WriterStart start) {
    Writer w{start, nullptr};
    if (!start.media) {
        const auto unavailable = core::CoreError::other("video encoding unavailable");
        if (start.reply) start.reply->send(core::fail(unavailable));
        return std::unexpected(WriterFailure{unavailable, core::MessageKey("video.unavailable")});
    }

    // The sound format comes first; frames and chunks that beat it are dropped.
    for (;;) {
        WriterMsg msg;
        const Received got = start.messages.receive(msg, kAudioFormatWait);
        // A timeout or a closed queue leaves the rate at 0, and the file gets no sound track.
        if (got != Received::Message) break;
        if (msg.kind == WriterMsg::Kind::AudioFormat) {
            w.sample_rate = msg.sample_rate;
            break;
        }
        if (msg.kind == WriterMsg::Kind::Video) w.taken_video();
    }

    auto sink = start.media->create_sink(start.path);
    if (!sink) return w.fail(sink.error());
    w.sink = std::move(*sink);
    const auto video = w.sink->add_video(video_media_types(start.width, start.height, start.fps));
    if (!video) return w.fail(video.error());
    w.video_stream = *video;
    if (w.sample_rate != 0) {
        if (auto audio = w.sink->add_audio(audio_media_types(w.sample_rate))) {
            w.audio_stream = *audio;
        } else {
            // A refused sound track is not fatal: recording goes on with video alone.
            core::log_warn(core::log_target::kMediaMp4, "audio stream unavailable: {}",
                           core::format_core_error(audio.error()));
        }
    }
    if (auto begun = w.sink->begin(); !begun) return w.fail(begun.error());
    if (start.reply) start.reply->send({});

    const std::uint64_t frame_bytes = std::uint64_t{start.width} * start.height * 4;
    const std::int64_t frame_duration = video_frame_duration(start.fps);
    // Starting at -1 lets the first frame land on 0.
    std::int64_t clock = -1;
    std::uint32_t frames = 0;
    bool audio_written = false;
    // The file's time begins at the first frame, so an encoder or a recording bar that was slow
    // to start leaves no empty lead-in. Sound that comes before that frame waits for it, and the
    // part of it recorded before the frame is cut off.
    std::optional<std::int64_t> origin;
    std::vector<WriterMsg> early_sound;
    for (;;) {
        WriterMsg msg;
        if (start.messages.receive(msg) != Received::Message) break;
        if (msg.kind == WriterMsg::Kind::Stop) break;
        if (msg.kind == WriterMsg::Kind::Video) {
            w.taken_video();
            if (!origin) {
                origin = msg.timestamp;
                for (auto& sound : early_sound) audio_written |= w.write_sound(sound, *origin);
                early_sound.clear();
            }
            // Keeps frame times strictly rising: offsets 0, 5, 5 are written as 0, 5, 6.
            clock = std::max(clock + 1, msg.timestamp - *origin);
            if (msg.pixels.size() != frame_bytes) continue;
            if (auto done = w.sink->write_video(w.video_stream, msg.pixels, clock, frame_duration);
                !done) {
                // The file keeps what was written so far; the recording ends here.
                core::log_warn(core::log_target::kMediaMp4, "video write failed: {}",
                               core::format_core_error(done.error()));
                if (start.reply) start.reply->send(core::fail(done.error()));
                if (start.failed) start.failed->store(true);
                // With nothing written there is no file worth finalising; otherwise the break
                // leads on to finalize.
                if (frames == 0) return w.fail(done.error());
                break;
            }
            ++frames;
        } else if (msg.kind == WriterMsg::Kind::Audio) {
            // Without a sound track, chunks are dropped here instead of piling up in early_sound.
            if (!w.audio_stream || msg.samples.empty()) continue;
            if (origin)
                audio_written |= w.write_sound(msg, *origin);
            else
                early_sound.push_back(std::move(msg));
        }
    }

    if (frames == 0) return w.fail(core::CoreError::other("no frames recorded"));
    // The track was declared but got no sound, so one silent block fills it; the summary still
    // reports no audio.
    if (w.audio_stream && !audio_written) {
        const auto silence = silent_block(w.sample_rate);
        (void)w.sink->write_audio(*w.audio_stream, silence, 0, kSilentBlockDuration);
    }
    if (auto done = w.sink->finalize(); !done) return w.fail(done.error());
    return WriterSummary{frames, audio_written && w.audio_stream.has_value()};
}

}  // namespace zv::media
