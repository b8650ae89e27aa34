#include "app/cli.h"

#include <array>

#include "zv-core/ascii.h"

namespace zv::app {

namespace {

using core::CaptureMode;

struct ModeName {
    std::string_view name;
    CaptureMode mode;
};

// Monitor (which needs an index), FixedSize and Color cannot be asked for here; "monitor" means
// the full-screen capture.
constexpr std::array<ModeName, 19> kModeNames = {{
    {"region", CaptureMode::Region},
    {"window", CaptureMode::ActiveWindow},
    {"active-window", CaptureMode::ActiveWindow},
    {"screen", CaptureMode::Fullscreen},
    {"monitor", CaptureMode::Fullscreen},
    {"fullscreen", CaptureMode::Fullscreen},
    {"all", CaptureMode::AllMonitors},
    {"all-monitors", CaptureMode::AllMonitors},
    {"last", CaptureMode::LastRegion},
    {"last-region", CaptureMode::LastRegion},
    {"scroll", CaptureMode::Scrolling},
    {"scrolling", CaptureMode::Scrolling},
    {"scroll-h", CaptureMode::ScrollingHorizontal},
    {"scrolling-horizontal", CaptureMode::ScrollingHorizontal},
    {"ocr", CaptureMode::Text},
    {"text", CaptureMode::Text},
    {"gif", CaptureMode::Gif},
    {"video", CaptureMode::Video},
    {"mp4", CaptureMode::Video},
}};

constexpr std::string_view kCaptureEquals = "--capture=";

}  // namespace

std::optional<CaptureMode> parse_capture_mode(std::string_view name) {
    const std::string folded = core::ascii_lowercase(name);
    for (const auto& row : kModeNames) {
        if (row.name == folded) return row.mode;
    }
    return std::nullopt;
}

StartupOptions parse_startup_options(std::span<const std::string> args) {
    StartupOptions opts;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--tray" || arg == "--minimized") {
            opts.tray = true;
        } else if (arg == "--settings") {
            opts.settings = true;
        } else if (arg == "--selftest") {
            opts.selftest = true;
        } else if (arg == "--edit") {
            opts.edit = true;
        } else if (arg == "--default-viewer") {
            opts.default_viewer = true;
        } else if (arg == "--open") {
            // Accepted and meaningless.
        } else if (arg == "capture" || arg == "--capture") {
            // A following word that names no mode stays in place as the next argument.
            if (i + 1 < args.size()) {
                if (auto mode = parse_capture_mode(args[i + 1])) {
                    opts.capture = mode;
                    ++i;
                }
            }
        } else if (arg.starts_with(kCaptureEquals)) {
            // Unconditional: a bad or empty name clears an earlier mode.
            opts.capture = parse_capture_mode(std::string_view(arg).substr(kCaptureEquals.size()));
        } else if (!opts.file && !arg.starts_with('-')) {
            opts.file = arg;
        }
    }
    return opts;
}

}  // namespace zv::app
