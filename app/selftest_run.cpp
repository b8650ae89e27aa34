/*
 * Drives the running application through a fixed round of checks and ends the process with the
 * verdict. The run posts window work to the UI thread, injects scripts into the pages and polls
 * the shared ping list until a page reports back or a time limit passes. Each check appends its
 * outcome, some add timing figures, and the last step turns both into one JSON report. Order
 * matters: later checks ask windows that earlier ones opened, and a label's old pings are
 * forgotten before the same page is asked a new question. The settings are copied first and the
 * changed ones restored before the report.
 */
#include "app/selftest_run.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "app/app.h"
#include "app/capture/capture_service.h"
#include "app/capture/interval.h"
#include "app/capture/pin_commands.h"
#include "app/desktop_integration/default_apps.h"
#include "app/desktop_integration/registration.h"
#include "app/history/viewer.h"
#include "app/selftest.h"
#include "app/state.h"
#include "app/tray.h"
#include "app/windows.h"
#include "app/wiring.h"
#include "zv-core/atomic_file.h"
#include "zv-core/file_read.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/private_folder.h"
#include "zv-desktop/clipboard.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
namespace target = core::log_target;

// The pages' command-invocation function.
constexpr std::string_view kInvoke = "window.zvBridge.invoke";

struct CheckResult {
    std::string check;
    ProbeOutcome outcome;
};

// Uses the wall clock, not the steady one, because the value is compared with the page's
// performance.timeOrigin, which also counts milliseconds from the Unix epoch. A clock set before
// 1970 reads as 0.
double unix_ms_now() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    const double ms = std::chrono::duration<double, std::milli>(d).count();
    return ms < 0 ? 0 : ms;
}

// JSON has no form for NaN or infinity, so a figure that is not finite is stored as null.
nlohmann::json finite_or_null(double v) {
    return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr);
}

std::string_view reg_state_title(RegState s) {
    switch (s) {
        case RegState::Off:
            return "Off";
        case RegState::Stale:
            return "Stale";
        case RegState::On:
            break;
    }
    return "On";
}

// The settings with one change applied; its failure's key.
KeyResult<void> apply_changed(const shell::AppHandle& app,
                              const std::function<void(core::Config&)>& change) {
    // Starts from the settings as they are now, so only the fields that the change touches differ
    // from what is in force.
    core::Config config = config_snapshot(app_state(app));
    change(config);
    return apply_settings(app, std::move(config));
}

// Turns the window's inner size into logical units: 1800 by 120 at scale 1.5 gives 1200 by 80. An
// unknown window or a scale of zero or less gives none, which also keeps the division valid.
std::optional<std::pair<double, double>> logical_size(const shell::AppHandle& app,
                                                      const std::string& label) {
    const auto info = app->window(label);
    if (!info || info->scale <= 0) return std::nullopt;
    return std::pair(info->inner_width / info->scale, info->inner_height / info->scale);
}

// A whole number ends in ".0", so 48 reads "48.0"; a text that already has a point or an exponent,
// such as 1e+20, stays as it is.
std::string decimal(double v) {
    std::string s = fmt::format("{}", v);
    if (s.find('.') == std::string::npos && s.find('e') == std::string::npos) s += ".0";
    return s;
}

// The main page's own round of commands and clicks, reported under "ui-actions". Each section's
// element is looked for until it is there (for up to 20 s: a page that is slow to draw on a busy
// machine is not a missing element).
std::string action_script() {
    // Doubled braces come out of the formatting as single ones, and {0} is the invoke function.
    // The old toast is removed before each click, so an error toast found 2.5 seconds later
    // belongs to that click. A failed step puts "ERR" into its entry, the mark that
    // check_main_window_actions searches the joined text for.
    return fmt::format(
        "(async()=>{{const out=[];const wait=(ms)=>new Promise(r=>setTimeout(r,ms));"
        "for(const c of ['get_bootstrap','diagnostics','phone_status','update_status']){{"
        "try{{await {0}(c,{{}});out.push(c+' ok')}}catch(e){{out.push(c+' ERR '+String(e))}}}}"
        "const clicks=[['#phone',()=>document.querySelector('[data-section=\"phone\"] "
        ".zv-settings-title'),'phone page'],"
        "['#about',()=>document.querySelector('[data-action=\"copy-diagnostics\"],"
        "[data-action=\"about-diagnostics\"]'),'copy diagnostics'],"
        "['#home',()=>document.querySelector('[data-action=\"capture\"][data-mode=\"fullscreen\"]')"
        ","
        "'capture tile']];"
        "for(const [hash,find,name] of clicks){{location.hash=hash;let el=find();"
        "for(let i=0;i<200&&!el;i++){{await wait(100);el=find()}}"
        "if(!el){{out.push(name+' ERR missing');continue}}"
        "document.getElementById('toast')?.remove();el.click();await wait(2500);"
        "const t=document.getElementById('toast');"
        "out.push(t&&t.dataset.kind==='error'?name+' ERR '+t.textContent:name+' ok')}}"
        "location.hash='#home';"
        "try{{await {0}('selftest_ping',{{label:'ui-actions',detail:out.join(' | "
        "')}})}}catch(e){{}}"
        "}})()",
        kInvoke);
}

// Whether anything shows the page windows: the window engine, or the page tests' transport (a
// browser that opens the pages of the windows as they are created). Without either (no display),
// no page can ever answer, and the checks that ask one are reported as not run, with the reason.
bool pages_can_answer(const shell::AppHandle& app) {
    return app->native_windows() || app->port() != 0;
}

std::string not_run_text(std::string_view label) {
    return fmt::format("not run: no display, so no window shows the {} page", label);
}

}  // namespace

// Posts a task that fulfils a promise and waits up to five seconds for it. The promise is shared
// with the task, so one that runs after the wait has given up still finds it alive. Calling this
// on the UI thread itself would block the very task it waits for.
ProbeOutcome probe_ui_thread(const shell::AppHandle& app) {
    auto fired = std::make_shared<std::promise<void>>();
    auto signal = fired->get_future();
    if (!app->run_on_main([fired] { fired->set_value(); })) return {false, "UI thread blocked"};
    if (signal.wait_for(5s) != std::future_status::ready) return {false, "UI thread blocked"};
    return {true, "ok"};
}

namespace {

// Why a page that a check waits for cannot answer any more: its web process ended since `before`
// (the window's page is loaded again, but the check's script ran in the page that ended).
std::optional<std::string> page_ended_since(const shell::AppHandle& app, std::string_view label,
                                            const shell::PageEnd& before) {
    const shell::PageEnd now = app->page_end(label);
    // The reading taken before the wait is the baseline: an end that happened earlier has the same
    // `times` in both and is not reported.
    if (now.times == before.times) return std::nullopt;
    return fmt::format("{}: its web process ended ({}) while the check waited", label, now.reason);
}

}  // namespace

// Sends the script again about every half second, because a page that is still loading may not
// have the invoke function yet and the script swallows its own errors. The page answers with a
// ping under the window's label, where "blank" means that it ran the script but has not drawn the
// expected element. A ping left from an earlier question would be taken as the answer, so a caller
// that asks the same page twice must forget the label in between. The label and expression go into
// the script unescaped.
ProbeOutcome eval_until_answer(const shell::AppHandle& app, std::string_view label,
                               std::string_view expression, std::chrono::seconds limit) {
    const auto start = Steady::now();
    // Read before the first script is sent, so that a web process ending during the very first try
    // is noticed too.
    const shell::PageEnd ends_before = app->page_end(label);
    const std::string script = fmt::format(
        "(async()=>{{try{{await {}('selftest_ping',{{label:'{}',detail:String({})}})}}"
        "catch(e){{}}}})()",
        kInvoke, label, expression);
    const std::string name(label);
    for (;;) {
        if (Steady::now() - start >= limit) {
            // At the limit the ping list tells two failures apart: no ping at all means that the
            // page never answered, while a stored one means that it answered without having drawn
            // what was asked for.
            if (!latest_ping(label)) {
                return {false, fmt::format("{}: webview did not answer within {}s (hung?)", label,
                                           limit.count())};
            }
            return {false, fmt::format("{}: page stayed blank", label)};
        }
        if (app->window(name)) (void)app->eval(name, script);
        std::this_thread::sleep_for(500ms);
        const auto answer = latest_ping(label);
        if (answer && *answer != "blank") return {true, *answer};
        // Looked at only after the answer, so a report that arrived before the web process ended
        // still counts.
        if (auto ended = page_ended_since(app, label, ends_before)) return {false, *ended};
    }
}

// Polls like eval_until_answer, but for at most five seconds and under a label of its own, such as
// "perf:main", so the figures never mix with the answers of the checks. A page that stays silent
// or sends text that is not JSON gives null, which leaves the figure empty without failing a
// check.
nlohmann::json collect_page_perf(const shell::AppHandle& app, std::string_view label,
                                 double t0_unix_ms) {
    const std::string answer_label = fmt::format("perf:{}", label);
    // A timing entry that the page does not have yields null for its figures instead of an
    // exception, so the remaining figures still arrive.
    const std::string expression =
        "JSON.stringify((()=>{const n=performance.getEntriesByType('navigation')[0];const "
        "p=performance.getEntriesByName('first-contentful-paint')[0];return "
        "{dcl:n?Math.round(n.domContentLoadedEventEnd):null,load:n?Math.round(n.loadEventEnd):null,"
        "fcp:p?Math.round(p.startTime):null,paintAt:p?performance.timeOrigin+p.startTime:null,"
        "scripts:performance.getEntriesByType('resource').filter(r=>/\\.js(\\?|$)/.test(r.name))."
        "length+1}})())";
    const std::string script = fmt::format(
        "(async()=>{{try{{await {}('selftest_ping',{{label:'{}',detail:{}}})}}catch(e){{}}}})()",
        kInvoke, answer_label, expression);
    const std::string name(label);
    const auto start = Steady::now();
    for (;;) {
        if (Steady::now() - start >= 5s) return nullptr;
        if (app->window(name)) (void)app->eval(name, script);
        std::this_thread::sleep_for(100ms);
        const auto answer = latest_ping(answer_label);
        if (!answer) continue;
        auto parsed = nlohmann::json::parse(*answer, nullptr, false);
        if (parsed.is_discarded()) return nullptr;
        if (!parsed.is_object()) return parsed;
        // The first paint arrives as an absolute time in Unix milliseconds. With t0 at 1000000 and
        // a paint at 1000850.4, openToPaint is 850; a paint from before t0 gives 0. Without a
        // paint entry the value is null and openToPaint is left out.
        if (const auto it = parsed.find("paintAt"); it != parsed.end() && it->is_number()) {
            const double v = std::round(std::max(it->get<double>() - t0_unix_ms, 0.0));
            parsed["openToPaint"] = finite_or_null(v);
        }
        // The absolute time only served the subtraction above, so it is dropped from the report,
        // also where it is null.
        parsed.erase("paintAt");
        return parsed;
    }
}

namespace {

// One self-test run: the checks it has made and the figures it has measured, in order.
class SelftestRun {
public:
    // The handle is the first member declared, so state_ and pages_ are built from the stored
    // handle and not from the parameter it was moved out of. Whether pages can answer is settled
    // once here; without a display each page check then fails at once instead of waiting out its
    // limit.
    explicit SelftestRun(shell::AppHandle app)
        : app_(std::move(app)), state_(app_state(app_)), pages_(pages_can_answer(app_)) {}

    void check_startup();
    void check_main_window();
    void check_capture_windows();
    void check_toolbar_mode();
    void check_viewer_registration();
    void check_interval_capture();
    void check_phone_receiver();
    void check_main_window_actions();
    void put_back(const core::Config& before);
    void report_and_quit();

    AppState& state() { return state_; }

private:
    void add(std::string name, ProbeOutcome outcome) {
        // Logged as soon as the outcome is known, so the log shows how far a run came if a later
        // check hangs. The line must stay ahead of the push, which moves both values away.
        core::log_info(target::kAppSelftest, "selftest check {}: {} {}", name,
                       outcome.ok ? "ok" : "failed", outcome.text);
        checks_.push_back({std::move(name), std::move(outcome)});
    }
    // A page's answer, or the reason no page can give one.
    ProbeOutcome ask(std::string_view label, std::string_view expression,
                     std::chrono::seconds limit) {
        return pages_ ? eval_until_answer(app_, label, expression, limit)
                      : ProbeOutcome{false, not_run_text(label)};
    }
    nlohmann::json page_perf(std::string_view label, double t0) {
        return pages_ ? collect_page_perf(app_, label, t0) : nlohmann::json(nullptr);
    }
    std::shared_ptr<StoredCapture> take_capture();
    void check_editor(std::uint64_t id);
    void check_viewer(std::uint64_t id);
    void check_pin(std::uint64_t id);

    shell::AppHandle app_;
    AppState& state_;
    const bool pages_;
    std::vector<CheckResult> checks_;
    nlohmann::json perf_ = nlohmann::json::object();
    // The run's own work folders, removed when it reports.
    std::vector<fs::path> work_folders_;
};

void SelftestRun::check_startup() {
    add("ui thread (start)", probe_ui_thread(app_));
    const auto startup = app_runtime(app_).startup_ms;
    // Finiteness is tested first because llround has no defined result for NaN or infinity. A
    // start of 812.6 ms is stored as the integer 813.
    perf_["startupMs"] = startup && std::isfinite(*startup)
                             ? nlohmann::json(static_cast<std::int64_t>(std::llround(*startup)))
                             : nlohmann::json(nullptr);
}

void SelftestRun::check_main_window() {
    // Taken before the window is asked for, so openToPaint includes the time the request waits for
    // the UI thread.
    const double t_main = unix_ms_now();
    app_->run_on_main([app = app_] { show_main_window(app, std::nullopt); });
    add("main window", ask("main", "document.querySelector('.sidebar')?'ok':'blank'", 30s));
    perf_["main"] = page_perf("main", t_main);
}

// Asks for a capture of every monitor and waits for it to be stored; none when the run is told to
// leave the capture out (a machine whose screen cannot be grabbed) or none comes.
std::shared_ptr<StoredCapture> SelftestRun::take_capture() {
    const auto first_before = newest_capture(state_);
    // The highest id known before the request is the baseline, 0 when there is no capture yet.
    // Only a newer id ends the wait, so a capture from before the run is not mistaken for the
    // requested one.
    const std::uint64_t id_before = first_before ? first_before->id : 0;
    const char* skip = std::getenv(std::string(kSelftestSkipCaptureVariable).c_str());
    if (skip && std::string_view(skip) == "1") return nullptr;
    program_services(app_).capture_requester.request(
        core::CaptureModeValue{core::CaptureMode::AllMonitors}, false);
    for (const auto end = Steady::now() + 20s; Steady::now() < end;) {
        std::this_thread::sleep_for(200ms);
        if (auto newest = newest_capture(state_); newest && newest->id > id_before) {
            std::this_thread::sleep_for(200ms);
            return newest;
        }
    }
    return nullptr;
}

// The capture and the windows that show it.
void SelftestRun::check_capture_windows() {
    const double t_cap = unix_ms_now();
    const std::shared_ptr<StoredCapture> capture = take_capture();
    add("capture", capture ? ProbeOutcome{true, fmt::format("id {}", capture->id)}
                           : ProbeOutcome{false, "no capture"});
    // Without a capture the preview, editor, viewer and pin checks have nothing to show; they are
    // left out, and the failed "capture" entry stands for them.
    if (capture) {
        const std::uint64_t id = capture->id;
        add("preview window",
            ask("preview", "document.querySelector('#card .actions,#card .head')?'ok':'blank'",
                20s));
        perf_["preview"] = page_perf("preview", t_cap);
        if (auto found = find_recent_capture(state_, id)) {
            perf_["capture"] = {{"width", found->width},
                                {"height", found->height},
                                {"grabMs", finite_or_null(found->perf.grab_ms)},
                                {"totalMs", finite_or_null(found->perf.total_ms)},
                                {"encodeMs", finite_or_null(found->encode_ms)}};
        }
        check_editor(id);
        check_viewer(id);
        check_pin(id);
    }
    // The "ok" from the first look at the main window is still stored under "main". Left there, it
    // would at once pass for the answer to the toolbar check that comes next.
    forget_pings("main");
}

void SelftestRun::check_editor(std::uint64_t id) {
    const double t_ed = unix_ms_now();
    // When the preview window exists, its page opens the editor through the editor_open command,
    // so that route is exercised too. Otherwise the editor is opened directly on the UI thread
    // with the same capture id.
    if (app_->window(std::string(kPreviewLabel))) {
        (void)app_->eval(std::string(kPreviewLabel),
                         fmt::format("{}('editor_open',{{capture:{}}})", kInvoke, id));
    } else {
        const std::string query = fmt::format("capture={}", id);
        app_->run_on_main([app = app_, query] { open_editor(app, query); });
    }
    // The page gives one of three answers: a visible message in the empty stage as "error: ...", a
    // real size such as "1920 × 1080", or "blank" while neither is there, which keeps the polling
    // going.
    add("editor window",
        ask("editor",
            "(()=>{const e=document.querySelector('.stage "
            ".empty');if(e&&!e.hidden&&e.textContent)"
            "return 'error: '+e.textContent;const s=document.querySelector('.size');return "
            "s&&/[1-9]\\d* × [1-9]/.test(s.textContent)?s.textContent:'blank'})()",
            30s));
    perf_["editor"] = page_perf("editor", t_ed);
}

// The viewer over two test images.
void SelftestRun::check_viewer(std::uint64_t id) {
    const auto found = find_recent_capture(state_, id);
    // Starts out as a failure, so a capture that can no longer be found takes the same path as
    // images that could not be written.
    core::Result<fs::path> folder = core::fail(core::CoreError::other("no capture"));
    if (found) folder = write_viewer_test_images(fs::temp_directory_path(), found->png);
    if (!folder) {
        add("viewer window",
            {false, "could not write test images: " + core::format_core_error(folder.error())});
        return;
    }
    // Noted before the viewer opens, so the folder is removed at the end whatever the check finds.
    // It cannot go earlier, because the viewer reads from it.
    work_folders_.push_back(*folder);
    const std::string path = (*folder / "shot 1.png").string();
    app_->run_on_main([app = app_, path] { open_viewer(app, path, std::nullopt); });
    // "1 / 2" shows that the viewer listed both images of the folder and stands on the first, and
    // a natural width above 0 shows that the picture was really decoded.
    add("viewer window", ask("viewer",
                             "(()=>{const i=document.querySelector('img.picture');const "
                             "p=document.querySelector('.position');return "
                             "i&&i.naturalWidth>0&&p&&p.textContent==='1 / 2'?p.textContent+' "
                             "'+i.naturalWidth+'px':'blank'})()",
                             30s));
}

// A pin from the clipboard.
void SelftestRun::check_pin(std::uint64_t id) {
    bool clipboard_ok = false;
    auto* platform = app_runtime(app_).platform;
    if (auto found = find_recent_capture(state_, id); found && platform) {
        const desktop::ClipboardAccess access{platform->clipboard, platform->clock};
        clipboard_ok = static_cast<bool>(
            desktop::set_clipboard_data(access, std::nullopt, desktop::Bytes(found->png), {}));
    }
    const auto pinned = pin_clipboard_image(program_services(app_).pin_env);
    // The clipboard's own failure is reported first: without the capture on it, a pin could only
    // come from whatever the clipboard held before. The value returned for the pin is the
    // failure's text, so an empty one means success.
    if (!clipboard_ok) {
        add("pin clipboard image", {false, "could not put the capture on the clipboard"});
    } else if (pinned) {
        add("pin clipboard image", {false, *pinned});
    } else {
        add("pin clipboard image", {true, "pinned"});
    }
    close_all_pins(state_);
}

// The toolbar bar and back.
void SelftestRun::check_toolbar_mode() {
    ProbeOutcome outcome;
    if (auto applied = apply_changed(app_, [](core::Config& c) { c.general.toolbar_mode = true; });
        !applied) {
        outcome = {false, applied.error()};
    } else {
        outcome = ask(
            "main", "document.querySelector('.toolbar')?'bar '+innerWidth+'x'+innerHeight:'blank'",
            20s);
    }
    // The window manager may answer the bar's new size a moment after the page drew the bar.
    // A window whose size is not known reads as -1 x -1.
    const auto read_size = [this] {
        return logical_size(app_, std::string(kMainWindowLabel)).value_or(std::pair{-1.0, -1.0});
    };
    // Both limits must hold: 640 by 56 counts as the bar, 1100 by 56 does not. The -1 that stands
    // for an unknown size is below 100 as well, so the first test has to rule it out.
    const auto shrunk = [](const std::pair<double, double>& size) {
        return size.first >= 0 && size.second < 100 && size.first < 1000;
    };
    auto size = read_size();
    // Reads the size again every 100 ms for up to three seconds. A check that has already failed
    // skips the wait and keeps its own reason.
    for (const auto end = Steady::now() + 3s; outcome.ok && Steady::now() < end && !shrunk(size);
         size = read_size())
        std::this_thread::sleep_for(100ms);
    if (outcome.ok) {
        const auto [width, height] = size;
        if (shrunk(size)) {
            outcome.text = fmt::format("{}, window {}x{}", outcome.text, std::nearbyint(width),
                                       std::nearbyint(height));
        } else {
            outcome = {false, fmt::format("window not shrunk ({}, {})", outcome.text,
                                          width >= 0 ? fmt::format("Some(({}, {}))", decimal(width),
                                                                   decimal(height))
                                                     : std::string("None"))};
        }
    }
    add("toolbar mode", outcome);
    (void)apply_changed(app_, [](core::Config& c) { c.general.toolbar_mode = false; });
    // The stored "bar ..." answer would otherwise be taken as the reply to the next question, and
    // the return of the full window would go untested.
    forget_pings("main");
    add("full window again",
        ask("main", "document.querySelector('.sidebar')?'ok '+innerWidth+'x'+innerHeight:'blank'",
            20s));
}

// The image file-type registration, put back as it was.
void SelftestRun::check_viewer_registration() {
    const IntegrationEnv* env = &program_services(app_).integration;
    if (!env->registry) {
        add("viewer registration", {false, "register Err(no registry), after unregister Off"});
        return;
    }
    const RegState was = viewer_registration_state(*env->registry, env->exe);
    // Removing the registration also takes the viewer out of the user's choices in
    // mimeapps.list: the file is kept as it was and written back after the check.
    const auto choices = core::read_regular_file(env->dirs.mimeapps);
    const auto registered =
        register_file_types(*env->registry, env->dirs, env->exe, "Zarvelle Image", "self-test");
    // Filled only when registering succeeded; the report text below reads it under the same
    // condition.
    std::optional<RegState> first;
    if (registered) first = viewer_registration_state(*env->registry, env->exe);
    // Runs after a failed registration too, so that nothing of a partial one stays behind.
    unregister_file_types(*env->registry, env->dirs);
    const RegState second = viewer_registration_state(*env->registry, env->exe);
    if (registered && first == RegState::On && second == RegState::Off) {
        add("viewer registration", {true, "registered and removed"});
    } else {
        const std::string r =
            registered ? fmt::format("Ok({})", reg_state_title(*first))
                       : fmt::format("Err({})", core::debug_core_error(registered.error()));
        add("viewer registration",
            {false, fmt::format("register {}, after unregister {}", r, reg_state_title(second))});
    }
    if (was != RegState::Off) (void)localized_prog_texts(*env);
    // Nothing is written when the file could not be read at the start or still has the same
    // content. A failed write is only logged, since the check's outcome has been recorded by then.
    if (choices && core::read_regular_file(env->dirs.mimeapps) != choices) {
        if (auto put = core::write_file_atomic(env->dirs.mimeapps, *choices); !put) {
            core::log_warn(target::kApp, "self-test: mimeapps.list not put back: {}",
                           core::format_core_error(put.error()));
        }
    }
}

// A short interval capture.
void SelftestRun::check_interval_capture() {
    const auto newest = newest_capture(state_);
    const std::uint64_t before_id = newest ? newest->id : 0;
    const auto started =
        start_interval(app_, running_interval_env(app_, shell_tray_menu(app_)), 1, 2, "all");
    const auto end = Steady::now() + 20s;
    while (Steady::now() < end && interval_snapshot(state_).running)
        std::this_thread::sleep_for(200ms);
    // Read once after the wait, so the verdict and its text describe the same moment, including a
    // run that is still going when the 20 seconds are over.
    const IntervalStatus last = interval_snapshot(state_);
    const auto after = newest_capture(state_);
    const bool new_capture = after && after->id > before_id;
    if (!started) {
        // A start that failed is reported with its own error. Otherwise both rounds must be
        // accounted for and at least one stored: 1 taken and 1 unchanged passes, 0 taken and 2
        // unchanged does not.
        add("interval capture", {false, started.error()});
    } else if (!last.running && last.taken != 0 && last.taken + last.skipped == 2 && new_capture) {
        add("interval capture",
            {true, fmt::format("{} taken, {} unchanged", last.taken, last.skipped)});
    } else {
        add("interval capture",
            {false, fmt::format("running={} taken={} skipped={} new capture={}", last.running,
                                last.taken, last.skipped, new_capture)});
    }
}

void SelftestRun::check_phone_receiver() {
    // The setting stays on until put_back, so the round of page actions that follows runs with the
    // receiver enabled.
    const auto applied = apply_changed(app_, [](core::Config& c) { c.phone.enabled = true; });
    add("phone receiver on",
        applied ? ProbeOutcome{true, "ok"} : ProbeOutcome{false, applied.error()});
}

// The main page's own round of commands and clicks.
void SelftestRun::check_main_window_actions() {
    if (!pages_) {
        add("main window actions", {false, not_run_text("main")});
        return;
    }
    // A report from an earlier round would end the wait below before this one had done anything.
    forget_pings("ui-actions");
    const shell::PageEnd ends_before = app_->page_end(kMainWindowLabel);
    std::optional<std::string> ended;
    // Sent once and not repeated as in eval_until_answer, because the script clicks and changes
    // the page; a second copy would run alongside the first.
    if (app_->window(std::string(kMainWindowLabel))) {
        (void)app_->eval(std::string(kMainWindowLabel), action_script());
    }
    std::optional<std::string> report;
    for (const auto end = Steady::now() + 60s; Steady::now() < end;) {
        std::this_thread::sleep_for(500ms);
        // The report is looked for before the web process, so one that was delivered in time wins.
        // At most one of the two results is set when the loop ends; with neither, the 60 seconds
        // have run out.
        if ((report = latest_ping("ui-actions"))) break;
        if ((ended = page_ended_since(app_, kMainWindowLabel, ends_before))) break;
    }
    if (ended) {
        add("main window actions", {false, *ended});
    } else if (!report) {
        add("main window actions", {false, "main window never reported (IPC broken?)"});
    } else {
        add("main window actions", {report->find("ERR") == std::string::npos, *report});
    }
}

// The toolbar mode and the phone receiver as the user had them.
void SelftestRun::put_back(const core::Config& before) {
    (void)apply_changed(app_, [&](core::Config& c) {
        // Only these two fields are taken from the earlier copy, so any other setting changed
        // during the run keeps its new value.
        c.general.toolbar_mode = before.general.toolbar_mode;
        c.phone.enabled = before.phone.enabled;
    });
    add("ui thread (end)", probe_ui_thread(app_));
}

// Logs the report, writes it where the run was told to, and ends the program with its verdict.
void SelftestRun::report_and_quit() {
    bool passed = true;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& c : checks_) {
        // eval_until_answer accepts every answer except "blank", so a page's "error: ..." arrives
        // marked ok. The prefix test turns it into a failed run.
        passed = passed && c.outcome.ok && !c.outcome.text.starts_with("error");
        list.push_back({{"check", c.check}, {"ok", c.outcome.ok}, {"detail", c.outcome.text}});
    }
    for (const fs::path& folder : work_folders_) core::remove_private_tree(folder);
    const nlohmann::json report = {{"ok", passed}, {"perf", perf_}, {"checks", list}};
    core::log_info(target::kAppSelftest, "selftest: {}", report.dump());
    // An unset or empty variable means that no file is written. The stream closes at the end of
    // this block, so the report is complete before the exit is asked for.
    if (const char* out = std::getenv(std::string(kSelftestOutVariable).c_str()); out && *out) {
        std::ofstream f(out, std::ios::binary | std::ios::trunc);
        f << report.dump(2);
    }
    // Must come before the exit is posted, as the process may end at any time after that.
    core::log_flush();
    state_.quitting = true;
    // The exit code is 0 when everything passed, else 1. The task holds its own copies, because
    // the run object may be gone by the time the UI thread gets to it.
    app_->run_on_main([app = app_, passed] { app->exit(passed ? 0 : 1); });
}

}  // namespace

// Writes the same PNG under two names into a new private folder, which gives the viewer a list of
// two to count. On success the caller has to remove the folder; if a write fails, it is removed
// here and the error is returned.
core::Result<fs::path> write_viewer_test_images(const fs::path& parent,
                                                std::span<const std::uint8_t> png) {
    auto folder = core::make_private_temp_folder(parent, kSelftestFolderPrefix);
    if (!folder) return std::unexpected(folder.error());
    for (const char* name : {"shot 1.png", "shot 2.png"}) {
        if (auto written = core::write_file_atomic(*folder / name, png); !written) {
            core::remove_private_tree(*folder);
            return std::unexpected(written.error());
        }
    }
    return *folder;
}

// Has to run on a thread other than the UI thread: it sleeps for long stretches and waits for
// tasks posted there.
void run_selftest(const shell::AppHandle& app) {
    std::this_thread::sleep_for(2s);
    SelftestRun run(app);
    // What the run changes, to be put back at its end.
    const core::Config before = config_snapshot(run.state());
    // The main window opened at the start serves the toolbar and action checks later, and the
    // toolbar check brings the full window back before the action round clicks through its pages.
    run.check_startup();
    run.check_main_window();
    run.check_capture_windows();
    run.check_toolbar_mode();
    run.check_viewer_registration();
    run.check_interval_capture();
    run.check_phone_receiver();
    run.check_main_window_actions();
    run.put_back(before);
    run.report_and_quit();
}

}  // namespace zv::app
