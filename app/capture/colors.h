#pragma once
// The colours view's page commands: `color_pick` starts a colour-pick capture (the picked colours
// come back through the capture outcome), and `colors_set` replaces the saved colour list, the
// `colors` array of the settings' `state` section, with the list the page edited. Both announce
// the change with "colors:changed".

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.h"
#include "app/state.h"
#include "platform/platform.h"
#include "shell/shell.h"
#include "zv-core/capture_mode.h"

namespace zv::app {

// `colors_set` refuses a list of more entries than this.
inline constexpr std::size_t kMaxColorsSetEntries = 200;

inline constexpr std::string_view kColorsChangedEvent = "colors:changed";

struct ColorEnv {
    // The settings, their lock and the path of "config.json". Required.
    std::shared_ptr<AppState> state;
    // Sends a capture request; with `hide_main_first` a shown main window is hidden first.
    std::function<void(core::CaptureModeValue mode, bool hide_main_first)> request_capture;
    // Rebuilds the texts and settings the native capture interface holds.
    std::function<void()> refresh_native_texts;
    // Sends an event to every window; its failure is dropped.
    std::function<void(std::string_view event, const nlohmann::json& payload)> emit;
};

// `colors_set` after its argument is read: the saved list afterwards, or a message key.
std::expected<std::vector<std::string>, std::string> set_saved_colors(
    const ColorEnv& env, std::span<const std::string> entries);

// `color_pick`: asks for a colour capture with the main window hidden first.
void pick_color(const ColorEnv& env);

// Adds `color_pick` and `colors_set`.
void add_color_commands(CommandTable& table, std::shared_ptr<const ColorEnv> env);

// The env of the running program: the capture requests, native texts and events of `app`.
std::shared_ptr<const ColorEnv> color_env(const shell::AppHandle& app,
                                          std::shared_ptr<AppState> state,
                                          platform::Platform* platform);

}  // namespace zv::app
