/*
 * Binds the program's hotkeys through a portal session and turns the portal's signals back into
 * presses. connect sets up two signal handlers that share one Hearing with the client. bind
 * creates the session on first use, sends the batch in one BindShortcuts and enters the names the
 * desktop confirmed in the bus's table. A later Activated is checked against the session and
 * handed to that table, and ShortcutsChanged goes to the registered callback. The client's own
 * mutex covers bind and the cached session, while Hearing's mutex covers what the handlers read.
 */
#include "platform/wayland/global_shortcuts.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <utility>

#include "platform/wayland/log.h"
#include "platform/wayland/portal.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::platform::wayland {

namespace {

constexpr char kInterface[] = "org.freedesktop.portal.GlobalShortcuts";
// Only the portal's own signals are heard: another client of the bus could send an Activated
// or a ShortcutsChanged on our session's path as well.
constexpr char kPortalBusName[] = "org.freedesktop.portal.Desktop";

struct KeyName {
    KeyCode key;
    const char* name;
};
// The keysym names of the engine's named keys; letters, digits, F1-F24 and the numeric pad digits
// are computed.
constexpr std::array<KeyName, 34> kKeyNames = {{
    {0x2C, "Print"},     {0x13, "Pause"},       {0x91, "Scroll_Lock"}, {0x2D, "Insert"},
    {0x2E, "Delete"},    {0x24, "Home"},        {0x23, "End"},         {0x21, "Page_Up"},
    {0x22, "Page_Down"}, {0x6A, "KP_Multiply"}, {0x6D, "KP_Subtract"}, {0x6F, "KP_Divide"},
    {0x20, "space"},     {0x09, "Tab"},         {0x0D, "Return"},      {0x08, "BackSpace"},
    {0x1B, "Escape"},    {0x26, "Up"},          {0x28, "Down"},        {0x25, "Left"},
    {0x27, "Right"},     {0x6B, "KP_Add"},      {0x6E, "KP_Decimal"},  {0xC0, "grave"},
    {0xBD, "minus"},     {0xBB, "equal"},       {0xDB, "bracketleft"}, {0xDD, "bracketright"},
    {0xDC, "backslash"}, {0xBA, "semicolon"},   {0xDE, "apostrophe"},  {0xBC, "comma"},
    {0xBE, "period"},    {0xBF, "slash"},
}};

// The ranges are tried before the table: 'A' gives "a", 0x70 gives "F1", 0x87 gives "F24" and 0x69
// gives "KP_9". Letters come out in lower case because the upper case keysym is a different one,
// which Shift produces.
std::optional<std::string> keysym_name(KeyCode key) {
    if (key >= 'A' && key <= 'Z') return std::string(1, static_cast<char>(key - 'A' + 'a'));
    if (key >= '0' && key <= '9') return std::string(1, static_cast<char>(key));
    if (key >= 0x70 && key <= 0x87) return fmt::format("F{}", key - 0x70 + 1);
    if (key >= 0x60 && key <= 0x69) return fmt::format("KP_{}", key - 0x60);
    for (const KeyName& k : kKeyNames)
        if (k.key == key) return std::string(k.name);
    return std::nullopt;
}

// The shortcuts of an a(sa{sv}) list by id: the trigger the desktop shows for each.
std::vector<std::pair<std::string, std::string>> triggers_of(GVariant* list) {
    std::vector<std::pair<std::string, std::string>> out;
    // The type is checked first because the iteration below reads each child with a fixed format.
    // A null list or one of another type gives an empty result, the same as a list without
    // entries.
    if (!list || !g_variant_is_of_type(list, G_VARIANT_TYPE("a(sa{sv})"))) return out;
    GVariantIter iter;
    g_variant_iter_init(&iter, list);
    const gchar* id = nullptr;
    GVariant* props = nullptr;
    // id is borrowed from the list and is copied below, so the result outlives the list. props is
    // a new reference on each round and has to be released in the loop.
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &props)) {
        const gchar* trigger = nullptr;
        std::string text;
        if (g_variant_lookup(props, "trigger_description", "&s", &trigger) && trigger)
            text = trigger;
        // A shortcut without a trigger description is still listed, with an empty text. bind
        // relies on this to tell a shortcut that is bound but has no named trigger from one that
        // is not bound.
        out.emplace_back(id, std::move(text));
        g_variant_unref(props);
    }
    return out;
}

// The words of a portal's answer code for the log.
std::string answer_text(std::uint32_t code) {
    switch (code) {
        case 0:
            return "0 (done)";
        case 1:
            return "1 (cancelled by the user)";
        default:
            return fmt::format("{} (refused)", code);
    }
}

}  // namespace

// The modifiers are appended in a fixed order whatever bits are set, so a combination has one
// spelling: Alt and Shift with 0x70 give "ALT+SHIFT+F1". Without modifiers the key's name stands
// alone.
std::optional<std::string> portal_trigger(std::uint32_t modifiers, KeyCode key) {
    auto name = keysym_name(key);
    if (!name) return std::nullopt;
    std::string out;
    if (modifiers & kModCtrl) out += "CTRL+";
    if (modifiers & kModAlt) out += "ALT+";
    if (modifiers & kModShift) out += "SHIFT+";
    if (modifiers & kModWin) out += "LOGO+";
    return out + *name;
}

core::Result<std::unique_ptr<GlobalShortcutsClient>> GlobalShortcutsClient::connect() {
    // The handlers have to exist before the bus that calls them, so they capture this shared
    // record and the bus pointer is filled in at the end of connect. Until then they find a null
    // bus and drop the signal.
    auto hearing = std::make_shared<Hearing>();
    std::vector<SignalWatch> watches;
    watches.push_back(SignalWatch{
        kInterface, "Activated",
        [hearing](GVariant* parameters) {
            // g_variant_get demands a value that matches its format, so a signal of another shape
            // is dropped before it is unpacked. The two strings then point into the parameters and
            // are used only within this call.
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
            const gchar* session = nullptr;
            const gchar* id = nullptr;
            g_variant_get(parameters, "(&o&st@a{sv})", &session, &id, nullptr, nullptr);
            std::lock_guard lock(hearing->mutex);
            // The portal names the session in the signal, and a press for a session other than
            // ours is ignored.
            if (!hearing->bus || hearing->session != session) return;
            if (!hearing->bus->press(id)) {
                core::log_info(kLogTarget, "hotkeys: the portal pressed {}, which is not bound",
                               id);
            }
        },
        kPortalBusName});
    // The user bound shortcuts anew in the desktop's settings: the pages and the tray show the
    // new triggers; nothing is bound again (the desktop holds them).
    watches.push_back(SignalWatch{
        kInterface, "ShortcutsChanged",
        [hearing](GVariant* parameters) {
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa(sa{sv}))"))) return;
            const gchar* session = nullptr;
            GVariant* list = nullptr;
            g_variant_get(parameters, "(&o@a(sa{sv}))", &session, &list);
            // triggers_of copies its strings, so the list can be released right after it and
            // before the lock is taken.
            const auto triggers = triggers_of(list);
            g_variant_unref(list);
            std::vector<std::pair<std::uint32_t, std::string>> changed;
            // The callback and the changes are copied out under the lock, and the callback runs
            // after the lock is released. Called under it, a callback that came back to
            // on_trigger_changed would lock the same mutex twice, and presses would wait for it.
            Hotkeys::TriggerChanged tell;
            {
                std::lock_guard lock(hearing->mutex);
                if (!hearing->bus || hearing->session != session) return;
                for (const auto& [name, trigger] : triggers) {
                    const auto id = hearing->bus->id_of(name);
                    // The session can report a name that the bus's table does not hold at the
                    // moment. It has no id to tell anyone about, so it is passed over.
                    if (!id) continue;
                    core::log_info(kLogTarget, "hotkeys: the desktop now triggers {} with {}", name,
                                   trigger.empty() ? std::string("nothing it names") : trigger);
                    changed.emplace_back(*id, trigger);
                }
                tell = hearing->changed;
            }
            if (!tell) return;
            for (const auto& [id, trigger] : changed) tell(id, trigger);
        },
        kPortalBusName});
    auto bus = ShortcutBus::connect(std::move(watches));
    if (!bus) return std::unexpected(bus.error());
    {
        std::lock_guard lock(hearing->mutex);
        // From here on the handlers may use the bus. The pointer does not own it: the client does,
        // through m_bus.
        hearing->bus = bus->get();
    }
    return std::unique_ptr<GlobalShortcutsClient>(
        new GlobalShortcutsClient(std::move(*bus), std::move(hearing)));
}

void GlobalShortcutsClient::on_trigger_changed(Hotkeys::TriggerChanged changed) {
    std::lock_guard lock(m_hearing->mutex);
    m_hearing->changed = std::move(changed);
}

// Called by bind with m_mutex held, which guards m_session and m_refusal. At most one of the two
// is set, and once either is, the portal is not asked again for the life of the client. A call
// that failed outright is remembered just like a refusal.
core::Result<std::string> GlobalShortcutsClient::session() {
    if (m_session) return *m_session;
    if (m_refusal) return core::fail_text(*m_refusal);
    auto answer = portal_call(
        m_bus->bus(), kInterface, "CreateSession",
        [](const std::string& token) {
            GVariantBuilder options;
            g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&options, "{sv}", "handle_token",
                                  g_variant_new_string(token.c_str()));
            // The session gets a token of its own, beside the one that names this request.
            g_variant_builder_add(&options, "{sv}", "session_handle_token",
                                  g_variant_new_string(portal_token().c_str()));
            return g_variant_new("(a{sv})", &options);
        },
        "global shortcuts");
    if (!answer) {
        m_refusal = core::format_core_error(answer.error());
    } else if (answer->code != 0) {
        m_refusal = "the GlobalShortcuts portal refused a session: CreateSession answered " +
                    answer_text(answer->code);
    } else {
        const gchar* handle = nullptr;
        // The handle is accepted as a string or as an object path. g_variant_lookup returns false
        // when the type differs, so the second try runs only when the first found no string.
        if (answer->results &&
            (g_variant_lookup(answer->results, "session_handle", "&s", &handle) ||
             g_variant_lookup(answer->results, "session_handle", "&o", &handle)) &&
            handle) {
            m_session = handle;
            std::lock_guard lock(m_hearing->mutex);
            // The handlers compare against this copy under Hearing's mutex, since they do not take
            // m_mutex and so cannot read m_session.
            m_hearing->session = handle;
        } else {
            m_refusal = "the GlobalShortcuts portal answered CreateSession without a session";
        }
    }
    if (m_refusal) {
        core::log_warn(kLogTarget, "hotkeys: {}", *m_refusal);
        return core::fail_text(*m_refusal);
    }
    core::log_info(kLogTarget, "hotkeys: GlobalShortcuts portal session {}", *m_session);
    return *m_session;
}

std::vector<HotkeyResult> GlobalShortcutsClient::bind(
    EventQueue& owner, const std::vector<HotkeyRegistration>& batch) {
    // Nothing to bind (the hotkey editor holds them all): the presses are already forgotten, and
    // the desktop is not asked.
    if (batch.empty()) return {};
    // Held until the answer is in, so two binds cannot both create a session or mix their
    // requests. It is taken only after the check for an empty batch, which therefore never waits
    // for a bind in progress.
    std::lock_guard lock(m_mutex);
    const auto handle = session();
    // A desktop that refuses the session gives programs no global hotkeys (GNOME before 48 with
    // another desktop's portal installed advertises the portal and refuses every session): the
    // user binds the commands in its keyboard settings instead, as where there is no portal.
    if (!handle) {
        return std::vector<HotkeyResult>(
            batch.size(), HotkeyResult{HotkeyOutcome::Unavailable, kShortcutsRefused, {}, {}});
    }
    // out keeps the order of the batch. Entries that fail here are marked with
    // kShortcutsNoKeyName, and the later loops use that code to leave them alone.
    std::vector<HotkeyResult> out(batch.size());
    GVariantBuilder shortcuts;
    g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const HotkeyRegistration& r = batch[i];
        const auto trigger = portal_trigger(r.modifiers, r.key);
        if (!trigger) {
            // The entry is left out of the request, and the rest of the batch still goes to the
            // portal.
            out[i] = HotkeyResult{HotkeyOutcome::Failed, kShortcutsNoKeyName, {}, {}};
            continue;
        }
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&props, "{sv}", "description",
                              g_variant_new_string(r.description.c_str()));
        g_variant_builder_add(&props, "{sv}", "preferred_trigger",
                              g_variant_new_string(trigger->c_str()));
        // r.name is the shortcut's id at the portal. The same string comes back in the answer and
        // in both signals, where it is looked up again. Adding props to the list also uses up that
        // builder.
        g_variant_builder_add(&shortcuts, "(sa{sv})", r.name.c_str(), &props);
    }
    auto answer = portal_call(
        m_bus->bus(), kInterface, "BindShortcuts",
        [&](const std::string& token) {
            GVariantBuilder options;
            g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&options, "{sv}", "handle_token",
                                  g_variant_new_string(token.c_str()));
            // Building the tuple uses up the shortcuts builder, so this function can make the
            // parameters only once. The empty string is the parent window.
            return g_variant_new("(oa(sa{sv})sa{sv})", handle->c_str(), &shortcuts, "", &options);
        },
        "global shortcuts");
    if (!answer || answer->code != 0) {
        // No answer means that the call itself failed, and the error's text is logged. Otherwise
        // the portal answered with a code other than 0.
        const std::string why = answer ? "BindShortcuts answered " + answer_text(answer->code)
                                       : core::format_core_error(answer.error());
        core::log_warn(kLogTarget, "hotkeys: the GlobalShortcuts portal bound nothing: {}", why);
        // Code 1 is the user closing the desktop's dialog, which gets its own message. Any other
        // code and a failed call count as a refusal.
        const char* reason =
            answer && answer->code == 1 ? "hotkeys.desktopCancelled" : "hotkeys.desktopRefused";
        for (HotkeyResult& r : out)
            if (r.code != kShortcutsNoKeyName)
                r = HotkeyResult{HotkeyOutcome::Failed, kShortcutsRefused, {}, reason};
        return out;
    }
    // The lookup gives a new reference, or null when the entry is absent or has another type. Null
    // leaves triggers empty, so each shortcut that was sent is reported as refused below.
    GVariant* bound = answer->results ? g_variant_lookup_value(answer->results, "shortcuts",
                                                               G_VARIANT_TYPE("a(sa{sv})"))
                                      : nullptr;
    const auto triggers = triggers_of(bound);
    if (bound) g_variant_unref(bound);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (out[i].code == kShortcutsNoKeyName) continue;
        const HotkeyRegistration& r = batch[i];
        const auto it = std::find_if(triggers.begin(), triggers.end(),
                                     [&](const auto& t) { return t.first == r.name; });
        if (it == triggers.end()) {
            // The desktop took the request but bound nothing for this one.
            out[i] = HotkeyResult{
                HotkeyOutcome::Failed, kShortcutsRefused, {}, "hotkeys.desktopRefused"};
            core::log_warn(kLogTarget, "hotkeys: the GlobalShortcuts portal did not bind {}",
                           r.name);
            continue;
        }
        // Only names that the desktop confirmed enter the table, so a press can reach the owner's
        // queue only from here on.
        m_bus->bind(r.name, owner, r.id);
        // The third field is the trigger as the desktop words it, which may differ from the
        // preferred one and may be empty.
        out[i] = HotkeyResult{HotkeyOutcome::Registered, 0, it->second, {}};
        core::log_info(kLogTarget, "hotkeys: the portal bound {} to {}", r.name,
                       it->second.empty() ? std::string("no trigger it names") : it->second);
    }
    return out;
}

}  // namespace zv::platform::wayland
