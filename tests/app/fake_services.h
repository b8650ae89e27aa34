#pragma once
// Fakes of the program's small services for the features that only read or use part of them.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/services.h"

namespace zv::app {

// The monitors of `list` (none unless set), the virtual screen `screen` and the cursor at
// `pointer`.
struct ListedDisplay final : DisplayLayout {
    std::vector<desktop::Monitor> list;
    core::Rect screen;
    core::Point pointer;

    std::vector<desktop::Monitor> monitors() const override { return list; }
    core::Rect virtual_screen() const override { return screen; }
    core::Point cursor() const override { return pointer; }
};

// A clipboard for file lists only: a picture or text put there fails the test.
struct FileListClipboard : ClipboardWriter {
    core::Status copy_image(std::span<const std::uint8_t>,
                            std::span<const std::uint8_t>) const override {
        ADD_FAILURE() << "a picture was copied";
        return {};
    }
    core::Status copy_text(std::string_view) const override {
        ADD_FAILURE() << "text was copied";
        return {};
    }
    core::Status copy_html(std::string_view, std::string_view) const override {
        ADD_FAILURE() << "HTML was copied";
        return {};
    }
};

// System settings as a test sets them: no snipping-key setting and no autostart entry unless set,
// a tray host and windows the desktop tells unless unset.
struct FixedSystemSettings : SystemSettings {
    std::optional<std::uint32_t> snipping;
    bool starts = false;
    bool tray = true;
    bool windows = true;
    std::optional<std::uint32_t> snipping_key_value() const override { return snipping; }
    bool autostart() const override { return starts; }
    bool tray_host() const override { return tray; }
    bool tells_windows() const override { return windows; }
};

// Pin windows nothing opens: a start or a shown pin fails the test; `open` are counted as open in
// a running pin service.
struct UnusedPins : PinWindows {
    std::uint64_t open = 0;
    core::Result<PinServiceHandle> start(AppState&) const override {
        ADD_FAILURE() << "the pin service was started";
        return core::fail(core::CoreError::other("no pins here"));
    }
    void show(PinServiceHandle&, PinOpenRequest) const override { ADD_FAILURE() << "a pin opened"; }
    std::uint64_t open_count(const PinServiceHandle&) const override { return open; }
};

// A link handler that keeps the targets it opened, from any thread, or fails each with `fail_code`.
struct RecordedLinks : LinkOpener {
    std::optional<std::uint32_t> fail_code;
    std::vector<std::string> opened() const {
        std::lock_guard guard(m_lock);
        return m_opened;
    }
    platform::OsStatus open(std::string_view target) const override {
        if (fail_code) return platform::os_fail(*fail_code);
        std::lock_guard guard(m_lock);
        m_opened.emplace_back(target);
        return {};
    }

private:
    mutable std::mutex m_lock;
    mutable std::vector<std::string> m_opened;
};

// Pages that keep the events sent to them, from any thread; a window opened fails the test.
struct RecordedPages : PageWindows {
    // The events so far, name and payload text, in the order sent.
    std::vector<std::pair<std::string, std::string>> sent() const {
        std::lock_guard guard(m_lock);
        return m_events;
    }
    void clear() {
        std::lock_guard guard(m_lock);
        m_events.clear();
    }
    void emit(std::string_view name, std::string payload) const override {
        std::lock_guard guard(m_lock);
        m_events.emplace_back(std::string(name), std::move(payload));
    }
    void show_preview(std::string, std::optional<std::uint64_t>) const override {
        ADD_FAILURE() << "the preview was opened";
    }
    void open_editor(std::string) const override { ADD_FAILURE() << "the editor was opened"; }
    void show_main_window() const override { ADD_FAILURE() << "the main window was shown"; }
    void update_preview(std::string) const override { ADD_FAILURE() << "the preview was told"; }
    // A card's picture sent ahead reaches no card here.
    void send_card_picture(std::uint64_t, const std::vector<std::uint8_t>&) const override {}

private:
    mutable std::mutex m_lock;
    mutable std::vector<std::pair<std::string, std::string>> m_events;
};

// A tray menu that counts what it was told; `wait_changes` waits (60 s at most) until it was told
// `n` times and answers the count.
struct CountedTrayMenu final : TrayMenu {
    void changed() const override {
        std::lock_guard lock(m_lock);
        ++m_changes;
        m_told.notify_all();
    }
    int wait_changes(int n) const {
        std::unique_lock lock(m_lock);
        m_told.wait_for(lock, std::chrono::seconds(60), [&] { return m_changes >= n; });
        return m_changes;
    }

private:
    mutable std::mutex m_lock;
    mutable std::condition_variable m_told;
    mutable int m_changes = 0;
};

}  // namespace zv::app
