#pragma once
// The viewer's registration with the desktop, per user and without elevation: the file-type
// registration (the program offered for the nine image types) and the edit verb ("Edit with
// Zarvelle", which starts the program with "--edit" and the file). Each is kept twice: as values
// in the registry store, which is what the states are read from, and as what the freedesktop
// desktop reads, a desktop entry in "$XDG_DATA_HOME/applications" naming the image MIME types.
// The user's default choices live in "$XDG_CONFIG_HOME/mimeapps.list"; registering never sets
// them, only the explicit default-apps request does.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"
#include "zv-core/error.h"
#include "zv-core/image_types.h"

namespace zv::app {

// The image types, in this order; their count is what the status reports as "totalTypes".
inline constexpr const auto& kImageTypes = core::kViewerImageExtensions;
inline constexpr std::size_t kImageTypeCount = std::size(kImageTypes);

inline constexpr std::string_view kProgId = "Zarvelle.Image";
inline constexpr std::string_view kAppEntryName = "zarvelle.exe";
inline constexpr std::string_view kAppName = "Zarvelle";
inline constexpr std::string_view kCapabilitiesKey = "Software\\Zarvelle\\Capabilities";
inline constexpr std::string_view kRegisteredAppsKey = "Software\\RegisteredApplications";
inline constexpr std::string_view kEditVerbKey =
    "Software\\Classes\\SystemFileAssociations\\image\\shell\\Zarvelle.Edit";
// The desktop entries, by their desktop file ids.
inline constexpr std::string_view kViewerDesktopId = "zarvelle-viewer.desktop";
inline constexpr std::string_view kEditDesktopId = "zarvelle-edit.desktop";

// The MIME type of an image type of the table.
std::string_view image_mime_type(std::string_view type);

// One value to write: empty name for the key's default value; no data for a value without data.
struct RegEntry {
    std::string key;
    std::string name;
    std::optional<std::string> data;
    bool operator==(const RegEntry&) const = default;
};

enum class RegState : std::uint8_t { Off, Stale, On };
std::string_view reg_state_name(RegState state);  // "off", "stale", "on"

// The 39 values of the file-type registration and the 4 of the edit verb, in writing order.
std::vector<RegEntry> file_type_entries(const std::filesystem::path& exe,
                                        std::string_view display_name,
                                        std::string_view description);
std::vector<RegEntry> edit_verb_entries(const std::filesystem::path& exe,
                                        std::string_view verb_text);

// Where the desktop's side of the registration lives.
struct DesktopDirs {
    std::filesystem::path applications;  // "$XDG_DATA_HOME/applications"
    std::filesystem::path mimeapps;      // "$XDG_CONFIG_HOME/mimeapps.list"
};

// The desktop entries' texts.
// The launcher the desktop's application menu shows (installed as "zarvelle.desktop").
inline constexpr std::string_view kLauncherDesktopId = "zarvelle.desktop";
std::string launcher_desktop_entry(const std::filesystem::path& exe);
// An entry's Icon for the program at `exe`: the icon theme's name when the icon is installed
// under the program's prefix (<prefix>/bin/zarvelle beside <prefix>/share/icons/hicolor), the
// file the build rendered beside a program run from its build folder, else the name.
std::string desktop_entry_icon(const std::filesystem::path& exe);
std::string viewer_desktop_entry(const std::filesystem::path& exe, std::string_view display_name,
                                 std::string_view description);
std::string edit_desktop_entry(const std::filesystem::path& exe, std::string_view verb_text);
// A desktop entry's Exec argument for a path: quoted, with the characters the quoting rules
// name escaped, then escaped again as the entry's string value.
std::string desktop_exec_quote(std::string_view arg);

// The registrations. Writing stops at the first failed value ("RegSetKeyValueW {key} failed
// ({code})") and then writes no desktop entry; removal is best effort and only logs. Removing
// the file-type registration also takes the viewer out of the user's choices in mimeapps.list.
core::Status register_file_types(platform::Registry& registry, const DesktopDirs& dirs,
                                 const std::filesystem::path& exe, std::string_view display_name,
                                 std::string_view description);
void unregister_file_types(platform::Registry& registry, const DesktopDirs& dirs);
core::Status register_edit_verb(platform::Registry& registry, const DesktopDirs& dirs,
                                const std::filesystem::path& exe, std::string_view verb_text);
void unregister_edit_verb(platform::Registry& registry, const DesktopDirs& dirs);

RegState viewer_registration_state(platform::Registry& registry, const std::filesystem::path& exe);
RegState edit_verb_state(platform::Registry& registry, const std::filesystem::path& exe);

// How many of the nine image types open with the program by the user's choice: the first
// desktop id of the type's MIME type under "[Default Applications]" names the program.
std::uint32_t count_default_types(const std::filesystem::path& mimeapps);
// Takes the viewer's desktop id out of every line of the default and added associations in
// mimeapps.list, dropping a line that named nothing else and keeping every other line; the file
// is only rewritten when it named the viewer.
core::Status forget_default_viewer(const std::filesystem::path& mimeapps);
// Makes the viewer the default for the nine types' MIME types in mimeapps.list, keeping every
// other line; written through a temporary file, flushed, then renamed.
core::Status set_default_viewer(const std::filesystem::path& mimeapps);

}  // namespace zv::app
