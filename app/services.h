#pragma once
// The small services the program always has and several features share: the page windows and
// their events, the desktop's file manager, files on the clipboard, the monitor list and the
// writer of a picture under a chosen name. Setup builds the running program's implementations
// once (app/wiring) and hands them by reference to the features; tests hand fakes of the same
// interfaces.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "zv-core/config/config.h"
#include "zv-core/error.h"
#include "zv-desktop/window.h"

namespace zv::app {

// The page windows a capture opens and the events every page hears.
class PageWindows {
public:
    virtual ~PageWindows() = default;
    // The preview window with a query, on a monitor (the primary one when none).
    virtual void show_preview(std::string query, std::optional<std::uint64_t> monitor) const = 0;
    // The editor with a query ("capture={id}").
    virtual void open_editor(std::string query) const = 0;
    // The main window, shown again (on the window thread).
    virtual void show_main_window() const = 0;
    // An event with a JSON payload text to every page; a payload that is not JSON and the
    // emitter's error are dropped.
    virtual void emit(std::string_view name, std::string payload) const = 0;
};

// The desktop's file manager.
class FileManager {
public:
    virtual ~FileManager() = default;
    // Shows the file selected in a file manager window.
    virtual core::Status reveal(const std::filesystem::path& path) const = 0;
    // Moves the file to the trash.
    virtual core::Status move_to_trash(const std::filesystem::path& path) const = 0;
};

// Files on the clipboard as a file list and nothing else.
class FileClipboard {
public:
    virtual ~FileClipboard() = default;
    virtual core::Status copy_files(const std::vector<std::filesystem::path>& files) const = 0;
};

// The display's monitors in list order (none when no display is known).
class MonitorList {
public:
    virtual ~MonitorList() = default;
    virtual std::vector<desktop::Monitor> monitors() const = 0;
};

// The metadata written into a file saved under a chosen name.
struct SaveMetadata {
    platform::LocalTime time;
    std::uint32_t dpi = 0;  // 0 when the capture's monitor is not known
};

// Writes one picture (PNG bytes) under a path the user chose, in the format its extension names,
// with the settings' encoder options: the editor's export writer.
class ImageFileWriter {
public:
    virtual ~ImageFileWriter() = default;
    // The final path, or a message key.
    virtual std::expected<std::filesystem::path, std::string> save_image_as(
        std::string_view path, std::span<const std::uint8_t> png, std::uint32_t width,
        std::uint32_t height, const core::Config& config, const SaveMetadata& meta) const = 0;
};

}  // namespace zv::app
