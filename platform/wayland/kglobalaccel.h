#pragma once
// Global hotkeys through KDE Plasma's shortcut service (org.kde.kglobalaccel, served by kwin), as
// KDE's own programs register theirs: each hotkey an action of the component "zarvelle" with its
// description, its combination set as the present shortcut, and each globalShortcutPressed of
// the component posted to its owner's queue as a press. A combination another program holds comes
// back unset, and is reported as held.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/hotkeys.h"
#include "platform/wayland/shortcut_bus.h"

namespace zv::platform::wayland {

inline constexpr char kKGlobalAccelName[] = "org.kde.kglobalaccel";

// The combination as the service writes a key: Qt's key number with its modifier bits; absent
// for a key that has no number here.
std::optional<std::int32_t> qt_key(std::uint32_t modifiers, KeyCode key);

class KGlobalAccelClient {
public:
    // Connects and starts hearing the component's presses; fails with a description when there is
    // no bus or nothing serves the shortcut service.
    static core::Result<std::unique_ptr<KGlobalAccelClient>> connect();

    std::vector<HotkeyResult> bind(EventQueue& owner, const std::vector<HotkeyRegistration>& batch);
    // Gives the action's key back to the desktop.
    void forget(EventQueue& owner, std::uint32_t id);

private:
    explicit KGlobalAccelClient(std::unique_ptr<ShortcutBus> bus) : m_bus(std::move(bus)) {}
    HotkeyResult bind_one(EventQueue& owner, const HotkeyRegistration& r);

    struct Action {
        EventQueue* owner;
        std::uint32_t id;
        std::string name;
        std::string description;
    };

    std::unique_ptr<ShortcutBus> m_bus;
    std::mutex m_mutex;
    std::vector<Action> m_actions;
};

}  // namespace zv::platform::wayland
