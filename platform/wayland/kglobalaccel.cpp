/*
 * Binds hotkeys through KDE's shortcut service, one action at a time, and turns its
 * globalShortcutPressed signal into presses. For each entry bind_one translates the key with
 * qt_key, registers the action, sets its key and reads the answer to see whether the key was
 * really given. An action whose key was held elsewhere is kept in m_actions as well, because
 * forget needs its name and description to unregister it. m_mutex guards that list and is not held
 * during the blocking D-Bus calls.
 */
#include "platform/wayland/kglobalaccel.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include <algorithm>
#include <array>

#include "platform/wayland/log.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::platform::wayland {

namespace {

constexpr char kPath[] = "/kglobalaccel";
constexpr char kInterface[] = "org.kde.KGlobalAccel";
constexpr char kComponentInterface[] = "org.kde.kglobalaccel.Component";
constexpr char kComponent[] = "zarvelle";
constexpr char kComponentFriendly[] = "Zarvelle";
// setShortcut's flags: set the given keys as the present ones (2), without loading the keys the
// service kept from an earlier run (4).
constexpr std::uint32_t kSetPresentNoAutoloading = 2 | 4;

// Qt packs a combination into one number: these bits lie above the key codes used here, so they
// can be joined with OR without touching the key.
constexpr std::int32_t kQtShift = 0x02000000, kQtCtrl = 0x04000000, kQtAlt = 0x08000000,
                       kQtMeta = 0x10000000, kQtKeypad = 0x20000000;

// The keypad bit is part of the value where it is needed. The minus keys 0xBD and 0x6D both map to
// 0x2D, and only that bit tells them apart.
struct QtKey {
    KeyCode key;
    std::int32_t qt;
};
// Qt's numbers of the engine's named keys; letters, digits, F1-F24 and the pad digits are
// computed.
constexpr std::array<QtKey, 34> kQtKeys = {{
    {0x2C, 0x01000009},
    {0x13, 0x01000008},
    {0x91, 0x01000026},
    {0x2D, 0x01000006},
    {0x2E, 0x01000007},
    {0x24, 0x01000010},
    {0x23, 0x01000011},
    {0x21, 0x01000016},
    {0x22, 0x01000017},
    {0x1B, 0x01000000},
    {0x09, 0x01000001},
    {0x08, 0x01000003},
    {0x0D, 0x01000004},
    {0x25, 0x01000012},
    {0x26, 0x01000013},
    {0x27, 0x01000014},
    {0x28, 0x01000015},
    {0x20, 0x20},
    {0xC0, 0x60},
    {0xBD, 0x2D},
    {0xBB, 0x3D},
    {0xDB, 0x5B},
    {0xDD, 0x5D},
    {0xDC, 0x5C},
    {0xBA, 0x3B},
    {0xDE, 0x27},
    {0xBC, 0x2C},
    {0xBE, 0x2E},
    {0xBF, 0x2F},
    {0x6A, kQtKeypad | 0x2A},
    {0x6B, kQtKeypad | 0x2B},
    {0x6D, kQtKeypad | 0x2D},
    {0x6E, kQtKeypad | 0x2E},
    {0x6F, kQtKeypad | 0x2F},
}};

// The service knows an action by these four strings: the component, the action, and the readable
// name of each. The variant copies them and is floating, so the g_variant_new call it is passed to
// takes it over.
GVariant* action_id(const std::string& name, const std::string& description) {
    const gchar* parts[] = {kComponent, name.c_str(), kComponentFriendly, description.c_str(),
                            nullptr};
    return g_variant_new_strv(parts, -1);
}

// Takes over the error and frees it, so the message is copied first and the caller must not use
// the error again.
std::string error_text(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

// A call to the service; the reply (owned) or an error with the bus's text.
core::Result<GVariant*> call(GDBusConnection* bus, const char* method, GVariant* parameters,
                             const GVariantType* reply) {
    GError* error = nullptr;
    // Blocks the calling thread for up to 10 seconds. The bus is told not to start the service for
    // this call, so a service that is gone gives an error. A reply that does not match the given
    // type is an error as well, and a null type accepts any reply.
    GVariant* out =
        g_dbus_connection_call_sync(bus, kKGlobalAccelName, kPath, kInterface, method, parameters,
                                    reply, G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, &error);
    if (!out) return core::fail_text(fmt::format("{}: {}", method, error_text(error)));
    return out;
}

}  // namespace

// Ctrl and Shift with 'A' give 0x04000000 | 0x02000000 | 0x41 = 0x06000041. 0x74 (F5) gives
// 0x01000034, and the pad digit 0x65 gives 0x20000035, the character '5' with the keypad bit.
std::optional<std::int32_t> qt_key(std::uint32_t modifiers, KeyCode key) {
    std::int32_t code = 0;
    if ((key >= 'A' && key <= 'Z') || (key >= '0' && key <= '9')) {
        code = static_cast<std::int32_t>(key);
    } else if (key >= 0x70 && key <= 0x87) {
        code = 0x01000030 + static_cast<std::int32_t>(key - 0x70);
    } else if (key >= 0x60 && key <= 0x69) {
        code = kQtKeypad | static_cast<std::int32_t>('0' + (key - 0x60));
    } else {
        const auto it = std::find_if(kQtKeys.begin(), kQtKeys.end(),
                                     [&](const QtKey& k) { return k.key == key; });
        if (it == kQtKeys.end()) return std::nullopt;
        code = it->qt;
    }
    if (modifiers & kModShift) code |= kQtShift;
    if (modifiers & kModCtrl) code |= kQtCtrl;
    if (modifiers & kModAlt) code |= kQtAlt;
    if (modifiers & kModWin) code |= kQtMeta;
    return code;
}

core::Result<std::unique_ptr<KGlobalAccelClient>> KGlobalAccelClient::connect() {
    // The handler is made before the bus exists, so it holds a shared cell that is filled at the
    // end of connect. While the cell is null a press is dropped.
    auto bus_cell = std::make_shared<ShortcutBus*>(nullptr);
    auto lock = std::make_shared<std::mutex>();
    std::vector<SignalWatch> watches;
    watches.push_back(SignalWatch{kComponentInterface, "globalShortcutPressed",
                                  [bus_cell, lock](GVariant* p) {
                                      if (!g_variant_is_of_type(p, G_VARIANT_TYPE("(ssx)"))) return;
                                      const gchar* component = nullptr;
                                      const gchar* action = nullptr;
                                      g_variant_get(p, "(&s&sx)", &component, &action, nullptr);
                                      // The signal names the component as well as the action, so
                                      // an action of the same name in another program's component
                                      // is not taken for ours.
                                      if (std::string_view(component) != kComponent) return;
                                      std::lock_guard guard(*lock);
                                      if (*bus_cell) (*bus_cell)->press(action);
                                  },
                                  kKGlobalAccelName});
    auto bus = ShortcutBus::connect(std::move(watches));
    if (!bus) return std::unexpected(bus.error());
    // A working bus does not mean that the service is on it. Checking here makes connect fail at
    // once, where otherwise every later bind would. The cell is still null at this point, so no
    // handler is left with a pointer to the bus being destroyed.
    if (!(*bus)->name_owned(kKGlobalAccelName))
        return core::fail_text(std::string("nothing serves ") + kKGlobalAccelName);
    {
        std::lock_guard guard(*lock);
        *bus_cell = bus->get();
    }
    return std::unique_ptr<KGlobalAccelClient>(new KGlobalAccelClient(std::move(*bus)));
}

HotkeyResult KGlobalAccelClient::bind_one(EventQueue& owner, const HotkeyRegistration& r) {
    const auto key = qt_key(r.modifiers, r.key);
    if (!key) return HotkeyResult{HotkeyOutcome::Failed, kShortcutsNoKeyName, {}, {}};
    GDBusConnection* bus = m_bus->bus();
    // The action is registered before its key is set in the next call. Both calls build the same
    // id, as does forget.
    auto registered =
        call(bus, "doRegister", g_variant_new("(@as)", action_id(r.name, r.description)), nullptr);
    if (!registered) {
        core::log_warn(kLogTarget, "hotkeys: KDE's shortcut service refused {}: {}", r.name,
                       core::format_core_error(registered.error()));
        return HotkeyResult{HotkeyOutcome::Failed, kShortcutsRefused, {}, "hotkeys.desktopRefused"};
    }
    // Nothing in this reply is used, but it is owned and must be released.
    g_variant_unref(*registered);
    GVariantBuilder keys;
    g_variant_builder_init(&keys, G_VARIANT_TYPE("ai"));
    g_variant_builder_add(&keys, "i", *key);
    auto set = call(bus, "setShortcut",
                    g_variant_new("(@asaiu)", action_id(r.name, r.description), &keys,
                                  kSetPresentNoAutoloading),
                    G_VARIANT_TYPE("(ai)"));
    if (!set) {
        core::log_warn(kLogTarget, "hotkeys: KDE's shortcut service refused {}: {}", r.name,
                       core::format_core_error(set.error()));
        return HotkeyResult{HotkeyOutcome::Failed, kShortcutsRefused, {}, "hotkeys.desktopRefused"};
    }
    // The service answers with the keys the action really has. The call can succeed without our
    // key among them, so the list is searched for the exact number that was sent.
    GVariant* given = g_variant_get_child_value(*set, 0);
    bool ours = false;
    for (std::size_t i = 0; i < g_variant_n_children(given); ++i) {
        std::int32_t k = 0;
        g_variant_get_child(given, i, "i", &k);
        if (k == *key) ours = true;
    }
    g_variant_unref(given);
    g_variant_unref(*set);
    {
        std::lock_guard lock(m_mutex);
        // Any earlier record for the same owner and id is replaced, so forget finds one record,
        // with the latest name and description.
        std::erase_if(m_actions,
                      [&](const Action& a) { return a.owner == &owner && a.id == r.id; });
        m_actions.push_back(Action{&owner, r.id, r.name, r.description});
    }
    // The record above stays even in this case, so forget still unregisters the action. The bus's
    // table gets no entry, as no press is expected.
    if (!ours) {
        core::log_info(kLogTarget,
                       "hotkeys: KDE's shortcut service gave {} no key (another "
                       "program holds it)",
                       r.name);
        return HotkeyResult{HotkeyOutcome::AlreadyHeld, 0, {}, {}};
    }
    m_bus->bind(r.name, owner, r.id);
    return HotkeyResult{HotkeyOutcome::Registered, 0, {}, {}};
}

// Results are in the order of the batch, and a failed entry does not stop the ones after it. The
// calls for each entry run one after the other, so a slow service delays the whole batch.
std::vector<HotkeyResult> KGlobalAccelClient::bind(EventQueue& owner,
                                                   const std::vector<HotkeyRegistration>& batch) {
    std::vector<HotkeyResult> out;
    out.reserve(batch.size());
    for (const HotkeyRegistration& r : batch) out.push_back(bind_one(owner, r));
    return out;
}

void KGlobalAccelClient::forget(EventQueue& owner, std::uint32_t id) {
    // The table entry goes first, so a press that arrives while the service is still being asked
    // no longer reaches the owner.
    m_bus->forget(owner, id);
    std::optional<Action> gone;
    {
        std::lock_guard lock(m_mutex);
        const auto it = std::find_if(m_actions.begin(), m_actions.end(), [&](const Action& a) {
            return a.owner == &owner && a.id == id;
        });
        // An id that was never recorded, or was already forgotten, ends here without a call to the
        // service.
        if (it == m_actions.end()) return;
        // The record is copied out so that the call below can run without the lock, which would
        // otherwise hold up other binds for as long as the service takes.
        gone = *it;
        m_actions.erase(it);
    }
    auto done = call(m_bus->bus(), "unRegister",
                     g_variant_new("(@as)", action_id(gone->name, gone->description)), nullptr);
    if (done) {
        g_variant_unref(*done);
    } else {
        // A failure is only logged. The record is already gone, so forgetting the same id again
        // does not retry.
        core::log_warn(kLogTarget, "hotkeys: KDE's shortcut service kept {}: {}", gone->name,
                       core::format_core_error(done.error()));
    }
}

}  // namespace zv::platform::wayland
