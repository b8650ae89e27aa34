/*
 * Builds the plain-text support report from live system queries, shared state and the log file,
 * and writes errors sent by pages into the log. The report grows from top to bottom in one string,
 * and sections without data are left out. Its last section passes the log through three steps:
 * pick the problem lines, strip and cut each one, then mask the profile folder. Page errors go
 * through the same stripping before they are logged.
 */
#include "app/settings/diagnostics.h"

#include <fmt/format.h>

#include <fstream>
#include <iterator>

#include "app/runtime.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/quoted.h"
#include "zv-core/unicode.h"

namespace zv::app {
namespace {

using nlohmann::json;

// Indexed by the numeric value of the hotkey action, so the order must follow that enumeration:
// index 2 prints as Fullscreen.
constexpr std::string_view kSlotNames[] = {
    "Region",    "ActiveWindow", "Fullscreen",  "AllMonitors", "LastRegion",
    "Scrolling", "Text",         "Steps",       "Gif",         "PinClipboard",
    "Present",   "Video",        "ColorPicker", "PinLast",     "ReleasePins",
};
// This catches a missing or extra name only; two names in swapped places still compile.
static_assert(std::size(kSlotNames) == core::kHotkeyActionCount);

// A reason inside double quotes, as the log writes texts.
std::string quoted_reason(std::string_view reason) {
    std::string out;
    core::append_quoted(out, reason, core::QuoteStyle::Debug);
    return out;
}

std::string status_text(const desktop::HotkeyStatus& status) {
    switch (status.kind) {
        case desktop::HotkeyStatus::Kind::Registered:
            return "Registered";
        case desktop::HotkeyStatus::Kind::Disabled:
            return "Disabled";
        case desktop::HotkeyStatus::Kind::InUse:
            return "InUse";
        case desktop::HotkeyStatus::Kind::Invalid:
            return "Invalid(" + quoted_reason(status.reason) + ")";
        case desktop::HotkeyStatus::Kind::Failed:
            return "Failed(" + quoted_reason(status.reason) + ")";
        case desktop::HotkeyStatus::Kind::Unavailable:
            return "Unavailable";
    }
    // Reached by a kind that no case above handles; the report then shows nothing after the colon.
    return {};
}

bool valid_utf8(std::string_view text) {
    // The loop ends because next_scalar moves pos forward; the bytes between before and pos are
    // the ones just decoded.
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t before = pos;
        const char32_t c = core::next_scalar(text, pos);
        // A replacement character that the text did not spell itself marks a bad sequence.
        if (c == 0xFFFD && text.substr(before, pos - before) != "\xEF\xBF\xBD") return false;
    }
    return true;
}

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty: it would match at every position and the text
// would grow without end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

}  // namespace

std::vector<std::string> filter_problem_lines(std::string_view log) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        std::string_view line =
            log.substr(start, end == std::string_view::npos ? end : end - start);
        // A carriage return is dropped only as part of a line ending; on a last line without a
        // newline it stays.
        if (line.ends_with('\r') && end != std::string_view::npos) line.remove_suffix(1);
        // The blanks around the level names keep words such as WARNING from matching, while
        // "panic" counts anywhere in the line.
        if (line.find(" WARN ") != std::string_view::npos ||
            line.find(" ERROR ") != std::string_view::npos ||
            line.find("panic") != std::string_view::npos) {
            out.emplace_back(line);
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

// The limit counts kept characters, not bytes, and removed ones are free: "a", tab, "b", tab, "c"
// with n = 2 gives "ab". Removing line breaks also keeps the result on one line.
std::string clean_text(std::string_view text, std::size_t n) {
    std::string out;
    std::size_t kept = 0;
    for (std::size_t pos = 0; pos < text.size() && kept < n;) {
        const char32_t c = core::next_scalar(text, pos);
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
        core::append_utf8(out, c);
        ++kept;
    }
    return out;
}

std::string diagnostics_report(const AppState& state, const DiagnosticsSources& s) {
    std::string out = fmt::format("Zarvelle {}\n", kAppVersion);
    // The operating system as it names itself: the distribution and the kernel here.
    out += fmt::format("{}\n", s.os_version);
    const auto monitors = s.display.monitors();
    out += fmt::format("Monitors: {}\n", monitors.size());
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const auto& m = monitors[i];
        // The scale is the DPI relative to 96, and adding 48, half the divisor, rounds to the
        // nearest percent: 110 gives 11048 / 96 = 115. The 64-bit operand keeps the multiplication
        // from overflowing.
        out += fmt::format("  #{} {}x{} at ({},{}) {}%{}\n", i + 1, m.rect.w, m.rect.h, m.rect.x,
                           m.rect.y, (std::uint64_t{m.dpi} * 100 + 48) / 96,
                           m.primary ? " primary" : "");
    }
    const core::Rect v = s.display.virtual_screen();
    out += fmt::format("Virtual desktop: {}x{} at ({},{})\n", v.w, v.h, v.x, v.y);
    // The Windows setting that gives the Print Screen key to the Snipping Tool: only where the
    // system has it.
    if (const auto snipping = s.system.snipping_key_value())
        out += fmt::format("Snipping Tool PrintScreen setting: {}\n",
                           *snipping != 0 ? "Some(true)" : "Some(false)");
    for (const auto& slot : hotkey_status_snapshot(state)) {
        const auto index = static_cast<std::size_t>(slot.action);
        // A slot value beyond the table prints as "?" instead of reading past its end.
        out +=
            fmt::format("Hotkey {}: {}\n", index < std::size(kSlotNames) ? kSlotNames[index] : "?",
                        status_text(slot.status));
    }
    if (const auto capture = newest_capture(state)) {
        out += fmt::format(
            "Last capture: {}x{} grab {:.1f}ms overlay {:.1f}ms to-overlay {:.1f}ms encode "
            "{:.1f}ms\n",
            capture->width, capture->height, capture->perf.grab_ms, capture->perf.overlay_ms,
            capture->perf.to_overlay_ms, capture->encode_ms);
    }
    std::ifstream in(state.logs_dir / core::kLogFileName, std::ios::binary);
    if (!in) return out;
    const std::string log{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A log that cannot be opened, fails while reading or is not UTF-8 ends the report before the
    // heading below, so a missing section differs from one that says "none".
    if (in.bad() || !valid_utf8(log)) return out;
    const auto problems = filter_problem_lines(log);
    out += "Recent problems:\n";
    const std::size_t first =
        problems.size() > kReportProblemLines ? problems.size() - kReportProblemLines : 0;
    for (std::size_t i = first; i < problems.size(); ++i) {
        // The cut comes before the masking, so the limit applies to the log's own text and a
        // masked line can end up longer.
        std::string line = clean_text(problems[i], kReportLineChars);
        // The minimum length keeps a very short path such as "/" from being replaced all over the
        // line, and keeps an empty pattern away from replace_all.
        if (s.profile && s.profile->size() >= 4) replace_all(line, *s.profile, "%USERPROFILE%");
        out += "  " + line + "\n";
    }
    // The two are equal only when there are no problems, since a shortened list still has lines
    // after first.
    if (first == problems.size()) out += "  none\n";
    return out;
}

void add_diagnostics_commands(CommandTable& table, std::shared_ptr<AppState> state,
                              std::shared_ptr<const DiagnosticsSources> sources) {
    table.add("diagnostics", [state, sources](Invocation&) -> CommandResult {
        return shell::Answer{json(diagnostics_report(*state, *sources))};
    });
    table.add("client_error", [](Invocation& call) -> CommandResult {
        const auto context = ZV_TRY(call.arg<std::string>("context"));
        const auto message = ZV_TRY(call.arg<std::string>("message"));
        // Asking for the level first saves the cleaning work when warnings are off; the page gets
        // the same null answer either way.
        if (core::log_enabled(core::LogLevel::Warn)) {
            core::log_warn(core::log_target::kAppCommands, "ui error [{}]: {}",
                           clean_text(context, kClientContextChars),
                           clean_text(message, kClientMessageChars));
        }
        return shell::Answer{json()};
    });
}

}  // namespace zv::app
