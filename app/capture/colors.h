#pragma once
// The colours view's page commands: `color_pick` starts a colour-pick capture (the picked colours
// come back through the capture outcome), and `colors_set` replaces the saved colour list, the
// `colors` array of the settings' `state` section, with the list the page edited. Both announce
// the change with "colors:changed".

#include <cstddef>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.h"
#include "app/services.h"
#include "app/state.h"
#include "zv-core/capture_mode.h"

namespace zv::app {

// `colors_set` refuses a list of more entries than this.
inline constexpr std::size_t kMaxColorsSetEntries = 200;

inline constexpr std::string_view kColorsChangedEvent = "colors:changed";

struct ColorEnv {
    // The settings, their lock and the path of "config.json".
    AppState& state;
    // The colour-pick capture and the native capture interface's texts after a change.
    const CaptureRequests& captures;
    // "colors:changed" goes to every page.
    const PageWindows& pages;
};

// `colors_set` after its argument is read: the saved list afterwards, or a message key.
KeyResult<std::vector<std::string>> set_saved_colors(const ColorEnv& env,
                                                     std::span<const std::string> entries);

// `color_pick`: asks for a colour capture with the main window hidden first.
void pick_color(const ColorEnv& env);

// Adds `color_pick` and `colors_set`.
void add_color_commands(CommandTable& table, std::shared_ptr<const ColorEnv> env);

}  // namespace zv::app
