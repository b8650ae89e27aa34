// The MP4 recorder on the simulated desktop and the virtual clock, with the recording sink.

#include "zv-desktop/videorec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "log_capture.h"
#include "platform/sim/backend.h"
#include "platform/sim/media.h"
#include "tests/zv-desktop/fake_recording_bar.h"
#include "tests/zv-desktop/fake_recording_surfaces.h"

namespace zv::desktop {
namespace {

using namespace std::chrono_literals;
using platform::Edges;
using platform::sim::RecordingMedia;
using platform::sim::SimBackend;
using platform::sim::SinkCall;
using zv::test::FakeRecordingBar;
using zv::test::RecordingBarLog;

// The simulated screen, counting the grabs that succeeded.
class CountingDisplay final : public platform::Display {
public:
    // Holds a reference and owns nothing, so the wrapped display has to outlive this object.
    // VideoScene ensures that by declaring its simulator first.
    explicit CountingDisplay(platform::Display& inner) : m_inner(inner) {}
    std::size_t grabs() const { return m_grabs.load(); }

    std::vector<platform::DisplayMonitor> monitors() override { return m_inner.monitors(); }
    Rect virtual_screen() override { return m_inner.virtual_screen(); }
    platform::OsResult<core::Image> allocate(std::uint32_t width, std::uint32_t height) override {
        return m_inner.allocate(width, height);
    }
    void release(core::Image buffer) override { m_inner.release(std::move(buffer)); }
    // The count rises only after the inner grab has succeeded. A failed grab produces no frame for
    // the writer, so counting it would leave the paced clock waiting for a frame that cannot
    // arrive.
    std::expected<void, platform::GrabFailure> grab(Rect source, core::Image& dest) override {
        auto r = m_inner.grab(source, dest);
        if (r) ++m_grabs;
        return r;
    }
    std::optional<platform::CursorState> cursor() override { return m_inner.cursor(); }
    Point cursor_pos() override { return m_inner.cursor_pos(); }
    void set_cursor_pos(Point p) override { m_inner.set_cursor_pos(p); }
    bool key_down(platform::KeyCode key) override { return m_inner.key_down(key); }
    void inject_wheel(std::int32_t delta, bool horizontal) override {
        m_inner.inject_wheel(delta, horizontal);
    }
    platform::NotificationState notification_state() override {
        return m_inner.notification_state();
    }
    bool stream_ended() override { return m_inner.stream_ended(); }

private:
    platform::Display& m_inner;
    // Atomic so that the count can be read while a grab runs on another thread.
    std::atomic<std::size_t> m_grabs{0};
};

// The virtual clock. When paced, the recording thread's sleeps first wait (in real time, for at
// most 60 s) until the writer has taken every frame grabbed so far. Virtual time runs far ahead
// of a writer thread on a loaded machine, and the recorder rightly drops frames while four are in
// flight; pacing keeps those drops out of tests that check the frames' times.
class PacedClock final : public platform::Clock {
public:
    // The predicate is called repeatedly from sleep_until on the owning thread, so whatever it
    // reads must live as long as this clock and tolerate a writer working at the same time.
    PacedClock(platform::Clock& inner, std::function<bool()> caught_up)
        : m_inner(inner), m_caught_up(std::move(caught_up)) {}
    // A plain bool: the tests set it before record() starts, and it is not changed while a
    // recording runs.
    bool paced = false;

    platform::Instant now() override { return m_inner.now(); }
    std::int64_t unix_ms() override { return m_inner.unix_ms(); }
    platform::LocalTime local_time() override { return m_inner.local_time(); }
    // The extra wait is measured on the real steady clock and uses up no virtual time. The
    // deadline is passed on unchanged, so pacing does not shift the times the recorder sees.
    void sleep_until(platform::Instant deadline) override {
        if (paced && std::this_thread::get_id() == m_owner) {
            // The bound turns a writer that has stopped taking frames into a slow test instead of
            // one that hangs: after 60 s the sleep goes ahead anyway.
            const auto give_up = std::chrono::steady_clock::now() + 60s;
            while (!m_caught_up() && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(1ms);
        }
        m_inner.sleep_until(deadline);
    }
    std::unique_ptr<platform::EventQueue> make_queue() override { return m_inner.make_queue(); }

private:
    platform::Clock& m_inner;
    std::function<bool()> m_caught_up;
    // The thread that builds the clock counts as the recording thread, so a paced scene must be
    // built on the thread that calls record(). Sleeps from other threads go straight to the inner
    // clock.
    std::thread::id m_owner = std::this_thread::get_id();
};

// The recorded region shows a colour that changes every 10 ms of virtual time.
struct VideoScene {
    // Declaration order matters here: the queue, the display and the clock are made from sim, and
    // env refers to all three. Members are destroyed in reverse, so sim outlives what depends on
    // it.
    SimBackend sim{platform::sim::SimBackendOptions{}};
    std::unique_ptr<platform::EventQueue> queue = sim.clock.make_queue();
    RecordingMedia media;
    platform::sim::SimCamera camera;
    CountingDisplay display{sim.desktop};
    // The lambda captures this and compares two counts: video samples logged by the sink and
    // successful grabs. With 5 grabs and 4 logged frames the recording thread waits; at 5 and 5 it
    // may sleep on.
    PacedClock clock{sim.clock, [this] {
                         return media.log()->of(SinkCall::Kind::Video).size() >= display.grabs();
                     }};
    zv::test::SceneRecordingSurfaces surfaces;
    // Tests adjust single members of this before calling record(), for example setting media or
    // camera to null or replacing start_thread.
    VideoEnv env{display, clock, *queue, surfaces, &media, nullptr, &camera};
    ServiceSettings settings;
    RecordingBarLog bar;
    VideoRequest request;
    // Shared so that the callback can hold a weak pointer to itself. A strong one would form a
    // cycle and keep the function alive for ever.
    std::shared_ptr<std::function<void()>> blink = std::make_shared<std::function<void()>>();

    VideoScene() {
        test::captured_log_path();
        sim.desktop.set_monitors({platform::sim::default_monitor()});
        platform::sim::SimWindowSpec w;
        w.title = "changing";
        // The window starts at the corner of the recorded region and reaches beyond its far edge,
        // even for the 65 x 49 region one test uses, so each recorded pixel shows the changing
        // fill.
        w.frame = Edges{100, 100, 180, 160};
        const platform::WindowId window = sim.desktop.add_window(std::move(w));
        // The counter lives on the heap because std::function copies its target. All copies of the
        // callback then advance one count instead of each restarting from its own.
        auto n = std::make_shared<std::uint32_t>(0);
        *blink = [this, window, n, weak = std::weak_ptr<std::function<void()>>(blink)] {
            ++*n;
            sim.desktop.update_window(window, [&](platform::sim::SimWindowSpec& spec) {
                // The multiplication binds before the mask, which keeps the product out of the top
                // byte. Step 1 gives 0xFF030507 and step 2 gives 0xFF060A0E; at step 85 the
                // product passes 24 bits and wraps to 0xFF00AB53.
                spec.fill = 0xFF000000 | (*n * 0x030507 & 0xFFFFFF);
            });
            // Each run schedules the next one, so changes fall due at 1 ms, 11 ms, 21 ms and so
            // on. Once the scene's pointer is gone the lock fails and the chain ends.
            if (auto again = weak.lock()) sim.clock.after(10ms, *again);
        };
        sim.clock.after(1ms, *blink);
        // Ten frames a second for one second gives ten frame slots 100 ms apart, the numbers the
        // tests below count on unless they change the settings.
        settings.video_fps = 10;
        settings.video_max_secs = 1;
        // The same two flag objects are handed to the request further down. A test should write
        // through these pointers; putting a new flag into settings afterwards would leave the
        // request watching the old one.
        settings.stop_flag = std::make_shared<std::atomic<bool>>(false);
        settings.pause_flag = std::make_shared<std::atomic<bool>>(false);
        surfaces.on_bar = [this](Rect, std::uint32_t, const RecordingBarTexts&) {
            return std::make_unique<FakeRecordingBar>(bar);
        };
        request.area = Rect{100, 100, 64, 48};
        request.bar_area = Rect{0, 0, 1920, 1040};
        // Passed by pointer, so settings that a test changes after construction still reach the
        // recorder.
        request.settings = &settings;
        request.temp_path = "/tmp/zv-video-test.mp4";
        request.stop_flag = settings.stop_flag;
        request.pause_flag = settings.pause_flag;
    }
    // Runs the whole recording on the calling thread and returns its result, so anything that is
    // to happen meanwhile must be scheduled on the virtual clock or come from another thread.
    Result<VideoRecording> record() { return record_video(env, request); }
    std::vector<SinkCall> frames() const { return media.log()->of(SinkCall::Kind::Video); }
};

// One configured number is fed to both functions to show their different bounds: 5 is raised to 10
// frames per second but stays 5 seconds, and 5000 becomes 60 frames per second and 3600 seconds.
TEST(VideoRecorder, SettingsAreBroughtIntoRange) {
    struct Case {
        std::uint32_t configured, fps, seconds;
    } const cases[] = {{0, 10, 1}, {5, 10, 5}, {11, 11, 11}, {120, 60, 120}, {5000, 60, 3600}};
    for (const auto& c : cases) {
        EXPECT_EQ(video_frame_rate(c.configured), c.fps) << c.configured;
        EXPECT_EQ(video_max_seconds(c.configured), c.seconds) << c.configured;
    }
    // The interval is cut to whole microseconds: 1,000,000 / 30 gives 33,333 us, and 1,000,000 /
    // 60 gives 16,666 us, not the nearer 16,667.
    EXPECT_EQ(video_frame_interval(30), 33'333'000ns);
    EXPECT_EQ(video_frame_interval(60), 16'666'000ns);
}

// Each of these regions must be refused before the sink creates a file. The 1 x 1 case is the
// limit of rounding odd sides down, since an even side below 1 would be 0.
TEST(VideoRecorder, RegionChecks) {
    struct Case {
        const char* name;
        Rect area;
        core::CoreError::Kind kind;
        std::string text;
    } const cases[] = {
        {"empty", Rect{0, 0, 0, 10}, core::CoreError::Kind::EmptySelection, ""},
        {"one pixel too many", Rect{0, 0, 3841, 2160}, core::CoreError::Kind::TooLarge, ""},
        {"1 x 1", Rect{10, 10, 1, 1}, core::CoreError::Kind::Other,
         "video: video size must be even"},
    };
    for (const auto& c : cases) {
        VideoScene scene;
        scene.request.area = c.area;
        auto r = scene.record();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name;
        // An empty text in the table means that the row checks the kind of error alone.
        if (!c.text.empty()) {
            EXPECT_EQ(r.error().text, c.text) << c.name;
        }
        // This error also carries the size that was asked for, unrounded: the odd width 3841 comes
        // back as it was given.
        if (c.kind == core::CoreError::Kind::TooLarge) {
            EXPECT_EQ(r.error().width, 3841u);
            EXPECT_EQ(r.error().height, 2160u);
        }
        // The process-wide flag has to be down after a refusal too, not just after a finished
        // recording.
        EXPECT_FALSE(recording_in_progress().load()) << c.name;
        EXPECT_TRUE(scene.media.log()->created.empty()) << c.name;
    }
}

TEST(VideoRecorder, RecordsPacedFramesWithRisingTimes) {
    VideoScene scene;
    scene.request.area = Rect{100, 100, 65, 49};  // odd sides are rounded down
    auto r = scene.record();
    ASSERT_TRUE(r) << core::format_core_error(r.error());
    EXPECT_EQ(r->width, 64u);
    EXPECT_EQ(r->height, 48u);
    EXPECT_EQ(r->duration_ms, 1000u);
    EXPECT_FALSE(r->audio);
    const auto frames = scene.frames();
    // The count in the result must be what the sink received, not what was grabbed. This scene is
    // not paced, so some grabs may be dropped.
    EXPECT_EQ(frames.size(), r->frames);
    // One second at 10 fps: ten grabs, each written or counted as skipped.
    EXPECT_EQ(r->frames + r->skipped, 10u);
    for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_GT(frames[i].time, frames[i - 1].time);
    // Four bytes per pixel with no padding at the row ends: 64 * 48 * 4 = 12,288 bytes.
    for (const auto& f : frames) EXPECT_EQ(f.size, 64u * 48 * 4);
    ASSERT_EQ(r->still.size(), 64u * 48 * 4);
    ASSERT_FALSE(frames.empty());
    // The still must be the first written frame. Slots are 100 ms apart and the colour moves on
    // every 10 ms, so a still taken from a later frame would show another first pixel. The memcpy
    // reads the four bytes without alignment trouble.
    std::uint32_t first = 0;
    std::memcpy(&first, r->still.data(), 4);
    EXPECT_EQ(first, frames.front().first_pixel);
    const auto adds = scene.media.log()->of(SinkCall::Kind::AddVideo);
    ASSERT_EQ(adds.size(), 1u);
    // The track is declared with the rounded size and the configured rate, and it is added just
    // once.
    EXPECT_EQ(adds[0].video, (platform::VideoTrackSpec{64, 48, 10, 1'500'000}));
    EXPECT_TRUE(scene.media.log()->of(SinkCall::Kind::AddAudio).empty());
    EXPECT_TRUE(scene.bar.destroyed);
    EXPECT_FALSE(recording_in_progress().load());
}

// The recording bar took 1.5 s to come up (a loaded machine): the one-second recording still
// lasts its second from the first frame, which opens the file.
TEST(VideoRecorder, ASlowStartIsNotTakenFromTheRecording) {
    VideoScene scene;
    scene.surfaces.on_bar = [&scene](Rect, std::uint32_t, const RecordingBarTexts&) {
        // Moves virtual time on while the recorder is still setting up. If the one-second limit
        // counted from before the bar existed, it would have passed before the first grab.
        scene.sim.clock.advance(1500ms);
        return std::make_unique<FakeRecordingBar>(scene.bar);
    };
    auto r = scene.record();
    ASSERT_TRUE(r) << core::format_core_error(r.error());
    EXPECT_EQ(r->duration_ms, 1000u);
    EXPECT_EQ(r->frames + r->skipped, 10u);
    const auto frames = scene.frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front().time, 0);
    // Sample times are in units of 100 ns, so 10,000,000 is one second: the last frame starts
    // before the recording's end.
    EXPECT_LT(frames.back().time, 10'000'000);
}

TEST(VideoRecorder, PauseLeavesTheTimeOut) {
    VideoScene scene;
    // Needed for the check below that nothing was skipped; without pacing a slow writer could
    // cause drops that have nothing to do with the pause.
    scene.clock.paced = true;
    scene.settings.video_max_secs = 2;
    // Paused from 510 ms to 10.51 s by the application's flag, 10 ms after a frame.
    auto flag = scene.settings.pause_flag;
    const auto t0 = scene.sim.clock.now();
    scene.sim.clock.at(t0 + 510ms, [flag] { *flag = true; });
    scene.sim.clock.at(t0 + 10'510ms, [flag] { *flag = false; });
    auto r = scene.record();
    ASSERT_TRUE(r) << core::format_core_error(r.error());
    EXPECT_EQ(r->duration_ms, 2000u);
    EXPECT_EQ(r->skipped, 0u);
    // Two recorded seconds plus the ten-second pause: the limit counts recorded time, so the
    // virtual clock must have moved by at least 12 s.
    EXPECT_GE(scene.sim.clock.now() - t0, 12s);
    const auto frames = scene.frames();
    for (std::size_t i = 1; i < frames.size(); ++i) {
        // No gap of the pause's length between two frames, and none shorter than the 100 ms
        // interval either: the frame after the pause keeps the cadence.
        EXPECT_LT(frames[i].time - frames[i - 1].time, 3'000'000) << i;
        EXPECT_GE(frames[i].time - frames[i - 1].time, 1'000'000) << i;
    }
    ASSERT_FALSE(frames.empty());
    // In 100 ns units this is 2 s, the recorded length. Had the pause been counted, the last frame
    // would lie near 12 s.
    EXPECT_LT(frames.back().time, 20'000'000);
}

// Each row raises one signal 300 ms into a three-second recording. The signals arrive by different
// routes: the event queue, the shared flag, the bar and the simulated keyboard.
TEST(VideoRecorder, EndsOnEveryStopSignal) {
    struct Case {
        const char* name;
        std::function<void(VideoScene&)> script;  // runs 300 ms in
        bool stops_early;
    } const cases[] = {
        {"video hotkey",
         [](VideoScene& s) {
             s.queue->post({platform::EventKind::Hotkey, {}, 12});
         },
         true},
        {"gif hotkey",
         [](VideoScene& s) {
             s.queue->post({platform::EventKind::Hotkey, {}, 9});
         },
         true},
        {"another hotkey is dropped",
         [](VideoScene& s) {
             // An event with an id the recorder does not act on must neither stop it nor stay in
             // the queue.
             s.queue->post({platform::EventKind::Hotkey, {}, 3});
         },
         false},
        {"stop flag", [](VideoScene& s) { *s.settings.stop_flag = true; }, true},
        {"bar stop", [](VideoScene& s) { s.bar.stop = true; }, true},
        {"Esc", [](VideoScene& s) { s.sim.desktop.press_key(platform::kKeyEscape); }, true},
    };
    for (const auto& c : cases) {
        VideoScene scene;
        scene.settings.video_max_secs = 3;
        // The references stay valid because record() returns within the same loop pass, after the
        // callback's time has come.
        scene.sim.clock.after(300ms, [&] { c.script(scene); });
        auto r = scene.record();
        ASSERT_TRUE(r) << c.name << ": " << core::format_core_error(r.error());
        if (c.stops_early) {
            // The stop has to be noticed within 20 ms of the signal, a fifth of the 100 ms frame
            // interval.
            EXPECT_NEAR(r->duration_ms, 300, 20) << c.name;
        } else {
            EXPECT_EQ(r->duration_ms, 3000u) << c.name;
        }
        EXPECT_EQ(scene.queue->poll(), std::nullopt) << c.name;  // hotkeys never linger
    }
}

TEST(VideoRecorder, PauseKeyAndBarToggleCancelOut) {
    VideoScene scene;
    scene.settings.video_max_secs = 1;
    // The key is held for 200 ms of virtual time and must count as one press. If it toggled at
    // each look at the keyboard, the pause would flip back and forth while the key is down.
    scene.sim.clock.after(200ms, [&] { scene.sim.desktop.press_key(kKeyPause); });
    scene.sim.clock.after(400ms, [&] { scene.sim.desktop.release_key(kKeyPause); });
    // The bar's Resume undoes the Pause key's pause 5 s later.
    scene.sim.clock.after(5200ms, [&] { scene.bar.pause_toggle = true; });
    auto r = scene.record();
    ASSERT_TRUE(r);
    // About 0.2 s is recorded before the pause and the remaining 0.8 s after the bar's toggle at
    // 5.2 s, which together make up the one-second limit.
    EXPECT_EQ(r->duration_ms, 1000u);
    // The recording went on although this flag is still true, so the flag alone does not tell
    // whether a recording is paused; the bar's toggle is combined with it.
    EXPECT_TRUE(scene.settings.pause_flag->load());  // the application's flag stays set
}

// Each row breaks one thing before the recording starts and expects an error instead of a result,
// with the in-progress flag lowered again.
TEST(VideoRecorder, FailureRows) {
    struct Case {
        const char* name;
        std::function<void(VideoScene&)> arrange;
        std::string text;
    } const cases[] = {
        {"writer cannot start",
         [](VideoScene& s) {
             s.env.start_thread =
                 [](std::string_view name,
                    std::function<void()> body) -> std::expected<std::thread, std::error_code> {
                 // Picks the writer's thread by name and refuses that one alone; other threads
                 // start as usual.
                 if (name == "zv-mp4-writer")
                     return std::unexpected(
                         std::make_error_code(std::errc::resource_unavailable_try_again));
                 return start_named_thread(name, std::move(body));
             };
         },
         "video: " + std::make_error_code(std::errc::resource_unavailable_try_again).message()},
        {"writer answers an error",
         [](VideoScene& s) {
             s.media.fail({"create", "cannot create the file"});
         },
         "video: cannot create the file"},
        {"no frame ever grabbed",
         [](VideoScene& s) {
             // 150 failures in a row come long before the one-minute limit.
             s.settings.video_max_secs = 60;
             // Set before recording starts, so not even the first grab succeeds. With no frame to
             // keep, the result is an error, unlike a screen that fails midway.
             s.sim.desktop.set_grab_failure(
                 platform::GrabFailure{platform::GrabFailure::Step::Copy, 5});
         },
         "video: no frames recorded"},
        {"no encoder", [](VideoScene& s) { s.env.media = nullptr; },
         "video: video encoding unavailable"},
    };
    for (const auto& c : cases) {
        VideoScene scene;
        c.arrange(scene);
        auto r = scene.record();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text, c.text) << c.name;
        EXPECT_FALSE(recording_in_progress().load()) << c.name;
    }
    // Looked up once after the loop because the rows share one captured log; the message belongs
    // to the row whose grabs fail.
    EXPECT_NE(test::captured_log().find("video: screen unavailable, stopping"), std::string::npos);
}

// The desktop stops sharing the screen mid-recording: the recorder stops at the first failed
// grab, keeps the frames it has and says why it ended, before what became of the webcam; a
// passing fault of the grabs is given its bound first.
TEST(VideoRecorder, AScreenThatEndsMidRecordingEndsItAndKeepsWhatWasRecorded) {
    struct Case {
        const char* name;
        bool stream_ended;
        std::size_t failed_grabs;
    } const cases[] = {
        {"the stream ended", true, 1},
        {"grabs failed", false, kVideoMaxGrabFailures},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoScene scene;
        // Pacing lets the writer take all seven good frames, so the exact frame count below does
        // not depend on the machine's speed.
        scene.clock.paced = true;
        scene.settings.video_max_secs = 60;
        std::atomic<std::uint64_t> attempts{0};
        // The hook runs before each attempt, counted from 1. Setting the failure at attempt 8
        // makes that very grab fail, which leaves seven good frames.
        scene.sim.desktop.set_before_grab([&](std::uint64_t n) {
            attempts = n;
            if (n != 8) return;
            scene.sim.desktop.set_stream_ended(c.stream_ended);
            scene.sim.desktop.set_grab_failure(
                platform::GrabFailure{platform::GrabFailure::Step::ScreenContext, 4,
                                      "the desktop's screen stream ended"});
        });
        auto r = scene.record();
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->frames, 7u);
        // An ended stream gives 7 + 1 = 8 attempts, as there is no point in retrying. Other
        // failures are retried until kVideoMaxGrabFailures of them have come in a row.
        EXPECT_EQ(attempts.load(), 7u + c.failed_grabs);
        EXPECT_EQ(r->notice, std::optional<std::string>("rec.screenLost"));
    }
}

TEST(VideoRecorder, WriterThatNeverAnswersTimesOut) {
    VideoScene scene;
    // Shortened so that the test does not sit through the usual wait for the writer's answer.
    scene.env.writer_start_wait = 50ms;
    std::shared_ptr<std::function<void()>> held;
    scene.env.start_thread =
        [&held](std::string_view name,
                std::function<void()> body) -> std::expected<std::thread, std::error_code> {
        // The writer's body is kept but never run: its answer never comes.
        if (name == "zv-mp4-writer") {
            // Keeping the body also keeps alive whatever it captured, so the recorder meets
            // silence and not the effects of the body being destroyed.
            held = std::make_shared<std::function<void()>>(std::move(body));
            // The recorder still gets a real thread object. Its body is empty, so joining it
            // returns at once.
            return std::thread([] {});
        }
        return start_named_thread(name, std::move(body));
    };
    auto r = scene.record();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "video: video encoder did not start");
}

TEST(VideoRecorder, FailedWriteEndsTheRecordingAndKeepsTheFile) {
    VideoScene scene;
    scene.settings.video_max_secs = 60;
    // The 2 is the number of writes that succeed first: the third one fails, which is why two
    // frames are reported.
    scene.media.fail({"write_video", "disk full", 2});
    auto r = scene.record();
    ASSERT_TRUE(r) << core::format_core_error(r.error());
    EXPECT_EQ(r->frames, 2u);
    EXPECT_LT(r->duration_ms, 60'000u);  // stopped at once, not at the length limit
    // A failed write still leads to one finalize, which closes the file around the two frames
    // already in it.
    EXPECT_EQ(scene.media.log()->of(SinkCall::Kind::Finalize).size(), 1u);
}

TEST(VideoRecorder, FramesBeyondFourInFlightAreDropped) {
    // Uses the channel directly, with no writer thread. Nothing is received until all pushes are
    // done, so the in-flight count cannot fall in between.
    auto [sender, receiver] = media::WriterChannel::make();
    RecorderHandle h{sender, platform::Instant{}, std::make_shared<std::atomic<std::uint32_t>>(0),
                     0};
    // Pushes at 0, 1, 2 and 3 ms fill the four places; those at 4 and 5 ms are dropped and
    // counted. The newest frames are lost, and the queued ones keep their order.
    for (int i = 0; i < 6; ++i)
        push_frame(h, std::vector<std::uint8_t>(16), platform::Instant{} + i * 1ms);
    EXPECT_EQ(h.in_flight->load(), 4u);
    EXPECT_EQ(h.dropped, 2u);
    EXPECT_EQ(receiver.queued(), 4u);
    media::WriterMsg m;
    ASSERT_EQ(receiver.receive(m), media::Received::Message);
    EXPECT_EQ(m.timestamp, 0);
    ASSERT_EQ(receiver.receive(m), media::Received::Message);
    EXPECT_EQ(m.timestamp, 10'000);  // 1 ms in 100 ns units
}

// What became of the webcam is the recording's notice: none when it was not asked for or
// delivered throughout, "video.noWebcam" when it could not be started, "video.webcamStopped"
// when it stopped on its own; the recording itself goes on every time.
TEST(VideoRecorder, TheWebcamsFateIsTheRecordingsNotice) {
    struct Case {
        const char* name;
        bool webcam;
        std::function<void(VideoScene&)> arrange;
        std::optional<std::string> notice;
    } const cases[] = {
        {"not asked for", false, [](VideoScene&) {}, std::nullopt},
        {"delivering", true, [](VideoScene&) {}, std::nullopt},
        {"no camera", true, [](VideoScene& s) { s.camera.set_config({.present = false}); },
         "video.noWebcam"},
        {"no camera facility", true, [](VideoScene& s) { s.env.camera = nullptr; },
         "video.noWebcam"},
        {"stops after its first picture", true,
         [](VideoScene& s) { s.camera.set_config({.fail_after = 1}); }, "video.webcamStopped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VideoScene scene;
        scene.settings.video_webcam = c.webcam;
        c.arrange(scene);
        std::thread release;
        // An empty optional compares unequal to the string, so rows without a notice skip this
        // block.
        if (c.notice == "video.webcamStopped") {
            // Paused until the camera has failed, so that the recording is still running then.
            *scene.settings.pause_flag = true;
            // record() blocks this thread, so the pause must be lifted from another one. The flag
            // is captured as a shared pointer, which keeps it alive for that thread.
            release = std::thread([flag = scene.settings.pause_flag] {
                // At most 6000 * 10 ms, about a minute. The flag is lowered even if the message
                // never appears, since otherwise the recording would stay paused and the test
                // would hang.
                for (int i = 0; i < 6000; ++i) {
                    if (test::captured_log().find("webcam unavailable: camera gone") !=
                        std::string::npos)
                        break;
                    std::this_thread::sleep_for(10ms);  // polling the log another thread writes
                }
                *flag = false;
            });
        }
        auto r = scene.record();
        // Joined before the assertion: ASSERT_TRUE returns from the test on failure, and
        // destroying a thread that is still joinable ends the whole process.
        if (release.joinable()) release.join();
        ASSERT_TRUE(r) << core::format_core_error(r.error());
        EXPECT_GT(r->frames, 0u);
        EXPECT_EQ(r->notice, c.notice);
    }
    EXPECT_NE(test::captured_log().find("webcam unavailable: no video capture device"),
              std::string::npos);
}

}  // namespace
}  // namespace zv::desktop
