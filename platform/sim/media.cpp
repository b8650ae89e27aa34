/*
 * Plays the media devices without hardware or codecs. A RecordingMedia hands out sinks that log
 * their calls and sources that replay a script; its sinks share the log and the failure list with
 * it, both guarded by the log's mutex. SimAudio and SimCamera hand out streams that each carry
 * their own copy of the configuration, so a later change reaches only streams opened after it.
 * Sound is derived from the clock that is passed in, while camera reads sleep in real time.
 */
#include "platform/sim/media.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <numbers>
#include <thread>

namespace zv::platform::sim {
namespace {

// Each call first looks for a scripted failure and is logged only if there is none, so the log
// holds successful calls alone. Both helpers take the log's mutex, which is not recursive, so one
// must not be called while the other's lock is held.
class RecordingSink final : public MediaSink {
public:
    RecordingSink(std::shared_ptr<SinkLog> log, std::shared_ptr<std::vector<SinkFailure>> failures)
        : m_log(std::move(log)), m_failures(std::move(failures)) {}

    MediaResult<std::uint32_t> add_video(const VideoTrackSpec& spec) override {
        if (auto f = failure("add_video", 0)) return core::fail_text(*f);
        SinkCall c{SinkCall::Kind::AddVideo};
        c.stream = m_streams;
        c.video = spec;
        push(c);
        // Video and audio tracks share one numbering from 0 in the order they were added; a
        // refused track uses up no number.
        return m_streams++;
    }
    MediaResult<std::uint32_t> add_audio(const AudioTrackSpec& spec) override {
        if (auto f = failure("add_audio", 0)) return core::fail_text(*f);
        SinkCall c{SinkCall::Kind::AddAudio};
        c.stream = m_streams;
        c.audio = spec;
        push(c);
        return m_streams++;
    }
    MediaStatus begin() override {
        if (auto f = failure("begin", 0)) return core::fail_text(*f);
        push(SinkCall{SinkCall::Kind::Begin});
        return {};
    }
    MediaStatus write_video(std::uint32_t stream, std::span<const std::uint8_t> bgra,
                            std::int64_t time, std::int64_t duration) override {
        // The count rises on failed writes too and covers all video streams together. With `after`
        // at 2, calls 0 and 1 pass and every call from the third on fails.
        if (auto f = failure("write_video", m_video_writes++)) return core::fail_text(*f);
        SinkCall c{SinkCall::Kind::Video};
        c.stream = stream;
        c.time = time;
        c.duration = duration;
        c.size = bgra.size();
        // The bytes are copied as they lie, which puts blue in the low byte on a little-endian
        // machine. A frame under four bytes leaves the field at 0.
        if (bgra.size() >= 4) std::memcpy(&c.first_pixel, bgra.data(), 4);
        push(c);
        return {};
    }
    MediaStatus write_audio(std::uint32_t stream, std::span<const std::int16_t> samples,
                            std::int64_t time, std::int64_t duration) override {
        if (auto f = failure("write_audio", m_audio_writes++)) return core::fail_text(*f);
        SinkCall c{SinkCall::Kind::Audio};
        c.stream = stream;
        c.time = time;
        c.duration = duration;
        c.size = samples.size();
        push(c);
        return {};
    }
    MediaStatus finalize() override {
        if (auto f = failure("finalize", 0)) return core::fail_text(*f);
        push(SinkCall{SinkCall::Kind::Finalize});
        return {};
    }

private:
    // Searches the list anew on each call, so a failure added after the sink was created still
    // takes effect. The first matching entry wins. Steps other than the two writes pass 0 as
    // `call`, so they match only entries whose `after` is 0. The text is returned as a copy
    // because the list may change once the lock is released.
    std::optional<std::string> failure(std::string_view step, std::size_t call) const {
        std::lock_guard g(m_log->lock);
        for (const auto& f : *m_failures)
            if (f.step == step && call >= f.after) return f.text;
        return std::nullopt;
    }
    void push(SinkCall c) {
        std::lock_guard g(m_log->lock);
        m_log->calls.push_back(std::move(c));
    }

    std::shared_ptr<SinkLog> m_log;
    std::shared_ptr<std::vector<SinkFailure>> m_failures;
    std::uint32_t m_streams = 0;
    std::size_t m_video_writes = 0;
    std::size_t m_audio_writes = 0;
};

// Keeps the full script in `m_all` and plays from the copy in `m_left`, so a seek can go back to
// samples that were already read.
class ScriptedSource final : public MediaSource {
public:
    ScriptedSource(std::vector<MediaStreamInfo> streams, std::vector<MediaSample> samples)
        : m_streams(std::move(streams)), m_all(std::move(samples)) {
        rewind(0);
    }
    const std::vector<MediaStreamInfo>& streams() const override { return m_streams; }
    MediaStatus seek(std::int64_t time) override {
        rewind(time);
        return {};
    }
    MediaResult<std::optional<MediaSample>> read() override {
        if (!m_left.empty()) {
            MediaSample s = std::move(m_left.front());
            m_left.pop_front();
            return s;
        }
        // Once the samples run out, each stream gets one end marker in index order, and after that
        // reads return nothing. With two streams that is an end for 0, an end for 1, then an empty
        // result until the next seek.
        while (m_ended < m_streams.size()) {
            MediaSample end;
            end.stream = static_cast<std::uint32_t>(m_ended++);
            end.end_of_stream = true;
            return end;
        }
        return std::nullopt;
    }

private:
    void rewind(std::int64_t time) {
        m_left.clear();
        m_ended = 0;
        // Like a decoder after a seek: from the last video sample at or before the time.
        std::size_t from = 0;
        // Goes by list order and does not stop at the first match. With video samples at 0, 10 and
        // 20, a seek to 15 starts at the one at 10. Samples listed before the chosen one are
        // skipped whatever their stream; without a match, playback starts at the beginning of the
        // list.
        for (std::size_t i = 0; i < m_all.size(); ++i) {
            const auto& s = m_all[i];
            if (s.stream < m_streams.size() &&
                m_streams[s.stream].kind == MediaStreamInfo::Kind::Video && s.time <= time)
                from = i;
        }
        m_left.assign(m_all.begin() + static_cast<std::ptrdiff_t>(from), m_all.end());
    }
    std::vector<MediaStreamInfo> m_streams;
    std::vector<MediaSample> m_all;
    std::deque<MediaSample> m_left;
    std::size_t m_ended = 0;
};

// Turns elapsed clock time into sine packets. `m_last` marks the time up to which sound was
// delivered, and `m_position` counts the frames made so far, which keeps the sine free of jumps
// between packets.
class SimAudioStream final : public AudioStream {
public:
    SimAudioStream(Clock& clock, SimAudioEndpoint config) : m_clock(clock), m_config(config) {}
    const AudioDeviceFormat& format() const override { return m_config.format; }
    MediaStatus start() override {
        m_started = true;
        // Time spent stopped produces no sound, because delivery restarts from now; the sine's
        // phase carries on from where it was.
        m_last = m_clock.now();
        return {};
    }
    void stop() override { m_started = false; }
    MediaResult<std::optional<AudioPacket>> next_packet() override {
        if (!m_started) return std::optional<AudioPacket>{};
        // Checked before the clock, so the failure shows even when no new sound is due. A limit of
        // 0 fails the first poll after the start.
        if (m_config.fail_after_packets && m_packets >= *m_config.fail_after_packets)
            return core::fail_text("the device went away");
        const Instant now = m_clock.now();
        const AudioDeviceFormat& f = m_config.format;
        // Rounded down to whole frames. At 48000 Hz, 25 ms makes 1200 frames due, which three
        // polls return as 480, 480 and 240. A sample rate of 0 gives 0 due and returns below,
        // before the division by the rate.
        const auto due = static_cast<std::uint64_t>(
            std::chrono::duration<double>(now - m_last).count() * f.sample_rate);
        if (due == 0) return std::optional<AudioPacket>{};
        const std::uint64_t per_packet = std::max<std::uint64_t>(f.sample_rate / 100, 1);
        const std::uint64_t frames = std::min(due, per_packet);
        // Moves on only by the time of the frames handed out, not to `now`, so a backlog or a
        // fraction of a frame stays due for the next poll.
        m_last += std::chrono::nanoseconds(
            static_cast<std::int64_t>(frames * 1'000'000'000ull / f.sample_rate));
        AudioPacket p;
        p.frames = static_cast<std::uint32_t>(frames);
        p.data.resize(frames * f.block_align);
        const std::uint32_t bytes = f.format == SampleFormat::Float32 ? 4 : 2;
        for (std::uint64_t i = 0; i < frames; ++i, ++m_position) {
            const double v =
                m_config.amplitude * std::sin(2 * std::numbers::pi * m_config.frequency *
                                              static_cast<double>(m_position) / f.sample_rate);
            for (std::uint32_t c = 0; c < f.channels; ++c) {
                // Every channel gets the same value. The offset relies on `block_align` having
                // room for all channels at this sample size.
                std::uint8_t* at = p.data.data() + i * f.block_align + c * bytes;
                if (bytes == 4) {
                    const float fv = static_cast<float>(v);
                    std::memcpy(at, &fv, 4);
                } else {
                    // Scales to the 16-bit range, so an amplitude of 0.5 peaks near 16384. An
                    // amplitude above 1 would not fit the type.
                    const auto iv = static_cast<std::int16_t>(std::lround(v * 32767));
                    std::memcpy(at, &iv, 2);
                }
            }
        }
        ++m_packets;
        return std::optional<AudioPacket>(std::move(p));
    }

private:
    Clock& m_clock;
    SimAudioEndpoint m_config;
    bool m_started = false;
    Instant m_last{};
    std::uint64_t m_position = 0;
    std::size_t m_packets = 0;
};

class SimCameraStream final : public CameraStream {
public:
    explicit SimCameraStream(SimCameraConfig c) : m_config(c) {}
    std::uint32_t width() const override { return m_config.width; }
    std::uint32_t height() const override { return m_config.height; }
    bool bottom_up() const override { return m_config.bottom_up; }
    MediaResult<std::optional<CameraPicture>> read() override {
        // Comes before the failure test, so a stream that has reached both limits freezes. The
        // count covers delivered pictures only, and 0 freezes the first read.
        if (m_config.freeze_after && m_count >= *m_config.freeze_after) {
            // A camera stuck inside its read: it never comes back.
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        }
        if (m_config.fail_after && m_count >= *m_config.fail_after)
            return core::fail_text("camera gone");
        // 30 pictures a second gives a wait of 33 ms. A rate of 0 is treated as 1, which avoids
        // dividing by zero.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000 / std::max(m_config.fps, 1u)));
        const std::uint32_t w = m_config.width, h = m_config.height;
        // A width of 640 gives 2560 bytes by default. A stride that is set must be at least width
        // x 4, since each row writes that many bytes.
        const std::uint32_t stride = m_config.stride ? m_config.stride : w * 4;
        CameraPicture p;
        p.width = w;
        p.height = h;
        p.stride = stride;
        p.bottom_up = m_config.bottom_up;
        p.pixels.assign(std::size_t{stride} * h, 0x7F);  // padding bytes are noise
        for (std::uint32_t y = 0; y < h; ++y) {
            // For a bottom-up picture the top line goes last in memory: with a height of 480, y =
            // 0 lands in row 479.
            const std::uint32_t row = m_config.bottom_up ? h - 1 - y : y;
            for (std::uint32_t x = 0; x < w; ++x) {
                const std::uint32_t c = SimCamera::test_colour(x, y, w, h);
                std::uint8_t* px = p.pixels.data() + std::size_t{row} * stride + x * 4;
                px[0] = c & 0xFF;
                px[1] = (c >> 8) & 0xFF;
                px[2] = (c >> 16) & 0xFF;
                px[3] = 0;
            }
        }
        ++m_count;
        return std::optional<CameraPicture>(std::move(p));
    }

private:
    SimCameraConfig m_config;
    std::size_t m_count = 0;
};

}  // namespace

// Returns copies made under the lock, so the result stays valid while a sink goes on recording.
std::vector<SinkCall> SinkLog::of(SinkCall::Kind kind) const {
    std::lock_guard g(lock);
    std::vector<SinkCall> out;
    for (const auto& c : calls)
        if (c.kind == kind) out.push_back(c);
    return out;
}

// Sinks hold shared pointers to both objects and so can outlive the RecordingMedia that made them.
RecordingMedia::RecordingMedia()
    : m_log(std::make_shared<SinkLog>()),
      m_failures(std::make_shared<std::vector<SinkFailure>>()) {}

void RecordingMedia::fail(SinkFailure failure) {
    std::lock_guard g(m_log->lock);
    m_failures->push_back(std::move(failure));
}

// Takes no lock, and neither does the copy made in `open_source`, so the two must not run at the
// same time.
void RecordingMedia::script_source(std::vector<MediaStreamInfo> streams,
                                   std::vector<MediaSample> samples) {
    m_streams = std::move(streams);
    m_samples = std::move(samples);
}

// The path is only noted in the log; no file is written. A refused creation leaves no entry.
MediaResult<std::unique_ptr<MediaSink>> RecordingMedia::create_sink(
    const std::filesystem::path& path) {
    {
        std::lock_guard g(m_log->lock);
        for (const auto& f : *m_failures)
            if (f.step == "create") return core::fail_text(f.text);
        m_log->created.push_back(path);
    }
    return std::unique_ptr<MediaSink>(std::make_unique<RecordingSink>(m_log, m_failures));
}

// The path is ignored. Each source gets its own copy of the script, so opening twice plays it
// twice, and a new script leaves open sources alone.
MediaResult<std::unique_ptr<MediaSource>> RecordingMedia::open_source(
    const std::filesystem::path&) {
    {
        std::lock_guard g(m_log->lock);
        for (const auto& f : *m_failures)
            if (f.step == "open_source") return core::fail_text(f.text);
    }
    return std::unique_ptr<MediaSource>(std::make_unique<ScriptedSource>(m_streams, m_samples));
}

// The two endpoints differ in pitch, so the sound itself tells which of them it came from.
SimAudio::SimAudio(Clock& clock) : m_clock(clock) {
    SimAudioEndpoint loopback;
    loopback.frequency = 1000.0;
    SimAudioEndpoint mic;
    mic.frequency = 440.0;
    m_endpoints[AudioEndpoint::SystemSound] = loopback;
    m_endpoints[AudioEndpoint::Microphone] = mic;
}

void SimAudio::set_endpoint(AudioEndpoint endpoint, SimAudioEndpoint config) {
    std::lock_guard g(m_lock);
    m_endpoints[endpoint] = std::move(config);
}

MediaResult<std::unique_ptr<AudioStream>> SimAudio::open(AudioEndpoint endpoint) {
    std::lock_guard g(m_lock);
    const SimAudioEndpoint& c = m_endpoints[endpoint];
    if (!c.present) return core::fail_text(c.open_error);
    // The stream picks 4 or 2 bytes per sample from the format kind alone, so a bit depth that
    // disagrees is refused here.
    if (c.format.bits_per_sample != (c.format.format == SampleFormat::Float32 ? 32u : 16u))
        return core::fail_text("unsupported device format");
    return std::unique_ptr<AudioStream>(std::make_unique<SimAudioStream>(m_clock, c));
}

MediaResult<std::unique_ptr<CameraStream>> SimCamera::open_first() {
    if (!m_config.present) return core::fail_text("no video capture device");
    return std::unique_ptr<CameraStream>(std::make_unique<SimCameraStream>(m_config));
}

// Halves are cut by integer division, so with an odd size the right and bottom parts get the extra
// line: a width of 5 has columns 0 and 1 on the left and 2 to 4 on the right.
std::uint32_t SimCamera::test_colour(std::uint32_t x, std::uint32_t y, std::uint32_t w,
                                     std::uint32_t h) {
    const bool right = x >= w / 2, bottom = y >= h / 2;
    if (!right && !bottom) return 0x0000FF;  // blue, top left
    if (right && !bottom) return 0x00FF00;   // green, top right
    if (!right && bottom) return 0xFF0000;   // red, bottom left
    return 0xFFFF00;                         // yellow, bottom right
}

}  // namespace zv::platform::sim
