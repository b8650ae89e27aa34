/*
 * Turns instants supplied by the caller into elapsed recording time, by keeping a running total of
 * finished pauses and subtracting it from the time since the start.
 */
#pragma once
// The pause-aware time of a recording: the active time leaves every pause out.

#include <algorithm>
#include <cstdint>
#include <optional>

#include "platform/clock.h"

namespace zv::media {

class RecordingClock {
public:
    explicit RecordingClock(platform::Instant start) : m_start(start) {}

    void pause(platform::Instant at) {
        // A repeated pause keeps the first start, so the whole stretch counts as one pause.
        if (!m_pause_start) m_pause_start = at;
    }
    void resume(platform::Instant at) {
        if (!m_pause_start) return;
        // An instant earlier than the pause start adds nothing, so the total never shrinks.
        m_paused_total += std::max(platform::Duration{0}, at - *m_pause_start);
        m_pause_start.reset();
    }
    bool paused() const { return m_pause_start.has_value(); }
    platform::Instant start() const { return m_start; }

    // (the pause start while paused, else `at`) - start - paused total, floored at zero.
    platform::Duration active(platform::Instant at) const {
        // An open pause freezes the result: started at 0 s, paused from 10 to 15 s and again at 20
        // s, a query at 30 s gives 20 - 0 - 5 = 15 s.
        const platform::Instant t = m_pause_start.value_or(at);
        const platform::Duration since = std::max(platform::Duration{0}, t - m_start);
        return std::max(platform::Duration{0}, since - m_paused_total);
    }
    std::uint32_t active_seconds(platform::Instant at) const {
        // The cast drops the fraction, so 1.9 s counts as 1.
        return static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::seconds>(active(at)).count());
    }
    std::uint32_t active_ms(platform::Instant at) const {
        return static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(active(at)).count());
    }
    // In 100 ns units.
    std::int64_t active_ticks(platform::Instant at) const { return active(at).count() / 100; }

private:
    platform::Instant m_start;
    std::optional<platform::Instant> m_pause_start;
    platform::Duration m_paused_total{0};
};

}  // namespace zv::media
