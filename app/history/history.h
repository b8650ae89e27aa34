#pragma once
// The history commands of the pages: listing and statistics, editor state, deleting and clearing,
// the file commands (save as, copy files, reveal), tags, favourites, pins and copies, and the
// exports to a folder, to PDF and as a bug report. Every body reaches the library through the
// history slot (`with_library`) and the rest of the application through `HistoryEnv`, which the
// application fills at start-up and tests fill with fakes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.h"
#include "app/state.h"
#include "platform/clock.h"
#include "zv-core/config/config.h"
#include "zv-core/error.h"
#include "zv-core/geometry.h"
#include "zv-core/image.h"
#include "zv-desktop/clipboard.h"
#include "zv-history/db.h"

namespace zv::app {

// The onboarding steps the history commands complete.
enum class OnboardingFlag : std::uint8_t { OpenedHistory, Pinned };

// One display monitor as the monitor list gives it.
struct HistoryMonitor {
    core::Rect rect;
    core::Rect work;
    std::uint32_t dpi = 96;
    bool primary = false;
};

// The history rows recorded for a recent capture: its own and an earlier identical one.
struct RecentHistoryIds {
    std::optional<std::int64_t> history_id;
    std::optional<std::int64_t> duplicate_of;
};

// The text of history items for the bug report: text recognition and the error codes in a text.
class HistoryText {
public:
    virtual ~HistoryText() = default;
    // Text recognition of a history item, stored with it; its text or a message key.
    virtual std::expected<std::string, std::string> load_or_run_ocr(std::int64_t id) const = 0;
    // The error codes found in a text, in the order found.
    virtual std::vector<std::string> find_codes(std::string_view text) const = 0;
};

// What the history and collection commands use of the rest of the application. A hook left empty
// behaves as described at the hook.
struct HistoryEnv {
    // The recognised text and error codes of the items a bug report takes.
    const HistoryText& text;
    // The history slot of the application state. Required.
    history::HistorySlot* slot = nullptr;
    // Keeps the slot's owner alive as long as the env (may be empty).
    std::shared_ptr<const void> owner;

    // Settings: "history"."enabled" (empty: true); setting an onboarding flag, saving the settings
    // once when it was false (empty: nothing); a copy of the settings (empty: defaults).
    std::function<bool()> history_enabled;
    std::function<void(OnboardingFlag)> mark_onboarding;
    std::function<core::Config()> settings;

    // The string catalogue: a key's text (empty: the key) and the language code (empty: "en").
    std::function<std::string(std::string_view)> translate;
    std::function<std::string()> language;

    // The platform clock (empty: the epoch).
    std::function<std::int64_t()> unix_ms;
    std::function<platform::LocalTime()> local_time;

    // The history ids of a recent capture; none when it is not among the recent captures.
    std::function<std::optional<RecentHistoryIds>(std::uint64_t)> recent_capture;

    // The clipboard writer: bitmap, PNG bytes and a file list, each optional (empty: fails with
    // a Clipboard error).
    std::function<core::Status(const std::vector<std::uint8_t>* dib,
                               const std::vector<std::uint8_t>* png,
                               const std::vector<std::filesystem::path>& files)>
        set_clipboard;

    // Pins: opens a pin of the image with its top-left corner at (x, y), starting the pin service
    // when none runs. A failure means no pin opened (empty: fails).
    std::function<core::Status(const core::Image& image, std::int32_t x, std::int32_t y)> open_pin;
    // The cursor, the monitors in list order and the virtual screen, for placing a pin.
    std::function<core::Point()> cursor;
    std::function<std::vector<HistoryMonitor>()> monitors;
    std::function<core::Rect()> virtual_screen;

    // Shows the file selected in the file manager (empty: fails).
    std::function<core::Status(const std::filesystem::path&)> reveal;

    // Saves PNG bytes under the path the user chose, in the format its extension names; gives the
    // written path or a message key (empty: "error.save").
    std::function<std::expected<std::filesystem::path, std::string>(
        std::string_view target, std::span<const std::uint8_t> png, std::uint32_t width,
        std::uint32_t height, const core::Config& settings, const platform::LocalTime& time)>
        save_image_as;

    // The operating system's version text (empty: "unknown").
    std::function<std::string()> os_version;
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

// History images served to the pages are never kept by a cache: a deleted item must not come
// back. The URI scheme answers "/history/<id>/<name>" with this Cache-Control.
inline constexpr std::string_view kHistoryImageCacheControl = "no-store";

// `with_library`: the operation under the history slot, its failure as the pages' message key.
template <typename Op>
auto with_library(const HistoryEnv& env, Op&& op) {
    return env.slot->with(std::forward<Op>(op));
}

// The file behind "/history/<id>/<name>": the thumbnail for "thumb.png", else the image. Fails
// for a missing row or a stored path outside the library.
std::expected<std::filesystem::path, std::string> history_image_path(const HistoryEnv& env,
                                                                     std::int64_t id,
                                                                     std::string_view name);

// Where a pin of w x h opens: centred on the cursor, kept inside the work area of the monitor
// under it (the virtual screen when there is no monitor).
core::Point pin_origin(core::Point cursor, const std::vector<HistoryMonitor>& monitors,
                       const core::Rect& virtual_screen, std::int32_t w, std::int32_t h);

// "1920×1080 @100% ★" for a monitor.
std::string display_text(const HistoryMonitor& monitor);

// A list of history ids argument.
std::expected<std::vector<std::int64_t>, std::string> read_id_list_arg(const nlohmann::json& v);

// The clipboard hook over the desktop clipboard writer.
std::function<core::Status(const std::vector<std::uint8_t>*, const std::vector<std::uint8_t>*,
                           const std::vector<std::filesystem::path>&)>
clipboard_hook(std::shared_ptr<const desktop::ClipboardAccess> access);

// The env of the running application: the history slot, the settings and the catalogue of
// `state` (a flag of the onboarding checklist is set and the settings saved only while it is
// false; a failed save is logged), with the text service and every other hook taken from
// `hooks`.
std::shared_ptr<HistoryEnv> make_history_env(std::shared_ptr<AppState> state, HistoryEnv hooks);

// Adds the history commands to the table; each body uses `env`.
void add_history_commands(CommandTable& table, std::shared_ptr<const HistoryEnv> env);

// Helpers shared with the collection commands.
std::int64_t env_unix_ms(const HistoryEnv& env);
platform::LocalTime env_local_time(const HistoryEnv& env);
std::string env_translate(const HistoryEnv& env, std::string_view key);

}  // namespace zv::app
