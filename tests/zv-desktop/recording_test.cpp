#include "zv-desktop/recording.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "log_capture.h"
#include "platform/sim/backend.h"
#include "tests/zv-desktop/fake_recording_bar.h"
#include "tests/zv-desktop/fake_recording_surfaces.h"
#include "zv-desktop/recframe.h"
#include "zv-desktop/recording_surfaces.h"
#include "zv-media/gif_encoder.h"

namespace zv::desktop {
namespace {

using namespace std::chrono_literals;
using platform::Edges;
using platform::sim::SimBackend;
using platform::sim::SimWindowSpec;
using zv::test::FakeRecordingBar;
using zv::test::RecordingBarLog;
using zv::test::SceneRecordingSurfaces;

// The display times (hundredths) of a GIF's frames, read block by block.
std::vector<std::uint16_t> gif_delays(const std::vector<std::uint8_t>& b) {
    std::vector<std::uint16_t> delays;
    std::size_t at = 32;
    while (at + 8 < b.size() && b[at] == 0x21) {
        delays.push_back(static_cast<std::uint16_t>(b[at + 4] | (b[at + 5] << 8)));
        at += 8 + 10 + 768 + 1;
        while (at < b.size() && b[at] != 0) at += 1 + b[at];
        ++at;
    }
    EXPECT_TRUE(at < b.size() && b[at] == 0x3B) << "GIF ends with its trailer";
    return delays;
}

std::uint32_t sum(const std::vector<std::uint16_t>& v) {
    std::uint32_t s = 0;
    for (auto d : v) s += d;
    return s;
}

struct OverlayLog {
    std::size_t started = 0;
    std::size_t drawn = 0;
    std::size_t stopped = 0;
    std::vector<std::string> hotkeys;
};
class FakeInputOverlay final : public InputOverlayView {
public:
    explicit FakeInputOverlay(OverlayLog& log) : m_log(log) { ++m_log.started; }
    ~FakeInputOverlay() override { ++m_log.stopped; }
    void draw(Image& frame, Rect, std::uint32_t) override {
        ++m_log.drawn;
        frame.data[0] = 0x42;
    }

private:
    OverlayLog& m_log;
};

// A recording's host in the scenes: each part a test sets, else the defaults.
struct SceneRecordingHost final : RecordingDefaults {
    std::function<std::optional<std::uint64_t>(CleanDesktopRequest)> on_begin_clean;
    std::function<void(std::uint64_t)> on_end_clean;
    std::function<Result<VideoRecording>(const VideoRequest&)> on_record_video;
    ThreadStarter on_start_thread;
    std::function<OverlayResult(const ServiceSettings&, std::vector<Monitor>, Rect)> on_select;

    std::optional<std::uint64_t> begin_clean_desktop(CleanDesktopRequest r) override {
        return on_begin_clean ? on_begin_clean(r) : RecordingDefaults::begin_clean_desktop(r);
    }
    void end_clean_desktop(std::uint64_t token) override {
        if (on_end_clean) on_end_clean(token);
    }
    bool records_video() const override { return static_cast<bool>(on_record_video); }
    Result<VideoRecording> record_video(const VideoRequest& request) override {
        return on_record_video ? on_record_video(request)
                               : RecordingDefaults::record_video(request);
    }
    std::expected<std::thread, std::error_code> start_thread(std::string_view name,
                                                             std::function<void()> body) override {
        return on_start_thread ? on_start_thread(name, std::move(body))
                               : RecordingDefaults::start_thread(name, std::move(body));
    }
    OverlayResult select(const OverlayEnv& overlay, const ServiceSettings& settings,
                         std::vector<Monitor> monitors, Rect screen) override {
        return on_select
                   ? on_select(settings, std::move(monitors), screen)
                   : RecordingDefaults::select(overlay, settings, std::move(monitors), screen);
    }
};

// A simulated desktop with a region whose content changes every 10 ms, and the session's
// surroundings with fakes for the bar, the input overlay and the clean desktop.
struct GifScene {
    SimBackend sim{platform::sim::SimBackendOptions{}};
    std::unique_ptr<platform::EventQueue> queue = sim.clock.make_queue();
    OverlayEnv overlay{sim.desktop,   sim.desktop, sim.desktop, sim.desktop, sim.clock,
                       sim.clipboard, *queue,      {},          {}};
    SceneRecordingHost host;
    SceneRecordingSurfaces surfaces;
    // The queue is made roomy below: see the constructor.
    RecordingEnv env{overlay, host, surfaces};
    ServiceSettings settings;
    Rect selection{100, 100, 64, 48};
    RecordingBarLog bar;
    OverlayLog input;
    std::vector<CleanDesktopRequest> clean_begun;
    std::vector<std::uint64_t> clean_ended;
    ServiceSettings seen_by_overlay;
    std::shared_ptr<std::function<void()>> blink = std::make_shared<std::function<void()>>();

    GifScene() {
        test::captured_log_path();  // the log is installed before anything is written
        sim.desktop.set_monitors({platform::sim::default_monitor()});
        SimWindowSpec w;
        w.title = "changing";
        w.frame = Edges{100, 100, 140, 130};
        const platform::WindowId window = sim.desktop.add_window(std::move(w));
        auto n = std::make_shared<std::uint32_t>(0);
        *blink = [this, window, n, weak = std::weak_ptr<std::function<void()>>(blink)] {
            ++*n;
            sim.desktop.update_window(window, [&](SimWindowSpec& spec) {
                spec.fill = 0xFF000000 | (*n * 0x030507 & 0xFFFFFF);
            });
            if (auto again = weak.lock()) sim.clock.after(10ms, *again);
        };
        sim.clock.after(1ms, *blink);

        settings.gif_hint = "Drag the area to record as GIF, or click a window · Esc to cancel";
        settings.gif_fps = 15;
        settings.gif_max_secs = 2;
        settings.recording_bar_texts = {"Recording", "Paused",     "Pause",
                                        "Resume",    "Stop (Esc)", "{n} fps"};
        settings.recording_hotkeys = {"Ctrl+Alt+Shift+PrintScreen"};
        surfaces.on_bar = [this](Rect area, std::uint32_t dpi, const RecordingBarTexts& texts) {
            bar.area = area;
            bar.dpi = dpi;
            bar.statuses.push_back(texts[0]);
            bar.stops.push_back(texts[4]);
            return std::make_unique<FakeRecordingBar>(bar);
        };
        surfaces.on_input = [this](const core::InputVizOptions&,
                                   const std::vector<std::string>& hotkeys) {
            input.hotkeys = hotkeys;
            return std::make_unique<FakeInputOverlay>(input);
        };
        host.on_begin_clean = [this](CleanDesktopRequest r) {
            clean_begun.push_back(r);
            return std::uint64_t{77};
        };
        host.on_end_clean = [this](std::uint64_t token) { clean_ended.push_back(token); };
        host.on_select = [this](const ServiceSettings& s, std::vector<Monitor>,
                                Rect) -> OverlayResult {
            seen_by_overlay = s;
            core::CapturedImage img;
            img.rect = selection;
            return std::optional<core::CapturedImage>(std::move(img));
        };
        env.process_id = 4321;
        // The session runs on the virtual clock, far faster than the encoder thread works in real
        // time; with room for every frame none is dropped, so counts are exact. The full-queue
        // test puts the real size back.
        env.queue_frames = 1000;
    }

    core::CaptureEvent run(core::CaptureMode mode = core::CaptureMode::Gif) {
        return run_recording(env, mode, settings);
    }
};

const core::RecordingResult* finished(const core::CaptureEvent& e) {
    const auto* r = std::get_if<core::RecordingFinished>(&e);
    return r ? &r->result : nullptr;
}

const core::CoreError* failed(const core::CaptureEvent& e) {
    const auto* f = std::get_if<core::CaptureFailed>(&e);
    return f ? &f->error : nullptr;
}

TEST(GifSession, PacesFramesAtTheFrameRateForTheMaximumLength) {
    GifScene s;
    const auto t0 = s.sim.clock.now();
    const auto event = s.run();
    const auto* r = finished(event);
    ASSERT_NE(r, nullptr);
    // Two seconds at 15 frames a second: frames due every 66,666 us from the start, the last at
    // 1,999,980 us; the pass after it (15 ms on) finds the two seconds reached.
    EXPECT_EQ(r->frames, 31u);
    EXPECT_EQ(r->skipped, 0u);
    EXPECT_EQ(r->duration_ms, 2014u);
    EXPECT_EQ(r->width, 64u);
    EXPECT_EQ(r->height, 48u);
    EXPECT_EQ(r->area, (Rect{100, 100, 64, 48}));
    EXPECT_EQ(r->monitor, 0u);
    EXPECT_FALSE(r->temp_path.has_value());
    EXPECT_GE(s.sim.clock.now() - t0, 2s);
    const auto delays = gif_delays(r->gif);
    EXPECT_EQ(delays.size(), 31u);
    // The display times add up to the recorded time, the last frame showing for one interval.
    EXPECT_EQ(sum(delays), 200u + 6u);
    // The bar sat on the monitor's work area at its DPI, showed the seconds, and is gone; the
    // input overlay drew into every frame and was stopped.
    EXPECT_EQ(s.bar.area, (Rect{0, 0, 1920, 1040}));
    EXPECT_EQ(s.bar.dpi, 96u);
    EXPECT_TRUE(s.bar.destroyed);
    EXPECT_TRUE(s.bar.in_progress_seen);
    EXPECT_EQ(s.bar.seconds, 1u);
    EXPECT_EQ(s.input.drawn, 31u);
    EXPECT_EQ(s.input.stopped, 1u);
    EXPECT_EQ(s.input.hotkeys, s.settings.recording_hotkeys);
    EXPECT_FALSE(recording_in_progress().load());
    EXPECT_NE(
        test::captured_log().find("gif: 64x48 31 frames sent, 31 written, 0 skipped, 2014 ms"),
        std::string::npos);
}

TEST(GifSession, FrameRateAndLengthLimits) {
    struct Case {
        std::uint32_t configured, fps;
    };
    for (const auto& c : {Case{0, 5}, Case{3, 5}, Case{5, 5}, Case{15, 15}, Case{60, 30}}) {
        EXPECT_EQ(gif_frame_rate(c.configured), c.fps) << c.configured;
    }
    EXPECT_EQ(gif_max_seconds(0), 1u);
    EXPECT_EQ(gif_max_seconds(30), 30u);
    EXPECT_EQ(gif_max_seconds(1000), 300u);

    GifScene s;
    s.settings.gif_fps = 60;
    s.settings.gif_max_secs = 0;
    const auto r_event = s.run();
    const auto* r = finished(r_event);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->frames, 31u);  // one second at 30 frames a second, both ends included
    EXPECT_EQ(r->duration_ms, 1014u);
}

TEST(GifSession, TheBarIsToldTheRateOnlyWhileItFallsShortOfTheAskedOne) {
    struct Case {
        const char* what;
        std::uint32_t asked;
        std::vector<int> frame_ms;          // the active time of each frame
        std::optional<std::uint32_t> told;  // after the last frame
    };
    const auto every = [](int step, int until) {
        std::vector<int> out;
        for (int t = 0; t <= until; t += step) out.push_back(t);
        return out;
    };
    const Case cases[] = {
        {"the asked rate", 30, every(33, 2100), std::nullopt},
        {"within a quarter of it", 30, every(43, 2100), std::nullopt},
        {"one screenshot at a time", 30, every(550, 2300), 2u},
        {"slower than a frame a second", 15, {0, 1500, 3100, 4700}, 1u},
        {"nothing counted in the first second", 30, every(500, 900), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FrameRateMeter meter(c.asked);
        std::optional<std::uint32_t> told;
        for (int ms : c.frame_ms) told = meter.frame(std::chrono::milliseconds(ms));
        EXPECT_EQ(told, c.told);
    }
    // A recording that catches up is told nothing again.
    FrameRateMeter meter(30);
    for (int ms : every(500, 2100)) (void)meter.frame(std::chrono::milliseconds(ms));
    std::optional<std::uint32_t> told = 5;
    for (int ms = 2133; ms <= 4200; ms += 33) told = meter.frame(std::chrono::milliseconds(ms));
    EXPECT_EQ(told, std::nullopt);
}

TEST(GifSession, GifKeepsTheExactSizeVideoAnEvenOneWithinTheLimit) {
    for (const auto& [side, even] : {std::pair{1, 2u}, std::pair{2, 2u}, std::pair{3, 2u},
                                     std::pair{7, 6u}, std::pair{1921, 1920u}}) {
        EXPECT_EQ(even_recording_side(side), even) << side;
        EXPECT_EQ(recording_side(core::CaptureMode::Video, side), even) << side;
    }
    for (const auto& [side, exact] : {std::pair{0, 1u}, std::pair{1, 1u}, std::pair{7, 7u},
                                      std::pair{103, 103u}, std::pair{1921, 1921u}}) {
        EXPECT_EQ(recording_side(core::CaptureMode::Gif, side), exact) << side;
    }
    // An odd side stays in the GIF's own header, not only in the result.
    for (const Rect selection : {Rect{0, 0, 1920, 1200}, Rect{30, 40, 412, 103}}) {
        GifScene s;
        s.settings.gif_fps = 5;
        s.settings.gif_max_secs = 1;
        s.selection = selection;
        const auto r_event = s.run();
        const auto* r = finished(r_event);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->width, static_cast<std::uint32_t>(selection.w));
        EXPECT_EQ(r->height, static_cast<std::uint32_t>(selection.h));
        EXPECT_EQ(r->area, selection);
        ASSERT_GE(r->gif.size(), 10u);
        EXPECT_EQ(r->gif[6] | (r->gif[7] << 8), selection.w);
        EXPECT_EQ(r->gif[8] | (r->gif[9] << 8), selection.h);
    }
    {
        GifScene s;
        s.selection = Rect{0, 0, 1922, 1200};
        const auto event = s.run();
        const auto* e = failed(event);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(*e, core::CoreError::too_large(1922, 1200));
        EXPECT_FALSE(recording_in_progress().load());
        // The clean desktop asked for is ended on this way out too.
        s.settings.hide_icons = true;
        s.run();
        EXPECT_EQ(s.clean_begun.size(), 1u);
        EXPECT_EQ(s.clean_ended, (std::vector<std::uint64_t>{77}));
    }
    {
        GifScene s;
        s.selection = Rect{300, 300, 1, 1};
        s.settings.gif_max_secs = 1;
        const auto r_event = s.run();
        const auto* r = finished(r_event);
        ASSERT_NE(r, nullptr);
        // One pixel is a GIF's own size too.
        EXPECT_EQ(r->width, 1u);
        EXPECT_EQ(r->height, 1u);
    }
}

TEST(GifSession, RecordingHotkeysStopFlagEscAndBarStopEndIt) {
    struct Case {
        const char* name;
        std::function<void(GifScene&)> at_half_second;
    };
    const Case kCases[] = {
        {"gif hotkey",
         [](GifScene& s) {
             s.queue->post({.kind = platform::EventKind::Hotkey, .code = kGifHotkeyId});
         }},
        {"video hotkey",
         [](GifScene& s) {
             s.queue->post({.kind = platform::EventKind::Hotkey, .code = kVideoHotkeyId});
         }},
        {"application stop flag", [](GifScene& s) { *s.settings.stop_flag = true; }},
        {"esc", [](GifScene& s) { s.sim.desktop.press_key(platform::kKeyEscape); }},
        {"bar stop button", [](GifScene& s) { s.bar.stop = true; }},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        GifScene s;
        s.settings.gif_max_secs = 30;
        s.sim.clock.after(500ms, [&] { c.at_half_second(s); });
        const auto r_event = s.run();
        const auto* r = finished(r_event);
        ASSERT_NE(r, nullptr);
        EXPECT_GE(r->duration_ms, 480u);
        EXPECT_LE(r->duration_ms, 520u);
    }
    {
        // Another hotkey changes nothing, and presses queued before the start are dropped.
        GifScene s;
        s.settings.gif_max_secs = 1;
        s.queue->post({.kind = platform::EventKind::Hotkey, .code = kGifHotkeyId});
        s.sim.clock.after(300ms,
                          [&] { s.queue->post({.kind = platform::EventKind::Hotkey, .code = 1}); });
        *s.settings.stop_flag = true;  // left over from an earlier recording
        const auto r_event = s.run();
        const auto* r = finished(r_event);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->duration_ms, 1014u);
        EXPECT_FALSE(s.queue->poll().has_value());
    }
}

TEST(GifSession, EscHeldAtTheStartIsIgnoredForAMoment) {
    GifScene s;
    s.settings.gif_max_secs = 1;
    s.sim.desktop.press_key(platform::kKeyEscape);  // still down from cancelling something
    s.sim.clock.after(400ms, [&] { s.sim.desktop.release_key(platform::kKeyEscape); });
    const auto r_event = s.run();
    const auto* r = finished(r_event);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->duration_ms, 1014u);
}

TEST(GifSession, PauseKeyStopsTheRecordedTimeWithoutAGap) {
    GifScene s;
    s.settings.gif_max_secs = 3;
    s.sim.clock.after(1000ms, [&] { s.sim.desktop.press_key(kKeyPause); });
    s.sim.clock.after(1100ms, [&] { s.sim.desktop.release_key(kKeyPause); });
    s.sim.clock.after(11000ms, [&] { s.sim.desktop.press_key(kKeyPause); });
    s.sim.clock.after(11100ms, [&] { s.sim.desktop.release_key(kKeyPause); });
    bool paused_shown = false;
    s.sim.clock.after(5000ms, [&] { paused_shown = s.bar.paused; });
    const auto t0 = s.sim.clock.now();
    const auto r_event = s.run();
    const auto* r = finished(r_event);
    ASSERT_NE(r, nullptr);
    const auto wall = s.sim.clock.now() - t0;
    EXPECT_GE(wall, 12900ms);
    EXPECT_LE(wall, 13200ms);
    EXPECT_GE(r->duration_ms, 3000u);
    EXPECT_LE(r->duration_ms, 3015u);
    EXPECT_TRUE(paused_shown);
    // About 46 frames, whose display times cover the 3 recorded seconds (give or take the
    // last frame's one interval): the 10 s pause left no gap.
    EXPECT_NEAR(r->frames, 46u, 2u);
    EXPECT_NEAR(sum(gif_delays(r->gif)), 300, 8);
    EXPECT_FALSE(*s.settings.pause_flag);  // toggled twice
}

TEST(GifSession, BarToggleAndSharedPauseFlagCombine) {
    GifScene s;
    s.settings.gif_max_secs = 1;
    // The bar pauses at 0.5 s, the tray's pause flag flips at 1.5 s: both on is running again.
    s.sim.clock.after(500ms, [&] { s.bar.pause_toggle = true; });
    s.sim.clock.after(1500ms, [&] { *s.settings.pause_flag = true; });
    const auto t0 = s.sim.clock.now();
    const auto r_event = s.run();
    const auto* r = finished(r_event);
    ASSERT_NE(r, nullptr);
    EXPECT_GE(r->duration_ms, 1000u);
    EXPECT_LE(r->duration_ms, 1015u);
    EXPECT_GE(s.sim.clock.now() - t0, 1990ms);
}

// The desktop stops sharing the screen mid-recording: the recording ends at the first failed
// grab, not after the failures a passing fault is given, keeps its frames and says why it ended.
TEST(GifSession, AStreamThatEndsMidRecordingEndsItAtOnceAndKeepsWhatWasRecorded) {
    {
        GifScene s;
        s.settings.gif_max_secs = 60;
        std::atomic<std::uint64_t> grabs{0};
        s.sim.desktop.set_before_grab([&](std::uint64_t n) {
            grabs = n;
            if (n != 20) return;
            s.sim.desktop.set_stream_ended(true);
            s.sim.desktop.set_grab_failure(
                platform::GrabFailure{platform::GrabFailure::Step::ScreenContext, 4,
                                      "the desktop's screen stream ended"});
        });
        const auto event = s.run();
        const auto* r = finished(event);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(grabs.load(), 20u) << "grabs went on after the stream ended";
        EXPECT_EQ(r->frames, 19u);
        EXPECT_EQ(r->notice, std::optional<std::string>("rec.screenLost"));
    }
    // Failed grabs of a screen that streams nothing stop the recording only after their bound,
    // with the same notice.
    GifScene s;
    s.settings.gif_max_secs = 60;
    s.sim.desktop.set_before_grab([&](std::uint64_t n) {
        if (n == 5)
            s.sim.desktop.set_grab_failure(
                platform::GrabFailure{platform::GrabFailure::Step::Copy, 8});
    });
    const auto event = s.run();
    const auto* r = finished(event);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->frames, 4u);
    EXPECT_EQ(r->skipped, kGifMaxGrabFailures);
    EXPECT_EQ(r->notice, std::optional<std::string>("rec.screenLost"));
}

// The first recording on a desktop that asks the user what to share: while its dialog is up the
// bar says so, and the recording's own bar follows; once the choice is kept no bar shows before
// the stream.
TEST(GifSession, TheBarExplainsTheDesktopsDialogWhileItAsks) {
    for (const bool asks : {true, false}) {
        SCOPED_TRACE(asks);
        GifScene s;
        s.settings.stream_dialog_text = "Choose the screen in the desktop's dialog";
        s.sim.desktop.set_stream_asks_user(asks);
        std::optional<bool> bar_while_asking;
        s.sim.desktop.set_on_begin_stream(
            [&] { bar_while_asking = s.bar.created && !s.bar.destroyed; });
        const auto event = s.run();
        ASSERT_NE(finished(event), nullptr);
        ASSERT_TRUE(bar_while_asking.has_value()) << "the recording began no stream";
        EXPECT_EQ(*bar_while_asking, asks);
        const std::vector<std::string> want =
            asks
                ? std::vector<std::string>{"Choose the screen in the desktop's dialog", "Recording"}
                : std::vector<std::string>{"Recording"};
        EXPECT_EQ(s.bar.statuses, want);
    }
}

// The stop button names its key only while the key is grabbed for the recording: without a grab
// (a desktop that gives none, or the key held by another program) a press goes to the focused
// window, and the button says only what it does. GIF and video alike.
// A desktop whose grab of the stop key gives `outcome`; it keeps the grabs asked of it (their
// queue, id and key) and the ids let go.
class StopKeyDesktop final : public platform::Hotkeys {
public:
    explicit StopKeyDesktop(platform::HotkeyOutcome outcome) : m_outcome(outcome) {}
    platform::HotkeyResult register_hotkey(platform::EventQueue&, std::uint32_t, std::uint32_t,
                                           platform::KeyCode) override {
        return {platform::HotkeyOutcome::Registered, 0};
    }
    platform::HotkeyResult grab_key(platform::EventQueue& queue, std::uint32_t id,
                                    platform::KeyCode key) override {
        grabs.push_back({&queue, id, key});
        return {m_outcome, 0};
    }
    void unregister_hotkey(platform::EventQueue& queue, std::uint32_t id) override {
        EXPECT_EQ(&queue, grabs.empty() ? nullptr : grabs.back().queue);
        released.push_back(id);
    }

    struct Grab {
        platform::EventQueue* queue;
        std::uint32_t id;
        platform::KeyCode key;
    };
    std::vector<Grab> grabs;
    std::vector<std::uint32_t> released;

private:
    platform::HotkeyOutcome m_outcome;
};

TEST(GifSession, TheStopButtonNamesItsKeyOnlyWhileTheKeyIsGrabbed) {
    using platform::HotkeyOutcome;
    struct Row {
        std::optional<HotkeyOutcome> grab;  // absent: surfaces that grab no key at all
        const char* stop;
    };
    const Row rows[] = {{HotkeyOutcome::Registered, "Stop (Esc)"},
                        {HotkeyOutcome::AlreadyHeld, "Stop"},
                        {HotkeyOutcome::Unavailable, "Stop"},
                        {std::nullopt, "Stop"}};
    for (const core::CaptureMode mode : {core::CaptureMode::Gif, core::CaptureMode::Video}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(::testing::Message()
                         << (mode == core::CaptureMode::Gif ? "gif " : "video ") << row.stop
                         << " grab " << (row.grab ? static_cast<int>(*row.grab) : -1));
            GifScene s;
            s.settings.stop_button_text = "Stop";
            s.settings.stream_dialog_text = "Choose the screen";
            s.sim.desktop.set_stream_asks_user(true);
            // The desktop's own surfaces grab the key through its hotkeys.
            std::optional<StopKeyDesktop> keys;
            std::optional<DesktopRecordingSurfaces> desktop;
            if (row.grab) {
                keys.emplace(*row.grab);
                desktop.emplace(DesktopRecordingSurfacesEnv{
                    s.sim.desktop, *s.queue, *keys, {s.sim.desktop, s.sim.clock}});
                s.surfaces.stop_key = &*desktop;
            }
            std::string video_stop;
            s.env.temp_folder = std::filesystem::temp_directory_path() /
                                ("zv-recording-stop-" + std::to_string(::getpid()));
            s.host.on_record_video = [&](const VideoRequest& r) -> Result<VideoRecording> {
                video_stop = r.settings->recording_bar_texts[4];
                return VideoRecording{
                    std::vector<std::uint8_t>(64 * 48 * 4, 9), 64, 48, 1, 0, 100, false};
            };
            const auto event = s.run(mode);
            ASSERT_NE(finished(event), nullptr);
            // The bar while the desktop's dialog asks, and for a GIF the recording's own bar.
            const std::vector<std::string> want = mode == core::CaptureMode::Gif
                                                      ? std::vector<std::string>{row.stop, row.stop}
                                                      : std::vector<std::string>{row.stop};
            EXPECT_EQ(s.bar.stops, want);
            if (mode == core::CaptureMode::Video) {
                EXPECT_EQ(video_stop, row.stop);
            }
            EXPECT_EQ(s.settings.recording_bar_texts[4], "Stop (Esc)") << "the settings changed";
            if (keys) {
                // Esc, on the recording's queue, let go once at the end where it was held.
                ASSERT_EQ(keys->grabs.size(), 1u);
                EXPECT_EQ(keys->grabs[0].queue, s.queue.get());
                EXPECT_EQ(keys->grabs[0].id, kRecordingStopKeyId);
                EXPECT_EQ(keys->grabs[0].key, platform::kKeyEscape);
                EXPECT_EQ(keys->released, *row.grab == HotkeyOutcome::Registered
                                              ? std::vector<std::uint32_t>{kRecordingStopKeyId}
                                              : std::vector<std::uint32_t>{});
            }
            std::filesystem::remove_all(s.env.temp_folder);
        }
    }
}

// The recorded area's outline on the simulated desktop: from the first frame to the last the
// user sees the ring just outside the area, every frame holds none of its pixels, and it is gone
// with the recording.
TEST(GifSession, TheOutlineShowsAroundTheAreaAndIsInNoFrame) {
    GifScene s;
    s.settings.gif_max_secs = 1;
    DesktopRecordingSurfaces desktop(DesktopRecordingSurfacesEnv{
        s.sim.desktop, *s.queue, s.sim.desktop, {s.sim.desktop, s.sim.clock}});
    s.surfaces.on_frame = [&](Rect area, Rect screen, std::uint32_t dpi) {
        return desktop.create_frame(area, screen, dpi);
    };
    const Rect area = s.selection;  // 100, 100, 64 x 48
    const auto is_ring = [](const std::uint8_t* p) {
        return p[2] == 0xEF && p[1] == 0x44 && p[0] == 0x44;
    };
    // Each side's middle, one pixel past the gap, as the user sees the screen.
    const core::Point sides[] = {{area.x + area.w / 2, area.y - 2},
                                 {area.x + area.w / 2, area.y + area.h + 1},
                                 {area.x - 2, area.y + area.h / 2},
                                 {area.x + area.w + 1, area.y + area.h / 2}};
    std::size_t frames = 0, ring_in_frames = 0, ring_missing = 0;
    s.surfaces.on_input = [&](const core::InputVizOptions&, const std::vector<std::string>&) {
        struct Checker final : InputOverlayView {
            std::function<void(Image&)> check;
            void draw(Image& frame, Rect, std::uint32_t) override { check(frame); }
        };
        auto c = std::make_unique<Checker>();
        c->check = [&](Image& frame) {
            ++frames;
            for (std::uint32_t y = 0; y < frame.height; ++y)
                for (std::uint32_t x = 0; x < frame.width; ++x)
                    ring_in_frames += is_ring(frame.pixel(x, y));
            for (const core::Point& p : sides) {
                const core::Image seen = s.sim.desktop.screen(Rect{p.x, p.y, 1, 1}, true);
                ring_missing += !is_ring(seen.pixel(0, 0));
            }
        };
        return std::unique_ptr<InputOverlayView>(std::move(c));
    };
    const auto event = s.run();
    ASSERT_NE(finished(event), nullptr);
    EXPECT_GT(frames, 10u);
    EXPECT_EQ(ring_missing, 0u) << "frames taken while the outline was not on the screen";
    EXPECT_EQ(ring_in_frames, 0u) << "pixels of the outline in the recorded frames";
    for (const platform::WindowId w : s.sim.desktop.surfaces_list()) {
        const auto st = s.sim.desktop.surface(w);
        EXPECT_FALSE(st && st->shown && st->spec.class_name == kRecordingFrameClass)
            << "the outline outlived the recording";
    }
}

// On a desktop with no layer above its windows (GNOME's Wayland session) the ring would be one
// more full-screen window over the windows being recorded, which the compositor then stops
// drawing: there is no outline there, and no surface is made for it.
TEST(GifSession, WhereTheDesktopHasNoLayerAboveItsWindowsThereIsNoOutline) {
    GifScene s;
    const Rect screen{0, 0, 1920, 1080};
    s.sim.desktop.set_layers_above_windows(false);
    const std::size_t surfaces = s.sim.desktop.surfaces_list().size();
    EXPECT_EQ(RecordingFrame::create(s.sim.desktop, *s.queue, s.selection, screen, 96), nullptr);
    EXPECT_EQ(s.sim.desktop.surfaces_list().size(), surfaces);
    s.sim.desktop.set_layers_above_windows(true);
    EXPECT_NE(RecordingFrame::create(s.sim.desktop, *s.queue, s.selection, screen, 96), nullptr);
}

TEST(GifSession, FailedGrabsAndAFullQueueAreSkipped) {
    {
        GifScene s;
        s.sim.desktop.set_grab_failure(platform::GrabFailure{platform::GrabFailure::Step::Copy, 8});
        s.settings.gif_max_secs = 60;
        const auto event = s.run();
        const auto* e = failed(event);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(*e, core::CoreError::capture("no frames recorded"));
        const std::string log = test::captured_log();
        EXPECT_NE(log.find("gif: screen unavailable, stopping (screen capture failed: BitBlt "
                           "failed (8))"),
                  std::string::npos);
        EXPECT_NE(log.find("gif failed: screen capture failed: no frames recorded"),
                  std::string::npos);
    }
    {
        // The encoder does not take a frame until the recording is over: six fit in its queue,
        // the rest are skipped.
        GifScene s;
        s.settings.gif_max_secs = 1;
        s.env.queue_frames = media::kGifQueueFrames;
        auto gate = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
        auto open = std::make_shared<bool>(false);
        s.host.on_start_thread = [gate, open](std::string_view, std::function<void()> body)
            -> std::expected<std::thread, std::error_code> {
            return std::thread([gate, open, body = std::move(body)] {
                std::unique_lock lock(gate->first);
                gate->second.wait(lock, [&] { return *open; });
                lock.unlock();
                body();
            });
        };
        s.bar.stop = false;
        s.surfaces.on_bar = [&](Rect, std::uint32_t, const RecordingBarTexts&) {
            struct OpeningBar final : RecordingBarView {
                std::function<void()> on_close;
                ~OpeningBar() override { on_close(); }
                bool pause_toggle() const override { return false; }
                bool stop_clicked() const override { return false; }
                void show(std::uint32_t, bool) override {}
                void serve_messages() override {}
            };
            auto b = std::make_unique<OpeningBar>();
            b->on_close = [gate, open] {
                {
                    std::lock_guard lock(gate->first);
                    *open = true;
                }
                gate->second.notify_all();
            };
            return b;
        };
        const auto r_event = s.run();
        const auto* r = finished(r_event);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->frames, 6u);
        EXPECT_EQ(r->skipped, 16u - 6u);
    }
}

TEST(GifSession, EncoderThatCannotStartOrFails) {
    {
        GifScene s;
        s.host.on_start_thread =
            [](std::string_view,
               std::function<void()>) -> std::expected<std::thread, std::error_code> {
            return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
        };
        const auto e_event = s.run();
        const auto* e = failed(e_event);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->kind, core::CoreError::Kind::Io);
        EXPECT_FALSE(s.bar.created);
        EXPECT_FALSE(recording_in_progress().load());
    }
    {
        // A thread that ends without encoding anything counts as a failed encoder.
        GifScene s;
        s.settings.gif_max_secs = 1;
        s.env.queue_frames = media::kGifQueueFrames;
        s.host.on_start_thread = [](std::string_view, std::function<void()>)
            -> std::expected<std::thread, std::error_code> { return std::thread([] {}); };
        const auto e_event = s.run();
        const auto* e = failed(e_event);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(*e, core::CoreError::other("gif encoder failed"));
    }
}

TEST(GifSession, HintCleanDesktopAndOverlaySettings) {
    ServiceSettings settings;
    settings.gif_hint = "Drag";
    settings.dnd_hint_text = "Notifications are on";
    EXPECT_EQ(recording_hint(settings, platform::NotificationState::Accepting), "Drag");
    settings.dnd_hint = true;
    EXPECT_EQ(recording_hint(settings, platform::NotificationState::Accepting),
              "Drag   \xC2\xB7   Notifications are on");
    EXPECT_EQ(recording_hint(settings, platform::NotificationState::Quiet), "Drag");
    EXPECT_EQ(recording_hint(settings, platform::NotificationState::Unknown), "Drag");
    // Where no window can be clicked: the hint that offers none, and the same warning.
    EXPECT_EQ(recording_hint(settings, platform::NotificationState::Quiet, false), "Drag");
    settings.gif_hint_drag_only = "Drag only";
    EXPECT_EQ(recording_hint(settings, platform::NotificationState::Accepting, false),
              "Drag only   \xC2\xB7   Notifications are on");
    EXPECT_EQ(recording_hint(settings, platform::NotificationState::Accepting),
              "Drag   \xC2\xB7   Notifications are on");
    settings.gif_hint_drag_only.clear();

    EXPECT_EQ(clean_desktop_request(settings), std::nullopt);
    settings.hide_icons = true;
    EXPECT_EQ(clean_desktop_request(settings), (CleanDesktopRequest{false, 0x2B2F36, true}));
    settings.solid_wallpaper = true;
    settings.wallpaper_color = "#112233";
    EXPECT_EQ(clean_desktop_request(settings), (CleanDesktopRequest{true, 0x112233, true}));
    settings.wallpaper_color = "not a colour";
    settings.hide_icons = false;
    EXPECT_EQ(clean_desktop_request(settings), (CleanDesktopRequest{true, 0x2B2F36, false}));

    GifScene s;
    s.settings.gif_max_secs = 1;
    s.settings.dnd_hint = true;
    s.settings.dnd_hint_text = "Notifications are on";
    s.settings.overlay.show_magnifier = true;
    s.settings.solid_wallpaper = true;
    s.sim.desktop.set_notification_state(platform::NotificationState::Accepting);
    const auto event = s.run();
    ASSERT_NE(finished(event), nullptr);
    EXPECT_EQ(s.seen_by_overlay.overlay.hint,
              s.settings.gif_hint + "   \xC2\xB7   Notifications are on");
    EXPECT_EQ(s.seen_by_overlay.overlay.hint_without_windows,
              s.settings.gif_hint + "   \xC2\xB7   Notifications are on");
    EXPECT_FALSE(s.seen_by_overlay.overlay.show_magnifier);
    EXPECT_EQ(s.clean_begun, (std::vector<CleanDesktopRequest>{{true, 0x2B2F36, false}}));
    EXPECT_EQ(s.clean_ended, (std::vector<std::uint64_t>{77}));
}

TEST(GifSession, SelectionCancelledOrFailed) {
    GifScene s;
    s.host.on_select = [](const ServiceSettings&, std::vector<Monitor>, Rect) -> OverlayResult {
        return std::optional<core::CapturedImage>();
    };
    EXPECT_TRUE(std::holds_alternative<core::CaptureCancelled>(s.run()));
    s.host.on_select = [](const ServiceSettings&, std::vector<Monitor>, Rect) -> OverlayResult {
        return core::fail(core::CoreError::capture("overlay window creation failed (5)"));
    };
    const auto event = s.run();
    const auto* f = std::get_if<core::CaptureFailed>(&event);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->mode == core::CaptureMode::Gif);
    EXPECT_TRUE(s.clean_begun.empty());
    EXPECT_NE(test::captured_log().find(
                  "gif failed: screen capture failed: overlay window creation failed (5)"),
              std::string::npos);
    // A fault inside the run becomes a failure without a log line.
    s.host.on_select = [](const ServiceSettings&, std::vector<Monitor>, Rect) -> OverlayResult {
        throw std::runtime_error("boom");
    };
    const auto e_event = s.run();
    const auto* e = failed(e_event);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(*e, core::CoreError::other("internal recording error"));
}

TEST(GifSession, VideoIsHandedToTheVideoRecorder) {
    const auto folder = std::filesystem::temp_directory_path() /
                        ("zv-recording-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    {
        GifScene s;
        s.env.temp_folder = folder;
        const auto event = s.run(core::CaptureMode::Video);
        const auto* e = failed(event);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->kind, core::CoreError::Kind::Other);
        EXPECT_TRUE(std::get<core::CaptureFailed>(event).mode == core::CaptureMode::Video);
    }
    {
        GifScene s;
        s.env.temp_folder = folder;
        std::filesystem::path written;
        s.host.on_record_video = [&](const VideoRequest& r) -> Result<VideoRecording> {
            written = r.temp_path;
            std::ofstream(r.temp_path) << "partial";
            return core::fail(core::CoreError::other("encoder refused"));
        };
        const auto event = s.run(core::CaptureMode::Video);
        EXPECT_NE(failed(event), nullptr);
        EXPECT_EQ(written, video_temp_path(folder, 4321, s.sim.clock.unix_ms()));
        EXPECT_FALSE(std::filesystem::exists(written));
    }
    {
        GifScene s;
        s.env.temp_folder = folder;
        s.selection = Rect{10, 20, 301, 200};
        s.host.on_record_video = [&](const VideoRequest& r) -> Result<VideoRecording> {
            EXPECT_EQ(r.area, (Rect{10, 20, 300, 200}));
            EXPECT_EQ(r.stop_flag, s.settings.stop_flag);
            return VideoRecording{
                std::vector<std::uint8_t>(300 * 200 * 4, 9), 300, 200, 90, 3, 3000, true};
        };
        const auto r_event = s.run(core::CaptureMode::Video);
        const auto* r = finished(r_event);
        ASSERT_NE(r, nullptr);
        ASSERT_TRUE(r->temp_path.has_value());
        EXPECT_EQ(r->temp_path->filename().string().rfind("Zarvelle-4321-", 0), 0u);
        EXPECT_TRUE(r->gif.empty());
        EXPECT_EQ(r->still.size(), 300u * 200 * 4);
        EXPECT_EQ(r->frames, 90u);
        EXPECT_EQ(r->skipped, 3u);
        EXPECT_TRUE(r->audio);
        EXPECT_EQ(r->area, (Rect{10, 20, 300, 200}));
        EXPECT_EQ(r->monitor, 0u);
    }
    EXPECT_EQ(video_temp_path("/tmp", 7, -5).string(), "/tmp/Zarvelle-7-0.mp4");
    std::filesystem::remove_all(folder);
}

// Another user's links where a recording's work file goes: in a shared folder (where the work
// files once went), at the work file's name inside our private folder, and in place of the private
// folder itself. The recorder writes its path as the encoder does, following links; the victim
// file stays as it was in every row.
TEST(GifSession, ALinkPlantedAtTheWorkFileIsNeverFollowed) {
    namespace fs = std::filesystem;
    const fs::path root =
        fs::temp_directory_path() / ("zv-recording-plant-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    const fs::path victim = root / "victim.txt";
    std::ofstream(victim) << "the victim's own";
    const fs::path shared = root / "shared";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    // As root the links really are another user's.
    const auto plant = [](const fs::path& target, const fs::path& link) {
        fs::create_symlink(target, link);
        if (::geteuid() == 0) (void)::lchown(link.c_str(), 65534, 65534);
    };
    struct Row {
        const char* why;
        fs::path folder;
        bool recorded;
    };
    const fs::path ours = root / "private";
    fs::create_directories(ours);
    fs::permissions(ours, fs::perms::owner_all);
    const fs::path linked = root / "linked-private";
    fs::create_directories(root / "theirs");
    plant(root / "theirs", linked);
    const Row rows[] = {
        {"the shared folder", shared, false},
        {"our private folder", ours, true},
        {"a link in place of the private folder", linked, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        GifScene s;
        s.env.temp_folder = row.folder;
        const fs::path name = video_temp_path(row.folder, 4321, s.sim.clock.unix_ms());
        if (row.folder != linked) plant(victim, name);
        fs::path written;
        s.host.on_record_video = [&](const VideoRequest& r) -> Result<VideoRecording> {
            written = r.temp_path;
            std::ofstream(r.temp_path, std::ios::trunc) << "an MP4";
            return VideoRecording{
                std::vector<std::uint8_t>(16 * 16 * 4, 9), 16, 16, 1, 0, 100, false};
        };
        s.selection = Rect{0, 0, 16, 16};
        const auto event = s.run(core::CaptureMode::Video);
        EXPECT_EQ(finished(event) != nullptr, row.recorded);
        std::ifstream in(victim);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the victim's own");
        if (row.recorded) {
            EXPECT_NE(written, name) << "the taken name is passed over";
            EXPECT_EQ(fs::symlink_status(written).type(), fs::file_type::regular);
            EXPECT_EQ(written.parent_path(), row.folder);
        } else {
            EXPECT_TRUE(written.empty()) << "nothing is recorded there";
        }
    }
    fs::remove_all(root);
}

}  // namespace
}  // namespace zv::desktop
