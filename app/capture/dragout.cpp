/*
 * Turns a capture, a recording, history items or the viewer's picture into a `DragRequest` and
 * starts the drag. Each drag first settles its file paths; apart from the viewer's, that means
 * looking for a saved file still on disk and otherwise staging the bytes kept in memory or in the
 * history library. It then adds what else it has, such as a drag image or PNG bytes, and hands the
 * request over through `run`. A failure while the paths are being settled returns a message key,
 * and no drag starts.
 */
#include "app/capture/dragout.h"

#include <fmt/format.h>

#include <fstream>
#include <iterator>

#include "app/capture_files.h"
#include "shell/private_dir.h"
#include "zv-core/ascii.h"
#include "zv-core/config/config.h"
#include "zv-core/file_read.h"
#include "zv-core/naming.h"
#include "zv-core/png.h"
#include "zv-history/query.h"

namespace zv::app {

namespace {

namespace fs = std::filesystem;
namespace zh = zv::history;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kUnknown = "error.unknown";
constexpr std::string_view kSave = "error.save";
constexpr std::string_view kHistory = "error.history";
constexpr std::string_view kTooLarge = "error.tooLarge";
constexpr std::string_view kViewerNotFound = "viewer.notFound";
constexpr std::string_view kFallbackApp = "Zarvelle";

// A recent capture as `drag_capture` reads it, under the capture record's lock.
struct DragCaptureView {
    std::optional<std::filesystem::path> saved_path;
    // Points into the capture record, so it is good only while `use` runs; code that needs the
    // bytes later copies them.
    std::span<const std::uint8_t> png;
    core::CaptureSource source;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    platform::LocalTime time;
};

// A recording as `drag_recording` reads it, under the recording record's lock.
struct DragRecordingView {
    std::optional<std::filesystem::path> saved_path;
    bool video = false;
    // What is kept in memory: the GIF file itself, or a PNG still of a video.
    std::span<const std::uint8_t> preview;
};

// Runs `use` on the recent capture `id` as its record holds it; false when there is none.
template <typename Use>
bool with_capture(const AppState& state, std::uint64_t id, Use&& use) {
    const auto capture = find_recent_capture(state, id);
    if (!capture) return false;
    DragCaptureView view;
    {
        // The lock covers just the copy of the path. `use` may write files, and it runs after the
        // lock is released.
        std::lock_guard guard(capture->saved_path_lock);
        view.saved_path = capture->saved_path;
    }
    view.png = capture->png;
    view.source = capture->source;
    view.width = capture->width;
    view.height = capture->height;
    view.time = capture->time;
    use(view);
    return true;
}

// Runs `use` on the recent recording `id` as its record holds it; false when there is none.
template <typename Use>
bool with_recording(const AppState& state, std::uint64_t id, Use&& use) {
    const auto recording = find_recording(state, id);
    if (!recording) return false;
    DragRecordingView view;
    {
        std::lock_guard guard(recording->saved_path_lock);
        view.saved_path = recording->saved_path;
    }
    view.video = recording->kind == Recording::Kind::Mp4;
    // The record keeps its bytes alive while `use` runs.
    if (recording->data) view.preview = *recording->data;
    use(view);
    return true;
}

// Reads the whole file into memory. A failed read gives nullopt, which ends the drag for a history
// image that must be staged but only leaves out a thumbnail or the extra PNG bytes.
std::optional<Bytes> read_file(const fs::path& path) {
    auto bytes = core::read_regular_file(path);
    if (!bytes) return std::nullopt;
    return Bytes(bytes->begin(), bytes->end());
}

// A saved file counts only while it is there as a regular file.
std::optional<fs::path> usable_saved_file(const std::optional<fs::path>& saved) {
    if (saved && core::is_plain_file(*saved)) return saved;
    return std::nullopt;
}

// A file of the library from its stored relative path; none for a path that would leave the
// library folder (an absolute path or a ".." component).
std::optional<fs::path> library_file(const fs::path& folder, const std::string& rel) {
    const fs::path p(rel);
    // `folder / p` with an absolute `p` would drop `folder` altogether, so an absolute path is
    // refused before the join.
    if (rel.empty() || p.is_absolute()) return std::nullopt;
    // Compares whole components: `a/../b.png` is refused, while `a..b.png` passes.
    for (const auto& part : p) {
        if (part == "..") return std::nullopt;
    }
    return folder / p;
}

// Makes or checks the private folder before each write, since the copies go below it.
// `drag_history` relies on getting one path per item, in item order.
KeyResult<std::vector<fs::path>> stage(const DragEnv& env, std::string_view extension,
                                       std::span<const core::StagedItem> items) {
    if (!shell::ensure_private_dir(env.private_dir)) return fail_key(kSave);
    return core::write_drag_files(env.private_dir, extension, items, env.clock.unix_ms());
}

DragAnswer run(const DragEnv& env, core::DragRequest request) {
    return env.drag.start(std::move(request));
}

core::NameContext name_context(const DragCaptureView& c) {
    return capture_name_context(c.source, c.width, c.height, c.time);
}

// `image` and `thumb` are unset when `library_file` refused the stored path; `saved` is unset when
// the item has no saved path.
struct HistoryDragItem {
    std::optional<fs::path> saved;
    std::optional<fs::path> image;
    std::optional<fs::path> thumb;
    std::string app;
    std::string local_time;
};

}  // namespace

// Repeats until no suffix is left and is case-sensitive: `a.exe.exe` gives `a`, while `a.EXE`
// stays as it is.
std::string strip_exe_suffix(std::string_view text) {
    while (text.ends_with(".exe")) text.remove_suffix(4);
    return std::string(text);
}

std::string sanitize_name_part(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c != '-' && c != ':') out.push_back(c);
    }
    return out;
}

// With app `app.exe` and time `1-2 3:4`, the app part is `app`, the time loses its `-` and `:` to
// become `12 34`, the space turns into `_`, and the stem is `app_12_34`.
std::string history_drag_stem(std::string_view app, std::string_view local_time) {
    const std::string app_part = app.empty() ? std::string(kFallbackApp) : strip_exe_suffix(app);
    std::string time_part = sanitize_name_part(local_time);
    for (char& c : time_part) {
        if (c == ' ') c = '_';
    }
    return fmt::format("{}_{}", app_part, time_part);
}

// The callback leaves one of three results: no record (`found` is false), a `failure` key, or a
// `path`. The two checks after it rule out the first two, so `path` can then be dereferenced.
DragAnswer drag_capture(const DragEnv& env, std::uint64_t id) {
    std::optional<fs::path> path;
    Bytes png;
    std::optional<std::string> failure;
    const bool found = with_capture(env.state, id, [&](const DragCaptureView& c) {
        // The view ends with the callback, but the request needs the PNG afterwards for the drag
        // image and the bitmap offer, so the bytes are copied even when a saved file is used.
        png.assign(c.png.begin(), c.png.end());
        if (auto saved = usable_saved_file(c.saved_path)) {
            path = std::move(saved);
            return;
        }
        // The file-name template matters only for a staged copy; a saved file keeps its own name.
        const std::string pattern = config_snapshot(env.state).output.file_pattern;
        const std::string stem = core::expand_file_name(pattern, name_context(c));
        const core::StagedItem item{stem, c.png};
        auto staged = stage(env, "png", std::span(&item, 1));
        if (!staged) {
            failure = staged.error();
        } else {
            path = staged->front();
        }
    });
    if (!found) return fail_key(kUnknown);
    if (failure) return fail_key(*failure);

    core::DragRequest request;
    request.paths = {*path};
    request.drag_image = core::drag_image_from_png(png, 1);
    // Must come before the move on the next line, which takes the bytes out of `png`.
    request.offer_dib = core::png_offers_dib(png);
    request.png = std::move(png);
    return run(env, std::move(request));
}

// Works like `drag_capture`, except that a video cannot be staged: its saved file must still
// exist. A GIF can be staged from memory.
DragAnswer drag_recording(const DragEnv& env, std::uint64_t id) {
    std::optional<fs::path> path;
    std::optional<Bytes> still;
    std::optional<std::string> failure;
    const bool found = with_recording(env.state, id, [&](const DragRecordingView& r) {
        // Copied before the saved file is looked for, because the still serves as the drag image
        // in that case. A GIF leaves `still` unset and is dragged without an image.
        if (r.video) still = Bytes(r.preview.begin(), r.preview.end());
        if (auto saved = usable_saved_file(r.saved_path)) {
            path = std::move(saved);
            return;
        }
        // A video's file is gone and only its still picture is in memory.
        if (r.video) {
            failure = std::string(kSave);
            return;
        }
        // The id makes the name, so recording 7 is staged under the stem `Recording_7`.
        const core::StagedItem item{fmt::format("Recording_{}", id), r.preview};
        auto staged = stage(env, "gif", std::span(&item, 1));
        if (!staged) {
            failure = staged.error();
        } else {
            path = staged->front();
        }
    });
    if (!found) return fail_key(kUnknown);
    if (failure) return fail_key(*failure);

    core::DragRequest request;
    request.paths = {*path};
    if (still) request.drag_image = core::drag_image_from_png(*still, 1);
    return run(env, std::move(request));
}

DragAnswer drag_history(const DragEnv& env, std::span<const std::int64_t> ids) {
    // Refusing an empty list here is what makes `items.front()` valid further down: the read below
    // gives one item per id or fails as a whole.
    if (ids.empty() || ids.size() > kDragHistoryMaxIds) return fail_key(kUnknown);
    // The history handle is held only while the items are read.
    const fs::path folder = env.state.history.folder();
    auto read = env.state.history.with(
        [&](zh::HistoryLibrary& lib) -> zh::HistoryResult<std::vector<HistoryDragItem>> {
            std::vector<HistoryDragItem> items;
            for (const std::int64_t id : ids) {
                auto item = zh::read_history_item(lib, id);
                // One id that cannot be read fails the whole drag; the items read before it are
                // dropped.
                if (!item) return std::unexpected(std::move(item).error());
                HistoryDragItem d;
                if (item->saved_path) d.saved = fs::path(*item->saved_path);
                d.image = library_file(folder, item->file_rel);
                d.thumb = library_file(folder, item->thumb_rel);
                d.app = item->app;
                d.local_time = item->local_time;
                items.push_back(std::move(d));
            }
            return items;
        });
    if (!read) return fail_key(read.error());
    const std::vector<HistoryDragItem>& items = *read;

    // Sized up front so that saved and staged files both land at their item's index and the drag
    // keeps the order of `ids`. If item 0 is saved and items 1 and 2 are not, `staged_places` is
    // {1, 2}, and `written[0]` goes to `paths[1]`, `written[1]` to `paths[2]`.
    std::vector<fs::path> paths(items.size());
    std::vector<std::size_t> staged_places;
    std::vector<std::string> stems;
    std::vector<Bytes> contents;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (auto saved = usable_saved_file(items[i].saved)) {
            paths[i] = std::move(*saved);
            continue;
        }
        auto bytes = items[i].image ? read_file(*items[i].image) : std::nullopt;
        // Reached before anything is staged, so a missing library image leaves no partial set of
        // copies behind.
        if (!bytes) return fail_key(kHistory);
        staged_places.push_back(i);
        stems.push_back(history_drag_stem(items[i].app, items[i].local_time));
        contents.push_back(std::move(*bytes));
    }
    if (!staged_places.empty()) {
        // Built only once `stems` and `contents` have stopped growing, so nothing taken from them
        // here can be moved by a later `push_back`.
        std::vector<core::StagedItem> staged_items;
        for (std::size_t k = 0; k < stems.size(); ++k)
            staged_items.push_back({stems[k], contents[k]});
        auto written = ZV_TRY(stage(env, "png", staged_items));
        for (std::size_t k = 0; k < staged_places.size(); ++k) {
            paths[staged_places[k]] = written[k];
        }
    }

    core::DragRequest request;
    request.paths = std::move(paths);
    // The first item's thumbnail stands for the whole selection, and the number of ids goes along
    // with it. A thumbnail that is refused or unreadable just leaves the drag without an image.
    if (items.front().thumb) {
        if (auto thumb = read_file(*items.front().thumb)) {
            request.drag_image =
                core::drag_image_from_png(*thumb, static_cast<std::uint32_t>(ids.size()));
        }
    }
    // PNG bytes are attached for a single item only. They come from the library image even when
    // the dragged path is the saved file.
    if (items.size() == 1 && items.front().image) {
        if (auto png = read_file(*items.front().image)) {
            request.offer_dib = core::png_offers_dib(*png);
            request.png = std::move(*png);
        }
    }
    return run(env, std::move(request));
}

// The path comes from the viewer's own list and never from the page; the body supplies only the
// drag image.
DragAnswer drag_viewer(const DragEnv& env, const std::string* body) {
    const auto file = env.viewer.current_file(std::nullopt);
    if (!file) return fail_key(kViewerNotFound);

    core::DragRequest request;
    // The thumbnail is optional: a missing, empty or oversized body, or one that does not decode
    // within the pixel limit, is ignored and the drag goes on.
    if (body && !body->empty() && body->size() <= kDragViewerBodyMaxBytes) {
        const std::span<const std::uint8_t> bytes(
            reinterpret_cast<const std::uint8_t*>(body->data()), body->size());
        if (auto thumb = core::decode_png(bytes, kDragViewerThumbMaxPixels)) {
            request.drag_image = core::drag_feedback_image(thumb->view(), 1);
        }
    }

    std::error_code ec;
    // Also catches a file that has gone since the list was built. The size is checked before the
    // read below, so an oversized file is never loaded.
    const auto size = fs::file_size(*file, ec);
    if (ec) return fail_key(kViewerNotFound);
    if (size > kDragViewerMaxFileBytes) return fail_key(kTooLarge);

    const std::string name = file->filename().string();
    const std::size_t dot = name.rfind('.');
    // Requires a non-empty stem and a three-character extension. For `a.PNG` the dot is at 1 and 5
    // - 1 - 1 = 3, so it is lowercased and matches; `.png` has its dot at 0 and does not.
    if (name != ".." && dot != std::string::npos && dot > 0 && name.size() - dot - 1 == 3) {
        const std::string ext = core::ascii_lowercase(name.substr(dot + 1));
        if (ext == "png") {
            // If this read fails, the file is still dragged by path, only without the PNG bytes.
            if (auto png = read_file(*file)) {
                request.offer_dib = core::png_offers_dib(*png);
                request.png = std::move(*png);
            }
        }
    }
    request.paths = {*file};
    return run(env, std::move(request));
}

CommandResult drag_outcome_response(const DragAnswer& answer) {
    if (!answer) return std::unexpected(answer.error());
    return shell::Answer(nlohmann::json(std::string(core::drag_outcome_name(*answer))));
}

void add_dragout_commands(CommandTable& table, std::shared_ptr<const DragEnv> env) {
    table.add("drag_capture", [env](Invocation& inv) -> CommandResult {
        auto id = ZV_TRY(inv.arg<std::uint64_t>("id"));
        return drag_outcome_response(drag_capture(*env, id));
    });
    table.add("drag_recording", [env](Invocation& inv) -> CommandResult {
        auto id = ZV_TRY(inv.arg<std::uint64_t>("id"));
        return drag_outcome_response(drag_recording(*env, id));
    });
    table.add("drag_history", [env](Invocation& inv) -> CommandResult {
        // Uses its own reader for the list; the length limits are applied later, in
        // `drag_history`.
        auto ids = ZV_TRY(inv.arg_with<std::vector<std::int64_t>>("ids", read_id_list_arg));
        return drag_outcome_response(drag_history(*env, ids));
    });
    table.add("drag_viewer", [env](Invocation& inv) -> CommandResult {
        // A request without a raw body passes null, which `drag_viewer` accepts as having no
        // thumbnail.
        const shell::RawBody* raw = inv.raw();
        return drag_outcome_response(drag_viewer(*env, raw ? &raw->bytes : nullptr));
    });
}

}  // namespace zv::app
