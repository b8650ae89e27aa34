#pragma once
// A simulated desktop for the post-capture pipeline, saving and the save worker: the state over a
// temporary folder (settings file, save folder, history library), the simulated clock, display and
// clipboard, and recording fakes for the pages, the windows, pins and text recognition.

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/capture/pipeline/postprocess.h"
#include "app/capture/pipeline/save.h"
#include "app/capture/pipeline/save_worker.h"
#include "app/workflow/workflow_redaction.h"
#include "platform/sim/clipboard.h"
#include "platform/sim/clock.h"
#include "platform/sim/desktop.h"
#include "tests/support/process_log.h"
#include "zv-core/logger.h"
#include "zv-core/png.h"
#include "zv-history/query.h"

namespace zv::app::test {

namespace fs = std::filesystem;
using nlohmann::json;

// This test program's log: the process-wide logger over one folder per process.
inline std::string pipeline_log() { return zv::test::process_log(); }

inline std::vector<std::uint8_t> read_bytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A picture whose pixels depend on `seed`, so that no two scenes record identical pixels.
inline core::Image test_picture(std::uint32_t w, std::uint32_t h, std::uint8_t seed,
                                std::uint8_t alpha = 255) {
    core::Image image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = image.pixel(x, y);
            p[0] = static_cast<std::uint8_t>(x * 7 + seed);
            p[1] = static_cast<std::uint8_t>(y * 5 + seed * 3);
            p[2] = static_cast<std::uint8_t>((x ^ y) + seed);
            p[3] = alpha;
        }
    }
    return image;
}

inline core::CapturedImage region_capture(std::uint32_t w, std::uint32_t h, std::uint8_t seed) {
    core::CapturedImage in;
    in.monitor = 0;
    in.mode = core::CaptureMode::Region;
    in.image = test_picture(w, h, seed);
    in.source = core::CaptureSource::region();
    in.rect = {100, 50, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)};
    return in;
}

inline core::CapturedImage window_capture(std::uint32_t w, std::uint32_t h, std::uint8_t seed,
                                          std::string process, std::string title = "Doc") {
    core::CapturedImage in = region_capture(w, h, seed);
    in.mode = core::CaptureMode::ActiveWindow;
    in.source = core::CaptureSource::window(std::move(title), std::move(process), "EditWnd");
    return in;
}

struct Emitted {
    std::string name;
    std::string payload;
};

struct PipelineScene {
    fs::path root;
    platform::sim::SimClock clock;
    platform::sim::SimDesktop desktop;
    platform::sim::SimClipboard clipboard;
    std::shared_ptr<AppState> state;
    std::shared_ptr<CaptureEnv> capture_env;
    // Finds the personal data of `personal_data` (none unless a test sets it), in a result of
    // the text `personal_text` (none: in every result).
    struct ScenePersonalData final : Redactor {
        PipelineScene& scene;
        explicit ScenePersonalData(PipelineScene& s) : scene(s) {}
        std::vector<RedactionBox> find_redactions(const OcrResult& result) const override {
            if (scene.personal_text && result.text != *scene.personal_text) return {};
            return scene.personal_data;
        }
    } redactor{*this};
    // Counts the pin service's starts and keeps the open requests.
    struct ScenePins final : PinWindows {
        PipelineScene& scene;
        explicit ScenePins(PipelineScene& s) : scene(s) {}
        core::Result<PinServiceHandle> start(AppState&) const override {
            ++scene.pin_starts;
            if (scene.pin_start_fails)
                return core::fail(core::CoreError::other("pin thread failed to start"));
            return PinServiceHandle{};
        }
        void show(PinServiceHandle&, PinOpenRequest r) const override {
            scene.pins.push_back(std::move(r));
        }
        std::uint64_t open_count(const PinServiceHandle&) const override {
            return scene.pins.size();
        }
    } pin_windows{*this};
    // Answers `ocr_text` (kept with the capture) or `ocr_failure`.
    struct SceneRecognition final : CaptureTextRecognition {
        PipelineScene& scene;
        explicit SceneRecognition(PipelineScene& s) : scene(s) {}
        zv::app::KeyResult<std::shared_ptr<const OcrResult>> recognise(
            AppState&, StoredCapture& c, const core::Image&) const override {
            if (scene.ocr_failure) return zv::app::fail_key(*scene.ocr_failure);
            auto result = std::make_shared<const OcrResult>(OcrResult{.text = *scene.ocr_text});
            std::lock_guard guard(c.text_lock);
            c.text_result = result;
            return result;
        }
    } recognition{*this};
    // Keeps the previews and editors the capture opens.
    struct ScenePages final : PageWindows {
        PipelineScene& scene;
        explicit ScenePages(PipelineScene& s) : scene(s) {}
        void show_preview(std::string q, std::optional<std::uint64_t> m) const override {
            scene.previews.emplace_back(std::move(q), m);
        }
        void open_editor(std::string q) const override { scene.editors.push_back(std::move(q)); }
        void show_main_window() const override {}
        void update_preview(std::string q) const override {
            scene.record("preview:show", std::move(q));
        }
        void emit(std::string_view n, std::string p) const override {
            char name[16] = {};
            ::pthread_getname_np(::pthread_self(), name, sizeof name);
            {
                std::lock_guard guard(scene.lock);
                scene.event_threads.emplace_back(name);
            }
            scene.record(std::string(n), std::move(p));
        }
        void send_card_picture(std::uint64_t id,
                               const std::vector<std::uint8_t>& png) const override {
            std::lock_guard guard(scene.lock);
            scene.card_pictures.emplace_back(id, png);
        }
    } pages{*this};
    // The clipboard writers and the display's layout over the simulated desktop.
    DesktopClipboard clipboard_writer{{clipboard, clock}};
    struct SimMonitors final : DisplayLayout {
        platform::sim::SimDesktop& sim;
        explicit SimMonitors(platform::sim::SimDesktop& d) : sim(d) {}
        std::vector<desktop::Monitor> monitors() const override {
            return desktop::list_monitors(sim);
        }
        core::Rect virtual_screen() const override { return sim.virtual_screen(); }
        core::Point cursor() const override { return sim.cursor_pos(); }
    } sim_monitors{desktop};
    std::shared_ptr<WorkflowEnv> workflow_env =
        std::make_shared<WorkflowEnv>(WorkflowEnv{.redactor = redactor,
                                                  .pins = pin_windows,
                                                  .text = recognition,
                                                  .clipboard = clipboard_writer,
                                                  .display = sim_monitors,
                                                  .clock = clock});
    std::unique_ptr<const CaptureWorkflows> workflows = capture_workflows(workflow_env);
    PostprocessEnv env{
        .windows = pages, .pins = pin_windows, .text = recognition, .workflows = *workflows};

    std::mutex lock;
    std::condition_variable changed;
    std::vector<Emitted> events;  // guarded by lock: emitted events and "preview:show" sends
    std::vector<std::string> event_threads;  // guarded by lock: the thread of each emitted event
    std::vector<std::pair<std::string, std::optional<std::uint64_t>>> previews;
    std::vector<std::string> editors;
    // The card pictures sent ahead of their cards: capture and PNG. Guarded by lock.
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> card_pictures;
    std::vector<PinOpenRequest> pins;
    int pin_starts = 0;
    bool pin_start_fails = false;
    std::optional<std::string> ocr_text = std::string("Hello");
    std::optional<std::string> ocr_failure;
    std::vector<RedactionBox> personal_data;
    std::optional<std::string> personal_text;

    explicit PipelineScene(const std::string& name, std::uint32_t dpi = 96) {
        pipeline_log();
        root = fs::temp_directory_path() / fmt::format("zv-pipe-{}-{}", ::getpid(), name);
        fs::remove_all(root);
        fs::create_directories(root / "roaming");
        desktop.set_monitors(
            {platform::sim::SimMonitor{"sim0", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, dpi, true}});
        AppPaths paths;
        paths.config_path = root / "roaming" / "config.json";
        paths.default_save_dir = root / "Pictures" / "Screenshots";
        paths.library_dir = root / "library";
        auto config = core::default_config();
        config.output.file_pattern = "Shot_{mode}";
        // The PNG optimiser rewrites saved files on its own thread; the scenes look at the files
        // as they were saved.
        config.output.image.optimize_png = false;
        state = std::make_shared<AppState>(paths, config, core::load_catalogue("en"));

        capture_env = std::make_shared<CaptureEnv>(CaptureEnv{.state = state, .pages = pages});
        capture_env->clock = &clock;
        capture_env->clipboard = &clipboard;
        capture_env->display = &desktop;
        capture_env->watermark_inputs.font_folders = {"/usr/share/fonts/truetype/dejavu"};

        env.capture = capture_env;
    }
    ~PipelineScene() { fs::remove_all(root); }

    void record(std::string name, std::string payload) {
        {
            std::lock_guard guard(lock);
            events.push_back({std::move(name), std::move(payload)});
        }
        changed.notify_all();
    }

    core::Config& settings() { return state->config; }

    core::Result<std::shared_ptr<StoredCapture>> run(core::CapturedImage in) {
        return postprocess_capture(env, std::move(in));
    }

    // The "capture:done" payloads so far.
    std::vector<json> done() {
        std::lock_guard guard(lock);
        std::vector<json> out;
        for (const auto& e : events) {
            if (e.name == "capture:done") out.push_back(json::parse(e.payload));
        }
        return out;
    }
    std::vector<std::string> event_names() {
        std::lock_guard guard(lock);
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.name);
        return out;
    }
    // Waits for the save worker's events (it signals through `record`).
    bool wait_for_done(std::size_t count) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(60), [&] {
            std::size_t n = 0;
            for (const auto& e : events) n += e.name == "capture:done";
            return n >= count;
        });
    }

    fs::path save_dir() const { return state->default_save_dir; }
    // File names in the save folder, sorted.
    std::vector<std::string> saved_names() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(save_dir(), ec)) {
            out.push_back(e.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // The history rows, newest first.
    std::vector<history::HistoryItem> rows() {
        auto items = state->history.access([](history::HistoryLibrary& library) {
            return history::query_captures(library, history::HistoryQuery{});
        });
        return items ? *items : std::vector<history::HistoryItem>{};
    }

    // The settings file as written, or none when it was never written.
    std::optional<core::Config> settings_on_disk() const {
        if (!fs::exists(state->config_path)) return std::nullopt;
        return core::load_config(state->config_path);
    }

    // The formats of each finished clipboard transaction.
    std::vector<std::vector<std::uint32_t>> clipboard_formats() {
        std::vector<std::vector<std::uint32_t>> out;
        for (const auto& t : clipboard.transactions()) {
            std::vector<std::uint32_t> formats;
            for (const auto& b : t.puts) formats.push_back(b.format);
            out.push_back(formats);
        }
        return out;
    }
    std::uint32_t png_format() { return clipboard.register_format("PNG"); }
};

}  // namespace zv::app::test
