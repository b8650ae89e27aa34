#pragma once
// A recording bar the recorder tests (GIF and MP4) steer and read instead of the desktop's
// window: its clicks are the log's flags, and what the recorder shows on it is written there.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zv-core/geometry.h"
#include "zv-desktop/recording.h"
#include "zv-desktop/service.h"

namespace zv::test {

struct RecordingBarLog {
    bool created = false;
    bool destroyed = false;
    bool pause_toggle = false;
    bool stop = false;
    std::uint32_t seconds = 0;
    bool paused = false;
    std::size_t shows = 0;
    bool in_progress_seen = false;  // a recording was in progress at one of the shows
    // What the scene's bar factory was given, when it keeps it.
    core::Rect area;
    std::uint32_t dpi = 0;
    std::vector<std::string> statuses;  // each bar's status word as it was made
    std::vector<std::string> stops;     // and its stop button's text
};

class FakeRecordingBar final : public desktop::RecordingBarView {
public:
    explicit FakeRecordingBar(RecordingBarLog& log) : m_log(log) { m_log.created = true; }
    ~FakeRecordingBar() override { m_log.destroyed = true; }
    bool pause_toggle() const override { return m_log.pause_toggle; }
    bool stop_clicked() const override { return m_log.stop; }
    void show(std::uint32_t seconds, bool paused) override {
        m_log.seconds = seconds;
        m_log.paused = paused;
        ++m_log.shows;
        m_log.in_progress_seen = m_log.in_progress_seen || desktop::recording_in_progress().load();
    }
    void serve_messages() override {}

private:
    RecordingBarLog& m_log;
};

}  // namespace zv::test
