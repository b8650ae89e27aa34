#pragma once
// The small services the program always has and several features share: the page windows and
// their events, the desktop's file manager, the clipboard writers, the display's layout, the pin
// windows, the writer of a picture under a chosen name and the text recognition the history and
// the workflows ask of the OCR, and the pipeline's saving and copying of one capture. Setup builds
// the running program's implementations once (app/wiring) and hands them by reference to the
// features; tests hand fakes of the same interfaces.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/message_key.h"
#include "app/state.h"
#include "platform/clock.h"
#include "platform/display.h"
#include "platform/types.h"
#include "zv-core/capture.h"
#include "zv-core/capture_mode.h"
#include "zv-core/config/config.h"
#include "zv-core/error.h"
#include "zv-core/geometry.h"
#include "zv-core/image.h"
#include "zv-desktop/clipboard.h"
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
    // Sends "preview:show" with a query to the preview window when one is open (nothing
    // otherwise), so an open card shows the capture's new state.
    virtual void update_preview(std::string query) const = 0;
    // An event with a JSON payload text to every page; a payload that is not JSON and the
    // emitter's error are dropped.
    virtual void emit(std::string_view name, std::string payload) const = 0;
    // Sends the card's picture (a PNG) of capture `id` to the card's page ahead of its card, so
    // the card shows at once when its capture comes; nothing when the card's page is not loaded.
    virtual void send_card_picture(std::uint64_t id,
                                   const std::vector<std::uint8_t>& png) const = 0;
};

// The life of the program's services, for a thread or a callback that outlives the call that set
// it going: it keeps the weak reference and locks it while it runs, so that what it refers to
// stays until it ends; once the services have gone it does nothing.
class ServiceLife {
public:
    virtual ~ServiceLife() = default;
    virtual std::weak_ptr<const void> weak() const = 0;
};

// The main window and the preview card as what steps aside for the screen (a capture, the step
// recorder) uses them.
class MainWindow {
public:
    virtual ~MainWindow() = default;
    // Hides the main window when it is visible and not minimised; true when it did.
    virtual bool hide() const = 0;
    // Shows the main window on the window thread, at `view` when one is named.
    virtual void show(std::optional<std::string> view) const = 0;
    // Closes the preview card.
    virtual void close_preview() const = 0;
};

// The capture service as commands outside a capture drive it.
class CaptureRequests {
public:
    virtual ~CaptureRequests() = default;
    // Sends a capture request; with `hide_main_first` a shown main window is hidden first.
    virtual void request(core::CaptureModeValue mode, bool hide_main_first) const = 0;
    // Rebuilds the texts and settings the native capture interface holds.
    virtual void refresh_native_texts() const = 0;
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

// The desktop's default handler of a folder, a file, a link, a "mailto:" or a "tel:" target.
class LinkOpener {
public:
    virtual ~LinkOpener() = default;
    virtual platform::OsStatus open(std::string_view target) const = 0;
};

// The user's system settings the pages are told about.
class SystemSettings {
public:
    virtual ~SystemSettings() = default;
    // The current user's "PrintScreenKeyForSnippingEnabled" value (the Windows setting that gives
    // the Print Screen key to the Snipping Tool), read at each call; none where it cannot be
    // read, as on a system without that setting.
    virtual std::optional<std::uint32_t> snipping_key_value() const = 0;
    // Whether the program is really registered to start with the session, asked of the desktop
    // at each call.
    virtual bool autostart() const = 0;
    // Whether a tray on the desktop shows the program's icon (a StatusNotifier host is on the
    // session bus), asked at each call; false on a desktop without one (GNOME as it comes).
    virtual bool tray_host() const = 0;
    // Whether the desktop tells other programs' windows, so that a click on the overlay picks
    // one; false where the compositor keeps them to itself (GNOME's Wayland session).
    virtual bool tells_windows() const = 0;
};

// The programs running on the machine.
class RunningPrograms {
public:
    virtual ~RunningPrograms() = default;
    // The executable file names of the running processes; none when the list cannot be had.
    virtual std::optional<std::vector<std::string>> process_names() const = 0;
};

// The desktop's notifications: whether one would show now, and the desktop's own settings page for
// them.
class DesktopNotifications {
public:
    virtual ~DesktopNotifications() = default;
    // Unknown where the desktop does not tell.
    virtual platform::NotificationState state() const = 0;
    // Opens the desktop's notification settings; ENOENT when it has none that is known.
    virtual platform::OsStatus open_settings() const = 0;
};

// The clipboard writers; each call replaces whatever the clipboard held, and a failure is a
// Clipboard error.
class ClipboardWriter {
public:
    virtual ~ClipboardWriter() = default;
    // Files as a file list and nothing else.
    virtual core::Status copy_files(const std::vector<std::filesystem::path>& files) const = 0;
    // A bitmap with the PNG bytes in one operation and no file list.
    virtual core::Status copy_image(std::span<const std::uint8_t> dib,
                                    std::span<const std::uint8_t> png) const = 0;
    // Unicode text.
    virtual core::Status copy_text(std::string_view text) const = 0;
    // Text with an HTML rendition of it.
    virtual core::Status copy_html(std::string_view text, std::string_view html) const = 0;
};

// The clipboard writers over a desktop clipboard.
class DesktopClipboard final : public ClipboardWriter {
public:
    explicit DesktopClipboard(desktop::ClipboardAccess access) : m_access(access) {}
    core::Status copy_files(const std::vector<std::filesystem::path>& files) const override;
    core::Status copy_image(std::span<const std::uint8_t> dib,
                            std::span<const std::uint8_t> png) const override;
    core::Status copy_text(std::string_view text) const override;
    core::Status copy_html(std::string_view text, std::string_view html) const override;

private:
    desktop::ClipboardAccess m_access;
};

// The display's monitors in list order (none when no display is known), the virtual screen they
// make up and the cursor on it.
class DisplayLayout {
public:
    virtual ~DisplayLayout() = default;
    virtual std::vector<desktop::Monitor> monitors() const = 0;
    virtual core::Rect virtual_screen() const = 0;
    virtual core::Point cursor() const = 0;
};

// Opens a pin window showing the picture at its own size with its top-left corner at (x, y).
struct PinOpenRequest {
    std::vector<std::uint8_t> pixels;  // blue, green, red, alpha
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    double zoom = 1.0;
    std::uint8_t opacity = 255;
    std::int32_t rotation = 0;
    bool flip_h = false;
    bool flip_v = false;
    bool locked = false;
    bool click_through = false;
};

// The tray's menu as the features see it: something it shows (the interval run's stop entry)
// changed, and the tray builds the menu again on the main thread. Any thread.
class TrayMenu {
public:
    virtual ~TrayMenu() = default;
    virtual void changed() const = 0;
};

// The pin windows: the pin service started on first use, and pins opened in it.
class PinWindows {
public:
    virtual ~PinWindows() = default;
    // Starts the pin service (`start_pin_service` with `pin_menu_texts`).
    virtual core::Result<PinServiceHandle> start(AppState& state) const = 0;
    // Hands an open request to the running pin service (`show_pin`).
    virtual void show(PinServiceHandle& pins, PinOpenRequest request) const = 0;
    // The pin windows open in the running pin service; called under the state's pin lock.
    virtual std::uint64_t open_count(const PinServiceHandle& pins) const = 0;
};

// The text of history items for the bug report: text recognition and the error codes in a text.
class HistoryText {
public:
    virtual ~HistoryText() = default;
    // Text recognition of a history item, stored with it; its text or a message key.
    virtual KeyResult<std::string> load_or_run_ocr(std::int64_t id) const = 0;
    // The error codes found in a text, in the order found.
    virtual std::vector<std::string> find_codes(std::string_view text) const = 0;
};

// Text recognition of a capture's image (`ocr_capture_to_history`), kept with the capture and
// its history item.
class CaptureTextRecognition {
public:
    virtual ~CaptureTextRecognition() = default;
    // The result kept with the capture, or a message key ("ocr.noLanguage", "ocr.failed").
    virtual KeyResult<std::shared_ptr<const OcrResult>> recognise(
        AppState& state, StoredCapture& capture, const core::Image& image) const = 0;
};

// Text recognition of a picture kept nowhere (a pin's Copy text).
class TextReader {
public:
    virtual ~TextReader() = default;
    // The recognised text, or a message key ("ocr.noLanguage", "ocr.failed").
    virtual KeyResult<OcrResult> read(const core::Image& image) const = 0;
};

// The post-capture pipeline as the roads that bring a capture from outside the capture service
// hand it over (the interval capture, the phone's photos): saved, copied, recorded and shown as
// the settings say.
class CapturePipeline {
public:
    virtual ~CapturePipeline() = default;
    // The capture as the recent captures keep it, or the encoder's error (nothing else done).
    virtual core::Result<std::shared_ptr<StoredCapture>> postprocess(
        core::CapturedImage image) const = 0;
};

// A pin of the picture at its own size with its top-left corner at (x, y).
PinOpenRequest pin_request(const core::Image& image, std::int32_t x, std::int32_t y);

// Opens the pin in the state's pin service, starting the service first when none runs (under the
// state's pin lock); the start's failure means no pin opened.
core::Status open_pin_window(AppState& state, const PinWindows& pins, PinOpenRequest request);

// Saving and copying one capture as the post-capture pipeline does them.
class CaptureSaving {
public:
    virtual ~CaptureSaving() = default;
    // Makes sure the capture is saved under the configured naming: with `check_file` a saved path
    // whose file is gone is saved anew. Holds the capture's file lock. Answers the path.
    virtual core::Result<std::filesystem::path> save(const core::Config& config,
                                                     StoredCapture& capture,
                                                     bool check_file) const = 0;
    // The PNG with the watermark for saving (on_copy false) or copying drawn on it, or none.
    virtual std::optional<std::vector<std::uint8_t>> watermarked(
        const core::Config& config, bool on_copy, std::span<const std::uint8_t> png) const = 0;
    // Puts the capture on the clipboard as the clipboard setting says; sets its copied flag.
    virtual core::Status copy(const core::Config& config, StoredCapture& capture) const = 0;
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
    virtual KeyResult<std::filesystem::path> save_image_as(
        std::string_view path, std::span<const std::uint8_t> png, std::uint32_t width,
        std::uint32_t height, const core::Config& config, const SaveMetadata& meta) const = 0;
};

}  // namespace zv::app
