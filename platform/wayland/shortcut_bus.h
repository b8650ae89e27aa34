#pragma once
// What the two clients of a desktop's global shortcuts share (the GlobalShortcuts portal and KDE's
// shortcut service): a connection of their own to the session bus, whose signals are heard on one
// thread ("zv-shortcuts") that runs for the client's life, and the table of the combinations bound
// now, which turns the desktop's word for a press back into the owner's queue and hotkey id.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/event_queue.h"
#include "zv-core/error.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GVariant GVariant;

namespace zv::platform::wayland {

// The codes of a Failed registration (beside the message key the user reads): the desktop refused
// or bound nothing, or the key has no name the desktop's shortcut syntax knows.
inline constexpr std::uint32_t kShortcutsRefused = 2;
inline constexpr std::uint32_t kShortcutsNoKeyName = 3;

// A signal the client hears on any path, sent only by `sender` (the bus name of the service that
// holds the shortcuts, well-known or unique; the bus follows a well-known name to its owner): its
// handler runs on "zv-shortcuts" with the signal's parameters (borrowed).
struct SignalWatch {
    std::string interface;
    std::string member;
    std::function<void(GVariant* parameters)> handler;
    std::string sender;
};

class ShortcutBus {
public:
    // Connects to the session bus and starts hearing `watches`; fails with a description when
    // there is no bus.
    static core::Result<std::unique_ptr<ShortcutBus>> connect(std::vector<SignalWatch> watches);
    ~ShortcutBus();
    ShortcutBus(const ShortcutBus&) = delete;
    ShortcutBus& operator=(const ShortcutBus&) = delete;

    GDBusConnection* bus() const { return m_bus; }
    // Whether a bus name has an owner now.
    bool name_owned(std::string_view name);

    // ---- the table of bound combinations -----------------------------------------------------
    // Binds `name` to `id` of `owner` (replacing what `name` had).
    void bind(std::string name, EventQueue& owner, std::uint32_t id);
    // Forgets the owner's binding of `id`; a press of it is then dropped.
    void forget(EventQueue& owner, std::uint32_t id);
    // Posts a press of `name` to its owner as a hotkey event; false when nothing holds the name.
    bool press(std::string_view name);
    // The hotkey id `name` is bound to; none when nothing holds the name.
    std::optional<std::uint32_t> id_of(std::string_view name);

private:
    ShortcutBus(GDBusConnection* bus, std::vector<SignalWatch> watches);

    struct Bound {
        std::string name;
        EventQueue* owner;
        std::uint32_t id;
    };

    GDBusConnection* m_bus = nullptr;
    GMainContext* m_context = nullptr;
    std::atomic<bool> m_stop{false};
    std::vector<SignalWatch> m_watches;
    std::vector<unsigned> m_subscriptions;
    std::thread m_thread;
    std::mutex m_mutex;  // m_bound; held while a press is posted, so a forgotten owner is safe
    std::vector<Bound> m_bound;
};

}  // namespace zv::platform::wayland
