/*
 * Builds the scene a workflow step runs in. SetUp creates an AppState over a fresh folder, draws a
 * gradient, encodes it and hands it to the state as a capture; TearDown removes the folder. The
 * scene itself sits behind `env` as finder, pin service and text recogniser, so a step under test
 * calls back into the test's own fields, which choose the answers and keep what came in. A test
 * sets those fields, runs steps on single_run() or whole workflows through run(), then reads the
 * records. The capture has no history row until record_in_history() gives it one.
 */
#pragma once
// A capture on its way through the workflows: the application state over a temporary folder (a
// real history library, real settings file and save folders), a stored capture of a small
// picture, and an environment of recording fakes for text recognition, the personal-data finder,
// the pin service and the clipboard.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/state.h"
#include "app/workflow/workflow.h"
#include "app/workflow/workflow_env.h"
#include "app/workflow/workflow_steps.h"
#include "platform/sim/clock.h"
#include "tests/support/process_log.h"
#include "zv-core/logger.h"
#include "zv-core/png.h"
#include "zv-history/db.h"
#include "zv-history/items.h"
#include "zv-history/query.h"
#include "zv-history/record.h"

namespace zv::app::workflow_test {

namespace fs = std::filesystem;

// This test program's log: the process-wide logger over one folder per process.
inline std::string app_log() { return zv::test::process_log(); }
// Matches a substring anywhere in the log of the whole process, so text written by an earlier test
// of the same program can satisfy it too.
inline bool logged(const std::string& text) { return app_log().find(text) != std::string::npos; }

// The error_code form turns a missing folder into an empty list instead of an exception. Sorting
// is needed because directory order is unspecified and tests pick entries by index.
inline std::vector<fs::path> files_in(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// A file that cannot be opened gives an empty vector, not an error, so check that the file exists
// before indexing the result.
inline std::vector<std::uint8_t> file_bytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A w x h picture whose every pixel differs from its neighbours: B = x, G = y, R = x + y.
inline core::Image gradient(std::uint32_t w, std::uint32_t h) {
    // Widening w first keeps the byte count from wrapping in 32 bits. A pixel takes four bytes, so
    // 64 x 48 needs 12288.
    core::Image image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = image.pixel(x, y);
            // The casts keep the low eight bits. At 120 x 120 the largest sum is 119 + 119 = 238,
            // so means worked out by hand from x and y need no wrap-around.
            p[0] = std::uint8_t(x);
            p[1] = std::uint8_t(y);
            p[2] = std::uint8_t(x + y);
            p[3] = 255;
        }
    }
    return image;
}

// Leaves the other fields empty; the helpers below set just the one field their kind uses.
inline core::Step step(core::StepKind kind) { return core::Step{kind, 0, {}, {}, {}, {}}; }
inline core::Step resize(std::uint32_t max) {
    core::Step s = step(core::StepKind::Resize);
    s.max = max;
    return s;
}
inline core::Step tag(std::string t) {
    core::Step s = step(core::StepKind::Tag);
    s.tag = std::move(t);
    return s;
}
inline core::Step collection(std::string n) {
    core::Step s = step(core::StepKind::Collection);
    s.name = std::move(n);
    return s;
}
inline core::Step save(std::string folder) {
    core::Step s = step(core::StepKind::Save);
    s.folder = std::move(folder);
    return s;
}
inline core::Step watermark(std::string preset) {
    core::Step s = step(core::StepKind::Watermark);
    s.preset = std::move(preset);
    return s;
}

inline core::Workflow workflow(std::string name, std::vector<core::Step> steps,
                               core::Conditions when = {}) {
    core::Workflow w;
    // The id is copied before the next line moves the name away; swapped, the id would be taken
    // from a moved-from string.
    w.id = name;
    w.name = std::move(name);
    w.when = std::move(when);
    w.steps = std::move(steps);
    return w;
}

// The clipboard writers: they keep what they were given, and fail while `fails`.
struct Clipboard final : ClipboardWriter {
    // The writer's methods are const, so the records must be mutable. An image adds one entry here
    // and one to `dibs`, which keeps both at the same index.
    mutable std::vector<std::vector<std::uint8_t>> pngs;
    mutable std::vector<std::vector<std::uint8_t>> dibs;
    mutable std::vector<std::string> texts;
    bool fails = false;
    // An image is counted by its PNG alone, since its bitmap came in the same call. A copy refused
    // by `fails` leaves no entry and is not counted.
    int calls() const { return int(pngs.size() + texts.size()); }

    // ADD_FAILURE marks the test as failed but lets it go on, so this and copy_html still answer
    // success.
    core::Status copy_files(const std::vector<fs::path>&) const override {
        ADD_FAILURE() << "a workflow put a file list on the clipboard";
        return {};
    }
    core::Status copy_image(std::span<const std::uint8_t> dib,
                            std::span<const std::uint8_t> png) const override {
        if (fails) return core::fail(core::CoreError::clipboard("busy"));
        dibs.emplace_back(dib.begin(), dib.end());
        pngs.emplace_back(png.begin(), png.end());
        return {};
    }
    core::Status copy_text(std::string_view text) const override {
        if (fails) return core::fail(core::CoreError::clipboard("busy"));
        texts.emplace_back(text);
        return {};
    }
    core::Status copy_html(std::string_view, std::string_view) const override {
        ADD_FAILURE() << "a workflow copied HTML";
        return {};
    }
};

// The monitor list of `list`.
struct ListedMonitors final : DisplayLayout {
    // A reference, not a copy: monitors that a test adds after SetUp are seen on the next call.
    // The vector must outlive this object.
    const std::vector<desktop::Monitor>& list;
    explicit ListedMonitors(const std::vector<desktop::Monitor>& l) : list(l) {}
    std::vector<desktop::Monitor> monitors() const override { return list; }
    core::Rect virtual_screen() const override { return {}; }
    core::Point cursor() const override { return {}; }
};

// The scene is also the workflows' personal-data finder (it answers `boxes`, counting its runs),
// their pin windows (counting the starts, keeping the open requests) and their text recognition
// (answering `ocr` or `ocr_error`, counting its runs).
class WorkflowScene : public ::testing::Test,
                      public Redactor,
                      public PinWindows,
                      public CaptureTextRecognition {
public:
    fs::path root;
    std::shared_ptr<AppState> state;
    std::shared_ptr<StoredCapture> capture;
    core::Image image;
    // Steps reach the fakes through this, so a field changed between two steps, such as
    // clipboard.fails, already counts for the next step of the same run.
    WorkflowEnv env{.redactor = *this,
                    .pins = *this,
                    .text = *this,
                    .clipboard = clipboard,
                    .display = listed,
                    .clock = clock};

    // Text recognition: the result it gives (or the error), and how often it ran.
    OcrResult ocr;
    // When set, this wins over `ocr`. A result whose text_failed flag is set is a different case:
    // recognition itself then succeeds.
    std::optional<std::string> ocr_error;
    mutable int ocr_runs = 0;
    zv::app::KeyResult<std::shared_ptr<const OcrResult>> recognise(
        AppState&, StoredCapture&, const core::Image&) const override {
        // Counted before the error check, so failed attempts count too. The result below is a copy
        // of `ocr`; changing `ocr` later does not alter what a run already holds.
        ++ocr_runs;
        if (ocr_error) return zv::app::fail_key(*ocr_error);
        return std::make_shared<const OcrResult>(ocr);
    }
    // The personal-data finder's boxes.
    std::vector<RedactionBox> boxes;
    mutable int finder_runs = 0;
    std::vector<RedactionBox> find_redactions(const OcrResult&) const override {
        ++finder_runs;
        return boxes;
    }
    Clipboard clipboard;
    mutable std::vector<PinOpenRequest> pins;
    mutable int pin_starts = 0;
    bool pin_start_fails = false;
    // Failed starts are counted as well, which lets a test see that a later pin tried again.
    core::Result<PinServiceHandle> start(AppState&) const override {
        ++pin_starts;
        if (pin_start_fails)
            return core::fail(core::CoreError::other("pin thread failed to start"));
        return PinServiceHandle{};
    }
    void show(PinServiceHandle&, PinOpenRequest r) const override { pins.push_back(std::move(r)); }
    std::uint64_t open_count(const PinServiceHandle&) const override { return pins.size(); }
    // Empty unless a test fills it; until then the capture's monitor 1 matches no entry.
    std::vector<desktop::Monitor> monitors;
    ListedMonitors listed{monitors};
    // A known start time lets tests compare the times that steps write exactly, as with a
    // collection's used_ms.
    platform::sim::SimClock clock{platform::sim::SimClockStart{.unix_ms = 1'700'000'000'000}};

    void SetUp() override {
        app_log();
        ocr.text = "Hello error world";
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Process id, suite and test name keep parallel runs apart; remove_all then clears what an
        // earlier process with the same id may have left.
        root = fs::temp_directory_path() /
               fmt::format("zv-wf-{}-{}-{}", ::getpid(), info->test_suite_name(), info->name());
        fs::remove_all(root);
        // The library folder is not created here, so a test can still put a plain file in its
        // place to make opening fail.
        fs::create_directories(root / "shots");
        AppPaths paths;
        paths.config_path = root / "config.json";
        paths.default_save_dir = root / "shots";
        paths.library_dir = root / "library";
        core::Config config = core::default_config();
        config.output.image.optimize_png = false;
        // The pattern holds no time, so file names are predictable: this window capture saved at
        // 64 x 48 becomes Shot_window_64x48.
        config.output.file_pattern = "Shot_{mode}_{w}x{h}";
        state = std::make_shared<AppState>(paths, config, core::load_catalogue("en"));

        image = gradient(64, 48);
        capture = std::make_shared<StoredCapture>();
        capture->id = take_capture_id(*state);
        capture->png = core::encode_png(image.view(), false).value();
        capture->width = image.width;
        capture->height = image.height;
        capture->monitor = 1;
        // The 42 is the millisecond part; it comes back as _042 in a file name under the timestamp
        // conflict rule.
        capture->time = platform::LocalTime{2026, 3, 4, 5, 6, 7, 42, 0};
        // Same size as the picture. The corner 100, 200 is where a pin of this capture opens.
        capture->rect = {100, 200, 64, 48};
        capture->source = core::CaptureSource::window("Invoice 42", "chrome.exe", "Chrome_W");
        remember_capture(*state, capture);
    }

    void TearDown() override {
        std::error_code ec;
        // The error_code form keeps a failed clean-up from throwing out of TearDown.
        fs::remove_all(root, ec);
    }

    // Changes the live settings.
    template <typename F>
    void settings(F&& change) {
        // Held while `change` runs, so `change` must not call anything that takes config_lock
        // itself.
        std::unique_lock lock(state->config_lock);
        change(state->config);
    }

    // Records the capture in the history library and gives it the row's id.
    std::int64_t record_in_history(std::string tags = {}) {
        auto row = state->history.with(
            [&](history::HistoryLibrary& lib) -> history::HistoryResult<std::int64_t> {
                history::NewCapture c;
                c.created_ms = 1;
                c.local_time = "2026-03-04 05:06:07";
                c.source = "window";
                auto recorded = history::insert_capture(lib, image.view(), capture->png, c);
                if (!recorded) return std::unexpected(recorded.error());
                if (!tags.empty()) {
                    auto t = history::set_tags(lib, recorded->item.id, tags);
                    if (!t) return std::unexpected(t.error());
                }
                return recorded->item.id;
            });
        EXPECT_TRUE(row.has_value());
        std::lock_guard lock(capture->history_lock);
        // After a failure the expectation above has already marked the test, and 0 takes the place
        // of the row id so that the test can run on.
        capture->history_id = row.value_or(0);
        return row.value_or(0);
    }

    history::HistoryItem history_item(std::int64_t id) {
        auto item = state->history.with(
            [&](history::HistoryLibrary& lib) { return history::read_history_item(lib, id); });
        EXPECT_TRUE(item.has_value());
        return item.value_or(history::HistoryItem{});
    }

    // One run of the workflows as the pipeline starts it.
    WorkflowOutcome run(std::vector<core::Workflow> workflows) {
        // The workflows go into the live settings before the snapshot below is taken; in the other
        // order the run would get a snapshot without them.
        settings([&](core::Config& c) { c.workflows = std::move(workflows); });
        return run_workflows(*state, env, capture, image, workflow_context(capture->source),
                             config_snapshot(*state));
    }

    // A run state for calling single steps.
    WorkflowRun single_run() { return WorkflowRun{*state, env, capture, image, {}, {}, {}, false}; }
};

}  // namespace zv::app::workflow_test
