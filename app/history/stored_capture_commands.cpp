/*
 * Looks up a remembered capture by its identifier, does the asked work through the services handed
 * in and answers with JSON or a failure key. Saving, saving as and deleting change the capture's
 * saved path and then copy it into the history row, so that the two agree. Three locks of the
 * capture take part: file_lock around writing or trashing the file here, saved_path_lock around
 * the path itself, and history_lock around the history update. Where this code holds two of them,
 * saved_path_lock is the one taken last.
 */
#include "app/history/stored_capture_commands.h"

#include <mutex>
#include <system_error>

#include "app/capture_files.h"
#include "zv-core/image_types.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/naming.h"
#include "zv-history/items.h"

namespace zv::app {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kUnknown = "error.unknown";

// The core delivers the facts as text, which is parsed back into a JSON value for the answer. The
// parse throws on malformed text, so it relies on capture_info_json producing valid JSON.
json info_json(const StoredCapture& capture) {
    return json::parse(core::capture_info_json(capture_info(capture)));
}

// Returns a copy made under the lock, which may be out of date as soon as the caller has it. It
// takes saved_path_lock itself, so callers must not hold that lock already.
std::optional<fs::path> saved_path_of(const StoredCapture& capture) {
    std::lock_guard lock(capture.saved_path_lock);
    return capture.saved_path;
}

KeyFailure key_of(const core::CoreError& e) { return fail_key(e); }

KeyFailure unknown() { return fail_key(kUnknown); }

// Saves as the configured naming says; with `check_file` a saved path whose file is gone does
// not count.
StoredCaptureAnswer save_and_sync(AppState& state, const StoredCaptureServices& s,
                                  StoredCapture& capture, bool check_file) {
    // One snapshot serves the whole save, so a settings change in the meantime cannot mix two
    // configurations.
    const core::Config config = config_snapshot(state);
    if (auto saved = s.saving.save(config, capture, check_file); !saved) {
        return key_of(saved.error());
    }
    // A failed save has already returned, so the history row keeps its old path then. The null
    // JSON that follows means success, and both callers replace it with an answer of their own.
    sync_saved_path_to_history(state, capture);
    return json();
}

}  // namespace

// The path is read while history_lock is held. Two updates running at once therefore write one
// after the other, and the later one cannot put back a path it read before the earlier one wrote.
void sync_saved_path_to_history(AppState& state, const StoredCapture& capture) {
    std::lock_guard history_lock(capture.history_lock);
    if (!capture.history_id) return;
    std::optional<std::string> path;
    if (auto saved = saved_path_of(capture)) path = saved->string();
    // The slot logs a library that cannot be opened ("open library: …") or updated
    // ("history: …"); neither changes the command's answer.
    (void)state.history.access([&](history::HistoryLibrary& library) {
        return history::set_saved_path(library, *capture.history_id, path);
    });
}

StoredCaptureAnswer get_capture(AppState& state, std::uint64_t id) {
    const auto capture = find_recent_capture(state, id);
    // An unknown identifier is answered with null here, whereas the other commands on a capture
    // fail with a key.
    if (!capture) return json();
    return info_json(*capture);
}

StoredCaptureAnswer capture_save(AppState& state, const StoredCaptureServices& s,
                                 std::uint64_t id) {
    const auto capture = find_recent_capture(state, id);
    if (!capture) return unknown();
    // The file check is on: a capture whose saved file was deleted outside the program is saved
    // anew instead of being reported as saved.
    if (auto done = save_and_sync(state, s, *capture, true); !done) return done;
    return info_json(*capture);
}

StoredCaptureAnswer capture_save_name(AppState& state, std::uint64_t id) {
    const auto capture = find_recent_capture(state, id);
    if (!capture) return unknown();
    const core::Config config = config_snapshot(state);
    // The pattern is expanded with the time of the capture, not the time of the request. Nothing
    // is written or reserved: a stem "shot" with the extension "png" is answered as "shot.png".
    const std::string stem = core::expand_file_name(
        config.output.file_pattern,
        capture_name_context(capture->source, capture->width, capture->height, capture->time));
    const auto names = core::image_format_names(config.output.image.format);
    json answer = json::object();
    answer["folder"] = effective_save_dir(state).string();
    answer["name"] = stem + "." + std::string(names.extension);
    return answer;
}

StoredCaptureAnswer capture_save_as(AppState& state, const StoredCaptureServices& s,
                                    std::uint64_t id, std::string_view path) {
    const auto capture = find_recent_capture(state, id);
    if (!capture) return unknown();
    const core::Config config = config_snapshot(state);
    // An empty result means there is no marked copy, and the stored PNG is written as it is. The
    // span below borrows from one of the two buffers, so `marked` has to live until the writer is
    // done.
    const std::optional<std::vector<std::uint8_t>> marked =
        s.saving.watermarked(config, false, capture->png);
    const std::span<const std::uint8_t> png = marked ? std::span<const std::uint8_t>(*marked)
                                                     : std::span<const std::uint8_t>(capture->png);
    // The DPI stays 0 when the capture names no monitor, or when the current layout has no monitor
    // with that index.
    SaveMetadata meta{capture->time, 0};
    if (capture->monitor) {
        for (const auto& m : s.monitors.monitors()) {
            if (m.index == *capture->monitor) meta.dpi = m.dpi;
        }
    }
    {
        // Writing the file and recording its path form one step under file_lock, so
        // capture_delete_file cannot come in between. A failed write returns before the assignment
        // and leaves the earlier saved path standing.
        std::lock_guard file_lock(capture->file_lock);
        auto written = ZV_TRY(
            s.writer.save_image_as(path, png, capture->width, capture->height, config, meta));
        std::lock_guard path_lock(capture->saved_path_lock);
        capture->saved_path = written;
    }
    // This must follow the block above, because the sync takes saved_path_lock itself.
    sync_saved_path_to_history(state, *capture);
    return info_json(*capture);
}

StoredCaptureAnswer capture_copy(AppState& state, const StoredCaptureServices& s,
                                 std::uint64_t id) {
    const auto capture = find_recent_capture(state, id);
    if (!capture) return unknown();
    // This is a copy of the settings, so the changes below last for this one command.
    core::Config config = config_snapshot(state);
    // A copy asked for by hand always places the image, never the path text.
    config.output.copy_path_after_save = false;
    // None is turned into Image, while any other clipboard mode stays as configured.
    if (config.output.clipboard == core::ClipboardMode::None) {
        config.output.clipboard = core::ClipboardMode::Image;
    }
    if (auto copied = s.saving.copy(config, *capture); !copied) {
        return key_of(copied.error());
    }
    return info_json(*capture);
}

StoredCaptureAnswer capture_copy_file(AppState& state, const StoredCaptureServices& s,
                                      std::uint64_t id) {
    const auto capture = find_recent_capture(state, id);
    if (!capture) return unknown();
    // The clipboard is given a file, not pixels, so the file has to exist first; the save also
    // checks that an earlier one is still there.
    if (auto done = save_and_sync(state, s, *capture, true); !done) return done;
    // Read again after the save, since a delete running at the same time may have cleared the path
    // by now.
    const auto path = saved_path_of(*capture);
    if (!path) return unknown();
    if (auto copied = s.clipboard.copy_files({*path}); !copied) return key_of(copied.error());
    capture->copied = true;
    return info_json(*capture);
}

StoredCaptureAnswer capture_reveal(AppState& state, const StoredCaptureServices& s,
                                   std::uint64_t id) {
    const auto capture = find_recent_capture(state, id);
    if (!capture) return unknown();
    const auto path = saved_path_of(*capture);
    // A capture without a saved path fails here; revealing does not save it first.
    if (!path) return fail_key("error.save");
    const core::Status shown = s.files.reveal(*path);
    if (!shown) {
        core::log_warn(core::log_target::kAppCommands, "open: {}",
                       core::escape_log_text(core::format_core_error(shown.error())));
        return fail_key("error.openFailed");
    }
    return json();
}

StoredCaptureAnswer capture_delete_file(AppState& state, const StoredCaptureServices& s,
                                        std::uint64_t id) {
    const auto capture = find_recent_capture(state, id);
    if (!capture) return unknown();
    {
        // Held from reading the path until it is cleared. Otherwise a save-as could record a new
        // file in between, and the reset would forget that file instead of the trashed one.
        std::lock_guard file_lock(capture->file_lock);
        // Without a saved path nothing is moved, and the command still succeeds. If the move
        // fails, the path is kept because the function returns before the reset.
        if (const auto path = saved_path_of(*capture)) {
            const core::Status moved = s.files.move_to_trash(*path);
            if (!moved) return fail_key("error.save");
            std::lock_guard path_lock(capture->saved_path_lock);
            capture->saved_path.reset();
        }
    }
    sync_saved_path_to_history(state, *capture);
    return info_json(*capture);
}

void add_stored_capture_commands(CommandTable& table, std::shared_ptr<AppState> state,
                                 std::shared_ptr<const StoredCaptureServices> services) {
    using Body =
        std::function<StoredCaptureAnswer(AppState&, const StoredCaptureServices&, std::uint64_t)>;
    // The helper borrows `table` by reference because it is used just within this function. The
    // stored command instead copies the shared pointers, which keeps state and services alive as
    // long as the table holds it.
    const auto by_id = [&table, state, services](std::string name, Body body) {
        table.add(std::move(name), [state, services, body](Invocation& call) -> CommandResult {
            auto id = ZV_TRY(call.arg<std::uint64_t>("id"));
            auto answer = ZV_TRY(body(*state, *services, id));
            return shell::Answer(std::move(answer));
        });
    };
    // get_capture takes no services, so this wrapper fits it to the common signature.
    by_id("get_capture", [](AppState& st, const StoredCaptureServices&, std::uint64_t id) {
        return get_capture(st, id);
    });
    by_id("capture_save", capture_save);
    by_id("capture_copy", capture_copy);
    by_id("capture_copy_file", capture_copy_file);
    by_id("capture_reveal", capture_reveal);
    by_id("capture_delete_file", capture_delete_file);
    table.add("capture_save_name", [state](Invocation& call) -> CommandResult {
        auto id = ZV_TRY(call.arg<std::uint64_t>("id"));
        auto answer = ZV_TRY(capture_save_name(*state, id));
        return shell::Answer(std::move(answer));
    });
    table.add("capture_save_as", [state, services](Invocation& call) -> CommandResult {
        auto id = ZV_TRY(call.arg<std::uint64_t>("id"));
        // Both arguments are read before any work starts, so a call without a usable path leaves
        // the capture untouched.
        auto path = ZV_TRY(call.arg<std::string>("path"));
        auto answer = ZV_TRY(capture_save_as(*state, *services, id, path));
        return shell::Answer(std::move(answer));
    });
}

}  // namespace zv::app
