/*
 * Exports, previews, imports, backs up and resets the settings as commands for the pages. A
 * preview reads and checks a file, then keeps its bytes in a one-entry store that the apply
 * command empties, so both work on the same content. Import and reset share one order: back up the
 * current settings file, apply the new document, then answer a fresh start-up payload. A failure
 * at any step returns an error key and skips the later steps.
 */
#include "app/settings/settings_exchange_commands.h"

#include <shared_mutex>

#include "zv-core/ascii.h"
#include "zv-core/atomic_file.h"
#include "zv-core/config/exchange_backup.h"
#include "zv-core/file_read.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/naming.h"
#include "zv-core/unicode.h"
#include "zv-desktop/hotkey.h"

namespace zv::app {

namespace {

using nlohmann::json;
namespace target = core::log_target;

constexpr std::string_view kReadKey = "settingsBackup.error.read";
constexpr std::string_view kWriteKey = "settingsBackup.error.write";

// The integer division drops the fraction: 1999 milliseconds give 1 second.
std::int64_t now_seconds(const SettingsExchangeEnv& env) { return env.clock.unix_ms() / 1000; }

core::ImportChecks import_checks(const SettingsExchangeEnv& env) {
    core::ImportChecks checks;
    // A parser supplied by the environment takes precedence; otherwise a binding is accepted when
    // the desktop's own hotkey parser can read it.
    checks.binding_parses = env.binding_parses ? env.binding_parses : [](std::string_view text) {
        return desktop::parse_hotkey(text).has_value();
    };
    return checks;
}

// The current settings copied under the read lock, merged with the file outside it.
KeyResult<core::ImportResult> parse_import_file(const SettingsExchangeEnv& env,
                                                std::string_view bytes) {
    const core::Config current = config_snapshot(*env.settings->state);
    auto result = core::read_settings_file(bytes, current, import_checks(env));
    if (!result) return fail_key(result.error().message_key());
    return std::move(*result);
}

CommandResult apply_and_answer(const SettingsExchangeEnv& env, core::Config config) {
    const SettingsCommandEnv& settings = *env.settings;
    // The default options leave take_setup_done false, so a "setupDone" in an imported or default
    // document is not taken through that option. The payload is built only after applying
    // succeeds, so it shows the new state.
    if (auto done = settings.host.apply(std::move(config), {}); !done)
        return fail_key(done.error());
    return bootstrap_answer(*settings.state, *settings.bootstrap);
}

// The components of a path, separators of either kind and doubled ones alike.
std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // The bound includes the size because a trailing separator puts start exactly there, where
    // substr still gives a valid empty part. "/a//b/" yields "a" and "b", so the leading separator
    // leaves no trace and callers must test for it themselves.
    while (start <= path.size()) {
        const std::size_t end = path.find_first_of("/\\", start);
        const std::string_view part = path.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!part.empty()) parts.push_back(part);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

}  // namespace

// Only one import is remembered, so a newer preview replaces an older one. The replaced entry is
// moved to a variable outside the locked block, and its possibly large text is freed after the
// lock is released.
void PreviewedImport::put(std::string path, std::string bytes) {
    Entry entry{std::move(path), std::move(bytes)};
    std::optional<Entry> old;
    {
        std::lock_guard guard(m_lock);
        old = std::exchange(m_entry, std::move(entry));
    }
}

// The slot is emptied even when the path does not match, so kept bytes are handed out at most
// once. Paths are compared as exact text; another spelling of the same file gives nothing, and the
// apply command then reads the file.
std::optional<std::string> PreviewedImport::take(std::string_view path) {
    std::optional<Entry> entry;
    {
        std::lock_guard guard(m_lock);
        entry = std::exchange(m_entry, std::nullopt);
    }
    if (!entry || entry->path != path) return std::nullopt;
    return std::move(entry->bytes);
}

KeyResult<std::string> read_import_file(std::string_view path) {
    const auto checked = core::checked_local_path(path, true);
    if (!checked) return fail_key(kReadKey);
    core::FileReadRules rules;
    // Bounds how much a chosen file can load into memory; exceeding it is reported under its own
    // key below, unlike the other refusals.
    rules.max_bytes = core::kMaxSettingsFileBytes;
    auto bytes = core::read_regular_file(std::filesystem::path(*checked), rules);
    if (bytes) return std::move(*bytes);
    switch (bytes.error()) {
        case core::FileReadRefusal::TooLarge:
            return fail_key("settingsBackup.error.tooLarge");
        case core::FileReadRefusal::Io:
            core::log_warn(target::kAppSettingsBackup, "settings import read {}: {}", path,
                           "input/output error");
            return fail_key(kReadKey);
        default:
            return fail_key(kReadKey);
    }
}

// Gives "restore" only for a file directly inside the backups folder whose name has the backup
// form. With backups in /c/b, the path /c/b/x leaves the folder parts c and b, which match, so the
// name x decides; /c/x leaves only c and is an import. Parts are compared as text, so ".." and
// links are not resolved.
std::string import_reason(std::string_view path, const std::filesystem::path& config_path) {
    std::vector<std::string_view> parts = path_components(path);
    // A folder and a name are needed, except that "/x" passes with the root as its folder. Empty
    // paths and bare separators return here, which keeps parts.back() below from running on an
    // empty list.
    if (parts.size() < 2 &&
        !(parts.size() == 1 && !path.empty() && (path.front() == '/' || path.front() == '\\')))
        return "import";
    const std::string_view name = parts.back();
    parts.pop_back();
    const std::string backups = core::backups_dir(config_path).string();
    if (parts != path_components(backups)) return "import";
    // Both sides absolute, or both relative.
    const bool rooted = !path.empty() && (path.front() == '/' || path.front() == '\\');
    const bool backups_rooted = !backups.empty() && backups.front() == '/';
    if (rooted != backups_rooted) return "import";
    if (!core::is_valid_utf8(name) || !core::is_backup_name(name)) return "import";
    return "restore";
}

void add_settings_exchange_commands(CommandTable& table,
                                    std::shared_ptr<const SettingsExchangeEnv> env) {
    // Shared by the preview and apply handlers, and kept alive by their captures after this
    // function returns.
    auto previewed = std::make_shared<PreviewedImport>();

    table.add("settings_export_name", [env](Invocation&) -> CommandResult {
        return shell::Answer{json(core::export_file_name(now_seconds(*env)))};
    });

    table.add("settings_export", [env](Invocation& call) -> CommandResult {
        const auto path = ZV_TRY(call.arg<std::string>("path"));
        // A name the user typed with ".json" stays so: the import takes both kinds of file.
        const bool json_named = core::ascii_lowercase(path).ends_with(".json");
        // The comparison ignores ASCII case, so "A.JSON" counts as a JSON name too; other names
        // are passed on with the program's own export extension.
        const auto target_path =
            core::ensure_export_path(path, json_named ? "json" : core::kSettingsExportExtension);
        if (!target_path) return fail_key(kWriteKey);
        const core::Config config = config_snapshot(*env->settings->state);
        const std::string text =
            core::settings_export_text(config, kBootstrapVersion, now_seconds(*env));
        if (auto written = core::write_file_atomic(*target_path, text); !written) {
            core::log_warn(target::kAppSettingsBackup, "settings export {}: {}", *target_path,
                           core::format_core_error(written.error()));
            return fail_key(kWriteKey);
        }
        core::log_info(target::kAppSettingsBackup, "settings exported");
        // Answers the path actually written, which can differ from the one the page sent.
        return shell::Answer{json(*target_path)};
    });

    table.add("settings_import_preview", [env, previewed](Invocation& call) -> CommandResult {
        const auto path = ZV_TRY(call.arg<std::string>("path"));
        std::string bytes = ZV_TRY(read_import_file(path));
        const core::ImportResult result = ZV_TRY(parse_import_file(*env, bytes));
        // Stored only once the file has been read and parsed, so a bad file leaves an earlier
        // preview in place.
        previewed->put(path, std::move(bytes));
        const core::Config current = config_snapshot(*env->settings->state);
        const auto changes = core::setting_changes(current, result.config);
        return shell::Answer{json(core::import_preview_value(result, changes))};
    });

    table.add("settings_import_apply", [env, previewed](Invocation& call) -> CommandResult {
        const auto path = ZV_TRY(call.arg<std::string>("path"));
        // Uses the previewed bytes when there are some, so a change to the file since the preview
        // has no effect. They are parsed again because the merge must start from the settings as
        // they are now. A failure further down has already used them up, and the next attempt
        // reads the file.
        std::optional<std::string> bytes = previewed->take(path);
        if (!bytes) bytes = ZV_TRY(read_import_file(path));
        core::ImportResult result = ZV_TRY(parse_import_file(*env, *bytes));
        const AppState& state = *env->settings->state;
        const std::string reason = import_reason(path, state.config_path);
        // The backup must come before applying, while the file still holds the old settings; if it
        // fails, the import stops with nothing changed.
        ZV_TRY(core::backup_config(state.config_path, reason, now_seconds(*env)));
        const std::size_t notices = result.notices.size();
        auto answer = ZV_TRY(apply_and_answer(*env, std::move(result.config)));
        core::log_info(target::kAppSettingsBackup, "settings imported ({}, {} notices)", reason,
                       notices);
        return answer;
    });

    table.add("settings_backups", [env](Invocation&) -> CommandResult {
        // Starting from an explicit array makes an empty list answer [] instead of null.
        json list = json::array();
        for (const auto& entry :
             core::list_backups(core::backups_dir(env->settings->state->config_path))) {
            list.push_back({{"name", entry.name}, {"path", entry.path}, {"bytes", entry.bytes}});
        }
        return shell::Answer{std::move(list)};
    });

    table.add("settings_reset", [env](Invocation&) -> CommandResult {
        const AppState& state = *env->settings->state;
        // As with an import, a failed backup stops the reset before any setting changes.
        ZV_TRY(core::backup_config(state.config_path, "reset", now_seconds(*env)));
        auto answer = ZV_TRY(apply_and_answer(*env, core::default_config()));
        core::log_info(target::kAppSettingsBackup, "settings reset to defaults");
        return answer;
    });
}

}  // namespace zv::app
