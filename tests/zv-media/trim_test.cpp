// Trimming over a scripted source into the recording sink, and over real files.

#include "zv-media/trim.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/linux/ffmpeg_media.h"
#include "platform/sim/media.h"
#include "tests/support/test_support.h"
#include "zv-media/mp4.h"

namespace zv::media {
namespace {

using platform::MediaSample;
using platform::MediaStreamInfo;
using platform::sim::RecordingMedia;
using platform::sim::SinkCall;
using Kind = MediaStreamInfo::Kind;

// The stream is 4 x 2 pixels at 10 frames a second, which has to agree with samples(): its frames
// hold 4 * 2 * 4 bytes and lie 100 ms apart.
MediaStreamInfo video_stream() {
    MediaStreamInfo v;
    v.kind = Kind::Video;
    v.width = 4;
    v.height = 2;
    v.fps_num = 10;
    v.fps_den = 1;
    return v;
}
// Rate and channel count are left to the caller because they decide whether trim_video carries the
// sound: 48,000 Hz and 44,100 Hz stereo are taken, 22,050 Hz and mono are not.
MediaStreamInfo sound_stream(std::uint32_t rate, std::uint32_t channels) {
    MediaStreamInfo a;
    a.kind = Kind::Audio;
    a.sample_rate = rate;
    a.channels = channels;
    return a;
}
// Frames every 100 ms and sound chunks every 100 ms from 0 to 1 s.
std::vector<MediaSample> samples(bool sound) {
    std::vector<MediaSample> out;
    for (int i = 0; i < 10; ++i) {
        MediaSample v;
        v.stream = 0;
        // Sample times count 100 ns ticks, so 1'000'000 is 100 ms and frame 3 lies at 3'000'000,
        // or 300 ms. trim_video takes its range in milliseconds, so the two units must not be
        // mixed.
        v.time = i * 1'000'000;
        v.pixels.assign(4 * 2 * 4, static_cast<std::uint8_t>(i));
        out.push_back(v);
        // Without sound the script names stream 0 alone, which is what a stream list with a single
        // entry needs.
        if (!sound) continue;
        MediaSample a;
        a.stream = 1;
        // Ten ticks are one microsecond, which places each sound chunk just after the frame of the
        // same index and keeps the script in time order.
        a.time = i * 1'000'000 + 10;
        a.duration = 1'000'000;
        // 9600 interleaved values are 4800 stereo pairs, which is 100 ms at 48 kHz and so fits the
        // duration above. The 44.1 kHz and mono cases reuse the same chunks and check the number
        // of writes, not the length of the sound.
        a.samples.assign(9600, 1);
        out.push_back(a);
    }
    return out;
}

// The rate is the whole part of num / den held between 1 and 120, and a zero denominator gives 30.
// 30000/1001 is 29.97 and becomes 29, 1/2 would be 0 and is raised to 1, and 240/1 is cut to 120.
TEST(Trim, FrameRateRule) {
    struct Case {
        std::uint32_t num, den, fps;
    } const cases[] = {{0, 0, 30}, {30, 1, 30},   {30, 0, 30}, {30000, 1001, 29},
                       {1, 2, 1},  {240, 1, 120}, {60, 2, 30}};
    for (const auto& c : cases)
        EXPECT_EQ(trim_frame_rate(c.num, c.den), c.fps) << c.num << "/" << c.den;
}

TEST(Trim, KeepsTheFramesOfTheRangeAtTheirDistanceFromStart) {
    RecordingMedia media;
    media.script_source({video_stream(), sound_stream(48'000, 2)}, samples(true));
    auto r = trim_video(media, "in.mp4", "out.mp4", 250, 650);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->frames, 4u);  // 300, 400, 500, 600
    EXPECT_TRUE(r->audio);
    std::vector<std::int64_t> times;
    for (const auto& c : media.log()->of(SinkCall::Kind::Video)) times.push_back(c.time);
    // Times are counted from the asked start, not from the first kept frame: 300 ms less 250 ms is
    // 50 ms, or 500'000 ticks. Moving the first frame to 0 would shift the picture against the
    // sound.
    EXPECT_EQ(times, (std::vector<std::int64_t>{500'000, 1'500'000, 2'500'000, 3'500'000}));
    const auto adds = media.log()->of(SinkCall::Kind::AddVideo);
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(adds[0].video.fps, 10u);
    // Four writes are the chunks that begin at about 300, 400, 500 and 600 ms. The chunk that
    // begins at 200 ms reaches past 250 ms but adds no fifth write.
    EXPECT_EQ(media.log()->of(SinkCall::Kind::Audio).size(), 4u);
    EXPECT_EQ(media.log()->of(SinkCall::Kind::Finalize).size(), 1u);
}

TEST(Trim, SoundThatCannotBeCarriedIsLeftOut) {
    struct Case {
        const char* name;
        std::vector<MediaStreamInfo> streams;
        // An end of 0 is a mark, not a time: it asks for the script whose sound comes after the
        // range, and the trim then runs to 500 ms.
        std::uint64_t start, end;
        // Tells whether the sink must be given a sound stream, while the next field is what the
        // result reports. They differ in the silent block case, where a stream is added but no
        // sound of the source reaches it.
        bool audio_stream;
        bool audio;
        std::size_t chunks;  // audio writes, the silent block included
    };
    // clang-format off
    const Case cases[] = {
        {"22,050 Hz", {video_stream(), sound_stream(22'050, 2)}, 0, 500, false, false, 0},
        {"mono", {video_stream(), sound_stream(48'000, 1)}, 0, 500, false, false, 0},
        {"44.1 kHz stereo", {video_stream(), sound_stream(44'100, 2)}, 0, 500, true, true, 5},
        {"no sound inside the range: a silent block", {video_stream(), sound_stream(48'000, 2)}, 0, 0, true, false, 1},
        {"no sound stream", {video_stream()}, 0, 500, false, false, 0},
    };
    // clang-format on
    for (const auto& c : cases) {
        RecordingMedia media;
        // Sound samples are scripted just when the case lists a second stream, so no sample refers
        // to a stream the source does not have.
        auto script = samples(c.streams.size() > 1);
        // Adding 2 s moves the sound from 0-0.9 s to 2.0-2.9 s, well beyond the 500 ms end. The
        // script is not sorted again, so these late chunks still arrive between frames that lie
        // inside the range.
        if (c.end == 0) {
            // Sound only after the range.
            for (auto& s : script)
                if (s.stream == 1) s.time += 20'000'000;
        }
        media.script_source(c.streams, script);
        auto r = trim_video(media, "in.mp4", "out.mp4", c.start, c.end ? c.end : 500);
        ASSERT_TRUE(r) << c.name << ": " << r.error().message;
        EXPECT_EQ(r->audio, c.audio) << c.name;
        EXPECT_EQ(media.log()->of(SinkCall::Kind::AddAudio).size(), c.audio_stream ? 1u : 0u)
            << c.name;
        const auto chunks = media.log()->of(SinkCall::Kind::Audio);
        // For the 44.1 kHz case the chunks of index 0 to 4 are written. Chunk 5 begins one
        // microsecond after the 500 ms end and stays out.
        EXPECT_EQ(chunks.size(), c.chunks) << c.name;
        if (c.end == 0 && !chunks.empty()) {
            EXPECT_EQ(chunks[0].time, 0);
            // The logged size counts 16-bit values, so doubling it gives bytes: 19,200 bytes are
            // 4800 stereo pairs, the 100 ms at 48 kHz that the duration below states in ticks.
            EXPECT_EQ(chunks[0].size * 2, 19'200u);
            EXPECT_EQ(chunks[0].duration, 1'000'000);
        }
    }
}

TEST(Trim, FailuresAnswerTheirText) {
    using F = TrimFailure;
    struct Case {
        const char* name;
        std::vector<MediaStreamInfo> streams;
        // Names the media call that has to fail and the text it fails with. That text must come
        // back unchanged in the TrimError, and an empty value lets the media work normally.
        std::optional<platform::sim::SinkFailure> failure;
        std::uint64_t start, end;
        F kind;
        std::string text;
    };
    // clang-format off
    const Case cases[] = {
        {"no video stream", {sound_stream(48'000, 2)}, std::nullopt, 0, 500, F::NoVideo, "no video stream"},
        {"no frame in the range", {video_stream()}, std::nullopt, 5000, 6000, F::NoFrameInside, "no frame inside the range"},
        {"cannot open", {video_stream()}, platform::sim::SinkFailure{"open_source", "unreadable"}, 0, 500, F::Open, "unreadable"},
        {"write", {video_stream()}, platform::sim::SinkFailure{"write_video", "disk full"}, 0, 500, F::Write, "disk full"},
        {"finalize", {video_stream()}, platform::sim::SinkFailure{"finalize", "trailer"}, 0, 500, F::Write, "trailer"},
    };
    // clang-format on
    for (const auto& c : cases) {
        RecordingMedia media;
        // A source that begins with a sound stream gets an empty script, because samples() would
        // deliver pictures on stream 0. The 5000-6000 ms case keeps its frames, but the last one
        // lies at 900 ms.
        media.script_source(c.streams, c.streams[0].kind == Kind::Video
                                           ? samples(false)
                                           : std::vector<MediaSample>{});
        if (c.failure) media.fail(*c.failure);
        auto r = trim_video(media, "in.mp4", "out.mp4", c.start, c.end);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), (TrimError{c.kind, c.text})) << c.name;
        // The kinds tested here share one message key, so what tells them apart is the kind and
        // the text compared above.
        EXPECT_EQ(r.error().message_key(), "trim.failed") << c.name;
    }
}

// A real recording cut by the real reader and writer: frames and sound inside the range only.
TEST(Trim, RealFileRoundTrip) {
    test::ScratchDir dir;
    auto media = platform::linux_os::make_ffmpeg_media();
    const auto source = dir.path() / "rec.mp4";
    {
        // The inner block ends the sink's life before trim_video opens the same path. Inside it
        // the order matters: streams are added first, then begin, the writes and finalize.
        auto sink = std::move(*media->create_sink(source));
        const auto v = *sink->add_video(video_media_types(32, 32, 10));
        const auto a = *sink->add_audio(audio_media_types(48'000));
        ASSERT_TRUE(sink->begin());
        for (int i = 0; i < 30; ++i) {
            // Each frame has its own grey level, which identifies it after lossy coding. Thirty
            // frames in steps of 8 end at 29 * 8 = 232, so the byte does not wrap round.
            std::vector<std::uint8_t> px(32 * 32 * 4, static_cast<std::uint8_t>(i * 8));
            ASSERT_TRUE(sink->write_video(v, px, i * 1'000'000, 1'000'000));
            ASSERT_TRUE(
                sink->write_audio(a, std::vector<std::int16_t>(9600, 0), i * 1'000'000, 1'000'000));
        }
        ASSERT_TRUE(sink->finalize());
    }
    const auto target = dir.path() / "rec_trim.mp4";
    // The end lies one millisecond after the frame at 2000 ms, so that frame belongs to the cut
    // and the count is 11, not 10.
    auto r = trim_video(*media, source, target, 1000, 2001);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->frames, 11u);  // 1.0 s to 2.0 s at 10 fps
    EXPECT_TRUE(r->audio);
    auto back = media->open_source(target);
    ASSERT_TRUE(back) << core::format_core_error(back.error());
    std::vector<int> shades;
    for (;;) {
        // A read gives an error, an empty value once the file is used up, or a sample. A sample
        // may also be a mere end-of-stream mark, so that flag is tested before the first pixel
        // byte is touched.
        auto s = (*back)->read();
        ASSERT_TRUE(s);
        if (!*s) break;
        if (!(*s)->end_of_stream && (*s)->stream == 0) shades.push_back((*s)->pixels[0]);
    }
    ASSERT_EQ(shades.size(), 11u);
    EXPECT_NEAR(shades.front(), 80, 8);  // frame 10
    EXPECT_NEAR(shades.back(), 160, 8);  // frame 20
}

// Recordings of widths the decoder's colour conversion does not write in whole blocks (and the
// common screen widths) are cut by the real reader and writer, and FFmpeg decodes each cut file
// without an error. Each decoded frame keeps its picture: a stripe whose place says the width.
// One test per width.
class TrimRealFile : public testing::TestWithParam<std::uint32_t> {};

TEST_P(TrimRealFile, IsCutAndDecodesCleanly) {
    ASSERT_TRUE(test::have_tool("ffmpeg")) << "ffmpeg is not installed (Debian ffmpeg)";
    test::ScratchDir dir;
    auto media = platform::linux_os::make_ffmpeg_media();
    // 338 is 21 * 16 + 2, so the last two rows do not fill a block of 16. The stripe check below
    // reads the very last row.
    constexpr std::uint32_t kHeight = 338;
    const std::uint32_t width = GetParam();
    const auto source = dir.path() / fmt::format("rec{}.mp4", width);
    {
        auto sink = std::move(*media->create_sink(source));
        const auto v = *sink->add_video(video_media_types(width, kHeight, 10));
        ASSERT_TRUE(sink->begin()) << width;
        for (int i = 0; i < 20; ++i) {
            // Grey with a white stripe over the last 40 columns.
            std::vector<std::uint8_t> px(std::size_t{width} * kHeight * 4, 60);
            // The stripe covers columns width - 40 to width - 1, for example 558 to 597 at a width
            // of 598. The fourth byte of each pixel is written along with the colour.
            for (std::uint32_t y = 0; y < kHeight; ++y)
                for (std::uint32_t x = width - 40; x < width; ++x)
                    std::fill_n(px.begin() + (std::size_t{y} * width + x) * 4, 4, 255);
            ASSERT_TRUE(sink->write_video(v, px, i * 1'000'000, 1'000'000)) << width;
        }
        ASSERT_TRUE(sink->finalize()) << width;
    }
    const auto target = dir.path() / fmt::format("rec{}_trim.mp4", width);
    // Frames lie at 500, 600 and so on to 1400 ms, which makes ten. The frame at 1500 ms falls one
    // millisecond outside.
    auto r = trim_video(*media, source, target, 500, 1499);
    ASSERT_TRUE(r) << width << ": " << r.error().message;
    EXPECT_EQ(r->frames, 10u) << width;
    // With -v error FFmpeg prints nothing but errors, -xerror makes an error end the run, and 2>&1
    // brings its messages into the captured output. A good file therefore gives status 0 and an
    // empty text.
    const auto decoded = test::run_command(
        fmt::format("ffmpeg -nostdin -v error -xerror -i {} -f null - 2>&1", test::quote(target)));
    EXPECT_EQ(decoded.status, 0) << width << ": " << decoded.out;
    EXPECT_EQ(decoded.out, "") << width;
    auto back = media->open_source(target);
    ASSERT_TRUE(back) << width << ": " << core::format_core_error(back.error());
    std::size_t frames = 0;
    for (;;) {
        auto s = (*back)->read();
        ASSERT_TRUE(s) << width;
        if (!*s) break;
        if ((*s)->end_of_stream) continue;
        // The decoded picture must be packed without padding between rows, since the lambda below
        // finds a pixel from the width alone.
        ASSERT_EQ((*s)->pixels.size(), std::size_t{width} * kHeight * 4) << width;
        // Reads the second of a pixel's four bytes. One colour byte is enough because the picture
        // is grey and white.
        const auto at = [&](std::uint32_t x, std::uint32_t y) {
            return int((*s)->pixels[(std::size_t{y} * width + x) * 4 + 1]);
        };
        EXPECT_NEAR(at(width / 2, kHeight / 2), 60, 10) << width;
        // The last row shows a wrong row length best: a slip of one pixel per row would add up to
        // 337 pixels here and carry the white stripe away from this column.
        EXPECT_NEAR(at(width - 10, kHeight - 1), 255, 10) << width;
        ++frames;
    }
    EXPECT_EQ(frames, 10u) << width;
}

INSTANTIATE_TEST_SUITE_P(Widths, TrimRealFile,
                         testing::Values(598u, 600u, 602u, 638u, 1366u, 1920u),
                         [](const testing::TestParamInfo<std::uint32_t>& info) {
                             return "width_" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace zv::media
