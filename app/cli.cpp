/*
 * Reads the command line and builds the texts the program prints about it. Three separate passes
 * go over the same arguments: parse_startup_options collects the options and ignores what it does
 * not know, unknown_option finds the first stranger, and info_request looks for help or version.
 * The first two share parse_capture_mode and the "--capture=" prefix so that they agree on what is
 * a mode name. Nothing is kept between calls.
 */
#include "app/cli.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "zv-core/ascii.h"

namespace zv::app {

namespace {

using core::CaptureMode;

// One accepted spelling and its mode; several spellings may share a mode. Names must be in lower
// case, because the lookup folds only the text it is given.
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

// The "=" belongs to the prefix, so a bare "--capture" does not match it and cutting the prefix
// off "--capture=gif" leaves just "gif".
constexpr std::string_view kCaptureEquals = "--capture=";

}  // namespace

// The whole name must match a row: "GIF" folds to "gif" and gives Gif, while "gi" or an empty name
// gives none.
std::optional<CaptureMode> parse_capture_mode(std::string_view name) {
    const std::string folded = core::ascii_lowercase(name);
    for (const auto& row : kModeNames) {
        if (row.name == folded) return row.mode;
    }
    return std::nullopt;
}

// For captures the last one given wins, for files the first. The test for the word "capture" comes
// before the file branch, so a file of exactly that name is not opened by it. An unknown option
// falls through every branch without effect.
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
                // With "capture gif" both words are used up. With "capture photo.png" the index
                // stays, so the next round takes photo.png as the file.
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

// The list has to be kept in step with parse_startup_options and info_request: an option they
// learn but this list lacks would be reported as unknown.
std::optional<std::string> unknown_option(std::span<const std::string> args) {
    static constexpr std::array<std::string_view, 10> kKnown = {
        "--tray", "--minimized",      "--settings", "--selftest", "--edit",
        "--open", "--default-viewer", "--capture",  "--help",     "--version"};
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Mirrors the parser's step over the mode name, so both passes see the same words as
        // arguments.
        if ((arg == "capture" || arg == "--capture") && i + 1 < args.size() &&
            parse_capture_mode(args[i + 1])) {
            ++i;  // the mode's name
            continue;
        }
        // Whatever follows "--capture=" passes here, even a bad mode; the parser turns that into
        // no capture.
        if (!arg.starts_with('-') || arg.starts_with(kCaptureEquals)) continue;
        if (std::find(kKnown.begin(), kKnown.end(), arg) == kKnown.end()) return arg;
    }
    return std::nullopt;
}

// Goes through the argument one character at a time. A whole UTF-8 sequence, a control character
// and a broken byte each count as one towards the limit, though an escape such as \x1b takes four
// places in the output.
std::string shown_argument(std::string_view arg) {
    std::string out;
    std::size_t chars = 0;
    std::size_t pos = 0;
    while (pos < arg.size() && chars < kShownArgumentChars) {
        const std::size_t start = pos;
        const auto c = static_cast<unsigned char>(arg[pos]);
        // The top bits of the first byte give the sequence length: 110 is 6 and means two bytes,
        // 1110 is 14 and means three, 11110 is 30 and means four. For example, 0xE2 shifted right
        // by 4 is 14, so three bytes. A stray continuation byte such as 0x80 gives 0, which marks
        // it invalid.
        std::size_t len = c < 0x80         ? 1
                          : (c >> 5) == 6  ? 2
                          : (c >> 4) == 14 ? 3
                          : (c >> 3) == 30 ? 4
                                           : 0;
        // The length check must come first, because the loop below reads up to len bytes. A
        // sequence cut off by the end of the argument fails here.
        bool ok = len != 0 && start + len <= arg.size();
        for (std::size_t k = 1; ok && k < len; ++k)
            ok = (static_cast<unsigned char>(arg[start + k]) & 0xC0) == 0x80;
        if (!ok) {
            out += fmt::format("\\x{:02x}", c);
            // Only the first byte of a broken sequence is used up; the bytes after it are looked
            // at afresh and may start a valid character.
            pos = start + 1;
        } else if (len == 1 && (c < 0x20 || c == 0x7F)) {
            out += fmt::format("\\x{:02x}", c);
            pos = start + 1;
        } else {
            out.append(arg.substr(start, len));
            pos = start + len;
        }
        ++chars;
    }
    // Bytes are left over only when the character limit stopped the loop. Seventy plain letters
    // show as the first 64 followed by "… (70 bytes)".
    if (pos < arg.size()) out += fmt::format("… ({} bytes)", arg.size());
    return out;
}

std::string unknown_option_text(std::string_view option) {
    return fmt::format(
        "zarvelle: unknown option '{}'\n"
        "Try 'zarvelle --help' for the options.\n",
        shown_argument(option));
}

// The position does not matter, so "capture gif --help" still asks for help, and "--version
// --help" gives Version.
InfoRequest info_request(std::span<const std::string> args) {
    for (const std::string& arg : args) {
        if (arg == "--help") return InfoRequest::Help;
        if (arg == "--version") return InfoRequest::Version;
    }
    return InfoRequest::None;
}

std::string usage_text(std::string_view program, std::string_view version) {
    // The program name may be empty, and the usage lines would then start with a gap.
    const std::string_view name = program.empty() ? std::string_view("zarvelle") : program;
    return fmt::format(
        "Usage: {0} [OPTION...] [FILE]\n"
        "       {0} capture MODE\n"
        "\n"
        "Zarvelle {1}: screen captures, recordings and pins from the notification area.\n"
        "Only one copy runs for a user: a second start hands its command line to the running one.\n"
        "\n"
        "  FILE                  open the image in the viewer\n"
        "  --edit FILE           open the image in the editor\n"
        "  capture MODE, --capture MODE, --capture=MODE\n"
        "                        start a capture: region, window, fullscreen, all, last,\n"
        "                        scroll, scroll-h, text, gif or video\n"
        "  --tray, --minimized   start in the notification area only, without the main window\n"
        "                        (also where there is no display)\n"
        "  --settings            open the main window at its settings\n"
        "  --default-viewer      make the built-in viewer the default for images\n"
        "  --selftest            run the self-test\n"
        "  --help                show this text and end\n"
        "  --version             show the version and end\n",
        name, version);
}

std::string version_text(std::string_view version) { return fmt::format("Zarvelle {}\n", version); }

bool start_needs_display(const StartupOptions& options, bool test_transport) {
    // The self-test runs without a display too: it says which checks cannot run there.
    return !options.tray && !options.selftest && !test_transport;
}

std::string no_display_text(std::string_view display, std::string_view wayland_display) {
    std::string why;
    if (display.empty() && wayland_display.empty()) {
        why = "neither DISPLAY nor WAYLAND_DISPLAY is set";
    } else if (!display.empty()) {
        why = fmt::format("the display {} cannot be opened", display);
    } else {
        why = fmt::format("the Wayland display {} cannot be opened", wayland_display);
    }
    return fmt::format(
        "zarvelle: no display found ({}), so no window can be shown.\n"
        "Start Zarvelle inside a desktop session, or with --tray to run in the background "
        "without windows.\n",
        why);
}

}  // namespace zv::app
