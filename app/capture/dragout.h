#pragma once
// The drag commands of the pages: a recent capture (`drag_capture`), a recording
// (`drag_recording`), history items (`drag_history`) and the viewer's picture (`drag_viewer`)
// are dragged out as files. Saved files are dragged in place; what exists only in memory is
// staged in the private "Zarvelle-drag" folder first. Each answers "copied", "cancelled" or
// "notPressed", or a message key. The bodies reach the rest of the application through
// `DragEnv`: the application state, the viewer's folder list and the drag itself, which setup
// hands over at start-up and tests over a simulated drag source.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/state.h"
#include "app/viewer_list.h"
#include "platform/clock.h"
#include "zv-core/capture.h"
#include "zv-core/dragout.h"

namespace zv::app {

inline constexpr std::size_t kDragHistoryMaxIds = 500;
// The viewer's thumbnail body: 1 to 8,388,607 bytes, at most 4,000,000 pixels.
inline constexpr std::size_t kDragViewerBodyMaxBytes = 0x7FFFFF;
inline constexpr std::uint64_t kDragViewerThumbMaxPixels = 4'000'000;
// The viewer never offers a file larger than this.
inline constexpr std::uint64_t kDragViewerMaxFileBytes = 268'435'456;

using DragAnswer = KeyResult<core::DragOutcome>;

// The drag itself: the request handed to the drag machinery on the main thread, and its outcome
// or a message key once it is over ("error.unknown" where the desktop has no drag machinery).
class DragStarter {
public:
    virtual ~DragStarter() = default;
    virtual DragAnswer start(core::DragRequest request) const = 0;
};

struct DragEnv {
    // The recent captures and recordings (each read under its record's lock), the history slot
    // and the settings' file-name template (`output`.`filePattern`).
    AppState& state;
    // The viewer's folder list: its current file, copied under the list's lock, is the picture
    // `drag_viewer` drags.
    const ViewerFolder& viewer;
    // The private folder (mode 0700) the staging folder lives in; it is made, or checked to be
    // ours, before each staging ("error.save" when it cannot be).
    std::filesystem::path private_dir;
    // Names the staged copies' folder.
    platform::Clock& clock;
    const DragStarter& drag;
};

// The history's name parts: every trailing ".exe" removed; every "-" and ":" removed.
std::string strip_exe_suffix(std::string_view text);
std::string sanitize_name_part(std::string_view text);

// The stem of a staged history item: "{app}_{time}", app without ".exe" ("Zarvelle" when
// empty), the local time without "-" and ":" and with "_" for spaces.
std::string history_drag_stem(std::string_view app, std::string_view local_time);

DragAnswer drag_capture(const DragEnv& env, std::uint64_t id);
DragAnswer drag_recording(const DragEnv& env, std::uint64_t id);
DragAnswer drag_history(const DragEnv& env, std::span<const std::int64_t> ids);
// `body` is the raw request body, null when the page sent none.
DragAnswer drag_viewer(const DragEnv& env, const std::string* body);

// The page's answer: the outcome's name, or the message key as the failure.
CommandResult drag_outcome_response(const DragAnswer& answer);

// Adds the four drag commands to the table.
void add_dragout_commands(CommandTable& table, std::shared_ptr<const DragEnv> env);

}  // namespace zv::app
