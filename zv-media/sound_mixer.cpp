/*
 * Records up to two sound sources and turns them into one stream of timed chunks for the writer.
 * On each tick the capture loop empties every source through convert_packet and, where the rate
 * differs, its Resampler into that source's queue; mix_sources then takes from the queues as many
 * frames as the clock says are due. The clock and not the delivered amount sets the length of the
 * mix, so a source that delivers nothing cannot hold it up. The format message goes out before the
 * first chunk, and a failure sends one with rate 0.
 */
#include "zv-media/sound_mixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::media {
namespace {

// Takes a value in -1 to 1, so 0.5 becomes 16384 and both ends map to plus or minus 32767.
std::int16_t to_sample(double v) {
    v = std::clamp(v, -1.0, 1.0) * 32767.0;
    return static_cast<std::int16_t>(std::lround(v));  // half away from zero
}

// Unlike to_sample, takes a value already in 16-bit units and only rounds and limits it.
std::int16_t saturate(double v) {
    return static_cast<std::int16_t>(std::clamp<long>(std::lround(v), -32768, 32767));
}

// One opened device. The resampler belongs to the source because it carries state between packets;
// the queue holds interleaved stereo at kMixRate that no chunk has used yet.
struct Source {
    const char* name;
    std::unique_ptr<platform::AudioStream> stream;
    Resampler resampler;
    std::deque<std::int16_t> queue;
};

}  // namespace

std::vector<std::int16_t> mix_sources(std::span<std::deque<std::int16_t>> queues,
                                      std::size_t frames) {
    // Summed in 32 bits and limited only at the end: 20,000 + 20,000 gives 40,000, which becomes
    // 32,767 instead of wrapping round.
    std::vector<std::int32_t> sum(frames * 2, 0);
    for (auto& q : queues) {
        const std::size_t take = std::min(q.size(), frames * 2);
        for (std::size_t i = 0; i < take; ++i) sum[i] += q[i];
        // Only what was used is removed; the rest stays at the front for the next call.
        q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(take));
    }
    std::vector<std::int16_t> out(frames * 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::int16_t>(std::clamp(sum[i], -32768, 32767));
    return out;
}

std::vector<std::int16_t> convert_packet(const platform::AudioDeviceFormat& f,
                                         const platform::AudioPacket& p) {
    if (p.data.empty() || p.silent) return std::vector<std::int16_t>(std::size_t{p.frames} * 2, 0);
    const std::uint32_t channels = std::max<std::uint32_t>(f.channels, 1);
    const bool is_float = f.format == platform::SampleFormat::Float32;
    const std::uint32_t bytes = is_float ? 4 : 2;
    // The frame count is worked out again from the packet's bytes and then limited to what the
    // data holds, so value() never reads past the end.
    std::uint64_t frames = std::uint64_t{p.frames} * f.block_align / (channels * bytes);
    frames = std::min<std::uint64_t>(frames, p.data.size() / (std::uint64_t{channels} * bytes));
    std::vector<std::int16_t> out;
    out.reserve(frames * 2);
    auto value = [&](std::uint64_t frame, std::uint32_t ch) -> double {
        const std::uint8_t* at = p.data.data() + (frame * channels + ch) * bytes;
        if (is_float) {
            float v;
            // Copied bytewise because the packet's bytes need not be aligned for a float.
            std::memcpy(&v, at, 4);
            return v;
        }
        std::int16_t v;
        std::memcpy(&v, at, 2);
        return v / 32768.0;
    };
    for (std::uint64_t i = 0; i < frames; ++i) {
        out.push_back(to_sample(value(i, 0)));
        out.push_back(to_sample(value(i, channels > 1 ? 1 : 0)));
    }
    return out;
}

// Puts the last frame of the previous pass in front of the new ones, so interpolation runs across
// the join. From 24 to 48 kHz the step is 0.5: frames 0, 100, 200 give 0, 50, 100, 150, and 200 is
// kept to open the next pass.
std::vector<std::int16_t> Resampler::pass(std::span<const std::int16_t> stereo) {
    std::vector<std::int16_t> x;
    x.reserve(stereo.size() + 2);
    if (m_has_previous) x.insert(x.end(), m_previous, m_previous + 2);
    x.insert(x.end(), stereo.begin(), stereo.end());
    const std::size_t n = x.size() / 2;
    std::vector<std::int16_t> out;
    // One frame has no neighbour to interpolate towards, so it is kept for the next pass and
    // nothing comes out.
    if (n < 2) {
        m_has_previous = n == 1;
        if (n == 1) std::copy_n(x.begin(), 2, m_previous);
        return out;
    }
    const double step = static_cast<double>(m_in) / m_out;
    // Frame i + 1 must exist, hence the bound one short of the end.
    while (m_position + 1 < static_cast<double>(n)) {
        const auto i = static_cast<std::size_t>(m_position);
        const auto f = static_cast<float>(m_position - static_cast<double>(i));
        for (int c = 0; c < 2; ++c) {
            const double a = x[i * 2 + c], b = x[(i + 1) * 2 + c];
            out.push_back(saturate((b - a) * f + a));
        }
        m_position += step;
    }
    // The last frame becomes frame 0 of the next pass, so the position is counted from there.
    m_position -= static_cast<double>(n - 1);
    std::copy_n(x.end() - 2, 2, m_previous);
    m_has_previous = true;
    return out;
}

void audio_capture_thread(AudioStart s) {
    // Rate 0 tells the writer that there is no sound. This can also follow a format already
    // announced, when a stream fails to start or to deliver.
    auto give_up = [&](const std::string& text) {
        core::log_warn(core::log_target::kMediaMp4, "recording sound unavailable: {}", text);
        WriterMsg none;
        none.kind = WriterMsg::Kind::AudioFormat;
        none.sample_rate = 0;
        s.sender.send(std::move(none));
    };
    if (!s.audio || !s.clock) return give_up("no sound capture in this build");
    std::vector<Source> sources;
    std::string last_error = "no sound source";
    const std::pair<platform::AudioEndpoint, const char*> wanted[] = {
        {platform::AudioEndpoint::SystemSound, "system sound"},
        {platform::AudioEndpoint::Microphone, "microphone"}};
    for (const auto& [endpoint, name] : wanted) {
        const bool want =
            endpoint == platform::AudioEndpoint::SystemSound ? s.system_sound : s.microphone;
        if (!want) continue;
        auto stream = s.audio->open(endpoint);
        // A source that does not open is skipped and the other still records; the error is used
        // only if none opens.
        if (!stream) {
            last_error = core::format_core_error(stream.error());
            core::log_warn(core::log_target::kMediaMp4, "{} unavailable: {}", name, last_error);
            continue;
        }
        const std::uint32_t rate = (*stream)->format().sample_rate;
        sources.push_back(Source{name, std::move(*stream), Resampler(rate), {}});
    }
    if (sources.empty()) return give_up(last_error);

    WriterMsg format;
    format.kind = WriterMsg::Kind::AudioFormat;
    format.sample_rate = kMixRate;
    s.sender.send(std::move(format));
    for (auto& src : sources) {
        if (auto started = src.stream->start(); !started)
            return give_up(core::format_core_error(started.error()));
    }
    platform::Clock& clock = *s.clock;
    const platform::Instant capture_start = clock.now();
    // How long after the recording's start the capture began, in 100 ns ticks; added to every
    // chunk's timestamp to line sound up with the frames.
    const std::int64_t base =
        std::max<std::int64_t>((capture_start - s.recording_start).count() / 100, 0);
    std::uint64_t emitted = 0;
    std::optional<platform::Instant> pause_start;
    platform::Duration paused_total{0};

    while (!s.stop->load()) {
        clock.sleep_for(kAudioTick);
        const platform::Instant now = clock.now();
        const bool paused = s.paused && s.paused->load();
        // The pause is timed from the tick that first sees it to the tick that sees it end. With a
        // pause from 10 s to 14 s, the active time at 15 s is 11 s.
        if (paused && !pause_start) pause_start = now;
        if (!paused && pause_start) {
            paused_total += now - *pause_start;
            pause_start.reset();
        }
        // Sources are drained during a pause too, so that sound from the pause does not wait in
        // the device and turn up after it.
        for (auto& src : sources) {
            std::vector<std::int16_t> tick;
            for (;;) {
                auto packet = src.stream->next_packet();
                if (!packet) {
                    for (auto& other : sources) other.stream->stop();
                    return give_up(core::format_core_error(packet.error()));
                }
                if (!*packet || (*packet)->frames == 0) break;
                auto samples = convert_packet(src.stream->format(), **packet);
                if (src.stream->format().sample_rate != kMixRate)
                    samples = src.resampler.pass(samples);
                tick.insert(tick.end(), samples.begin(), samples.end());
            }
            // Sound captured while paused is thrown away.
            if (!pause_start) src.queue.insert(src.queue.end(), tick.begin(), tick.end());
        }
        // During a pause the time stands still at its start, so no new frames fall due.
        const platform::Instant t = pause_start.value_or(now);
        const platform::Duration active =
            std::max(platform::Duration{0}, t - capture_start - paused_total);
        const double seconds = std::chrono::duration<double>(active).count();
        const auto frames_due = static_cast<std::uint64_t>(std::floor(seconds * kMixRate));
        // After one active second 48,000 frames are due and the target is 45,120. The comparison
        // keeps the unsigned subtraction from wrapping during the first 60 ms.
        const std::uint64_t target = frames_due > kMixLagFrames ? frames_due - kMixLagFrames : 0;
        if (target > emitted) {
            std::vector<std::deque<std::int16_t>> queues;
            queues.reserve(sources.size());
            // mix_sources needs the queues side by side, so they are moved out and, with their
            // leftovers, moved back below.
            for (auto& src : sources) queues.push_back(std::move(src.queue));
            WriterMsg chunk;
            chunk.kind = WriterMsg::Kind::Audio;
            chunk.samples = mix_sources(queues, target - emitted);
            // Computed from the total emitted so far, so rounding does not add up from chunk to
            // chunk: 480 frames give 100,000 ticks, or 10 ms. emitted may only advance after this.
            chunk.timestamp =
                base + static_cast<std::int64_t>(emitted * kTicksPerSecond / kMixRate);
            for (std::size_t i = 0; i < sources.size(); ++i)
                sources[i].queue = std::move(queues[i]);
            s.sender.send(std::move(chunk));
            emitted = target;
        }
    }
    for (auto& src : sources) src.stream->stop();
}

}  // namespace zv::media
