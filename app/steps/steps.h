#pragma once
// The step recorder in the application: the one recorded guide (`StepSession`) in AppState, the
// start and stop of the core recorder, the recorder's events turned into stored steps (scaled
// PNG screenshots with captions), the page commands that read and edit the guide, and its export
// as a PDF or a ZIP bundle. Every change is told to the pages with "steps:changed".
//
// One mutex guards the session slot. It is held only for short list and text operations: never
// while the settings or the catalogue are read, images are scaled or encoded, recorder threads
// are started, stopped or waited for, or events are sent. A session or recorder handle that
// leaves the slot is released after the mutex is let go, since releasing a recorder waits for
// its worker, which takes the same mutex.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/commands.h"
#include "app/runtime.h"
#include "app/services.h"
#include "app/state.h"
#include "platform/platform.h"
#include "zv-core/steps.h"
#include "zv-desktop/steps.h"

namespace zv::ocr {
class OcrEngine;
}

namespace zv::app {

// The recorder stops itself after this many steps (the pages promise "up to 100 steps").
inline constexpr std::uint32_t kStepLimit = 100;
// Stored screenshots are scaled to fit this box.
inline constexpr std::uint32_t kStepMaxSide = 2560;
// Set (to any value) for a desktop driven by a test tool: its synthesised input counts as the
// user's. Honoured only with the page tests' entry file (kEntryFileVariable); a user's run always
// ignores synthesised input.
inline constexpr std::string_view kStepsInjectedVariable = "ZV_STEPS_ACCEPT_INJECTED";

struct RecordedStep {
    std::uint64_t uid = 0;
    core::StepAction action;
    std::string text;
    std::string app;
    std::string title;
    std::string time;  // HH:MM:SS
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<core::Point> point;
    std::optional<std::string> label;
    std::shared_ptr<const std::vector<std::uint8_t>> png;
    bool edited = false;
};

struct StepSession {
    std::unique_ptr<desktop::StepHooks> recorder;
    std::vector<RecordedStep> steps;
    std::string title;
    std::string started;  // YYYY-MM-DD HH:MM
    std::unordered_map<std::uint32_t, std::uint64_t> step_uids;
    std::uint64_t id = 0;
};

// A click step waiting for its label.
struct LabelJob {
    std::uint64_t session = 0;
    std::uint64_t uid = 0;
};

struct StepSessionSlot {
    std::mutex lock;
    std::optional<StepSession> session;  // guarded by lock
    // The label worker's queue (app/steps/steps_labels.h). Lock order: lock, then labeller_lock.
    std::mutex labeller_lock;
    std::deque<LabelJob> label_jobs;               // guarded by labeller_lock
    bool labelling = false;                        // guarded by labeller_lock: a worker runs
    std::shared_ptr<ocr::OcrEngine> label_engine;  // guarded by labeller_lock
};

// A copy of the session for readers.
struct StepView {
    std::size_t index = 0;
    std::uint64_t uid = 0;
    core::StepAction action;
    std::string text;
    std::string app;
    std::string title;
    std::string time;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<core::Point> point;
    std::optional<std::string> label;
};
struct StepsSnapshot {
    bool running = false;
    bool session = false;
    std::string title;
    std::string started;
    std::vector<StepView> steps;
};
nlohmann::ordered_json steps_snapshot_json(const StepsSnapshot& s);

// Session ids and step uids: one process-wide counter from 1, never reset.
std::uint64_t take_step_id();

// What the step recorder works with; one of the program's services.
struct StepsEnv {
    // The session slot, the settings (the recorder's hotkey, whether window titles are kept) and
    // the catalogue of the captions.
    AppState& state;
    // The desktop the recorder watches and whose clock stamps the steps; none (some tests): no
    // recording starts ("error.unknown").
    platform::Platform* platform = nullptr;
    // Whether synthesised input counts as the user's, read as each recording starts.
    const AppTestHooks& test_hooks;
    // The main window, hidden as a recording starts and shown at the guide as it ends, and the
    // card, closed as it starts.
    const MainWindow& main;
    // "steps:changed" after every change and "steps:stopped" to every page.
    const PageWindows& pages;
    // The recorder's events and the label worker come within the services' life.
    const ServiceLife& life;
};

void toggle_steps(const StepsEnv& env);
bool is_step_recorder_running(AppState& state);
// None on success, else a message key.
std::optional<std::string> start_step_recorder(const StepsEnv& env);
void stop_step_recorder(AppState& state);
// The recorder's callback for session `session`; runs on the recorder's worker.
void on_steps_event(const StepsEnv& env, std::uint64_t session, desktop::StepEvent event);
void emit_steps_changed(const StepsEnv& env);
StepsSnapshot snapshot_steps(AppState& state);
core::StepPhrases load_step_phrases(AppState& state);
// The PNG of the current session's step with this uid, for the "/steps/<uid>.png" route.
std::optional<std::string> step_png(AppState& state, std::uint64_t uid);
// The recorder's stored step of a grab: the screenshot scaled to fit 2560 x 2560 with its point.
struct ScaledStep {
    core::Image image;
    std::optional<core::Point> point;
};
ScaledStep scale_step_grab(core::Image image, std::optional<core::Point> point);

// The steps_* page commands and steps_export.
void add_steps_commands(CommandTable& table, std::shared_ptr<const StepsEnv> env);

// The export: the file actually written, or a message key.
KeyResult<std::string> export_steps(const StepsEnv& env, std::string_view format,
                                    std::string_view path);

}  // namespace zv::app
