#include "app/hotkeys.h"

#include <memory>
#include <mutex>

#include "app/app.h"
#include "zv-core/helper_threads.h"
#include "zv-core/log_targets.h"
#include "zv-core/unicode.h"

namespace zv::app {

namespace {

std::optional<std::string> trimmed_binding(const core::Config& config, core::HotkeyAction action) {
    const auto binding = core::hotkey_binding(config.hotkeys, action);
    if (!binding) return std::nullopt;
    const std::string_view text = core::trim_unicode(*binding);
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

// The status as the state keeps it: a reason only where the slot was refused or failed.
desktop::HotkeyStatus kept_status(desktop::HotkeyStatus status) {
    using K = desktop::HotkeyStatus::Kind;
    if (status.kind != K::Invalid && status.kind != K::Failed) status.reason.clear();
    return status;
}

void store_hotkey_statuses(AppState& state, std::vector<HotkeySlotStatus> list) {
    std::lock_guard guard(state.hotkey_status_lock);
    state.hotkey_status = std::move(list);
}

}  // namespace

std::vector<desktop::HotkeyBinding> hotkey_bindings(const core::Config& config) {
    std::vector<desktop::HotkeyBinding> bindings;
    bindings.reserve(core::kHotkeyActionCount);
    for (std::size_t slot = 0; slot < core::kHotkeyActionCount; ++slot) {
        const auto action = static_cast<core::HotkeyAction>(slot);
        const auto text = trimmed_binding(config, action);
        if (!text) {
            bindings.push_back(desktop::HotkeyBinding::unbound(action));
        } else if (auto combo = desktop::parse_hotkey(*text)) {
            bindings.push_back(desktop::HotkeyBinding::parsed(action, *combo));
        } else {
            bindings.push_back(
                desktop::HotkeyBinding::refused(action, core::format_core_error(combo.error())));
        }
    }
    return bindings;
}

std::vector<HotkeySlotStatus> hotkey_slot_statuses(const core::Config& config,
                                                   const desktop::HotkeyStatusList& list) {
    std::vector<HotkeySlotStatus> out;
    out.reserve(list.size());
    for (const auto& [action, status] : list)
        out.push_back({action, trimmed_binding(config, action), kept_status(status)});
    return out;
}

std::vector<HotkeySlotStatus> register_hotkeys(const shell::AppHandle& app) {
    auto& state = app_state(app);
    auto& rt = app_runtime(app);
    const core::Config config = config_snapshot(state);
    // Registering the settings' hotkeys ends any suspension by the hotkey editor.
    state.hotkeys_suspended = false;
    std::optional<desktop::HotkeyReplyReceiver> reply;
    platform::Clock* clock = rt.test_hooks.answer_clock;
    {
        std::lock_guard guard(rt.service_lock);
        if (!rt.service) return {};
        if (!clock) clock = &desktop::service_clock(*rt.service);
        auto [sender, receiver] = desktop::make_hotkey_reply(*clock);
        desktop::send_service_request(
            *rt.service, desktop::SetHotkeysRequest{hotkey_bindings(config), std::move(sender)});
        reply.emplace(std::move(receiver));
    }
    auto answer = reply->receive(clock->now() + kHotkeyAnswerLimit);
    if (answer) {
        auto list = hotkey_slot_statuses(config, *answer);
        store_hotkey_statuses(state, list);
        return list;
    }
    // A late answer is stored when it comes, and the pages are told to reload.
    std::weak_ptr<shell::Shell> weak = app;
    auto receiver = std::make_shared<desktop::HotkeyReplyReceiver>(std::move(*reply));
    core::start_helper_thread(core::log_target::kApp, [weak, receiver, config] {
        auto late = receiver->receive(std::nullopt);
        if (!late) return;
        auto app = weak.lock();
        if (!app) return;
        store_hotkey_statuses(app_state(app), hotkey_slot_statuses(config, *late));
        (void)app->emit("config:changed", nullptr);
    });
    return hotkey_status_snapshot(state);
}

}  // namespace zv::app
