#include "app/settings/settings_apply.h"

#include <thread>

#include "app/app.h"
#include "app/capture/native_texts.h"
#include "app/capture/pin_commands.h"
#include "app/hotkeys.h"
#include "app/phone/phone.h"
#include "app/tray.h"
#include "app/windows.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::app {
namespace {

namespace target = core::log_target;

std::string os_error_text(const platform::OsStatus& status) {
    return status ? std::string() : fmt::format("{}", status.error().code);
}

}  // namespace

std::string autostart_command(const std::filesystem::path& exe) {
    return "\"" + exe.string() + "\" --tray";
}

KeyResult<void> apply_settings(const shell::AppHandle& app, core::Config config,
                               ApplyOptions options) {
    auto& rt = app_runtime(app);
    auto& state = app_state(app);
    std::lock_guard apply(rt.apply_lock);
    core::Config next = core::normalize_config(std::move(config));
    const core::Config old = config_snapshot(state);

    // Autostart: the registry follows the new document.
    bool autostart_failed = false;
    const bool now_on = autostart_state(app);
    if (now_on != next.general.launch_at_startup && rt.platform) {
        const bool switched = next.general.launch_at_startup != old.general.launch_at_startup;
        std::string error;
        if (next.general.launch_at_startup) {
            auto written =
                rt.platform->registry.write(kRunKey, kRunValue, autostart_command(state.exe_path));
            if (written) {
                (void)rt.platform->registry.remove_value(kStartupApprovedKey, kRunValue);
            } else {
                error = fmt::format("RegSetKeyValueW failed ({})", os_error_text(written));
            }
        } else {
            auto removed = rt.platform->registry.remove_value(kRunKey, kRunValue);
            if (!removed)
                error = fmt::format("RegDeleteKeyValueW failed ({})", os_error_text(removed));
        }
        if (!error.empty()) {
            core::log_warn(target::kApp, "autostart ({}): {}", switched ? "switch" : "repair",
                           error);
            next.general.launch_at_startup = now_on;
            autostart_failed = switched;
        }
    }

    {
        std::unique_lock guard(state.config_lock);
        const auto& live = state.config.state;
        const bool setup_finished = options.take_setup_done && next.state.setup_done;
        next.state.last_region = live.last_region;
        next.state.onboarding = live.onboarding;
        next.state.first_run_done = live.first_run_done;
        next.state.setup_done = live.setup_done || setup_finished;
        next.state.colors = live.colors;
        if (auto saved = core::write_config(state.config_path, next); !saved) {
            core::log_warn(target::kApp, "config save: {}", core::format_core_error(saved.error()));
            return fail_key("error.save");
        }
        state.config = next;
    }

    if (next.general.language != old.general.language) {
        auto catalogue =
            core::load_catalogue(core::pick_language(next.general.language, user_ui_language()));
        {
            std::unique_lock guard(state.catalogue_lock);
            state.catalogue = std::move(catalogue);
        }
        refresh_pin_texts(state);
    }
    if (old.pins.restore && !next.pins.restore)
        core::clear_pin_session(core::pins_folder_of(state.library_dir));
    start_history_maintenance(shared_app_state(app), old.history.keep, next.history.keep);
    refresh_native_texts(app);
    if (old.hotkeys.bindings != next.hotkeys.bindings) {
        bool differ = false;
        for (std::size_t i = 0; i < core::kHotkeyActionCount; ++i) {
            const auto a = core::hotkey_binding(old.hotkeys, static_cast<core::HotkeyAction>(i));
            const auto b = core::hotkey_binding(next.hotkeys, static_cast<core::HotkeyAction>(i));
            if (old.hotkeys.bindings[i] != next.hotkeys.bindings[i] || a != b) differ = true;
        }
        if (differ) register_hotkeys(app);
    }
    if (next.phone.enabled != old.phone.enabled || next.phone.port != old.phone.port ||
        next.general.language != old.general.language)
        start_phone_receiver(app);

    const std::string main(kMainLabel);
    if (app->window(main)) {
        const core::Config live = config_snapshot(state);
        (void)app->set_window_skip_taskbar(main, !live.general.show_in_taskbar);
        (void)app->set_window_always_on_top(main, live.general.always_on_top);
        if (live.general.toolbar_mode != old.general.toolbar_mode)
            set_toolbar_mode(app, live.general.toolbar_mode);
    }
    apply_window_theme(app);
    refresh_tray(app);
    (void)app->emit("config:changed", nullptr);
    if (autostart_failed) return fail_key("error.autostart");
    return {};
}

void leave_toolbar_mode(const shell::AppHandle& app) {
    core::Config config = config_snapshot(app_state(app));
    config.general.toolbar_mode = false;
    if (auto done = apply_settings(app, std::move(config)); !done)
        core::log_warn(core::log_target::kAppWindows, "leave toolbar mode: {}", done.error());
}

}  // namespace zv::app
