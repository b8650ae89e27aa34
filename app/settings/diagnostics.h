#pragma once
// Support and troubleshooting: `diagnostics` assembles the plain-text report the user copies into
// a support request (version, system, monitors, virtual desktop, the PrintScreen setting, every
// hotkey's state, the last capture's timings and the log's recent problem lines), and
// `client_error` writes a page's own script error into the log.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.h"
#include "app/services.h"
#include "app/state.h"
#include "zv-desktop/window.h"

namespace zv::app {

// The problem lines of the log the report keeps, newest last.
inline constexpr std::size_t kReportProblemLines = 15;
// Characters kept of a problem line, of a page error's context and of its message.
inline constexpr std::size_t kReportLineChars = 300;
inline constexpr std::size_t kClientContextChars = 60;
inline constexpr std::size_t kClientMessageChars = 400;

// The lines of a log text that hold " WARN ", " ERROR " or "panic", in order.
std::vector<std::string> filter_problem_lines(std::string_view log);
// The text without control characters (U+0000..U+001F, U+007F..U+009F), cut to `n` characters.
std::string clean_text(std::string_view text, std::size_t n);

struct DiagnosticsSources {
    // The monitors and the virtual screen.
    const DisplayLayout& display;
    // The PrintScreen-opens-Snipping-Tool value, read at each report.
    const SystemSettings& system;
    // The system's own name and version.
    std::string os_version;
    // The user's profile folder, masked in the problem lines; none or short: nothing is masked.
    std::optional<std::string> profile;
};

// The report, every line ending in "\n".
std::string diagnostics_report(const AppState& state, const DiagnosticsSources& sources);

void add_diagnostics_commands(CommandTable& table, std::shared_ptr<AppState> state,
                              std::shared_ptr<const DiagnosticsSources> sources);

}  // namespace zv::app
