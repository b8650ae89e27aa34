/*
 * Copies the part of a video between two times into a new file. trim_video picks the streams,
 * seeks, sets up the sink's tracks and then reads samples in one loop, shifting their times so
 * that the range starts at 0. The sink is used in a fixed order: add tracks, begin, write,
 * finalize. Failures pass through fail, which pairs the step with its text, and end the trim at
 * once, except for sound writes, whose failure only affects the reported result.
 */
#include "zv-media/trim.h"

#include <algorithm>
#include <optional>

#include "zv-media/mp4.h"

namespace zv::media {
namespace {
constexpr std::int64_t kTicksPerMs = 10'000;
// The length of silent_block, 100 ms, in 100 ns ticks.
constexpr std::int64_t kSilentBlockDuration = 1'000'000;

std::unexpected<TrimError> fail(TrimFailure kind, std::string message) {
    return std::unexpected(TrimError{kind, std::move(message)});
}
std::unexpected<TrimError> fail(TrimFailure kind, const core::CoreError& error) {
    return fail(kind, core::format_core_error(error));
}
}  // namespace

// Divides and rounds down: 30000/1001 gives 29, 1/2 gives 1 and 240/1 gives 120. A zero numerator
// counts as 30/1 and a zero denominator as 1, so the result is never 0 and can be divided by.
std::uint32_t trim_frame_rate(std::uint32_t num, std::uint32_t den) {
    if (num == 0) num = kTrimDefaultFps, den = 1;
    const std::uint32_t divisor = den <= 1 ? 1 : den;
    if (num < divisor) return 1;
    return std::min(num / divisor, kTrimMaxFps);
}

std::expected<TrimmedVideo, TrimError> trim_video(platform::Media& media,
                                                  const std::filesystem::path& source_path,
                                                  const std::filesystem::path& target,
                                                  std::uint64_t start_ms, std::uint64_t end_ms) {
    using Kind = platform::MediaStreamInfo::Kind;
    auto opened = media.open_source(source_path);
    if (!opened) return fail(TrimFailure::Open, opened.error());
    platform::MediaSource& source = **opened;
    const auto& streams = source.streams();
    std::optional<std::uint32_t> video_index, audio_index;
    for (std::uint32_t i = 0; i < streams.size(); ++i) {
        // The first stream of each kind is used and later ones are ignored.
        if (streams[i].kind == Kind::Video && !video_index) video_index = i;
        if (streams[i].kind == Kind::Audio && !audio_index) audio_index = i;
    }
    if (!video_index) return fail(TrimFailure::NoVideo, "no video stream");
    const platform::MediaStreamInfo& v = streams[*video_index];
    if (v.width == 0 || v.height == 0) return fail(TrimFailure::NoVideo, "no frame size");
    const std::uint32_t fps = trim_frame_rate(v.fps_num, v.fps_den);
    // Sound in another layout or rate counts as no sound: the sink gets no audio track and the
    // loop does not wait for that stream.
    const bool sound_on = audio_index && streams[*audio_index].channels == 2 &&
                          (streams[*audio_index].sample_rate == 48'000 ||
                           streams[*audio_index].sample_rate == 44'100);
    const std::uint32_t rate = sound_on ? streams[*audio_index].sample_rate : 0;

    const std::int64_t start = static_cast<std::int64_t>(start_ms) * kTicksPerMs;
    const std::int64_t end = static_cast<std::int64_t>(end_ms) * kTicksPerMs;
    if (auto sought = source.seek(start); !sought) return fail(TrimFailure::Open, sought.error());

    auto made = media.create_sink(target);
    if (!made) return fail(TrimFailure::Write, made.error());
    platform::MediaSink& sink = **made;
    const auto out_video = sink.add_video(video_media_types(v.width, v.height, fps));
    if (!out_video) return fail(TrimFailure::Write, out_video.error());
    std::optional<std::uint32_t> out_audio;
    if (sound_on) {
        auto a = sink.add_audio(audio_media_types(rate));
        if (!a) return fail(TrimFailure::Write, a.error());
        out_audio = *a;
    }
    if (auto begun = sink.begin(); !begun) return fail(TrimFailure::Write, begun.error());

    const std::uint64_t frame_bytes = std::uint64_t{v.width} * v.height * 4;
    // One fixed length for every frame, 333,333 ticks at 30 fps, while the start times still come
    // from the source.
    const std::int64_t frame_duration = kTicksPerSecond / fps;
    bool video_done = false;
    // Without usable sound this side is done from the start, so the loop can end on the video
    // alone.
    bool sound_done = !sound_on;
    bool sound_written = false;
    std::uint32_t frames = 0;
    // Ends once both streams have passed the end of the range, so the rest of a long source is not
    // read.
    while (!(video_done && sound_done)) {
        auto read = source.read();
        if (!read) return fail(TrimFailure::Read, read.error());
        if (!*read) break;  // every stream has ended
        platform::MediaSample& s = **read;
        const bool is_video = s.stream == *video_index;
        const bool is_sound = audio_index && s.stream == *audio_index;
        auto mark_done = [&] {
            if (is_video)
                video_done = true;
            else if (is_sound)
                sound_done = true;
        };
        if (s.end_of_stream) {
            mark_done();
            continue;
        }
        if (!is_video && !is_sound) continue;
        // Drops whatever the source delivers before the start, so the seek need not land exactly.
        if (s.time < start) continue;
        // The end itself is outside the range. If the end is not after the start, no frame gets
        // past this check and the trim ends as NoFrameInside.
        if (s.time >= end) {
            mark_done();
            continue;
        }
        if (is_video) {
            if (video_done) continue;
            // The sink's track was set up for exactly this width and height, so a frame of another
            // size cannot go into it.
            if (s.pixels.size() != frame_bytes)
                return fail(TrimFailure::FrameSize, "a frame of another size");
            // With a start of 2,000 ms, or 20,000,000 ticks, a frame at 20,333,333 is written at
            // 333,333.
            if (auto w = sink.write_video(*out_video, s.pixels, s.time - start, frame_duration); !w)
                return fail(TrimFailure::Write, w.error());
            ++frames;
        } else if (sound_on && !sound_done) {
            // A failed write does not end the trim; it just does not count as sound written.
            if (sink.write_audio(*out_audio, s.samples, s.time - start, s.duration))
                sound_written = true;
        }
    }
    if (frames == 0) return fail(TrimFailure::NoFrameInside, "no frame inside the range");
    // Keeps the announced audio track from staying empty. The silence is not reported as sound,
    // and the result of writing it is ignored.
    if (sound_on && !sound_written) {
        (void)sink.write_audio(*out_audio, silent_block(rate), 0, kSilentBlockDuration);
    }
    if (auto done = sink.finalize(); !done) return fail(TrimFailure::Write, done.error());
    return TrimmedVideo{frames, sound_written};
}

}  // namespace zv::media
