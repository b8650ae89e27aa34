/*
 * Records a guide of desktop steps, keeps it in one session slot and exports it as a PDF or a zip.
 * Events from the recorder's hooks enter through on_steps_event, become scaled PNG steps with
 * captions in the session, and the pages are then told to read the state again through the
 * commands. The slot's lock guards the session and its steps; slow work such as encoding, stopping
 * hooks and exporting runs outside it on moved or shared data. A session id ties events to the run
 * that produced them, so late events of a replaced run change nothing. A session outlives its
 * recorder: stopping takes the recorder away and leaves the steps for editing and export.
 */
#include "app/steps/steps.h"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "app/hotkeys.h"
#include "app/steps/steps_labels.h"
#include "zv-core/atomic_file.h"
#include "zv-core/error.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/naming.h"
#include "zv-core/png.h"
#include "zv-core/text.h"
#include "zv-core/unicode.h"
#include "zv-encode/pdf.h"

namespace zv::app {

using core::log_target::kAppSteps;

namespace {

// Returned when there is no session to edit or export, and also when a session exists but its step
// list is empty at export.
constexpr std::string_view kStepsNone = "steps.none";
// The decoding limit of a stored screenshot.
constexpr std::uint64_t kStepDecodeLimit = 268'435'456;

// One counter serves both session ids and step uids, so within a run of the program no number is
// given out twice, not even across the two uses. A function-local static is initialised once, even
// when threads race for it.
std::atomic<std::uint64_t>& step_id_counter() {
    static std::atomic<std::uint64_t> next{1};
    return next;
}

// Dereferences state.steps, so the slot from make_step_session_slot has to be in place before the
// functions below run.
StepSessionSlot& slot(AppState& state) { return *state.steps; }

struct LocalTexts {
    std::string date_time;  // YYYY-MM-DD HH:MM
    std::string clock;      // HH:MM:SS
};

// Both texts come from a single clock reading, so they cannot disagree. Fields are padded with
// zeros: 5 March 2024, 7:04:09 gives "2024-03-05 07:04" and "07:04:09". Without a platform the
// texts are built from a default LocalTime.
LocalTexts local_time_texts(const StepsEnv& env) {
    platform::Platform* p = env.platform;
    const platform::LocalTime t = p ? p->clock.local_time() : platform::LocalTime{};
    return {fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute),
            fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second)};
}

// Window actions carry no detail, so that case shares the final return, which also gives a result
// for a value outside the enum. A double click is not known yet at this point; on_double_click
// sets that flag later.
core::StepAction step_action(const desktop::GrabAction& a) {
    switch (a.kind) {
        case desktop::GrabAction::Kind::Click:
            return core::StepAction{.kind = core::StepAction::Kind::Click,
                                    .button = static_cast<std::uint8_t>(a.button)};
        case desktop::GrabAction::Kind::Key:
            return core::StepAction{.kind = core::StepAction::Kind::Key, .combo = a.combo};
        case desktop::GrabAction::Kind::Window:
            break;
    }
    return core::StepAction{.kind = core::StepAction::Kind::Window};
}

// Rounds to the nearest integer, halves away from zero: 101 * 0.5 = 50.5 gives 51. Converting a
// float that does not fit into an int32 is undefined behaviour, so NaN becomes 0 and values out of
// range are pinned to the limits before the cast.
std::int32_t scale_coordinate(std::int32_t v, float factor) {
    const float scaled = std::round(static_cast<float>(v) * factor);
    if (std::isnan(scaled)) return 0;
    // The largest int32, 2147483647, has no exact float and becomes 2147483648. The comparison
    // therefore needs >=, because a scaled value equal to that float is already too large for the
    // cast.
    if (scaled >= static_cast<float>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (scaled <= static_cast<float>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(scaled);
}

// The fields beside "kind" depend on the kind: a click has "button" and "double", a key has
// "combo", and a window has none. Button 0 is left, 1 is right and other values read as middle.
nlohmann::ordered_json action_json(const core::StepAction& a) {
    nlohmann::ordered_json j;
    switch (a.kind) {
        case core::StepAction::Kind::Click:
            j["kind"] = "click";
            j["button"] = a.button == 0 ? "left" : a.button == 1 ? "right" : "middle";
            j["double"] = a.dbl;
            break;
        case core::StepAction::Kind::Key:
            j["kind"] = "key";
            j["combo"] = a.combo;
            break;
        case core::StepAction::Kind::Window:
            j["kind"] = "window";
            break;
    }
    return j;
}

// The pointer is empty once stop_step_recorder or on_stopped has moved the recorder out, so a
// session can exist with its steps and still count as not running. Reads the session, so callers
// hold the slot's lock.
bool recorder_alive(const StepSession& s) { return s.recorder && s.recorder->hook_thread_alive(); }

}  // namespace

std::shared_ptr<StepSessionSlot> make_step_session_slot() {
    return std::make_shared<StepSessionSlot>();
}

// fetch_add returns the value before the increment, so the first id is 1.
std::uint64_t take_step_id() { return step_id_counter().fetch_add(1); }

nlohmann::ordered_json steps_snapshot_json(const StepsSnapshot& s) {
    nlohmann::ordered_json j;
    j["running"] = s.running;
    j["session"] = s.session;
    j["title"] = s.title;
    j["started"] = s.started;
    j["steps"] = nlohmann::ordered_json::array();
    for (const StepView& v : s.steps) {
        nlohmann::ordered_json step;
        step["index"] = v.index;
        step["uid"] = v.uid;
        step["action"] = action_json(v.action);
        step["text"] = v.text;
        step["app"] = v.app;
        step["title"] = v.title;
        step["time"] = v.time;
        step["width"] = v.width;
        step["height"] = v.height;
        // A missing point or label is written as null instead of being left out, so the keys of a
        // step stay the same for the page. A default-constructed ordered_json, used for the label
        // below, is null too.
        if (v.point) {
            step["point"] = nlohmann::ordered_json{{"x", v.point->x}, {"y", v.point->y}};
        } else {
            step["point"] = nullptr;
        }
        step["label"] = v.label ? nlohmann::ordered_json(*v.label) : nlohmann::ordered_json();
        j["steps"].push_back(std::move(step));
    }
    return j;
}

// Looks the phrases up under the catalogue's shared lock and releases it on return. on_step and
// on_double_click call this before they take the slot's lock, which keeps the two locks from
// nesting. The values are positional and must stay in the order of the StepPhrases fields.
core::StepPhrases load_step_phrases(AppState& state) {
    std::shared_lock guard(state.catalogue_lock);
    const auto say = [&](std::string_view name) {
        return core::translate(state.catalogue, fmt::format("steps.say.{}", name));
    };
    return core::StepPhrases{
        say("clickLabel"), say("clickWindow"),      say("click"), say("rightClickLabel"),
        say("rightClick"), say("doubleClickLabel"), say("key"),   say("window")};
}

void emit_steps_changed(const StepsEnv& env) { env.pages.emit("steps:changed", "null"); }

bool is_step_recorder_running(AppState& state) {
    std::lock_guard guard(slot(state).lock);
    return slot(state).session && recorder_alive(*slot(state).session);
}

// Copies the session under the lock, without the PNG bytes, which step_png hands out by uid. The
// index is the step's present place and changes with steps_move, while the uid stays with the
// step. Without a session the result is a default StepsSnapshot.
StepsSnapshot snapshot_steps(AppState& state) {
    StepsSnapshot out;
    std::lock_guard guard(slot(state).lock);
    const auto& session = slot(state).session;
    if (!session) return out;
    out.running = recorder_alive(*session);
    out.session = true;
    out.title = session->title;
    out.started = session->started;
    for (std::size_t i = 0; i < session->steps.size(); ++i) {
        const RecordedStep& s = session->steps[i];
        out.steps.push_back(StepView{i, s.uid, s.action, s.text, s.app, s.title, s.time, s.width,
                                     s.height, s.point, s.label});
    }
    return out;
}

std::optional<std::string> step_png(AppState& state, std::uint64_t uid) {
    // Taking a share of the picture under the lock is cheap; the bytes are copied after the lock
    // is released. The share keeps the picture alive even if the step is deleted in between. An
    // unknown uid leaves the pointer empty.
    std::shared_ptr<const std::vector<std::uint8_t>> png;
    {
        std::lock_guard guard(slot(state).lock);
        const auto& session = slot(state).session;
        if (!session) return std::nullopt;
        for (const RecordedStep& s : session->steps) {
            if (s.uid == uid) {
                png = s.png;
                break;
            }
        }
    }
    if (!png) return std::nullopt;
    return std::string(png->begin(), png->end());
}

// Shrinks a picture whose longer side exceeds kStepMaxSide and moves the click point with it, so
// the marker drawn at export still hits the same spot. The width's factor serves both axes: a
// picture going from 3840 to 1920 wide has factor 0.5, and point (101, 50) becomes (51, 25).
ScaledStep scale_step_grab(core::Image image, std::optional<core::Point> point) {
    if (std::max(image.width, image.height) <= kStepMaxSide) return {std::move(image), point};
    core::Image scaled = core::scale_to_fit(image.view(), kStepMaxSide, kStepMaxSide);
    if (point) {
        const float factor = static_cast<float>(scaled.width) / static_cast<float>(image.width);
        point = core::Point{scale_coordinate(point->x, factor), scale_coordinate(point->y, factor)};
    }
    return {std::move(scaled), point};
}

// ---- start, stop and the recorder's events ---------------------------------------------------

std::optional<std::string> start_step_recorder(const StepsEnv& env) {
    AppState& state = env.state;
    if (is_step_recorder_running(state)) return std::nullopt;
    (void)env.main.hide();
    env.main.close_preview();
    // Taken before the hooks start because the callback captures it; the same id then goes into
    // the session, where the event handlers compare the two.
    const std::uint64_t id = take_step_id();
    const std::string started = local_time_texts(env).date_time;

    std::optional<std::string> hotkey;
    {
        std::shared_lock guard(state.config_lock);
        const auto binding = core::hotkey_binding(state.config.hotkeys, core::HotkeyAction::Steps);
        if (binding) {
            // A binding of nothing but white space counts as none, and the bubble then uses the
            // tray text. The trimmed part is copied into a string because the view must not
            // outlive the binding and the config lock.
            const std::string_view trimmed = core::trim_unicode(*binding);
            if (!trimmed.empty()) hotkey = std::string(trimmed);
        }
    }
    std::string bubble;
    std::string title;
    {
        std::shared_lock guard(state.catalogue_lock);
        bubble = hotkey ? core::translate_with(state.catalogue, "steps.bubble", {{"key", *hotkey}})
                        : core::translate(state.catalogue, "steps.bubbleTray");
        title = core::translate_with(state.catalogue, "steps.defaultTitle", {{"date", started}});
    }
    platform::Platform* p = env.platform;
    if (p == nullptr) return std::string("error.unknown");
    desktop::StepHookOptions options{.bubble_text = std::move(bubble),
                                     .hotkey = hotkey,
                                     .limit = kStepLimit,
                                     .accept_injected = env.test_hooks.steps_accept_injected};
    // The callback holds env by reference and may run after its owner has gone. It therefore locks
    // the weak life handle first and drops the event when that fails; the strong handle is kept
    // until the event has been handled.
    auto callback = std::make_shared<const std::function<void(desktop::StepEvent)>>(
        [&env, life = env.life.weak(), id](desktop::StepEvent event) {
            if (const auto alive = life.lock()) on_steps_event(env, id, std::move(event));
        });
    auto hooks = desktop::start_steps_hooks(
        desktop::StepsEnv{
            p->display, p->windows, p->processes, p->hooks, p->surfaces, p->clock, {}},
        std::move(options), std::move(callback));
    if (!hooks) {
        core::log_warn(kAppSteps, "step recorder: {}", core::format_core_error(hooks.error()));
        return core::error_key(hooks.error());
    }
    // The earlier session is moved out under the lock and destroyed after it. Its recorder's
    // callback takes the same lock, so a destructor that waited for the hook thread while holding
    // it could hang.
    std::optional<StepSession> replaced;
    {
        std::lock_guard guard(slot(state).lock);
        replaced = std::move(slot(state).session);
        slot(state).session = StepSession{.recorder = std::move(*hooks),
                                          .steps = {},
                                          .title = std::move(title),
                                          .started = started,
                                          .step_uids = {},
                                          .id = id};
    }
    replaced.reset();
    core::log_info(kAppSteps, "steps: recording started");
    emit_steps_changed(env);
    return std::nullopt;
}

// Moves the recorder out under the lock, which makes is_step_recorder_running false at once, and
// stops it after the lock is released, since recorder events take that lock too. The session keeps
// its steps. A second call finds an empty pointer and does nothing.
void stop_step_recorder(AppState& state) {
    std::unique_ptr<desktop::StepHooks> recorder;
    {
        std::lock_guard guard(slot(state).lock);
        if (slot(state).session) recorder = std::move(slot(state).session->recorder);
    }
    if (recorder) {
        desktop::stop_steps_hooks(*recorder);
        recorder.reset();
    }
}

// Depends on the state of the slot: a running recording is stopped, a finished one with steps is
// shown in the main window, and otherwise a new one starts. The middle case keeps a toggle from
// replacing steps that are still there; a finished session without steps is simply replaced.
void toggle_steps(const StepsEnv& env) {
    AppState& state = env.state;
    if (is_step_recorder_running(state)) {
        stop_step_recorder(state);
        return;
    }
    bool finished_with_steps = false;
    {
        std::lock_guard guard(slot(state).lock);
        finished_with_steps = slot(state).session && !slot(state).session->steps.empty();
    }
    if (finished_with_steps) {
        env.main.show(std::string("steps"));
        return;
    }
    if (auto failed = start_step_recorder(env)) core::log_warn(kAppSteps, "steps: {}", *failed);
}

namespace {

// Turns one grab into a stored step. Scaling, encoding and the caption are done before the slot's
// lock is taken, so the pages can read the session meanwhile. A picture that cannot be encoded
// adds no step.
void on_step(const StepsEnv& env, std::uint64_t session, desktop::StepGrab grab) {
    AppState& state = env.state;
    const std::optional<core::Point> grabbed_point =
        grab.has_point == 1 ? std::optional<core::Point>(grab.point) : std::nullopt;
    ScaledStep scaled = scale_step_grab(std::move(grab.image), grabbed_point);
    auto png = core::encode_png(scaled.image.view(), true);
    if (!png) return;
    const std::uint32_t width = scaled.image.width;
    const std::uint32_t height = scaled.image.height;
    // Frees the pixels as soon as the PNG exists. The width and height have to be read before
    // this, as the assignment resets them.
    scaled.image = core::Image{};
    bool store_titles = false;
    {
        std::shared_lock guard(state.config_lock);
        store_titles = state.config.privacy.store_window_titles;
    }
    // With the privacy setting off the title becomes empty here, before the caption is made, so it
    // reaches neither the stored field nor the caption's title argument.
    std::string title = store_titles && !grab.title.empty() ? grab.title : std::string();
    const core::StepAction action = step_action(grab.action);
    const core::StepPhrases phrases = load_step_phrases(state);
    // The caption names the keys as the desktop does (Super, Print); the action keeps the combo.
    core::StepAction written = action;
    if (written.kind == core::StepAction::Kind::Key) {
        std::shared_lock guard(state.catalogue_lock);
        written.combo = binding_label(state.catalogue, written.combo);
    }
    std::string text = core::format_step_caption(phrases, written, std::nullopt, title, grab.app);
    const std::string time = local_time_texts(env).clock;
    const std::uint64_t uid = take_step_id();
    bool added = false;
    {
        std::lock_guard guard(slot(state).lock);
        auto& current = slot(state).session;
        // Holds only for the run that sent the event. A grab still in the works when its session
        // is discarded or replaced is dropped, and nothing is sent to the pages.
        if (current && current->id == session) {
            // A later double-click event knows the grab's index, not the uid. The map leads from
            // one to the other even after the user has reordered the steps.
            current->step_uids[grab.index] = uid;
            current->steps.push_back(RecordedStep{
                .uid = uid,
                .action = action,
                .text = std::move(text),
                .app = std::move(grab.app),
                .title = std::move(title),
                .time = time,
                .width = width,
                .height = height,
                .point = scaled.point,
                .label = std::nullopt,
                .png = std::make_shared<const std::vector<std::uint8_t>>(std::move(*png)),
                .edited = false});
            added = true;
        }
    }
    if (!added) return;
    emit_steps_changed(env);
    // Queued after the step is in the list, because the job carries just the session id and the
    // uid, not the step. Key and window steps, and clicks without a point, get no label job.
    if (action.kind == core::StepAction::Kind::Click && scaled.point) {
        queue_step_label(env, LabelJob{session, uid});
    }
}

// Marks the step already recorded for the first click as a double click instead of adding another.
// The index leads to the uid and the uid to the step. steps_delete leaves the map alone, so a uid
// may no longer be in the list; the loop then ends without a change.
void on_double_click(const StepsEnv& env, std::uint64_t session, std::uint32_t index) {
    AppState& state = env.state;
    const core::StepPhrases phrases = load_step_phrases(state);
    {
        std::lock_guard guard(slot(state).lock);
        auto& current = slot(state).session;
        if (current && current->id == session && !current->step_uids.empty()) {
            if (auto it = current->step_uids.find(index); it != current->step_uids.end()) {
                for (RecordedStep& s : current->steps) {
                    if (s.uid != it->second) continue;
                    if (s.action.kind == core::StepAction::Kind::Click) {
                        s.action.dbl = true;
                        // The caption is made again with the label, if one is there by now, but a
                        // text the user has set through steps_set_text is kept.
                        if (!s.edited) {
                            s.text = core::format_step_caption(phrases, s.action, s.label, s.title,
                                                               s.app);
                        }
                    }
                    break;
                }
            }
        }
    }
    emit_steps_changed(env);
}

// Ends a run on the recorder's own event. If stop_step_recorder took the recorder first, the
// pointer moved here is empty and resetting it does nothing, but the session still matches and the
// pages are told. After a discard there is no session, so the run ends quietly.
void on_stopped(const StepsEnv& env, std::uint64_t session, bool limit) {
    AppState& state = env.state;
    core::log_info(kAppSteps, "steps: recording stopped (limit={})", limit);
    std::unique_ptr<desktop::StepHooks> recorder;
    bool current_run = false;
    {
        std::lock_guard guard(slot(state).lock);
        auto& current = slot(state).session;
        current_run = current && current->id == session;
        if (current_run) recorder = std::move(current->recorder);
    }
    // Destroyed outside the lock, for the same reason as the replaced session in
    // start_step_recorder.
    recorder.reset();
    // A recording replaced by a newer one ends quietly: the pages and the main window belong to
    // the newer one now.
    if (!current_run) return;
    emit_steps_changed(env);
    env.pages.emit("steps:stopped", limit ? "true" : "false");
    env.main.show(std::string("steps"));
}

}  // namespace

void on_steps_event(const StepsEnv& env, std::uint64_t session, desktop::StepEvent event) {
    if (auto* grab = std::get_if<desktop::StepGrab>(&event)) {
        on_step(env, session, std::move(*grab));
    } else if (auto* dbl = std::get_if<desktop::StepDoubleClick>(&event)) {
        on_double_click(env, session, dbl->index);
    } else {
        // The last branch takes the event to be StepStopped; std::get throws for another
        // alternative, so a new kind of event needs its own branch above.
        on_stopped(env, session, std::get<desktop::StepStopped>(event).limit);
    }
}

// ---- the export -------------------------------------------------------------------------------

namespace {

// The click marker: a white ring under a red one whose inside is tinted red.
void draw_step_marker(core::Image& image, core::Point p) {
    // The marker grows with the longer side of the picture: 1920 gives 1, 3840 gives 2, and 960
    // gives 0.5, which is raised to 0.75. The white ring is drawn first and twice as thick, so
    // that it still shows beside the red one.
    const float s =
        std::clamp(static_cast<float>(std::max(image.width, image.height)) / 1920.0f, 0.75f, 2.0f);
    const float x = static_cast<float>(p.x);
    const float y = static_cast<float>(p.y);
    core::draw_ring(image, x, y, 22 * s, 8 * s, 0xFFFFFF, 0);
    core::draw_ring(image, x, y, 22 * s, 4 * s, 0xEF4444, 0.18f);
}

// A page of the guide's PDF: the step's picture under a white band that shows the guide's title,
// the step's number and its caption, drawn into the page (DejaVu Sans) and set over it as words a
// reader finds and copies. Without the fonts the page is the picture alone.
struct GuidePage {
    core::Image image;
    std::vector<encode::PdfTextLine> lines;
};

GuidePage guide_page(core::Image shot, std::string_view title, std::string_view number,
                     std::string_view caption) {
    // The text size follows the picture's width within limits: 1920 / 64 gives 30, a width of 640
    // gives 10 and is raised to 14, and 3840 gives 60 and is lowered to 36.
    const float em = std::clamp(static_cast<float>(shot.width) / 64.0f, 14.0f, 36.0f);
    auto bold = core::open_font({"DejaVu Sans", 700, em});
    auto plain = core::open_font({"DejaVu Sans", 400, em * 0.8f});
    if (!bold || !plain) return {std::move(shot), {}};
    struct Row {
        core::Font* font;
        std::string text;
        core::Color color;
    };
    const std::int32_t pad = static_cast<std::int32_t>(em);
    // At least 1, since a very narrow picture would give a negative width: 20 pixels with a pad of
    // 14 leave -8.
    const std::int32_t room =
        std::max<std::int32_t>(1, static_cast<std::int32_t>(shot.width) - 2 * pad);
    // The texts are shortened to the room here, once, so the drawn words and the PDF's text lines
    // are the same. The rows point to fonts owned by bold and plain, which live until the function
    // returns.
    std::vector<Row> rows{
        {plain->get(), core::ellipsize(**plain, title, room), core::Color::rgb(0x71717A)},
        {bold->get(), core::ellipsize(**bold, number, room), core::Color::rgb(0x18181B)}};
    if (!caption.empty())
        rows.push_back(
            {plain->get(), core::ellipsize(**plain, caption, room), core::Color::rgb(0x18181B)});
    // The band's height is the sum of the line heights plus a pad above and below. It must be
    // known before the page is made, as it is added to the picture's height and is also where the
    // picture starts.
    std::int32_t band = pad;
    for (const Row& r : rows) band += r.font->metrics().line_height;
    band += pad;
    GuidePage out{core::make_image(shot.width, shot.height + static_cast<std::uint32_t>(band),
                                   core::Color::rgb(0xFFFFFF)),
                  {}};
    core::Canvas canvas(out.image);  // draws into the page where it stays
    canvas.blit(shot.view(), {0, band});
    canvas.fill_rect({0, band - 1, static_cast<std::int32_t>(shot.width), 1},
                     core::Color::rgb(0xE4E4E7));
    std::int32_t y = pad;
    for (const Row& r : rows) {
        const core::TextSize size = core::measure_text(*r.font, r.text);
        core::draw_text(canvas, *r.font, {pad, y}, r.text, r.color);
        // Uses the same text, left edge and top as the drawing call, with the measured width, so
        // that selecting words in a reader matches what is seen.
        out.lines.push_back({r.text, static_cast<double>(pad), static_cast<double>(y),
                             static_cast<double>(r.font->metrics().line_height),
                             static_cast<double>(size.width)});
        y += r.font->metrics().line_height;
    }
    return out;
}

// Puts the number in place of each "{n}": "Step {n} of {n}" with 3 gives "Step 3 of 3". The search
// goes on behind the inserted digits, and the 3 in replace is the length of "{n}".
std::string replace_n(std::string text, std::size_t n) {
    const std::string value = std::to_string(n);
    for (std::size_t at = text.find("{n}"); at != std::string::npos;
         at = text.find("{n}", at + value.size()))
        text.replace(at, 3, value);
    return text;
}

}  // namespace

// Works on a copy of the session, so the user can go on editing during a long export. A step that
// fails to decode or encode ends the whole export with its error key. The output is built in
// memory and written in one atomic step at the end, so such a failure comes before the write.
KeyResult<std::string> export_steps(const StepsEnv& env, std::string_view format,
                                    std::string_view path) {
    // Stays empty for "pdf"; the three other formats set it and end up in a zip. The tests of kind
    // and pdf further down rely on this.
    std::optional<core::StepsBundleKind> kind;
    if (format == "html") {
        kind = core::StepsBundleKind::Html;
    } else if (format == "md") {
        kind = core::StepsBundleKind::Markdown;
    } else if (format == "images") {
        kind = core::StepsBundleKind::Images;
    } else if (format != "pdf") {
        return fail_key("error.unknown");
    }
    const auto target = core::ensure_export_path(path, kind ? "zip" : "pdf");
    if (!target) return fail_key("error.save");
    AppState& state = env.state;
    std::string title;
    std::string started;
    std::vector<RecordedStep> steps;
    {
        std::lock_guard guard(slot(state).lock);
        const auto& session = slot(state).session;
        if (!session) return fail_key(kStepsNone);
        title = session->title;
        started = session->started;
        // Copies the fields the export reads. The PNG is shared rather than duplicated, which
        // keeps the time under the lock short; label and edited are left at their defaults because
        // they are not used below.
        for (const RecordedStep& s : session->steps) {
            RecordedStep copy;
            copy.uid = s.uid;
            copy.action = s.action;
            copy.text = s.text;
            copy.app = s.app;
            copy.title = s.title;
            copy.time = s.time;
            copy.width = s.width;
            copy.height = s.height;
            copy.point = s.point;
            copy.png = s.png;
            steps.push_back(std::move(copy));
        }
    }
    if (steps.empty()) return fail_key(kStepsNone);
    std::string step_n;
    std::string recorded_at;
    std::string language;
    {
        std::shared_lock guard(state.catalogue_lock);
        step_n = core::translate(state.catalogue, "steps.stepN");
        // The header counts its steps: one step has its own phrase.
        recorded_at = core::translate(
            state.catalogue, steps.size() == 1 ? "steps.recordedAtOne" : "steps.recordedAt");
        language = std::string(state.catalogue.code);
    }
    std::optional<encode::PdfWriter> pdf;
    // The writer is told the number of pages in advance, so the loop must add exactly one page for
    // each step or fail.
    if (!kind) pdf.emplace(encode::write_pdf(static_cast<std::uint32_t>(steps.size()), title));
    std::vector<core::StepExportItem> items;
    for (const RecordedStep& s : steps) {
        auto image = core::decode_png(*s.png, kStepDecodeLimit);
        if (!image) return fail_key(image.error());
        // The marker goes onto the decoded copy, before both the new PNG and the PDF page are made
        // from it. The stored picture stays unmarked, so a second export does not draw over the
        // first marker.
        if (s.point) draw_step_marker(*image, *s.point);
        auto png = core::encode_png(image->view(), true);
        if (!png) return fail_key(png.error());
        if (pdf) {
            const std::string caption(core::trim_unicode(s.text));
            // The item is appended after the page is made, so size() + 1 is the step's number,
            // starting at 1. It follows the present order of the list, not the uids.
            GuidePage page =
                guide_page(*image, title, replace_n(step_n, items.size() + 1), caption);
            if (auto added = encode::write_pdf_pages(*pdf, page.image.view(), page.lines); !added) {
                return fail_key(added.error());
            }
        }
        items.push_back(core::StepExportItem{std::move(*png), s.text, s.time, s.app, s.title,
                                             image->width, image->height});
    }
    std::vector<std::uint8_t> bytes;
    if (pdf) {
        auto done = encode::write_pdf_xref(std::move(*pdf));
        if (!done) return fail_key(done.error());
        bytes = std::move(*done);
    } else {
        platform::Platform* p = env.platform;
        const platform::LocalTime t = p ? p->clock.local_time() : platform::LocalTime{};
        // A zip entry's date stores the year as seven bits counted from 1980, which covers 1980 to
        // 2107. A clock outside that range is pinned to its ends: 1970 becomes 1980.
        const core::ZipTimestamp stamp{static_cast<std::uint16_t>(std::clamp(t.year, 1980, 2107)),
                                       static_cast<std::uint16_t>(t.month),
                                       static_cast<std::uint16_t>(t.day),
                                       static_cast<std::uint16_t>(t.hour),
                                       static_cast<std::uint16_t>(t.minute),
                                       static_cast<std::uint16_t>(t.second)};
        auto zip = core::write_steps_export(title, items, *kind, started, language, step_n,
                                            recorded_at, stamp);
        if (!zip) return fail_key(core::too_large_error_key(core::format_zip_error(zip.error())));
        bytes = std::move(*zip);
    }
    if (auto written = core::write_file_atomic(*target, std::span<const std::uint8_t>(bytes));
        !written) {
        return fail_key(core::save_error_key({}));
    }
    return *target;
}

// ---- the page commands ------------------------------------------------------------------------

namespace {

CommandResult answer_null() { return shell::Answer{nlohmann::json(nullptr)}; }

// Runs `change` on the session under its lock; "steps.none" without one. Sends "steps:changed"
// afterwards in every other case.
CommandResult edit_session(const StepsEnv& env, const std::function<void(StepSession&)>& change) {
    AppState& state = env.state;
    {
        std::lock_guard guard(slot(state).lock);
        if (!slot(state).session) return fail_key(kStepsNone);
        // Runs with the slot's lock held, so a change must not call functions that take it, such
        // as snapshot_steps. The callers read and clean their arguments beforehand.
        change(*slot(state).session);
    }
    emit_steps_changed(env);
    return answer_null();
}

}  // namespace

// Registers the page commands. The handlers share ownership of env, which keeps it alive as long
// as the table holds them. An argument that cannot be read ends a command with its error before
// the session is touched.
void add_steps_commands(CommandTable& table, std::shared_ptr<const StepsEnv> env) {
    table.add("steps_start", [env](Invocation&) -> CommandResult {
        if (auto failed = start_step_recorder(*env)) return fail_key(*failed);
        return answer_null();
    });
    table.add("steps_stop", [env](Invocation&) -> CommandResult {
        stop_step_recorder(env->state);
        return answer_null();
    });
    table.add("steps_state", [env](Invocation&) -> CommandResult {
        return shell::Answer{nlohmann::json(steps_snapshot_json(snapshot_steps(env->state)))};
    });
    table.add("steps_discard", [env](Invocation&) -> CommandResult {
        AppState& state = env->state;
        // Comes before the slot's lock is taken, because stop_step_recorder takes that lock
        // itself.
        stop_step_recorder(state);
        std::optional<StepSession> removed;
        {
            std::lock_guard guard(slot(state).lock);
            removed = std::move(slot(state).session);
            // Moving from an optional leaves it holding a moved-from value, so without this reset
            // an emptied session would still appear to exist. The removed one is destroyed after
            // the lock is released.
            slot(state).session.reset();
        }
        removed.reset();
        emit_steps_changed(*env);
        return answer_null();
    });
    table.add("steps_move", [env](Invocation& inv) -> CommandResult {
        auto uid = inv.arg<std::uint64_t>("uid");
        if (!uid) return std::unexpected(uid.error());
        auto up = inv.arg<bool>("up");
        if (!up) return std::unexpected(up.error());
        // Swaps the step with its neighbour; moving the first one up or the last one down changes
        // nothing. The break matters when moving down: with A, B, C, moving A gives B, A, C, and a
        // loop that went on would meet A again and carry it to the end.
        return edit_session(*env, [&](StepSession& s) {
            for (std::size_t i = 0; i < s.steps.size(); ++i) {
                if (s.steps[i].uid != *uid) continue;
                if (*up && i > 0) std::swap(s.steps[i], s.steps[i - 1]);
                if (!*up && i + 1 < s.steps.size()) std::swap(s.steps[i], s.steps[i + 1]);
                break;
            }
        });
    });
    table.add("steps_delete", [env](Invocation& inv) -> CommandResult {
        auto uid = inv.arg<std::uint64_t>("uid");
        if (!uid) return std::unexpected(uid.error());
        return edit_session(*env, [&](StepSession& s) {
            std::erase_if(s.steps, [&](const RecordedStep& r) { return r.uid == *uid; });
        });
    });
    table.add("steps_set_title", [env](Invocation& inv) -> CommandResult {
        auto title = inv.arg<std::string>("title");
        if (!title) return std::unexpected(title.error());
        std::string cleaned = core::clean_step_title(*title);
        return edit_session(*env, [&](StepSession& s) {
            // A title that is empty after cleaning leaves the old one in place, so a session keeps
            // the title it has.
            if (!cleaned.empty()) s.title = std::move(cleaned);
        });
    });
    table.add("steps_set_text", [env](Invocation& inv) -> CommandResult {
        auto uid = inv.arg<std::uint64_t>("uid");
        if (!uid) return std::unexpected(uid.error());
        auto text = inv.arg<std::string>("text");
        if (!text) return std::unexpected(text.error());
        std::string cleaned = core::clean_step_text(*text);
        // Unlike the title, an empty text is stored as it is; the PDF page then leaves out the
        // caption row. The edited mark keeps on_double_click from writing its own caption over the
        // text.
        return edit_session(*env, [&](StepSession& s) {
            for (RecordedStep& r : s.steps) {
                if (r.uid != *uid) continue;
                r.text = std::move(cleaned);
                r.edited = true;
                break;
            }
        });
    });
    table.add("steps_export", [env](Invocation& inv) -> CommandResult {
        auto format = inv.arg<std::string>("format");
        if (!format) return std::unexpected(format.error());
        auto path = inv.arg<std::string>("path");
        if (!path) return std::unexpected(path.error());
        auto written = export_steps(*env, *format, *path);
        if (!written) return std::unexpected(written.error());
        // Answers with the path that export_steps settled on and wrote to, rather than the one the
        // page passed in.
        return shell::Answer{nlohmann::json(*written)};
    });
}

}  // namespace zv::app
