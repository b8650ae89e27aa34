/*
 * Keeps the viewer's window, its page and the shared folder list in step. The commands that load,
 * step or delete change the ViewerFolder first, then set the window title from its snapshot and
 * send that state back as the answer. open_viewer loads a file and raises or builds the window,
 * leaving a load failure in the folder for the page. An edit takes another path: the PNG sent by
 * the page becomes a new recent capture, which the editor opens by its identifier.
 */
#include "app/history/viewer.h"

#include <fmt/format.h>

#include <cstring>
#include <span>
#include <system_error>

#include "app/windows.h"
#include "zv-core/error.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/png.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
namespace target = core::log_target;
using nlohmann::json;
using shell::Size;
using shell::Units;

constexpr std::string_view kViewerPage = "viewer.html";

// The pages' answers keep key order only as far as the shell's JSON does; the state's order is
// the one `viewer_state_json` builds.
CommandResult state_answer(const std::optional<ViewerState>& state) {
    // An empty state is passed on as well, as can happen after a delete, so viewer_state_json
    // decides how it looks to the page.
    return shell::Answer(json::parse(viewer_state_json(state).dump()));
}

}  // namespace

std::string viewer_title(std::string_view name) { return fmt::format("{} — Zarvelle", name); }

void viewer_notify(const shell::AppHandle& app, const ViewerFolder& folder) {
    const std::string label(kViewerLabel);
    if (!app->window(label)) return;
    const auto state = folder.snapshot();
    if (!state) return;
    (void)app->set_window_title(label, viewer_title(state->name));
}

void open_viewer(const shell::AppHandle& app, ViewerFolder& folder, const std::string& path,
                 std::optional<std::string> then) {
    core::log_info(target::kApp, "open viewer {} (mode {})", core::escape_log_text(path),
                   then.value_or("none"));
    // A failed load does not end the function: the window still comes up, so that the page can
    // show the recorded error.
    const auto loaded = folder.load(path);
    if (!loaded)
        core::log_warn(target::kAppIntegration, "viewer: cannot open {}: {}",
                       core::escape_log_text(path), loaded.error());
    // A successful load clears the error of an earlier one. This comes before the page is told, so
    // that a page asking for the state on the event finds the new result.
    folder.set_open_error(loaded ? std::nullopt : std::optional<std::string>(loaded.error()));

    const std::string label(kViewerLabel);
    if (app->window(label)) {
        (void)app->emit_to(label, kViewerChangedEvent, json(then.value_or("")));
        (void)app->unminimize_window(label);
        (void)app->show_window(label);
        (void)app->focus_window(label);
        viewer_notify(app, folder);
        return;
    }
    shell::WindowSpec spec;
    spec.label = label;
    // A new page cannot receive the event yet, so the action travels in its address instead. The
    // value is inserted without escaping and therefore has to be a plain word such as "edit".
    spec.page = then ? fmt::format("{}?then={}", kViewerPage, *then) : std::string(kViewerPage);
    spec.title = std::string(kProductTitle);
    spec.inner_size = Size{kViewerWidth, kViewerHeight, Units::Logical};
    spec.min_inner_size = Size{kViewerMinWidth, kViewerMinHeight, Units::Logical};
    spec.theme = "dark";
    // The function returns nothing, so a window that cannot be built shows up in the log and not
    // at the caller.
    if (auto made = app->create_window(spec); !made) {
        core::log_error(target::kAppIntegration, "viewer window: {}",
                        core::format_core_error(made.error()));
        return;
    }
    (void)app->focus_window(label);
    // Replaces the product title given above with the file's name; without a current file the
    // product title stays.
    viewer_notify(app, folder);
}

void add_viewer_commands(CommandTable& table, std::shared_ptr<const ViewerEnv> env) {
    table.add("viewer_state", [env](Invocation&) -> CommandResult {
        const auto state = env->folder.page_state();
        if (!state) return std::unexpected(state.error());
        return state_answer(*state);
    });
    table.add("viewer_open", [env](Invocation& call) -> CommandResult {
        const auto path = ZV_TRY(call.arg<std::string>("path"));
        // A failed load returns its error from here, before the recorded open error and the title
        // are touched.
        ZV_TRY(env->folder.load(path));
        env->folder.set_open_error(std::nullopt);
        // A call may come without an application handle; the folder change and the answer do not
        // depend on it.
        if (call.app()) viewer_notify(call.app(), env->folder);
        const auto state = env->folder.snapshot();
        if (!state) return fail_key("viewer.notFound");
        return state_answer(state);
    });
    table.add("viewer_go", [env](Invocation& call) -> CommandResult {
        const auto delta = ZV_TRY(call.arg<std::int64_t>("delta"));
        // When the list does not move, null tells the page to keep what it shows, and the title is
        // left alone.
        if (!env->folder.go(delta)) return shell::Answer(json(nullptr));
        if (call.app()) viewer_notify(call.app(), env->folder);
        return state_answer(env->folder.snapshot());
    });
    table.add("viewer_delete", [env](Invocation& call) -> CommandResult {
        const auto expect = ZV_TRY(call.optional_arg<std::string>("expect"));
        // The page's optional `expect` goes along with the request for the current file. If that
        // is refused, the command ends before anything reaches the trash.
        const auto path = ZV_TRY(env->folder.current_file(expect));
        const auto moved = env->files.move_to_trash(path);
        if (!moved) return fail_key("viewer.deleteFailed");
        // Removal follows a successful move, so a file that could not be trashed stays listed. It
        // goes by path, which still names the right entry if the list has moved on meanwhile.
        env->folder.remove(path);
        if (call.app()) viewer_notify(call.app(), env->folder);
        return state_answer(env->folder.snapshot());
    });
    table.add("viewer_reveal", [env](Invocation& call) -> CommandResult {
        const auto expect = ZV_TRY(call.optional_arg<std::string>("expect"));
        const auto path = ZV_TRY(env->folder.current_file(expect));
        const auto shown = env->files.reveal(path);
        if (!shown) {
            core::log_warn(target::kAppIntegration, "open: {}",
                           core::escape_log_text(core::format_core_error(shown.error())));
            return fail_key("error.openFailed");
        }
        return shell::Answer(json(nullptr));
    });
    table.add("viewer_launch", [env](Invocation& call) -> CommandResult {
        const auto path = ZV_TRY(call.arg<std::string>("path"));
        // Checked before the window or the folder is touched. Past this point the answer is null
        // even if loading fails, because open_viewer reports that through the folder.
        if (!is_viewer_image(path)) return fail_key("viewer.unsupported");
        if (call.app()) open_viewer(call.app(), env->folder, path, std::nullopt);
        return shell::Answer(json(nullptr));
    });
    table.add("viewer_edit", [env](Invocation& call) -> CommandResult {
        const shell::RawBody* raw = call.raw();
        if (!raw) return fail_key("error.invalidImage");
        // Checked before decoding, so an oversized body costs no decoding work. A body of exactly
        // 268,435,456 bytes still passes.
        if (raw->bytes.size() > kMaxViewerEditBytes) return fail_key("error.tooLarge");
        const std::span<const std::uint8_t> bytes(
            reinterpret_cast<const std::uint8_t*>(raw->bytes.data()), raw->bytes.size());
        // Decoding proves that the body is a PNG and yields its size; the pixels themselves are
        // not kept. An image of 10,000 by 10,000 comes to the limit of 100,000,000 pixels.
        const auto image = core::decode_png(bytes, kMaxViewerEditPixels);
        if (!image) return fail_key(image.error());
        auto capture = std::make_shared<StoredCapture>();
        capture->id = take_capture_id(env->state);
        // The span borrows from the call's body, so the capture needs its own copy of the bytes.
        capture->png.assign(bytes.begin(), bytes.end());
        capture->width = image->width;
        capture->height = image->height;
        capture->time = env->clock.local_time();
        // Read now because `capture` is moved away on the next line.
        const std::uint64_t id = capture->id;
        remember_capture(env->state, std::move(capture));
        // The editor gets just an identifier, for example "capture=42", so the capture has to be
        // remembered before this call.
        if (call.app()) open_editor(call.app(), fmt::format("capture={}", id));
        return shell::Answer(json(nullptr));
    });
}

}  // namespace zv::app
