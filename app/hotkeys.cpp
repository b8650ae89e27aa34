/*
 * Registers the configured hotkeys with the desktop service and keeps one status per slot for the
 * pages. send_hotkeys posts the bindings, and take_hotkey_answer waits a limited time for the
 * reply, leaving a late one to a helper thread. The resulting list is shared state under
 * hotkey_status_lock: watch_desktop_triggers updates it when the desktop reports another trigger,
 * and desktop_trigger reads it. Apart from that, binding_label turns a stored binding into the
 * text shown to the user.
 */
#include "app/hotkeys.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "app/runtime.h"
#include "zv-core/helper_threads.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/unicode.h"

namespace zv::app {

namespace {

// A missing binding and one of blanks alone both come back empty, so the rest of the code treats
// them alike. Statuses and lookups both use this trimmed form, which lets desktop_trigger compare
// them directly.
std::optional<std::string> trimmed_binding(const core::Config& config, core::HotkeyAction action) {
    const auto binding = core::hotkey_binding(config.hotkeys, action);
    if (!binding) return std::nullopt;
    const std::string_view text = core::trim_unicode(*binding);
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

// The status as the state keeps it: a reason only where the slot was refused or failed, the
// desktop's trigger only where it registered.
desktop::HotkeyStatus kept_status(desktop::HotkeyStatus status) {
    using K = desktop::HotkeyStatus::Kind;
    if (status.kind != K::Invalid && status.kind != K::Failed) status.reason.clear();
    if (status.kind != K::Registered) status.assigned.clear();
    return status;
}

// The list is replaced as a whole under the lock, so a reader holding that lock sees the old
// registration or the new one, not a mixture.
void store_hotkey_statuses(AppState& state, std::vector<HotkeySlotStatus> list) {
    std::lock_guard guard(state.hotkey_status_lock);
    state.hotkey_status = std::move(list);
}

}  // namespace

std::vector<desktop::HotkeyBinding> hotkey_bindings(const core::Config& config) {
    std::vector<desktop::HotkeyBinding> bindings;
    bindings.reserve(core::kHotkeyActionCount);
    // Every slot gets an entry, in slot order, including unbound ones. The cast needs the action
    // values to run from 0 to kHotkeyActionCount - 1 without gaps.
    for (std::size_t slot = 0; slot < core::kHotkeyActionCount; ++slot) {
        const auto action = static_cast<core::HotkeyAction>(slot);
        const auto text = trimmed_binding(config, action);
        if (!text) {
            bindings.push_back(desktop::HotkeyBinding::unbound(action));
        } else if (auto combo = desktop::parse_hotkey(*text)) {
            bindings.push_back(desktop::HotkeyBinding::parsed(action, *combo));
        } else {
            // Text that cannot be parsed keeps its slot and carries the parse error as the reason,
            // so one bad binding does not hold back the others.
            bindings.push_back(
                desktop::HotkeyBinding::refused(action, core::format_core_error(combo.error())));
        }
    }
    return bindings;
}

// The reply names actions but not their texts, so these are taken from `config`. It has to be the
// configuration that was sent, which is why SentHotkeys carries it along.
std::vector<HotkeySlotStatus> hotkey_slot_statuses(const core::Config& config,
                                                   const desktop::HotkeyStatusList& list) {
    std::vector<HotkeySlotStatus> out;
    out.reserve(list.size());
    for (const auto& [action, status] : list)
        out.push_back({action, trimmed_binding(config, action), kept_status(status)});
    return out;
}

SentHotkeys send_hotkeys(const shell::AppHandle& app) {
    auto& state = app_state(app);
    auto& rt = app_runtime(app);
    SentHotkeys sent{config_snapshot(state), std::nullopt, rt.test_hooks.answer_clock};
    // Registering the settings' hotkeys ends any suspension by the hotkey editor.
    state.hotkeys_suspended = false;
    // Held until the request is sent, because rt.service is used on the way. It is released on
    // return, so the wait in take_hotkey_answer does not block others who need the service.
    std::lock_guard guard(rt.service_lock);
    // With no service the reply stays empty, and take_hotkey_answer returns before it would use
    // the clock, which may still be null.
    if (!rt.service) return sent;
    // A clock from the test hooks takes precedence. The reply channel and the later deadline use
    // the same clock, so they measure the same time.
    if (!sent.clock) sent.clock = &desktop::service_clock(*rt.service);
    auto [sender, receiver] = desktop::make_hotkey_reply(*sent.clock);
    auto bindings = hotkey_bindings(sent.config);
    {
        // A desktop that lists the program's shortcuts shows what each does, in the user's words.
        std::shared_lock catalogue(state.catalogue_lock);
        // Done before the bindings are moved into the request. The shared lock lets other readers
        // of the catalogue carry on, and it is dropped before sending.
        for (auto& b : bindings) {
            b.description = core::translate(
                state.catalogue, "hotkeys." + std::string(core::hotkey_action_key(b.action)));
        }
    }
    desktop::send_service_request(
        *rt.service, desktop::SetHotkeysRequest{std::move(bindings), std::move(sender)});
    sent.reply.emplace(std::move(receiver));
    return sent;
}

std::vector<HotkeySlotStatus> take_hotkey_answer(const shell::AppHandle& app, SentHotkeys sent) {
    // Nothing was sent, so there is nothing to wait for; the statuses stored earlier stay as they
    // are.
    if (!sent.reply) return {};
    auto& state = app_state(app);
    auto& rt = app_runtime(app);
    // The limit is turned into a point in time: if the clock stands at 10 seconds and the limit is
    // 2, the wait ends at 12.
    auto answer = sent.reply->receive(sent.clock->now() +
                                      rt.test_hooks.answer_limit.value_or(kHotkeyAnswerLimit));
    if (answer) {
        auto list = hotkey_slot_statuses(sent.config, *answer);
        store_hotkey_statuses(state, list);
        return list;
    }
    // A late answer is stored when it comes, and the pages are told to reload.
    std::weak_ptr<shell::Shell> weak = app;
    // The receiver has to outlive this function, so the thread's closure takes over its ownership.
    // The shell is held weakly, so a reply that never comes does not keep the program's shell
    // alive.
    auto receiver = std::make_shared<desktop::HotkeyReplyReceiver>(std::move(*sent.reply));
    core::start_helper_thread(
        core::log_target::kApp, [weak, receiver, config = std::move(sent.config)] {
            // No deadline this time: the thread waits until a reply arrives or the receive fails.
            auto late = receiver->receive(std::nullopt);
            if (!late) return;
            auto app = weak.lock();
            if (!app) return;
            // The state is fetched again from the locked shell. The `state` reference of the outer
            // function could be dangling by the time a late reply arrives.
            store_hotkey_statuses(app_state(app), hotkey_slot_statuses(config, *late));
            (void)app->emit("config:changed", nullptr);
        });
    // Until the late reply is stored, the caller gets the list as it stands, which may describe an
    // earlier registration.
    return hotkey_status_snapshot(state);
}

// Sends and waits in one go, so the calling thread can be blocked for the full answer limit.
std::vector<HotkeySlotStatus> register_hotkeys(const shell::AppHandle& app) {
    return take_hotkey_answer(app, send_hotkeys(app));
}

void watch_desktop_triggers(const shell::AppHandle& app,
                            std::function<void(const shell::AppHandle&)> shown) {
    auto& rt = app_runtime(app);
    if (!rt.platform) return;
    // The platform keeps the callback, so it holds the shell weakly; a strong pointer there would
    // prolong the shell's life.
    std::weak_ptr<shell::Shell> weak = app;
    rt.platform->hotkeys.on_trigger_changed(
        [weak, shown = std::move(shown)](std::uint32_t id, const std::string& trigger) {
            auto app = weak.lock();
            // An identifier that belongs to no hotkey slot is ignored, as is a report that comes
            // after the shell has gone.
            const auto action = desktop::hotkey_slot_of_id(id);
            if (!app || !action) return;
            AppState& state = app_state(app);
            bool changed = false;
            {
                // The lock covers the update alone. It is released before the event and `shown`,
                // so a callback that calls desktop_trigger can take the same lock without blocking
                // itself.
                std::lock_guard guard(state.hotkey_status_lock);
                for (HotkeySlotStatus& slot : state.hotkey_status) {
                    // A trigger is kept for registered slots alone, the same rule kept_status
                    // applies. A repeated report of the same trigger counts as no change, so it
                    // causes neither an event nor a callback.
                    if (slot.action != *action ||
                        slot.status.kind != desktop::HotkeyStatus::Kind::Registered ||
                        slot.status.assigned == trigger)
                        continue;
                    slot.status.assigned = trigger;
                    changed = true;
                }
            }
            if (!changed) return;
            core::log_info(core::log_target::kApp, "hotkey {}: the desktop now shows {}",
                           core::hotkey_action_key(*action), trigger);
            (void)app->emit("config:changed", nullptr);
            // The callback is optional; an empty std::function would throw if called.
            if (shown) shown(app);
        });
}

std::optional<std::string> desktop_trigger(const AppState& state, core::HotkeyAction action) {
    const auto binding = trimmed_binding(config_snapshot(state), action);
    std::lock_guard guard(state.hotkey_status_lock);
    for (const HotkeySlotStatus& slot : state.hotkey_status) {
        // The status must belong to the binding configured now. If a slot was registered for
        // "ctrl+1" and the settings already say "ctrl+2", the old trigger is not returned; the
        // result stays empty until a matching status is stored.
        if (slot.action == action && slot.binding == binding && !slot.status.assigned.empty())
            return slot.status.assigned;
    }
    return std::nullopt;
}

namespace {

// One row of the spelling table. Names must be written in lower case, because key_part_label
// lowers the part it looks up but not the table, and several rows may lead to the same text.
struct KeyWord {
    std::string_view name;  // lower case: the stored name or one of its accepted spellings
    std::string_view text;  // a catalogue key ("hotkeys.key.") or the text itself
    bool translated;
};

// clang-format off
constexpr KeyWord kKeyWords[] = {
    {"ctrl", "hotkeys.key.ctrl", true},          {"control", "hotkeys.key.ctrl", true},
    {"alt", "hotkeys.key.alt", true},            {"shift", "hotkeys.key.shift", true},
    {"win", "hotkeys.key.super", true},          {"super", "hotkeys.key.super", true},
    {"printscreen", "hotkeys.key.print", true},  {"prtsc", "hotkeys.key.print", true},
    {"prtscn", "hotkeys.key.print", true},       {"printscr", "hotkeys.key.print", true},
    {"snapshot", "hotkeys.key.print", true},     {"pause", "hotkeys.key.pause", true},
    {"scrolllock", "hotkeys.key.scrollLock", true},
    {"insert", "hotkeys.key.insert", true},      {"ins", "hotkeys.key.insert", true},
    {"delete", "hotkeys.key.delete", true},      {"del", "hotkeys.key.delete", true},
    {"home", "hotkeys.key.home", true},          {"end", "hotkeys.key.end", true},
    {"pageup", "hotkeys.key.pageUp", true},      {"pgup", "hotkeys.key.pageUp", true},
    {"pagedown", "hotkeys.key.pageDown", true},  {"pgdn", "hotkeys.key.pageDown", true},
    {"space", "hotkeys.key.space", true},        {"tab", "hotkeys.key.tab", true},
    {"enter", "hotkeys.key.enter", true},        {"return", "hotkeys.key.enter", true},
    {"backspace", "hotkeys.key.backspace", true},
    {"escape", "hotkeys.key.escape", true},      {"esc", "hotkeys.key.escape", true},
    {"up", "\xE2\x86\x91", false},              {"arrowup", "\xE2\x86\x91", false},
    {"down", "\xE2\x86\x93", false},            {"arrowdown", "\xE2\x86\x93", false},
    {"left", "\xE2\x86\x90", false},            {"arrowleft", "\xE2\x86\x90", false},
    {"right", "\xE2\x86\x92", false},           {"arrowright", "\xE2\x86\x92", false},
    {"backquote", "`", false},                  {"minus", "-", false},
    {"equal", "=", false},                      {"bracketleft", "[", false},
    {"bracketright", "]", false},               {"backslash", "\\", false},
    {"semicolon", ";", false},                  {"quote", "'", false},
    {"comma", ",", false},                      {"period", ".", false},
    {"slash", "/", false},                      {"numpadmultiply", "Num *", false},
    {"numpadadd", "Num +", false},              {"numpadsubtract", "Num -", false},
    {"numpaddecimal", "Num .", false},          {"numpaddivide", "Num /", false},
};
// clang-format on

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    // Blank or empty text ends here, since the length below needs a first and a last character.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    // Both positions are inclusive, hence the added 1: "  ctrl " has first 2 and last 5, which
    // gives a length of 4. The result points into `text` and is valid as long as that is.
    return text.substr(first, last - first + 1);
}

// Tries the table first, then the numpad digits, then single letters and function keys. A part
// that fits none of them, such as "1", keeps the spelling it was stored with.
std::string key_part_label(const core::Catalogue& catalogue, std::string_view part) {
    std::string lower(part);
    // Lowers ASCII letters alone, so the bytes of other UTF-8 characters stay intact and the
    // locale plays no part.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    for (const auto& word : kKeyWords) {
        if (word.name != lower) continue;
        return word.translated ? core::translate(catalogue, word.text) : std::string(word.text);
    }
    // "numpad" has six characters, so the digit sits at index 6: "numpad7" becomes "Num 7".
    if (lower.size() == 7 && lower.starts_with("numpad") && lower[6] >= '0' && lower[6] <= '9')
        return std::string("Num ") + lower[6];
    std::string out(part);
    const bool letter = out.size() == 1 && lower[0] >= 'a' && lower[0] <= 'z';
    // Accepts an f followed by one or two digits, as in "f5" or "F12". A bare "f" is too short for
    // this and counts as a letter.
    const bool fkey =
        lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f' &&
        std::all_of(lower.begin() + 1, lower.end(), [](char c) { return c >= '0' && c <= '9'; });
    // Starts from the lowered character, so "a" and "A" both give "A" and "f12" gives "F12"; the
    // digits are left as they are.
    if (letter || fkey) out[0] = static_cast<char>(lower[0] - 'a' + 'A');
    return out;
}

}  // namespace

// Splits the binding at each plus, labels the parts and joins them without blanks. For "numpad1 +
// a" the plus is at 8, so the parts are "numpad1" and, from 9 on, "a" after trimming; the result
// is "Num 1+A".
std::string binding_label(const core::Catalogue& catalogue, std::string_view binding) {
    std::string out;
    std::size_t start = 0;
    // Equality is allowed so that an empty binding or a trailing plus gets one last turn with an
    // empty part, which is valid for substr and adds nothing.
    while (start <= binding.size()) {
        const auto plus = binding.find('+', start);
        const auto end = plus == std::string_view::npos ? binding.size() : plus;
        const std::string_view part = trimmed(binding.substr(start, end - start));
        // Empty parts are skipped together with their separator, so "a++b" reads "A+B".
        if (!part.empty()) {
            if (!out.empty()) out += '+';
            out += key_part_label(catalogue, part);
        }
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    return out;
}

}  // namespace zv::app
