/*
 * Tests how the end of a capture, a recording, a colour pick or a hotkey action is turned into
 * stored state, files, clipboard contents, events, previews and log lines. A test builds a scene
 * over its own temporary folder, adjusts its settings or fakes, and sends an event through handle,
 * which runs the real handler against the fake services. The fakes write what they are asked to do
 * back into the scene, and the assertions read it there or in the application state, the disk and
 * the log. The log is shared by the whole process, so the texts searched for in it may come from
 * an earlier scene.
 */
#include "app/capture/pipeline/capture_outcome.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/sim/clock.h"
#include "tests/app/fake_services.h"
#include "tests/support/png_mode.h"
#include "tests/support/process_log.h"
#include "zv-core/logger.h"
#include "zv-core/png.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;

// This test program's log: the process-wide logger over one folder per process.
std::string app_log() { return zv::test::process_log(); }

// One entry of the scene's event list: payload is the text given to emit, or the query given to
// update_preview.
struct Emitted {
    std::string name;
    std::string payload;
};

// The fakes refer back to the scene that holds them and the default postprocess captures its
// address, so a scene has to be used where it was built and not copied or moved.
struct OutcomeScene {
    fs::path root;
    std::shared_ptr<AppState> state;
    platform::sim::SimClock clock;
    // The pages' events, the previews and the main window.
    struct SceneWindows final : PageWindows {
        // The interface methods are const, so the fake records through this reference: const
        // covers the reference itself, not the scene behind it.
        OutcomeScene& scene;
        explicit SceneWindows(OutcomeScene& s) : scene(s) {}
        void show_preview(std::string q, std::optional<std::uint64_t> m) const override {
            scene.previews.emplace_back(std::move(q), m);
        }
        void open_editor(std::string) const override {}
        void show_main_window() const override { ++scene.main_shown; }
        void update_preview(std::string q) const override {
            // Stored in the same list as emitted events, so the order between the two kinds is
            // kept.
            scene.events.push_back({"preview:show", std::move(q)});
        }
        void emit(std::string_view n, std::string p) const override {
            scene.events.push_back({std::string(n), std::move(p)});
        }
        void send_card_picture(std::uint64_t, const std::vector<std::uint8_t>&) const override {}
    } windows{*this};
    // Keeps the file lists put on the clipboard; fails while `clipboard_fails`.
    struct SceneClipboard final : FileListClipboard {
        OutcomeScene& scene;
        explicit SceneClipboard(OutcomeScene& s) : scene(s) {}
        core::Status copy_files(const std::vector<fs::path>& files) const override {
            // The list is recorded before the failure check, so copied also counts attempts that
            // then fail.
            scene.copied.push_back(files);
            if (scene.clipboard_fails) return std::unexpected(core::CoreError::clipboard("busy"));
            return {};
        }
    } clipboard{*this};
    // Hands captures to `postprocess` and counts the hotkey actions.
    struct SceneActions final : OutcomeActions {
        OutcomeScene& scene;
        explicit SceneActions(OutcomeScene& s) : scene(s) {}
        core::Status postprocess_capture(core::CapturedImage img) const override {
            // Goes through the replaceable function, so a test can make the pipeline fail or throw
            // after the services are built.
            return scene.postprocess(std::move(img));
        }
        void toggle_steps() const override { ++scene.toggled; }
        std::optional<std::string> pin_clipboard_image() const override {
            return scene.pin_clipboard_answer;
        }
        void start_presentation() const override {}
        std::optional<std::string> pin_last_capture() const override { return std::nullopt; }
        void release_pins() const override { ++scene.released; }
        void refresh_native_texts() const override { ++scene.refreshed; }
    } actions{*this};
    // The handler receives the fakes themselves, so a flag or answer changed on the scene takes
    // effect at the next event without rebuilding this.
    OutcomeServices services{&clock, windows, clipboard, actions};
    std::vector<Emitted> events;
    std::vector<std::pair<std::string, std::optional<std::uint64_t>>> previews;
    std::vector<std::vector<fs::path>> copied;
    bool clipboard_fails = false;
    int main_shown = 0;
    int refreshed = 0;
    int toggled = 0;
    int released = 0;
    // No value means the pin worked; a value is the key of the failure to report.
    std::optional<std::string> pin_clipboard_answer;
    std::vector<core::CapturedImage> pipeline;
    std::function<core::Status(core::CapturedImage)> postprocess = [this](core::CapturedImage img) {
        pipeline.push_back(std::move(img));
        return core::Status{};
    };

    // The process id and the name together make the folder unique, so names must differ between
    // scenes that are alive at once in one process.
    explicit OutcomeScene(std::string name) {
        // The returned text is dropped; the log is asked for here so that it is in place before
        // the scene does anything.
        app_log();
        root = fs::temp_directory_path() / fmt::format("zv-outcome-{}-{}", ::getpid(), name);
        // An earlier process with the same id may have left a folder behind, and a leftover file
        // would change the numbered names the tests expect.
        fs::remove_all(root);
        fs::create_directories(root);
        AppPaths paths;
        paths.config_path = root / "roaming" / "config.json";
        // Neither folder of this path is created here, which lets a test block it by putting a
        // plain file at "Pictures".
        paths.default_save_dir = root / "Pictures" / "Screenshots";
        paths.library_dir = root / "library";
        fs::create_directories(root / "roaming");
        auto config = core::default_config();
        // The pattern has a date but no time, so under the simulated clock two recordings of one
        // kind ask for the same name.
        config.output.file_pattern = "{mode}_{yyyy}{MM}{dd}";
        state = std::make_shared<AppState>(paths, config, core::load_catalogue("en"));
    }
    ~OutcomeScene() { fs::remove_all(root); }

    void handle(core::CaptureEvent e) { handle_capture_outcome(*state, services, std::move(e)); }
    // Recordings are appended at the back. The returned pointer shares ownership, so it stays
    // usable after the lock is released and after the list drops the entry; it is null when
    // nothing was recorded.
    std::shared_ptr<Recording> newest_recording() {
        std::lock_guard lock(state->recordings_lock);
        return state->recordings.empty() ? nullptr : state->recordings.back();
    }
    void set_save_dir(const fs::path& p) {
        // Writing a setting needs the exclusive lock; it is released on return, before the test
        // sends its event.
        std::unique_lock lock(state->config_lock);
        state->config.output.save_dir = p.string();
    }
};

// A finished GIF carries its bytes in memory and has no temporary file, unlike the MP4 results
// below.
core::RecordingResult gif_result(std::uint32_t frames = 100, std::uint32_t skipped = 0) {
    core::RecordingResult r;
    r.monitor = 1;
    // A GIF signature and three filler bytes, nine in all, which is the size the tests expect to
    // find saved.
    r.gif = {'G', 'I', 'F', '8', '9', 'a', 1, 2, 3};
    r.width = 320;
    r.height = 240;
    r.frames = frames;
    r.skipped = skipped;
    r.duration_ms = 5000;
    return r;
}

TEST(RecordingOutcome, GifIsSavedCopiedListedAndPreviewed) {
    OutcomeScene s("gif");
    s.set_save_dir(s.root / "mine");
    // Marks the main window as hidden for the capture, so that the outcome has a window to bring
    // back.
    s.state->main_hidden = true;
    s.handle(core::RecordingFinished{gif_result()});
    const auto rec = s.newest_recording();
    ASSERT_NE(rec, nullptr);
    ASSERT_TRUE(rec->saved_path.has_value());
    EXPECT_EQ(rec->saved_path->parent_path(), s.root / "mine");
    // The pattern filled in with mode "gif" and the simulated date, 1 January 2026.
    EXPECT_EQ(rec->saved_path->filename().string(), "gif_20260101.gif");
    EXPECT_EQ(rec->bytes, 9u);
    EXPECT_TRUE(rec->copied);
    EXPECT_EQ(rec->notice, std::nullopt);
    EXPECT_EQ(rec->kind, Recording::Kind::Gif);
    EXPECT_EQ(rec->frames, 100u);
    EXPECT_EQ(rec->duration_ms, 5000u);
    EXPECT_EQ(rec->data->size(), 9u);
    ASSERT_EQ(s.copied.size(), 1u);
    // The clipboard receives the path of the saved file, not the GIF bytes.
    EXPECT_EQ(s.copied[0], (std::vector<fs::path>{*rec->saved_path}));
    ASSERT_EQ(s.previews.size(), 1u);
    EXPECT_EQ(s.previews[0].first, fmt::format("gif={}", rec->id));
    // The preview is asked for on the monitor that was recorded, 1 in gif_result.
    EXPECT_EQ(s.previews[0].second, 1u);
    EXPECT_EQ(s.main_shown, 1);
    EXPECT_NE(app_log().find(fmt::format("recording saved: Some(\"{}\") (100 frames, 0 skipped)",
                                         rec->saved_path->string())),
              std::string::npos);
    // The next recording takes the next identifier and, under the same name, the next file.
    s.handle(core::RecordingFinished{gif_result()});
    const auto second = s.newest_recording();
    EXPECT_EQ(second->id, rec->id + 1);
    // The first file still holds the plain name, so the second gets "_1" and does not overwrite
    // it.
    EXPECT_EQ(second->saved_path->filename().string(), "gif_20260101_1.gif");
}

TEST(RecordingOutcome, FolderFallbacks) {
    {
        // The chosen folder cannot be made (a file is in the way): the default folder takes it.
        OutcomeScene s("fallback");
        // A plain file as parent makes creating the folder fail for every user, whereas denied
        // permissions would not stop an administrator. The unnamed stream closes at the end of the
        // statement, so the file is on disk before the event is handled.
        std::ofstream(s.root / "blocker") << "x";
        s.set_save_dir(s.root / "blocker" / "sub");
        s.handle(core::RecordingFinished{gif_result()});
        const auto rec = s.newest_recording();
        ASSERT_TRUE(rec->saved_path.has_value());
        EXPECT_EQ(rec->saved_path->parent_path(), s.state->default_save_dir);
        EXPECT_EQ(rec->notice, "gif.savedDefault");
        EXPECT_TRUE(rec->copied);
    }
    {
        // Neither can be made: no file, "error.save", nothing copied, still listed and previewed.
        OutcomeScene s("nowhere");
        // The default folder lies under "Pictures", so this file blocks it as the other one blocks
        // the chosen folder.
        std::ofstream(s.root / "Pictures") << "x";
        std::ofstream(s.root / "blocker") << "x";
        s.set_save_dir(s.root / "blocker" / "sub");
        s.handle(core::RecordingFinished{gif_result()});
        const auto rec = s.newest_recording();
        ASSERT_NE(rec, nullptr);
        EXPECT_FALSE(rec->saved_path.has_value());
        EXPECT_EQ(rec->notice, "error.save");
        EXPECT_FALSE(rec->copied);
        // The size counts what was saved, not the nine bytes that are still held in memory.
        EXPECT_EQ(rec->bytes, 0u);
        EXPECT_TRUE(s.copied.empty());
        EXPECT_EQ(s.previews.size(), 1u);
        EXPECT_NE(app_log().find("recording saved: None (100 frames, 0 skipped)"),
                  std::string::npos);
    }
    {
        // The save folder is the default folder: one try only, so no "gif.savedDefault".
        OutcomeScene s("same");
        std::ofstream(s.root / "Pictures") << "x";
        s.set_save_dir(s.state->default_save_dir / "." / "");
        s.handle(core::RecordingFinished{gif_result()});
        EXPECT_EQ(s.newest_recording()->notice, "error.save");
    }
}

// The three scenes follow the temporary movie: moved to the save folder, left in place when no
// folder can be made, and missing from the start.
TEST(RecordingOutcome, Mp4IsCopiedOverOrKeptWhereItIs) {
    const auto mp4 = [](const fs::path& temp) {
        core::RecordingResult r;
        r.temp_path = temp;
        r.width = 1920;
        r.height = 1080;
        // Four bytes per pixel, 1920 x 1080 x 4 = 8,294,400 in all; the buffer has to match the
        // width and height given above.
        r.still.assign(1920u * 1080 * 4, 200);
        r.audio = true;
        r.frames = 10;
        return r;
    };
    {
        OutcomeScene s("mp4");
        const fs::path temp = s.root / "Zarvelle-1-2.mp4";
        // Five bytes stand in for the movie, which is never decoded here; the same five are
        // expected as the saved size.
        std::ofstream(temp) << "movie";
        s.handle(core::RecordingFinished{mp4(temp)});
        const auto rec = s.newest_recording();
        ASSERT_TRUE(rec->saved_path.has_value());
        EXPECT_EQ(rec->saved_path->extension(), ".mp4");
        EXPECT_EQ(rec->saved_path->filename().string().rfind("video_", 0), 0u);
        EXPECT_EQ(rec->bytes, 5u);
        // Once the movie is in the save folder, the temporary file must be gone.
        EXPECT_FALSE(fs::exists(temp));
        EXPECT_EQ(rec->kind, Recording::Kind::Mp4);
        EXPECT_TRUE(rec->audio);
        // The still is a PNG scaled into 960 x 540, written in the fast mode while the card waits.
        auto png = core::decode_png(*rec->data, core::kMaxPngPixels);
        ASSERT_TRUE(png.has_value());
        EXPECT_EQ(zv::test::png_zlib_header(*rec->data), "78 01");
        // For a video, data holds the still and not the movie; 1920 x 1080 is halved to fit, which
        // keeps its proportions.
        EXPECT_EQ(png->width, 960u);
        EXPECT_EQ(png->height, 540u);
    }
    {
        OutcomeScene s("mp4kept");
        // No save folder is set in this scene, so blocking the default leaves nowhere to save.
        std::ofstream(s.root / "Pictures") << "x";
        const fs::path temp = s.root / "Zarvelle-1-3.mp4";
        std::ofstream(temp) << "movie";
        s.handle(core::RecordingFinished{mp4(temp)});
        const auto rec = s.newest_recording();
        EXPECT_EQ(rec->saved_path, temp);
        EXPECT_EQ(rec->notice, "gif.keptTemp");
        EXPECT_TRUE(fs::exists(temp));
        // The copy works from the temporary path too, which is why the file must outlive the
        // outcome.
        EXPECT_TRUE(rec->copied);
    }
    {
        OutcomeScene s("mp4gone");
        std::ofstream(s.root / "Pictures") << "x";
        // With no temporary file there is nothing to fall back on, so the result is an error and
        // not "gif.keptTemp".
        s.handle(core::RecordingFinished{mp4(s.root / "missing.mp4")});
        const auto rec = s.newest_recording();
        EXPECT_FALSE(rec->saved_path.has_value());
        EXPECT_EQ(rec->notice, "error.save");
    }
}

// A video that was to have sound and came out silent (no sound server, say) says so on its card;
// one recorded without sound on purpose, or with its sound, carries no notice.
TEST(RecordingOutcome, SilentVideoWhenSoundWasAskedForIsNoticed) {
    // The first two fields are the settings the user chose; audio_written is what the recorder
    // reports about the finished file.
    struct Case {
        bool system_sound;
        bool mic;
        bool audio_written;
        std::optional<std::string> notice;
    };
    const Case kCases[] = {
        {true, false, false, "video.noSound"},
        {false, true, false, "video.noSound"},
        {true, true, true, std::nullopt},
        {false, false, false, std::nullopt},
    };
    // Numbers the cases for failure messages and gives each scene its own folder; it is raised
    // only after the trace has taken its value.
    int n = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(n);
        OutcomeScene s("silent" + std::to_string(n++));
        {
            // The block ends the exclusive lock before the event is handled, so the handler can
            // take config_lock itself.
            std::unique_lock lock(s.state->config_lock);
            s.state->config.capture.video_audio = c.system_sound;
            s.state->config.capture.video_mic = c.mic;
        }
        const fs::path temp = s.root / "Zarvelle-1-4.mp4";
        std::ofstream(temp) << "movie";
        core::RecordingResult r;
        r.temp_path = temp;
        r.width = 64;
        r.height = 48;
        r.still.assign(64u * 48 * 4, 200);
        r.audio = c.audio_written;
        r.frames = 10;
        s.handle(core::RecordingFinished{std::move(r)});
        const auto rec = s.newest_recording();
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->notice, c.notice);
        EXPECT_EQ(rec->audio, c.audio_written);
    }
    // A GIF never has sound: no notice however the sound settings stand.
    OutcomeScene s("silentgif");
    s.handle(core::RecordingFinished{gif_result()});
    EXPECT_EQ(s.newest_recording()->notice, std::nullopt);
}

TEST(RecordingOutcome, SkippedFramesAndClipboardNotices) {
    OutcomeScene s("notices");
    // The two runs fix the limit: of 100 frames, 10 skipped give no notice, while 11 do, with the
    // count after the colon.
    s.handle(core::RecordingFinished{gif_result(100, 10)});
    EXPECT_EQ(s.newest_recording()->notice, std::nullopt);
    s.handle(core::RecordingFinished{gif_result(100, 11)});
    EXPECT_EQ(s.newest_recording()->notice, "gif.skipped:11");
    // The recorder's own notice (the webcam could not be used) comes before the skipped frames.
    auto without_webcam = gif_result(100, 11);
    without_webcam.notice = "video.noWebcam";
    s.handle(core::RecordingFinished{without_webcam});
    EXPECT_EQ(s.newest_recording()->notice, "video.noWebcam");
    // The same 11 skipped frames would give a notice of their own, so this shows that the
    // clipboard failure wins over it.
    s.clipboard_fails = true;
    s.handle(core::RecordingFinished{gif_result(100, 11)});
    EXPECT_EQ(s.newest_recording()->notice, "error.clipboard");
    EXPECT_FALSE(s.newest_recording()->copied);
    // Five are kept: the sixth pushes the first out.
    const std::uint64_t first = [&] {
        // The lock ends with the lambda; holding it through the loop below would block the handler
        // when it adds a recording.
        std::lock_guard lock(s.state->recordings_lock);
        return s.state->recordings.front()->id;
    }();
    // Four recordings were handled above, so these two make six. Identifiers rise by one, which
    // leaves first + 1 at the front.
    for (int i = 0; i < 2; ++i) s.handle(core::RecordingFinished{gif_result()});
    std::lock_guard lock(s.state->recordings_lock);
    EXPECT_EQ(s.state->recordings.size(), 5u);
    EXPECT_EQ(s.state->recordings.front()->id, first + 1);
}

TEST(ColorOutcome, MergeRules) {
    // The new pick goes to the front in upper-case hex. "#3b82f6" and "rgb(59,130,246)" are both
    // the picked colour (0x3B = 59, 0x82 = 130, 0xF6 = 246), so both old entries go, while text
    // that is no colour is kept.
    EXPECT_EQ(merge_picked_colors({"#111111", "#3b82f6", "rgb(59,130,246)", "junk"}, {0x3B82F6}),
              (std::vector<std::string>{"#3B82F6", "#111111", "junk"}));
    std::vector<std::uint32_t> many;
    // The red part of each colour is its index, 0 to 24. Later picks end up further forward, so 24
    // (0x18) comes first, and with 20 kept the last is 5; 0 to 4 fall off the end.
    for (std::uint32_t i = 0; i < 25; ++i) many.push_back(0x010000 * i);
    const auto merged = merge_picked_colors({}, many);
    ASSERT_EQ(merged.size(), 20u);
    EXPECT_EQ(merged.front(), "#180000");
    EXPECT_EQ(merged.back(), "#050000");
    // Only the low 24 bits form the colour; the top byte is ignored.
    EXPECT_EQ(merge_picked_colors({}, {0xFF123456}), (std::vector<std::string>{"#123456"}));
}

TEST(ColorOutcome, SavedOnlyWhenChangedAndAnnouncedAlways) {
    OutcomeScene s("colors");
    // Two colours are picked and the second is also copied. The last one picked becomes the front
    // of the list.
    s.handle(core::ColorsPicked{{0x112233, 0x3B82F6}, 0x3B82F6, core::ColorFormat::Rgb});
    {
        std::shared_lock lock(s.state->config_lock);
        EXPECT_EQ(s.state->config.state.colors, (std::vector<std::string>{"#3B82F6", "#112233"}));
        EXPECT_EQ(s.state->config.colors.format, core::ColorFormat::Rgb);
    }
    ASSERT_TRUE(fs::exists(s.state->config_path));
    EXPECT_NE(app_log().find("colors: 2 picked, copied true"), std::string::npos);
    // Picking the front colour again in the same format changes nothing: no write.
    fs::remove(s.state->config_path);
    s.handle(core::ColorsPicked{{0x3B82F6}, std::nullopt, core::ColorFormat::Rgb});
    EXPECT_FALSE(fs::exists(s.state->config_path));
    // One refresh and one event for each of the two picks, although the second changed nothing.
    EXPECT_EQ(s.refreshed, 2);
    ASSERT_EQ(s.events.size(), 2u);
    EXPECT_EQ(s.events[1].name, "colors:changed");
    EXPECT_EQ(s.events[1].payload, "null");
    // A colour pick does not show the main window; the cancel that closes the capture does.
    s.state->main_hidden = true;
    // This pick leaves main_hidden set, and so the cancel that follows still has a window to show.
    s.handle(core::ColorsPicked{{0x000001}, std::nullopt, core::ColorFormat::Hex});
    EXPECT_EQ(s.main_shown, 0);
    s.handle(core::CaptureCancelled{core::CaptureMode::Color});
    EXPECT_EQ(s.main_shown, 1);
    EXPECT_EQ(s.events.back().name, "capture:cancelled");
}

TEST(FailureOutcome, KeysPayloadAndPreviewQuery) {
    struct Case {
        core::CaptureModeValue mode;
        core::CoreError error;
        const char* key;
    };
    // An "other" error gets a key of its own only in video mode, and a more specific error keeps
    // its key even there.
    const Case kCases[] = {
        {core::CaptureMode::Video, core::CoreError::other("no encoder"), "video.failed"},
        {core::CaptureMode::Video, core::CoreError::capture("x"), "error.capture"},
        {core::CaptureMode::Gif, core::CoreError::other("gif encoder failed"), "error.unknown"},
        {core::CaptureMode::ActiveWindow, core::CoreError::window_gone(), "error.windowGone"},
    };
    for (const auto& c : kCases) EXPECT_EQ(failure_key(c.mode, c.error), c.key);

    OutcomeScene s("failure");
    s.state->main_hidden = true;
    s.handle(core::CaptureFailed{core::CaptureMode::ActiveWindow, core::CoreError::window_gone()});
    ASSERT_EQ(s.events.size(), 1u);
    EXPECT_EQ(s.events[0].name, "capture:failed");
    // Compared as text, so the order of the fields matters as well as their values.
    EXPECT_EQ(s.events[0].payload,
              R"({"mode":{"kind":"activeWindow"},"key":"error.windowGone","detail":"the target )"
              R"(window closed before it could be captured"})");
    ASSERT_EQ(s.previews.size(), 1u);
    // The mode is JSON inside a query, so its braces, quotes and colon are percent-encoded: %7B
    // and %7D for the braces, %22 for a quote, %3A for the colon.
    EXPECT_EQ(s.previews[0].first,
              "error=error.windowGone&mode=%7B%22kind%22%3A%22activeWindow%22%7D");
    // A failure carries no monitor to place the preview on.
    EXPECT_EQ(s.previews[0].second, std::nullopt);
    EXPECT_EQ(s.main_shown, 1);
}

TEST(ImageAndActionOutcome, PipelineActionsAndTheMainWindow) {
    OutcomeScene s("image");
    s.state->main_hidden = true;
    core::CapturedImage img;
    img.mode = core::CaptureModeValue::monitor(2);
    s.handle(core::ImageCaptured{std::move(img)});
    ASSERT_EQ(s.pipeline.size(), 1u);
    EXPECT_TRUE(s.pipeline[0].mode == core::CaptureModeValue::monitor(2));
    EXPECT_EQ(s.main_shown, 1);
    s.handle(core::CaptureCancelled{core::CaptureMode::Region});
    EXPECT_EQ(s.main_shown, 1);  // the flag was taken by the first outcome

    // A pipeline failure is only logged.
    s.postprocess = [](core::CapturedImage) -> core::Status {
        return std::unexpected(core::CoreError::save("disk full"));
    };
    // An empty capture is enough, since the replaced function ignores its argument.
    s.handle(core::ImageCaptured{});
    EXPECT_NE(app_log().find("post-process: could not save file: disk full"), std::string::npos);

    // Actions: a failed pin emits capture:failed with mode Region; no action shows the window.
    s.pin_clipboard_answer = "error.clipboardNoImage";
    // Stays set through the three actions below, which must leave it alone, and is used up by the
    // fault at the end.
    s.state->main_hidden = true;
    s.events.clear();
    s.handle(core::ActionRequested{core::ServiceAction::ToggleSteps});
    s.handle(core::ActionRequested{core::ServiceAction::PinClipboard});
    s.handle(core::ActionRequested{core::ServiceAction::ReleasePins});
    EXPECT_EQ(s.toggled, 1);
    EXPECT_EQ(s.released, 1);
    // Only the failed pin emits; the list was cleared above, so the other two actions are shown to
    // emit nothing.
    ASSERT_EQ(s.events.size(), 1u);
    EXPECT_EQ(s.events[0].payload,
              R"({"mode":{"kind":"region"},"key":"error.clipboardNoImage","detail":""})");
    EXPECT_EQ(s.main_shown, 1);

    // A fault is caught, logged, and the hidden main window comes back.
    s.postprocess = [](core::CapturedImage) -> core::Status { throw std::runtime_error("boom"); };
    // The exception must not leave the handler, and main_hidden is still set from before the
    // actions, so the count goes from 1 to 2.
    s.handle(core::ImageCaptured{});
    EXPECT_EQ(s.main_shown, 2);
    EXPECT_NE(app_log().find("post-processing panicked"), std::string::npos);
}

}  // namespace
}  // namespace zv::app
