#pragma once
// File names from templates, and files reserved under them without ever overwriting one.
//
// A template such as "Screenshot_{yyyy}{MM}{dd}_{HH}{mm}{ss}" is expanded with the facts of one
// capture and sanitised into a name every file system we save to accepts. `unique_path` then
// reserves a file of that name in a folder: the exclusive create itself is the reservation, so
// savers racing for one name never share a file. Paths are POSIX absolute paths on this build.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "zv-core/civil_time.h"
#include "zv-core/error.h"

namespace zv::core {

// A stem keeps at most this many characters (Unicode scalar values) before its conflict
// suffix and extension.
inline constexpr std::size_t kMaxNameChars = 150;
// ... and at most this many UTF-8 bytes, so that stem, suffix and extension stay within the
// 255-byte name limit of POSIX file systems.
inline constexpr std::size_t kMaxNameBytes = 200;
// The counter suffix runs from 1 to this.
inline constexpr unsigned kMaxConflictCounter = 9999;
// The name used when nothing usable is left.
inline constexpr std::string_view kFallbackName = "Screenshot";

// The facts a template is expanded with.
struct NameContext {
    std::string mode;                // inserted unchanged by {mode}
    std::optional<std::string> app;  // a process name or a path to one
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    CivilTime time;  // the local time of the capture
};

// The expanded and sanitised stem (without extension). Never fails.
std::string expand_file_name(std::string_view pattern, const NameContext& ctx);

// The value of {app}: "Screen" without an app, else the last path component without ".exe" /
// ".EXE", "App" when nothing is left, with its first character upper-cased by the full Unicode
// rules.
std::string app_display_name(const std::optional<std::string>& app);

// A stem that is safe as a file name on every file system we save to. Never fails, never empty.
std::string sanitize_file_name(std::string_view name);

// A character no file name may hold on one of the file systems we save to: the controls and
// " * / : < > ? \ |.
bool is_forbidden_name_char(char32_t c);

// A file opened for writing by this process; closed when destroyed.
class NewFile {
public:
    NewFile() = default;
    explicit NewFile(int fd) : m_fd(fd) {}
    NewFile(NewFile&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    NewFile& operator=(NewFile&& other) noexcept;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile() { close(); }

    bool is_open() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    // Writes every byte, retrying short writes.
    std::error_code write_all(std::span<const std::uint8_t> bytes);
    // Flushes the file's data to the disk.
    std::error_code sync();
    // Closes the file; the close error, if any.
    std::error_code close();

private:
    int m_fd = -1;
};

// A newly created file and its full path.
struct ReservedFile {
    std::filesystem::path path;
    NewFile file;
};

// Creates `folder`/`name`.`extension` with create-new semantics; the error is
// std::errc::file_exists when the name is taken.
std::expected<ReservedFile, std::error_code> create_new_file(const std::filesystem::path& folder,
                                                             std::string_view name,
                                                             std::string_view extension);

// Reserves a new file named after `stem` in `folder` (created with its parents when missing):
// the stem itself, else with the timestamp flag the stem and "_" and the millisecond ("_042"),
// else the base and "_1" ... "_9999". Leading dots of `extension` are ignored. Fails only with
// a Save error.
Result<ReservedFile> unique_path(const std::filesystem::path& folder, std::string_view stem,
                                 std::string_view extension, bool timestamp,
                                 std::uint16_t millisecond);

// Reserves a file as `unique_path` does, writes all `bytes` and flushes them to the disk. A file
// whose write failed is deleted. Answers the final path, or a Save error.
Result<std::filesystem::path> write_unique_file(const std::filesystem::path& folder,
                                                std::string_view stem, std::string_view extension,
                                                std::span<const std::uint8_t> bytes, bool timestamp,
                                                std::uint16_t millisecond);

// Whether a path is free of control characters, device-namespace prefixes and stray colons.
bool is_clean_path(std::string_view path);

// A path the user typed, when it is absolute and clean and, unless `allow_network`, not a
// network path (two leading slashes of either kind).
std::optional<std::string> checked_local_path(std::string_view path, bool allow_network);

// The path to write a user-chosen export to: unchanged when it already ends in `extension`
// (ASCII case ignored), else the name with the extension appended and, when that exists, the
// first free "_1" ... "_9999" variant. Nothing for a path that is not absolute and clean.
std::optional<std::string> ensure_export_path(std::string_view path, std::string_view extension);

// The sample name the settings page shows: `pattern` expanded with the time of `now` (its time
// fields are read), mode "region", app "chrome.exe", 1280 x 720, and ".png".
std::string preview_file_name(std::string_view pattern, const NameContext& now);

}  // namespace zv::core
