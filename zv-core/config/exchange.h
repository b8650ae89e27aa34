#pragma once
// Settings travelling between installations and back in time: the export file ("zvsettings"),
// reading an export file, a backup or a bare "config.json" and merging it section by section into
// a copy of the current document, and the comparison the import preview shows.
//
// An imported section is read strictly and whole: keys compared exactly, unknown keys skipped, a
// wrong value anywhere makes the section (and so the import) invalid; a section that is absent or
// null keeps the current one; a present one is rebuilt from the file and its defaults alone. The
// merged document is normalised once at the end.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zv-core/config/config.h"

namespace zv::core {

// The export document's tag, its format number and the file extension.
inline constexpr std::string_view kSettingsExportFormat = "zarvelle-settings";
inline constexpr std::uint64_t kSettingsExportFormatVersion = 1;
inline constexpr std::string_view kSettingsExportExtension = "zvsettings";
// A settings file larger than this is refused before it is parsed, a byte-order mark included.
inline constexpr std::uint64_t kMaxSettingsFileBytes = 1'048'576;
// The export's "appVersion" and "exportedAt" are kept to this many characters.
inline constexpr std::size_t kMaxImportStampChars = 40;
// The version of the running program, which the newer-program notice compares with.
inline constexpr std::string_view kRunningAppVersion = "0.4.9";

// The sections that travel in export files, in the order every list of sections follows.
inline constexpr std::array<std::string_view, 11> kExchangedSections{
    "general",   "capture", "hotkeys", "output", "history",  "privacy",
    "workflows", "colors",  "pins",    "clean",  "watermark"};

// ---- export ------------------------------------------------------------------------------------

// The document as a JSON tree of the exchanged sections only, every object's members in ascending
// byte order of their names.
nlohmann::json config_to_value(const Config& config);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC; a moment before 1970 counts as 1970-01-01T00:00:00Z.
std::string export_time_text(std::int64_t unix_seconds);
// "Zarvelle-settings-YYYY-MM-DD.zvsettings" for the UTC date of the moment.
std::string export_file_name(std::int64_t unix_seconds);
// The whole export file: indented JSON, line feeds only, one line feed after the last brace.
std::string settings_export_text(const Config& config, std::string_view app_version,
                                 std::int64_t unix_seconds);

// ---- reading a settings file
// ---------------------------------------------------------------------

struct SettingsFileError {
    enum class Kind : std::uint8_t { TooLarge, NotJson, NotSettings, Newer, Invalid };
    Kind kind = Kind::NotJson;
    std::uint32_t version = 0;  // Newer: the file's format version, at most 4294967295
    std::string section;        // Invalid: the section that could not be read

    // "settingsBackup.error.<kind>", with "|" and the version or section where one is carried.
    std::string message_key() const;
    bool operator==(const SettingsFileError&) const = default;
};

struct ImportNotice {
    enum class Kind : std::uint8_t { PathMissing, HotkeyInvalid, StepDropped, NewerApp };
    Kind kind = Kind::PathMissing;
    // PathMissing: key and path; HotkeyInvalid: action and binding; StepDropped: workflow;
    // NewerApp: app_version.
    std::string key;
    std::string path;
    std::string action;
    std::string binding;
    std::string workflow;
    std::string app_version;

    bool operator==(const ImportNotice&) const = default;
};

// The notice as the pages receive it: "kind" first, then the kind's own members.
nlohmann::ordered_json import_notice_value(const ImportNotice& notice);

enum class ImportSource : std::uint8_t { Export, Config };

struct ImportResult {
    Config config;  // merged and normalised
    ImportSource source = ImportSource::Config;
    std::optional<std::string> app_version;
    std::optional<std::string> exported_at;
    std::vector<std::string> sections;  // supplied by the file, in kExchangedSections order
    std::vector<ImportNotice> notices;  // in the order they were raised
};

// What the merge asks of the machine. Empty hooks: `folder_exists` below, and every binding parses.
struct ImportChecks {
    std::function<bool(std::string_view folder)> folder_exists;
    std::function<bool(std::string_view binding)> binding_parses;
};

// True only for an absolute local folder that exists (links followed). Network locations (a
// leading pair of slashes or backslashes) are never touched and count as missing.
bool folder_exists(std::string_view folder);

// Whether a version text names a newer program than `running`: up to three numeric parts split at
// ".", "-" and "+", leading lower-case "v"s dropped, unreadable parts 0, compared in order.
bool is_newer_app_version(std::string_view version, std::string_view running = kRunningAppVersion);

// Checks the bytes and merges what they bring into a copy of `current`. Writes nothing.
std::expected<ImportResult, SettingsFileError> read_settings_file(std::string_view bytes,
                                                                  const Config& current,
                                                                  const ImportChecks& checks = {});

// ---- the preview's comparison
// --------------------------------------------------------------------

struct SettingChange {
    std::string key;  // the dotted path: "general.language", "hotkeys.region", "workflows"
    std::string from;
    std::string to;
    bool operator==(const SettingChange&) const = default;
};

// Appends (dotted key, value) for every leaf of `value`: objects are descended (an empty one adds
// nothing), anything else, arrays included, is one leaf.
void flatten_setting_leaves(std::string_view prefix, const nlohmann::json& value,
                            std::vector<std::pair<std::string, nlohmann::json>>& out);
// A value as the preview shows it, at most 120 characters (the last an ellipsis when cut).
std::string setting_value_text(const nlohmann::json& value);
// Every imported leaf whose value differs from the current one, section by section.
std::vector<SettingChange> setting_changes(const Config& current, const Config& imported);
// The preview answer: "source", "appVersion", "exportedAt", "sections", "changes", "notices".
nlohmann::ordered_json import_preview_value(const ImportResult& result,
                                            const std::vector<SettingChange>& changes);

}  // namespace zv::core
