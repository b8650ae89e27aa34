#pragma once
// The history commands of the pages: listing and statistics, editor state, deleting and clearing,
// the file commands (save as, copy files, reveal), tags, favourites, pins and copies, and the
// exports to a folder, to PDF and as a bug report. Every body reaches the library through the
// history slot (`with_library`) and the rest of the application through `HistoryEnv`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.h"
#include "app/services.h"
#include "app/state.h"
#include "app/viewer_list.h"
#include "platform/clock.h"
#include "zv-core/config/config.h"
#include "zv-core/error.h"
#include "zv-core/geometry.h"
#include "zv-core/image.h"
#include "zv-history/db.h"

namespace zv::app {

// One display monitor as the monitor list gives it.
struct HistoryMonitor {
    core::Rect rect;
    core::Rect work;
    std::uint32_t dpi = 96;
    bool primary = false;
};

// What the history and collection commands use of the rest of the application: the state and
// the program's services, built once at start-up; tests hand fakes of the same interfaces.
struct HistoryEnv {
    // The application state: the history slot, the settings ("history"."enabled", the onboarding
    // checklist, saved once when a flag turns on), the string catalogue, the recent captures and
    // the pin slot.
    AppState& state;
    // The recognised text and error codes of the items a bug report takes.
    const HistoryText& text;
    // The platform clock.
    platform::Clock& clock;
    // The copies of pictures and file lists.
    const ClipboardWriter& clipboard;
    // The pins of history items, centred on the cursor within the monitor under it.
    const PinWindows& pins;
    // The monitors, the virtual screen and the cursor: where a pin opens, the bug report's
    // displays.
    const DisplayLayout& display;
    // Shows a file selected in the file manager.
    const FileManager& files;
    // Saves a picture under the path the user chose, in the format its extension names.
    const ImageFileWriter& writer;
    // The program's viewer list, which an item opened in the viewer joins.
    ViewerFolder& viewer;
    // The operating system's version text of the bug report.
    std::string os_version = "unknown";
    // Keeps the state's owner alive as long as the env (may be empty).
    std::shared_ptr<const void> owner;
};

// The message key for more than 500 ids in one call.
inline constexpr std::string_view kTooManyIdsKey = "history.tooMany";
// The program version the bug report names.
inline constexpr std::string_view kProgramVersion = "0.4.9";
inline constexpr std::size_t kReportOcrOnDemand = 10;
inline constexpr std::size_t kMaxHistoryDocBytes = 4'194'304;
inline constexpr std::size_t kMaxListTextChars = 200;
inline constexpr std::uint32_t kDefaultListLimit = 120;
inline constexpr std::uint32_t kMaxListLimit = 500;
inline constexpr std::uint64_t kSaveAsDecodeLimit = 100'000'000;

// `with_library`: the operation under the history slot, its failure as the pages' message key.
template <typename Op>
auto with_library(const HistoryEnv& env, Op&& op) {
    return env.state.history.with(std::forward<Op>(op));
}

// The file behind "/history/<id>/<name>": the thumbnail for "thumb.png", else the image. Fails
// for a missing row or a stored path outside the library.
KeyResult<std::filesystem::path> history_image_path(const HistoryEnv& env, std::int64_t id,
                                                    std::string_view name);

// Where a pin of w x h opens: centred on the cursor, kept inside the work area of the monitor
// under it (the virtual screen when there is no monitor).
core::Point pin_origin(core::Point cursor, const std::vector<HistoryMonitor>& monitors,
                       const core::Rect& virtual_screen, std::int32_t w, std::int32_t h);

// "1920×1080 @100% ★" for a monitor.
std::string display_text(const HistoryMonitor& monitor);

// Adds the history commands to the table; each body uses `env`.
void add_history_commands(CommandTable& table, std::shared_ptr<const HistoryEnv> env);

// Helpers shared with the collection commands: the clock's time (never before 1970), a key's text
// in the catalogue, the catalogue's language code.
std::int64_t env_unix_ms(const HistoryEnv& env);
std::string env_translate(const HistoryEnv& env, std::string_view key);
std::string env_language(const HistoryEnv& env);

}  // namespace zv::app
