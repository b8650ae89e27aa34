/*
 * Maps capture modes to their two names and back through one constant table. The table, the enum
 * and kCaptureModes must keep the same order, since a position in one is used directly in the
 * others.
 */
#include "zv-core/capture_mode.h"

namespace zv::core {

namespace {

struct ModeNames {
    std::string_view json;
    std::string_view variant;
};

// Indexed by the variant index.
constexpr std::array<ModeNames, kCaptureModeCount> kNames = {{
    {"region", "Region"},
    {"activeWindow", "ActiveWindow"},
    {"fullscreen", "Fullscreen"},
    {"monitor", "Monitor"},
    {"allMonitors", "AllMonitors"},
    {"lastRegion", "LastRegion"},
    {"fixedSize", "FixedSize"},
    {"scrolling", "Scrolling"},
    {"scrollingHorizontal", "ScrollingHorizontal"},
    {"text", "Text"},
    {"gif", "Gif"},
    {"video", "Video"},
    {"color", "Color"},
}};

// A value beyond the table yields the first entry, Region, so the lookup never reads out of
// bounds.
const ModeNames& names_of(CaptureMode mode) {
    const auto i = static_cast<std::size_t>(mode);
    return kNames[i < kNames.size() ? i : 0];
}

}  // namespace

std::string_view capture_mode_name(CaptureMode mode) { return names_of(mode).json; }

std::string_view capture_mode_variant(CaptureMode mode) { return names_of(mode).variant; }

// Linear search over the JSON names; the variant names are not accepted, so "Region" finds
// nothing.
std::optional<CaptureMode> capture_mode_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (kNames[i].json == name) return kCaptureModes[i];
    }
    return std::nullopt;
}

}  // namespace zv::core
