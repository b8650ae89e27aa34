// The MP4 writer thread over the recording sink, and the FFmpeg sink and source on real files.

#include "zv-media/mp4.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/linux/ffmpeg_media.h"
#include "platform/sim/media.h"
#include "tests/support/test_support.h"
#include "tests/zv-media/frames.h"

namespace zv::media {
namespace {

using platform::sim::RecordingMedia;
using platform::sim::SinkCall;
using K = WriterMsg::Kind;

// The byte count is the caller's, so a test can make a frame that doesn't fit the picture, such as
// kFrame + 4.
WriterMsg video(std::int64_t at, std::size_t bytes, std::uint8_t fill = 0x40) {
    WriterMsg m;
    m.kind = K::Video;
    m.timestamp = at;
    m.pixels.assign(bytes, fill);
    return m;
}
// Counts single values over both channels: 960 samples at 48 kHz are 480 pairs, so 10 ms or
// 100'000 ticks of 100 ns.
WriterMsg audio(std::int64_t at, std::size_t samples) {
    WriterMsg m;
    m.kind = K::Audio;
    m.timestamp = at;
    m.samples.assign(samples, 1000);
    return m;
}
// A rate of 0 announces a recording without sound; the writer then adds no audio stream.
WriterMsg format(std::uint32_t rate) {
    WriterMsg m;
    m.kind = K::AudioFormat;
    m.sample_rate = rate;
    return m;
}
// Relies on a default WriterMsg being the message that ends the recording.
WriterMsg stop() { return WriterMsg{}; }

// What one writer run left behind. An empty first_reply means the writer never answered its start,
// which differs from an answer that holds an error.
struct Run {
    std::expected<WriterSummary, WriterFailure> result;
    std::optional<WriterStartAnswer> first_reply;
    std::uint32_t in_flight_after = 0;
};

// Runs the writer for a 4 x 2 picture at 30 fps over the messages, all queued before it starts
// and each frame counted in flight as the recorder counts it.
Run run_writer(platform::Media* media, std::vector<WriterMsg> messages) {
    auto [sender, receiver] = WriterChannel::make();
    std::uint32_t in_flight = 0;
    for (auto& m : messages) {
        if (m.kind == K::Video) ++in_flight;
        sender.send(std::move(m));
    }
    // With the last sender gone the channel ends after the queued messages, so a list without a
    // stop message still lets the writer return instead of waiting for more.
    sender.release();
    auto [reply, waiter] = WriterStartReply::make();
    WriterStart s;
    s.media = media;
    s.path = "/nowhere/out.mp4";
    s.width = 4;
    s.height = 2;
    s.fps = 30;
    s.messages = std::move(receiver);
    s.reply = std::make_shared<WriterStartReply::Sender>(std::move(reply));
    s.in_flight = std::make_shared<std::atomic<std::uint32_t>>(in_flight);
    // Keeps a share of the counter, since s is moved into the writer on the next line and can't be
    // read afterwards.
    auto counter = s.in_flight;
    // The writer runs on this thread and returns only when the recording is over, so everything
    // read below is final.
    Run r{mp4_writer_thread(std::move(s)), std::nullopt, 0};
    // No waiting is needed: an answer not there by now would never come.
    r.first_reply = waiter.wait(std::chrono::seconds(0));
    r.in_flight_after = counter->load();
    return r;
}

// One 4 x 2 picture at 4 bytes a pixel, 32 bytes, matching the size run_writer gives the writer.
constexpr std::size_t kFrame = 4 * 2 * 4;

// The failure's text as the log keeps it.
std::string failure_text(const WriterFailure& f) { return core::format_core_error(f.error); }

// The first case works out to an eighth of a bit per pixel: 1920 * 1080 * 30 / 8 = 7'776'000. By
// the same rule 640 x 480 at 10 would get 384'000 and is raised to 1'500'000, while 3840 x 2160 at
// 60 would get 62'208'000 and is held at 16'000'000.
TEST(Mp4Writer, BitRateAndDurations) {
    struct Case {
        std::uint32_t w, h, fps, bits;
    } const cases[] = {
        {1920, 1080, 30, 7'776'000},   // as computed
        {640, 480, 10, 1'500'000},     // the floor
        {3840, 2160, 60, 16'000'000},  // the cap
    };
    for (const auto& c : cases) EXPECT_EQ(video_bit_rate(c.w, c.h, c.fps), c.bits) << c.w;
    // Durations are in 100 ns ticks and cut down, not rounded: 10'000'000 / 60 is 166'666.67 and
    // gives 166'666.
    EXPECT_EQ(video_frame_duration(30), 333'333);
    EXPECT_EQ(video_frame_duration(60), 166'666);
    EXPECT_EQ(audio_chunk_duration(960, 48'000), 100'000);
    // The silent block is 100 ms of 16-bit stereo: 4800 pairs at 48 kHz make 9600 samples or
    // 19'200 bytes, and 4410 pairs at 44.1 kHz make 17'640 bytes.
    EXPECT_EQ(silent_block(48'000).size() * 2, 19'200u);
    EXPECT_EQ(silent_block(44'100).size() * 2, 17'640u);
}

TEST(Mp4Writer, FrameTimesAlwaysMoveOnAndOddFramesAreSkipped) {
    RecordingMedia media;
    // Before the file's start is taken off, the stamps 1000, 1000, 500, 2000 and 0 become 1000,
    // 1001, 1002, 2000 and 2001. The fourth frame is 4 bytes too long for the picture, so four of
    // the five are written.
    auto r =
        run_writer(&media, {format(0), video(1000, kFrame), video(1000, kFrame), video(500, kFrame),
                            video(2000, kFrame + 4), video(0, kFrame), stop()});
    ASSERT_TRUE(r.result) << failure_text(r.result.error());
    EXPECT_EQ(r.result->frames, 4u);
    EXPECT_FALSE(r.result->audio);
    ASSERT_TRUE(r.first_reply && *r.first_reply);
    EXPECT_EQ(r.in_flight_after, 0u);  // every frame taken off the channel counts down
    std::vector<std::int64_t> times;
    for (const auto& c : media.log()->of(SinkCall::Kind::Video)) {
        times.push_back(c.time);
        // The duration comes from the frame rate, not from the gap to the next frame, so it stays
        // the same even where the next frame starts one tick later.
        EXPECT_EQ(c.duration, 333'333);
    }
    // The file begins at the first frame (1000). Same stamp: +1; earlier: +1; the odd frame moved
    // the clock to 1000 unwritten; then +1.
    EXPECT_EQ(times, (std::vector<std::int64_t>{0, 1, 2, 1001}));
    EXPECT_TRUE(media.log()->of(SinkCall::Kind::AddAudio).empty());
}

TEST(Mp4Writer, SoundFormatDecidesTheAudioStream) {
    struct Case {
        const char* name;
        std::vector<WriterMsg> messages;
        // Whether a stream is added and whether the summary reports sound are separate: an
        // announced format adds the stream, but only delivered chunks set the flag.
        bool audio_stream;
        bool audio_flag;
        std::vector<std::size_t> chunk_sizes;  // samples written to the audio stream
    };
    std::vector<Case> cases;
    cases.push_back({"no sound: chunks dropped", {}, false, false, {}});
    cases.back().messages.push_back(format(0));
    cases.back().messages.push_back(video(0, kFrame));
    cases.back().messages.push_back(audio(0, 960));
    cases.back().messages.push_back(stop());
    // The 9600 samples are the 100 ms silent block at 48 kHz. It keeps the added stream from
    // staying empty, and the summary still says there was no sound.
    cases.push_back({"announced, never delivered: one silent block", {}, true, false, {9600}});
    cases.back().messages.push_back(format(48'000));
    cases.back().messages.push_back(video(0, kFrame));
    cases.back().messages.push_back(stop());
    cases.push_back({"chunks written", {}, true, true, {960, 960}});
    cases.back().messages.push_back(format(48'000));
    cases.back().messages.push_back(video(0, kFrame));
    cases.back().messages.push_back(audio(0, 960));
    cases.back().messages.push_back(audio(100'000, 960));
    cases.back().messages.push_back(audio(200'000, 0));  // empty: dropped
    cases.back().messages.push_back(stop());
    // Until the format arrives the writer throws away whatever else it takes, even a stop. The
    // frame at 5 is therefore the one counted, and the second stop is the one that ends the run.
    cases.push_back({"frames before the format are dropped", {}, false, false, {}});
    cases.back().messages.push_back(video(0, kFrame));
    cases.back().messages.push_back(stop());  // discarded while waiting
    cases.back().messages.push_back(format(0));
    cases.back().messages.push_back(video(5, kFrame));
    cases.back().messages.push_back(stop());
    for (auto& c : cases) {
        RecordingMedia media;
        auto r = run_writer(&media, std::move(c.messages));
        ASSERT_TRUE(r.result) << c.name << ": " << failure_text(r.result.error());
        EXPECT_EQ(r.result->frames, 1u) << c.name;
        EXPECT_EQ(r.result->audio, c.audio_flag) << c.name;
        EXPECT_EQ(media.log()->of(SinkCall::Kind::AddAudio).size(), c.audio_stream ? 1u : 0u)
            << c.name;
        std::vector<std::size_t> sizes;
        for (const auto& a : media.log()->of(SinkCall::Kind::Audio)) sizes.push_back(a.size);
        EXPECT_EQ(sizes, c.chunk_sizes) << c.name;
        // This also covers the frame discarded before the format: it has to be counted down like a
        // written one, or the count would never return to zero.
        EXPECT_EQ(r.in_flight_after, 0u) << c.name;
    }
}

// A recording whose first frame came 150 ms after its start (a slow encoder or bar): the file
// begins at that frame, and its sound is cut to the same moment, so picture and sound stay
// together.
TEST(Mp4Writer, TheFileBeginsAtItsFirstFrameWithTheSoundCutToIt) {
    RecordingMedia media;
    // Everything is moved back by the first frame's 1'500'000. The second chunk spans 1'000'000 to
    // 2'000'000, so its last 4800 samples remain and start at 0; the chunk at 2'000'000 lands at
    // 500'000, and the second frame at 333'333. Both early chunks come before any frame, so the
    // writer has to hold sound until it knows where the file begins.
    auto r =
        run_writer(&media, {format(48'000), audio(0, 9600),  // 0..100 ms: before the frame, dropped
                            audio(1'000'000, 9600),          // 100..200 ms: its first half cut
                            video(1'500'000, kFrame), audio(2'000'000, 960),
                            video(1'833'333, kFrame), stop()});
    ASSERT_TRUE(r.result) << failure_text(r.result.error());
    EXPECT_EQ(r.result->frames, 2u);
    EXPECT_TRUE(r.result->audio);
    std::vector<std::int64_t> frame_times;
    for (const auto& c : media.log()->of(SinkCall::Kind::Video)) frame_times.push_back(c.time);
    EXPECT_EQ(frame_times, (std::vector<std::int64_t>{0, 333'333}));
    std::vector<std::pair<std::int64_t, std::size_t>> sound;
    for (const auto& a : media.log()->of(SinkCall::Kind::Audio)) sound.emplace_back(a.time, a.size);
    EXPECT_EQ(sound,
              (std::vector<std::pair<std::int64_t, std::size_t>>{{0, 4800}, {500'000, 960}}));
    // The duration must follow the samples left after the cut: 4800 samples last 500'000 ticks,
    // not the 1'000'000 of the whole chunk.
    for (const auto& a : media.log()->of(SinkCall::Kind::Audio))
        EXPECT_EQ(a.duration, audio_chunk_duration(a.size, 48'000));
}

// A failure up to and including begin shows up both in the start reply and in the result. A later
// one comes after the start was answered with success, so only the result can carry it.
TEST(Mp4Writer, FailuresAnswerTheirText) {
    struct Case {
        const char* name;
        std::optional<platform::sim::SinkFailure> failure;
        bool no_media;
        std::vector<WriterMsg> messages;
        std::string result;       // the failure's text, "" for success
        std::string first_reply;  // "" for a success reply
        // Compared only when the run succeeds; the failing cases leave it at 0.
        std::uint32_t frames;
        // Checked in every failing case, so one without a key here also requires that the failure
        // carries none.
        std::optional<std::string> key = std::nullopt;  // the failure's message key
    };
    // A soundless recording of n frames one thirtieth of a second apart, closed by a stop; n = 0
    // gives a stop with no frame before it.
    auto frames = [](int n) {
        std::vector<WriterMsg> m{format(0)};
        for (int i = 0; i < n; ++i) m.push_back(video(i * 333'333, kFrame));
        m.push_back(stop());
        return m;
    };
    // The number in a write failure is how many writes succeed first: 0 fails the first frame and
    // the whole recording, 2 lets two frames through, and those are kept.
    std::vector<Case> cases = {
        {"no encoder", std::nullopt, true, frames(1), "video encoding unavailable",
         "video encoding unavailable", 0, "video.unavailable"},
        {"sink", platform::sim::SinkFailure{"create", "cannot create"}, false, frames(1),
         "cannot create", "cannot create", 0},
        {"video stream", platform::sim::SinkFailure{"add_video", "no h264"}, false, frames(1),
         "no h264", "no h264", 0},
        {"begin", platform::sim::SinkFailure{"begin", "disk full"}, false, frames(1), "disk full",
         "disk full", 0},
        {"stop before any frame", std::nullopt, false, frames(0), "no frames recorded", "", 0},
        {"finalize", platform::sim::SinkFailure{"finalize", "trailer"}, false, frames(2), "trailer",
         "", 0},
        {"first write", platform::sim::SinkFailure{"write_video", "write", 0}, false, frames(3),
         "write", "", 0},
        // A failed write after frames were written keeps them: the file is completed.
        {"later write", platform::sim::SinkFailure{"write_video", "write", 2}, false, frames(5), "",
         "", 2},
    };
    for (auto& c : cases) {
        RecordingMedia media;
        if (c.failure) media.fail(*c.failure);
        // Without media the writer gets a null pointer; the local RecordingMedia is then unused
        // and its log stays empty, which the checks below rely on.
        auto r = run_writer(c.no_media ? nullptr : &media, std::move(c.messages));
        if (c.result.empty()) {
            ASSERT_TRUE(r.result) << c.name << ": " << failure_text(r.result.error());
            EXPECT_EQ(r.result->frames, c.frames) << c.name;
            EXPECT_EQ(media.log()->of(SinkCall::Kind::Finalize).size(), 1u) << c.name;
        } else {
            ASSERT_FALSE(r.result) << c.name;
            EXPECT_EQ(failure_text(r.result.error()), c.result) << c.name;
            EXPECT_EQ(r.result.error().key, c.key) << c.name;
            // The finalize case comes through here too, so the log shows a finalize only when it
            // succeeded.
            EXPECT_TRUE(media.log()->of(SinkCall::Kind::Finalize).empty()) << c.name;
        }
        // The starter waits for this answer, so the writer must give one on every path, even when
        // it has no media at all.
        ASSERT_TRUE(r.first_reply) << c.name;
        if (c.first_reply.empty()) {
            EXPECT_TRUE(*r.first_reply) << c.name;
        } else {
            ASSERT_FALSE(*r.first_reply) << c.name;
            EXPECT_EQ(core::format_core_error(r.first_reply->error()), c.first_reply) << c.name;
        }
    }
}

// Losing the audio stream doesn't fail the recording: the picture goes on, the later chunk is
// dropped and the summary reports no sound.
TEST(Mp4Writer, AudioStreamFailureRecordsWithoutSound) {
    RecordingMedia media;
    media.fail({"add_audio", "no aac"});
    auto r = run_writer(&media, {format(48'000), video(0, kFrame), audio(0, 960), stop()});
    ASSERT_TRUE(r.result);
    EXPECT_FALSE(r.result->audio);
    EXPECT_TRUE(media.log()->of(SinkCall::Kind::Audio).empty());
}

TEST(Mp4Writer, EndsWhenEverySenderIsGone) {
    RecordingMedia media;
    auto r = run_writer(&media, {format(0), video(0, kFrame)});  // no Stop
    ASSERT_TRUE(r.result);
    EXPECT_EQ(r.result->frames, 1u);
}

// ---- FFmpeg: what the sink writes, the source reads back.

TEST(FfmpegMedia, WritesAndReadsBackFramesAndSound) {
    test::ScratchDir dir;
    const auto path = dir.path() / "round.mp4";
    auto media = platform::linux_os::make_ffmpeg_media();
    {
        // The sink lives in its own scope, so it is finalized and destroyed before the same path
        // is opened for reading.
        auto sink = media->create_sink(path);
        ASSERT_TRUE(sink) << core::format_core_error(sink.error());
        auto v = (*sink)->add_video(video_media_types(64, 48, 10));
        ASSERT_TRUE(v) << core::format_core_error(v.error());
        auto a = (*sink)->add_audio(audio_media_types(48'000));
        ASSERT_TRUE(a) << core::format_core_error(a.error());
        ASSERT_TRUE((*sink)->begin());
        const std::uint8_t shades[] = {20, 120, 220};
        for (int i = 0; i < 30; ++i) {
            // Ten frames of each shade, one second apiece at 10 frames a second, so a frame read
            // back out of place near a change shows up in its brightness.
            const std::uint8_t v8 = shades[(i / 10) % 3];
            ASSERT_TRUE((*sink)->write_video(*v, zv::test::solid_frame(64, 48, v8, v8, v8),
                                             i * 1'000'000, 1'000'000));
        }
        // Silence despite the name: 4800 pairs, 100 ms at 48 kHz, which matches the 1'000'000
        // ticks given with each write.
        std::vector<std::int16_t> tone(4800 * 2, 0);
        for (int i = 0; i < 30; ++i)
            ASSERT_TRUE((*sink)->write_audio(*a, tone, i * 1'000'000, 1'000'000));
        ASSERT_TRUE((*sink)->finalize());
    }
    auto source = media->open_source(path);
    ASSERT_TRUE(source) << core::format_core_error(source.error());
    const auto& streams = (*source)->streams();
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].kind, platform::MediaStreamInfo::Kind::Video);
    EXPECT_EQ(streams[0].width, 64u);
    EXPECT_EQ(streams[1].kind, platform::MediaStreamInfo::Kind::Audio);
    EXPECT_EQ(streams[1].sample_rate, 48'000u);
    EXPECT_EQ(streams[1].channels, 2u);
    std::vector<std::int64_t> times;
    std::vector<int> shades;
    std::size_t sound = 0;
    int ends = 0;
    for (;;) {
        auto s = (*source)->read();
        ASSERT_TRUE(s) << core::format_core_error(s.error());
        // Three outcomes are told apart: an error fails the test, an empty result means the whole
        // file is read, and an end_of_stream sample closes one stream while the other may still
        // deliver.
        if (!*s) break;
        if ((*s)->end_of_stream) {
            ++ends;
            continue;
        }
        if ((*s)->stream == 0) {
            times.push_back((*s)->time);
            // Byte 6272, the first of the pixel at column 32, row 24, in the middle of the
            // picture. The frames are grey, so any colour channel would do.
            shades.push_back((*s)->pixels[(24 * 64 + 32) * 4]);
        } else {
            sound += (*s)->samples.size();
        }
    }
    EXPECT_EQ(ends, 2);
    ASSERT_EQ(times.size(), 30u);
    for (std::size_t i = 0; i < times.size(); ++i) {
        // Times pass through the file's own time base, so they may be off by up to 200 ticks,
        // which is 20 microseconds.
        EXPECT_NEAR(times[i], static_cast<std::int64_t>(i) * 1'000'000, 200) << i;
        const int want = i / 10 == 0 ? 20 : i / 10 == 1 ? 120 : 220;
        // H.264 and the colour conversion lose a little, hence the margin of 6; the shades lie 100
        // apart and can't be confused.
        EXPECT_NEAR(shades[i], want, 6) << i;
    }
    // At least the 288'000 samples written, not exactly: AAC works in fixed-size blocks, so the
    // decoded sound can come out longer.
    EXPECT_GE(sound, std::size_t{30 * 4800 * 2});
}

// A busy machine delivers frames in bursts: each frame keeps the time it was taken, closer
// together than the stream's rate or not, and the file decodes with the times it holds.
TEST(FfmpegMedia, FramesCloserThanTheRateKeepTheirTimes) {
    // A missing ffmpeg fails the test instead of skipping it.
    ASSERT_TRUE(test::have_tool("ffmpeg")) << "ffmpeg is not installed (Debian ffmpeg)";
    test::ScratchDir dir;
    const auto path = dir.path() / "burst.mp4";
    auto media = platform::linux_os::make_ffmpeg_media();
    // In 100 ns ticks at 15 frames a second: on time, a burst 1 ms and 10 ms apart, one late.
    const std::vector<std::int64_t> times = {0,         666'667,   676'667,   686'667,   1'333'333,
                                             1'343'333, 2'000'000, 2'700'000, 2'710'000, 3'333'333};
    {
        auto sink = media->create_sink(path);
        ASSERT_TRUE(sink) << core::format_core_error(sink.error());
        auto v = (*sink)->add_video(video_media_types(64, 48, 15));
        ASSERT_TRUE(v) << core::format_core_error(v.error());
        ASSERT_TRUE((*sink)->begin());
        for (std::size_t i = 0; i < times.size(); ++i) {
            // Shades run from 0 to 180 in steps of 20, well beyond the margin of 6 below, so each
            // frame can be recognised and a dropped or swapped one is noticed.
            const auto shade = static_cast<std::uint8_t>(20 * i);
            // The duration is that of the declared rate even when the next frame follows after
            // 10'000 ticks, so the sink has to cope with frames that overlap on paper.
            ASSERT_TRUE((*sink)->write_video(*v, zv::test::solid_frame(64, 48, shade, shade, shade),
                                             times[i], 666'667));
        }
        ASSERT_TRUE((*sink)->finalize());
    }
    // FFmpeg's own program, passing the frames through on the file's own time base (its default
    // puts them on the declared rate's grid and calls two frames of one slot an error).
    const auto decoded =
        test::run_command("ffmpeg -nostdin -v error -xerror -i " + test::quote(path) +
                          " -map 0:v -fps_mode passthrough -enc_time_base -1 -f null - 2>&1");
    // Both checks count: the command merges stderr into the output, so a complaint that leaves the
    // exit status at 0 still fails the test.
    EXPECT_EQ(decoded.status, 0) << decoded.out;
    EXPECT_EQ(decoded.out, "");
    auto source = media->open_source(path);
    ASSERT_TRUE(source) << core::format_core_error(source.error());
    std::vector<std::int64_t> read_times;
    std::vector<int> shades;
    for (;;) {
        auto s = (*source)->read();
        ASSERT_TRUE(s) << core::format_core_error(s.error());
        if (!*s) break;
        if ((*s)->end_of_stream) continue;
        read_times.push_back((*s)->time);
        shades.push_back((*s)->pixels[(24 * 64 + 32) * 4]);
    }
    // Has to stop the test on a mismatch, since the loop below indexes both lists by the same i.
    ASSERT_EQ(read_times.size(), times.size());
    for (std::size_t i = 0; i < times.size(); ++i) {
        EXPECT_NEAR(read_times[i], times[i], 200) << i;
        EXPECT_NEAR(shades[i], static_cast<int>(20 * i), 6) << i;
    }
}

TEST(FfmpegMedia, OpensOnlyMp4OfH264AndAac) {
    test::ScratchDir dir;
    auto media = platform::linux_os::make_ffmpeg_media();
    struct Case {
        const char* name;
        std::string bytes;
    } const cases[] = {
        {"empty", ""},
        {"text", "hello, this is not a film"},
        {"a GIF", "GIF89a\x01\x00\x01\x00\x00\x00\x00;"},
    };
    for (const auto& c : cases) {
        // Every case uses the same .mp4 name, so a refusal has to come from the contents and not
        // from the extension.
        const auto p = dir.path() / "x.mp4";
        test::write_file(p, c.bytes);
        EXPECT_FALSE(media->open_source(p)) << c.name;
    }
    // A path that doesn't exist is answered with an error like unreadable contents.
    EXPECT_FALSE(media->open_source(dir.path() / "missing.mp4"));
}

}  // namespace
}  // namespace zv::media
